#pragma once

#include <string>

namespace HushwaverCore
{
// Standard Bluetooth service UUIDs, in lower case as BlueZ reports them.

// Serial Port (0x1101).
inline const std::string SerialPortServiceUuid = "00001101-0000-1000-8000-00805f9b34fb";
// Hands-Free (0x111E).
inline const std::string HandsFreeServiceUuid = "0000111e-0000-1000-8000-00805f9b34fb";
// Audio Stream Control (0x184E).
inline const std::string AudioStreamControlServiceUuid = "0000184e-0000-1000-8000-00805f9b34fb";
} // namespace HushwaverCore
