// Plays the person at a normal (not silent) installer run: waits for the installer's
// window by the start of its title and presses its default button (Install, then
// Close) until the window is gone.
// Usage: ClickThroughInstaller TITLE_PREFIX   exit 0 when the window went away.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Search {
    const std::wstring* prefix;
    HWND found;
};

BOOL CALLBACK MatchTitle(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    wchar_t title[256] = {};
    ::GetWindowTextW(window, title, 256);
    if (::IsWindowVisible(window) && std::wcsncmp(title, search->prefix->c_str(), search->prefix->size()) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ClickThroughInstaller TITLE_PREFIX\n");
        return 2;
    }
    const std::wstring prefix = argv[1];
    Search search{&prefix, nullptr};
    for (int i = 0; i < 300 && !search.found; ++i) {
        ::EnumWindows(MatchTitle, reinterpret_cast<LPARAM>(&search));
        if (!search.found) ::Sleep(100);
    }
    if (!search.found) {
        std::fprintf(stderr, "no window titled '%ls...'\n", prefix.c_str());
        return 1;
    }
    int presses = 0;
    for (int i = 0; i < 480 && ::IsWindow(search.found); ++i) {
        HWND button = ::GetDlgItem(search.found, IDOK);
        if (button && ::IsWindowVisible(button) && ::IsWindowEnabled(button)) {
            wchar_t text[64] = {};
            ::GetWindowTextW(button, text, 64);
            std::printf("press '%ls'\n", text);
            std::fflush(stdout);
            ::PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                           reinterpret_cast<LPARAM>(button));
            ++presses;
        }
        ::Sleep(500);
    }
    if (::IsWindow(search.found)) {
        std::fprintf(stderr, "window still open after %d presses\n", presses);
        return 1;
    }
    return 0;
}
