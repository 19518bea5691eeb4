#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bluetooth/BleAdvertisingService.h"
#include "bluetooth/HciSocketAccess.h"
#include "bluetooth/ScanRestarts.h"

namespace HushwaverCore
{
class DBusService;

// Reads the controller's LE advertising reports (legacy and extended) itself,
// from a raw HCI socket filtered to LE Meta events, while BlueZ runs LE
// discovery so that the controller scans; publishes every advertisement that
// carries manufacturer-specific data, on its reader thread. Needs the
// capability for a raw HCI socket. StartScan opens the socket and
// StartListening starts the reader, so they are called in that order.
// Restarts the scan 100 ms after the adapter is powered on while a scan is
// wanted. Writes its notes straight to standard output and error.
class PassiveHciBasedBleAdvertisingService : public BleAdvertisingService
{
public:
    // hciDeviceId as hci_open_dev takes it (0 for hci0). Opens nothing.
    PassiveHciBasedBleAdvertisingService(DBusService& service, int hciDeviceId,
                                         std::shared_ptr<HciSocketAccess> access = HciSocketAccess::System());
    ~PassiveHciBasedBleAdvertisingService() override;
    PassiveHciBasedBleAdvertisingService(const PassiveHciBasedBleAdvertisingService&) = delete;
    PassiveHciBasedBleAdvertisingService& operator=(const PassiveHciBasedBleAdvertisingService&) = delete;

    // May throw sdbus::Error for a start-discovery error other than
    // "InProgress" and "NotReady". A socket already open is closed first.
    void StartScan(bool) override;
    void StopScan() override;
    void StartListening() override;

    // The advertisements with manufacturer data in one HCI event as read from
    // the socket (packet type first). Reads nothing outside the event; a report
    // that does not fit ends the parse, the reports before it are kept.
    static std::vector<BleAdertisingData> ProcessHciEvent(const uint8_t* data, size_t length);
    // Company id to bytes of the manufacturer-specific AD structures; a later
    // structure of the same company replaces an earlier one.
    static std::map<uint16_t, std::vector<uint8_t>> ParseManufacturerData(const uint8_t* data, uint8_t length);

private:
    // Both take the event's parameters after the subevent code.
    static std::vector<BleAdertisingData> ParseAdvertisingReports(const uint8_t* data, size_t length);
    static std::vector<BleAdertisingData> ParseExtendedAdvertisingReports(const uint8_t* data, size_t length);

    // StartScan; true when the socket is open.
    bool Scan();
    // Both with socketMutex held.
    bool OpenHciSocket();
    void CloseHciSocket();
    void StopReader();
    void ReadLoop();
    void OnAdapterPowerChanged(unsigned long id, bool powered);
    void RestartScan();

    DBusService& service;
    const int hciDeviceId;
    const std::shared_ptr<HciSocketAccess> access;
    int hciSocket = -1;
    std::atomic<bool> listening{false};
    std::atomic<bool> discoveryActive{false};
    std::thread reader;
    hci_filter savedFilter{};
    bool filterSaved = false;
    unsigned long powerListenerId = 0;
    std::atomic<bool> scanning{false};

    // Guards the socket, the reader and the saved filter. The socket changes
    // only while no reader runs, so the reader uses it without the lock.
    std::mutex socketMutex;
    // Held by a restart from its last check of scanning until its scan has
    // started, and by StopScan while it clears scanning: a stop is never
    // overtaken by a restart that was already waiting.
    std::mutex scanMutex;
    ScanRestarts restarts{"hci-restart", std::chrono::milliseconds(100)};
};
} // namespace HushwaverCore
