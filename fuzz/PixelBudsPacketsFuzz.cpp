// Arbitrary bytes as a pw_rpc packet, and as the payload of each Maestro
// answer, through the packet decoder and both Pixel Buds watchers of every
// product, the battery records on into a battery holder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "devices/DeviceBatteryState.h"
#include "pixelbuds/Maestro.h"
#include "pixelbuds/PixelBudsWatchers.h"
#include "pixelbuds/PwRpcPacket.h"
#include "QuietLog.h"

using namespace HushwaverCore;

namespace
{
// Volatile, so the sums written into it are kept and the calls feeding them are not dropped.
volatile unsigned sink = 0;

struct Product
{
    explicit Product(uint16_t productId) : battery(productId), anc(productId)
    {
        battery.ValueReceived.Subscribe([this](unsigned long, const std::vector<DeviceBatteryData>& records) {
            // Every battery report must carry exactly three records, each with a level from 0 to
            // 100; anything else stops the run.
            if (records.size() != 3)
                __builtin_trap();
            for (const auto& record : records)
                if (record.level < 0 || record.level > 100)
                    __builtin_trap();
            batteryState.Update(records);
        });
        batteryState.BatteryChanged.Subscribe([](unsigned long, const std::vector<DeviceBatteryData>& entries) {
            sink = sink + static_cast<unsigned>(DeviceBatteryState::ToString(entries).size());
        });
        anc.ValueReceived.Subscribe([](unsigned long, const PixelBudsAncState& state) {
            const auto value = static_cast<uint8_t>(state);
            // Only states 1 to 4 may come out of the ANC watcher.
            if (value < 1 || value > 4)
                __builtin_trap();
            sink = sink + value;
        });
    }

    void Process(const PwRpcPacket& packet)
    {
        battery.ProcessPacket(packet);
        anc.ProcessPacket(packet);
    }

    PixelBudsBatteryWatcher battery;
    PixelBudsAncWatcher anc;
    // Declared after the watchers, but the lambdas that reach it are only subscribed in the
    // constructor body, once every member exists.
    DeviceBatteryState batteryState{true};
};

struct Products
{
    Product all[4] = {Product(0x3003), Product(0x3004), Product(0x3005), Product(0x3006)};

    void Process(const PwRpcPacket& packet)
    {
        for (auto& product : all)
            product.Process(packet);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once and kept across inputs, so each battery holder starts an input with the records
    // earlier inputs left in it.
    static Products products;
    // An exact-size copy, so reading one byte past the input is caught.
    const std::vector<uint8_t> bytes(data, data + size);

    // The input as a whole pw_rpc packet; only a packet that decodes goes to the products.
    if (auto packet = PwRpcPacket::Decode(bytes))
    {
        sink = sink + static_cast<unsigned>(packet->ToString().size());
        products.Process(*packet);
    }

    struct Answer
    {
        uint32_t method;
        PwRpcPacketType type;
    };
    // Each answer the watchers read, by method and packet type; the input becomes its payload
    // unchanged, so the watchers' payload parsing sees arbitrary bytes even when the input does
    // not decode as a packet.
    static constexpr Answer answers[] = {
        {MaestroMethod::BatteryState, PwRpcPacketType::ServerStream},
        {MaestroMethod::SettingUpdates, PwRpcPacketType::ServerStream},
        {MaestroMethod::ReadSetting, PwRpcPacketType::Response},
    };
    for (const auto& answer : answers)
    {
        PwRpcPacket packet;
        packet.type = static_cast<uint8_t>(answer.type);
        packet.channelId = 18;
        packet.serviceId = MaestroServiceId;
        packet.methodId = answer.method;
        packet.payload = bytes;
        products.Process(packet);
    }
    return 0;
}
