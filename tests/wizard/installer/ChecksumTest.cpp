/*
 * Runs the SHA-256 digest and verification functions against real files, a named pipe and CNG
 * calls made to fail. The digest functions are expected to return 0 with 64 lower-case hex digits,
 * or -1 with the text cleared, which is why output strings often start as "stale". Tests by path
 * let the function open the file itself, while tests by handle set the file position first,
 * because hashing starts there. The last test passes in a replacement CNG function table whose
 * static counters must return to zero.
 */
#include "installer/Checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "UniqueAny.h"
#include "wizard/installer/ScratchFolder.h"

namespace {

using installertest::ScratchFolder;
using installertest::Utf8;

// The digest of zero bytes. Failure tests pass it as the expected value, so a failed read mistaken
// for empty input would verify and be noticed.
const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Repeats CHECKSUM_PATTERN and cuts the last repeat short. The pattern must not be empty, since
// the modulo would divide by zero. The expected chunk-sized digests hold only for these bytes.
std::string Pattern(size_t size) {
    const std::string pattern = CHECKSUM_PATTERN;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = pattern[i % pattern.size()];
    return bytes;
}

// Upper-case digits are rejected. Empty text passes, so the caller checks the length separately.
bool IsLowerHex(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

struct DigestCase {
    const char* name;
    size_t size;  // of the pattern; the "abc" case uses its own bytes
    std::string digest;
};

TEST(Checksum, DigestsMatchIndependentValues) {
    ScratchFolder folder(L"checksum-digests");
    // The sizes sit around the read chunk: nothing, less than one chunk, exactly one, and three
    // full chunks followed by a single byte.
    const std::vector<DigestCase> cases = {
        {"empty", 0, kEmptyDigest},
        {"abc", 3, kAbcDigest},
        {"exactly_one_chunk", kChecksumReadChunk, CHECKSUM_DIGEST_1MIB},
        {"three_chunks_and_a_byte", 3u * kChecksumReadChunk + 1u, CHECKSUM_DIGEST_3MIB_PLUS_1},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = folder.File(installertest::Wide(c.name) + L".bin");
        // Size 3 selects the literal "abc", so a further three-byte case would get those bytes
        // instead of the pattern.
        installertest::WriteBytes(file, c.size == 3 ? std::string("abc") : Pattern(c.size));
        std::string text = "stale";
        ASSERT_EQ(ComputeFileSha256(Utf8(file), text), 0);
        EXPECT_EQ(text, c.digest);
        EXPECT_EQ(text.size(), 64u);
        EXPECT_TRUE(IsLowerHex(text));
        EXPECT_TRUE(VerifyInstallerChecksum(Utf8(file), c.digest));
    }
}

TEST(Checksum, HashesFileInNonAsciiFolder) {
    ScratchFolder folder(L"checksum-\u00E9\u4E2D");
    const std::wstring file = folder.File(L"inst\u00E4ller.exe");
    installertest::WriteBytes(file, "abc");
    std::string text;
    EXPECT_EQ(ComputeFileSha256(Utf8(file), text), 0);
    EXPECT_EQ(text, kAbcDigest);
}

TEST(Checksum, OpenFileIsHashedThroughItsHandle) {
    ScratchFolder folder(L"checksum-handle");
    const std::wstring file = folder.File(L"setup.exe");
    installertest::WriteBytes(file, "xyzabc");
    // Opened without write or delete sharing, as the controller holds an installer.
    tavuron::unique_hfile held(
        ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    // From the handle's position: a second open by path would hash all six bytes.
    ASSERT_EQ(::SetFilePointer(held.get(), 3, nullptr, FILE_BEGIN), 3u);
    std::string text;
    EXPECT_EQ(ComputeOpenFileSha256(held.get(), text), 0);
    EXPECT_EQ(text, kAbcDigest);
    // Hashing moved the file position, so it is put back to the "abc" part before the verifier
    // reads.
    ASSERT_EQ(::SetFilePointer(held.get(), 3, nullptr, FILE_BEGIN), 3u);
    EXPECT_TRUE(VerifyOpenInstaller(held.get(), kAbcDigest));
    // From the start the verifier sees "xyzabc" and must refuse, which shows that it honours the
    // position it is given.
    ASSERT_EQ(::SetFilePointer(held.get(), 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_FALSE(VerifyOpenInstaller(held.get(), kAbcDigest));

    // CreateFileW reports failure with INVALID_HANDLE_VALUE, other Win32 calls with null; both
    // must be refused.
    for (HANDLE invalid : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        text = "stale";
        EXPECT_EQ(ComputeOpenFileSha256(invalid, text), -1);
        EXPECT_TRUE(text.empty());
        EXPECT_FALSE(VerifyOpenInstaller(invalid, kEmptyDigest));
    }
}

// A large installer takes seconds to hash; a closed window stops it between two reads.
TEST(Checksum, ACancelStopsTheDigestBetweenReads) {
    ScratchFolder folder(L"checksum-cancel");
    const std::wstring file = folder.File(L"setup.exe");
    installertest::WriteBytes(file, std::string(3 * kChecksumReadChunk + 1, 'x'));
    tavuron::unique_hfile held(
        ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    int asked = 0;
    std::string text = "stale";
    // The first question returns false and lets one chunk be read; the second returns true and
    // stops the digest before the next read.
    EXPECT_EQ(ComputeOpenFileSha256(held.get(), text, SystemCngFunctions(), [&]() { return ++asked == 2; }), -1);
    EXPECT_EQ(asked, 2) << "not asked before each read";
    EXPECT_TRUE(text.empty());
    LARGE_INTEGER position{};
    // Moving by zero from the current position only reports where the handle stands.
    ASSERT_TRUE(::SetFilePointerEx(held.get(), LARGE_INTEGER{}, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, static_cast<LONGLONG>(kChecksumReadChunk)) << "read on after the cancel";

    // Asked and never cancelled: once per read, the last (empty) one included.
    asked = 0;
    // The cancelled run left the handle one chunk in, so it is rewound to hash the whole file.
    ASSERT_TRUE(::SetFilePointerEx(held.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN));
    EXPECT_EQ(ComputeOpenFileSha256(held.get(), text, SystemCngFunctions(), [&]() { return ++asked < 0; }), 0);
    // Three full chunks, one read for the last byte and one that finds the end make five.
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(text.size(), 64u);
}

TEST(Checksum, UnreadableFileIsNotVerified) {
    ScratchFolder folder(L"checksum-unreadable");
    // The byte 0xFF never occurs in valid UTF-8, so the last path cannot be converted faithfully.
    const std::vector<std::pair<const char*, std::string>> paths = {
        {"empty_path", ""},
        {"missing", Utf8(folder.File(L"absent.bin"))},
        {"folder", Utf8(folder.Path())},
        {"not_utf8", Utf8(folder.Path()) + "\xFF.bin"},
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p.first);
        std::string text = "stale";
        EXPECT_EQ(ComputeFileSha256(p.second, text), -1);
        EXPECT_TRUE(text.empty());
        // An unopenable file is not taken for empty input.
        EXPECT_FALSE(VerifyInstallerChecksum(p.second, kEmptyDigest));
    }
}

TEST(Checksum, ReadErrorIsNotVerified) {
    // A pipe whose writer goes away mid-stream: the reads that follow fail, and the
    // bytes seen so far must not count as the whole file.
    const std::wstring name = L"\\\\.\\pipe\\tavuron-checksum-" + std::to_wstring(::GetCurrentProcessId());
    tavuron::unique_hfile server(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                                    65536, 65536, 0, nullptr));
    ASSERT_TRUE(server);
    std::thread writer([&server]() {
        // The reader may connect before this call. ConnectNamedPipe then returns zero with
        // ERROR_PIPE_CONNECTED, which still means a usable connection.
        if (!::ConnectNamedPipe(server.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
        const std::string bytes = Pattern(1000);
        DWORD written = 0;
        ::WriteFile(server.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        ::FlushFileBuffers(server.get());  // returns once the reader has taken everything
        // Closing the server end makes the reader's next read fail after the 1000 bytes instead of
        // waiting for more.
        server.reset();
    });

    std::string text = "stale";
    // EXPECT rather than ASSERT, because an early return would destroy a joinable thread and
    // terminate the process.
    EXPECT_EQ(ComputeFileSha256(Utf8(name), text), -1);
    EXPECT_TRUE(text.empty());
    writer.join();
}

TEST(Checksum, ExpectedTextComparison) {
    ScratchFolder folder(L"checksum-compare");
    const std::string file = Utf8(folder.File(L"abc.bin"));
    installertest::WriteBytes(folder.File(L"abc.bin"), "abc");
    std::string upper = kAbcDigest;
    for (char& c : upper) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    std::string mixed = kAbcDigest;
    mixed[0] = 'B';
    std::string changed = kAbcDigest;
    // The digest ends in 'd', so this differs in the last digit alone and catches a comparison
    // that stops early.
    changed[63] = 'c';

    // Letter case is ignored, but nothing is trimmed: an added space, newline or digit, or a
    // missing one, must fail.
    const std::vector<std::pair<std::string, bool>> cases = {
        {kAbcDigest, true},
        {upper, true},
        {mixed, true},
        {std::string(kAbcDigest) + " ", false},
        {" " + std::string(kAbcDigest), false},
        {std::string(kAbcDigest) + "\n", false},
        {std::string(kAbcDigest).substr(0, 63), false},
        {std::string(kAbcDigest) + "0", false},
        {changed, false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("expected '" + c.first + "'");
        EXPECT_EQ(VerifyInstallerChecksum(file, c.first), c.second);
    }
}

// CNG that fails at one chosen step and counts what it hands out and takes back.
struct FakeCng {
    enum Step { None, Open, Property, Create, CreateWithHandle, HashSecondChunk, Finish };
    // Static because the function table holds plain function pointers, which carry no object. The
    // test must therefore reset this state for each case.
    static Step failAt;
    static int providers, hashes, hashCalls;

    static NTSTATUS WINAPI OpenProvider(BCRYPT_ALG_HANDLE* h, LPCWSTR alg, LPCWSTR impl, ULONG flags) {
        if (failAt == Open) return STATUS_INVALID_PARAMETER;
        const NTSTATUS status = ::BCryptOpenAlgorithmProvider(h, alg, impl, flags);
        if (BCRYPT_SUCCESS(status)) ++providers;
        return status;
    }
    static NTSTATUS WINAPI GetProperty(BCRYPT_HANDLE h, LPCWSTR name, PUCHAR out, ULONG size, ULONG* got, ULONG f) {
        if (failAt == Property) return STATUS_INVALID_PARAMETER;
        return ::BCryptGetProperty(h, name, out, size, got, f);
    }
    static NTSTATUS WINAPI CreateHash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE* h, PUCHAR obj, ULONG objSize,
                                      PUCHAR secret, ULONG secretSize, ULONG flags) {
        if (failAt == Create) return STATUS_NO_MEMORY;
        const NTSTATUS status = ::BCryptCreateHash(alg, h, obj, objSize, secret, secretSize, flags);
        if (BCRYPT_SUCCESS(status)) ++hashes;
        // The real hash exists and is counted, yet the caller is told that creation failed. The
        // counter returns to zero only if the handle is destroyed despite that status.
        return failAt == CreateWithHandle ? STATUS_NO_MEMORY : status;
    }
    static NTSTATUS WINAPI HashData(BCRYPT_HASH_HANDLE h, PUCHAR data, ULONG size, ULONG flags) {
        // The first chunk is hashed normally and the second fails. The counter moves only while
        // this step is chosen.
        if (failAt == HashSecondChunk && ++hashCalls == 2) return STATUS_INVALID_HANDLE;
        return ::BCryptHashData(h, data, size, flags);
    }
    static NTSTATUS WINAPI FinishHash(BCRYPT_HASH_HANDLE h, PUCHAR out, ULONG size, ULONG flags) {
        if (failAt == Finish) return STATUS_INVALID_HANDLE;
        return ::BCryptFinishHash(h, out, size, flags);
    }
    static NTSTATUS WINAPI DestroyHash(BCRYPT_HASH_HANDLE h) {
        // Counted down on each call, so a double release ends below zero and fails the test just
        // as a leak does.
        --hashes;
        return ::BCryptDestroyHash(h);
    }
    static NTSTATUS WINAPI CloseProvider(BCRYPT_ALG_HANDLE h, ULONG flags) {
        --providers;
        return ::BCryptCloseAlgorithmProvider(h, flags);
    }
};
FakeCng::Step FakeCng::failAt = FakeCng::None;
int FakeCng::providers = 0;
int FakeCng::hashes = 0;
int FakeCng::hashCalls = 0;

TEST(Checksum, ReleasesCngOnEveryFailure) {
    ScratchFolder folder(L"checksum-cng");
    const std::wstring file = folder.File(L"two-chunks.bin");
    // Ten bytes beyond one chunk force a second HashData call, which HashSecondChunk needs in
    // order to fail.
    installertest::WriteBytes(file, Pattern(kChecksumReadChunk + 10));
    const CngFunctions fake{&FakeCng::OpenProvider, &FakeCng::GetProperty, &FakeCng::CreateHash, &FakeCng::HashData,
                            &FakeCng::FinishHash,   &FakeCng::DestroyHash, &FakeCng::CloseProvider};

    const std::vector<std::pair<FakeCng::Step, int>> cases = {
        {FakeCng::None, 0},         {FakeCng::Open, -1},   {FakeCng::Property, -1},
        {FakeCng::Create, -1},      {FakeCng::CreateWithHandle, -1},
        {FakeCng::HashSecondChunk, -1}, {FakeCng::Finish, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first));
        FakeCng::failAt = c.first;
        FakeCng::providers = FakeCng::hashes = FakeCng::hashCalls = 0;
        std::string text = "stale";
        EXPECT_EQ(ComputeFileSha256(Utf8(file), text, fake), c.second);
        // The text must be empty exactly when a failure is expected, so "stale" may not survive
        // either way.
        EXPECT_EQ(text.empty(), c.second != 0);
        EXPECT_EQ(FakeCng::providers, 0);
        EXPECT_EQ(FakeCng::hashes, 0);
    }
}

}  // namespace
