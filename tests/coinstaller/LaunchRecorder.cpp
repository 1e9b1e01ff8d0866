// Stands in for the wizard: writes how it was started next to itself
// (<own path>.record), then stays alive until the test releases it.
#include <windows.h>

#include <string>

namespace {

constexpr const wchar_t* kReleaseEvent = L"Local\\TavuronCoinstRecorderRelease";
constexpr DWORD kMaxLifetimeMs = 30000;

std::wstring OwnPath() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

std::wstring Variable(const wchar_t* name) {
    wchar_t value[4096] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
    if (n == 0 || n >= ARRAYSIZE(value)) return L"<unset>";
    return value;
}

bool WriteAll(const std::wstring& path, const std::wstring& text) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const bool ok = ::WriteFile(file, text.data(), bytes, &written, nullptr) && written == bytes;
    ::CloseHandle(file);
    return ok;
}

}  // namespace

int main() {
    // Create the event first so a release that comes while the record is written is kept.
    const HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, kReleaseEvent);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    ::GetStartupInfoW(&startup);
    const std::wstring self = OwnPath();
    std::wstring text;
    text += L"cmdline=" + std::wstring(::GetCommandLineW()) + L"\n";
    text += L"desktop=" + std::wstring(startup.lpDesktop ? startup.lpDesktop : L"") + L"\n";
    text += L"pid=" + std::to_wstring(::GetCurrentProcessId()) + L"\n";
    text += L"marker=" + Variable(L"TAVURON_COINST_MARKER") + L"\n";

    // Written under another name and renamed, so a reader never sees half a record.
    const std::wstring record = self + L".record";
    const std::wstring partial = record + L".partial";
    if (!WriteAll(partial, text) || !::MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 2;

    if (release) {
        ::WaitForSingleObject(release, kMaxLifetimeMs);
        ::CloseHandle(release);
    }
    return 0;
}
