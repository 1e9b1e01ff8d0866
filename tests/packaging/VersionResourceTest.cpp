// Reads the version resources of the finished (stripped and signed) binaries back the
// way setup and Explorer do, through the version API.
#include <windows.h>

#include <gtest/gtest.h>

#include "UniqueAny.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct FreeLibraryFn {
    void operator()(HMODULE module) const { ::FreeLibrary(module); }
};
using unique_module = tavuron::unique_any<HMODULE, FreeLibraryFn>;

std::wstring Widen(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

// Z:\... form of the Unix folder the release-files step wrote.
std::wstring ReleaseBinFolder() {
    const char* dir = std::getenv("TAVURON_RELEASE_FILES");
    if (!dir || !*dir) return L"";
    std::wstring path = L"Z:" + Widen(dir) + L"/bin";
    for (auto& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

struct Expected {
    const wchar_t* file;
    DWORD fileType;
    const wchar_t* description;
};

const Expected kBinaries[] = {
    {L"TavuronAIApp.exe", VFT_APP, L"Orv TavuronAI installation wizard"},
    {L"TavuronAICoInstaller.dll", VFT_DLL, L"Orv Tavuron device co-installer"},
};

std::wstring StringValue(std::vector<BYTE>& data, const std::wstring& block, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = L"\\StringFileInfo\\" + block + L"\\" + name;
    if (!VerQueryValueW(data.data(), key.c_str(), &value, &length) || length == 0) return L"<missing>";
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(VersionResource, BothBinariesCarryTheBuildVersion) {
    const std::wstring folder = ReleaseBinFolder();
    ASSERT_FALSE(folder.empty()) << "TAVURON_RELEASE_FILES is not set";
    unsigned v[4] = {};
    ASSERT_EQ(std::swscanf(TAVURON_TEST_VERSION, L"%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]), 4);

    for (const Expected& binary : kBinaries) {
        SCOPED_TRACE(binary.file);
        const std::wstring path = folder + L"\\" + binary.file;
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_NE(size, 0u) << "no version resource, error " << GetLastError();
        std::vector<BYTE> data(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data())) << GetLastError();

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(v[1], v[0]));
        EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(v[3], v[2]));
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
        EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
        EXPECT_EQ(fixed->dwFileType, binary.fileType);

        // The string block named by the first translation, as Explorer picks it.
        struct Translation {
            WORD language;
            WORD codePage;
        }* translation = nullptr;
        ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                                   reinterpret_cast<void**>(&translation), &length));
        ASSERT_GE(length, sizeof(Translation));
        wchar_t block[9];
        std::swprintf(block, 9, L"%04x%04x", translation->language, translation->codePage);
        EXPECT_STREQ(block, L"040904b0");

        EXPECT_EQ(StringValue(data, block, L"CompanyName"), TAVURON_TEST_COMPANY);
        EXPECT_EQ(StringValue(data, block, L"ProductName"), TAVURON_TEST_PRODUCT);
        EXPECT_EQ(StringValue(data, block, L"FileDescription"), binary.description);
        EXPECT_EQ(StringValue(data, block, L"OriginalFilename"), binary.file);
        EXPECT_EQ(StringValue(data, block, L"FileVersion"), TAVURON_TEST_VERSION);
        EXPECT_EQ(StringValue(data, block, L"ProductVersion"), TAVURON_TEST_VERSION);
    }
}

// Stripping and signing must leave a loadable DLL with its export.
TEST(VersionResource, FinishedCoInstallerStillLoads) {
    const std::wstring folder = ReleaseBinFolder();
    ASSERT_FALSE(folder.empty()) << "TAVURON_RELEASE_FILES is not set";
    const std::wstring path = folder + L"\\TavuronAICoInstaller.dll";
    unique_module module(LoadLibraryW(path.c_str()));
    ASSERT_TRUE(module) << GetLastError();
    EXPECT_NE(GetProcAddress(module.get(), "OrvTavuronCoInstaller"), nullptr);
}

}  // namespace
