// Feeds one arbitrary packet to every AAP watcher, as a device's reader thread
// does with whatever the earbuds send, and hands the battery records on to a
// battery holder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "airpods/AapMicrophoneWatcher.h"
#include "airpods/AapStatusWatchers.h"
#include "airpods/AapWatcher.h"
#include "devices/DeviceBatteryState.h"
#include "QuietLog.h"

using namespace HushwaverCore;

namespace
{
// Touches every byte a listener receives, so reads of bad memory show.
volatile unsigned sink = 0;

void Touch(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes)
        sink = sink + b;
}

void Touch(const std::string& text)
{
    for (char c : text)
        sink = sink + static_cast<unsigned char>(c);
}

// A fresh watcher is built for each packet, so these watchers carry no state from one input to the
// next. Each value they publish is folded into sink as an unsigned.
template <typename Watcher>
void Run(const std::vector<uint8_t>& packet)
{
    Watcher watcher;
    watcher.ValueReceived.Subscribe([](unsigned long, auto value) { sink = sink + static_cast<unsigned>(value); });
    watcher.ProcessData(packet);
}

// Built once as a static in the entry point, so these watchers and the battery holder keep their
// state across inputs. A sequence of inputs can therefore exercise updates to earlier results.
struct Watchers
{
    AapBatteryWatcher battery;
    AapFwInfoWatcher fwInfo;
    AapPrivateKeysWatcher keys;
    AapEarDetectionWatcher ear;
    AapMicrophoneWatcher microphone;
    AapStemControlStateWatcher stem;
    AapPressAndHoldAirPodModeWatcher pressAndHold;
    AapMuteMicrophoneEndCallWatcher muteEndCall;
    AapCustomEqWatcher customEq;
    DeviceBatteryState batteryState{true};

    Watchers()
    {
        // Battery records go on to the holder, whose own change event formats the entries, so that
        // text is read as well.
        battery.ValueReceived.Subscribe(
            [this](unsigned long, const std::vector<DeviceBatteryData>& records) { batteryState.Update(records); });
        batteryState.BatteryChanged.Subscribe([](unsigned long, const std::vector<DeviceBatteryData>& entries) {
            Touch(DeviceBatteryState::ToString(entries));
        });
        fwInfo.ValueReceived.Subscribe([](unsigned long, const AapFwInfo& info) { Touch(AapFwInfoToText(info)); });
        // Both key strings are read in full, so a length taken beyond the packet shows.
        keys.ValueReceived.Subscribe([](unsigned long, AapPrivateKeysArgs args) {
            Touch(args.irk);
            Touch(args.enc);
        });
        ear.ValueReceived.Subscribe([](unsigned long, AapEarDetectionArgs args) {
            sink = sink + static_cast<unsigned>(args.earOne + args.earTwo);
        });
        microphone.ValueReceived.Subscribe([](unsigned long, const std::vector<std::vector<uint8_t>>& frames) {
            for (const auto& frame : frames)
                Touch(frame);
        });
        stem.ValueReceived.Subscribe([](unsigned long, AapStemControlState s) { sink = sink + s.press + s.bud; });
        // For each action value 1, 5, 6 and 7, an edit of either side of the received state is
        // parsed back. A rejection traps, which the fuzzer reports as a crash.
        pressAndHold.ValueReceived.Subscribe([](unsigned long, const AapPressAndHoldAirPodModeState& s) {
            for (unsigned action : {1u, 5u, 6u, 7u})
            {
                auto r = s.WithRight(action);
                auto l = s.WithLeft(action);
                if (!AapPressAndHoldAirPodModeState::Parse(r.right, r.left, r.alternativeRight, r.alternativeLeft) ||
                    !AapPressAndHoldAirPodModeState::Parse(l.right, l.left, l.alternativeRight, l.alternativeLeft))
                    __builtin_trap(); // an edit of a valid state must stay valid
            }
        });
        muteEndCall.ValueReceived.Subscribe([](unsigned long, AapMuteMicrophoneEndCallMode m) { sink = sink + m; });
        customEq.ValueReceived.Subscribe([](unsigned long, AapCustomEq eq) { Touch(AapCustomEqToText(eq)); });
    }

    void Process(const std::vector<uint8_t>& packet)
    {
        battery.ProcessData(packet);
        fwInfo.ProcessData(packet);
        keys.ProcessData(packet);
        ear.ProcessData(packet);
        microphone.ProcessData(packet);
        // This check takes a raw pointer and length, so the exact-size copy bounds its reads too.
        sink = sink + AapMicrophoneWatcher::IsMicrophonePacket(packet.data(), packet.size());
        stem.ProcessData(packet);
        pressAndHold.ProcessData(packet);
        muteEndCall.ProcessData(packet);
        customEq.ProcessData(packet);
        // These watchers are not held in Watchers and are rebuilt per packet by Run.
        Run<AapAncWatcher>(packet);
        Run<AapConversationAwarenessWatcher>(packet);
        Run<AapConversationAwarenessStateWatcher>(packet);
        Run<AapNoiseCancellationOneAirPodWatcher>(packet);
        Run<AapPressAndHoldDurationWatcher>(packet);
        Run<AapPressSpeedWatcher>(packet);
        Run<AapVolumeSwipeWatcher>(packet);
        Run<AapVolumeSwipeLengthWatcher>(packet);
        Run<AapPersonalizedVolumeWatcher>(packet);
        Run<AapToneVolumeWatcher>(packet);
        Run<AapAdaptiveAudioNoiseWatcher>(packet);
        Run<AapHearingProtectionWatcher>(packet);
        Run<AapHearingProtectionStrengthWatcher>(packet);
        Run<AapOptimizedChargeWatcher>(packet);
        Run<AapSleepDetectionWatcher>(packet);
    }
};
} // namespace

// The static Watchers is constructed on the first call only. The function returns 0 for every
// input, as libFuzzer expects.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Watchers watchers;
    // An exact-size copy, so reading one byte past the packet is caught.
    std::vector<uint8_t> packet(data, data + size);
    watchers.Process(packet);
    return 0;
}
