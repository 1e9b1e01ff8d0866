// A process that only exists: it sleeps until it is ended ("exit" as argument: ends at once).
#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    if (commandLine != nullptr && std::wcsstr(commandLine, L"exit") != nullptr) return 0;
    ::Sleep(INFINITE);
    return 0;
}
