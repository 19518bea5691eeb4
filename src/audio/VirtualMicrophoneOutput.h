#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace HushwaverCore
{
class VirtualMicrophoneSource;

// Writes blocks of 16-bit samples into the virtual microphone's FIFO,
// optionally through an automatic gain control, and reports each block's
// peak. Used by one thread at a time.
class VirtualMicrophoneOutput
{
public:
    // A write waits at most this long for room in the pipe: the service holds
    // a read end of the FIFO too, so a write that blocked would wait for ever
    // once the sound server stops reading.
    static constexpr std::chrono::milliseconds WriteTimeout{200};

    // Opens the FIFO at path (never through a symbolic link, and only a FIFO
    // owned by this user); check IsOpen.
    VirtualMicrophoneOutput(const std::string& path, bool agcEnabled);
    ~VirtualMicrophoneOutput();
    VirtualMicrophoneOutput(const VirtualMicrophoneOutput&) = delete;
    VirtualMicrophoneOutput& operator=(const VirtualMicrophoneOutput&) = delete;

    // The source's FIFO, or null when it cannot be opened.
    static std::unique_ptr<VirtualMicrophoneOutput> Open(const VirtualMicrophoneSource& source, bool agcEnabled);

    bool IsOpen() const { return fd >= 0; }

    // Writes the block (after the gain control when it is on) and returns its
    // peak level, 0 to 1, as written; nothing when not open or the write failed.
    std::optional<float> Write(const int16_t* samples, size_t count);

    // The gain control, in place; its state carries over from block to block.
    void ApplyAgc(int16_t* samples, size_t count);
    float Envelope() const { return envelope; }
    float Gain() const { return gain; }

private:
    bool WriteAll(const uint8_t* data, size_t size);

    int fd = -1;
    float envelope = 0.0f;
    float gain = 1.0f;
    bool agcEnabled = false;
};
} // namespace HushwaverCore
