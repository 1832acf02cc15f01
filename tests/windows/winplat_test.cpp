// The Windows platform under Wine: the real registry, DPAPI, process
// snapshots and console control; stand-ins of ours for netsh, schtasks and
// ipconfig (Wine's own answer success to anything).
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/rand.h"
#include "base/sha256.h"
#include "base/win.h"
#include "net/settings.h"
#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"
#include "testutil.h"
#include "win_testutil.h"

namespace zk {
namespace {

using namespace std::chrono_literals;


using test::exeDir;
using test::setEnv;

// The stand-in tools come first on the search path.
const bool kPathReady = [] {
    test::fakeToolsFirst();
    return true;
}();

// A fresh data folder (LOCALAPPDATA) and tool log for each test.
struct World {
    test::TempDir dir;
    std::string log = dir.file("tools.log");
    std::unique_ptr<winPlat> plat;

    World() {
        setEnv("LOCALAPPDATA", dir.path());
        setEnv("ZK_FAKE_LOG", log);
        for (const char* t : {"NETSH", "SCHTASKS", "IPCONFIG"}) {
            setEnv((std::string("ZK_FAKE_EXIT_") + t).c_str(), "");
            setEnv((std::string("ZK_FAKE_OUT_") + t).c_str(), "");
        }
        plat = std::make_unique<winPlat>();
    }
    std::string data(const std::string& name) const { return files::join(plat->DataDir(), name); }
    // Each tool run: its name and arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(test::readFile(log));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> parts;
            size_t start = 0;
            for (;;) {
                size_t cut = line.find('\x1f', start);
                parts.push_back(line.substr(start, cut == std::string::npos ? cut : cut - start));
                if (cut == std::string::npos) break;
                start = cut + 1;
            }
            out.push_back(parts);
        }
        return out;
    }
    void clearCalls() { files::remove(log); }
};

// Saves registry values and puts them back (or deletes them) afterwards.
class SavedValues {
public:
    SavedValues(HKEY root, std::wstring path, std::vector<std::wstring> names) : root_(root), path_(std::move(path)) {
        RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(), nullptr);
        for (auto& n : names) {
            DWORD type = 0, size = 0;
            std::optional<std::pair<DWORD, std::string>> v;
            if (RegQueryValueExW(key_.get(), n.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
                std::string bytes(size, '\0');
                RegQueryValueExW(key_.get(), n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
                v.emplace(type, bytes);
            }
            saved_.emplace_back(n, v);
        }
    }
    ~SavedValues() {
        for (auto& [n, v] : saved_) {
            if (v) RegSetValueExW(key_.get(), n.c_str(), 0, v->first, reinterpret_cast<const BYTE*>(v->second.data()),
                                  static_cast<DWORD>(v->second.size()));
            else RegDeleteValueW(key_.get(), n.c_str());
        }
    }
    HKEY key() const { return key_.get(); }
    void clear() {
        for (auto& [n, v] : saved_) RegDeleteValueW(key_.get(), n.c_str());
    }

private:
    HKEY root_;
    std::wstring path_;
    winreg::UniqueKey key_;
    std::vector<std::pair<std::wstring, std::optional<std::pair<DWORD, std::string>>>> saved_;
};

bool hasValue(HKEY k, const wchar_t* name) {
    return RegQueryValueExW(k, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// ---- Data locations and device identity

TEST(WinData, DataFolderAndCore) {
    World w;
    EXPECT_EQ(w.plat->DataDir(), files::join(w.dir.path(), "ZELKOR"));
    EXPECT_TRUE(files::exists(w.plat->DataDir()));
    EXPECT_EQ(w.plat->CorePath(), files::join(exeDir(), "zelkor-core.exe"));
    EXPECT_EQ(w.plat->GeoDir(), exeDir());
    setEnv("LOCALAPPDATA", "");
    winPlat beside;
    EXPECT_EQ(beside.DataDir(), files::join(exeDir(), "data"));
    EXPECT_TRUE(files::exists(beside.DataDir()));
}

TEST(WinData, DeviceIdentityFromMachineGuidOrTheFallbackFile) {
    World w;
    SavedValues guid(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", {L"MachineGuid"});
    auto hwidOf = [](const std::string& id) {
        return hexEncode(sha256(net::settings().hwidPrefix + id).substr(0, 16));
    };
    winreg::setStr(guid.key(), L"MachineGuid", "0e3e5b3a-aaaa-4000-8000-000000000001");
    DeviceInfo d = w.plat->Device();
    EXPECT_EQ(d.HWID, hwidOf("0e3e5b3a-aaaa-4000-8000-000000000001"));
    EXPECT_EQ(d.OS, "Windows");
    EXPECT_FALSE(d.Model.empty());
    winreg::setStr(guid.key(), L"MachineGuid", "  0E3E5B3A-AAAA-4000-8000-000000000001 ");
    EXPECT_EQ(w.plat->Device().HWID, d.HWID);

    guid.clear();
    std::string first = w.plat->Device().HWID;
    EXPECT_EQ(first.size(), 32u);
    std::string id = test::readFile(w.data("device-id"));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(w.plat->Device().HWID, first);
    test::writeFile(w.data("device-id"), id + "\r\n");
    EXPECT_EQ(w.plat->Device().HWID, first);
}

TEST(WinData, OsLabelRules) {
    EXPECT_EQ(osLabelFor(10, 0, 22000), "Windows 11（10.0.22000）");
    EXPECT_EQ(osLabelFor(10, 0, 21999), "Windows 10（10.0.21999）");
    EXPECT_EQ(osLabelFor(6, 1, 7601), "Windows (旧版本)（6.1.7601）");
    EXPECT_TRUE(World().plat->OSLabel().starts_with("Windows"));
}

// ---- Secret store

TEST(WinSecrets, DpapiRoundTripAndErrors) {
    World w;
    ASSERT_FALSE(w.plat->SaveSecret("selftest", "hello-dpapi"));
    EXPECT_EQ(w.plat->LoadSecret("selftest").valueOr("?"), "hello-dpapi");
    EXPECT_EQ(test::readFile(w.plat->secretPath("selftest")).find("hello-dpapi"), std::string::npos);
    EXPECT_EQ(w.plat->SaveSecret("selftest", "").text(), "empty");
    EXPECT_EQ(w.plat->LoadSecret("selftest").valueOr("?"), "hello-dpapi");
    ASSERT_FALSE(w.plat->SaveSecret("selftest", "second"));
    EXPECT_EQ(w.plat->LoadSecret("selftest").valueOr("?"), "second");
    EXPECT_EQ(w.plat->LoadSecret("never").error().text(), "none");
    test::writeFile(w.plat->secretPath("blank"), "");
    EXPECT_EQ(w.plat->LoadSecret("blank").error().text(), "none");
    test::writeFile(w.plat->secretPath("damaged"), "not a blob");
    auto bad = w.plat->LoadSecret("damaged");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text(), "none");
    w.plat->DeleteSecret("selftest");
    w.plat->DeleteSecret("selftest");  // silent when missing
    EXPECT_EQ(w.plat->LoadSecret("selftest").error().text(), "none");
}

// ---- System proxy

struct ProxyState {
    std::optional<uint32_t> enable;
    std::optional<std::string> server, override, autoconfig;
};

ProxyState readProxy(HKEY k) {
    ProxyState s;
    if (hasValue(k, L"ProxyEnable")) s.enable = static_cast<uint32_t>(winreg::num(k, L"ProxyEnable"));
    bool ok = false;
    std::string v = winreg::str(k, L"ProxyServer", &ok);
    if (ok) s.server = v;
    v = winreg::str(k, L"ProxyOverride", &ok);
    if (ok) s.override = v;
    v = winreg::str(k, L"AutoConfigURL", &ok);
    if (ok) s.autoconfig = v;
    return s;
}

void writeProxy(HKEY k, const ProxyState& s) {
    if (s.enable) winreg::setDword(k, L"ProxyEnable", *s.enable);
    if (s.server) winreg::setStr(k, L"ProxyServer", *s.server);
    if (s.override) winreg::setStr(k, L"ProxyOverride", *s.override);
    if (s.autoconfig) winreg::setStr(k, L"AutoConfigURL", *s.autoconfig);
}

bool same(const ProxyState& a, const ProxyState& b) {
    return a.enable == b.enable && a.server == b.server && a.override == b.override && a.autoconfig == b.autoconfig;
}

TEST(WinProxy, OnThenOffRestoresTheUsersSettings) {
    struct Case {
        const char* name;
        ProxyState user;
        ProxyState want;  // after on, then off
    } cases[] = {
        {"proxy off, no server", {0u, {}, {}, {}}, {0u, {}, {}, {}}},
        {"nothing at all", {{}, {}, {}, {}}, {0u, {}, {}, {}}},
        {"own proxy with bypass", {1u, "10.0.0.1:3128", "*.corp;<local>", {}}, {1u, "10.0.0.1:3128", "*.corp;<local>", {}}},
        {"own proxy without bypass keeps ours", {1u, "10.0.0.1:3128", {}, {}}, {1u, "10.0.0.1:3128", kProxyBypass, {}}},
        {"server kept while off", {0u, "10.0.0.1:3128", {}, {}}, {0u, "10.0.0.1:3128", {}, {}}},
        {"auto-config back", {0u, {}, {}, "http://wpad/wpad.dat"}, {0u, {}, {}, "http://wpad/wpad.dat"}},
        {"empty auto-config back", {0u, {}, {}, ""}, {0u, {}, {}, ""}},
    };
    for (const auto& c : cases) {
        World w;
        SavedValues saved(HKEY_CURRENT_USER, winreg::kInternetSettings,
                          {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"});
        saved.clear();
        writeProxy(saved.key(), c.user);
        ASSERT_FALSE(w.plat->SetSystemProxy(true)) << c.name;
        ProxyState on = readProxy(saved.key());
        EXPECT_EQ(on.enable, 1u) << c.name;
        EXPECT_EQ(on.server, std::string(kOwnProxy)) << c.name;
        EXPECT_EQ(on.override, std::string(kProxyBypass)) << c.name;
        EXPECT_FALSE(on.autoconfig) << c.name;
        EXPECT_TRUE(w.plat->SystemProxyOurs()) << c.name;
        ASSERT_FALSE(w.plat->SetSystemProxy(true)) << c.name;  // twice: the first backup stays
        ASSERT_FALSE(w.plat->SetSystemProxy(false)) << c.name;
        EXPECT_TRUE(same(readProxy(saved.key()), c.want)) << c.name;
        EXPECT_FALSE(files::exists(w.data("proxy-backup.json"))) << c.name;
        EXPECT_FALSE(w.plat->SystemProxyOurs()) << c.name;
    }
}

TEST(WinProxy, RestoreLeavesOthersAloneAndKnowsOurs) {
    World w;
    SavedValues saved(HKEY_CURRENT_USER, winreg::kInternetSettings,
                      {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"});
    saved.clear();
    winreg::setDword(saved.key(), L"ProxyEnable", 0);
    ASSERT_FALSE(w.plat->SetSystemProxy(true));
    EXPECT_EQ(test::readFile(w.data("proxy-backup.json")),
              R"({"saved":true,"enable":0,"server":"","override":"","autoconfig":"","had_autoconfig":false})");
    // Another program took over: nothing changes, the backup goes.
    winreg::setStr(saved.key(), L"ProxyServer", "192.0.2.9:8080");
    w.plat->restoreProxy();
    EXPECT_EQ(readProxy(saved.key()).server, std::string("192.0.2.9:8080"));
    EXPECT_EQ(readProxy(saved.key()).enable, 1u);
    EXPECT_FALSE(files::exists(w.data("proxy-backup.json")));

    // Switched off by the user, server still ours, backup present: acts.
    ASSERT_FALSE(w.plat->SetSystemProxy(true));
    winreg::setDword(saved.key(), L"ProxyEnable", 0);
    EXPECT_FALSE(w.plat->SystemProxyOurs());
    w.plat->restoreProxy();
    EXPECT_EQ(readProxy(saved.key()).server, std::string("192.0.2.9:8080"));

    for (const char* almost : {"127.0.0.1:17890 ", "http=127.0.0.1:17890", "http://127.0.0.1:17890"}) {
        winreg::setDword(saved.key(), L"ProxyEnable", 1);
        winreg::setStr(saved.key(), L"ProxyServer", almost);
        EXPECT_FALSE(w.plat->SystemProxyOurs()) << almost;
    }
}

// ---- Kill switch (netsh stand-in)

struct ProfileValues {
    std::optional<uint32_t> in, out, enabled;
};

struct Firewall {
    std::vector<std::unique_ptr<SavedValues>> profiles;
    Firewall(std::initializer_list<ProfileValues> values) {
        const wchar_t* names[] = {L"DomainProfile", L"StandardProfile", L"PublicProfile"};
        size_t i = 0;
        for (const auto& v : values) {
            std::wstring path = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\") + names[i++];
            auto s = std::make_unique<SavedValues>(HKEY_LOCAL_MACHINE, path,
                                                   std::vector<std::wstring>{L"DefaultInboundAction", L"DefaultOutboundAction", L"EnableFirewall"});
            s->clear();
            if (v.in) winreg::setDword(s->key(), L"DefaultInboundAction", *v.in);
            if (v.out) winreg::setDword(s->key(), L"DefaultOutboundAction", *v.out);
            if (v.enabled) winreg::setDword(s->key(), L"EnableFirewall", *v.enabled);
            profiles.push_back(std::move(s));
        }
    }
};

TEST(WinKillSwitch, EngageAndReleaseRunTheCommandsInOrder) {
    World w;
    Firewall fw({{1u, 0u, 1u}, {std::nullopt, 1u, 1u}, {0u, 0u, 0u}});
    const std::vector<std::string> add{"NETSH", "advfirewall", "firewall", "add", "rule", "name=ZELKOR-KS",
                                       "dir=out", "action=allow", "enable=yes"};
    auto withAdd = [&](std::initializer_list<std::string> more) {
        auto a = add;
        a.insert(a.end(), more);
        return a;
    };
    EXPECT_FALSE(w.plat->KillSwitchActive());
    Error err = w.plat->KillSwitchEngage({"C:\\Program Files\\KestravaVPN\\zelkor-core.exe", "", "C:\\z\\zelkor.exe"}, {"1.2.3.4"});
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(w.plat->KillSwitchActive());
    auto calls = w.calls();
    ASSERT_EQ(calls.size(), 10u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"NETSH", "advfirewall", "firewall", "delete", "rule", "name=ZELKOR-KS"}));
    EXPECT_EQ(calls[1], withAdd({"program=C:\\Program Files\\KestravaVPN\\zelkor-core.exe"}));
    EXPECT_EQ(calls[2], withAdd({"program=C:\\z\\zelkor.exe"}));
    EXPECT_EQ(calls[3], withAdd({"remoteip=LocalSubnet,127.0.0.0/8"}));
    EXPECT_EQ(calls[4], withAdd({"protocol=udp", "remoteport=53"}));
    EXPECT_EQ(calls[5], withAdd({"protocol=tcp", "remoteport=53"}));
    EXPECT_EQ(calls[6], withAdd({"protocol=udp", "localport=68", "remoteport=67"}));
    std::set<std::vector<std::string>> policies(calls.begin() + 7, calls.end());
    EXPECT_EQ(policies, (std::set<std::vector<std::string>>{
                            {"NETSH", "advfirewall", "set", "domainprofile", "firewallpolicy", "blockinbound,blockoutbound"},
                            {"NETSH", "advfirewall", "set", "privateprofile", "firewallpolicy", "allowinbound,blockoutbound"},
                            {"NETSH", "advfirewall", "set", "publicprofile", "firewallpolicy", "allowinbound,blockoutbound"}}));

    // Engaged twice: nothing more.
    w.clearCalls();
    EXPECT_FALSE(w.plat->KillSwitchEngage({"x.exe"}, {}));
    EXPECT_TRUE(w.calls().empty());

    // Release with netsh failing keeps the state file.
    setEnv("ZK_FAKE_EXIT_NETSH", "1");
    setEnv("ZK_FAKE_OUT_NETSH", "  拒绝访问。\r\n");
    Error rel = w.plat->KillSwitchRelease();
    EXPECT_TRUE(rel.text().starts_with("netsh advfirewall set domainprofile: exit status 1 拒绝访问。") ||
                rel.text().find("netsh advfirewall set ") == 0)
        << rel.text();
    EXPECT_NE(rel.text().find("; "), std::string::npos);
    EXPECT_TRUE(w.plat->KillSwitchActive());

    // Then it works: every profile back as it was.
    setEnv("ZK_FAKE_EXIT_NETSH", "");
    w.clearCalls();
    EXPECT_FALSE(w.plat->KillSwitchRelease());
    EXPECT_FALSE(w.plat->KillSwitchActive());
    calls = w.calls();
    ASSERT_EQ(calls.size(), 4u);
    std::set<std::vector<std::string>> restored(calls.begin(), calls.begin() + 3);
    EXPECT_EQ(restored, (std::set<std::vector<std::string>>{
                            {"NETSH", "advfirewall", "set", "domainprofile", "firewallpolicy", "blockinbound,allowoutbound"},
                            {"NETSH", "advfirewall", "set", "privateprofile", "firewallpolicy", "allowinbound,blockoutbound"},
                            {"NETSH", "advfirewall", "set", "publicprofile", "firewallpolicy", "allowinbound,allowoutbound"}}));
    EXPECT_EQ(calls[3][3], "delete");
    EXPECT_FALSE(w.plat->KillSwitchRelease());  // nothing engaged: nothing to do
}

TEST(WinKillSwitch, FirewallOffIsReportedButEverythingIsApplied) {
    World w;
    Firewall fw({{0u, 0u, 0u}, {0u, 0u, 0u}, {0u, 0u, std::nullopt}});
    Error err = w.plat->KillSwitchEngage({"a.exe"}, {});
    EXPECT_EQ(err.text(), "Windows 防火墙处于关闭状态，断线保护无法生效");
    EXPECT_TRUE(w.plat->KillSwitchActive());
    EXPECT_EQ(w.calls().size(), 9u);
    std::string state = test::readFile(w.data("killswitch.json"));
    EXPECT_NE(state.find(R"("profiles":{)"), std::string::npos);
    EXPECT_NE(state.find(R"("at":")"), std::string::npos);
    EXPECT_FALSE(w.plat->KillSwitchRelease());
}

TEST(WinKillSwitch, NetshErrorText) {
    World w;
    setEnv("ZK_FAKE_EXIT_NETSH", "1");
    setEnv("ZK_FAKE_OUT_NETSH", "\r\n  没有与指定标准相匹配的规则。 \r\n");
    EXPECT_EQ(w.plat->netsh({"advfirewall", "firewall", "delete", "rule"}).text(),
              "netsh advfirewall firewall delete: exit status 1 没有与指定标准相匹配的规则。");
    EXPECT_EQ(w.plat->netsh({"x"}).text(), "netsh x: exit status 1 没有与指定标准相匹配的规则。");
}

// ---- Scheduled tasks (schtasks stand-in)

std::string utf16le(const std::string& bytes) {
    std::wstring w;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        w += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return win::narrow(w);
}

TEST(WinTasks, TaskDocumentBytes) {
    std::string doc = taskXML("PC\\A&B <\"x'>", "C:\\Apps & Co\\zelkor.exe", true, "--autostart");
    ASSERT_GE(doc.size(), 2u);
    EXPECT_EQ(doc.substr(0, 2), "\xFF\xFE");
    std::string text = utf16le(doc);
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\" "
                                 "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"));
    EXPECT_NE(text.find("\n  <RegistrationInfo><Description>KestravaVPN 开机自启</Description>"), std::string::npos);
    EXPECT_NE(text.find("<UserId>PC\\A&amp;B &lt;&quot;x'&gt;</UserId><Delay>PT5S</Delay>"), std::string::npos);
    EXPECT_NE(text.find("\n    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n    <Priority>5</Priority>\n  </Settings>\n"),
              std::string::npos);
    EXPECT_NE(text.find("<Command>&quot;C:\\Apps &amp; Co\\zelkor.exe&quot;</Command><Arguments>--autostart</Arguments>"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("\n</Task>\n"));
    std::string open = utf16le(taskXML("PC\\u", "C:\\z.exe", false, ""));
    EXPECT_NE(open.find("\n  <Triggers></Triggers>\n"), std::string::npos);
    EXPECT_NE(open.find("<Arguments></Arguments>"), std::string::npos);
}

TEST(WinTasks, AutostartRegistersQueriesOnceAndReportsFailures) {
    World w;
    setEnv("ZK_FAKE_EXIT_SCHTASKS", "1");
    EXPECT_FALSE(w.plat->Autostart());
    EXPECT_FALSE(w.plat->Autostart());
    auto calls = w.calls();
    ASSERT_EQ(calls.size(), 1u);  // asked once, then cached
    EXPECT_EQ(calls[0], (std::vector<std::string>{"SCHTASKS", "/query", "/tn", "ZELKOR"}));

    setEnv("ZK_FAKE_OUT_SCHTASKS", "错误: 任务 XML 格式不正确。\r\n");
    Error err = w.plat->SetAutostart(true);
    EXPECT_EQ(err.text(), "计划任务创建失败：错误: 任务 XML 格式不正确。");
    EXPECT_FALSE(w.plat->Autostart());
    EXPECT_FALSE(files::exists(w.data("task.xml")));

    setEnv("ZK_FAKE_EXIT_SCHTASKS", "");
    setEnv("ZK_FAKE_OUT_SCHTASKS", "");
    w.clearCalls();
    ASSERT_FALSE(w.plat->SetAutostart(true));
    ASSERT_FALSE(w.plat->SetAutostart(true));
    EXPECT_TRUE(w.plat->Autostart());
    calls = w.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"SCHTASKS", "/create", "/tn", "ZELKOR", "/xml", w.data("task.xml"), "/f"}));
    EXPECT_FALSE(files::exists(w.data("task.xml")));
    std::string sent = utf16le(test::readFile(w.log + ".xml"));
    EXPECT_NE(sent.find("<Arguments>--autostart</Arguments>"), std::string::npos);
    EXPECT_NE(sent.find(xmlEsc(files::selfExe())), std::string::npos);

    w.clearCalls();
    ASSERT_FALSE(w.plat->SetAutostart(false));
    EXPECT_FALSE(w.plat->Autostart());
    EXPECT_EQ(w.calls()[0], (std::vector<std::string>{"SCHTASKS", "/delete", "/tn", "ZELKOR", "/f"}));

    w.clearCalls();
    ASSERT_FALSE(w.plat->RegisterOpenTask());
    w.plat->UnregisterTasks();
    calls = w.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0][3], "ZELKOR-Open");
    EXPECT_EQ(calls[1], (std::vector<std::string>{"SCHTASKS", "/delete", "/tn", "ZELKOR", "/f"}));
    EXPECT_EQ(calls[2], (std::vector<std::string>{"SCHTASKS", "/delete", "/tn", "ZELKOR-Open", "/f"}));
}

// ---- Programs and core processes

struct Running {
    std::unique_ptr<ChildProcess> p;
    Running(const std::string& exe, std::vector<std::string> a, bool noWindow = false) : p(std::make_unique<ChildProcess>()) {
        p->exe = exe;
        p->args = std::move(a);
        if (noWindow) {
            p->hideWindow = true;
            p->creationFlags = CREATE_NO_WINDOW;
        }
        if (Error err = p->start()) throw std::runtime_error(err.text());
    }
    ~Running() {
        if (!p->exited()) TerminateProcess(static_cast<HANDLE>(p->handle()), 0);
    }
};

std::string copyChild(const test::TempDir& dir, const std::string& name) {
    std::string to = dir.file(name);
    CopyFileW(win::wide(files::join(exeDir(), "winplat_child.exe")).c_str(), win::wide(to).c_str(), FALSE);
    return to;
}

TEST(WinPrograms, ListFiltersAndSorts) {
    World w;
    Running a(copyChild(w.dir, "Zk-Beta.exe"), {"ignore"});
    Running b(copyChild(w.dir, "zk-alpha.exe"), {"ignore"});
    Running b2(copyChild(w.dir, "ZK-ALPHA.EXE"), {"ignore"});
    Running hidden(copyChild(w.dir, "SvcHost.exe"), {"ignore"});
    Running core(copyChild(w.dir, "zelkor-core.exe"), {"ignore"});
    std::this_thread::sleep_for(300ms);
    auto list = w.plat->ListProcesses();
    std::vector<std::string> ours;
    for (const auto& p : list) {
        std::string lower = p.Name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(lower, "svchost.exe");
        EXPECT_NE(lower, "zelkor-core.exe");
        EXPECT_TRUE(lower.ends_with(".exe")) << p.Name;
        if (lower.starts_with("zk-")) ours.push_back(p.Name);
    }
    ASSERT_EQ(ours.size(), 2u);  // one row per name, whatever its case
    EXPECT_EQ(ours[1], "Zk-Beta.exe");
    for (size_t i = 1; i < list.size(); ++i) {
        std::string x = list[i - 1].Name, y = list[i].Name;
        for (char& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : y) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_LE(x, y);
    }
}

// The client is a window program without a console of its own, which is
// what lets it attach to the core's; this test program detaches first.
void likeTheClient() { FreeConsole(); }

TEST(WinCore, CtrlCStopsACoreAndTheStubbornOneIsTerminated) {
    likeTheClient();
    World w;
    Running polite(files::join(exeDir(), "winplat_child.exe"), {"exit"}, true);
    std::this_thread::sleep_for(500ms);
    auto start = std::chrono::steady_clock::now();
    w.plat->StopCore(*polite.p);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(polite.p->wait(), 7);  // its own exit code: never forced

    Running stubborn(files::join(exeDir(), "winplat_child.exe"), {"ignore"}, true);
    std::this_thread::sleep_for(500ms);
    start = std::chrono::steady_clock::now();
    w.plat->gracefulStop(static_cast<uint32_t>(stubborn.p->pid()), 1000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(stubborn.p->wait(), 0);

    ChildProcess never;
    start = std::chrono::steady_clock::now();
    w.plat->StopCore(never);  // never started: nothing to do
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(WinCore, StrayCoresAreFoundByNameInAnyCase) {
    likeTheClient();
    World w;
    Running stray(copyChild(w.dir, "ZELKOR-CORE.EXE"), {"exit"}, true);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(winPlat::findPids("zelkor-core.exe").size(), 1u);
    w.plat->KillStrayCores();
    EXPECT_TRUE(stray.p->waitExitFor(0ms) || stray.p->wait() == 7);
    EXPECT_TRUE(winPlat::findPids("zelkor-core.exe").empty());
    w.plat->KillStrayCores();  // none left: returns at once
}

// ---- Network repair

TEST(WinRepair, LinesForEachCase) {
    World w;
    SavedValues saved(HKEY_CURRENT_USER, winreg::kInternetSettings,
                      {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"});
    saved.clear();
    EXPECT_EQ(w.plat->RepairNetwork(),
              (std::vector<std::string>{"已停止残留的核心程序", "已恢复系统代理设置", "已清除 DNS 缓存"}));
    auto calls = w.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"NETSH", "advfirewall", "firewall", "delete", "rule", "name=ZELKOR-KS"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"IPCONFIG", "/flushdns"}));

    // Ours without a backup: switched off, server and bypass gone.
    winreg::setDword(saved.key(), L"ProxyEnable", 1);
    winreg::setStr(saved.key(), L"ProxyServer", kOwnProxy);
    winreg::setStr(saved.key(), L"ProxyOverride", kProxyBypass);
    w.plat->KillSwitchEngage({"a.exe"}, {});  // the firewall may be off here: only the state counts
    ASSERT_TRUE(w.plat->KillSwitchActive());
    setEnv("ZK_FAKE_EXIT_NETSH", "1");
    auto failed = w.plat->RepairNetwork();
    ASSERT_EQ(failed.size(), 4u);
    EXPECT_TRUE(failed[1].starts_with("解除断线保护失败：netsh advfirewall set")) << failed[1];
    EXPECT_TRUE(w.plat->KillSwitchActive());
    ProxyState after = readProxy(saved.key());
    EXPECT_EQ(after.enable, 0u);
    EXPECT_FALSE(after.server);
    EXPECT_FALSE(after.override);

    setEnv("ZK_FAKE_EXIT_NETSH", "");
    EXPECT_EQ(w.plat->RepairNetwork(),
              (std::vector<std::string>{"已停止残留的核心程序", "已解除断线保护（恢复防火墙设置）", "已恢复系统代理设置",
                                        "已清除 DNS 缓存"}));
    EXPECT_FALSE(w.plat->KillSwitchActive());
}

TEST(WinTun, AdapterByNameInAnyCase) {
    // The test script runs this program in a network namespace with a device
    // named ZELKOR that is up (ZK_TEST_TUN=1); elsewhere none exists.
    World w;
    char* want = std::getenv("ZK_TEST_TUN");
    EXPECT_EQ(w.plat->TunUp(), want && std::string(want) == "1");
}

}  // namespace
}  // namespace zk
