#include "bluetooth/PassiveHciBasedBleAdvertisingService.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <optional>

#include <bluetooth/hci_lib.h>

#include "bluetooth/DBusService.h"
#include "bluetooth/LeDiscovery.h"
#include "bluetooth/LeExtendedAdvertisingReport.h"

namespace HushwaverCore
{
namespace
{
constexpr auto SocketSettleTime = std::chrono::milliseconds(200);
constexpr int PollTimeoutMs = 100;
constexpr uint8_t ManufacturerSpecificType = 0xFF;

// Where the parts of one advertising report lie, from the report's start.
struct ReportLayout
{
    size_t address;
    size_t dataLength;
    size_t data;                // the advertising data follows the fixed part
    std::optional<size_t> rssi; // none: the RSSI byte follows the advertising data
};

const ReportLayout LegacyReport{offsetof(le_advertising_info, bdaddr), offsetof(le_advertising_info, length),
                                LE_ADVERTISING_INFO_SIZE, std::nullopt};
const ReportLayout ExtendedReport{offsetof(LeExtendedAdvertisingInfo, address),
                                  offsetof(LeExtendedAdvertisingInfo, length), sizeof(LeExtendedAdvertisingInfo),
                                  offsetof(LeExtendedAdvertisingInfo, rssi)};

// The number of reports, then the reports one after another. Each is taken
// only when it lies wholly inside the bytes; the first that does not ends the
// parse.
std::vector<BleAdertisingData> ParseReports(const uint8_t* data, size_t length, const ReportLayout& layout)
{
    std::vector<BleAdertisingData> advertisements;
    if (length < 1)
        return advertisements;
    const size_t count = data[0];
    size_t offset = 1;
    for (size_t i = 0; i < count; ++i)
    {
        if (length - offset < layout.data)
            break;
        const uint8_t* report = data + offset;
        const uint8_t dataLength = report[layout.dataLength];
        const size_t size = layout.data + dataLength + (layout.rssi ? 0 : 1);
        if (length - offset < size)
            break;

        bdaddr_t address;
        std::memcpy(&address, report + layout.address, sizeof(address));
        char text[18];
        ba2str(&address, text);
        auto manufacturerData =
            PassiveHciBasedBleAdvertisingService::ParseManufacturerData(report + layout.data, dataLength);
        if (!manufacturerData.empty())
        {
            BleAdertisingData advertisement;
            advertisement.address = text;
            advertisement.rssi = static_cast<int8_t>(report[layout.rssi.value_or(layout.data + dataLength)]);
            advertisement.manufacturerData = std::move(manufacturerData);
            advertisements.push_back(std::move(advertisement));
        }
        offset += size;
    }
    return advertisements;
}
} // namespace

PassiveHciBasedBleAdvertisingService::PassiveHciBasedBleAdvertisingService(DBusService& service, int hciDeviceId,
                                                                           std::shared_ptr<HciSocketAccess> access)
    : service(service), hciDeviceId(hciDeviceId), access(std::move(access))
{
    powerListenerId = service.GetAdapter().PoweredChanged.Subscribe(
        [this](unsigned long id, bool powered) { OnAdapterPowerChanged(id, powered); });
}

PassiveHciBasedBleAdvertisingService::~PassiveHciBasedBleAdvertisingService()
{
    service.GetAdapter().PoweredChanged.Unsubscribe(powerListenerId);
    restarts.Stop();
    StopScan();
}

void PassiveHciBasedBleAdvertisingService::StartScan(bool)
{
    Scan();
}

bool PassiveHciBasedBleAdvertisingService::Scan()
{
    if (!StartLeDiscovery(service))
    {
        discoveryActive = false;
        scanning = true;
        return false;
    }
    std::this_thread::sleep_for(SocketSettleTime);
    bool opened;
    {
        std::lock_guard lock(socketMutex);
        opened = OpenHciSocket();
    }
    if (opened)
    {
        discoveryActive = true;
        scanning = true;
        return true;
    }
    try
    {
        service.StopDiscovery();
    }
    catch (const std::exception&)
    {
    }
    discoveryActive = false;
    return false;
}

bool PassiveHciBasedBleAdvertisingService::OpenHciSocket()
{
    // A restart after power-on comes here with the earlier socket still open.
    if (hciSocket >= 0)
    {
        StopReader();
        CloseHciSocket();
    }
    hciSocket = access->Open(hciDeviceId);
    if (hciSocket < 0)
    {
        int error = errno;
        std::cerr << "[PassiveHCI] Could not open HCI device hci" << hciDeviceId << ": " << std::strerror(error)
                  << std::endl;
        hciSocket = -1;
        return false;
    }
    hci_filter filter;
    hci_filter_clear(&filter);
    hci_filter_set_ptype(HCI_EVENT_PKT, &filter);
    hci_filter_set_event(EVT_LE_META_EVENT, &filter);
    filterSaved = access->GetFilter(hciSocket, savedFilter);
    if (!filterSaved || !access->SetFilter(hciSocket, filter))
    {
        int error = errno;
        std::cerr << "[PassiveHCI] Could not set the event filter on hci" << hciDeviceId << ": "
                  << std::strerror(error) << std::endl;
        CloseHciSocket();
        return false;
    }
    return true;
}

void PassiveHciBasedBleAdvertisingService::CloseHciSocket()
{
    if (hciSocket < 0)
        return;
    if (filterSaved)
        access->SetFilter(hciSocket, savedFilter);
    filterSaved = false;
    ::shutdown(hciSocket, SHUT_RDWR);
    access->Close(hciSocket);
    hciSocket = -1;
}

void PassiveHciBasedBleAdvertisingService::StartListening()
{
    std::lock_guard lock(socketMutex);
    if (hciSocket < 0 || listening)
        return;
    StopReader(); // a reader that ended on its own
    listening = true;
    reader = std::thread([this] { ReadLoop(); });
}

void PassiveHciBasedBleAdvertisingService::StopReader()
{
    // The reader notices within one poll turn; the socket is closed only once
    // it has gone, so it never polls a descriptor that was closed under it.
    listening = false;
    if (reader.joinable())
        reader.join();
}

void PassiveHciBasedBleAdvertisingService::StopScan()
{
    {
        std::lock_guard lock(scanMutex);
        scanning = false;
    }
    {
        std::lock_guard lock(socketMutex);
        StopReader();
        CloseHciSocket();
    }
    if (discoveryActive.exchange(false))
        StopLeDiscovery(service);
}

void PassiveHciBasedBleAdvertisingService::ReadLoop()
{
    pthread_setname_np(pthread_self(), "hci-reader");
    const int socket = hciSocket;
    uint8_t buffer[HCI_MAX_EVENT_SIZE];
    while (listening)
    {
        pollfd descriptor{socket, POLLIN, 0};
        int ready = ::poll(&descriptor, 1, PollTimeoutMs);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0)
            continue;
        ssize_t count = ::read(socket, buffer, sizeof(buffer));
        if (count < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (count == 0)
            break;
        for (const auto& advertisement : ProcessHciEvent(buffer, static_cast<size_t>(count)))
            AdvertisingDataReceived.Fire(advertisement);
    }
}

std::vector<BleAdertisingData> PassiveHciBasedBleAdvertisingService::ProcessHciEvent(const uint8_t* data,
                                                                                     size_t length)
{
    // Packet type, event code, parameter length, then the parameters, of
    // which the parameter length (not more than was read) belong to the event.
    constexpr size_t ParametersOffset = 1 + HCI_EVENT_HDR_SIZE;
    if (length < ParametersOffset || data[1] != EVT_LE_META_EVENT)
        return {};
    const size_t end = std::min(length, ParametersOffset + data[2]);
    if (end < ParametersOffset + 1)
        return {};
    const uint8_t* reports = data + ParametersOffset + 1;
    const size_t reportsLength = end - ParametersOffset - 1;
    switch (data[ParametersOffset])
    {
    case EVT_LE_ADVERTISING_REPORT:
        return ParseAdvertisingReports(reports, reportsLength);
    case LeExtendedAdvertisingReportSubevent:
        return ParseExtendedAdvertisingReports(reports, reportsLength);
    default:
        return {};
    }
}

std::vector<BleAdertisingData> PassiveHciBasedBleAdvertisingService::ParseAdvertisingReports(const uint8_t* data,
                                                                                             size_t length)
{
    return ParseReports(data, length, LegacyReport);
}

std::vector<BleAdertisingData> PassiveHciBasedBleAdvertisingService::ParseExtendedAdvertisingReports(
    const uint8_t* data, size_t length)
{
    return ParseReports(data, length, ExtendedReport);
}

std::map<uint16_t, std::vector<uint8_t>> PassiveHciBasedBleAdvertisingService::ParseManufacturerData(
    const uint8_t* data, uint8_t length)
{
    // AD structures: a length byte (counting the type and the content), the
    // type, the content. Manufacturer-specific content begins with the
    // company id, little-endian. The walk ends at a zero length byte or at
    // the first structure that does not lie wholly inside the data.
    std::map<uint16_t, std::vector<uint8_t>> result;
    size_t offset = 0;
    while (offset + 1 < length)
    {
        const size_t size = data[offset];
        if (size == 0 || offset + 1 + size > length)
            break;
        const uint8_t* structure = data + offset + 1;
        if (structure[0] == ManufacturerSpecificType && size >= 3)
        {
            const uint16_t company = static_cast<uint16_t>(structure[1] | (structure[2] << 8));
            result[company] = std::vector<uint8_t>(structure + 3, structure + size);
        }
        offset += 1 + size;
    }
    return result;
}

void PassiveHciBasedBleAdvertisingService::OnAdapterPowerChanged(unsigned long, bool powered)
{
    if (!powered)
    {
        std::cout << "[PassiveHCI] Bluetooth adapter powered OFF, scanning stopped" << std::endl;
        return;
    }
    if (!scanning)
        return;
    std::cout << "[PassiveHCI] Bluetooth adapter powered ON, restarting scan..." << std::endl;
    restarts.Schedule([this] { RestartScan(); });
}

void PassiveHciBasedBleAdvertisingService::RestartScan()
{
    try
    {
        // Still wanted? Checked under the lock that StopScan takes to clear it.
        std::lock_guard lock(scanMutex);
        if (!scanning)
            return;
        // The socket opens first: the reader needs it. A scan that could not
        // start has said why and is not reported as restarted.
        if (!Scan())
            return;
        StartListening();
        std::cout << "[PassiveHCI] Scan successfully restarted" << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << "[PassiveHCI] Failed to restart scan: " << e.what() << std::endl;
    }
}
} // namespace HushwaverCore
