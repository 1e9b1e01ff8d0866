#include "runtime/LogClient.h"

#include <cwchar>

#include "runtime/LogManager.h"

namespace {

const wchar_t* LevelTag(LogLevel level) {
    switch (level) {
    case LogLevel::Fatal: return L"FTL] [";
    case LogLevel::Error: return L"ERR] [";
    case LogLevel::Warning: return L"WRN] [";
    case LogLevel::Info: return L"INF] [";
    case LogLevel::Debug: return L"DBG] [";
    case LogLevel::Trace: return L"TRC] [";
    default: return L"";
    }
}

}  // namespace

void FormatLogLine(std::wstring& out, const LogEntry& entry, std::uint32_t processId) {
    SYSTEMTIME t{};
    ::FileTimeToSystemTime(&entry.Time, &t);  // the entry already holds local time

    wchar_t time[129] = {};
    if (processId != 0) {
        std::swprintf(time, 128, L"%02i/%02i %02i:%02i:%02i:%03i", t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond, t.wMilliseconds);
    } else {
        std::swprintf(time, 128, L"%02i:%02i:%02i:%03i", t.wHour, t.wMinute, t.wSecond,
                      t.wMilliseconds);
    }

    wchar_t id[16] = {};
    out.clear();
    out += L"[";
    out += time;
    out += L"] [";
    out += LevelTag(entry.Level);
    if (processId != 0) {
        std::swprintf(id, 16, L"%08lu", static_cast<unsigned long>(processId));
        out += id;
        out += L"] [";
    }
    std::swprintf(id, 16, L"%08lu", static_cast<unsigned long>(entry.ThreadId));
    out += id;
    out += L"] [";
    if (!entry.Component.empty()) {
        out += entry.Component;
        out += L"] ";
    } else {
        out += L"-] ";
    }
    out += entry.Message;
}

namespace NX {

LogClient::LogClient(LogLevel level) : Level(level) {
    LogManager::Instance();
    Component = LogManager::GetClientName();
}

LogClient::~LogClient() {
    if (Level == LogLevel::None || !LogManager::IsEnabled(Level)) return;
    // A destructor must not throw; a line that cannot be built (no memory) is dropped.
    try {
        SYSTEMTIME now{};
        ::GetLocalTime(&now);
        LogEntry entry;
        ::SystemTimeToFileTime(&now, &entry.Time);
        entry.ThreadId = ::GetCurrentThreadId();
        entry.Level = Level;
        entry.Component = Component;
        entry.Message = str();
        if (LogManager::IsEnabled(Level)) LogManager::Instance().Submit(entry);
    } catch (...) {
    }
}

}  // namespace NX
