#pragma once

#include <pulse/volume.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/CardInfo.h"

struct pa_sink_info;

namespace HushwaverCore
{
// PulseAudio's device-port types that the output choice looks at.
inline constexpr uint32_t PortTypeUnknown = 0;
inline constexpr uint32_t PortTypeSpeaker = 2;

// One PulseAudio sink, built from the server's sink record.
struct SinkInfo
{
    uint32_t index = InvalidPulseIndex;
    uint32_t card = InvalidPulseIndex; // InvalidPulseIndex for a sink without a card
    std::string name;
    std::string deviceName;            // property "device.name"; a headset's card name
    std::string activePort;            // "" without an active port or port name
    uint32_t activePortType = PortTypeUnknown;
    pa_cvolume volume{};
};

// Builds a SinkInfo from the server's sink record.
SinkInfo SinkInfoFromRecord(const pa_sink_info& record);

// The name PulseAudio's Bluetooth support gives a headset's card:
// aa:bb:cc:dd:ee:ff gives bluez_card.AA_BB_CC_DD_EE_FF.
std::string BluezCardNameFor(const std::string& address);

// A sink belongs to a card when it carries the card's index or its
// "device.name" is the card's name. An unfilled index or an empty name
// never matches, so a record without them cannot claim every cardless sink.
bool SinkBelongsToCard(const SinkInfo& sink, const CardInfo& card);

// A sink is a speaker when its active port has the speaker type, or the
// unknown type and "<activePort> <name>" contains "speaker" in any case.
bool IsSpeakerSink(const SinkInfo& sink);

// The first sink, in the given order, that belongs to the card.
std::optional<SinkInfo> FindCardSink(const std::vector<SinkInfo>& sinks, const CardInfo& card);

// The first sink, in the given order, that is a speaker and not the card's.
std::optional<SinkInfo> FindSpeakersSink(const std::vector<SinkInfo>& sinks, const CardInfo& card);

// Step k (1 to 10) of the volume fade: from + (to - from) * k / 10 per channel,
// in signed 64-bit arithmetic truncating toward zero; step 10 is exactly "to".
// The channel count is that of "from"; the caller checks both are valid and alike.
pa_cvolume FadeStepVolume(const pa_cvolume& from, const pa_cvolume& to, int step);
} // namespace HushwaverCore
