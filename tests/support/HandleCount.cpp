#include "support/HandleCount.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

namespace testsupport {

std::optional<std::size_t> KernelHandleCount() {
    using Query = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return std::nullopt;
    struct Entry {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO
        USHORT ownerPid;
        USHORT backTraceIndex;
        UCHAR objectType;
        UCHAR attributes;
        USHORT handle;
        PVOID object;
        ULONG access;
    };
    std::vector<unsigned char> buffer(1 << 20);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status = query(16 /* SystemHandleInformation */, buffer.data(),
                                      static_cast<ULONG>(buffer.size()), &needed);
        if (status == static_cast<NTSTATUS>(0xC0000004) /* STATUS_INFO_LENGTH_MISMATCH */) {
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 65536));
            continue;
        }
        if (status != 0) return std::nullopt;
        const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
        const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG_PTR));
        const USHORT own = static_cast<USHORT>(::GetCurrentProcessId());
        std::size_t mine = 0;
        for (ULONG i = 0; i < count; ++i)
            if (entries[i].ownerPid == own) ++mine;
        if (mine == 0) return std::nullopt;  // the list does not cover this process
        return mine;
    }
    return std::nullopt;
}

}  // namespace testsupport
