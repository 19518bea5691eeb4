// Arbitrary bytes through the HCI event parser of the passive advertisement
// service: as a whole event read from the socket, and as the parameters of
// an LE Advertising Report and of an LE Extended Advertising Report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bluetooth/PassiveHciBasedBleAdvertisingService.h"

using namespace HushwaverCore;

namespace
{
volatile unsigned sink = 0;

void Process(const uint8_t* data, size_t size)
{
    for (const auto& advertisement : PassiveHciBasedBleAdvertisingService::ProcessHciEvent(data, size))
    {
        if (advertisement.address.size() != 17 || advertisement.manufacturerData.empty())
            __builtin_trap();
        for (const auto& [company, bytes] : advertisement.manufacturerData)
            for (uint8_t b : bytes)
                sink = sink + company + b;
    }
}

// An LE Meta event of the given subevent with the bytes as its parameters,
// in a buffer that ends where the event does.
void ProcessAsSubevent(uint8_t subevent, const uint8_t* data, size_t size)
{
    if (size > 254)
        size = 254;
    std::vector<uint8_t> event(4 + size);
    event[0] = 0x04;
    event[1] = 0x3E;
    event[2] = static_cast<uint8_t>(size + 1);
    event[3] = subevent;
    std::copy(data, data + size, event.begin() + 4);
    Process(event.data(), event.size());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Process(data, size);
    // Past the event header, the input as the parameters of both report kinds.
    if (size > 4)
    {
        ProcessAsSubevent(0x02, data + 4, size - 4);
        ProcessAsSubevent(0x0D, data + 4, size - 4);
    }
    const std::vector<uint8_t> advertisingData(data, data + (size > 255 ? 255 : size));
    for (const auto& [company, bytes] : PassiveHciBasedBleAdvertisingService::ParseManufacturerData(
             advertisingData.data(), static_cast<uint8_t>(advertisingData.size())))
        sink = sink + company + static_cast<unsigned>(bytes.size());
    return 0;
}
