/*
 * Keeps one BuildSettings for the whole process, built from the shipped values on first use.
 * settings() returns a reference to that object and overrideSettings() assigns over it, so a
 * reference taken before an override reads the new values afterwards.
 */
#include "net/settings.h"

namespace zk::net {

namespace {

BuildSettings shipped() {
    BuildSettings s;
    s.serviceHost = "api.kestravavpn.com";
    s.probeHost = "cp.cloudflare.com";
    s.ipLookupHost1 = "ipinfo.io";
    s.ipLookupHost2 = "api.ip.sb";
    s.supportHandle = "KestravaSupport";
    s.supportLink = "https://t.me/KestravaSupport";
    s.helpPage = "https://api.kestravavpn.com/help/ios/";
    s.accountPage = "https://api.kestravavpn.com/account/";
    s.registerPage = "https://api.kestravavpn.com/register/";
    s.windowsHelpPage = "https://api.kestravavpn.com/help/windows/";
    s.webview2Page = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
    s.hwidPrefix = "KESTRAVA-HW:";
    return s;
}

BuildSettings& current() {
    // Initialised once, on the first call from either function.
    static BuildSettings s = shipped();
    return s;
}

}  // namespace

const BuildSettings& settings() { return current(); }

void overrideSettings(const BuildSettings& s) { current() = s; }

}  // namespace zk::net
