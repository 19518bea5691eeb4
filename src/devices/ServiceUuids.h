#pragma once

#include <string>

namespace HushwaverCore
{
// Bluetooth service UUIDs that decide a device's kind, in lower case as BlueZ
// reports them.

// RFCOMM message service of newer Galaxy Buds models.
inline const std::string GalaxyBudsServiceUuid = "2e73a4ad-332d-41fc-90e2-16bef06523f2";
// Serial Port (0x1101): the message service of older Galaxy Buds models.
inline const std::string SerialPortServiceUuid = "00001101-0000-1000-8000-00805f9b34fb";
// Message service of the first Galaxy Buds model; it really ends "fd", not "fb".
inline const std::string GalaxyBudsLegacyServiceUuid = "00001102-0000-1000-8000-00805f9b34fd";
// Hands-Free (0x111E).
inline const std::string HandsFreeServiceUuid = "0000111e-0000-1000-8000-00805f9b34fb";
// Audio Stream Control (0x184E).
inline const std::string AudioStreamControlServiceUuid = "0000184e-0000-1000-8000-00805f9b34fb";
// 32 characters; a service UUID that begins with it carries a Galaxy Buds model
// and colour id in its last four hex digits.
inline const std::string GalaxyBudsColorUuidPrefix = "d908aab5-7a90-4cbe-8641-86a553db";
// RFCOMM service of Pixel Buds, also the UUID that identifies them.
inline const std::string PixelBudsServiceUuid = "25e97ff7-24ce-4c4c-8951-f764a708f7b5";
} // namespace HushwaverCore
