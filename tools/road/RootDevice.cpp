/*
 * Installs, finds and removes Windows devices by hardware id through SetupAPI, and reads values
 * from a device's driver key. Removing and reading list all devices and walk them to the first one
 * whose ids hold the wanted id. Installing builds a list of its own with one new device, registers
 * it, and then lets newdev match the INF to it by the same id. A device element is tied to the
 * list it came from, so that list must stay open while the element is used. Failures come back as
 * an error code and a step name.
 */
#include "RootDevice.h"

#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>

#include "UniqueAny.h"

namespace road {
namespace {

struct DestroyDeviceListFn {
    void operator()(HDEVINFO set) const noexcept { ::SetupDiDestroyDeviceInfoList(set); }
};
struct RegCloseKeyFn {
    void operator()(HKEY key) const noexcept { ::RegCloseKey(key); }
};
// SetupAPI reports failure as INVALID_HANDLE_VALUE; kept here as the empty null.
using unique_devinfo = tavuron::unique_any<HDEVINFO, DestroyDeviceListFn>;
using unique_hkey = tavuron::unique_any<HKEY, RegCloseKeyFn>;

template <typename T>
T NullIfInvalid(T value) {
    return value == reinterpret_cast<T>(INVALID_HANDLE_VALUE) ? nullptr : value;
}

constexpr unsigned kMaxDevices = 64;

// Call this straight after the failing call, since a later API call can overwrite the last error.
// The braces evaluate left to right, so the error is read before the step string is built.
SetupResult Failed(const wchar_t* step) { return SetupResult{::GetLastError(), step}; }

// "a\0b\0\0" -> {"a", "b"}
std::vector<std::wstring> SplitMultiString(const wchar_t* text, size_t chars) {
    std::vector<std::wstring> out;
    size_t start = 0;
    for (size_t i = 0; i < chars; ++i) {
        if (text[i] != L'\0') continue;
        // An empty string ends the list: for "a\0b\0\0", i and start are both 4 here.
        if (i == start) break;
        out.emplace_back(text + start, i - start);
        start = i + 1;
    }
    // Registry data may lack its final terminator: "a\0b" with chars 3 gives "a" in the loop and
    // "b" here.
    if (start < chars && text[chars - 1] != L'\0') out.emplace_back(text + start, chars - start);
    return out;
}

std::vector<std::wstring> HardwareIds(HDEVINFO set, SP_DEVINFO_DATA* element) {
    // The first call has no buffer and only fetches the size. It stays 0 for a device without
    // hardware ids, which then simply matches nothing.
    DWORD bytes = 0;
    ::SetupDiGetDeviceRegistryPropertyW(set, element, SPDRP_HARDWAREID, nullptr, nullptr, 0, &bytes);
    if (bytes == 0) return {};
    // Rounding down and adding two characters covers an odd size too: 7 bytes give 3 + 2
    // characters, or 10 bytes.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(set, element, SPDRP_HARDWAREID, nullptr,
                                             reinterpret_cast<BYTE*>(buffer.data()), bytes, nullptr))
        return {};
    return SplitMultiString(buffer.data(), bytes / sizeof(wchar_t));
}

// Every device known to setup, present or not: a removed test device must not linger.
unique_devinfo AllDevices() {
    return unique_devinfo(NullIfInvalid(::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES)));
}

// Stops at the first match and leaves it in element. Finding nothing is a success with found
// false, so callers must test both the result and found.
SetupResult FindDevice(HDEVINFO set, const std::wstring& hardwareId, SP_DEVINFO_DATA* element, bool* found) {
    *found = false;
    element->cbSize = sizeof(*element);
    for (DWORD i = 0;; ++i) {
        if (!::SetupDiEnumDeviceInfo(set, i, element))
            return ::GetLastError() == ERROR_NO_MORE_ITEMS ? SetupResult{} : Failed(L"SetupDiEnumDeviceInfo");
        if (HardwareIdListHas(HardwareIds(set, element), hardwareId)) {
            *found = true;
            return {};
        }
    }
}

}  // namespace

bool HardwareIdListHas(const std::vector<std::wstring>& ids, const std::wstring& id) {
    for (const auto& candidate : ids)
        if (::CompareStringOrdinal(candidate.c_str(), -1, id.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
    return false;
}

SetupResult RemoveDevices(const std::wstring& hardwareId, unsigned* removed) {
    *removed = 0;
    // A fresh list for each device: what a removal leaves of the old list is not relied on.
    for (;;) {
        const unique_devinfo set = AllDevices();
        if (!set) return Failed(L"SetupDiGetClassDevsW");
        SP_DEVINFO_DATA element{};
        bool found = false;
        if (SetupResult r = FindDevice(set.get(), hardwareId, &element, &found); !r) return r;
        if (!found) return {};
        // Ends the loop if removed devices are still found. Exactly 64 devices still succeed,
        // because the next pass finds none and returns before this test.
        if (*removed >= kMaxDevices) return SetupResult{ERROR_TOO_MANY_NAMES, L"removed devices stay listed"};
        if (!::SetupDiCallClassInstaller(DIF_REMOVE, set.get(), &element))
            return Failed(L"SetupDiCallClassInstaller(DIF_REMOVE)");
        ++*removed;
    }
}

SetupResult InstallRootDevice(const std::wstring& infPath, const std::wstring& hardwareId, bool* rebootRequired) {
    *rebootRequired = false;
    GUID classGuid{};
    wchar_t className[MAX_CLASS_NAME_LEN] = {};
    if (!::SetupDiGetINFClassW(infPath.c_str(), &classGuid, className, MAX_CLASS_NAME_LEN, nullptr))
        return Failed(L"SetupDiGetINFClassW");

    {
        const unique_devinfo set(NullIfInvalid(::SetupDiCreateDeviceInfoList(&classGuid, nullptr)));
        if (!set) return Failed(L"SetupDiCreateDeviceInfoList");
        SP_DEVINFO_DATA element{};
        element.cbSize = sizeof(element);
        // DICD_GENERATE_ID makes a new unique instance id from className, so a second install adds
        // another device.
        if (!::SetupDiCreateDeviceInfoW(set.get(), className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID,
                                        &element))
            return Failed(L"SetupDiCreateDeviceInfoW");
        // The hardware id list is a multi-string: the id, then an empty string.
        std::wstring ids = hardwareId;
        ids.append(2, L'\0');
        // The driver update below finds the device by this id. The size counts both terminators:
        // "ab" becomes 4 characters, 8 bytes.
        if (!::SetupDiSetDeviceRegistryPropertyW(set.get(), &element, SPDRP_HARDWAREID,
                                                 reinterpret_cast<const BYTE*>(ids.data()),
                                                 static_cast<DWORD>(ids.size() * sizeof(wchar_t))))
            return Failed(L"SetupDiSetDeviceRegistryPropertyW(SPDRP_HARDWAREID)");
        // An unregistered device goes away with its list; registering makes it outlast the end of
        // this block.
        if (!::SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set.get(), &element))
            return Failed(L"SetupDiCallClassInstaller(DIF_REGISTERDEVICE)");
    }

    BOOL reboot = FALSE;
    if (!::UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId.c_str(), infPath.c_str(), INSTALLFLAG_FORCE,
                                              &reboot))
        return Failed(L"UpdateDriverForPlugAndPlayDevicesW");
    *rebootRequired = reboot != FALSE;
    return {};
}

SetupResult ReadDriverValue(const std::wstring& hardwareId, const wchar_t* name, std::vector<std::wstring>* value,
                            DWORD* type) {
    value->clear();
    *type = REG_NONE;
    const unique_devinfo set = AllDevices();
    if (!set) return Failed(L"SetupDiGetClassDevsW");
    SP_DEVINFO_DATA element{};
    bool found = false;
    if (SetupResult r = FindDevice(set.get(), hardwareId, &element, &found); !r) return r;
    if (!found) return SetupResult{ERROR_NOT_FOUND, L"no device with the hardware id"};
    // The driver key exists only once a driver is installed, so a device that is merely registered
    // fails here.
    const unique_hkey key(
        NullIfInvalid(::SetupDiOpenDevRegKey(set.get(), &element, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ)));
    if (!key) return Failed(L"SetupDiOpenDevRegKey(DIREG_DRV)");
    DWORD bytes = 0;
    LONG status = ::RegQueryValueExW(key.get(), name, nullptr, type, nullptr, &bytes);
    if (status != ERROR_SUCCESS) return SetupResult{static_cast<DWORD>(status), L"RegQueryValueExW"};
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
    // bytes goes in as the space allowed and comes back as the size read. A value that grew since
    // the first query gives ERROR_MORE_DATA, not an overrun.
    status = ::RegQueryValueExW(key.get(), name, nullptr, type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    if (status != ERROR_SUCCESS) return SetupResult{static_cast<DWORD>(status), L"RegQueryValueExW"};
    *value = SplitMultiString(buffer.data(), bytes / sizeof(wchar_t));
    return {};
}

}  // namespace road
