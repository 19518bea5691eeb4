#include "core/Logger.h"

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
    static Logger instance;
    return instance;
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

void Logger::Write(LogLevel level, const char* format, va_list args)
{
    std::lock_guard lock(mutex);
    if (static_cast<int>(level) < minimumLevel)
        return;
    std::string message = BoundedFormat(format, args);
    std::string line = formatter->Format(level, message);
    // The line ends at its first NUL, as with puts.
    line.resize(std::strlen(line.c_str()));
    line += '\n';
    // One write for the line and its newline (puts makes two on an unbuffered
    // stream), before Log returns. A line that cannot be written (the reader
    // of a pipe is gone) is dropped.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
        std::clearerr(stdout);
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
