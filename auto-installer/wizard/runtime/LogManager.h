// The wizard's logging back end: debugger output and a size-limited UTF-16 log file
// written by a logging thread of its own.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "UniqueAny.h"
#include "runtime/LogClient.h"
#include "runtime/WorkerThread.h"

class LogManager {
public:
    static constexpr std::uint64_t DefaultMaxFileSize = 25000000;
    static constexpr std::size_t MaxQueuedEntries = 999999;

    // The one instance, created on first use.
    static LogManager& Instance();

    // Sets the log file and its size limit and switches file output on.
    void SetLogFile(const std::wstring& path, std::uint64_t maxFileSize);
    // Highest level accepted (class-wide; the wizard uses 6).
    static void SetLevel(std::int32_t level);
    void SetDebugOutput(bool on);
    // Cheap test before building a line: started and level within the threshold.
    static bool IsEnabled(LogLevel level) noexcept;
    // The component name new clients copy ("Tavuron" until Start sets another).
    static std::wstring GetClientName();

    // 0, or ERROR_CREATE_FAILED when the logging thread cannot be started.
    // Calls nest: each Start needs its own Stop.
    DWORD Start(const std::wstring& clientName);
    // The last Stop ends the logging thread after it has written what was queued.
    void Stop();
    // 0, ERROR_CANCELLED (not started), ERROR_NOT_SUPPORTED (level not accepted)
    // or ERROR_APP_DATA_LIMIT_EXCEEDED (queue full; the entry is lost).
    DWORD Submit(const LogEntry& entry);
    // The same, moving the accepted entry into the queue instead of copying it.
    DWORD Submit(LogEntry&& entry);

    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

private:
    LogManager() = default;
    ~LogManager();

    // Acceptance and the debugger sink of Submit; 0 when the entry goes on to the queue.
    DWORD Admit(const LogEntry& entry);
    template <typename Entry>
    DWORD Enqueue(Entry&& entry);
    void ThreadProc();
    // Opens (or creates) the file for appending; raises std::system_error when its folder
    // can neither be found nor created.
    DWORD OpenLogFile(tavuron::unique_hfile& file, const std::wstring& path);

    std::atomic<bool> FileOutput{false};
    std::atomic<bool> DebugOutput{false};
    std::atomic<std::uint64_t> MaxFileSize{DefaultMaxFileSize};
    std::mutex ConfigMutex;
    std::wstring LogFilePath;
    std::mutex QueueMutex;
    std::condition_variable QueueCondition;
    CompletionHandle Worker;
    std::vector<LogEntry> Queue;

    static std::atomic<bool> Stopped;
    static std::atomic<std::int32_t> LevelThreshold;
    static std::wstring& ClientName();  // function-local: safe during static initialisation
    static std::atomic<std::int64_t> StartCount;
    static std::mutex StartStopMutex;
};

// The file calls with which the logging thread writes, in one table so that tests can
// make a write come up short, as on a full volume or a share.
struct LogFileCalls {
    decltype(&::SetFilePointer) SetFilePointer;
    decltype(&::WriteFile) WriteFile;
    decltype(&::SetEndOfFile) SetEndOfFile;
};
const LogFileCalls& RealLogFileCalls();
// nullptr goes back to the real calls. The table must outlive its use.
void SetLogFileCalls(const LogFileCalls* calls);

// Whether a configured log path names the file already open: letter case is ignored,
// as the file system does.
bool IsSameLogFilePath(const std::wstring& configured, const std::wstring& open);

// <temp>\_OrvTavuronENGINE_\Logs\TavuronAutoInstaller.log, creating the two folders;
// empty when the temporary folder is unusable or a folder cannot be created.
std::wstring BuildLogFilePath();
