// The wizard's download folder on the real file system: what is removed, what is kept, and
// that links are removed as links or left alone, never followed.
#include "installer/DownloadFolder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UniqueAny.h"
#include "support/HostLink.h"
#include "wizard/installer/ScratchFolder.h"
#include "wizard/installer/WorkflowFaults.h"

namespace {

using namespace installertest;
using namespace testsupport;

std::vector<std::wstring> Sorted(std::vector<std::wstring> names) {
    std::sort(names.begin(), names.end());
    return names;
}

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class DownloadFolderTest : public ::testing::Test {
protected:
    DownloadFolderTest()
        : scratch_(L"download-folder-" + Wide(::testing::UnitTest::GetInstance()->current_test_info()->name())),
          folder_(scratch_.Path() + kDownloadFolderName),
          outside_(scratch_.Path() + L"outside") {
        ::CreateDirectoryW(outside_.c_str(), nullptr);
        WriteBytes(outside_ + L"\\keep.dll", "outside the download folder");
    }

    std::wstring In(const std::wstring& name) const { return folder_ + L"\\" + name; }
    void ExpectOutsideUntouched() const {
        EXPECT_EQ(ReadBytes(outside_ + L"\\keep.dll"), "outside the download folder");
    }

    ScratchFolder scratch_;
    const std::wstring folder_;
    const std::wstring outside_;
};

TEST_F(DownloadFolderTest, PrepareMakesAPlainFolderInPlaceOfAFileAndKeepsAnExistingOne) {
    ASSERT_TRUE(PrepareDownloadFolder(folder_));
    EXPECT_TRUE(IsDirectory(folder_));
    WriteBytes(In(L"Setup.exe.part"), "kept for the next run");
    ASSERT_TRUE(PrepareDownloadFolder(folder_));
    EXPECT_EQ(ReadBytes(In(L"Setup.exe.part")), "kept for the next run");

    ::RemoveDirectoryW(folder_.c_str());
    ::DeleteFileW(In(L"Setup.exe.part").c_str());
    ASSERT_TRUE(::RemoveDirectoryW(folder_.c_str()) || !IsDirectory(folder_));
    WriteBytes(folder_, "a file where the folder should be");
    ::SetFileAttributesW(folder_.c_str(), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(PrepareDownloadFolder(folder_));
    EXPECT_TRUE(IsDirectory(folder_));
    EXPECT_FALSE(PrepareDownloadFolder(L""));
}

TEST_F(DownloadFolderTest, ClearRemovesAllButTheKeptPlainFilesAndRecursesIntoNothing) {
    ASSERT_TRUE(PrepareDownloadFolder(folder_));
    WriteBytes(In(L"Setup.exe"), "the installer");
    WriteBytes(In(L"Setup.exe.part"), "its partial download");
    WriteBytes(In(L"version.dll"), "planted");
    WriteBytes(In(L"Setup.exe.ran"), "an earlier run's mark");
    WriteBytes(In(L"read-only.dll"), "planted, read-only");
    ASSERT_TRUE(::SetFileAttributesW(In(L"read-only.dll").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::CreateDirectoryW(In(L"empty").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(In(L"full").c_str(), nullptr));
    WriteBytes(In(L"full\\inner.dll"), "inside a folder");
    ASSERT_TRUE(::CreateDirectoryW(In(L"OTHER.EXE").c_str(), nullptr));  // a kept name, but no file

    // The kept names in another letter case; the folder with content is moved out whole,
    // beside the download folder, with nothing inside it opened.
    EXPECT_TRUE(ClearDownloadFolder(folder_, {L"SETUP.exe", L"setup.EXE.part", L"other.exe"}).empty());
    EXPECT_EQ(ReadBytes(In(L"Setup.exe")), "the installer");
    EXPECT_EQ(ReadBytes(In(L"Setup.exe.part")), "its partial download");
    for (const wchar_t* gone : {L"version.dll", L"Setup.exe.ran", L"read-only.dll", L"empty", L"OTHER.EXE", L"full"}) {
        EXPECT_FALSE(FileExists(In(gone))) << Utf8(gone);
    }
    std::vector<std::wstring> movedOut;
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        ::FindFirstFileW((scratch_.Path() + kDownloadFolderName + L"-removed-*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << "the folder with content was not moved out";
    do {
        movedOut.push_back(found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    ASSERT_EQ(movedOut.size(), 1u);
    EXPECT_EQ(ReadBytes(scratch_.Path() + movedOut[0] + L"\\inner.dll"), "inside a folder");

    // At the launch only the installer stays, and it may be held open without delete sharing.
    {
        const tavuron::unique_hfile held(::CreateFileW(In(L"Setup.exe").c_str(), GENERIC_READ | DELETE,
                                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        EXPECT_TRUE(ClearDownloadFolder(folder_, {L"Setup.exe"}).empty());
    }
    EXPECT_EQ(ReadBytes(In(L"Setup.exe")), "the installer");
    EXPECT_FALSE(FileExists(In(L"Setup.exe.part")));

    EXPECT_EQ(ClearDownloadFolder(scratch_.Path() + L"absent", {}), std::vector<std::wstring>{L"*"});
}

TEST_F(DownloadFolderTest, DeleteHeldFileRemovesTheFileWhenItsHandleCloses) {
    ASSERT_TRUE(PrepareDownloadFolder(folder_));
    for (const DWORD attributes : {DWORD{FILE_ATTRIBUTE_NORMAL}, DWORD{FILE_ATTRIBUTE_READONLY}}) {
        SCOPED_TRACE(attributes);
        WriteBytes(In(L"refused.exe"), "refused");
        ASSERT_TRUE(::SetFileAttributesW(In(L"refused.exe").c_str(), attributes));
        {
            const tavuron::unique_hfile held(::CreateFileW(In(L"refused.exe").c_str(),
                                                           GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(held);
            EXPECT_TRUE(DeleteHeldFile(held.get()));
        }
        EXPECT_FALSE(FileExists(In(L"refused.exe")));
    }
    EXPECT_FALSE(DeleteHeldFile(INVALID_HANDLE_VALUE));
}

// A link in the folder, or in the folder's place, pointing outside: the outside stays as it
// was. Windows removes a junction as a link. Wine cannot make one; a link made on the host
// it follows even when asked not to, so there the link cannot be removed without reaching
// through it: it is left, named, and the run does not start the installer (the controller
// turns a non-empty answer into a refusal).
TEST_F(DownloadFolderTest, LinksAreRemovedAsLinksOrLeftNeverFollowed) {
    ASSERT_TRUE(PrepareDownloadFolder(folder_));
    WriteBytes(In(L"Setup.exe"), "the installer");
    const bool wine = RunningUnderWine();
    if (wine) {
        ASSERT_TRUE(MakeHostLink(In(L"dirlink"), outside_)) << "no host link";
        ASSERT_TRUE(MakeHostLink(In(L"filelink.dll"), outside_ + L"\\keep.dll")) << "no host link";
    } else {
        ASSERT_TRUE(MakeJunction(In(L"dirlink"), outside_)) << "no junction: " << ::GetLastError();
    }
    ASSERT_TRUE(FileExists(In(L"dirlink\\keep.dll")));
    // A second name of a file outside, under a name that is kept as a plain file: the
    // download would write into the outside file through it.
    ASSERT_TRUE(::CreateHardLinkW(In(L"Setup.exe.part").c_str(), (outside_ + L"\\keep.dll").c_str(), nullptr));

    const std::vector<std::wstring> left = ClearDownloadFolder(folder_, {L"Setup.exe", L"Setup.exe.part"});
    ExpectOutsideUntouched();
    EXPECT_FALSE(FileExists(In(L"Setup.exe.part"))) << "a hard link was kept";
    EXPECT_EQ(ReadBytes(In(L"Setup.exe")), "the installer");
    if (wine) {
        EXPECT_EQ(Sorted(left), (std::vector<std::wstring>{L"dirlink", L"filelink.dll"}));
        RemoveHostLink(In(L"dirlink"));
        RemoveHostLink(In(L"filelink.dll"));
    } else {
        EXPECT_TRUE(left.empty());
        EXPECT_FALSE(FileExists(In(L"dirlink")));
    }

    // The same in the folder's own place.
    ASSERT_TRUE(ClearDownloadFolder(folder_, {}).empty());
    ASSERT_TRUE(::RemoveDirectoryW(folder_.c_str()));
    ASSERT_TRUE(wine ? MakeHostLink(folder_, outside_) : MakeJunction(folder_, outside_));
    const bool prepared = PrepareDownloadFolder(folder_);
    ExpectOutsideUntouched();
    if (wine) {
        EXPECT_FALSE(prepared);
        RemoveHostLink(folder_);
    } else {
        EXPECT_TRUE(prepared);
        const DWORD attributes = ::GetFileAttributesW(folder_.c_str());
        EXPECT_EQ(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "the link was followed, not replaced";
        EXPECT_FALSE(FileExists(In(L"keep.dll")));
    }
}

}  // namespace
