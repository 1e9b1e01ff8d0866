// A DLL planted next to a copy of the wizard under system DLLs' names. If it is ever
// loaded it leaves a file in the temporary folder.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 32] = {};
        ::GetTempPathW(MAX_PATH, path);
        ::lstrcatW(path, L"tavuron-planted-dll-loaded");
        HANDLE marker = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (marker != INVALID_HANDLE_VALUE) ::CloseHandle(marker);
    }
    return TRUE;
}
