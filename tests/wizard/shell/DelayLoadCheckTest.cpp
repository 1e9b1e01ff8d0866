// The check of the delay-loaded DLLs over descriptors laid out in a buffer as the linker
// lays them out in the program, with the loader calls faked.
#include "shell/DelayLoadCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A small image: descriptors at the start, then names and name tables, addressed by
// offsets from the buffer's start.
class FakeImage {
public:
    FakeImage() : bytes_(4096, 0) {}
    // Adds a descriptor for `dll` importing `functions` ("#n" for an ordinal).
    void Add(const std::string& dll, const std::vector<std::string>& functions) {
        ImgDelayDescr d{};
        d.grAttrs = dlattrRva;
        d.rvaDLLName = Text(dll);
        std::vector<ULONGLONG> thunks;
        for (const std::string& f : functions) {
            if (f[0] == '#') {
                thunks.push_back(IMAGE_ORDINAL_FLAG64 | std::stoul(f.substr(1)));
            } else {
                thunks.push_back(Text(std::string(2, '\0') + f));  // hint, then the name
            }
        }
        thunks.push_back(0);
        d.rvaINT = Place(thunks.data(), thunks.size() * sizeof(ULONGLONG));
        descriptors_.push_back(d);
    }
    const BYTE* Base() const { return bytes_.data(); }
    std::vector<const ImgDelayDescr*> List() {
        std::vector<const ImgDelayDescr*> list;
        for (const ImgDelayDescr& d : descriptors_) list.push_back(&d);
        list.push_back(nullptr);
        return list;
    }

private:
    DWORD Place(const void* data, size_t size) {
        const DWORD at = next_;
        std::memcpy(&bytes_[at], data, size);
        next_ += static_cast<DWORD>((size + 8) & ~size_t{7});
        return at;
    }
    DWORD Text(const std::string& text) { return Place(text.c_str(), text.size() + 1); }

    std::vector<BYTE> bytes_;
    DWORD next_ = 16;
    std::vector<ImgDelayDescr> descriptors_;
};

INT_PTR WINAPI Present() { return 1; }

struct FakeLoader {
    static inline std::vector<std::string> loaded;
    static inline std::string missingDll;
    static inline std::string missingFunction;
    static inline DWORD flags = 0;

    static HMODULE WINAPI LoadLibraryExA(LPCSTR name, HANDLE, DWORD how) {
        flags = how;
        if (missingDll == name) return nullptr;
        loaded.push_back(name);
        return reinterpret_cast<HMODULE>(static_cast<INT_PTR>(0x10000 * loaded.size()));
    }
    static FARPROC WINAPI GetProcAddress(HMODULE, LPCSTR name) {
        const std::string wanted = IS_INTRESOURCE(name) ? "#" + std::to_string(reinterpret_cast<UINT_PTR>(name)) : name;
        return wanted == missingFunction ? nullptr : &Present;
    }
};

TEST(DelayLoadCheck, NamesWhatIsMissingAndLoadsOnlyFromSystem32) {
    struct Case {
        const char* name;
        std::string missingDll, missingFunction, expected;
        std::vector<std::string> loaded;
    };
    const Case cases[] = {
        {"everything there", "", "", "", {"ws2_32.dll", "shell32.dll"}},
        {"a library that cannot be loaded", "shell32.dll", "", "shell32.dll", {"ws2_32.dll"}},
        {"a function by name", "", "WSAStartup", "ws2_32.dll!WSAStartup", {"ws2_32.dll"}},
        {"a function by ordinal", "", "#23", "ws2_32.dll!#23", {"ws2_32.dll"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImage image;
        image.Add("ws2_32.dll", {"WSAStartup", "#23", "closesocket"});
        image.Add("wldap32.dll", {});  // linked, never called: never loaded
        image.Add("shell32.dll", {"ShellExecuteW"});
        FakeLoader::loaded.clear();
        FakeLoader::missingDll = c.missingDll;
        FakeLoader::missingFunction = c.missingFunction;
        const DelayLoadCalls calls{&FakeLoader::LoadLibraryExA, &FakeLoader::GetProcAddress};
        const std::vector<const ImgDelayDescr*> list = image.List();
        EXPECT_EQ(FindMissingDelayImport(image.Base(), list.data(), calls), c.expected);
        EXPECT_EQ(FakeLoader::loaded, c.loaded);
        EXPECT_EQ(FakeLoader::flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
    }

    // One DLL alone, named in any letter case.
    FakeImage image;
    image.Add("ws2_32.dll", {"WSAStartup"});
    image.Add("shell32.dll", {"ShellExecuteW"});
    FakeLoader::loaded.clear();
    FakeLoader::missingDll = "shell32.dll";
    FakeLoader::missingFunction.clear();
    const std::vector<const ImgDelayDescr*> list = image.List();
    const DelayLoadCalls calls{&FakeLoader::LoadLibraryExA, &FakeLoader::GetProcAddress};
    EXPECT_EQ(FindMissingDelayImport(image.Base(), list.data(), calls, "WS2_32.DLL"), "");
    EXPECT_EQ(FakeLoader::loaded, std::vector<std::string>{"ws2_32.dll"});
}

}  // namespace
