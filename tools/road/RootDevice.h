// A root-enumerated device installed from a driver package the way pnputil and devcon do:
// the device is created and registered with its hardware id, then newdev installs the
// package's INF for it, and setup runs the package's co-installers in this process.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace road {

// Error of the first failed call and that call's name; error 0 means success.
struct SetupResult {
    DWORD error = 0;
    std::wstring step;
    explicit operator bool() const { return error == 0; }
};

// True when the device's hardware id list holds the id (compared as setup does, ignoring case).
bool HardwareIdListHas(const std::vector<std::wstring>& ids, const std::wstring& id);

// Removes every device whose hardware ids include the id (DIF_REMOVE, so the device's
// co-installers are told). `removed` counts them.
SetupResult RemoveDevices(const std::wstring& hardwareId, unsigned* removed);

// Creates a root device of the INF's class with the hardware id, registers it
// (DIF_REGISTERDEVICE) and installs the INF's driver for it with
// UpdateDriverForPlugAndPlayDevicesW.
SetupResult InstallRootDevice(const std::wstring& infPath, const std::wstring& hardwareId, bool* rebootRequired);

// A value of the driver key of the first device with the hardware id, as a list of strings
// (REG_MULTI_SZ; a REG_SZ gives one entry). `type` receives the registry type.
SetupResult ReadDriverValue(const std::wstring& hardwareId, const wchar_t* name, std::vector<std::wstring>* value,
                            DWORD* type);

}  // namespace road
