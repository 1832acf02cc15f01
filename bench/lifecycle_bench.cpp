// The state snapshot with 1,000 nodes while "on", and a delay test of 100
// nodes that each take 200 ms (all at once: about one node's time). Runs
// the core and service stand-ins; bench/run.sh starts it in a network
// namespace of its own.
#include <benchmark/benchmark.h>

#include "core/core_fixture.h"
#include "service_fixture.h"

using namespace zk;

namespace {

std::string manyNodes(const test::CoreWorld& w, int n) {
    std::string doc = "proxies:\n";
    for (int i = 0; i < n; ++i)
        doc += "- {name: \"n" + std::to_string(i) + "\", type: socks5, server: 127.0.0.1, port: " +
               std::to_string(w.up1.port()) + "}\n";
    return doc;
}

void connectWith(test::CoreWorld& w, int nodes, const std::string& faults) {
    test::Service::get().set({{"subscription", manyNodes(w, nodes)}});
    w.login();
    w.faults(faults);
    w.app->Handle("setSetting", R"({"key":"mode","value":"browser"})");
    if (Error err = w.app->Connect()) throw std::runtime_error(err.text());
}

}  // namespace

static void BM_StateOn1000(benchmark::State& state) {
    test::Service::get();
    test::CoreWorld w;
    connectWith(w, 1000, "{}");
    for (auto _ : state) benchmark::DoNotOptimize(w.app->State());
}
BENCHMARK(BM_StateOn1000)->Unit(benchmark::kMillisecond);

static void BM_TestDelays100x200ms(benchmark::State& state) {
    test::Service::get();
    test::CoreWorld w;
    connectWith(w, 100, R"({"delayMs": 200})");
    for (auto _ : state) w.app->TestDelays();
    state.counters["sum_of_nodes_ms"] = 100 * 200;
}
BENCHMARK(BM_TestDelays100x200ms)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
