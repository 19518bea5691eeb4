// Feeds one arbitrary read to the Galaxy Buds frame codec of every model, as a
// device's reader thread does with whatever the earbuds send, and hands each
// message, and the read itself as the payload of every message the watchers
// know, to the watchers of every model.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "QuietLog.h"
#include "devices/DeviceBatteryState.h"
#include "galaxybuds/GalaxyBudsPacket.h"
#include "galaxybuds/GalaxyBudsWatchers.h"

using namespace HushwaverCore;

namespace
{
volatile unsigned sink = 0;

constexpr uint16_t ModelCount = 15; // 0 to 13, and one unknown above
constexpr uint8_t KnownMessages[] = {0x42, 0x60, 0x61, 0x77, 0x78};

struct Watchers
{
    explicit Watchers(uint16_t model) : anc(model), battery(model), ear(model), batteryState(true)
    {
        anc.ValueReceived.Subscribe([](unsigned long, GalaxyBudsAnc value) {
            if (value.value > 3)
                __builtin_trap(); // values above 3 never leave the watcher
        });
        battery.ValueReceived.Subscribe(
            [this](unsigned long, const std::vector<DeviceBatteryData>& records) { batteryState.Update(records); });
        batteryState.BatteryChanged.Subscribe([](unsigned long, const std::vector<DeviceBatteryData>& entries) {
            for (char c : DeviceBatteryState::ToString(entries))
                sink = sink + static_cast<unsigned char>(c);
        });
        ear.ValueReceived.Subscribe(
            [](unsigned long, GalaxyBudsEarDetectionStateArgs args) { sink = sink + args.left + args.right; });
    }

    void Process(const GalaxyBudsResponseData& message)
    {
        anc.ProcessResponse(message);
        battery.ProcessResponse(message);
        ear.ProcessResponse(message);
    }

    GalaxyBudsAncWatcher anc;
    GalaxyBudsBatteryWatcher battery;
    GalaxyBudsEarDetectionWatcher ear;
    DeviceBatteryState batteryState;
};

struct Model
{
    explicit Model(uint16_t model) : watchers(model) { packet.Init(model); }

    void Read(const std::vector<uint8_t>& bytes)
    {
        auto message = packet.Extract(bytes);
        if (message)
        {
            watchers.Process(*message);
            // What the codec sends it reads back unchanged.
            auto again = packet.Extract(packet.Encode(message->messageId, message->payload));
            if (!again || again->messageId != message->messageId || again->payload != message->payload)
                __builtin_trap();
        }
        for (uint8_t id : KnownMessages)
            watchers.Process(GalaxyBudsResponseData{id, 1, bytes});
    }

    GalaxyBudsPacket packet;
    Watchers watchers;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto models = [] {
        std::vector<std::unique_ptr<Model>> all;
        for (uint16_t model = 0; model < ModelCount; ++model)
            all.push_back(std::make_unique<Model>(model));
        return all;
    }();
    // An exact-size copy, so reading one byte past the read is caught.
    std::vector<uint8_t> bytes(data, data + size);
    for (const auto& model : models)
        model->Read(bytes);
    return 0;
}
