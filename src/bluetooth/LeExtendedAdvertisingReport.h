#pragma once

#include <cstdint>

#include <bluetooth/bluetooth.h>

namespace HushwaverCore
{
// The LE Extended Advertising Report, which libbluetooth does not define:
// the LE Meta subevent code and the fixed part of one report, which its
// advertising data (length bytes) follows.
constexpr uint8_t LeExtendedAdvertisingReportSubevent = 0x0D;

struct LeExtendedAdvertisingInfo
{
    uint16_t eventType;
    uint8_t addressType;
    bdaddr_t address;
    uint8_t primaryPhy;
    uint8_t secondaryPhy;
    uint8_t advertisingSid;
    int8_t txPower;
    int8_t rssi;
    uint16_t periodicAdvertisingInterval;
    uint8_t directAddressType;
    bdaddr_t directAddress;
    uint8_t length;
} __attribute__((packed));
static_assert(sizeof(LeExtendedAdvertisingInfo) == 24);
} // namespace HushwaverCore
