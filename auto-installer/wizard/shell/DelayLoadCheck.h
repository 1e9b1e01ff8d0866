// The system DLLs the wizard loads only on first use (delay-loaded). A DLL that cannot
// be loaded then would raise a structured exception that nothing catches and end the
// process, so they are all loaded, and their functions looked up, before that use.
#pragma once

#include <windows.h>
#include <delayimp.h>

#include <string>

// The delay-import descriptors of the program, ending in nullptr. Generated with the
// delay-import libraries and linked into the program only.
extern const ImgDelayDescr* const g_delayImports[];

struct DelayLoadCalls {
    decltype(&::LoadLibraryExA) LoadLibraryExA;
    decltype(&::GetProcAddress) GetProcAddress;
};
const DelayLoadCalls& RealDelayLoadCalls();

// Loads each DLL that `descriptors` name from System32 and looks up every function they
// import from it, as the delay-load helper would; with `only`, just that DLL. `image` is
// the base the descriptors' addresses count from. Returns an empty string when all is
// there, otherwise what is missing ("ws2_32.dll" or "ws2_32.dll!WSAStartup"). The DLLs
// loaded stay loaded, so the helper later finds them in place.
std::string FindMissingDelayImport(const BYTE* image, const ImgDelayDescr* const* descriptors,
                                   const DelayLoadCalls& calls, const char* only = nullptr);
