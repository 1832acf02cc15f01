// zelkor-dev: the real Linux client (window, tray, the same entry and
// modes) with its service and folders pointed elsewhere, for the demo and
// the tests against the stand-ins on loopback. A developer tool, not part
// of the product.
//
//   zelkor-dev [--data DIR] [--exe-dir DIR] [--service HOST:PORT] [--ca FILE]
//              [--probe HOST:PORT] [--lookup HOST:PORT] [--support HANDLE]
//              [--script FILE]... [--page-console] [--] [client arguments]
//
// --script adds a document-start script to the page (after the bridge's);
// a page call "test.step:<text>" then prints "step <text>" on the standard
// output, so a test can follow a script that drives the page through the
// real bridge. --page-console prints the page's console there too.
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "main_linux/shell.h"
#include "net/settings.h"

using namespace zk;

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    shell::Seams seams;
    net::BuildSettings s = net::settings();
    std::vector<std::string> rest;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--page-console") {
            seams.pageConsole = true;
            continue;
        }
        if (a.rfind("--", 0) != 0 || i + 1 >= argc) break;
        std::string v = argv[i + 1];
        if (a == "--data") seams.plat.dataDir = v;
        else if (a == "--exe-dir") seams.plat.exeDir = v;
        else if (a == "--service") s.serviceHost = v;
        else if (a == "--ca") s.caFile = v;
        else if (a == "--probe") s.probeHost = v;
        else if (a == "--lookup") s.ipLookupHost1 = s.ipLookupHost2 = v;
        else if (a == "--support") s.supportHandle = v, s.supportLink = "https://t.me/" + v;
        else if (a == "--script") {
            Result<std::string> js = files::readAll(v, 1 << 20);
            if (!js) {
                std::fprintf(stderr, "zelkor-dev: %s: %s\n", v.c_str(), js.error().text().c_str());
                return 2;
            }
            seams.pageScripts.push_back(*js);
        } else break;  // a client argument
        ++i;
    }
    for (; i < argc; ++i) rest.push_back(argv[i]);
    net::overrideSettings(s);
    seams.windowCall = [](const std::string& method) {
        if (method.rfind("test.step:", 0) != 0) return false;
        std::printf("step %s\n", method.substr(10).c_str());
        return true;
    };
    return shell::clientMain(rest, seams);
}
