#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Event.h"

struct pa_card_info;

namespace HushwaverCore
{
// PulseAudio's invalid index, as in a record that was never filled.
inline constexpr uint32_t InvalidPulseIndex = 0xFFFFFFFFu;

// One profile of a sound card, for example "a2dp-sink" or "off".
struct CardProfile
{
    std::string name;
    std::string description; // "" when the server gives none

    bool operator==(const CardProfile&) const = default;
};

// One PulseAudio card; a plain value, copied freely.
struct CardInfo
{
    uint32_t index = InvalidPulseIndex;
    std::string name;                  // "bluez_card.AA_BB_CC_DD_EE_FF" for a headset
    std::string activeProfile;         // "" when the card has none
    std::vector<CardProfile> profiles; // in the server's order; unnamed entries left out

    bool operator==(const CardInfo&) const = default;
};

// Builds a CardInfo from the server's card record: null texts become "",
// profiles without a name are left out, every other profile is kept in order.
CardInfo CardInfoFromRecord(const pa_card_info& record);

// True for a profile that plays high-quality (A2DP) sound on a headset:
// PipeWire's "a2dp-sink", "a2dp-duplex" (A2DP both ways) and the
// "a2dp-auto-prefer-quality" and "a2dp-auto-prefer-latency" of its newer
// releases, which start every A2DP headset in the first of them; PulseAudio's
// own Bluetooth module names it "a2dp_sink". Each may carry a codec suffix
// ("a2dp-sink-aac"). The headset, hands-free and gateway profiles, A2DP
// sources and "off" are not.
bool IsA2dpSinkProfile(std::string_view profile);

// What code that works with a headset's card needs from the sound server.
// PulseAudioClient is the implementation the service runs; tests fill in
// cards of their own (this machine has no sound cards) by implementing it and
// firing CardChanged themselves.
class ICardInfoSource
{
public:
    virtual ~ICardInfoSource() = default;

    // Fires for every card notification whose card the server still knows.
    // Subscribe/Unsubscribe from any thread; listeners run on the firing
    // thread with no lock held.
    Event<const CardInfo&> CardChanged;

    // The card with that name, or nothing.
    virtual std::optional<CardInfo> GetCardInfo(const std::string& cardName) = 0;

    // Makes the profile the card's active profile; blocks until the server has
    // answered. False on any failure.
    virtual bool SetCardProfile(const std::string& cardName, const std::string& profileName) = 0;
};
} // namespace HushwaverCore
