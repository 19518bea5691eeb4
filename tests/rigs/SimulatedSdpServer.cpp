#include "rigs/SimulatedSdpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "rigs/BluetoothKernelPaths.h"

namespace HushwaverRigs
{
namespace
{
using Bytes = std::vector<uint8_t>;

constexpr uint8_t ErrorResponse = 0x01;
constexpr uint8_t SearchAttributeRequest = 0x06;
constexpr uint8_t SearchAttributeResponse = 0x07;
constexpr uint16_t InvalidRequestSyntax = 0x0003;
constexpr uint32_t FirstRecordHandle = 0x00010000;

void PutBe16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void PutBe32(Bytes& out, uint32_t value)
{
    PutBe16(out, static_cast<uint16_t>(value >> 16));
    PutBe16(out, static_cast<uint16_t>(value));
}

// A data element sequence around the elements.
Bytes Sequence(const Bytes& elements)
{
    Bytes out;
    if (elements.size() < 0x100)
    {
        out = {0x35, static_cast<uint8_t>(elements.size())};
    }
    else
    {
        out = {0x36};
        PutBe16(out, static_cast<uint16_t>(elements.size()));
    }
    out.insert(out.end(), elements.begin(), elements.end());
    return out;
}

Bytes Uint8(uint8_t value)
{
    return {0x08, value};
}

Bytes Uint16(uint16_t value)
{
    Bytes out{0x09};
    PutBe16(out, value);
    return out;
}

Bytes Uint32(uint32_t value)
{
    Bytes out{0x0a};
    PutBe32(out, value);
    return out;
}

Bytes Uuid16(uint16_t value)
{
    Bytes out{0x19};
    PutBe16(out, value);
    return out;
}

// The 16 bytes of a UUID in text form, first pair first.
Bytes UuidBytes(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size() && out.size() < 16;)
    {
        if (text[i] == '-')
        {
            ++i;
            continue;
        }
        unsigned int value = 0;
        std::sscanf(text.substr(i, 2).c_str(), "%2x", &value);
        out.push_back(static_cast<uint8_t>(value));
        i += 2;
    }
    return out;
}

Bytes Append(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The attribute list of a record: its handle, its service class, and, when it
// has a channel, the protocol descriptor list L2CAP, RFCOMM with the channel.
Bytes AttributeList(const SimulatedSdpServer::Record& record, uint32_t handle)
{
    Bytes attributes = Append(Uint16(0x0000), Uint32(handle));
    Bytes serviceClass{0x1c};
    serviceClass = Append(serviceClass, UuidBytes(record.serviceUuid));
    attributes = Append(attributes, Append(Uint16(0x0001), Sequence(serviceClass)));
    if (record.rfcommChannel)
    {
        const Bytes l2cap = Sequence(Uuid16(0x0100));
        const Bytes rfcomm = Sequence(Append(Uuid16(0x0003), Uint8(*record.rfcommChannel)));
        attributes = Append(attributes, Append(Uint16(0x0004), Sequence(Append(l2cap, rfcomm))));
    }
    return Sequence(attributes);
}

// The 128-bit UUIDs of the request's search pattern; nothing when the
// request is not a well-formed ServiceSearchAttributeRequest.
std::optional<std::vector<Bytes>> SearchedUuids(const Bytes& request)
{
    if (request.size() < 7 || request[0] != SearchAttributeRequest)
        return std::nullopt;
    size_t at = 5;
    size_t length = 0;
    if (request[at] == 0x35)
    {
        length = request[at + 1];
        at += 2;
    }
    else if (request[at] == 0x36 && request.size() > at + 2)
    {
        length = static_cast<size_t>(request[at + 1]) << 8 | request[at + 2];
        at += 3;
    }
    else
    {
        return std::nullopt;
    }
    const size_t end = at + length;
    if (end > request.size())
        return std::nullopt;
    std::vector<Bytes> uuids;
    while (at < end)
    {
        const uint8_t type = request[at++];
        const size_t size = type == 0x19 ? 2 : type == 0x1a ? 4 : type == 0x1c ? 16 : 0;
        if (size == 0 || at + size > end)
            return std::nullopt;
        if (type == 0x1c)
            uuids.emplace_back(request.begin() + static_cast<long>(at), request.begin() + static_cast<long>(at + size));
        at += size;
    }
    return uuids;
}
} // namespace

SimulatedSdpServer::SimulatedSdpServer(const std::string& dir, const std::string& address)
    : dir(dir), address(address),
      peer(std::make_unique<SimulatedPeer>(BluetoothKernel::L2capPath(dir, address, BluetoothKernel::SdpPsm),
                                           SOCK_SEQPACKET))
{
    peer->SetHandlers({}, [this](const Bytes& request) { Handle(request); });
}

SimulatedSdpServer::~SimulatedSdpServer()
{
    peer->Stop();
    for (const auto& link : links)
        ::unlink(link.c_str());
}

void SimulatedSdpServer::SetRecords(std::vector<Record> newRecords)
{
    std::lock_guard lock(mutex);
    records = std::move(newRecords);
}

void SimulatedSdpServer::SetAnswer(Answer newAnswer)
{
    std::lock_guard lock(mutex);
    answer = newAnswer;
}

void SimulatedSdpServer::Offer(const std::string& serviceUuid, uint8_t channel, const std::string& listenerPath)
{
    const std::string link = BluetoothKernel::RfcommPath(dir, address, channel);
    ::unlink(link.c_str());
    if (::symlink(listenerPath.c_str(), link.c_str()) < 0)
        throw std::runtime_error("cannot link " + link);
    std::lock_guard lock(mutex);
    links.push_back(link);
    records.push_back({serviceUuid, channel});
}

void SimulatedSdpServer::Handle(const Bytes& request)
{
    std::vector<Record> known;
    Answer how;
    {
        std::lock_guard lock(mutex);
        known = records;
        how = answer;
    }
    if (how == Answer::Nothing)
        return;
    if (how == Answer::Close)
    {
        peer->DropLink();
        return;
    }

    const uint16_t transaction = request.size() >= 3 ? static_cast<uint16_t>(request[1] << 8 | request[2]) : 0;
    const auto searched = SearchedUuids(request);
    Bytes parameters;
    uint8_t pdu = SearchAttributeResponse;
    if (how == Answer::Error || !searched)
    {
        pdu = ErrorResponse;
        PutBe16(parameters, InvalidRequestSyntax);
    }
    else
    {
        Bytes lists;
        uint32_t handle = FirstRecordHandle;
        for (const auto& record : known)
        {
            const Bytes uuid = UuidBytes(record.serviceUuid);
            bool matches = !searched->empty();
            for (const auto& wanted : *searched)
                matches = matches && wanted == uuid;
            if (matches)
                lists = Append(lists, AttributeList(record, handle));
            ++handle;
        }
        lists = Sequence(lists);
        PutBe16(parameters, static_cast<uint16_t>(lists.size()));
        parameters = Append(parameters, lists);
        parameters.push_back(0x00); // no continuation
    }
    Bytes response{pdu};
    PutBe16(response, transaction);
    PutBe16(response, static_cast<uint16_t>(parameters.size()));
    peer->Send(Append(response, parameters));
}
} // namespace HushwaverRigs
