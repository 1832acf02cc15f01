/*
 * Builds the live pieces the lifecycle tests run against. Upstream starts the core fixture script
 * in upstream mode as a child process and learns its port from the script's output. CoreWorld
 * copies the same script into a scratch bin folder as zelkor-core beside dummy geodata, builds a
 * recording Linux platform over that folder, and publishes to the shared test service a
 * subscription that names both upstreams' ports. Only then does it create the App. The upstream
 * members are built before the constructor body runs, so their ports are known when the
 * subscription is written. The destructor disconnects and drops the App before the upstreams and
 * the platform go.
 */
#include "core/core_fixture.h"

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "service_fixture.h"

namespace zk::test {

namespace fs = std::filesystem;

Upstream::Upstream() {
    proc_ = std::make_unique<ChildProcess>();
    proc_->exe = "/usr/bin/python3";
    // The real port is not passed in; it is read back from the script's output below.
    proc_->args = {std::string(ZK_SOURCE_DIR) + "/tests/fixtures/core.py", "upstream", "0"};
    std::string out = dir_.file("out");
    proc_->output = OutputFile::create(out);
    if (Error err = proc_->start()) throw std::runtime_error(err.text());
    // Polls every 20 ms up to 500 times, about 10 s. The whole file is read again each time, and
    // the loop stops once a port is known.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::istringstream in(readFile(out));
        std::string word;
        // A line cut off after "ready" leaves port_ at 0, and the next pass reads it again.
        if (in >> word && word == "ready") in >> port_;
    }
    if (port_ == 0) throw std::runtime_error("upstream did not start");
}

Upstream::~Upstream() {
    // SIGKILL gives no grace period; wait() reaps the child.
    proc_->sendSignal(SIGKILL);
    proc_->wait();
}

// With these values the tests finish quickly. The TUN wait, for example, is 10 polls of 100 ms,
// about 1 s.
AppTiming CoreWorld::fastTiming() {
    AppTiming t;
    t.watchdogTick = std::chrono::milliseconds(300);
    t.backoffUnit = std::chrono::milliseconds(100);
    t.aliveWait = std::chrono::seconds(12);
    t.tunPolls = 10;
    t.tunPollInterval = std::chrono::milliseconds(100);
    t.ctrl.aliveRetry = std::chrono::milliseconds(100);
    t.ctrl.trafficRetry = std::chrono::milliseconds(300);
    return t;
}

CoreWorld::CoreWorld(AppTiming timing, int graceMs) {
    binDir = root.file("bin");
    fs::create_directories(binDir);
    // copy_file fails if the target already exists, so this relies on root being a fresh folder.
    fs::copy_file(std::string(ZK_SOURCE_DIR) + "/tests/fixtures/core.py", binDir + "/zelkor-core");
    // owner_all includes the execute bit, so the copy can be started as the core.
    fs::permissions(binDir + "/zelkor-core", fs::perms::owner_all);
    // Lifecycle tests compare these contents after the app copies the geodata into its core
    // folder.
    writeFile(binDir + "/geoip.dat", "geoip");
    writeFile(binDir + "/geosite.dat", "geosite");

    LinuxPlatform::Options o;
    o.dataDir = root.file("data");
    o.exeDir = binDir;
    o.keyFile = root.file("key/secret.key");
    o.stopGraceMs = graceMs;
    o.strayGraceMs = graceMs;
    // plat is declared before app, so it outlives the App that NewApp gives a reference to.
    plat = std::make_unique<RecordingPlatform>(o);
    Service& svc = Service::get();
    svc.set({{"subscription", subscription()}});
    app = NewApp(*plat, std::move(timing));
}

CoreWorld::~CoreWorld() {
    // Stops the core while the upstreams are still running; they are members and are destroyed
    // only after this body.
    if (app) app->Disconnect();
    app.reset();
}

std::string CoreWorld::subscription() const {
    return "proxies:\n"
           "- {name: \"香港 01\", type: socks5, server: 127.0.0.1, port: " + std::to_string(up1.port()) + "}\n"
           "- {name: \"日本 02/A\", type: http, server: localhost, port: " + std::to_string(up2.port()) + "}\n"
           "- {name: \"美国 03\", type: vless, server: us.example.com, port: 443, uuid: 0e3e5b3a}\n";
}

std::string CoreWorld::coreDir() const { return files::join(plat->DataDir(), "core"); }

// The core folder may not exist before the first connect. The file affects only the next core
// start.
void CoreWorld::faults(const std::string& json) {
    files::mkdirAll(coreDir());
    writeFile(files::join(coreDir(), "faults.json"), json);
}

void CoreWorld::login() {
    if (Error err = app->Login("user@example.com", "correct horse")) throw std::runtime_error(err.text());
}

std::unique_ptr<ChildProcess> startStrayCore(const std::string& binDir, const std::string& home) {
    fs::create_directories(home);
    // Gives fixed ports so that it looks like a real leftover core. Nothing waits for it to become
    // ready; callers poll for its pid.
    writeFile(home + "/config.yaml", "mixed-port: 17999\nexternal-controller: 127.0.0.1:19999\n");
    auto p = std::make_unique<ChildProcess>();
    p->exe = binDir + "/zelkor-core";
    p->args = {"-d", home, "-f", home + "/config.yaml"};
    if (Error err = p->start()) throw std::runtime_error(err.text());
    return p;
}

}  // namespace zk::test
