#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rigs/SimulatedPeer.h"

namespace HushwaverRigs
{
// The SDP server of a headset, behind the kernel stand-in
// (rigs/BluetoothKernelPaths.h, PSM 1): it answers each
// ServiceSearchAttributeRequest with the records whose service class is the
// 128-bit UUID searched for, in real SDP PDUs, as earbuds do.
//
//   SimulatedSdpServer sdp(dir, "AA:BB:CC:DD:EE:FF");
//   sdp.SetRecords({{uuid, 5}});          // RFCOMM on channel 5
//   sdp.Offer(uuid, 5, peer->Path());     // ... reached at that channel
class SimulatedSdpServer
{
public:
    struct Record
    {
        std::string serviceUuid;
        // The RFCOMM channel in its protocol descriptor list; nothing: the
        // record has no protocol descriptor list at all.
        std::optional<uint8_t> rfcommChannel;
    };

    enum class Answer
    {
        Records,   // the matching records, none when nothing matches
        Error,     // an SDP error response (invalid request syntax)
        Nothing,   // reads the request and never answers
        Close,     // reads the request and closes the link without an answer
    };

    SimulatedSdpServer(const std::string& dir, const std::string& address);
    ~SimulatedSdpServer();
    SimulatedSdpServer(const SimulatedSdpServer&) = delete;
    SimulatedSdpServer& operator=(const SimulatedSdpServer&) = delete;

    void SetRecords(std::vector<Record> records);
    void SetAnswer(Answer answer);
    // A record for the service on the channel, and the kernel's path of that
    // channel leading to the listener at listenerPath (a simulated headset
    // listening where the socket stand-in looks for the service).
    void Offer(const std::string& serviceUuid, uint8_t channel, const std::string& listenerPath);

    // See SimulatedPeer::SetAnswersDisconnect: a server that never answers
    // keeps the link open after the service has shut its side down.
    void SetAnswersDisconnect(bool answers) { peer->SetAnswersDisconnect(answers); }
    // The server out of reach: an SDP connect stays in progress.
    bool OutOfReach() { return peer->OutOfReach(); }
    // Waits until count requests have arrived.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return peer->WaitForPackets(count, timeout);
    }
    size_t Requests() { return peer->Packets().size(); }

private:
    void Handle(const std::vector<uint8_t>& request);

    std::string dir;
    std::string address;
    std::mutex mutex;
    std::vector<Record> records;
    Answer answer = Answer::Records;
    std::vector<std::string> links;
    std::unique_ptr<SimulatedPeer> peer;
};
} // namespace HushwaverRigs
