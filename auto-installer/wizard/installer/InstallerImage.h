// What the installer file says about itself, read from the held file before it is started:
// its certificate table (nothing hidden beside the signature) and its version resource
// (which product, which version). The bytes are parsed by PeImage; the decisions here are
// plain functions over what it read.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "installer/PeImage.h"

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
// installer may be started; false also when `cancelled` (may be empty) said so during the
// resource walk. localFile is UTF-8.
bool InstallerIdentityAllowsLaunch(HANDLE file, const std::string& localFile, const InstallerIdentityRule& rule,
                                   const std::function<bool()>& cancelled = std::function<bool()>());
