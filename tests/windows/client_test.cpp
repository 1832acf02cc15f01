// zelkor.exe as a whole under Wine: the mode table, one instance, the
// start-up clean-up, shutdown, the tray, the self-test, the maintenance
// commands and a full run (login, connect in browser mode, disconnect, a
// hard kill and the next start). The client runs from clientdir beside this
// program with the stand-in loader and runtime (WebView2Loader.dll), the
// core stand-in (zelkor-core.exe), the service stand-in and the recording
// stand-ins of netsh, schtasks and ipconfig.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "base/files.h"
#include "base/process.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/win.h"
#include "net/settings.h"
#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"
#include "service_fixture.h"
#include "testutil.h"
#include "win_testutil.h"

namespace zk {
namespace {

using namespace std::chrono_literals;
using json::Json;

using test::exeDir;
using test::setEnv;
// The client is launched from this folder and gets it as its working directory, so it finds the
// programs and libraries laid out beside it.
std::string clientDir() { return files::join(exeDir(), "clientdir"); }
std::string clientExe() { return files::join(clientDir(), "zelkor.exe"); }

// Polls pred every 50 ms until the limit passes, then checks once more, so a condition that turns
// true during the last sleep still counts. With the default 30 s that is about 600 polls.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        Sleep(50);
    }
    return pred();
}

// Splits on '\n' with getline. A trailing newline gives no empty last element, a '\r' before it
// stays in the line, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Each search resumes one character past the last hit, so overlapping hits count: "aaa" searched
// for "aa" gives 2.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Saves the current user's proxy values and puts them back afterwards.
struct ProxyValues {
    // The four per-user values the client may change when it sets or restores the system proxy.
    static constexpr const wchar_t* kNames[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};
    // One entry per name: the raw registry type and bytes, or nullopt when the value did not
    // exist, so the destructor knows to delete it instead of writing it.
    std::vector<std::pair<std::wstring, std::optional<std::pair<DWORD, std::string>>>> saved;
    ProxyValues() {
        auto key = winreg::open(HKEY_CURRENT_USER, winreg::kInternetSettings, KEY_QUERY_VALUE);
        for (const wchar_t* n : kNames) {
            DWORD type = 0, size = 0;
            std::optional<std::pair<DWORD, std::string>> v;
            // The first query passes no buffer and only learns the size; the second fills a string
            // of that size. When the key is missing, every name is saved as absent.
            if (key && RegQueryValueExW(key.get(), n, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
                std::string bytes(size, '\0');
                RegQueryValueExW(key.get(), n, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
                v.emplace(type, bytes);
            }
            saved.emplace_back(n, v);
        }
    }
    // Runs when the fixture is destroyed, after TearDown, and puts back each saved value with its
    // original type and bytes. It creates the key if a test removed it and deletes values that
    // were absent before.
    ~ProxyValues() {
        winreg::UniqueKey key;
        RegCreateKeyExW(HKEY_CURRENT_USER, winreg::kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                        nullptr);
        for (auto& [n, v] : saved) {
            if (v) RegSetValueExW(key.get(), n.c_str(), 0, v->first, reinterpret_cast<const BYTE*>(v->second.data()),
                                  DWORD(v->second.size()));
            else RegDeleteValueW(key.get(), n.c_str());
        }
    }
    // The user's own settings: a proxy of their own, switched off.
    static void setUsers() {
        winreg::UniqueKey key;
        RegCreateKeyExW(HKEY_CURRENT_USER, winreg::kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                        nullptr);
        winreg::setDword(key.get(), L"ProxyEnable", 0);
        winreg::setStr(key.get(), L"ProxyServer", "corp-proxy:3128");
        winreg::setStr(key.get(), L"ProxyOverride", "<local>");
        winreg::del(key.get(), L"AutoConfigURL");
    }
    // Enable flag and server as a pair, so tests can compare both at once against std::make_pair.
    static std::pair<uint64_t, std::string> now() {
        auto key = winreg::open(HKEY_CURRENT_USER, winreg::kInternetSettings, KEY_QUERY_VALUE);
        return {winreg::num(key.get(), L"ProxyEnable"), winreg::str(key.get(), L"ProxyServer")};
    }
};

// One zelkor.exe process.
class ClientRun {
public:
    // argv[0] is the client's own path, and windowsCommandLine joins and quotes the rest. When
    // stderrFile is given, it is opened as an inheritable handle and both stdout and stderr of the
    // child write to it.
    ClientRun(const std::vector<std::string>& args, const std::string& stderrFile = "") {
        std::vector<std::string> argv{clientExe()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::wstring cmd = win::wide(windowsCommandLine(argv));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE err = nullptr;
        if (!stderrFile.empty()) {
            err = CreateFileW(win::wide(stderrFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                              nullptr);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdError = err;
            si.hStdOutput = err;
        }
        // Handles are inherited only when a file was opened. The command line goes as a writable
        // buffer because CreateProcessW may modify it. The working directory is clientDir.
        ok = CreateProcessW(win::wide(clientExe()).c_str(), cmd.data(), nullptr, nullptr, err != nullptr, 0, nullptr,
                            win::wide(clientDir()).c_str(), &si, &pi_);
        // The child holds its own inherited copy. Closing the parent's copy lets the test read the
        // file without this handle in the way.
        if (err) CloseHandle(err);
    }
    // A client still running when the object goes out of scope, for instance after a failed
    // assertion, is ended with code 99 so it cannot leak into the next case.
    ~ClientRun() {
        if (pi_.hProcess) {
            if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
    }
    // The exit code, or -1 when still running after the limit.
    int exitCode(std::chrono::milliseconds limit = 60s) {
        // The limit is passed in milliseconds: the default 60 s waits 60000 ms. Any result other
        // than the process ending reports -1.
        if (WaitForSingleObject(pi_.hProcess, DWORD(limit.count())) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return int(code);
    }
    // Ends the process abruptly with code 9, so none of the client's own clean-up runs. It waits
    // up to 10 s for the process to be gone before the test inspects what was left behind.
    void kill() { TerminateProcess(pi_.hProcess, 9); WaitForSingleObject(pi_.hProcess, 10000); }
    DWORD pid() const { return pi_.dwProcessId; }
    bool ok = false;

private:
    // Zero-initialised, so the destructor sees a null hProcess and touches no handles when
    // CreateProcessW failed.
    PROCESS_INFORMATION pi_{};
};

// The main window of the running client.
HWND clientWindow() { return FindWindowW(L"webview", L"KestravaVPN"); }

// A fresh world per test: data folder, stand-in logs and inbox, settings
// that point the client at the service stand-in.
struct ClientTest : ::testing::Test {
    // LOCALAPPDATA is pointed here in SetUp, so everything the client writes lands in this
    // per-test folder.
    test::TempDir dir;
    // The client's data folder under that LOCALAPPDATA; each maintenance mode is expected to
    // create it.
    std::string data = files::join(dir.path(), "ZELKOR");
    // Messages for the page are dropped here as numbered files. The call log is read back from
    // stubLog, and tools receives one line per netsh, schtasks or ipconfig run, with the fields
    // separated by '\x1f'.
    std::string inbox = dir.file("inbox");
    std::string stubLog = dir.file("stub.log");
    std::string tools = dir.file("tools.log");
    // Text of any message box the client would show, written instead of showing it.
    std::string boxes = dir.file("boxes.txt");
    // Constructed before SetUp changes the proxy values, so the user's real settings come back
    // after each test.
    ProxyValues proxySaved;
    // Numbers the inbox files and derives call ids from them. It is reset only where a test clears
    // the call log and starts a new client.
    int nextMsg = 0;

    // The child inherits this environment, because CreateProcessW gets no environment block. Empty
    // values clear a script or a schtasks failure left over from an earlier case. The settings
    // point the service, the probe and both IP lookups at the local service.
    void SetUp() override {
        test::Service& svc = test::Service::get();
        std::filesystem::create_directories(files::path(inbox));
        setEnv("LOCALAPPDATA", dir.path());
        setEnv("ZK_STUB_LOG", stubLog);
        setEnv("ZK_STUB_INBOX", inbox);
        setEnv("ZK_STUB_SCRIPT", "");
        setEnv("ZK_FAKE_LOG", tools);
        setEnv("ZK_TEST_MSGBOX", boxes);
        setEnv("ZK_FAKE_EXIT_SCHTASKS", "");
        setEnv("ZK_FAKE_FAIL_ARG_SCHTASKS", "");
        Json s{{"serviceHost", svc.host()},
               {"probeHost", "127.0.0.1:" + std::to_string(svc.httpPort())},
               {"ipLookupHost1", svc.host()},
               {"ipLookupHost2", svc.host()}};
        setEnv("ZK_TEST_SETTINGS", s.dump());
        test::fakeToolsFirst();
        ProxyValues::setUsers();
    }
    // Kills any core process a test left running, so a connect in one test cannot disturb the
    // next.
    void TearDown() override { stopStrayCores(); }

    static void stopStrayCores() {
        winPlat p;
        p.KillStrayCores();
    }
    std::string clientLog() { return test::readFile(files::join(data, "client.log")); }
    std::string stub() { return test::readFile(stubLog); }
    // The page was loaded: the start sequence is past its clean-up.
    bool pageLoaded() { return stub().find("\"call\":\"NavigateToString\"") != std::string::npos; }

    // A call from the page through the bridge: hkcall(id, method, params),
    // handed to the stand-in's page; the call's id.
    int post(const std::string& method, const Json& params = Json::object()) {
        // Ids start at 100: the first post gets id 100 and file 000000.json, the second 101 and
        // 000001.json.
        int id = 100 + nextMsg;
        // The params array carries the id, the method name, and the params as a JSON string, so
        // they arrive as text to be parsed again.
        Json msg{{"id", id}, {"method", "hkcall"}, {"params", {id, method, params.dump()}}};
        char name[32];
        // Six zero-padded digits keep the file names in posting order when sorted.
        std::snprintf(name, sizeof name, "%06d.json", nextMsg++);
        // Written under a .tmp name and then renamed, so anything reading the inbox sees only
        // complete files.
        test::writeFile(files::join(inbox, std::string(name) + ".tmp"), Json{{"message", msg.dump()}}.dump());
        std::filesystem::rename(files::path(files::join(inbox, std::string(name) + ".tmp")),
                                files::path(files::join(inbox, name)));
        return id;
    }
    // The answer window.__hkres(id, ok, data) as {ok, data}.
    std::pair<bool, Json> answer(int id, std::chrono::milliseconds limit = 60s) {
        // For id 100 the answer script begins "window.__hkres(100,".
        std::string prefix = "window.__hkres(" + std::to_string(id) + ",";
        std::string text;
        // Rereads and parses the whole call log on every poll and takes the first ExecuteScript
        // line whose text starts with the prefix.
        waitFor(
            [&] {
                for (auto& l : lines(stub())) {
                    Json e = json::parse(l);
                    if (e.value("call", "") == "ExecuteScript" && e.value("text", "").rfind(prefix, 0) == 0) {
                        text = e["text"];
                        return true;
                    }
                }
                return false;
            },
            limit);
        // On timeout the data is an explanatory string, which the callers' assertion messages
        // print through dump().
        if (text.empty()) return {false, Json("no answer to call " + std::to_string(id))};
        // Drops the prefix and the closing parenthesis. For "window.__hkres(100,true,{...})" this
        // leaves "true,{...}", and skipping 5 characters (or 6 for "false,") leaves the JSON data.
        std::string rest = text.substr(prefix.size(), text.size() - prefix.size() - 1);
        bool ok = rest.rfind("true,", 0) == 0;
        return {ok, json::parse(rest.substr(ok ? 5 : 6))};
    }
    // Posts the call and waits up to 60 s for its answer.
    std::pair<bool, Json> call(const std::string& method, const Json& params = Json::object()) {
        return answer(post(method, params));
    }
    // Only the data is returned; whether the call succeeded is ignored.
    Json state() { return call("state").second; }

    // The tray menu's last item, "退出", chosen with the keyboard.
    void quitFromTray(HWND hwnd) {
        // WM_APP + 1 with icon id 1 and WM_RBUTTONUP as lParam acts like a right click on the tray
        // icon and opens its menu. Up from no selection moves to the last item, and Return chooses
        // it. The posted messages are handled in order by the client's message loop.
        PostMessageW(hwnd, WM_APP + 1, 1, WM_RBUTTONUP);
        PostMessageW(hwnd, WM_KEYDOWN, VK_UP, 0);
        PostMessageW(hwnd, WM_KEYDOWN, VK_RETURN, 0);
    }
    void login() {
        // Both the credentials and an accepting service are needed by every test that connects.
        auto [ok, data] = call("login", {{"email", "user@example.com"}, {"password", "correct horse"}});
        ASSERT_TRUE(ok) << data.dump();
    }
};

// ---- Modes

TEST_F(ClientTest, MaintenanceModesAndTheirExitCodes) {
    // One maintenance run: arguments, the exit code schtasks reports, and the expected client exit
    // code, tool runs and stderr text.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string schtasksExit;
        int code;
        std::vector<std::string> tools;  // first word of each tool run, in order
        std::string stderrHas;
    };
    // Given to --selftest in one case. It must never be written, because --cleanup wins over the
    // self-test.
    std::string report = dir.file("report.json");
    // "x--cleanupx" shows the mode is found anywhere inside an argument. A schtasks exit of 1
    // fails a registration with exit code 2, while unregistering with nothing registered still
    // exits 0.
    const std::vector<Case> cases = {
        {"cleanup", {"--cleanup"}, "", 0, {"NETSH", "IPCONFIG"}, ""},
        {"cleanup after a self-test", {"--selftest", report, "--cleanup"}, "", 0, {"NETSH", "IPCONFIG"}, ""},
        {"cleanup inside a longer word", {"x--cleanupx"}, "", 0, {"NETSH", "IPCONFIG"}, ""},
        {"register", {"--register-tasks"}, "", 0, {"SCHTASKS", "SCHTASKS"}, ""},
        {"register fails", {"--register-tasks"}, "1", 2, {"SCHTASKS", "SCHTASKS"}, " register tasks: 计划任务创建失败"},
        {"unregister", {"--unregister-tasks"}, "", 0, {"SCHTASKS", "SCHTASKS"}, ""},
        {"unregister, nothing registered", {"--unregister-tasks"}, "1", 0, {"SCHTASKS", "SCHTASKS"}, ""},
    };
    for (const Case& c : cases) {
        // Cleared per case, so the tool list holds only this run's invocations.
        files::remove(tools);
        setEnv("ZK_FAKE_EXIT_SCHTASKS", c.schtasksExit);
        std::string err = dir.file("stderr.txt");
        ClientRun r(c.args, err);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.exitCode(), c.code) << c.name;
        std::vector<std::string> ran;
        // Keeps the text before the first '\x1f', the tool's name as the tool log records it, such
        // as "NETSH".
        for (auto& l : lines(test::readFile(tools))) ran.push_back(l.substr(0, l.find('\x1f')));
        EXPECT_EQ(ran, c.tools) << c.name;
        std::string errText = test::readFile(err);
        if (c.stderrHas.empty()) EXPECT_EQ(errText, "") << c.name;
        else EXPECT_NE(errText.find(c.stderrHas), std::string::npos) << c.name << ": " << errText;
        // No log, settings or report in any maintenance mode, even though the data folder itself
        // is created.
        EXPECT_FALSE(files::exists(files::join(data, "client.log"))) << c.name;
        EXPECT_FALSE(files::exists(files::join(data, "settings.json"))) << c.name;
        EXPECT_FALSE(files::exists(report)) << c.name;
        EXPECT_TRUE(files::exists(data)) << c.name << ": the data folder is made in every mode";
    }
    // Both registrations failing: both errors on the line.
    setEnv("ZK_FAKE_EXIT_SCHTASKS", "1");
    std::string err = dir.file("stderr.txt");
    ClientRun r({"--register-tasks"}, err);
    EXPECT_EQ(r.exitCode(), 2);
    std::string line = test::readFile(err);
    // One message per failed task, and no "<nil>" when neither succeeded.
    EXPECT_EQ(count(line, "计划任务创建失败"), 2u) << line;
    EXPECT_EQ(line.find("<nil>"), std::string::npos) << line;
    // The first failing, the second still tried and working: "<nil>" for it.
    setEnv("ZK_FAKE_EXIT_SCHTASKS", "");
    // Only the run whose arguments contain "ZELKOR-Open" fails; the other registration succeeds.
    setEnv("ZK_FAKE_FAIL_ARG_SCHTASKS", "ZELKOR-Open");
    files::remove(tools);
    ClientRun half({"--register-tasks"}, err);
    EXPECT_EQ(half.exitCode(), 2);
    setEnv("ZK_FAKE_FAIL_ARG_SCHTASKS", "");
    line = test::readFile(err);
    // One failure, and the working task's error slot prints as "<nil>" at the end of the line.
    EXPECT_EQ(count(line, "计划任务创建失败"), 1u) << line;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();  // text mode: CR LF
    EXPECT_TRUE(line.ends_with(" <nil>")) << line;
    // Two /create runs: the second task is still tried after the first one failed.
    EXPECT_EQ(count(test::readFile(tools), "SCHTASKS\x1f/create"), 2u);
}

TEST_F(ClientTest, TheClientProperStartsForAnythingElse) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool autostart;
    };
    // --selftest without a report path falls through to the normal start, and "--autostartnow"
    // counts as --autostart because the word is matched inside longer arguments.
    const std::vector<Case> cases = {
        {"no arguments", {}, false},
        {"--selftest alone", {"--selftest"}, false},
        {"--autostart", {"--autostart"}, true},
        {"--autostart inside a longer word", {"--autostartnow"}, true},
    };
    for (const Case& c : cases) {
        // Cleared so pageLoaded reflects this case's start only.
        files::remove(stubLog);
        ClientRun r(c.args);
        ASSERT_TRUE(waitFor([&] { return pageLoaded(); })) << c.name << "\n" << clientLog();
        HWND hwnd = clientWindow();
        ASSERT_TRUE(hwnd) << c.name;
        // An automatic start begins hidden in the tray; any other start shows the window.
        EXPECT_EQ(bool(IsWindowVisible(hwnd)), !c.autostart) << c.name;
        // The start line carries the version and ends with the autostart flag; the last such line
        // in the log is checked.
        std::string want = " start 3.0.2 ";
        std::vector<std::string> log = lines(clientLog());
        std::string startLine;
        for (auto& l : log)
            if (l.find(want) != std::string::npos) startLine = l;
        EXPECT_TRUE(startLine.ends_with(std::string(" autostart: ") + (c.autostart ? "true" : "false")))
            << c.name << ": " << startLine;
        quitFromTray(hwnd);
        EXPECT_EQ(r.exitCode(), 0) << c.name;
        // Removed so the next case finds only its own start line.
        files::remove(files::join(data, "client.log"));
    }
}

TEST_F(ClientTest, WithoutAUsableRuntimeTheClientTellsTheUserAndLeaves) {
    struct Case {
        const char* name;
        Json script;
        std::string box;  // the start of the message the user sees
    };
    // Each script tells the runtime loader how to fail: no runtime version with an error result,
    // or three failed environment creations. Each failure leads to its own message text.
    const std::vector<Case> cases = {
        {"runtime not installed", {{"version", ""}, {"versionHr", 0x80070002}}, "没有找到 Microsoft Edge WebView2 运行库"},
        {"runtime never starts", {{"envFailCount", 3}}, "KestravaVPN 的界面组件（Microsoft Edge WebView2）没能启动。"},
    };
    for (const Case& c : cases) {
        // A fresh data folder per case, so the kill-switch state file is checked from this run
        // only.
        std::filesystem::remove_all(files::path(data));
        files::remove(boxes);
        // A logged-in user with auto-connect: the start-up keeps the kill
        // switch for the connect, which never comes without a window.
        {
            // Engaged kill switch and stored token, as a logged-in run that crashed would leave
            // them.
            winPlat crashed;
            crashed.KillSwitchEngage({}, {});
            ASSERT_TRUE(crashed.KillSwitchActive());
            Result<std::string> tok = api::apiLogin("user@example.com", "correct horse");
            ASSERT_TRUE(tok);
            ASSERT_FALSE(crashed.SaveSecret("token", *tok));
        }
        std::string script = dir.file("stub-script.json");
        test::writeFile(script, c.script.dump());
        setEnv("ZK_STUB_SCRIPT", script);
        ClientRun r({});
        // The client still exits 0 when it cannot show its interface.
        EXPECT_EQ(r.exitCode(), 0) << c.name;
        setEnv("ZK_STUB_SCRIPT", "");
        // The message box text must start with the case's message.
        EXPECT_EQ(test::readFile(boxes).rfind(c.box, 0), 0u) << c.name << ": " << test::readFile(boxes);
        std::vector<std::string> log = lines(clientLog());
        ASSERT_FALSE(log.empty()) << c.name;
        // The last log line names the reason, and the kill switch is released, even though the
        // window and its connect never come.
        EXPECT_TRUE(log.back().ends_with(" exit: ui unavailable")) << c.name << ": " << log.back();
        EXPECT_FALSE(files::exists(files::join(data, "killswitch.json"))) << c.name;
        EXPECT_FALSE(clientWindow()) << c.name;
    }
}

// ---- One instance

TEST_F(ClientTest, ASecondStartBringsTheFirstForwardAndLeaves) {
    ClientRun first({});
    ASSERT_TRUE(waitFor([&] { return pageLoaded(); }));
    HWND hwnd = clientWindow();
    ASSERT_TRUE(hwnd);
    // Hidden first, so the effect of each later start on visibility can be seen.
    ShowWindow(hwnd, SW_HIDE);
    ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(hwnd); }));

    // An automatic second start exits at once without showing the first instance's window.
    ClientRun automatic({"--autostart"});
    EXPECT_EQ(automatic.exitCode(), 0);
    EXPECT_FALSE(IsWindowVisible(hwnd)) << "an automatic second start leaves the window alone";

    // A plain second start shows the first instance's window and exits. Both second starts write
    // no start line to the shared log.
    ClientRun second({});
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return IsWindowVisible(hwnd) != 0; }));
    EXPECT_EQ(count(clientLog(), " start 3.0.2 "), 1u) << clientLog();

    quitFromTray(hwnd);
    EXPECT_EQ(first.exitCode(), 0);
    // The single exit line belongs to the first instance; neither second start logged one.
    EXPECT_EQ(count(clientLog(), " exit\n"), 1u) << clientLog();
}

// ---- Start-up clean-up after a crashed run

TEST_F(ClientTest, StartUpCleanUpOfACrashedRun) {
    test::Service& svc = test::Service::get();
    // All four combinations. Only logged in with auto-connect on should keep the leftovers for the
    // coming connect.
    for (bool loggedIn : {false, true}) {
        for (bool autoConnect : {false, true}) {
            SCOPED_TRACE(std::string("logged in ") + (loggedIn ? "yes" : "no") + ", auto-connect " +
                         (autoConnect ? "on" : "off"));
            // What a crash while connected leaves: the kill switch engaged and
            // our proxy in place, each with its state file.
            std::filesystem::remove_all(files::path(data));
            files::remove(stubLog);
            files::remove(tools);
            ProxyValues::setUsers();
            {
                winPlat crashed;
                // (Wine's firewall is off: engaging says so, and engages all the same.)
                crashed.KillSwitchEngage({"C:\\zelkor\\zelkor-core.exe"}, {"203.0.113.1"});
                ASSERT_TRUE(crashed.KillSwitchActive());
                // A false result from SetSystemProxy and SaveSecret means no error occurred.
                ASSERT_FALSE(crashed.SetSystemProxy(true));
                if (loggedIn) {
                    Result<std::string> tok = api::apiLogin("user@example.com", "correct horse");
                    ASSERT_TRUE(tok) << tok.error().text();
                    ASSERT_FALSE(crashed.SaveSecret("token", *tok));
                }
            }
            // Written after the block, so the settings the client reads hold exactly this
            // combination.
            test::writeFile(files::join(data, "settings.json"), Json{{"autoConnect", autoConnect}}.dump());
            // The automatic connect waits on the subscription while we look.
            svc.route("/api/me/subscription", {{"mode", "hang"}});
            // Cleared again so only the client's own runs are recorded, and not those made by the
            // engage above.
            files::remove(tools);

            ClientRun r({});
            ASSERT_TRUE(waitFor([&] { return pageLoaded(); })) << clientLog();
            // When kept, no netsh run occurs and our proxy stays set. Otherwise netsh advfirewall
            // lifts the block and the user's "corp-proxy:3128" is back with enable 0.
            bool keep = loggedIn && autoConnect;
            EXPECT_EQ(files::exists(files::join(data, "killswitch.json")), keep);
            EXPECT_EQ(files::exists(files::join(data, "proxy-backup.json")), keep);
            auto [enable, server] = ProxyValues::now();
            if (keep) {
                EXPECT_EQ(enable, 1u);
                EXPECT_EQ(server, "127.0.0.1:17890");
                EXPECT_EQ(test::readFile(tools).find("NETSH"), std::string::npos) << test::readFile(tools);
            } else {
                EXPECT_EQ(enable, 0u);
                EXPECT_EQ(server, "corp-proxy:3128");
                EXPECT_NE(test::readFile(tools).find("NETSH\x1f" "advfirewall"), std::string::npos);
            }
            quitFromTray(clientWindow());
            EXPECT_EQ(r.exitCode(), 0);
            // Quitting releases and restores in every case.
            EXPECT_FALSE(files::exists(files::join(data, "killswitch.json")));
            EXPECT_EQ(ProxyValues::now().second, "corp-proxy:3128");
            // Drops the hanging route before the next combination.
            svc.reset();
        }
    }
}

// The default outbound action of each firewall profile (domain, private,
// public), with a missing value as the firewall reads it: allow. With
// reset, the firewall's defaults first.
std::vector<uint64_t> outbound(bool reset = false) {
    // Each profile key is created if missing. After reset, a missing value reads as 0, and an
    // engaged kill switch shows as 1 in all three profiles.
    std::vector<uint64_t> out;
    for (const wchar_t* p : {L"DomainProfile", L"StandardProfile", L"PublicProfile"}) {
        std::wstring path = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\") + p;
        winreg::UniqueKey key;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
        if (reset) {
            winreg::del(key.get(), L"DefaultInboundAction");
            winreg::del(key.get(), L"DefaultOutboundAction");
        }
        out.push_back(winreg::num(key.get(), L"DefaultOutboundAction"));
    }
    return out;
}

// A kill switch engaged with its state file deleted must still be lifted at start-up, even though
// logged in with auto-connect on would otherwise keep it.
TEST_F(ClientTest, StartUpLiftsAKillSwitchWhoseStateFileWasLost) {
    // Logged in with auto-connect on, which would keep a kill switch whose
    // state is known; without it nothing would ever lift the block.
    test::Service& svc = test::Service::get();
    // The baseline after a reset is {0, 0, 0}.
    ASSERT_EQ(outbound(true), (std::vector<uint64_t>{0, 0, 0}));
    {
        winPlat crashed;
        crashed.KillSwitchEngage({"C:\\zelkor\\zelkor-core.exe"}, {"203.0.113.1"});
        Result<std::string> tok = api::apiLogin("user@example.com", "correct horse");
        ASSERT_TRUE(tok) << tok.error().text();
        ASSERT_FALSE(crashed.SaveSecret("token", *tok));
    }
    // Deleting the state file leaves the block in place with nothing recording it.
    files::remove(files::join(data, "killswitch.json"));
    // The block is in effect: outbound set to 1 in every profile, and the rule file beside the
    // tool log is not empty.
    ASSERT_EQ(outbound(), (std::vector<uint64_t>{1, 1, 1}));
    ASSERT_NE(test::readFile(tools + ".rules"), "");
    test::writeFile(files::join(data, "settings.json"), Json{{"autoConnect", true}}.dump());
    svc.route("/api/me/subscription", {{"mode", "hang"}});

    ClientRun r({});
    ASSERT_TRUE(waitFor([&] { return pageLoaded(); })) << clientLog();
    // Start-up set the outbound actions back and emptied the rules, even without a state file.
    EXPECT_EQ(outbound(), (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(test::readFile(tools + ".rules"), "");
    quitFromTray(clientWindow());
    EXPECT_EQ(r.exitCode(), 0);
    svc.reset();
}

// ---- The whole client

TEST_F(ClientTest, LoginConnectDisconnectThenAHardKill) {
    ClientRun r({});
    ASSERT_TRUE(waitFor([&] { return pageLoaded(); })) << clientLog();
    EXPECT_EQ(state()["loggedIn"], false);
    login();
    auto [okMode, m] = call("setSetting", {{"key", "mode"}, {"value", "browser"}});
    ASSERT_TRUE(okMode) << m.dump();

    auto [ok, err] = call("connect");
    ASSERT_TRUE(ok) << err.dump() << "\n" << clientLog() << test::readFile(files::join(data, "core/core.log"));
    Json s = state();
    EXPECT_EQ(s["state"], "on") << s.dump();
    EXPECT_EQ(ProxyValues::now(), std::make_pair(uint64_t(1), std::string("127.0.0.1:17890")));
    // A running core process is how a live connection shows here.
    EXPECT_FALSE(winPlat::findPids("zelkor-core.exe").empty());

    ASSERT_TRUE(call("disconnect").first);
    EXPECT_EQ(state()["state"], "off");
    EXPECT_EQ(ProxyValues::now(), std::make_pair(uint64_t(0), std::string("corp-proxy:3128")));
    // The core may take a moment to exit after disconnect, so this is polled.
    EXPECT_TRUE(waitFor([] { return winPlat::findPids("zelkor-core.exe").empty(); }));

    // Connected again, and the client dies: the next start puts the user's
    // proxy back (auto-connect off, so nothing sets it again).
    ASSERT_TRUE(call("setSetting", {{"key", "autoConnect"}, {"value", false}}).first);
    ASSERT_TRUE(call("connect").first) << clientLog();
    EXPECT_EQ(ProxyValues::now().second, "127.0.0.1:17890");
    // A hard kill runs no clean-up: the proxy stays ours and the backup file remains for the next
    // start.
    r.kill();
    EXPECT_EQ(ProxyValues::now().second, "127.0.0.1:17890") << "a killed client can't restore anything";
    EXPECT_TRUE(files::exists(files::join(data, "proxy-backup.json")));

    // Cleared so pageLoaded waits for the new instance's page.
    files::remove(stubLog);
    ClientRun next({});
    ASSERT_TRUE(waitFor([&] { return pageLoaded(); }));
    // The next start restored the user's proxy from the backup and removed it. The stored token
    // keeps the user logged in but disconnected.
    EXPECT_EQ(ProxyValues::now(), std::make_pair(uint64_t(0), std::string("corp-proxy:3128")));
    EXPECT_FALSE(files::exists(files::join(data, "proxy-backup.json")));
    Json after = state();
    EXPECT_EQ(after["loggedIn"], true);
    EXPECT_EQ(after["state"], "off");
    quitFromTray(clientWindow());
    EXPECT_EQ(next.exitCode(), 0);
}

TEST_F(ClientTest, ShutdownWhileConnectedRunsOnce) {
    for (bool fromTray : {false, true}) {
        SCOPED_TRACE(fromTray ? "tray exit" : "end of the Windows session");
        std::filesystem::remove_all(files::path(data));
        files::remove(stubLog);
        // Ids restart at 100. The call log was cleared, so no answer from the previous client can
        // match them.
        nextMsg = 0;
        ClientRun r({});
        ASSERT_TRUE(waitFor([&] { return pageLoaded(); }));
        HWND hwnd = clientWindow();
        login();
        ASSERT_TRUE(call("setSetting", {{"key", "mode"}, {"value", "browser"}}).first);
        ASSERT_TRUE(call("connect").first) << clientLog();
        ASSERT_EQ(ProxyValues::now().second, "127.0.0.1:17890");
        // NIM_MODIFY with no flags succeeds only when an icon with this window and id 1 exists, so
        // it checks for the icon without changing it.
        NOTIFYICONDATAW probe{};
        probe.cbSize = sizeof probe;
        probe.hWnd = hwnd;
        probe.uID = 1;
        EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe)) << "the icon is in the tray";

        if (fromTray) {
            quitFromTray(hwnd);
        } else {
            // 1 answers that the session may end. WM_ENDSESSION with wParam 1 then says it does
            // end, which starts the client's shutdown work.
            EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), 1);
            SendMessageW(hwnd, WM_ENDSESSION, 1, 0);
            // The session would end the process now; the tray's exit stands in.
            quitFromTray(hwnd);
        }
        EXPECT_EQ(r.exitCode(), 0);
        // One exit line, whichever way shutdown began: the shutdown work must not run twice.
        EXPECT_EQ(count(clientLog(), " exit\n"), 1u) << clientLog();
        EXPECT_EQ(ProxyValues::now(), std::make_pair(uint64_t(0), std::string("corp-proxy:3128")));
        EXPECT_FALSE(files::exists(files::join(data, "killswitch.json")));
        EXPECT_TRUE(waitFor([] { return winPlat::findPids("zelkor-core.exe").empty(); }));
        EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &probe)) << "the icon is gone";
    }
}

TEST_F(ClientTest, QuittingWhileAConnectWaitsLeavesEverythingOff) {
    test::Service& svc = test::Service::get();
    ClientRun r({});
    ASSERT_TRUE(waitFor([&] { return pageLoaded(); }));
    HWND hwnd = clientWindow();
    login();
    ASSERT_TRUE(call("setSetting", {{"key", "mode"}, {"value", "browser"}}).first);
    // The connect hangs on the subscription. The tray menu's second item
    // reads "断开" meanwhile, and choosing it disconnects.
    svc.route("/api/me/subscription", {{"mode", "hang"}});
    // Posted without waiting, because its answer would not come while the subscription hangs.
    post("connect");
    // Each poll calls state, so the page bridge must answer while the connect waits.
    ASSERT_TRUE(waitFor([&] { return state()["state"] == "connecting"; }, 10s));
    // The first Down selects the first menu item and the second Down the second, which Return then
    // chooses.
    PostMessageW(hwnd, WM_APP + 1, 1, WM_RBUTTONUP);
    PostMessageW(hwnd, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(hwnd, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(hwnd, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_TRUE(waitFor([&] { return state()["state"] == "off"; }, 10s));
    // Connecting again, and the user quits while it waits.
    post("connect");
    ASSERT_TRUE(waitFor([&] { return state()["state"] == "connecting"; }, 10s));
    quitFromTray(hwnd);
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(count(clientLog(), " exit\n"), 1u) << clientLog();
    // Quitting mid-connect leaves no core, and the user's proxy is in place.
    EXPECT_TRUE(winPlat::findPids("zelkor-core.exe").empty());
    EXPECT_EQ(ProxyValues::now(), std::make_pair(uint64_t(0), std::string("corp-proxy:3128")));
    svc.reset();
}

// ---- Self-test

TEST_F(ClientTest, SelftestReports) {
    std::string report = dir.file("report.json");
    // Arguments after the report path are ignored.
    ClientRun r({"--selftest", report, "ignored"});
    EXPECT_EQ(r.exitCode(), 0);
    std::string text = test::readFile(report);
    ASSERT_FALSE(text.empty());
    // Written without a trailing newline, and identical to dump(2): sorted keys, two-space indent.
    EXPECT_NE(text.back(), '\n');
    Json j = json::parse(text);
    ASSERT_TRUE(j.is_object()) << text;
    EXPECT_EQ(text, j.dump(2)) << "sorted keys, two-space indent";
    EXPECT_EQ(j["version"], "3.0.2");
    EXPECT_EQ(j["dataDir"], data);
    EXPECT_EQ(j["corePath"], files::join(clientDir(), "zelkor-core.exe"));
    // The hardware id is 32 characters long.
    EXPECT_EQ(j["hwidLen"], 32);
    for (const char* k : {"hwidOK", "hwidStable", "dpapiRoundtrip", "dpapiEncrypted", "proxyOursAfterSet"})
        EXPECT_EQ(j[k], true) << k;
    EXPECT_EQ(j["proxyOursAfterRestore"], false);
    EXPECT_EQ(j["proxyOursBefore"], false);
    EXPECT_FALSE(j.contains("proxyErr"));
    EXPECT_FALSE(j.contains("latestAPIErr"));
    EXPECT_TRUE(j.contains("latestAPI"));
    EXPECT_GT(j["processes"].get<int>(), 0);
    EXPECT_TRUE(j["processSample"].is_string());
    EXPECT_EQ(ProxyValues::now(), std::make_pair(uint64_t(0), std::string("corp-proxy:3128")));
    // The self-test removes its encryption test file and writes no client log.
    EXPECT_FALSE(files::exists(files::join(data, "selftest.dpapi")));
    EXPECT_FALSE(files::exists(files::join(data, "client.log")));

    // No network: the release query's error, every other key still there.
    setEnv("ZK_TEST_SETTINGS", Json{{"serviceHost", "localhost:" + std::to_string(test::deadPort())}}.dump());
    ClientRun offline({"--selftest", report});
    EXPECT_EQ(offline.exitCode(), 0);
    Json o = json::parse(test::readFile(report));
    // The connection failure is reported under latestAPIErr in place of latestAPI.
    EXPECT_EQ(o["latestAPIErr"], "连不上服务器，请检查网络后重试") << o.dump();
    EXPECT_FALSE(o.contains("latestAPI"));
    for (const char* k : {"corePath", "dataDir", "deviceModel", "deviceOS", "deviceVer", "dpapiEncrypted",
                          "dpapiRoundtrip", "hwidLen", "hwidOK", "hwidStable", "os", "processes", "proxyOursAfterRestore",
                          "proxyOursAfterSet", "proxyOursBefore", "version"})
        EXPECT_TRUE(o.contains(k)) << k;

    // A report folder that does not exist: no report, exit 0.
    std::string nowhere = files::join(dir.file("missing"), "report.json");
    // The missing folder is not created: no report, and still exit 0.
    ClientRun lost({"--selftest", nowhere});
    EXPECT_EQ(lost.exitCode(), 0);
    EXPECT_FALSE(files::exists(nowhere));
}

}  // namespace
}  // namespace zk

namespace zk {
namespace {

// ---- The window at other DPIs, and a look at it

void setDpi(DWORD dpi) {
    winreg::UniqueKey key;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                    nullptr);
    // LogPixels is the system DPI that a client started afterwards picks up; 0 deletes it to go
    // back to the default.
    if (dpi) RegSetValueExW(key.get(), L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi);
    else RegDeleteValueW(key.get(), L"LogPixels");
}

// A picture of the whole screen, by the display's own tool (a Unix program).
void screenshot(const std::string& name) {
    // Screenshots are taken only when ZK_SCREENSHOTS names a folder; otherwise nothing runs.
    std::string dir = test::envVar("ZK_SCREENSHOTS");
    if (dir.empty()) return;
    ChildProcess p;
    // The Z: drive maps to the Unix root, so this path runs the Unix program directly.
    p.exe = "Z:\\usr\\bin\\import";
    p.args = {"-window", "root", dir + "/" + name + ".png"};
    if (!p.start()) Sleep(3000);  // Wine gives no handle to wait on for a Unix program
}

TEST_F(ClientTest, TheWindowIsScaledToTheSystemDpi) {
    SetProcessDPIAware();  // read sizes as they are, not scaled for this program
    struct Restore {
        // Restoring the default in a destructor also covers a failed ASSERT returning early.
        ~Restore() { setDpi(0); }  // also when a check below fails
    } restore;
    // The size scales with dpi/96 from 960 x 600: 120 dpi gives 1.25 times, so 1200 x 750, and 144
    // dpi gives 1.5 times, so 1440 x 900.
    for (auto [dpi, w, h] : std::vector<std::tuple<DWORD, int, int>>{{96, 960, 600}, {120, 1200, 750}, {144, 1440, 900}}) {
        setDpi(dpi);
        files::remove(stubLog);
        ClientRun r({});
        ASSERT_TRUE(waitFor([&] { return pageLoaded(); }));
        HWND hwnd = clientWindow();
        RECT rc{};
        GetWindowRect(hwnd, &rc);
        EXPECT_EQ(rc.right - rc.left, w) << dpi;
        EXPECT_EQ(rc.bottom - rc.top, h) << dpi;
        screenshot("zelkor-window-" + std::to_string(dpi) + "dpi");
        quitFromTray(hwnd);
        EXPECT_EQ(r.exitCode(), 0);
    }
}

// ---- The executable itself

std::string shippedExe() {
    // The built executable in the client folder beside the test's own folder, not the copy in
    // clientdir.
    return files::join(files::utf8(files::path(exeDir()).parent_path()), files::join("client", "zelkor.exe"));
}

// The DLLs an executable imports, from its import table.
std::vector<std::string> importedDlls(const std::string& exe) {
    std::string img = test::readFile(exe);
    // at returns a pointer only when len bytes from off lie inside the file, and null otherwise;
    // each read below goes through it.
    auto at = [&](size_t off, size_t len) -> const char* { return off + len <= img.size() ? img.data() + off : nullptr; };
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return {};
    // e_lfanew locates the NT headers, read in their 64-bit layout.
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(at(dos->e_lfanew, sizeof(IMAGE_NT_HEADERS64)));
    if (!nt || nt->Signature != IMAGE_NT_SIGNATURE) return {};
    // The section table follows the optional header, whose size comes from the file header.
    auto sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        at(dos->e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader,
           nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER)));
    // Maps an address to a file offset through the section containing it, using the larger of
    // virtual and raw size. For example, 0x2010 in a section at 0x2000 with raw data at 0x600
    // gives 0x610; no section gives SIZE_MAX.
    auto fileOffset = [&](DWORD rva) -> size_t {
        for (int i = 0; sections && i < nt->FileHeader.NumberOfSections; ++i) {
            const auto& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        return SIZE_MAX;
    };
    std::vector<std::string> out;
    DWORD rva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    // Walks the import descriptors until one has a zero Name, the table's terminator, or a read
    // falls outside the file.
    for (size_t off = fileOffset(rva);; off += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(off, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
        if (!d || d->Name == 0) break;
        const char* name = at(fileOffset(d->Name), 1);
        if (!name) break;
        // Lower-cased, so the name matches the lower-case lists in the test.
        out.push_back(lowerAscii(name));
    }
    return out;
}

TEST(Executable, ImportsOnlyWhatACleanWindows10Has) {
    // System DLLs of every Windows 10 installation.
    const std::set<std::string> system = {
        "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dwmapi.dll", "gdi32.dll",
        "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "secur32.dll",
        "shell32.dll", "shlwapi.dll", "user32.dll", "uxtheme.dll", "version.dll", "winhttp.dll", "wininet.dll",
        "ws2_32.dll"};
    // Reads the import table of the built executable.
    std::vector<std::string> dlls = importedDlls(shippedExe());
    ASSERT_FALSE(dlls.empty()) << "no import table read from " << shippedExe();
    // Every import must be a system DLL from the list, and no compiler runtime or runtime loader
    // may be imported.
    for (const auto& d : dlls) EXPECT_TRUE(system.count(d)) << d << " is not on a clean Windows 10";
    for (const char* runtime : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll", "webview2loader.dll"})
        EXPECT_EQ(std::count(dlls.begin(), dlls.end(), runtime), 0) << runtime;
}

TEST(Executable, IconsManifestAndVersionBlock) {
    std::wstring exe = win::wide(shippedExe());
    // Loaded only as data and resources, so none of its code runs and no imports are resolved.
    HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_TRUE(m);
    // The 6-byte header of an icon group resource.
    struct Dir {
        WORD reserved, type, count;
    };
#pragma pack(push, 2)
    // Packing to 2 keeps each entry at 14 bytes. Default alignment would pad the DWORD and misread
    // every entry after the first.
    struct Entry {
        BYTE width, height, colors, reserved;
        WORD planes, bits;
        DWORD bytes;
        WORD id;
    };
#pragma pack(pop)
    std::vector<std::vector<int>> sizes;
    for (int group : {1, 2}) {
        HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(group), RT_GROUP_ICON);
        ASSERT_TRUE(r) << "icon group " << group;
        auto dir = static_cast<const Dir*>(LockResource(LoadResource(m, r)));
        auto entries = reinterpret_cast<const Entry*>(dir + 1);
        std::vector<int> s;
        // A width of 0 stands for 256.
        for (int i = 0; i < dir->count; ++i) s.push_back(entries[i].width ? entries[i].width : 256);
        std::sort(s.begin(), s.end());
        sizes.push_back(s);
    }
    // Both icon groups must carry the same nine sizes.
    EXPECT_EQ(sizes[0], (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
    EXPECT_EQ(sizes[1], sizes[0]);

    HRSRC mr = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_TRUE(mr);
    std::string manifest(static_cast<const char*>(LockResource(LoadResource(m, mr))), SizeofResource(m, mr));
    // The manifest must ask for administrator rights, per-monitor DPI awareness, long paths,
    // version 6 of the common controls, and contain the listed GUID.
    for (const char* want : {"level=\"requireAdministrator\"", "<dpiAwareness", ">PerMonitorV2<",
                             "<longPathAware", ">true</longPathAware>", "name=\"Microsoft.Windows.Common-Controls\"",
                             "version=\"6.0.0.0\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        EXPECT_NE(manifest.find(want), std::string::npos) << want;
    FreeLibrary(m);

    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, (3u << 16) | 0u);
    EXPECT_EQ(fixed->dwFileVersionLS, (2u << 16) | 0u);
    wchar_t* text = nullptr;
    // The product version string is read from the 040904B0 string table and must be 3.0.2.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &len));
    EXPECT_EQ(std::wstring(text), L"3.0.2");
}

}  // namespace
}  // namespace zk
