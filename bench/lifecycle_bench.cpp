// The connection's figures against the core and service stand-ins (bench/run.sh
// starts it in a network namespace of its own). Each row prints our figure
// and its ratio to the goal:
//   - State() with 1,000 nodes while "on": on a quiet client, and while a
//     delay test of all 1,000 nodes runs (the run every connect starts);
//   - a delay test of 100 nodes that each take 200 ms, against one such node;
//   - with --soak=SECONDS: the client connected with 1,000 nodes, its state
//     polled once a second, its resident memory printed as it goes and
//     what it is made of at the end. With ZK_BENCH_EXIT_CONNECTED=1 in the
//     environment the process ends right after, the client still connected,
//     so a heap profiler (heaptrack) lists what the connected client holds
//     as its leaks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture.h"
#include "service_fixture.h"

using namespace zk;
using Clock = std::chrono::steady_clock;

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

// Waits for the delay run that the connect started.
void waitTested(test::CoreWorld& w) {
    test::CoreWorld::eventually(
        [&] {
            for (const NodeView& n : w.app->Nodes())
                if (n.Delay == 0) return false;
            return true;
        },
        60);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A line of /proc/self/status, as a number (kB for memory).
long status(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

// What the resident memory is made of, from /proc/self/smaps: the
// allocator's heaps (the main heap and the arenas of other threads), thread
// stacks, other anonymous memory, and the pages of the program and its
// libraries: the clean ones are shared with every process that maps the
// same files (PSS counts them by their share), the dirty ones are their
// relocated data. This bench process carries the test fixtures' platform
// (GTK, libsecret, nftables) besides the client's own libraries.
void residentBreakdown() {
    std::ifstream in("/proc/self/smaps");
    std::string line, name;
    unsigned long lo = 0, hi = 0;
    bool anon = false;
    long heapMain = 0, heapOther = 0, stacks = 0, otherAnon = 0, fileAll = 0, fileDirty = 0, pss = 0;
    std::map<std::string, long> files;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string first;
        f >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            std::string perms, off, dev, inode;
            f >> perms >> off >> dev >> inode;
            name.clear();
            std::getline(f >> std::ws, name);
            lo = std::stoul(first.substr(0, first.find('-')), nullptr, 16);
            hi = std::stoul(first.substr(first.find('-') + 1), nullptr, 16);
            anon = inode == "0";
            continue;
        }
        long v = 0;
        f >> v;
        if (first == "Pss:") pss += v;
        if (first == "Private_Dirty:" && !anon) fileDirty += v;
        if (first != "Rss:") continue;
        if (name == "[heap]") heapMain += v;
        else if (anon && name.empty() && lo % (64ul << 20) == 0) heapOther += v;  // glibc aligns arenas to their 64 MB reserve
        else if (anon && name.empty() && hi - lo == (8ul << 20)) stacks += v;
        else if (anon) otherAnon += v;
        else fileAll += v, files[name] += v;
    }
    std::vector<std::pair<long, std::string>> top;
    for (const auto& [file, v] : files) top.push_back({v, file.substr(file.rfind('/') + 1)});
    std::sort(top.rbegin(), top.rend());
    struct mallinfo2 mi = mallinfo2();
    auto mb = [](long kb) { return kb / 1024.0; };
    std::printf("  heap %.1f MB (main %.1f, other threads' arenas %.1f; the allocator has %.1f MB in use), "
                "thread stacks %.1f MB, other anonymous %.1f MB,\n"
                "  program and %zu libraries %.1f MB (%.1f MB of it relocated data); PSS %.1f MB\n  largest files:",
                mb(heapMain + heapOther), mb(heapMain), mb(heapOther), mi.uordblks / 1048576.0, mb(stacks),
                mb(otherAnon), files.size() - 1, mb(fileAll), mb(fileDirty), mb(pss));
    for (size_t i = 0; i < top.size() && i < 6; ++i) std::printf(" %s %.1f MB;", top[i].second.c_str(), mb(top[i].first));
    std::printf("\n");
}

void statePolls() {
    test::CoreWorld w;
    connectWith(w, 1000, R"({"delayMs": 1500})");
    waitTested(w);

    std::vector<double> quiet;
    for (int i = 0; i < 2000; ++i) {
        auto t0 = Clock::now();
        StateView v = w.app->State();
        quiet.push_back(ms(Clock::now() - t0));
        if (v.Nodes.size() != 1000) throw std::runtime_error("not 1,000 nodes");
    }
    // Polls while a delay test of all 1,000 nodes (1.5 s each) runs.
    std::vector<double> busy;
    for (int run = 0; run < 3; ++run) {
        std::atomic<bool> done{false};
        std::thread delays([&] {
            w.app->TestDelays();
            done = true;
        });
        while (!done) {
            auto t0 = Clock::now();
            w.app->State();
            busy.push_back(ms(Clock::now() - t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        delays.join();
    }
    double qm = median(quiet), bm = median(busy);
    std::printf("state poll, 1,000 nodes, on, quiet client:              median %.3f ms, max %.2f ms (%zu polls); "
                "goal <= 1 ms: %.2fx the goal\n",
                qm, *std::max_element(quiet.begin(), quiet.end()), quiet.size(), qm / 1.0);
    std::printf("state poll, 1,000 nodes, on, during a delay test of all: median %.3f ms, max %.2f ms (%zu polls); "
                "goal <= 1 ms: %.2fx the goal\n",
                bm, *std::max_element(busy.begin(), busy.end()), busy.size(), bm / 1.0);
}

// Median time of a delay test of n nodes that each take 200 ms, and the most
// threads the process had during those runs.
std::pair<double, long> delayRun(int n) {
    test::CoreWorld w;
    connectWith(w, n, R"({"delayMs": 200})");
    waitTested(w);
    std::vector<double> took;
    long most = 0;
    for (int i = 0; i < 7; ++i) {
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done) {
                most = std::max(most, status("Threads"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        auto t0 = Clock::now();
        w.app->TestDelays();
        took.push_back(ms(Clock::now() - t0));
        done = true;
        watch.join();
    }
    return {median(took), most};
}

void delayRuns() {
    auto [one, oneThreads] = delayRun(1);
    auto [hundred, hundredThreads] = delayRun(100);
    std::printf("delay test, 1 node x 200 ms:    median %.0f ms, at most %ld threads in the process\n", one, oneThreads);
    std::printf("delay test, 100 nodes x 200 ms: median %.0f ms = %.2fx one node, at most %ld threads in the process; "
                "goal <= 1.3x one node: %.2fx the goal\n",
                hundred, hundred / one, hundredThreads, hundred / one / 1.3);
}

void soak(int seconds) {
    test::CoreWorld w;
    connectWith(w, 1000, "{}");
    std::printf("soak: connected with 1,000 nodes, state polled once a second for %d s; resident memory:\n", seconds);
    long peak = 0, last = 0, first = -1;
    auto start = Clock::now();
    for (int s = 0; s <= seconds; ++s) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        w.app->State();
        last = status("VmRSS");
        peak = std::max(peak, last);
        if (s == 10) first = last;
        if (s % 10 == 0 || s == seconds) std::printf("  %4d s  %6.1f MB\n", s, last / 1024.0);
        std::fflush(stdout);
    }
    std::printf("soak: RSS %.1f MB at the end, %.1f MB at most (high-water mark %.1f MB), %+.1f MB since 10 s; "
                "goal <= 15 MB: %.2fx the goal\n",
                last / 1024.0, peak / 1024.0, status("VmHWM") / 1024.0, first < 0 ? 0 : (last - first) / 1024.0,
                last / 1024.0 / 15);
    std::printf("soak: resident memory at the end:\n");
    residentBreakdown();
    std::fflush(stdout);
    if (std::getenv("ZK_BENCH_EXIT_CONNECTED")) std::_Exit(0);
    // What the allocator keeps of freed memory at this point.
    malloc_trim(0);
    std::printf("soak: after malloc_trim(0) now: RSS %.1f MB\n", status("VmRSS") / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    int soakSeconds = -1;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--soak=", 7) == 0) soakSeconds = std::atoi(argv[i] + 7);
    try {
        test::Service::get();
        if (soakSeconds >= 0) {
            soak(soakSeconds);
        } else {
            statePolls();
            delayRuns();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lifecycle_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
