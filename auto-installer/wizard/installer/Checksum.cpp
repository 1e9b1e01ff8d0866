#include "installer/Checksum.h"

#include <utility>
#include <vector>

#include "UniqueAny.h"

namespace {

struct HeapFreeFn {
    void operator()(void* block) const noexcept { ::HeapFree(::GetProcessHeap(), 0, block); }
};
using unique_heap_block = tavuron::unique_any<void*, HeapFreeFn>;

// The close calls come from the swappable table, so these carry it along.
class AlgorithmProvider {
public:
    explicit AlgorithmProvider(const CngFunctions& cng) : cng_(cng) {}
    ~AlgorithmProvider() {
        if (handle_) cng_.closeAlgorithmProvider(handle_, 0);
    }
    AlgorithmProvider(const AlgorithmProvider&) = delete;
    AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    BCRYPT_ALG_HANDLE get() const noexcept { return handle_; }
    BCRYPT_ALG_HANDLE* put() noexcept { return &handle_; }

private:
    const CngFunctions& cng_;
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class HashObject {
public:
    explicit HashObject(const CngFunctions& cng) : cng_(cng) {}
    ~HashObject() {
        if (handle_) cng_.destroyHash(handle_);
    }
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    BCRYPT_HASH_HANDLE get() const noexcept { return handle_; }
    BCRYPT_HASH_HANDLE* put() noexcept { return &handle_; }

private:
    const CngFunctions& cng_;
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

// Invalid UTF-8 fails instead of turning into a different file name.
bool WidePath(const std::string& utf8, std::wstring& wide) {
    const int length = static_cast<int>(utf8.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (needed <= 0) return false;
    wide.assign(static_cast<size_t>(needed), L'\0');
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, &wide[0], needed) == needed &&
           wide.find(L'\0') == std::wstring::npos;
}

std::string HexText(const unsigned char* bytes, ULONG length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2u);
    for (ULONG i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

const CngFunctions& SystemCngFunctions() {
    static const CngFunctions functions{
        &::BCryptOpenAlgorithmProvider, &::BCryptGetProperty, &::BCryptCreateHash, &::BCryptHashData,
        &::BCryptFinishHash,            &::BCryptDestroyHash, &::BCryptCloseAlgorithmProvider,
    };
    return functions;
}

int ComputeFileSha256(const std::string& filePath, std::string& digestText) {
    return ComputeFileSha256(filePath, digestText, SystemCngFunctions());
}

int ComputeFileSha256(const std::string& filePath, std::string& digestText, const CngFunctions& cng) {
    digestText.clear();
    if (filePath.empty()) return -1;
    std::wstring widePath;
    if (!WidePath(filePath, widePath)) return -1;
    const tavuron::unique_hfile file(::CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                   nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    return ComputeOpenFileSha256(file.get(), digestText, cng);
}

int ComputeOpenFileSha256(HANDLE file, std::string& digestText) {
    return ComputeOpenFileSha256(file, digestText, SystemCngFunctions());
}

int ComputeOpenFileSha256(HANDLE file, std::string& digestText, const CngFunctions& cng,
                          const std::function<bool()>& cancelled) {
    digestText.clear();
    // A file that cannot be opened or read is not verified; hashing it as empty
    // input would pass whoever expects the empty digest.
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return -1;

    AlgorithmProvider provider(cng);
    if (!BCRYPT_SUCCESS(cng.openAlgorithmProvider(provider.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !provider) {
        return -1;
    }

    DWORD digestLength = 0;
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(cng.getProperty(provider.get(), BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digestLength),
                                        sizeof(digestLength), &written, 0)) ||
        digestLength == 0) {
        return -1;
    }
    unique_heap_block digest(::HeapAlloc(::GetProcessHeap(), 0, digestLength));
    if (!digest) return -1;

    HashObject hash(cng);
    if (!BCRYPT_SUCCESS(cng.createHash(provider.get(), hash.put(), nullptr, 0, nullptr, 0, 0)) || !hash) {
        return -1;
    }

    unique_heap_block buffer(::HeapAlloc(::GetProcessHeap(), 0, kChecksumReadChunk));
    if (!buffer) return -1;

    for (;;) {
        // A large file takes seconds; a closed window must not wait for it.
        if (cancelled && cancelled()) return -1;
        DWORD read = 0;
        if (!::ReadFile(file, buffer.get(), kChecksumReadChunk, &read, nullptr)) return -1;
        if (read == 0) break;
        if (!BCRYPT_SUCCESS(cng.hashData(hash.get(), static_cast<PUCHAR>(buffer.get()), read, 0))) return -1;
    }

    if (!BCRYPT_SUCCESS(cng.finishHash(hash.get(), static_cast<PUCHAR>(digest.get()), digestLength, 0))) {
        return -1;
    }
    digestText = HexText(static_cast<const unsigned char*>(digest.get()), digestLength);
    return 0;
}

bool DigestTextMatches(const std::string& digestText, const std::string& expected) {
    if (digestText.size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        char c = expected[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (c != digestText[i]) return false;
    }
    return true;
}

bool VerifyInstallerChecksum(const std::string& filePath, const std::string& expected) {
    std::string digestText;
    if (ComputeFileSha256(filePath, digestText) != 0) return false;
    return DigestTextMatches(digestText, expected);
}

bool VerifyOpenInstaller(HANDLE file, const std::string& expected, const std::function<bool()>& cancelled) {
    std::string digestText;
    if (ComputeOpenFileSha256(file, digestText, SystemCngFunctions(), cancelled) != 0) return false;
    return DigestTextMatches(digestText, expected);
}
