#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "airpods/AapWatcher.h"

namespace HushwaverCore
{
// The earbuds' microphone stream (opcode 0x58, audio data): AAC-ELD frames
// from byte 22 on, each record 4 unread bytes, a length byte and the frame.
// Logs nothing: the packets form a continuous stream.
class AapMicrophoneWatcher final : public AapWatcher
{
public:
    AapMicrophoneWatcher() : AapWatcher("AapMicrophoneWatcher") {}

    // Header check on the first eight bytes only: 04 ?? 04 ?? 58 00 01 00.
    static bool IsMicrophonePacket(const uint8_t* data, size_t length);

    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<const std::vector<std::vector<uint8_t>>&> ValueReceived;
};
} // namespace HushwaverCore
