// Times the subscription's whole path in the client: parse the body, check
// it, take the records over and encode the cache, in one pass (what a
// refresh does), then
// write the core's configuration from the records (what a connect does). One
// run per process, so the peak memory is this run's own.
//
//   sub_bench gen NODES FILE        writes a subscription of NODES nodes
//   sub_bench parse FILE            prints "ms=<time> rss_kb=<peak> nodes=<n>",
//                                   and the time of each step on stderr
//   sub_bench config FILE OUT       writes OUT.yaml (the configuration) and
//                                   OUT.cache (the cache), to compare versions
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "mihomocfg/mihomocfg.h"
#include "sub/sub.h"

using namespace zk;

static std::string node(int i) {
    std::string n = std::to_string(i);
    switch (i % 3) {
        case 0:
            return "- name: \"香港 " + n + " | IPLC\"\n  type: vless\n  server: hk" + n +
                   ".edge.example.net\n  port: 443\n  uuid: 0e3e5b3a-0000-4000-8000-" +
                   std::string(12 - std::min<size_t>(12, n.size()), '0') + n +
                   "\n  network: tcp\n  tls: true\n  udp: true\n  flow: xtls-rprx-vision\n"
                   "  servername: www.microsoft.com\n  client-fingerprint: chrome\n"
                   "  reality-opts:\n    public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw\n"
                   "    short-id: 6ba85179e30d4fc2\n";
        case 1:
            return "- {name: '日本 " + n + "', type: hysteria2, server: 203.0.113." +
                   std::to_string(i % 250) + ", port: 8443, password: 'p" + n +
                   "', sni: jp.example.net, skip-cert-verify: false, up: '50 Mbps', down: '200 Mbps'}\n";
        default:
            return "- name: 美国 " + n + "\n  type: ss\n  server: us" + n +
                   ".example.org\n  port: 8388\n  cipher: 2022-blake3-aes-128-gcm\n  password: "
                   "\"c2VjcmV0LXBhc3N3b3JkLTEyMzQ=\"\n  udp: true\n  plugin: obfs\n  plugin-opts:\n"
                   "    mode: tls\n    host: bing.com\n";
    }
}

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 4) {
        long want = std::stol(argv[2]);
        std::string doc = "mixed-port: 7890\nproxies:\n";
        for (int i = 0; i < want; ++i) doc += node(i);
        return files::writeAtomic(argv[3], doc) ? 1 : 0;
    }
    if ((mode == "parse" && argc == 3) || (mode == "config" && argc == 4)) {
        auto body = files::readAll(argv[2]);
        if (!body) return 1;
        using Clock = std::chrono::steady_clock;
        auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        // Fresh pages cost more than anything else here: count them per step.
        auto faults = [] {
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            return ru.ru_minflt;
        };
        long f0 = faults();
        auto start = Clock::now();
        // As a fetch does: the cache is written in the parse's pass.
        std::string cache;
        auto list = sub::parseSubscription(*body, &cache);
        if (!list) {
            std::fprintf(stderr, "%s\n", list.error().text().c_str());
            return 1;
        }
        auto parsed = Clock::now();
        long f1 = faults();
        auto config = mihomocfg::genConfig(true, true, false, {}, "0123456789abcdef0123456789abcdef", *list);
        auto end = Clock::now();
        long f2 = faults();
        if (!config) return 1;
        if (mode == "config") {
            std::string out = argv[3];
            return files::writeAtomic(out + ".yaml", *config) || files::writeAtomic(out + ".cache", cache) ? 1 : 0;
        }
        std::fprintf(stderr, "parse, checks and cache %.1f ms (%ld page faults), configuration %.1f ms (%ld)\n",
                     ms(start, parsed), f1 - f0, ms(parsed, end), f2 - f1);
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("ms=%.1f rss_kb=%ld nodes=%zu\n", ms(start, end), ru.ru_maxrss, list->size());
        return 0;
    }
    std::fprintf(stderr, "usage: sub_bench gen NODES FILE | sub_bench parse FILE | sub_bench config FILE OUT\n");
    return 2;
}
