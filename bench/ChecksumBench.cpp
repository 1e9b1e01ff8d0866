// Hashes one file either through ComputeFileSha256 or through a bare loop of the same
// CNG calls with the same 1 MiB reads, and reports the time and the digest.
//   bench_checksum.exe product|bare FILE
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "BenchSupport.h"
#include "installer/Checksum.h"

namespace {

struct BareHash {
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    void* buffer = nullptr;
    ~BareHash() {
        if (hash) ::BCryptDestroyHash(hash);
        if (provider) ::BCryptCloseAlgorithmProvider(provider, 0);
        if (buffer) ::HeapFree(::GetProcessHeap(), 0, buffer);
    }
};

std::string Hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string BareSha256(const std::wstring& path) {
    BareHash h;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h.provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        bench::Fail("BCryptOpenAlgorithmProvider failed");
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(h.provider, &h.hash, nullptr, 0, nullptr, 0, 0)))
        bench::Fail("BCryptCreateHash failed");
    tavuron::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) bench::Fail("cannot open the file: error %lu", ::GetLastError());
    h.buffer = ::HeapAlloc(::GetProcessHeap(), 0, kChecksumReadChunk);
    if (!h.buffer) bench::Fail("out of memory");
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), h.buffer, kChecksumReadChunk, &read, nullptr)) bench::Fail("read failed");
        if (read == 0) break;
        if (!BCRYPT_SUCCESS(::BCryptHashData(h.hash, static_cast<PUCHAR>(h.buffer), read, 0)))
            bench::Fail("BCryptHashData failed");
    }
    unsigned char digest[32] = {};
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(h.hash, digest, sizeof(digest), 0))) bench::Fail("BCryptFinishHash failed");
    return Hex(digest, sizeof(digest));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) bench::Fail("usage: bench_checksum product|bare FILE");
    const std::wstring mode = argv[1];
    const std::wstring path = argv[2];

    std::string digest;
    const double started = bench::NowMs();
    if (mode == L"product") {
        if (ComputeFileSha256(bench::Narrow(path), digest) != 0) bench::Fail("ComputeFileSha256 failed");
    } else if (mode == L"bare") {
        digest = BareSha256(path);
    } else {
        bench::Fail("unknown mode");
    }
    const double seconds = (bench::NowMs() - started) / 1000.0;
    bench::Result("side=%ls seconds=%.3f digest=%s", mode.c_str(), seconds, digest.c_str());
    return 0;
}
