#include "airpods/AapMicrophoneWatcher.h"

namespace HushwaverCore
{
namespace
{
constexpr size_t MinimumLength = 22;
constexpr size_t FirstFrame = 27; // after the first record's four bytes and length byte
constexpr size_t RecordHead = 5;
} // namespace

bool AapMicrophoneWatcher::IsMicrophonePacket(const uint8_t* data, size_t length)
{
    return data != nullptr && length >= 8 && data[0] == 0x04 && data[2] == 0x04 && data[4] == 0x58 &&
           data[5] == 0x00 && data[6] == 0x01 && data[7] == 0x00;
}

void AapMicrophoneWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    if (packet.size() < MinimumLength || !IsMicrophonePacket(packet.data(), packet.size()))
        return;
    std::vector<std::vector<uint8_t>> frames;
    size_t position = FirstFrame;
    // Every length byte is checked against the packet before it is read: a
    // packet of 22 to 26 bytes holds no length byte at all.
    while (position - 1 < packet.size())
    {
        const size_t length = packet[position - 1];
        if (position + length > packet.size())
            break;
        frames.emplace_back(packet.begin() + static_cast<std::ptrdiff_t>(position),
                            packet.begin() + static_cast<std::ptrdiff_t>(position + length));
        position += length + RecordHead;
    }
    if (!frames.empty())
        ValueReceived.Fire(frames);
}
} // namespace HushwaverCore
