#include "rigs/SimulatedSdpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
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
constexpr uint16_t InvalidContinuationState = 0x0005;
constexpr uint32_t FirstRecordHandle = 0x00010000;
constexpr size_t PduHeader = 5;           // PDU ID, transaction ID, parameter length
constexpr size_t MaxContinuationState = 16;
constexpr size_t MinAttributeBytes = 7;   // the least MaximumAttributeByteCount allowed
// This server's continuation state: the answer's number and how far it has
// been sent, two bytes each.
constexpr size_t OwnContinuationState = 4;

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

Bytes Text(const std::string& text)
{
    Bytes out(2 + text.size());
    out[0] = 0x25;
    out[1] = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), out.begin() + 2);
    return out;
}

// The languages a record's texts are in, each with its ISO 639 code and the
// base of its attribute IDs (the primary language's is 0x0100).
struct Language
{
    char code[3];
    const char* name;
};
constexpr Language Languages[] = {{"en", "English"}, {"de", "German"},  {"fr", "French"},
                                  {"es", "Spanish"}, {"it", "Italian"}, {"pt", "Portuguese"}};
constexpr uint16_t Utf8 = 106; // IANA's MIBenum
constexpr uint16_t FirstLanguageBase = 0x0100;
constexpr uint16_t LanguageBaseStep = 0x0010;

// The attribute list of a record, in ascending attribute order: its handle,
// its service class, its state, when it has a channel the protocol
// descriptor list (L2CAP, RFCOMM with the channel), the public browse group,
// the profile it follows (the serial port's), and its name, description and
// maker in each language, as a headset's records carry them.
Bytes AttributeList(const SimulatedSdpServer::Record& record, uint32_t handle)
{
    Bytes attributes = Append(Uint16(0x0000), Uint32(handle));
    Bytes serviceClass{0x1c};
    serviceClass = Append(serviceClass, UuidBytes(record.serviceUuid));
    attributes = Append(attributes, Append(Uint16(0x0001), Sequence(serviceClass)));
    attributes = Append(attributes, Append(Uint16(0x0002), Uint32(0x00000001)));
    if (record.rfcommChannel)
    {
        const Bytes l2cap = Sequence(Uuid16(0x0100));
        const Bytes rfcomm = Sequence(Append(Uuid16(0x0003), Uint8(*record.rfcommChannel)));
        attributes = Append(attributes, Append(Uint16(0x0004), Sequence(Append(l2cap, rfcomm))));
    }
    attributes = Append(attributes, Append(Uint16(0x0005), Sequence(Uuid16(0x1002))));
    Bytes languageBases;
    uint16_t base = FirstLanguageBase;
    for (const auto& language : Languages)
    {
        languageBases = Append(languageBases, Uint16(static_cast<uint16_t>(language.code[0] << 8 | language.code[1])));
        languageBases = Append(languageBases, Append(Uint16(Utf8), Uint16(base)));
        base += LanguageBaseStep;
    }
    attributes = Append(attributes, Append(Uint16(0x0006), Sequence(languageBases)));
    attributes = Append(attributes, Append(Uint16(0x0009), Sequence(Sequence(Append(Uuid16(0x1101), Uint16(0x0102))))));
    base = FirstLanguageBase;
    for (const auto& language : Languages)
    {
        const std::string in = std::string(" (") + language.name + ")";
        attributes = Append(attributes, Append(Uint16(base), Text("Earbuds control" + in)));
        attributes = Append(attributes, Append(Uint16(base + 1), Text("Settings, battery and firmware of the earbuds" + in)));
        attributes = Append(attributes, Append(Uint16(base + 2), Text("Earbuds maker" + in)));
        base += LanguageBaseStep;
    }
    return Sequence(attributes);
}

// A data element sequence at at, which is moved past it: where its elements
// begin and end; nothing when there is none.
std::optional<std::pair<size_t, size_t>> ReadSequence(const Bytes& bytes, size_t& at)
{
    if (at >= bytes.size())
        return std::nullopt;
    const uint8_t type = bytes[at];
    const size_t lengthSize = type == 0x35 ? 1 : type == 0x36 ? 2 : type == 0x37 ? 4 : 0;
    if (lengthSize == 0 || at + 1 + lengthSize > bytes.size())
        return std::nullopt;
    size_t length = 0;
    for (size_t i = 0; i < lengthSize; ++i)
        length = length << 8 | bytes[at + 1 + i];
    const size_t begin = at + 1 + lengthSize;
    if (begin + length > bytes.size())
        return std::nullopt;
    at = begin + length;
    return std::make_pair(begin, begin + length);
}

struct SearchRequest
{
    std::vector<Bytes> uuids; // the 128-bit ones of the search pattern
    size_t maxBytes = 0;      // MaximumAttributeByteCount
    Bytes continuation;       // the state's bytes, none for a new search
};

// A well-formed ServiceSearchAttributeRequest; nothing otherwise. The
// attribute ID list is read past: every record is answered whole.
std::optional<SearchRequest> ReadRequest(const Bytes& request)
{
    if (request.size() < 5 || request[0] != SearchAttributeRequest)
        return std::nullopt;
    size_t at = 5;
    const auto pattern = ReadSequence(request, at);
    if (!pattern)
        return std::nullopt;
    SearchRequest read;
    for (size_t element = pattern->first; element < pattern->second;)
    {
        const uint8_t type = request[element++];
        const size_t size = type == 0x19 ? 2 : type == 0x1a ? 4 : type == 0x1c ? 16 : 0;
        if (size == 0 || element + size > pattern->second)
            return std::nullopt;
        if (type == 0x1c)
            read.uuids.emplace_back(request.begin() + static_cast<long>(element),
                                    request.begin() + static_cast<long>(element + size));
        element += size;
    }
    if (at + 2 > request.size())
        return std::nullopt;
    read.maxBytes = static_cast<size_t>(request[at] << 8 | request[at + 1]);
    at += 2;
    if (!ReadSequence(request, at) || at >= request.size())
        return std::nullopt;
    const size_t stateLength = request[at++];
    if (stateLength > MaxContinuationState || at + stateLength != request.size() || read.maxBytes < MinAttributeBytes)
        return std::nullopt;
    read.continuation.assign(request.begin() + static_cast<long>(at), request.end());
    return read;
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

void SimulatedSdpServer::SetAnswer(Answer newAnswer, size_t fromPart)
{
    std::lock_guard lock(mutex);
    answer = newAnswer;
    answerFromPart = fromPart;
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
    const uint16_t transaction = request.size() >= 3 ? static_cast<uint16_t>(request[1] << 8 | request[2]) : 0;
    const auto read = ReadRequest(request);
    Bytes parameters;
    uint8_t pdu = SearchAttributeResponse;
    Answer how = Answer::Records;
    {
        std::lock_guard lock(mutex);
        // A continuation names the answer being sent and how far it has gone.
        const bool continues = read && !read->continuation.empty();
        const Bytes state = continues ? read->continuation : Bytes{};
        const size_t offset = state.size() == OwnContinuationState ? static_cast<size_t>(state[2] << 8 | state[3]) : 0;
        const bool known = !continues || (state.size() == OwnContinuationState &&
                                          static_cast<uint16_t>(state[0] << 8 | state[1]) == pendingNumber &&
                                          offset < pending.size());
        const size_t part = continues ? pendingParts : 0;
        how = part >= answerFromPart ? answer : Answer::Records;
        if (how == Answer::Nothing || how == Answer::Close)
        {
            // Nothing to send.
        }
        else if (how == Answer::Error || !read || !known)
        {
            pdu = ErrorResponse;
            PutBe16(parameters, read && !known ? InvalidContinuationState : InvalidRequestSyntax);
        }
        else
        {
            if (!continues)
            {
                Bytes lists;
                uint32_t handle = FirstRecordHandle;
                for (const auto& record : records)
                {
                    const Bytes uuid = UuidBytes(record.serviceUuid);
                    bool matches = !read->uuids.empty();
                    for (const auto& wanted : read->uuids)
                        matches = matches && wanted == uuid;
                    if (matches)
                        lists = Append(lists, AttributeList(record, handle));
                    ++handle;
                }
                pending = Sequence(lists);
                ++pendingNumber;
                pendingParts = 0;
            }
            // As much as the client takes and the MTU holds beside the
            // header, the byte count and a continuation state.
            const size_t room = Mtu - PduHeader - 2 - 1 - OwnContinuationState;
            const size_t size = std::min({room, read->maxBytes, pending.size() - offset});
            PutBe16(parameters, static_cast<uint16_t>(size));
            parameters.insert(parameters.end(), pending.begin() + static_cast<long>(offset),
                              pending.begin() + static_cast<long>(offset + size));
            if (offset + size < pending.size())
            {
                parameters.push_back(OwnContinuationState);
                PutBe16(parameters, pendingNumber);
                PutBe16(parameters, static_cast<uint16_t>(offset + size));
            }
            else
            {
                parameters.push_back(0x00); // the last part
            }
            ++pendingParts;
            ++parts;
        }
    }
    if (how == Answer::Nothing)
        return;
    if (how == Answer::Close)
    {
        peer->DropLink();
        return;
    }
    Bytes response{pdu};
    PutBe16(response, transaction);
    PutBe16(response, static_cast<uint16_t>(parameters.size()));
    peer->Send(Append(response, parameters));
}
} // namespace HushwaverRigs
