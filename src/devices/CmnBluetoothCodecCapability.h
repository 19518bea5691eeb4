#pragma once

#include "audio/CardInfo.h"
#include "core/Event.h"
#include "devices/Capability.h"

namespace HushwaverCore
{
class Device;

// "bluetoothCodec": the PulseAudio card profile of the headset. Shows the
// card's active profile and its profiles; a selection sets the card profile,
// and the new state comes back through PulseAudio's card event.
class CmnBluetoothCodecCapability : public Capability
{
public:
    explicit CmnBluetoothCodecCapability(Device& device);

    // {"selected": active profile, "options": [[name, description], ...]}
    nlohmann::json GetValueJson() const override;
    void Reset() override;
    void SetFromJson(const nlohmann::json& capabilities) override;

    // Stores a card of this device that differs from the stored one, logs it
    // and fires Changed.
    void ApplyCardInfo(const CardInfo& info);
    // Asks PulseAudio for the card while BlueZ reports the headset connected.
    void RefreshCardInfo();

private:
    std::string GetCardName() const;

    CardInfo card; // guarded by stateMutex
    Device& device;
};
} // namespace HushwaverCore
