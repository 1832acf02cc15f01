// A support tool: shows what the client does with a user's subscription.
//
//   zelkorctl gen-config --sub FILE [--mode global|browser] [--cn-direct on|off]
//                        [--split-only on|off] [--app NAME]... [--secret HEX]
//       prints the config.yaml the client would write, or the client's own
//       error text (exit 1) when it would refuse the subscription
//   zelkorctl nodes --sub FILE
//       prints the node list as the UI gets it
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/files.h"
#include "base/rand.h"
#include "mihomocfg/mihomocfg.h"
#include "sub/sub.h"

using namespace zk;

namespace {

constexpr uint64_t kMaxSub = 4 * 1024 * 1024;

int usage() {
    std::fprintf(stderr,
                 "usage: zelkorctl gen-config --sub FILE [--mode global|browser] [--cn-direct on|off]\n"
                 "                            [--split-only on|off] [--app NAME]... [--secret HEX]\n"
                 "       zelkorctl nodes --sub FILE\n");
    return 2;
}

bool onOff(const std::string& v, bool& out) {
    if (v == "on") return out = true, true;
    if (v == "off") return out = false, true;
    return false;
}

// The subscription as a fetch would take it: cap, parse and checks.
Result<std::vector<yaml::Node>> load(const std::string& file) {
    auto body = files::readAll(file, kMaxSub);
    if (!body) {
        if (files::exists(file)) return sub::parseSubscription(std::string(kMaxSub + 1, ' ')).error();
        return Error("cannot read " + file);
    }
    return sub::parseSubscription(*body);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    std::string subFile, secret = randHex(16);
    bool global = true, cn = true, split = false;
    std::vector<std::string> apps;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--sub") subFile = v;
        else if (a == "--mode" && (v == "global" || v == "browser")) global = v == "global";
        else if (a == "--cn-direct" && onOff(v, cn)) {}
        else if (a == "--split-only" && onOff(v, split)) {}
        else if (a == "--app") apps.push_back(v);
        else if (a == "--secret") secret = v;
        else return usage();
    }
    if (subFile.empty() || (cmd != "gen-config" && cmd != "nodes")) return usage();

    auto proxies = load(subFile);
    if (!proxies) {
        std::printf("%s\n", proxies.error().text().c_str());
        return 1;
    }
    if (cmd == "nodes") {
        std::printf("%s\n", json::dump(toJson(nodeViews(*proxies, {})), 2).c_str());
        return 0;
    }
    auto doc = mihomocfg::genConfig(global, cn, split, apps, secret, *proxies);
    if (!doc) {
        std::printf("%s\n", doc.error().text().c_str());
        return 1;
    }
    std::fwrite(doc->data(), 1, doc->size(), stdout);
    return 0;
}
