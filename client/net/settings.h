// Build settings: the service host, the probe and exit-IP lookup hosts, the
// support contact, the help pages and the device-identifier prefix. Their
// values are chosen by the build (settings.cpp). Tests and developer tools
// may point them at loopback with override; the shipped client never does.
#pragma once

#include <string>

namespace zk::net {

struct BuildSettings {
    std::string serviceHost;     // account API: "https://" + serviceHost + "/api"
    std::string probeHost;       // latency probe: "http://" + probeHost + "/generate_204"
    std::string ipLookupHost1;   // first exit-IP lookup service
    std::string ipLookupHost2;   // second exit-IP lookup service
    std::string supportHandle;   // Telegram handle, without "@"
    std::string supportLink;
    std::string helpPage;        // the iPhone / iPad help page
    std::string accountPage;
    std::string registerPage;
    std::string windowsHelpPage; // the service's Windows help page
    std::string webview2Page;    // Microsoft's WebView2 runtime download link
    std::string hwidPrefix;      // 12 bytes hashed before the machine identifier
    // Tests only: a CA file trusted in addition to the system store. Empty
    // in the shipped client.
    std::string caFile;
};

const BuildSettings& settings();

// Replaces the settings for the rest of the process. Call before any request.
void overrideSettings(const BuildSettings& s);

}  // namespace zk::net
