#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "airpods/AapCapability.h"
#include "airpods/AapSettings.h"
#include "core/Event.h"
#include "devices/Device.h"

namespace HushwaverCore
{
// -1 "DoNotApply", 1 "Enabled", 2 "Disabled"; anything else "Unknown value".
const char* AncOffModeToText(int value);
// -1 "DoNotApply", 1 "BackToFront", 2 "FrontToBack"; anything else "Unknown value".
const char* DigitalCrownToText(int value);

// A setting the earbuds never report: the service keeps it as an integer in
// the device's table of the settings file and sends it at every connection.
struct AapSettingBackedRow
{
    const AapSetting* setting; // the JSON key, the setting id and the command
    const char* settingKey;    // in the device's table
    const char* logName;       // "<logName> updated: ..." (Info), "<logName> setting has unexpected value: ..."
    const char* className;     // "<className>::SetFromJson ..." (the errors and the Debug line)
    int32_t initial;           // the value until a connection loads one; it is never sent there
    int lowest;                // a value from a request or from the file lies in lowest..highest
    int highest;
    bool (*accepted)(int) = nullptr;    // and passes this, where given
    const char* (*text)(int) = nullptr; // null: logged as a number
};

namespace AapSettingBackedRows
{
constexpr bool NotZero(int value)
{
    return value != 0;
}

inline constexpr AapSettingBackedRow AncOffMode{&AapSettings::AncOffMode, "aap_anc_off_mode", "AncOffMode",
                                                "AapAncOffModeCapability", -1, -1, 2, NotZero, AncOffModeToText};
inline constexpr AapSettingBackedRow DigitalCrown{&AapSettings::DigitalCrown, "aap_digital_crown", "DigitalCrown",
                                                  "AapDigitalCrownCapability", -1, -1, 2, NotZero, DigitalCrownToText};
inline constexpr AapSettingBackedRow StemControl{&AapSettings::StemControl, "aap_stem_control", "StemControl",
                                                 "AapStemControlCapability", 0, 0, 15};
inline constexpr AapSettingBackedRow PressAndHoldAirPodModeAnc{
    &AapSettings::PressAndHoldAirPodModeAnc, "aap_hold_mode_anc", "PressAndHoldAirPodModeAnc",
    "AapPressAndHoldAirPodModeAncCapability", -1, -1, 255};
} // namespace AapSettingBackedRows

// The capability of one row: {"selected": value}, available from the first
// connection on. At every connection it loads the value from the file
// (absent, or not an integer: the initial value; one the row does not take:
// logged, the initial value, the file left alone), sends it unless it is the
// initial value, logs "<logName> updated: ..." and fires Changed. A valid
// request is sent (unless it is -1, "apply nothing"), written to the file
// every time, shown (with its "updated" line and Changed) when it differs,
// and logged at Debug.
class AapSettingBackedCapabilityBase : public AapCapability
{
public:
    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;
    void OnAapData(const std::vector<uint8_t>&) override {}

protected:
    AapSettingBackedCapabilityBase(AapDevice& device, const AapSettingBackedRow& row);

    // The value a number from the file gives.
    virtual int32_t FromStored(int64_t stored) const;
    // The value a request asks for, or nothing after its error line.
    virtual std::optional<int32_t> FromRequest(const nlohmann::json& capabilities) const;

    void LogUnexpectedStored(int64_t stored) const;

    const AapSettingBackedRow& row;

private:
    void OnClientStateChanged(ClientState state);
    void LogUpdated(int32_t value) const;

    int32_t value; // under stateMutex
    // Subscribed after the base's own listener, so at every change of the
    // client state the base has handled it first.
    Subscription connections;
};

template <const AapSettingBackedRow& Row>
class AapSettingBackedCapability final : public AapSettingBackedCapabilityBase
{
public:
    explicit AapSettingBackedCapability(AapDevice& device) : AapSettingBackedCapabilityBase(device, Row) {}
};

using AapAncOffModeCapability = AapSettingBackedCapability<AapSettingBackedRows::AncOffMode>;
using AapDigitalCrownCapability = AapSettingBackedCapability<AapSettingBackedRows::DigitalCrown>;
using AapStemControlCapability = AapSettingBackedCapability<AapSettingBackedRows::StemControl>;

// AAP noise-control mode to its bit of a press-and-hold cycle: 1 off 1,
// 2 noise cancellation 2, 3 transparency 4, 4 adaptive 8; anything else 0.
uint8_t AapAncModeToBit(AapAncMode mode);
bool HasAtLeastTwoModes(uint8_t mask);

// "pressAndHoldAirPodModeAnc": the noise-control modes a press and hold
// cycles through, as a mask of AapAncModeToBit bits, with the mask of the
// modes the model has as "options". A mask of fewer than two modes means
// "apply nothing" (-1); one with a mode the model lacks is refused.
class AapPressAndHoldAirPodModeAncCapability final : public AapSettingBackedCapabilityBase
{
public:
    explicit AapPressAndHoldAirPodModeAncCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;

    // 15 on the models with adaptive noise control, else 7.
    uint8_t GetSupportedModes() const;
    // -1, or a byte without a mode the model lacks.
    bool IsSupportedValue(int value) const;

private:
    int32_t FromStored(int64_t stored) const override;
    std::optional<int32_t> FromRequest(const nlohmann::json& capabilities) const override;
};
} // namespace HushwaverCore
