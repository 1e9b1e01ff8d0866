#include "shell/DelayLoadCheck.h"

const DelayLoadCalls& RealDelayLoadCalls() {
    static const DelayLoadCalls calls{&::LoadLibraryExA, &::GetProcAddress};
    return calls;
}

std::string FindMissingDelayImport(const BYTE* image, const ImgDelayDescr* const* descriptors,
                                   const DelayLoadCalls& calls, const char* only) {
    if (!image || !descriptors) return {};
    for (const ImgDelayDescr* const* d = descriptors; *d; ++d) {
        const ImgDelayDescr& descriptor = **d;
        // Descriptors of the old form hold addresses instead of offsets; GNU tools never make them.
        if ((descriptor.grAttrs & dlattrRva) == 0 || descriptor.rvaDLLName == 0) continue;
        const char* dll = reinterpret_cast<const char*>(image + descriptor.rvaDLLName);
        if (only && ::lstrcmpiA(dll, only) != 0) continue;
        const auto* first = descriptor.rvaINT ? reinterpret_cast<const IMAGE_THUNK_DATA*>(image + descriptor.rvaINT) : nullptr;
        // A DLL none of whose functions the program calls is never loaded by the helper either.
        if (!first || first->u1.AddressOfData == 0) continue;
        const HMODULE module = calls.LoadLibraryExA(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return dll;
        for (auto thunk = first; thunk->u1.AddressOfData; ++thunk) {
            if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) {
                const WORD ordinal = static_cast<WORD>(IMAGE_ORDINAL(thunk->u1.Ordinal));
                if (!calls.GetProcAddress(module, MAKEINTRESOURCEA(ordinal)))
                    return std::string(dll) + "!#" + std::to_string(ordinal);
                continue;
            }
            const auto byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(image + thunk->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(byName->Name);
            if (!calls.GetProcAddress(module, name)) return std::string(dll) + "!" + name;
        }
    }
    return {};
}
