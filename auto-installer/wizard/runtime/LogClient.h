// Level-tagged log clients and the text of one log line.
#pragma once

#include <windows.h>

#include <cstdint>
#include <sstream>
#include <string>

// Lower is more severe. Values outside 1..6 carry no tag.
enum class LogLevel : std::int32_t {
    None = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Trace = 6,
};

struct LogEntry {
    FILETIME Time{};  // local time, not UTC
    std::uint32_t ThreadId = 0;
    LogLevel Level = LogLevel::None;
    std::wstring Component;
    std::wstring Message;  // no line end
};

// Replaces `out` with one line. processId != 0: file form
// "[MM/DD hh:mm:ss:mmm] [LVL] [pid] [tid] [component] message";
// processId == 0: debugger form "[hh:mm:ss:mmm] [LVL] [tid] [component] message".
void FormatLogLine(std::wstring& out, const LogEntry& entry, std::uint32_t processId);
// The same line appended to `out`.
void AppendLogLine(std::wstring& out, const LogEntry& entry, std::uint32_t processId);

namespace NX {

// Collects one line; the destructor hands it to the LogManager when its level is enabled.
// Use as a temporary: NX::LogI() << L"Download finished, code " << code;
class LogClient : public std::wstringstream {
public:
    explicit LogClient(LogLevel level = LogLevel::None);
    ~LogClient() override;

    LogClient(const LogClient&) = delete;
    LogClient& operator=(const LogClient&) = delete;

    LogLevel Level;
    std::wstring Component;  // copied from the manager's client name at construction
};

class LogE : public LogClient {
public:
    LogE() : LogClient(LogLevel::Error) {}
};

class LogI : public LogClient {
public:
    LogI() : LogClient(LogLevel::Info) {}
};

class LogD : public LogClient {
public:
    LogD() : LogClient(LogLevel::Debug) {}
};

}  // namespace NX
