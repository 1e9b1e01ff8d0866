// Stands in for the companion application's installer: it only records what its folder
// held when it started, one name a line, in "<its own path>.seen", then that it ran, in
// "<its own path>.ran", holding its command line.
#include <windows.h>

#include <string>

#include "UniqueAny.h"

// The exit code tells where it stopped: 1 when its own path can't be read, 4 for the listing, 2
// when the marker can't be created, 3 when it can't be written, 0 when all went well.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        // A path that doesn't fit is cut and the buffer size returned, so a length equal to the
        // size means try again with twice the room.
        const DWORD length = ::GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size()));
        if (length == 0) return 1;
        if (length < self.size()) {
            self.resize(length);
            break;
        }
        self.resize(self.size() * 2);
    }
    std::wstring seen;
    const std::wstring folder = self.substr(0, self.find_last_of(L'\\') + 1);
    WIN32_FIND_DATAW found{};
    // The search runs before either output file is created, so a first run doesn't list its own
    // output.
    const HANDLE search = ::FindFirstFileW((folder + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") seen += name + L"\n";
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    {
        // The block closes the listing before the marker is created, so whoever sees ".ran" appear
        // finds ".seen" complete.
        const tavuron::unique_hfile listing(::CreateFileW((self + L".seen").c_str(), GENERIC_WRITE, 0, nullptr,
                                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!listing || !::WriteFile(listing.get(), seen.data(), static_cast<DWORD>(seen.size() * sizeof(wchar_t)),
                                     &written, nullptr)) {
            return 4;
        }
    }
    const tavuron::unique_hfile marker(::CreateFileW((self + L".ran").c_str(), GENERIC_WRITE, 0, nullptr,
                                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!marker) return 2;
    const std::wstring commandLine = ::GetCommandLineW();
    DWORD written = 0;
    const BOOL ok = ::WriteFile(marker.get(), commandLine.data(),
                                static_cast<DWORD>(commandLine.size() * sizeof(wchar_t)), &written, nullptr);
    return ok ? 0 : 3;
}
