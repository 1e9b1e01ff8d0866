// Plays Windows setup's part at the end of a device installation: loads the co-installer
// and calls its export with DIF_NEWDEVICEWIZARD_FINISHINSTALL for a device element.
// The co-installer's debugger output is printed as it happens.
#include <windows.h>
#include <setupapi.h>
#include <devguid.h>

#include <cstdio>
#include <string>

namespace {

using CoInstallerEntry = DWORD(CALLBACK*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

// Vectored handler that turns debug-string exceptions into console lines. Anything it doesn't
// recognise is passed on with EXCEPTION_CONTINUE_SEARCH, so real faults still reach their normal
// handlers.
LONG CALLBACK PrintDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    // The text pointer sits in ExceptionInformation[1], so a record with fewer than two parameters
    // can't be a debug string.
    if (rec->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    if (rec->ExceptionCode == 0x4001000A) {  // wide form (Windows)
        std::printf("  [co-installer] %ls\n", reinterpret_cast<const wchar_t*>(rec->ExceptionInformation[1]));
    } else if (rec->ExceptionCode == 0x40010006) {  // ANSI form (what Wine raises)
        std::printf("  [co-installer] %s\n", reinterpret_cast<const char*>(rec->ExceptionInformation[1]));
    } else {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Flushing per message keeps the output visible even if the co-installer crashes right
    // afterwards.
    std::fflush(stdout);
    // Marks the exception as handled, so the raising call resumes; for the wide form this also
    // avoids a second, ANSI raise of the same text.
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Owns the device set; INVALID_HANDLE_VALUE, not null, means there is nothing to destroy.
struct DeviceInfoList {
    HDEVINFO set = INVALID_HANDLE_VALUE;
    ~DeviceInfoList() {
        if (set != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set);
    }
};

struct Library {
    HMODULE module = nullptr;
    ~Library() {
        if (module) ::FreeLibrary(module);
    }
};

}  // namespace

// Exit code is 2 for a missing argument, 0 when the co-installer returns NO_ERROR, and 1 for any
// other outcome.
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: DeviceSetupSim <TavuronAICoInstaller.dll>\n");
        return 2;
    }
    // Registered before LoadLibraryW so that output from the DLL's own startup code is caught too.
    void* handler = ::AddVectoredExceptionHandler(1, &PrintDebugOutput);

    DeviceInfoList devices;
    devices.set = ::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_MEDIA, nullptr);
    SP_DEVINFO_DATA element{};
    element.cbSize = sizeof(element);
    if (devices.set == INVALID_HANDLE_VALUE ||
        !::SetupDiCreateDeviceInfoW(devices.set, L"MEDIA", &GUID_DEVCLASS_MEDIA, L"Orv Tavuron audio device",
                                    nullptr, DICD_GENERATE_ID, &element)) {
        std::printf("device setup: no device element from SetupAPI (error %lu); using a bare element\n",
                    ::GetLastError());
        // Start again from zero, since the failed path must not depend on what the element holds;
        // only size and class are set, and DevInst stays 0.
        element = SP_DEVINFO_DATA{};
        element.cbSize = sizeof(element);
        element.ClassGuid = GUID_DEVCLASS_MEDIA;
    } else {
        std::printf("device setup: created device element (instance %lu)\n", element.DevInst);
    }

    int rc = 1;
    {
        // This inner scope unloads the DLL before the handler is removed and before the device set
        // is destroyed.
        Library lib;
        lib.module = ::LoadLibraryW(argv[1]);
        if (!lib.module) {
            std::printf("device setup: cannot load %ls (error %lu)\n", argv[1], ::GetLastError());
        } else if (auto entry = reinterpret_cast<CoInstallerEntry>(
                       reinterpret_cast<void*>(::GetProcAddress(lib.module, "OrvTavuronCoInstaller")))) {
            // Zeroed, so PostProcessing is FALSE and the co-installer sees a preprocessing call.
            COINSTALLER_CONTEXT_DATA context{};
            std::printf("device setup: calling OrvTavuronCoInstaller(DIF_NEWDEVICEWIZARD_FINISHINSTALL)\n");
            const DWORD result = entry(DIF_NEWDEVICEWIZARD_FINISHINSTALL, devices.set, &element, &context);
            std::printf("device setup: co-installer returned %lu\n", result);
            rc = result == NO_ERROR ? 0 : 1;
        } else {
            std::printf("device setup: export OrvTavuronCoInstaller not found\n");
        }
    }
    ::RemoveVectoredExceptionHandler(handler);
    return rc;
}
