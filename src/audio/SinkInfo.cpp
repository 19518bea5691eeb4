/*
 * Turns PulseAudio card and sink records into the service's own CardInfo and SinkInfo values and
 * supplies the pure helpers that choose output sinks and compute fade volumes. Null strings in
 * records become empty strings, so later name comparisons work on plain std::string values.
 * FindCardSink and FindSpeakersSink scan a sink list with SinkBelongsToCard and IsSpeakerSink,
 * returning the first match in list order.
 */
#include "audio/SinkInfo.h"

#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <cctype>

namespace HushwaverCore
{
namespace
{
const char* TextOrEmpty(const char* text)
{
    // Assigning a null pointer to std::string is undefined, so every record string passes through
    // here.
    return text != nullptr ? text : "";
}

std::string ToLower(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace

CardInfo CardInfoFromRecord(const pa_card_info& record)
{
    CardInfo card;
    card.index = record.index;
    card.name = TextOrEmpty(record.name);
    // Without an active profile, activeProfile stays empty.
    if (record.active_profile2 != nullptr)
        card.activeProfile = TextOrEmpty(record.active_profile2->name);
    if (record.profiles2 != nullptr)
    {
        for (uint32_t i = 0; i < record.n_profiles; ++i)
        {
            const pa_card_profile_info2* profile = record.profiles2[i];
            // Unnamed profiles are skipped; a missing description becomes "".
            if (profile == nullptr || profile->name == nullptr)
                continue;
            card.profiles.push_back(CardProfile{profile->name, TextOrEmpty(profile->description)});
        }
    }
    return card;
}

SinkInfo SinkInfoFromRecord(const pa_sink_info& record)
{
    SinkInfo sink;
    sink.index = record.index;
    sink.card = record.card;
    sink.name = TextOrEmpty(record.name);
    sink.volume = record.volume;
    if (record.proplist != nullptr)
        sink.deviceName = TextOrEmpty(pa_proplist_gets(record.proplist, "device.name"));
    if (record.active_port != nullptr)
    {
        sink.activePortType = record.active_port->type;
        sink.activePort = TextOrEmpty(record.active_port->name);
    }
    return sink;
}

std::string BluezCardNameFor(const std::string& address)
{
    std::string name = address;
    for (char& c : name)
        c = c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "bluez_card." + name;
}

bool SinkBelongsToCard(const SinkInfo& sink, const CardInfo& card)
{
    // The index test runs first; the name test is only a fallback.
    if (card.index != InvalidPulseIndex && sink.card == card.index)
        return true;
    return !card.name.empty() && sink.deviceName == card.name;
}

bool IsSpeakerSink(const SinkInfo& sink)
{
    if (sink.activePortType == PortTypeSpeaker)
        return true;
    // Any other known port type rules the sink out before the name test.
    if (sink.activePortType != PortTypeUnknown)
        return false;
    // A sink named "Speaker_Out" matches because the text is lowercased first.
    return ToLower(sink.activePort + " " + sink.name).find("speaker") != std::string::npos;
}

std::optional<SinkInfo> FindCardSink(const std::vector<SinkInfo>& sinks, const CardInfo& card)
{
    for (const SinkInfo& sink : sinks)
    {
        if (SinkBelongsToCard(sink, card))
            return sink;
    }
    return std::nullopt;
}

std::optional<SinkInfo> FindSpeakersSink(const std::vector<SinkInfo>& sinks, const CardInfo& card)
{
    for (const SinkInfo& sink : sinks)
    {
        if (!SinkBelongsToCard(sink, card) && IsSpeakerSink(sink))
            return sink;
    }
    return std::nullopt;
}

pa_cvolume FadeStepVolume(const pa_cvolume& from, const pa_cvolume& to, int step)
{
    pa_cvolume volume{};
    volume.channels = from.channels;
    // The PA_CHANNELS_MAX bound keeps the index inside values.
    for (uint8_t c = 0; c < from.channels && c < PA_CHANNELS_MAX; ++c)
    {
        const int64_t start = from.values[c];
        const int64_t delta = static_cast<int64_t>(to.values[c]) - start;
        // Signed arithmetic avoids unsigned wrap on a falling fade: 1000 to 0 at step 3 gives 1000
        // + (-1000 * 3 / 10) = 700.
        volume.values[c] = static_cast<pa_volume_t>(start + delta * step / 10);
    }
    return volume;
}

bool IsA2dpSinkProfile(std::string_view profile)
{
    static constexpr std::string_view Prefixes[] = {"a2dp-sink", "a2dp-duplex", "a2dp-auto-prefer-", "a2dp_sink"};
    // A prefix test, so longer profile names beginning with any prefix also count.
    return std::ranges::any_of(Prefixes, [profile](std::string_view prefix) { return profile.starts_with(prefix); });
}
} // namespace HushwaverCore
