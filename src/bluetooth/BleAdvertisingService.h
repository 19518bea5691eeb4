#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/Event.h"

namespace HushwaverCore
{
// One BLE advertisement.
struct BleAdertisingData
{
    std::string address;                                      // "AA:BB:CC:DD:EE:FF"
    int8_t rssi = 0;                                          // dBm
    std::map<uint16_t, std::vector<uint8_t>> manufacturerData; // company id to its bytes, never empty
};

// A source of BLE advertisements, started and stopped by the device registry.
class BleAdvertisingService
{
public:
    virtual ~BleAdvertisingService() = default;
    virtual void StartScan(bool) = 0;
    virtual void StopScan() = 0;
    virtual void StartListening() = 0;

    Event<const BleAdertisingData&> AdvertisingDataReceived;
};
} // namespace HushwaverCore
