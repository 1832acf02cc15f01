// genConfig for 10, 1,000 and 10,000 nodes.
#include <benchmark/benchmark.h>

#include "mihomocfg/mihomocfg.h"

using namespace zk;

static std::vector<yaml::Node> makeNodes(int n) {
    std::string doc = "proxies:\n";
    for (int i = 0; i < n; ++i) {
        std::string k = std::to_string(i);
        doc += "- {name: \"节点 " + k + "\", type: vless, server: s" + k + ".example.net, port: 443, uuid: u" + k +
               ", client-fingerprint: firefox, reality-opts: {public-key: pk, short-id: '01'}}\n";
    }
    return yaml::parse(doc).value().find("proxies")->children();
}

static void BM_GenConfig(benchmark::State& state) {
    auto nodes = makeNodes(static_cast<int>(state.range(0)));
    std::vector<std::string> apps{"chrome.exe", "Telegram.exe"};
    for (auto _ : state) {
        auto doc = mihomocfg::genConfig(true, true, true, apps, "0123456789abcdef0123456789abcdef", nodes);
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GenConfig)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
