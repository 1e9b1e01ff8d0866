// Installs a driver package for a root-enumerated device the way pnputil and devcon do, or
// removes the devices of a hardware id. Setup loads and calls the package's co-installers
// in this process; their debugger output is printed as it happens.
//   RootDeviceSetup install INF HARDWARE_ID
//   RootDeviceSetup remove HARDWARE_ID
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "RootDevice.h"

namespace {

constexpr char kCoInstallerPrefix[] = "OrvTavuronCoInstaller";

void PrintDebugText(const char* text) {
    const bool own = std::strncmp(text, kCoInstallerPrefix, sizeof(kCoInstallerPrefix) - 1) == 0;
    std::printf("  [%s] %s", own ? "co-installer" : "debug", text);
    const size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n') std::printf("\n");
    std::fflush(stdout);
}

// Debugger output arrives as an exception first; taking it here prints it and lets the
// caller go on. Windows raises the wide form before the ANSI one.
LONG CALLBACK OnDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    if (rec->ExceptionCode == 0x4001000A) {  // DBG_PRINTEXCEPTION_WIDE_C
        const auto* wide = reinterpret_cast<const wchar_t*>(rec->ExceptionInformation[1]);
        char text[2048] = {};
        ::WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof(text) - 1, nullptr, nullptr);
        PrintDebugText(text);
    } else if (rec->ExceptionCode == 0x40010006) {  // DBG_PRINTEXCEPTION_C
        PrintDebugText(reinterpret_cast<const char*>(rec->ExceptionInformation[1]));
    } else {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

int Fail(const road::SetupResult& r, const char* what) {
    std::printf("device setup: %s FAILED: %ls, error %lu\n", what, r.step.c_str(), r.error);
    return 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: RootDeviceSetup install INF HARDWARE_ID\n"
                 "       RootDeviceSetup remove HARDWARE_ID\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (!((command == L"install" && argc == 4) || (command == L"remove" && argc == 3))) return Usage();
    void* handler = ::AddVectoredExceptionHandler(1, &OnDebugOutput);

    int rc = 0;
    if (command == L"remove") {
        unsigned removed = 0;
        const road::SetupResult r = road::RemoveDevices(argv[2], &removed);
        if (!r) {
            rc = Fail(r, "removing the test device");
        } else {
            std::printf("device setup: removed %u device(s) with hardware id %ls\n", removed, argv[2]);
        }
    } else {
        wchar_t inf[MAX_PATH] = {};
        if (::GetFullPathNameW(argv[2], MAX_PATH, inf, nullptr) == 0 ||
            ::GetFileAttributesW(inf) == INVALID_FILE_ATTRIBUTES) {
            std::printf("device setup: no INF at %ls\n", argv[2]);
            rc = 1;
        } else {
            std::printf("device setup: creating root device %ls and installing %ls\n", argv[3], inf);
            std::fflush(stdout);
            bool reboot = false;
            const road::SetupResult r = road::InstallRootDevice(inf, argv[3], &reboot);
            if (!r) {
                rc = Fail(r, "installing the driver package");
            } else {
                std::printf("device setup: driver package installed%s\n", reboot ? " (restart required)" : "");
            }
        }
    }
    std::fflush(stdout);
    ::RemoveVectoredExceptionHandler(handler);
    return rc;
}
