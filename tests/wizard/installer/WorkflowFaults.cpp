#include "wizard/installer/WorkflowFaults.h"

#include <psapi.h>
#include <tlhelp32.h>

#include "installer/Checksum.h"
#include "support/HandleCount.h"
#include "UniqueAny.h"

namespace installertest {

std::string ManifestFor(const std::string& installerPath, const std::string& checksum) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SwUpdates>\n"
           "  <SwUpdate Arch=\"x64\" Version=\"1.0.0\" Path=\"" + installerPath + "\" SHA256CheckSum=\"" + checksum +
           "\"/>\n</SwUpdates>\n";
}

std::string Sha256Of(const std::string& bytes) {
    ScratchFolder folder(L"faults-digest");
    WriteBytes(folder.File(L"bytes.bin"), bytes);
    std::string digest;
    if (ComputeFileSha256(Utf8(folder.File(L"bytes.bin")), digest) != 0) return {};
    return digest;
}

int ThreadCount() {
    tavuron::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    int count = 0;
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    return count;
}

DWORD HandleCount() {
    // The object manager's list follows leaks under Wine too; GetProcessHandleCount does not.
    if (const auto kernel = testsupport::KernelHandleCount()) return static_cast<DWORD>(*kernel);
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

DWORD GdiObjectCount() { return ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS); }

size_t WorkingSetBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) return 0;
    return counters.WorkingSetSize;
}

bool RunningUnderWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace installertest
