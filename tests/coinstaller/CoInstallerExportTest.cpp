// The co-installer as setup sees it: the DLL loaded with LoadLibrary, its one export
// called, its traces read from the real debugger output.
#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "coinstaller/CoInstallerTestSupport.h"
#include "support/DebugCapture.h"

namespace {

using namespace coinsttest;
using namespace std::chrono_literals;
using Entry = DWORD(CALLBACK*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

constexpr DI_FUNCTION kFinishInstall = 0x1E;
const std::wstring kPrefix = L"OrvTavuronCoInstaller";

std::wstring DllPath() {
    return WindowsPathFromEnv("TAVURON_BUILD_DIR") + L"\\auto-installer\\coinstaller\\TavuronAICoInstaller.dll";
}

class CoInstallerExport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(IsProcessRunning(L"TavuronAIApp.exe"))
            << "a wizard process already runs in this prefix; the co-installer would rightly not start";
        ASSERT_TRUE(wizard_.Placed()) << "cannot place the stand-in at the wizard's path";
    }

    void TearDown() override { Unload(); }

    // DllMain reads "Flags" here, so the registry must be set before.
    void Load() {
        Unload();
        module_ = ::LoadLibraryW(DllPath().c_str());
        ASSERT_NE(module_, nullptr) << "LoadLibrary failed: " << ::GetLastError();
        entry_ = reinterpret_cast<Entry>(
            reinterpret_cast<void*>(::GetProcAddress(module_, "OrvTavuronCoInstaller")));
        ASSERT_NE(entry_, nullptr);
    }

    void Unload() {
        if (module_) ::FreeLibrary(module_);
        module_ = nullptr;
        entry_ = nullptr;
    }

    DWORD Call(DI_FUNCTION code, bool withElement = true) {
        SP_DEVINFO_DATA element{};
        element.cbSize = sizeof(element);
        return entry_(code, reinterpret_cast<HDEVINFO>(0x1234), withElement ? &element : nullptr, nullptr);
    }

    // Waits for the started stand-in and lets it go again.
    LaunchRecord ExpectStarted() {
        const auto record = TakeStartedRecord(wizard_.Path(), release_, 20s);
        EXPECT_TRUE(record.has_value()) << "the wizard was not started";
        return record.value_or(LaunchRecord{});
    }

    testsupport::DebugCapture capture_;
    CompanionKey key_;
    RecorderRelease release_;
    PlacedWizard wizard_;
    HMODULE module_ = nullptr;
    Entry entry_ = nullptr;
};

TEST_F(CoInstallerExport, OtherFunctionCodesAndNullElementOnlyTrace) {
    key_.SetDword(L"Flags", 0x10);
    Load();
    for (DI_FUNCTION code : {0x00u, 0x02u, 0x1Du, 0x1Fu, 0x26u}) {
        capture_.Clear();
        EXPECT_EQ(Call(code), static_cast<DWORD>(NO_ERROR));
        EXPECT_EQ(capture_.Lines(), std::vector<std::wstring>{kPrefix + L" DI_FUNCTION: " + std::to_wstring(code)});
    }
    capture_.Clear();
    EXPECT_EQ(Call(kFinishInstall, false), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(capture_.Lines(), (std::vector<std::wstring>{kPrefix + L" DI_FUNCTION: 30",
                                                           kPrefix + L": NEWDEVICEWIZARD_FINISHINSTALL"}));
    EXPECT_FALSE(IsProcessRunning(L"TavuronAIApp.exe"));
    EXPECT_FALSE(RecordExists(wizard_.Path()));
}

TEST_F(CoInstallerExport, StartsWizardInOwnSessionWithQuotedPathAndDoesNotWait) {
    key_.SetDword(L"Flags", 0x10);
    Load();
    ::SetEnvironmentVariableW(L"TAVURON_COINST_MARKER", L"inherited");
    capture_.Clear();

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(kFinishInstall), static_cast<DWORD>(NO_ERROR));
    const auto took = std::chrono::steady_clock::now() - begin;
    ::SetEnvironmentVariableW(L"TAVURON_COINST_MARKER", nullptr);

    const auto record = WaitForRecord(wizard_.Path(), 20s);
    ASSERT_TRUE(record.has_value()) << "the wizard was not started";
    // The stand-in stays until released, so it was not waited for.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(IsProcessAlive(record->pid));
    EXPECT_EQ(record->commandLine, L"\"" + wizard_.Path() + L"\"");
    EXPECT_EQ(record->marker, L"inherited");
    release_.Release({record->pid});

    const std::vector<std::wstring> expected = {
        kPrefix + L" DI_FUNCTION: 30",
        kPrefix + L": NEWDEVICEWIZARD_FINISHINSTALL",
        kPrefix + L": RunOrvInstallerWizard",
        kPrefix + L": RunOrvInstallerWizardImpl",
        kPrefix + L": IsInteractiveUserSessionExist",
        kPrefix + L": IsInstallTavuronAppNeed",
        kPrefix + L": IsRunWizardAppEnable",
        kPrefix + L": RunWizardApp",
        kPrefix + L": GetWizardAppPath",
        kPrefix + L": RunWizardProcess",
        kPrefix + L": RunWizardProcess pRunWizData->WizardExePath " + wizard_.Path(),
        kPrefix + L": CleanupWizData",
    };
    EXPECT_EQ(capture_.Lines(), expected);
}

TEST_F(CoInstallerExport, HomeDirOfAnyKindCountsAsInstalled) {
    struct Row {
        const char* what;
        DWORD type;
        std::vector<BYTE> data;
        std::optional<std::wstring> tracedPath;  // the whole traced text, where it is known
    };
    auto wide = [](const std::wstring& text) {
        const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
        return std::vector<BYTE>(p, p + (text.size() + 1) * sizeof(wchar_t));
    };
    const std::wstring folder = L"C:\\Program Files\\Orv\\TavuronENGINE";
    const std::vector<Row> rows = {
        {"string", REG_SZ, wide(folder), folder},
        {"empty string", REG_SZ, wide(L""), std::wstring()},
        {"dword", REG_DWORD, {5, 0, 0, 0}, std::nullopt},
        {"binary over 2048 bytes", REG_BINARY, std::vector<BYTE>(3000, 0x41), std::nullopt},
        {"string over 2048 bytes", REG_SZ, wide(std::wstring(1500, L'x')), std::nullopt},
    };
    key_.SetDword(L"Flags", 0x10);
    Load();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        key_.Set(L"HomeDir", row.type, row.data.data(), static_cast<DWORD>(row.data.size()));
        capture_.Clear();
        EXPECT_EQ(Call(kFinishInstall), static_cast<DWORD>(NO_ERROR));
        EXPECT_TRUE(capture_.Contains(kPrefix + L" App Installed Path :"));
        if (row.tracedPath) {
            const auto lines = capture_.Lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), kPrefix + L" App Installed Path :" + *row.tracedPath),
                      lines.end());
        }
        EXPECT_TRUE(capture_.Contains(kPrefix + L":: IsInstallTavuronAppNeed AppInstalled: 1"));
        EXPECT_TRUE(capture_.Contains(kPrefix + L":: TavuronApp Installed"));
        EXPECT_FALSE(capture_.Contains(L"IsRunWizardAppEnable"));
        EXPECT_FALSE(capture_.Contains(L"Error Code"));
        for (const auto& line : capture_.Lines()) EXPECT_LE(line.size(), 1023u);
        EXPECT_FALSE(IsProcessRunning(L"TavuronAIApp.exe"));
    }
    EXPECT_FALSE(RecordExists(wizard_.Path()));
}

TEST_F(CoInstallerExport, LongTraceIsCutTo1023Characters) {
    // 2002 bytes fit the buffer; the trace line does not fit 1023 characters.
    key_.SetString(L"HomeDir", std::wstring(1000, L'x'));
    key_.SetDword(L"Flags", 0x10);
    Load();
    capture_.Clear();
    Call(kFinishInstall);
    const std::wstring head = kPrefix + L" App Installed Path :";
    bool seen = false;
    for (const auto& line : capture_.Lines()) {
        if (line.compare(0, head.size(), head) != 0) continue;
        seen = true;
        EXPECT_EQ(line, head + std::wstring(1023 - head.size(), L'x'));
    }
    EXPECT_TRUE(seen);
}

TEST_F(CoInstallerExport, WatchedProcessesBlockTheStart) {
    struct Row {
        const wchar_t* image;
        bool blocks;
    };
    const Row rows[] = {
        {L"TavuronApp.exe", true},
        {L"TavuronAIApp.exe", true},
        {L"Orv_TavuronENGINE_Setup.exe", true},
        {L"Setup-Orv_TavuronENGINE_1.2.exe", true},
        {L"tavuronaiapp.exe", false},
        {L"orv_tavuronengine_setup.exe", false},
    };
    key_.SetDword(L"Flags", 0x10);
    Load();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.image)));
        RunningStandIn running(row.image);
        ASSERT_TRUE(running.Running());
        capture_.Clear();
        EXPECT_EQ(Call(kFinishInstall), static_cast<DWORD>(NO_ERROR));
        EXPECT_TRUE(capture_.Contains(kPrefix + L": IsRunWizardAppEnable"));
        EXPECT_NE(capture_.Contains(kPrefix + L": RunWizardApp"), row.blocks);
        EXPECT_FALSE(capture_.Contains(L"Error Code"));
        if (row.blocks) {
            EXPECT_FALSE(RecordExists(wizard_.Path()));
        } else {
            ExpectStarted();
        }
    }
}

TEST_F(CoInstallerExport, FlagsTurnTracingOnWithoutChangingTheDecision) {
    struct Row {
        const char* what;
        DWORD type;  // 0: value absent
        std::vector<BYTE> data;
        bool traces;
    };
    const std::vector<Row> rows = {
        {"0x10", REG_DWORD, {0x10, 0, 0, 0}, true},
        {"0x11", REG_DWORD, {0x11, 0, 0, 0}, true},
        {"0x0F", REG_DWORD, {0x0F, 0, 0, 0}, false},
        {"missing", 0, {}, false},
        {"binary 0x10", REG_BINARY, {0x10, 0, 0, 0}, false},
        {"string", REG_SZ, {'1', 0, '6', 0, 0, 0}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.type == 0)
            key_.Remove(L"Flags");
        else
            key_.Set(L"Flags", row.type, row.data.data(), static_cast<DWORD>(row.data.size()));
        capture_.Clear();
        Load();
        EXPECT_EQ(capture_.Lines(),
                  (std::vector<std::wstring>{kPrefix + L"::DllMain DLL_PROCESS_ATTACH",
                                             kPrefix + (row.traces ? L"::Trace Enable" : L"::Trace Disable")}));
        capture_.Clear();
        EXPECT_EQ(Call(kFinishInstall), static_cast<DWORD>(NO_ERROR));
        ExpectStarted();
        if (row.traces)
            EXPECT_TRUE(capture_.Contains(kPrefix + L": RunWizardProcess"));
        else
            EXPECT_TRUE(capture_.Lines().empty());
        capture_.Clear();
        Unload();
        EXPECT_EQ(capture_.Lines(), std::vector<std::wstring>{kPrefix + L"::DllMain DLL_PROCESS_DETACH"});
    }
}

}  // namespace
