#include "core/Logger.h"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/SettingsService.h"

namespace
{
constexpr size_t BufferSize = 512;

const char* LevelTag(HushwaverCore::LogLevel level)
{
    using HushwaverCore::LogLevel;
    switch (level)
    {
    case LogLevel::Trace: return "TRC";
    case LogLevel::Debug: return "DBG";
    case LogLevel::Info: return "INF";
    case LogLevel::Warning: return "WRN";
    case LogLevel::Error: return "ERR";
    case LogLevel::Critical: return "CRT";
    }
    return "__";
}

// Bounded formatting: the characters actually written into 512 bytes.
std::string BoundedFormat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string BoundedFormat(const char* format, va_list args)
{
    char buffer[BufferSize];
    int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (written < 0)
        return {};
    size_t length = static_cast<size_t>(written) < BufferSize ? static_cast<size_t>(written) : BufferSize - 1;
    return std::string(buffer, length);
}

std::string BoundedPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string BoundedPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = BoundedFormat(format, args);
    va_end(args);
    return text;
}
} // namespace

std::string DefaultFormatter::Format(HushwaverCore::LogLevel level, const std::string& message)
{
    return BoundedPrint("%s %s", LevelTag(level), message.c_str());
}

void StartListeningLogSettings(HushwaverCore::SettingsService& settings)
{
    using namespace HushwaverCore;
    auto apply = [](const toml::node* node) {
        if (node == nullptr)
            return;
        auto value = node->value_exact<int64_t>();
        if (!value || !IsKnownLogLevel(*value))
            return;
        Logger::GetInstance().SetLevel(static_cast<LogLevel>(*value));
        Logger::Log(LogLevel::Critical, "Set log level to %d", static_cast<int>(*value));
    };
    auto node = settings.GetNode("hushwaver", "logLevel");
    apply(node.get());
    settings.SettingUpdated.Subscribe([apply](unsigned long, const UpdatedSettingNotification& notification) {
        if (notification.section == "hushwaver" && notification.key == "logLevel")
            apply(notification.value);
    });
}

namespace HushwaverCore
{
bool IsKnownLogLevel(long long value)
{
    return value == 0 || value == 10 || value == 20 || value == 30 || value == 40 || value == 50;
}

Logger::Logger() : formatter(std::make_unique<DefaultFormatter>())
{
}

Logger& Logger::GetInstance()
{
    // Never destroyed: a thread may log until the process is gone, also while
    // the exit runs the destructors of what was made after the logger.
    static Logger* instance = new Logger();
    return *instance;
}

void Logger::Log(LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    try
    {
        GetInstance().Write(level, format, args);
    }
    catch (...)
    {
        // A line that cannot be built is dropped; logging never throws.
    }
    va_end(args);
}

bool Logger::TryLog(LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool written = false;
    try
    {
        written = GetInstance().TryWrite(level, format, args);
    }
    catch (...)
    {
        // As in Log: a line that cannot be built is dropped.
    }
    va_end(args);
    return written;
}

std::string Logger::Line(LogLevel level, const char* format, va_list args)
{
    std::string message = BoundedFormat(format, args);
    std::string line = formatter->Format(level, message);
    // The line ends at its first NUL, as with puts.
    line.resize(std::strlen(line.c_str()));
    line += '\n';
    return line;
}

void Logger::Write(LogLevel level, const char* format, va_list args)
{
    std::lock_guard lock(mutex);
    if (static_cast<int>(level) < minimumLevel)
        return;
    const std::string line = Line(level, format, args);
    // One write for the line and its newline (puts makes two on an unbuffered
    // stream), before Log returns. A line that cannot be written (the reader
    // of a pipe is gone) is dropped.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
        std::clearerr(stdout);
}

bool Logger::TryWrite(LogLevel level, const char* format, va_list args)
{
    // Another line may be on its way out, stuck in front of a full output.
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock() || static_cast<int>(level) < minimumLevel)
        return false;
    const std::string line = Line(level, format, args);
    // Whatever else writes to stdout holds its stream lock meanwhile; text
    // still buffered there would have to be flushed first.
    if (ftrylockfile(stdout) != 0)
        return false;
    bool written = false;
    if (__fpending(stdout) == 0 && line.size() <= PIPE_BUF)
    {
        // A line no longer than PIPE_BUF fits at once wherever poll finds
        // room (a pipe with a free page, a socket with room in its buffer, a
        // terminal that is not stopped), since nobody else of ours writes
        // meanwhile.
        const int fd = fileno(stdout);
        pollfd output{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&output, 1, 0) == 1 && (output.revents & (POLLOUT | POLLERR | POLLHUP)) == POLLOUT)
            written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    funlockfile(stdout);
    return written;
}

void Logger::SetLevel(LogLevel level)
{
    std::lock_guard lock(mutex);
    minimumLevel = static_cast<int>(level);
}

LogLevel Logger::GetLevel()
{
    std::lock_guard lock(mutex);
    return static_cast<LogLevel>(minimumLevel);
}
} // namespace HushwaverCore
