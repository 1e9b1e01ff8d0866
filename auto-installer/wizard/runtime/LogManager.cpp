#include "runtime/LogManager.h"

#include <cwchar>
#include <exception>
#include <system_error>
#include <utility>

namespace {

// ERROR_APP_DATA_LIMIT_EXCEEDED; MinGW's headers lack it.
constexpr DWORD kErrorQueueFull = 4403;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || IsSeparator(folder.back())) return folder + name;
    return folder + L"\\" + name;
}

// The path without its last element and the separators before it.
std::wstring ParentFolder(const std::wstring& path) {
    std::size_t end = path.find_last_of(L"\\/");
    if (end == std::wstring::npos) return std::wstring();
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

// Creates one missing folder level. Raises std::system_error when the folder can
// neither be found nor created.
void EnsureFolder(const std::wstring& folder) {
    if (folder.empty()) return;  // a bare file name lives in the current folder
    if (::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return;
    const DWORD probe = ::GetLastError();
    if (probe != ERROR_FILE_NOT_FOUND && probe != ERROR_PATH_NOT_FOUND) {
        throw std::system_error(static_cast<int>(probe), std::system_category(),
                                "log folder cannot be examined");
    }
    if (!::CreateDirectoryW(folder.c_str(), nullptr)) {
        const DWORD error = ::GetLastError();
        // Someone else creating it in between is just as good.
        if (error != ERROR_ALREADY_EXISTS) {
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    "log folder cannot be created");
        }
    }
}

// Size of the file at `path`; false when it cannot be read. A failure that leaves no
// error code counts as size 0.
bool QueryFileSize(const std::wstring& path, std::uint64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        return true;
    }
    if (::GetLastError() == 0) {
        size = 0;
        return true;
    }
    return false;
}

}  // namespace

std::atomic<bool> LogManager::Stopped{true};
std::atomic<std::int32_t> LogManager::LevelThreshold{2};
std::atomic<std::int64_t> LogManager::StartCount{0};
std::mutex LogManager::StartStopMutex;

std::wstring& LogManager::ClientName() {
    static std::wstring name = L"Tavuron";
    return name;
}

LogManager& LogManager::Instance() {
    static LogManager instance;
    return instance;
}

LogManager::~LogManager() {
    // However many Starts are still open, the thread has to end before its state goes.
    {
        std::lock_guard<std::mutex> lock(StartStopMutex);
        if (StartCount > 1) StartCount = 1;
    }
    Stop();
}

void LogManager::SetLogFile(const std::wstring& path, std::uint64_t maxFileSize) {
    {
        std::lock_guard<std::mutex> lock(ConfigMutex);
        LogFilePath = path;
        MaxFileSize.exchange(maxFileSize);
    }
    FileOutput = true;
    QueueCondition.notify_all();
}

void LogManager::SetLevel(std::int32_t level) { LevelThreshold.exchange(level); }

void LogManager::SetDebugOutput(bool on) { DebugOutput.exchange(on); }

bool LogManager::IsEnabled(LogLevel level) noexcept {
    return !Stopped.load() && LevelThreshold.load() >= static_cast<std::int32_t>(level);
}

std::wstring LogManager::GetClientName() { return ClientName(); }

DWORD LogManager::Start(const std::wstring& clientName) {
    std::lock_guard<std::mutex> lock(StartStopMutex);
    if (!clientName.empty()) ClientName() = clientName;
    Stopped = false;
    ++StartCount;
    if (Worker.HoldsRun() && !Worker.IsFinished()) return ERROR_SUCCESS;
    try {
        Worker = StartBackgroundRun(this, &LogManager::ThreadProc);
    } catch (const std::exception&) {
        Stopped = true;
        --StartCount;
        return ERROR_CREATE_FAILED;
    }
    QueueCondition.notify_one();
    return ERROR_SUCCESS;
}

void LogManager::Stop() {
    // Held until the thread has ended: a Start from another thread meanwhile waits and
    // then starts a new thread, instead of finding this one about to end.
    std::lock_guard<std::mutex> startStop(StartStopMutex);
    if (StartCount == 0) return;
    if (--StartCount > 0) return;
    {
        // Under the queue lock so the thread cannot miss it between its test and its wait.
        std::lock_guard<std::mutex> lock(QueueMutex);
        Stopped = true;
    }
    QueueCondition.notify_all();
    if (Worker.HoldsRun()) Worker.Wait();
}

DWORD LogManager::Admit(const LogEntry& entry) {
    if (Stopped) return ERROR_CANCELLED;
    const std::int32_t level = static_cast<std::int32_t>(entry.Level);
    if (level < 1 || Stopped || level > LevelThreshold) return ERROR_NOT_SUPPORTED;

    if (DebugOutput) {
        std::wstring line;
        FormatLogLine(line, entry, 0);
        ::OutputDebugStringW(line.c_str());
    }
    return ERROR_SUCCESS;
}

template <typename Entry>
DWORD LogManager::Enqueue(Entry&& entry) {
    std::unique_lock<std::mutex> lock(QueueMutex);
    // Once stopping, the thread has taken its last batch: accepting more would lose it.
    if (Stopped) return ERROR_CANCELLED;
    if (Queue.size() >= MaxQueuedEntries) {
        lock.unlock();
        QueueCondition.notify_all();
        return kErrorQueueFull;
    }
    // The thread waits only on an empty queue, so only the first entry needs to wake it.
    const bool wake = Queue.empty();
    Queue.push_back(std::forward<Entry>(entry));
    lock.unlock();
    if (wake) QueueCondition.notify_all();
    return ERROR_SUCCESS;
}

DWORD LogManager::Submit(const LogEntry& entry) {
    const DWORD admitted = Admit(entry);
    if (admitted != ERROR_SUCCESS || !FileOutput) return admitted;
    return Enqueue(entry);
}

DWORD LogManager::Submit(LogEntry&& entry) {
    const DWORD admitted = Admit(entry);
    if (admitted != ERROR_SUCCESS || !FileOutput) return admitted;
    return Enqueue(std::move(entry));
}

DWORD LogManager::OpenLogFile(tavuron::unique_hfile& file, const std::wstring& path) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    EnsureFolder(ParentFolder(path));

    std::uint64_t size = 0;
    if (QueryFileSize(path, size) && size >= MaxFileSize) ::DeleteFileW(path.c_str());

    file.reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return ::GetLastError();
    return ERROR_SUCCESS;
}

namespace {

std::atomic<const LogFileCalls*> g_fileCalls{nullptr};

const LogFileCalls& FileCalls() {
    const LogFileCalls* calls = g_fileCalls.load();
    return calls ? *calls : RealLogFileCalls();
}

// Moves the file pointer to `offset` from the start; false when that fails.
bool SeekTo(const LogFileCalls& calls, HANDLE file, std::uint64_t offset) {
    LONG high = static_cast<LONG>(offset >> 32);
    return !(calls.SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
                 INVALID_SET_FILE_POINTER &&
             ::GetLastError() != NO_ERROR);
}

// A file whose end falls inside a UTF-16 unit (a short write) is made whole again: the
// half unit is cut off, or, when the file cannot be cut, completed with a zero byte.
// Returns the new end, or false when neither worked.
bool AlignEnd(const LogFileCalls& calls, HANDLE file, std::uint64_t& end) {
    if (end % sizeof(wchar_t) == 0) return true;
    if (SeekTo(calls, file, end - 1) && calls.SetEndOfFile(file)) {
        end -= 1;
        return true;
    }
    DWORD written = 0;
    const char zero = 0;
    if (SeekTo(calls, file, end) && calls.WriteFile(file, &zero, 1, &written, nullptr) && written == 1) {
        end += 1;
        return true;
    }
    return false;
}

// Lines formatted but not yet written, and the size the open file has with them. The
// file is held without write sharing, so only this thread changes its size.
class PendingLines {
public:
    // Sends the pending text at the current end of the file, going on after a short write
    // while the file takes more. A failed positioning drops it; whatever a failed write
    // leaves, the file stays whole UTF-16 units.
    void Write(HANDLE file) {
        if (text_.empty()) return;
        const LogFileCalls& calls = FileCalls();
        LONG high = 0;
        const DWORD low = file != INVALID_HANDLE_VALUE ? calls.SetFilePointer(file, 0, &high, FILE_END)
                                                       : INVALID_SET_FILE_POINTER;
        if (file != INVALID_HANDLE_VALUE && !(low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR)) {
            std::uint64_t end = (static_cast<std::uint64_t>(static_cast<DWORD>(high)) << 32) | low;
            if (AlignEnd(calls, file, end)) {
                const char* bytes = reinterpret_cast<const char*>(text_.data());
                std::size_t left = text_.size() * sizeof(wchar_t);
                while (left > 0) {
                    DWORD written = 0;
                    const BOOL ok = calls.WriteFile(file, bytes, static_cast<DWORD>(left), &written, nullptr);
                    bytes += written;
                    left -= written;
                    end += written;
                    if (!ok || written == 0) break;
                }
                AlignEnd(calls, file, end);
            }
            fileSize_ = end;
        }
        text_.clear();
    }
    // The size the file will have once the pending text is written.
    std::uint64_t SizeWithPending() const { return fileSize_ + text_.size() * sizeof(wchar_t); }
    void SetFileSize(std::uint64_t size) { fileSize_ = size; }
    std::wstring& Text() { return text_; }

private:
    std::wstring text_;
    std::uint64_t fileSize_ = 0;
};

// Pending text is written out at this size even within a batch, which bounds memory.
constexpr std::size_t kMaxPendingUnits = 512 * 1024;

std::uint64_t SizeOfOpenFile(HANDLE file) {
    LARGE_INTEGER size{};
    // The file was just opened; a size that cannot be read counts as 0, as a failed
    // size query without an error code does.
    return ::GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

}  // namespace

void LogManager::ThreadProc() {
    const std::uint32_t processId = ::GetCurrentProcessId();
    tavuron::unique_hfile file;
    std::wstring openPath;
    std::vector<LogEntry> batch;
    PendingLines pending;

    bool lastBatch = false;
    while (!lastBatch) {
        {
            std::unique_lock<std::mutex> lock(QueueMutex);
            QueueCondition.wait(lock, [this] { return Stopped.load() || !Queue.empty(); });
            batch.clear();
            batch.swap(Queue);
            // Submit tests Stopped under this lock, so once it is seen here the queue
            // receives nothing more and this batch is the last one.
            lastBatch = Stopped.load();
        }

        if (FileOutput) {
            std::wstring path;
            {
                std::lock_guard<std::mutex> lock(ConfigMutex);
                path = LogFilePath;
            }
            if (!file || !IsSameLogFilePath(path, openPath)) {
                file.reset();
                openPath.clear();
                if (OpenLogFile(file, path) == ERROR_SUCCESS) {
                    openPath = path;
                    pending.SetFileSize(SizeOfOpenFile(file.get()));
                }
            }
        } else if (file) {
            file.reset();
            openPath.clear();
        }

        // The size rule is applied line by line as if each line were written on its own;
        // the text goes out in as few writes as that allows, so the file's bytes are the same.
        for (const LogEntry& entry : batch) {
            if (!FileOutput) break;
            if (!openPath.empty() && pending.SizeWithPending() >= MaxFileSize) {
                // Start the file afresh; no older copy is kept.
                pending.Write(file.get());
                file.reset();
                file.reset(::CreateFileW(openPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
                // Not re-created: this line is dropped and the next one tries again.
                if (!file) continue;
                pending.SetFileSize(0);
            }
            // Without a file every line is dropped, as its positioning would fail.
            if (!file) continue;
            AppendLogLine(pending.Text(), entry, processId);
            pending.Text() += L"\r\n";
            if (pending.Text().size() >= kMaxPendingUnits) pending.Write(file.get());
        }
        pending.Write(file.get());
    }
}

const LogFileCalls& RealLogFileCalls() {
    static const LogFileCalls calls{&::SetFilePointer, &::WriteFile, &::SetEndOfFile};
    return calls;
}

void SetLogFileCalls(const LogFileCalls* calls) { g_fileCalls.store(calls); }

bool IsSameLogFilePath(const std::wstring& configured, const std::wstring& open) {
    return _wcsicmp(configured.c_str(), open.c_str()) == 0;
}

std::wstring BuildLogFilePath() {
    std::wstring temp(MAX_PATH + 1, L'\0');
    DWORD length = ::GetTempPathW(static_cast<DWORD>(temp.size()), &temp[0]);
    if (length > temp.size()) {
        temp.resize(length);
        length = ::GetTempPathW(static_cast<DWORD>(temp.size()), &temp[0]);
    }
    if (length == 0 || length >= temp.size()) return std::wstring();
    temp.resize(length);

    wchar_t longPath[4096] = {};
    const DWORD longLength = ::GetLongPathNameW(temp.c_str(), longPath, 4096);
    if (longLength == 0 || longLength >= 4096) return std::wstring();

    // Start-up must go on without a log file when the folders cannot be made.
    try {
        const std::wstring product = JoinPath(temp, L"_OrvTavuronENGINE_");
        EnsureFolder(product);
        const std::wstring logs = JoinPath(product, L"Logs");
        EnsureFolder(logs);
        return JoinPath(logs, L"TavuronAutoInstaller.log");
    } catch (const std::system_error&) {
        return std::wstring();
    }
}
