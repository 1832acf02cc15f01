// WebView2Loader.dll: loaded by its full path from the exe folder, once per
// process, each export looked up on first use; never from the search path.
#pragma once

#include <string>

#include "base/error.h"
#include "webview/webview2_abi.h"

namespace zk::wv2 {

// True when the loader file's information can't be read (missing or not
// accessible). Does not load it.
bool LoaderMissing();

// The installed Evergreen runtime's version, "" when none is installed.
// Errors: the loader or its export could not be had, or the call answered
// another failure.
Result<std::string> GetInstalledVersion();

struct LoaderCall {
    Error err;         // the loader or its export could not be had
    HRESULT hr = S_OK; // else the call's answer
};
LoaderCall CreateEnvironment(const std::wstring& userDataFolder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

void setLoaderPathForTest(const std::string& path);

// A 32-bit result as eight hexadecimal digits, upper or lower case.
std::string hex08(HRESULT hr, bool upper = true);

}  // namespace zk::wv2
