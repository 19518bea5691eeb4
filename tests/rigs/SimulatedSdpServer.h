#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rigs/Process.h"
#include "rigs/SimulatedPeer.h"

namespace HushwaverRigs
{
// The SDP server of a headset, behind the kernel stand-in
// (rigs/BluetoothKernelPaths.h, PSM 1): it answers each
// ServiceSearchAttributeRequest with the records whose service class is the
// 128-bit UUID searched for, in real SDP PDUs, as earbuds do. Each record is
// as long as a headset's usually is (its name, description and maker in
// several languages), so that one alone does not fit in one response: the
// answer goes in parts of at most the client's MaximumAttributeByteCount,
// each response within the server's MTU (SDP's default, 672 bytes), and
// the client asks for each next part with the continuation state the last
// one ended with, as from a real server.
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
    // The server's MTU: no response is longer.
    static constexpr size_t Mtu = 672;

    SimulatedSdpServer(const std::string& dir, const std::string& address);
    ~SimulatedSdpServer();
    SimulatedSdpServer(const SimulatedSdpServer&) = delete;
    SimulatedSdpServer& operator=(const SimulatedSdpServer&) = delete;

    void SetRecords(std::vector<Record> records);
    // The answer from the given part of each search on: the parts before it
    // are the records' (with 1, the first part is sent and the request for
    // the second is met with the answer).
    void SetAnswer(Answer answer, size_t fromPart = 0);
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
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = Patience)
    {
        return peer->WaitForPackets(count, timeout);
    }
    size_t Requests() { return peer->Packets().size(); }
    // The parts of answers sent so far: one per search whose answer fits in
    // one response.
    size_t Parts()
    {
        std::lock_guard lock(mutex);
        return parts;
    }

private:
    void Handle(const std::vector<uint8_t>& request);

    std::string dir;
    std::string address;
    std::mutex mutex;
    std::vector<Record> records;
    Answer answer = Answer::Records;
    size_t answerFromPart = 0;
    size_t parts = 0;
    // The answer whose parts are being asked for, known by its number in the
    // continuation state, which also tells how far it has been sent.
    std::vector<uint8_t> pending;
    uint16_t pendingNumber = 0;
    size_t pendingParts = 0; // its parts sent so far
    std::vector<std::string> links;
    std::unique_ptr<SimulatedPeer> peer;
};
} // namespace HushwaverRigs
