// Who may publish the installer the wizard starts: the key of its Authenticode signer,
// pinned when the wizard is built. The manifest's checksum only proves the transfer; the
// pin is what tells the device maker's installer from anyone else's.
#pragma once

#include <windows.h>
#include <wintrust.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// SHA-256 of a certificate's DER SubjectPublicKeyInfo.
using SignerKeyDigest = std::array<unsigned char, 32>;

// The keys a wizard accepts. Not pinned: the publisher is not checked at all.
struct SignerPins {
    bool pinned = false;
    std::vector<SignerKeyDigest> keys;
};

// The build setting: "sha256/<base64>" entries separated by ';'. Empty text or "NONE"
// pins nothing. False on a malformed entry, which is copied to `bad`.
bool ParseSignerPins(const std::string& text, SignerPins& pins, std::string& bad);
// What the wizard runs with. A setting that does not parse is pinned to no key, so every
// installer is refused instead of none being checked.
SignerPins SignerPinsFromSetting(const char* text);

// "sha256/<base64>" of a key digest.
std::string SignerPinText(const SignerKeyDigest& key);
bool SignerKeyPinned(const SignerKeyDigest& key, const SignerPins& pins);

// Offset and length of the SubjectPublicKeyInfo (tag and length included) inside a DER
// certificate; false when the bytes are not shaped like one.
bool FindSubjectPublicKeyInfo(const unsigned char* der, std::size_t size, std::size_t& offset, std::size_t& length);

enum class SignerVerdict {
    Accepted,           // signature verified and its signer's key pinned
    NotChecked,         // the build carries no pins
    NoSignature,
    SignatureMismatch,  // the file changed after it was signed, or the signature is broken
    SignerNotPinned,
    ChainNotTrusted,
    CheckFailed,        // the verification itself could not be done
};

// What WinVerifyTrust's answer means before the signer's key is looked at.
SignerVerdict VerdictFromTrustResult(LONG result);
// The reason as the log names it.
const wchar_t* SignerVerdictText(SignerVerdict verdict);

// The system calls of the check; tests put in their own to reach what Wine does not do.
struct TrustFunctions {
    decltype(&::WinVerifyTrust) winVerifyTrust;
    decltype(&::WTHelperProvDataFromStateData) provDataFromStateData;
    decltype(&::WTHelperGetProvSignerFromChain) provSignerFromChain;
    decltype(&::WTHelperGetProvCertFromChain) provCertFromChain;
};
const TrustFunctions& SystemTrustFunctions();

struct SignerCheckResult {
    SignerVerdict verdict = SignerVerdict::CheckFailed;
    LONG trustResult = 0;       // WinVerifyTrust's answer; 0 when it was not asked
    std::string signerPin;      // of the signer's key, when it could be read
    std::wstring signerName;    // the signer certificate's display name, when it could be read
};

// Verifies the Authenticode signature of an open file, read through `file` only (`path`
// names it for the verifier), without UI and without revocation look-ups, then matches
// the signer's key against the pins. A certificate table with anything beside the one
// signature is a SignatureMismatch before the verifier is asked. Unpinned: NotChecked,
// nothing is read.
SignerCheckResult CheckInstallerSigner(HANDLE file, const std::wstring& path, const SignerPins& pins,
                                       const TrustFunctions& trust = SystemTrustFunctions());

// The step right before the installer is started: the check with its log line. True when
// the installer may be started. localFile is UTF-8.
bool InstallerSignerAllowsLaunch(HANDLE file, const std::string& localFile, const SignerPins& pins,
                                 const TrustFunctions& trust = SystemTrustFunctions());
