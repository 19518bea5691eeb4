#pragma once

#include <string>
#include <vector>

#include "airpods/AapWatcher.h"
#include "devices/DeviceBatteryState.h"

namespace HushwaverCore
{
// Firmware information, in the order the earbuds send it.
struct AapFwInfo
{
    std::string name;
    std::string modelNumber;
    std::string manufacturer;
    std::string serialNumber;
    std::string version1;
    std::string version2;
    std::string hardwareRevision;
    std::string updaterIdentifier;
    std::string leftSerialNumber;
    std::string rightSerialNumber;
    std::string version3;

    bool operator==(const AapFwInfo&) const = default;
};

// "Name: ... Model number: ... ... Version 3: ...".
std::string AapFwInfoToText(const AapFwInfo& info);

// The earbuds' identity-resolving and encryption keys as received. Secret:
// never written to the log in any form.
struct AapPrivateKeysArgs
{
    std::vector<uint8_t> irk;
    std::vector<uint8_t> enc;
};

// One state per earbud: 0 in the ear, 1 out of the ear, 2 in the case, 3 in
// the closed case.
struct AapEarDetectionArgs
{
    int earOne;
    int earTwo;

    bool operator==(const AapEarDetectionArgs&) const = default;
};

// "InEar", "OutEar", "InCase", "_InClosedCase", else "Unknown value".
const char* AapEarStateToText(int state);

// Battery report (opcode 0x04): a count in byte 6, then 5-byte entries.
class AapBatteryWatcher final : public AapWatcher
{
public:
    AapBatteryWatcher() : AapWatcher("AapBatteryWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<const std::vector<DeviceBatteryData>&> ValueReceived;
};

// Firmware information (opcode 0x1d): NUL-terminated texts from byte 9 on.
class AapFwInfoWatcher final : public AapWatcher
{
public:
    AapFwInfoWatcher() : AapWatcher("AapFwInfoWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<const AapFwInfo&> ValueReceived;
};

// The earbuds' keys (opcode 0x31). Logs only that they arrived.
class AapPrivateKeysWatcher final : public AapWatcher
{
public:
    AapPrivateKeysWatcher() : AapWatcher("AapPrivateKeysWatcher") {}

    // Header check: 04 ?? 04 ?? 31. Such a packet never reaches a log line.
    static bool IsKeysPacket(const uint8_t* data, size_t length);
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<AapPrivateKeysArgs> ValueReceived;
};

// In-ear state (opcode 0x06): bytes 6 and 7.
class AapEarDetectionWatcher final : public AapWatcher
{
public:
    AapEarDetectionWatcher() : AapWatcher("AapEarDetectionWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<AapEarDetectionArgs> ValueReceived;
};
} // namespace HushwaverCore
