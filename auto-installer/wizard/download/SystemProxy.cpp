#include "download/SystemProxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <utility>

#include "UniqueAny.h"
#include "download/HttpsTransfer.h"
#include "runtime/LogClient.h"
#include "runtime/LogManager.h"

namespace {

struct GlobalFreeFn {
    void operator()(LPWSTR text) const noexcept { ::GlobalFree(text); }
};
using unique_global_text = tavuron::unique_any<LPWSTR, GlobalFreeFn>;

std::wstring TextOf(const unique_global_text& text) { return text ? std::wstring(text.get()) : std::wstring(); }

void LogInfo(const std::wstring& text) {
    if (LogManager::IsEnabled(LogLevel::Info)) NX::LogI() << text;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) { return ::_wcsicmp(a.c_str(), b) == 0; }

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::vector<std::wstring> Split(const std::wstring& text, const wchar_t* separators) {
    std::vector<std::wstring> parts;
    std::wstring part;
    for (wchar_t c : text) {
        if (std::wcschr(separators, c)) {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

// "host" → "http://host:80"; "host:port" and "[v6]:port" kept.
std::string AsCurlProxy(const std::wstring& hostAndPort) {
    const std::size_t bracket = hostAndPort.rfind(L']');
    const std::size_t colon = hostAndPort.rfind(L':');
    const bool hasPort = colon != std::wstring::npos && (bracket == std::wstring::npos || colon > bracket);
    return "http://" + Utf8FromWide(hasPort ? hostAndPort : hostAndPort + L":80");
}

// '*' matches any run of characters; both sides are lower case.
bool WildcardMatch(const wchar_t* pattern, const wchar_t* text) {
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*text) {
        if (*pattern == L'*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == *text) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == L'*') ++pattern;
    return *pattern == L'\0';
}

// What one WinHTTP script run gave.
struct ScriptAnswer {
    bool ok = false;
    DWORD error = 0;
    DWORD accessType = 0;
    std::wstring proxy;
};

// Shared between the waiting caller and the lookup thread, which may outlive the wait.
struct ScriptLookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    ScriptAnswer discovery;  // ok false and error 0: not asked
    ScriptAnswer script;
};

ScriptAnswer RunScript(const ProxyFunctions& functions, HINTERNET session, const std::wstring& url,
                       WINHTTP_AUTOPROXY_OPTIONS options) {
    ScriptAnswer answer;
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    answer.ok = functions.getProxyForUrl(session, url.c_str(), &options, &info) != FALSE;
    if (!answer.ok) answer.error = ::GetLastError();
    const unique_global_text proxy(info.lpszProxy);
    const unique_global_text bypass(info.lpszProxyBypass);
    answer.accessType = info.dwAccessType;
    answer.proxy = TextOf(proxy);
    return answer;
}

// Discovery and the script address, on the lookup thread.
void RunScripts(const std::shared_ptr<ScriptLookup>& lookup, const ProxyFunctions& functions, const std::wstring& url,
                bool discover, const std::wstring& scriptUrl, int limitMs) {
    ScriptAnswer discovery;
    ScriptAnswer script;
    try {
        const HINTERNET session =
            functions.open(L"TavuronAIApp", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (!session) {
            discovery.error = script.error = ::GetLastError();
        } else {
            // Fetching the script must not outlast the wait either.
            functions.setTimeouts(session, limitMs, limitMs, limitMs, limitMs);
            if (discover) {
                WINHTTP_AUTOPROXY_OPTIONS options{};
                options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
                discovery = RunScript(functions, session, url, options);
            }
            // Asked on its own: a failed discovery must not take the configured script with it.
            if (!scriptUrl.empty() && !discovery.ok) {
                WINHTTP_AUTOPROXY_OPTIONS options{};
                options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = scriptUrl.c_str();
                script = RunScript(functions, session, url, options);
            }
            functions.closeHandle(session);
        }
    } catch (...) {
        // no memory: reported as no answer
    }
    std::lock_guard<std::mutex> guard(lookup->mutex);
    lookup->discovery = std::move(discovery);
    lookup->script = std::move(script);
    lookup->finished = true;
    lookup->done.notify_all();
}

// What the pool thread of a lookup needs; it owns its copy.
struct ScriptJob {
    std::shared_ptr<ScriptLookup> lookup;
    ProxyFunctions functions;
    std::wstring url;
    bool discover;
    std::wstring scriptUrl;
    int limitMs;
};

DWORD WINAPI RunScriptJob(void* context) {
    const std::unique_ptr<ScriptJob> job(static_cast<ScriptJob*>(context));
    RunScripts(job->lookup, job->functions, job->url, job->discover, job->scriptUrl, job->limitMs);
    return 0;
}

// The environment's proxy as libcurl reads it (the process environment, not the C run
// time's copy) for https addresses, for the log.
std::wstring EnvironmentProxyText() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        char value[1024] = {};
        const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof(value));
        if (length > 0 && length < sizeof(value)) return WideFromUtf8(std::string(name) + "=" + value);
    }
    return L"direct";
}

std::shared_ptr<ProxyRoute> Logged(std::shared_ptr<ProxyRoute> route, const std::wstring& why = {}) {
    if (route->FromWindows())
        LogInfo(L"proxy for this run: " + route->Describe() + L" (" + ProxyRoute::SourceName(route->source()) +
                (why.empty() ? L"" : L", " + why) + L")");
    else
        LogInfo(L"proxy for this run: none set in Windows; libcurl's environment applies: " + EnvironmentProxyText());
    return route;
}

}  // namespace

const ProxyFunctions& SystemProxyFunctions() {
    static const ProxyFunctions functions{&::WinHttpGetIEProxyConfigForCurrentUser, &::WinHttpOpen,
                                          &::WinHttpSetTimeouts, &::WinHttpGetProxyForUrl, &::WinHttpCloseHandle};
    return functions;
}

ProxyRoute::ProxyRoute(Source source, std::vector<std::string> proxies)
    : source_(source), proxies_(std::move(proxies)) {
    if (source_ != Source::Environment && proxies_.empty()) proxies_.push_back("");
}

std::string ProxyRoute::ProxyAt(std::size_t index) const { return index < proxies_.size() ? proxies_[index] : ""; }

bool ProxyRoute::GiveUp(std::size_t index) {
    if (index + 1 >= proxies_.size()) return false;
    std::size_t expected = index;
    // Another request of the run may have moved on already; then it is where it went.
    current_.compare_exchange_strong(expected, index + 1);
    return true;
}

std::wstring ProxyRoute::Describe(const std::string& proxy) { return proxy.empty() ? L"direct" : WideFromUtf8(proxy); }

std::wstring ProxyRoute::Describe() const {
    std::wstring text;
    for (const std::string& proxy : proxies_) text += (text.empty() ? L"" : L", then ") + Describe(proxy);
    return text;
}

const wchar_t* ProxyRoute::SourceName(Source source) {
    switch (source) {
        case Source::Manual: return L"proxy setting";
        case Source::Script: return L"proxy script";
        case Source::Discovery: return L"automatic discovery";
        default: return L"environment";
    }
}

std::string HostOfUrl(const std::string& url) {
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

std::vector<std::string> ProxiesFromList(const std::wstring& list, bool https) {
    std::vector<std::string> proxies;
    const std::vector<std::wstring> tokens = Split(list, L"; \t\r\n");
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::wstring token = tokens[i];
        // A script's own words, as some lists carry them: "PROXY a; SOCKS b; DIRECT".
        if (EqualsNoCase(token, L"DIRECT")) {
            proxies.push_back("");
            continue;
        }
        if (EqualsNoCase(token, L"PROXY") || EqualsNoCase(token, L"HTTP")) continue;
        if (EqualsNoCase(token, L"SOCKS") || EqualsNoCase(token, L"SOCKS4") || EqualsNoCase(token, L"SOCKS5")) {
            ++i;
            continue;
        }
        const std::size_t equals = token.find(L'=');
        if (equals != std::wstring::npos) {
            const std::wstring scheme = Lower(token.substr(0, equals));
            if (scheme != (https ? L"https" : L"http")) continue;
            token.erase(0, equals + 1);
        }
        const std::size_t separator = token.find(L"://");
        if (separator != std::wstring::npos) {
            if (Lower(token.substr(0, separator)) != L"http") continue;
            token.erase(0, separator + 3);
        }
        while (!token.empty() && token.back() == L'/') token.pop_back();
        if (!token.empty()) proxies.push_back(AsCurlProxy(token));
    }
    return proxies;
}

bool BypassesProxy(const std::wstring& bypassList, const std::string& host) {
    if (host.empty()) return false;
    const std::wstring name = Lower(WideFromUtf8(host));
    for (std::wstring entry : Split(bypassList, L"; ,\t\r\n")) {
        entry = Lower(entry);
        if (entry == L"<local>") {
            if (name.find(L'.') == std::wstring::npos && name.find(L':') == std::wstring::npos) return true;
            continue;
        }
        const std::size_t separator = entry.find(L"://");
        if (separator != std::wstring::npos) entry.erase(0, separator + 3);
        if (WildcardMatch(entry.c_str(), name.c_str())) return true;
    }
    return false;
}

std::shared_ptr<ProxyRoute> LookUpProxy(const std::string& url, const ProxyFunctions& functions,
                                        std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
    using Source = ProxyRoute::Source;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    const BOOL read = functions.getIEProxyConfigForCurrentUser(&config);
    const DWORD readError = read ? 0 : ::GetLastError();
    const unique_global_text scriptUrl(config.lpszAutoConfigUrl);
    const unique_global_text manualProxy(config.lpszProxy);
    const unique_global_text manualBypass(config.lpszProxyBypass);
    if (!read) {
        if (LogManager::IsEnabled(LogLevel::Debug))
            NX::LogD() << L"the proxy settings could not be read, error " << readError;
        return Logged(std::make_shared<ProxyRoute>(Source::Environment, std::vector<std::string>{}));
    }

    const std::wstring wideUrl = WideFromUtf8(url);
    const bool https = url.compare(0, 8, "https://") == 0;
    std::wstring scriptNote;
    if (config.fAutoDetect || scriptUrl) {
        auto lookup = std::make_shared<ScriptLookup>();
        const int limitMs = static_cast<int>(limit.count());
        // A thread of its own whose handle is closed at once: nobody joins it, and it ends
        // with its work (std::thread's detach races with the start of the thread in MinGW's
        // threads library; a pool would keep an idle thread after the run).
        auto job = std::make_unique<ScriptJob>(
            ScriptJob{lookup, functions, wideUrl, config.fAutoDetect != FALSE, TextOf(scriptUrl), limitMs});
        const tavuron::unique_handle thread(::CreateThread(nullptr, 0, &RunScriptJob, job.get(), 0, nullptr));
        if (thread) {
            job.release();  // the thread owns it now
        } else {
            // No thread for it: as if the script had no answer.
            std::lock_guard<std::mutex> guard(lookup->mutex);
            lookup->finished = true;
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> guard(lookup->mutex);
        while (!lookup->finished && std::chrono::steady_clock::now() < until && !(cancelled && cancelled()))
            lookup->done.wait_for(guard, std::chrono::milliseconds(50));
        if (!lookup->finished) {
            // The lookup thread ends on WinHTTP's own time limits; nobody waits for it any more.
            if (cancelled && cancelled()) return std::make_shared<ProxyRoute>(Source::Environment, std::vector<std::string>{});
            scriptNote = L"the proxy script gave no answer within " + std::to_wstring(limit.count()) + L" ms";
        } else {
            for (const auto& [answer, source] :
                 {std::pair<const ScriptAnswer&, Source>{lookup->discovery, Source::Discovery},
                  std::pair<const ScriptAnswer&, Source>{lookup->script, Source::Script}}) {
                if (answer.ok) {
                    std::vector<std::string> proxies;
                    if (answer.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) proxies = ProxiesFromList(answer.proxy, https);
                    return Logged(std::make_shared<ProxyRoute>(source, std::move(proxies)));
                }
                if (answer.error != 0 && LogManager::IsEnabled(LogLevel::Info))
                    NX::LogI() << (source == Source::Discovery ? L"automatic proxy discovery" : L"proxy script ")
                               << (source == Source::Discovery ? L"" : TextOf(scriptUrl)) << L" gave no proxy, error "
                               << answer.error;
            }
        }
    }

    if (manualProxy && *manualProxy.get()) {
        if (BypassesProxy(TextOf(manualBypass), HostOfUrl(url)))
            return Logged(std::make_shared<ProxyRoute>(Source::Manual, std::vector<std::string>{""}),
                          L"the server is on its bypass list");
        return Logged(std::make_shared<ProxyRoute>(Source::Manual, ProxiesFromList(TextOf(manualProxy), https)),
                      scriptNote);
    }
    if (!scriptNote.empty()) LogInfo(scriptNote);
    return Logged(std::make_shared<ProxyRoute>(Source::Environment, std::vector<std::string>{}));
}

std::optional<std::wstring> RevocationCause(const std::string& errorText) {
    std::string lower = errorText;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto has = [&](const char* part) { return lower.find(part) != std::string::npos; };
    const wchar_t* cause = nullptr;
    if (has("0x80092010") || has("crypt_e_revoked"))
        cause = L"the server's certificate is revoked";
    else if (has("0x80092013") || has("revocation_offline"))
        cause = L"the certificate revocation server could not be reached";
    else if (has("0x80092012") || has("no_revocation_check"))
        cause = L"the certificate's revocation could not be checked";
    else if (has("revocation") || has("revoked"))
        cause = L"the certificate revocation check failed";
    if (!cause) return std::nullopt;
    return std::wstring(cause) + L": " + WideFromUtf8(errorText);
}

std::wstring AuthSchemeNames(unsigned long mask) {
    static const std::pair<unsigned long, const wchar_t*> names[] = {
        {CURLAUTH_BASIC, L"Basic"},   {CURLAUTH_DIGEST, L"Digest"},     {CURLAUTH_NEGOTIATE, L"Negotiate"},
        {CURLAUTH_NTLM, L"NTLM"},     {CURLAUTH_DIGEST_IE, L"Digest"},  {CURLAUTH_BEARER, L"Bearer"},
    };
    std::wstring text;
    for (const auto& [bit, name] : names) {
        if ((mask & bit) == 0 || text.find(name) != std::wstring::npos) continue;
        text += (text.empty() ? L"" : L", ") + std::wstring(name);
    }
    // libcurl forgets the offer once a scheme it picked could not be used (NTLM without a
    // provider, for one).
    return text.empty() ? L"no scheme the wizard could use" : text;
}
