#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

namespace HushwaverCore
{
class SettingsService;

enum class LogLevel : int
{
    Trace = 0,
    Debug = 10,
    Info = 20,
    Warning = 30,
    Error = 40,
    Critical = 50,
};
} // namespace HushwaverCore

// Builds one output line from a level and an already formatted message.
class ILoggerFormatter
{
public:
    virtual std::string Format(HushwaverCore::LogLevel level, const std::string& message) = 0;
    virtual ~ILoggerFormatter() = default;
};

// "<tag> <message>", at most 511 characters.
class DefaultFormatter : public ILoggerFormatter
{
public:
    std::string Format(HushwaverCore::LogLevel level, const std::string& message) override;
};

// Applies "logLevel" of the "hushwaver" table and follows its later changes.
void StartListeningLogSettings(HushwaverCore::SettingsService& settings);

namespace HushwaverCore
{
// The process-wide logger: one line per message on standard output, written on
// the calling thread, in one write, before Log returns; one mutex keeps the
// lines of different threads apart.
class Logger
{
public:
    static Logger& GetInstance();

    // printf-style; the format is always a literal, outside text an argument.
    static void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Log for a thread that must not wait: the line is written only if that
    // takes no wait, with the logger free and standard output able to take
    // it at once (not a full pipe, not a stopped terminal); else it is
    // dropped. True when it was written.
    static bool TryLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    void SetLevel(LogLevel level);
    LogLevel GetLevel();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();
    void Write(LogLevel level, const char* format, va_list args);
    bool TryWrite(LogLevel level, const char* format, va_list args);
    // The whole line, newline included; called with the mutex held.
    std::string Line(LogLevel level, const char* format, va_list args);

    int minimumLevel = static_cast<int>(LogLevel::Debug);
    std::mutex mutex;
    std::unique_ptr<ILoggerFormatter> formatter;
};

// True for 0, 10, 20, 30, 40 and 50.
bool IsKnownLogLevel(long long value);
} // namespace HushwaverCore
