#include "shell/ScreenReader.h"

#include <oleacc.h>

namespace {

// Defined here: the import library's definitions are stubs, not the GUIDs.
constexpr GUID kAccPropServicesClass = {0xb5f8350b, 0x0548, 0x48b1, {0xa6, 0xee, 0x88, 0xbd, 0x00, 0xb4, 0xa5, 0xe7}};
constexpr GUID kAccPropServicesInterface = {0x6e26e776, 0x04f0, 0x495d, {0x80, 0xe4, 0x33, 0x30, 0x35, 0x2e, 0x31, 0x69}};
constexpr GUID kRoleProperty = {0xcb905ff2, 0x7bd1, 0x4c05, {0xb3, 0xc8, 0xe6, 0xc2, 0x41, 0x36, 0x4d, 0x70}};
constexpr GUID kDefaultActionProperty = {0x180c072b, 0xc27f, 0x43c7, {0x99, 0x22, 0xf6, 0x35, 0x62, 0xa4, 0x63, 0x2b}};
constexpr GUID kLiveSettingProperty = {0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};

class PropServices {
public:
    PropServices() {
        result_ = ::CoCreateInstance(kAccPropServicesClass, nullptr, CLSCTX_INPROC_SERVER, kAccPropServicesInterface,
                                     reinterpret_cast<void**>(&services_));
    }
    ~PropServices() {
        if (services_) services_->Release();
    }
    PropServices(const PropServices&) = delete;
    PropServices& operator=(const PropServices&) = delete;

    HRESULT Set(HWND control, const GUID& property, const VARIANT& value) {
        if (!services_) return FAILED(result_) ? result_ : E_NOINTERFACE;
        return services_->SetHwndProp(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, property, value);
    }

private:
    IAccPropServices* services_ = nullptr;
    HRESULT result_ = E_FAIL;
};

VARIANT Int32Value(LONG value) {
    VARIANT variant;
    ::VariantInit(&variant);
    variant.vt = VT_I4;
    variant.lVal = value;
    return variant;
}

}  // namespace

HRESULT AnnotateAsLink(HWND control) {
    if (!control) return E_INVALIDARG;
    PropServices services;
    const HRESULT role = services.Set(control, kRoleProperty, Int32Value(ROLE_SYSTEM_LINK));
    if (FAILED(role)) return role;
    VARIANT action;
    ::VariantInit(&action);
    action.vt = VT_BSTR;
    // The word the system itself gives a link's default action.
    action.bstrVal = ::SysAllocString(L"Jump");
    if (!action.bstrVal) return E_OUTOFMEMORY;
    const HRESULT result = services.Set(control, kDefaultActionProperty, action);
    ::VariantClear(&action);
    return result;
}

HRESULT AnnotateLiveSetting(HWND control, LiveSetting setting) {
    if (!control) return E_INVALIDARG;
    PropServices services;
    return services.Set(control, kLiveSettingProperty, Int32Value(static_cast<LONG>(setting)));
}

void AnnounceChange(HWND control) {
    if (control) ::NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, control, OBJID_CLIENT, CHILDID_SELF);
}

void RaiseAlert(HWND control) {
    if (control) ::NotifyWinEvent(EVENT_SYSTEM_ALERT, control, OBJID_CLIENT, CHILDID_SELF);
}
