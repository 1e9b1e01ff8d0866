// What the installer file says about itself, read from the held file before it is started:
// its certificate table (nothing hidden beside the signature) and its version resource
// (which product, which version). The decisions are plain functions over the file's bytes.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a PE file's headers put what is read here.
struct PeSection {
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t rawSize = 0;
};
struct PeLayout {
    std::uint32_t certificateOffset = 0;  // a file offset, unlike the other directories
    std::uint32_t certificateSize = 0;
    std::uint32_t resourceRva = 0;
    std::uint32_t resourceSize = 0;
    std::vector<PeSection> sections;
};

// False when the bytes do not hold PE headers (32- or 64-bit) that fit inside them.
bool ReadPeLayout(const unsigned char* file, std::size_t size, PeLayout& layout);

enum class CertificateTable {
    None,   // no table: the signature check says what that means
    Tight,  // one entry, ending at the end of the file, holding the signature and nothing after it
    Loose,  // anything else: bytes beside the signature that it does not cover
};

// The table at [offset, offset + tableSize) of a file of fileSize bytes (file holds them
// all): exactly one WIN_CERTIFICATE that ends at the end of the file, whose declared length
// and the table's size both equal 8 + the DER length of its PKCS#7 SEQUENCE rounded up to
// 8, with zero padding.
CertificateTable ClassifyCertificateTable(const unsigned char* file, std::size_t fileSize, std::uint32_t offset,
                                          std::uint32_t tableSize);

using FileVersion = std::array<std::uint16_t, 4>;

// "a.b.c.d", each part 0 to 65535 in decimal digits.
bool ParseFileVersion(const std::string& text, FileVersion& version);
std::wstring FileVersionText(const FileVersion& version);

// One version resource (VS_VERSIONINFO) of the file.
struct VersionResource {
    bool hasFixedInfo = false;
    FileVersion fileVersion{};              // VS_FIXEDFILEINFO's binary file version
    std::vector<std::wstring> productNames;  // "ProductName" of every string table
};

// Parses one VS_VERSIONINFO block; false when it is not shaped like one.
bool ParseVersionInfo(const unsigned char* data, std::size_t size, VersionResource& resource);
// Every RT_VERSION resource of the image, every name and language.
std::vector<VersionResource> ReadVersionResources(const unsigned char* file, std::size_t size, const PeLayout& layout);

// Which installer a build lets start: INSTALLER_PRODUCT_NAME and INSTALLER_MIN_VERSION.
struct InstallerIdentityRule {
    std::wstring productName;  // empty: not checked
    bool checkMinVersion = false;
    FileVersion minVersion{};
    bool broken = false;  // a setting that does not parse: every installer is refused
};
// The build settings as the generated header holds them (UTF-8); empty or "NONE": not checked.
InstallerIdentityRule InstallerIdentityFromSettings(const char* productName, const char* minVersion);

enum class IdentityVerdict { Accepted, NoVersionResource, ProductDiffers, VersionTooLow, BrokenSetting };
struct IdentityCheckResult {
    IdentityVerdict verdict = IdentityVerdict::NoVersionResource;
    std::wstring foundProduct;  // the name that differs, or the first one read
    FileVersion foundVersion{};  // the lowest file version read
    bool versionRead = false;
};
// Every version resource must carry the product name in every string table and a file
// version not below the minimum; a file without one is refused when anything is checked.
IdentityCheckResult CheckInstallerIdentity(const std::vector<VersionResource>& resources,
                                           const InstallerIdentityRule& rule);

// The held file, mapped read-only through its handle (no second open by name).
class MappedInstaller {
public:
    explicit MappedInstaller(HANDLE file);
    ~MappedInstaller();
    MappedInstaller(const MappedInstaller&) = delete;
    MappedInstaller& operator=(const MappedInstaller&) = delete;

    // False when the file is empty or could not be mapped.
    bool Mapped() const { return view_ != nullptr; }
    const unsigned char* Bytes() const { return static_cast<const unsigned char*>(view_); }
    std::size_t Size() const { return size_; }

private:
    HANDLE mapping_ = nullptr;
    void* view_ = nullptr;
    std::size_t size_ = 0;
};

// The certificate table of the held file; Loose also when it cannot be read.
CertificateTable CertificateTableOfHeldFile(HANDLE file);

// The step before the launch: the identity check with its log line (what was found and what
// was expected), or the line that says what this build does not check. True when the
// installer may be started. localFile is UTF-8.
bool InstallerIdentityAllowsLaunch(HANDLE file, const std::string& localFile, const InstallerIdentityRule& rule);
