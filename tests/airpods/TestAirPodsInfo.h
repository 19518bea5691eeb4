#pragma once

// BlueZ's view of the AirPods that the in-process tests make their devices from.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "bluetooth/DBusDeviceInfo.h"

namespace HushwaverTests
{
// "Test AirPods" at AA:BB:CC:DD:EE:FF: an Apple product with the given id,
// paired, connected as BlueZ reports it.
inline std::shared_ptr<HushwaverCore::DBusDeviceInfo> TestAirPodsInfo(uint16_t productId, bool connected)
{
    char modalias[64];
    std::snprintf(modalias, sizeof modalias, "bluetooth:v004Cp%04Xd0A01", productId);
    HushwaverCore::DBusDeviceInfo::Interfaces interfaces = {
        {"org.bluez.Device1",
         {{"Address", sdbus::Variant(std::string("AA:BB:CC:DD:EE:FF"))},
          {"Name", sdbus::Variant(std::string("Test AirPods"))},
          {"Modalias", sdbus::Variant(std::string(modalias))},
          {"Paired", sdbus::Variant(true)},
          {"Connected", sdbus::Variant(connected)}}}};
    return std::make_shared<HushwaverCore::DBusDeviceInfo>(
        sdbus::ObjectPath("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"), interfaces);
}
} // namespace HushwaverTests
