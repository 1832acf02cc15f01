// The Windows platform under Wine: the real registry, DPAPI, process
// snapshots and console control; stand-ins of ours for netsh, schtasks and
// ipconfig (Wine's own answer success to anything).
#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/rand.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/win.h"
#include "net/net.h"
#include "net/settings.h"
#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"
#include "service_fixture.h"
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
    // Declared before log, which takes its path from it: members are built in declaration order,
    // so moving dir below log would use it before it exists.
    test::TempDir dir;
    // Each tool run appends a line here, which calls() reads back; files beside it with .rules,
    // .watch and .xml suffixes hold the other output the tests inspect.
    std::string log = dir.file("tools.log");
    // Held by pointer so the platform can be built in the constructor body, after this test's
    // environment variables are set.
    std::unique_ptr<winPlat> plat;

    World() {
        // The platform derives its data folder from LOCALAPPDATA, so each World gets a private
        // folder under its own temporary directory.
        setEnv("LOCALAPPDATA", dir.path());
        setEnv("ZK_FAKE_LOG", log);
        // setEnv with an empty value removes the variable, so no exit code, output or failing
        // argument set by an earlier test carries over to this one.
        for (const char* t : {"NETSH", "SCHTASKS", "IPCONFIG"}) {
            setEnv((std::string("ZK_FAKE_EXIT_") + t).c_str(), "");
            setEnv((std::string("ZK_FAKE_OUT_") + t).c_str(), "");
            setEnv((std::string("ZK_FAKE_FAIL_ARG_") + t).c_str(), "");
        }
        // The switches for a firewall that ignores policy changes and for recording whether the
        // kill-switch state file exists; only some tests set them.
        setEnv("ZK_FAKE_FIREWALL_STUCK", "");
        setEnv("ZK_FAKE_WATCH", "");
        // Built only now, so the platform sees this test's LOCALAPPDATA from its first call; a
        // test that needs another data location builds a second winPlat itself.
        plat = std::make_unique<winPlat>();
    }
    // A path inside the platform's data folder, e.g. data("device-id") is DataDir() joined with
    // device-id.
    std::string data(const std::string& name) const { return files::join(plat->DataDir(), name); }
    // Each tool run: its name and arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        // After clearCalls the log is gone and the tests then expect no calls, so a missing log is
        // read as empty text.
        std::istringstream in(test::readFile(log));
        std::string line;
        // One line per tool run; fields are split on the 0x1f unit separator, so an argument
        // holding spaces, such as a program path, stays one field.
        while (std::getline(in, line)) {
            std::vector<std::string> parts;
            size_t start = 0;
            for (;;) {
                // With no separator left, substr gets npos as its count and takes the rest of the
                // line, so the last field needs no trailing separator; e.g. "a\x1fb" gives cut 1
                // and "a", then start 2, cut npos and "b".
                size_t cut = line.find('\x1f', start);
                parts.push_back(line.substr(start, cut == std::string::npos ? cut : cut - start));
                if (cut == std::string::npos) break;
                start = cut + 1;
            }
            out.push_back(parts);
        }
        return out;
    }
    // Removing the log restarts the record, so calls() afterwards shows only the runs made since.
    void clearCalls() { files::remove(log); }
    // The names of the stand-in firewall's rules, one a line.
    std::string rules() const { return test::readFile(log + ".rules"); }
};

// Points this program's import of fn (which the code under test, linked
// into it, calls) at another function while the object lives.
class ImportHook {
public:
    // Walks this program's own import directory: for each imported DLL, OriginalFirstThunk lists
    // the imported names and FirstThunk the addresses the loader filled in, entry for entry, so a
    // name found at one index tells which address slot to overwrite.
    ImportHook(const char* fn, void* with) {
        auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        // The descriptor array ends with a zeroed entry, recognised by its Name field being zero.
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            // Each thunk list also ends with a zero entry; names and slots advance together so
            // they stay at the same index.
            for (; names->u1.AddressOfData; ++names, ++slots) {
                // An import by ordinal carries no name to compare with fn, so it is passed over.
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name), fn) != 0) continue;
                // Every matching slot is patched, should fn be imported more than once; each
                // slot's old address is kept for the destructor and for original().
                patched_.emplace_back(&slots->u1.Function, slots->u1.Function);
                set(&slots->u1.Function, reinterpret_cast<ULONG_PTR>(with));
            }
        }
        // With no import of fn nothing would be intercepted and the test would check nothing, so
        // construction fails instead.
        if (patched_.empty()) throw std::runtime_error(std::string("no import of ") + fn);
    }
    // Writes back to every patched slot the address it held before, so later calls reach the real
    // function again.
    ~ImportHook() {
        for (auto& [slot, was] : patched_) set(slot, was);
    }
    // A copy would restore the same slots a second time, after the hook had perhaps been set up
    // again.
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;
    // The first patched slot's former address, the real function; a replacement calls through it
    // to pass the call on. patched_ is never empty here, since the constructor throws when it
    // finds nothing.
    void* original() const { return reinterpret_cast<void*>(patched_[0].second); }

private:
    // Import address tables are normally read-only once loaded, so the page is made writable for
    // this one store and then given back its former protection.
    static void set(ULONG_PTR* slot, ULONG_PTR value) {
        DWORD was = 0;
        VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
        *slot = value;
        VirtualProtect(slot, sizeof *slot, was, &was);
    }
    // Each patched slot's address with the value it held before patching.
    std::vector<std::pair<ULONG_PTR*, ULONG_PTR>> patched_;
};

// Saves registry values and puts them back (or deletes them) afterwards.
class SavedValues {
public:
    // Opens the key, creating it if absent, and records each named value: a first query gets the
    // type and size, a second reads that many bytes. A value that does not exist is recorded as
    // nullopt, so the destructor deletes it rather than writing it.
    SavedValues(HKEY root, std::wstring path, std::vector<std::wstring> names) : root_(root), path_(std::move(path)) {
        RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(), nullptr);
        for (auto& n : names) {
            DWORD type = 0, size = 0;
            std::optional<std::pair<DWORD, std::string>> v;
            if (RegQueryValueExW(key_.get(), n.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
                // The raw bytes are kept whatever the type, so strings, DWORDs and binary values
                // all go back unchanged.
                std::string bytes(size, '\0');
                RegQueryValueExW(key_.get(), n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
                v.emplace(type, bytes);
            }
            saved_.emplace_back(n, v);
        }
    }
    // Values that existed get their saved type and bytes back, the others are deleted. Because an
    // ASSERT failure returns from the test and runs destructors, the machine's registry ends as it
    // began even when a test stops midway.
    ~SavedValues() {
        for (auto& [n, v] : saved_) {
            if (v) RegSetValueExW(key_.get(), n.c_str(), 0, v->first, reinterpret_cast<const BYTE*>(v->second.data()),
                                  static_cast<DWORD>(v->second.size()));
            else RegDeleteValueW(key_.get(), n.c_str());
        }
    }
    // Tests write through this handle, so their changes land on the very key that will be
    // restored.
    HKEY key() const { return key_.get(); }
    // Deletes only the names given to the constructor, so the code under test finds those values
    // absent; any other value in the key is left alone.
    void clear() {
        for (auto& [n, v] : saved_) RegDeleteValueW(key_.get(), n.c_str());
    }

private:
    HKEY root_;
    std::wstring path_;
    // Opened in the constructor body, after root_ and path_ are set by the initializer list.
    winreg::UniqueKey key_;
    // Each name with its saved type and bytes, or nullopt when the value did not exist.
    std::vector<std::pair<std::wstring, std::optional<std::pair<DWORD, std::string>>>> saved_;
};

// Passes no buffer and asks for no type, so any value of any type and size counts as present.
bool hasValue(HKEY k, const wchar_t* name) {
    return RegQueryValueExW(k, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// ---- Data locations and device identity

TEST(WinData, DataFolderAndCore) {
    World w;
    // With LOCALAPPDATA pointing at the temporary folder, the data folder is a subfolder of it,
    // and building the platform has already created it.
    EXPECT_EQ(w.plat->DataDir(), files::join(w.dir.path(), "ZELKOR"));
    EXPECT_TRUE(files::exists(w.plat->DataDir()));
    // The core and the geo files are looked for beside the running program, not in the data
    // folder.
    EXPECT_EQ(w.plat->CorePath(), files::join(exeDir(), "zelkor-core.exe"));
    EXPECT_EQ(w.plat->GeoDir(), exeDir());
    // With LOCALAPPDATA removed, a new platform falls back to a data folder beside the program and
    // creates that as well.
    setEnv("LOCALAPPDATA", "");
    winPlat beside;
    EXPECT_EQ(beside.DataDir(), files::join(exeDir(), "data"));
    EXPECT_TRUE(files::exists(beside.DataDir()));
}

TEST(WinData, DeviceIdentityFromMachineGuidOrTheFallbackFile) {
    World w;
    // The machine's real MachineGuid is saved and put back afterwards, so the test may overwrite
    // it and clear it.
    SavedValues guid(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", {L"MachineGuid"});
    // The expected HWID: SHA-256 of the configured prefix followed by the id, the first 16 bytes
    // of the digest, hex-encoded to 32 characters.
    auto hwidOf = [](const std::string& id) {
        return hexEncode(sha256(net::settings().hwidPrefix + id).substr(0, 16));
    };
    winreg::setStr(guid.key(), L"MachineGuid", "0e3e5b3a-aaaa-4000-8000-000000000001");
    DeviceInfo d = w.plat->Device();
    EXPECT_EQ(d.HWID, hwidOf("0e3e5b3a-aaaa-4000-8000-000000000001"));
    EXPECT_EQ(d.OS, "Windows");
    // Spaces around it and upper case give the same HWID, so the GUID is trimmed and lower-cased
    // before hashing.
    winreg::setStr(guid.key(), L"MachineGuid", "  0E3E5B3A-AAAA-4000-8000-000000000001 ");
    EXPECT_EQ(w.plat->Device().HWID, d.HWID);

    // Without a MachineGuid the platform makes up an id, stores 32 characters in device-id and
    // hashes them; later calls read the file back, and a trailing CRLF in it changes nothing.
    guid.clear();
    std::string first = w.plat->Device().HWID;
    EXPECT_EQ(first.size(), 32u);
    std::string id = test::readFile(w.data("device-id"));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(w.plat->Device().HWID, first);
    test::writeFile(w.data("device-id"), id + "\r\n");
    EXPECT_EQ(w.plat->Device().HWID, first);
}

TEST(WinData, ADeviceIdFileThatHoldsNoIdentityIsReplaced) {
    SavedValues guid(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", {L"MachineGuid"});
    guid.clear();
    auto hwidOf = [](const std::string& id) {
        return hexEncode(sha256(net::settings().hwidPrefix + id).substr(0, 16));
    };
    // Each content must be thrown away and replaced: empty or blank, longer than 64 characters, so
    // large it exceeds any read, all NUL bytes, or bytes that are not visible text.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"only white space", " \r\n"},
        {"65 characters", std::string(65, 'a')},
        {"oversized", std::string(3000, '7')},
        {"larger than ever read", std::string(5000, '7')},
        {"zero bytes of a crash", std::string(32, '\0')},
        {"binary", "\x01\x02\xff\xfe"},
    };
    // A new World per case, so each case starts from an empty data folder.
    for (const auto& c : cases) {
        World w;
        test::writeFile(w.data("device-id"), c.content);
        std::string hwid = w.plat->Device().HWID;
        std::string id = test::readFile(w.data("device-id"));
        // An ASSERT, so the hex check below never runs on a file of the wrong length.
        ASSERT_EQ(id.size(), 32u) << c.name;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name << ": " << id;
        EXPECT_EQ(hwid, hwidOf(id)) << c.name;
        // The new id is written to the file, so a second call reads it back instead of making
        // another.
        EXPECT_EQ(w.plat->Device().HWID, hwid) << c.name << ": kept from now on";
    }
    // One of ours, or any short visible text, is kept as it is.
    for (const std::string& id : {std::string("0123456789abcdef0123456789abcdef"), std::string("Legacy-ID_42"), std::string(64, 'b')}) {
        // Visible text up to 64 characters is kept byte for byte, trailing newline included, and
        // hashed in lower case; 64 characters are kept while the 65 above are replaced.
        World w;
        test::writeFile(w.data("device-id"), id + "\n");
        EXPECT_EQ(w.plat->Device().HWID, hwidOf(lowerAscii(id))) << id;
        EXPECT_EQ(test::readFile(w.data("device-id")), id + "\n");
    }
}

TEST(WinData, ModelFromTheBiosValues) {
    // The real BIOS values are saved and put back, so each case can set or remove them.
    SavedValues bios(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\BIOS",
                     {L"SystemManufacturer", L"SystemProductName"});
    // Each part is trimmed and dropped if nothing is left; the remaining parts are joined with one
    // space, and with none left the model is "PC".
    const struct {
        std::optional<std::string> maker, product;
        std::string model;
    } cases[] = {
        {std::nullopt, std::nullopt, "PC"},
        {"", "", "PC"},
        {"  ", " ", "PC"},
        {std::nullopt, "ThinkPad X1", "ThinkPad X1"},
        {"LENOVO", std::nullopt, "LENOVO"},
        {" LENOVO ", "ThinkPad X1 ", "LENOVO ThinkPad X1"},
        {"Dell Inc.", "XPS 13", "Dell Inc. XPS 13"},
    };
    // One platform for all cases: Device() has to read the BIOS values afresh on each call for the
    // later cases to pass.
    World w;
    for (const auto& c : cases) {
        // Cleared first, so a value set by the previous case does not leak into this one.
        bios.clear();
        if (c.maker) winreg::setStr(bios.key(), L"SystemManufacturer", *c.maker);
        if (c.product) winreg::setStr(bios.key(), L"SystemProductName", *c.product);
        EXPECT_EQ(w.plat->Device().Model, c.model) << c.maker.value_or("(none)") << " / " << c.product.value_or("(none)");
    }
}

TEST(WinData, OsLabelRules) {
    // With 10.0, build 22000 is the first labelled 11 and 21999 the last labelled 10; any older
    // major.minor gets the older-version label. Each label ends with major.minor.build in
    // full-width parentheses.
    EXPECT_EQ(osLabelFor(10, 0, 22000), "Windows 11（10.0.22000）");
    EXPECT_EQ(osLabelFor(10, 0, 21999), "Windows 10（10.0.21999）");
    EXPECT_EQ(osLabelFor(6, 1, 7601), "Windows (旧版本)（6.1.7601）");
    // Only the prefix is checked for the running system, whose version varies from host to host.
    EXPECT_TRUE(World().plat->OSLabel().starts_with("Windows"));
}

// ---- Secret store

TEST(WinSecrets, DpapiRoundTripAndErrors) {
    World w;
    // SaveSecret returns an Error that tests false on success.
    ASSERT_FALSE(w.plat->SaveSecret("selftest", "hello-dpapi"));
    EXPECT_EQ(w.plat->LoadSecret("selftest").valueOr("?"), "hello-dpapi");
    // The plain text must not appear in the file on disk, so the secret is stored encrypted.
    EXPECT_EQ(test::readFile(w.plat->secretPath("selftest")).find("hello-dpapi"), std::string::npos);
    // An empty secret is refused with the text "empty", and the value stored before stays
    // readable.
    EXPECT_EQ(w.plat->SaveSecret("selftest", "").text(), "empty");
    EXPECT_EQ(w.plat->LoadSecret("selftest").valueOr("?"), "hello-dpapi");
    ASSERT_FALSE(w.plat->SaveSecret("selftest", "second"));
    EXPECT_EQ(w.plat->LoadSecret("selftest").valueOr("?"), "second");
    // A missing file and an empty one both report "none"; a file that does not decrypt reports
    // something else, so callers can tell absent from damaged.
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
    // Each field is nullopt when its registry value is absent, so absent can be told apart from
    // zero or an empty string.
    std::optional<uint32_t> enable;
    std::optional<std::string> server, override, autoconfig;
};

// str reports through ok whether the value exists, so an existing empty string becomes "" while a
// missing value stays nullopt.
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

// Writes only the fields present and leaves the others as they are, so on a cleared key it
// produces exactly the given state.
void writeProxy(HKEY k, const ProxyState& s) {
    if (s.enable) winreg::setDword(k, L"ProxyEnable", *s.enable);
    if (s.server) winreg::setStr(k, L"ProxyServer", *s.server);
    if (s.override) winreg::setStr(k, L"ProxyOverride", *s.override);
    if (s.autoconfig) winreg::setStr(k, L"AutoConfigURL", *s.autoconfig);
}

// Compares the optionals themselves, so a missing value differs from an empty one.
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
    // A fresh World per case, so no backup file left by the previous case is found.
    for (const auto& c : cases) {
        World w;
        SavedValues saved(HKEY_CURRENT_USER, winreg::kInternetSettings,
                          {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"});
        // Cleared and then written, so the registry starts exactly as c.user.
        saved.clear();
        writeProxy(saved.key(), c.user);
        ASSERT_FALSE(w.plat->SetSystemProxy(true)) << c.name;
        // While on, the key holds our server and bypass, switched on, with no auto-config value at
        // all.
        ProxyState on = readProxy(saved.key());
        EXPECT_EQ(on.enable, 1u) << c.name;
        EXPECT_EQ(on.server, std::string(kOwnProxy)) << c.name;
        EXPECT_EQ(on.override, std::string(kProxyBypass)) << c.name;
        EXPECT_FALSE(on.autoconfig) << c.name;
        EXPECT_TRUE(w.plat->SystemProxyOurs()) << c.name;
        ASSERT_FALSE(w.plat->SetSystemProxy(true)) << c.name;  // twice: the first backup stays
        ASSERT_FALSE(w.plat->SetSystemProxy(false)) << c.name;
        // After off the registry equals want: the user's values, except that a missing ProxyEnable
        // comes back as 0, and a user's server that is on with no bypass keeps our bypass.
        EXPECT_TRUE(same(readProxy(saved.key()), c.want)) << c.name;
        // Once restored, the backup file is deleted and the proxy no longer counts as ours.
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
    // The backup holds each value, empty when absent, with had_autoconfig to tell a missing script
    // from an empty one.
    EXPECT_EQ(test::readFile(w.data("proxy-backup.json")),
              R"({"saved":true,"enable":0,"server":"","override":"","autoconfig":"","had_autoconfig":false})");
    // Another program took over: nothing changes, the backup goes.
    winreg::setStr(saved.key(), L"ProxyServer", "192.0.2.9:8080");
    // What the registry holds after the other program's change: our switch and bypass, its server.
    // restoreProxy has to leave exactly this.
    const ProxyState other{1u, "192.0.2.9:8080", kProxyBypass, {}};
    // With a server that is not ours, restore drops the backup and writes nothing.
    w.plat->restoreProxy();
    EXPECT_TRUE(same(readProxy(saved.key()), other));
    EXPECT_FALSE(files::exists(w.data("proxy-backup.json")));

    // Switched off by the user, server still ours, backup present: acts,
    // and puts back the other program's proxy, switched on as it was.
    ASSERT_FALSE(w.plat->SetSystemProxy(true));
    // The user switches off while the server is still ours: SystemProxyOurs needs it switched on,
    // yet restore still acts on the backup.
    winreg::setDword(saved.key(), L"ProxyEnable", 0);
    EXPECT_FALSE(w.plat->SystemProxyOurs());
    w.plat->restoreProxy();
    // The second SetSystemProxy(true) backed up the other program's proxy, so restore brings its
    // server back and switches it on, though the user had just switched off.
    EXPECT_TRUE(same(readProxy(saved.key()), other));
    EXPECT_EQ(readProxy(saved.key()).enable, 1u);

    // Near matches of our server do not count as ours: a trailing space, a per-protocol form and a
    // URL form.
    for (const char* almost : {"127.0.0.1:17890 ", "http=127.0.0.1:17890", "http://127.0.0.1:17890"}) {
        winreg::setDword(saved.key(), L"ProxyEnable", 1);
        winreg::setStr(saved.key(), L"ProxyServer", almost);
        EXPECT_FALSE(w.plat->SystemProxyOurs()) << almost;
    }
}

TEST(WinProxy, WithoutABackupTheUsersSettingsStay) {
    World w;
    SavedValues saved(HKEY_CURRENT_USER, winreg::kInternetSettings,
                      {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"});
    saved.clear();
    const ProxyState user{0u, "10.0.0.1:3128", "*.corp;<local>", "http://wpad/wpad.dat"};
    writeProxy(saved.key(), user);
    // A folder where the backup goes: it cannot be written.
    ASSERT_TRUE(std::filesystem::create_directory(files::path(w.data("proxy-backup.json"))));
    // With the backup impossible to write, SetSystemProxy fails before it changes the registry, so
    // all four of the user's values stay.
    EXPECT_EQ(w.plat->SetSystemProxy(true).text(), "无法保存原有的系统代理设置，未开启系统代理");
    EXPECT_TRUE(same(readProxy(saved.key()), user));
    EXPECT_FALSE(w.plat->SystemProxyOurs());
}

// Every registry change the code under test makes, seen just before it is
// made: the state a crash at that moment would leave.
std::function<void()> beforeRegistryChange;
// Globals, because the replacement functions are plain function pointers with no context of their
// own; RegistryWatch sets them.
ImportHook* regSetHook = nullptr;
ImportHook* regDeleteHook = nullptr;

// Replaces RegSetValueExW for the whole program: takes the snapshot first, then passes every
// argument unchanged to the real function.
LONG WINAPI watchedRegSet(HKEY k, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    // The callback runs before the change is made, so it records the registry as a crash at this
    // moment would leave it.
    if (beforeRegistryChange) beforeRegistryChange();
    using Fn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
    return reinterpret_cast<Fn>(regSetHook->original())(k, name, reserved, type, data, size);
}

// The same for deletions, which also change what the proxy looks like.
LONG WINAPI watchedRegDelete(HKEY k, LPCWSTR name) {
    if (beforeRegistryChange) beforeRegistryChange();
    using Fn = LONG(WINAPI*)(HKEY, LPCWSTR);
    return reinterpret_cast<Fn>(regDeleteHook->original())(k, name);
}

// The hooks are members built before the constructor body publishes them. The destructor clears
// the callback before the members are destroyed and the slots put back.
struct RegistryWatch {
    ImportHook set{"RegSetValueExW", reinterpret_cast<void*>(&watchedRegSet)};
    ImportHook del{"RegDeleteValueW", reinterpret_cast<void*>(&watchedRegDelete)};
    explicit RegistryWatch(std::function<void()> f) {
        regSetHook = &set;
        regDeleteHook = &del;
        beforeRegistryChange = std::move(f);
    }
    ~RegistryWatch() { beforeRegistryChange = nullptr; }
};

// Snapshots the proxy before every single registry change, to prove a half-finished switch never
// enables a server the user had left switched off.
TEST(WinProxy, ACrashWhileSwitchingNeverTurnsOnAServerTheUserLeftOff) {
    World w;
    SavedValues saved(HKEY_CURRENT_USER, winreg::kInternetSettings,
                      {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"});
    const struct {
        const char* name;
        ProxyState user;
    } cases[] = {
        {"a server left off", {0u, "10.0.0.1:3128", {}, {}}},
        {"a server left off, with bypass and script", {0u, "10.0.0.1:3128", "*.corp", "http://wpad/wpad.dat"}},
        {"a server of the user's, on", {1u, "10.0.0.1:3128", "*.corp", {}}},
    };
    for (const auto& c : cases) {
        saved.clear();
        writeProxy(saved.key(), c.user);
        std::vector<ProxyState> states;
        // Appends the registry as it stands, before each change and at the chosen points after it.
        auto look = [&] { states.push_back(readProxy(saved.key())); };
        {
            // The block ends the hooks before the last snapshot and before the next case's clear
            // and writeProxy, whose own registry writes go through the same imports and would
            // otherwise be recorded.
            RegistryWatch watch(look);
            ASSERT_FALSE(w.plat->SetSystemProxy(true)) << c.name;
            look();
            ASSERT_TRUE(w.plat->SystemProxyOurs()) << c.name;
            w.plat->restoreProxy();
        }
        look();
        // A floor on the count shows the hooks really caught the platform's changes; with no hits
        // only the explicit snapshots would be here.
        ASSERT_GE(states.size(), 6u) << c.name;
        for (size_t i = 0; i < states.size(); ++i) {
            if (states[i].enable != 1u) continue;
            bool usersOwn = c.user.enable == 1u && states[i].server == c.user.server;
            EXPECT_TRUE(states[i].server == std::string(kOwnProxy) || usersOwn)
                << c.name << ", state " << i << ": switched on with " << states[i].server.value_or("(no server)");
        }
        // The last snapshot, taken after restore, must equal the user's starting state exactly.
        EXPECT_TRUE(same(states.back(), c.user)) << c.name;
    }
}

// Fetches url through WinINet with the system's preconfigured proxy settings and without the
// cache; true only for an HTTP 204 answer.
bool wininetReaches(const std::string& url) {
    HINTERNET inet = InternetOpenW(L"zk-test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!inet) return false;
    HINTERNET req = InternetOpenUrlW(inet, win::wide(url).c_str(), nullptr, 0,
                                     INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    DWORD status = 0, size = sizeof status;
    // HTTP_QUERY_FLAG_NUMBER makes the status come back as a DWORD rather than as text.
    bool ok = req && HttpQueryInfoW(req, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) &&
              status == 204;
    if (req) InternetCloseHandle(req);
    InternetCloseHandle(inet);
    return ok;
}

TEST(WinProxy, TheClientsOwnRequestsIgnoreTheSystemProxy) {
    World w;
    test::Service& svc = test::Service::get();
    SavedValues saved(HKEY_CURRENT_USER, winreg::kInternetSettings,
                      {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"});
    saved.clear();
    // A direct loopback URL to the test service's HTTP port.
    std::string plain = "http://127.0.0.1:" + std::to_string(svc.httpPort()) + "/generate_204";
    ASSERT_TRUE(wininetReaches(plain)) << "no proxy yet";
    // The system proxy at a port where nothing listens, loopback included.
    writeProxy(saved.key(), {1u, "127.0.0.1:" + std::to_string(test::deadPort()), "<-loopback>", {}});
    // WinINet keeps its proxy settings cached; these two options make it read them again.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    ASSERT_FALSE(wininetReaches(plain)) << "a program that follows the system proxy gets nowhere";

    // Default options: both the service's URL and the loopback URL must answer 204, though a
    // client that followed the system proxy would fail on both.
    net::Client client{net::Options{}};
    for (const std::string& url : {svc.url("/generate_204"), plain}) {
        net::Request r;
        r.url = url;
        auto resp = client.Do(r);
        ASSERT_TRUE(resp) << url << ": " << resp.error().text();
        EXPECT_EQ(resp->status, 204) << url;
    }
}

// ---- Kill switch (netsh stand-in)

struct ProfileValues {
    // nullopt leaves the registry value absent.
    std::optional<uint32_t> in, out, enabled;
};

// Sets up the firewall profiles' default actions and enabled flags; the SavedValues put the
// machine's own values back when the Firewall goes away.
struct Firewall {
    std::vector<std::unique_ptr<SavedValues>> profiles;
    // Values come in the order domain, standard, public; the netsh commands in the tests call the
    // standard profile the private one.
    Firewall(std::initializer_list<ProfileValues> values) {
        const wchar_t* names[] = {L"DomainProfile", L"StandardProfile", L"PublicProfile"};
        size_t i = 0;
        for (const auto& v : values) {
            std::wstring path = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\") + names[i++];
            auto s = std::make_unique<SavedValues>(HKEY_LOCAL_MACHINE, path,
                                                   std::vector<std::wstring>{L"DefaultInboundAction", L"DefaultOutboundAction", L"EnableFirewall"});
            // Cleared first, so an omitted field really is absent.
            s->clear();
            if (v.in) winreg::setDword(s->key(), L"DefaultInboundAction", *v.in);
            if (v.out) winreg::setDword(s->key(), L"DefaultOutboundAction", *v.out);
            if (v.enabled) winreg::setDword(s->key(), L"EnableFirewall", *v.enabled);
            profiles.push_back(std::move(s));
        }
    }
    // Each profile's default actions as the registry holds them now,
    // "inbound,outbound" with "-" for a missing value: domain, private, public.
    std::vector<std::string> now() const {
        std::vector<std::string> out;
        for (const auto& p : profiles) {
            // A missing value shows as "-", so e.g. inbound 1 with no outbound gives "1,-".
            auto v = [&](const wchar_t* n) { return hasValue(p->key(), n) ? std::to_string(winreg::num(p->key(), n)) : "-"; };
            out.push_back(v(L"DefaultInboundAction") + "," + v(L"DefaultOutboundAction"));
        }
        return out;
    }
};

using Lines = std::vector<std::string>;
// Commands as the log records them: the tool name in upper case, then its arguments.
const std::vector<std::string> kShowRules{"NETSH", "advfirewall", "firewall", "show", "rule", "name=ZELKOR-KS"};
const std::vector<std::string> kDeleteRules{"NETSH", "advfirewall", "firewall", "delete", "rule", "name=ZELKOR-KS"};

TEST(WinKillSwitch, EngageAndReleaseRunTheCommandsInOrder) {
    World w;
    // The private profile has no inbound value: the firewall blocks then.
    Firewall fw({{1u, 0u, 1u}, {std::nullopt, 1u, 1u}, {0u, 0u, 0u}});
    const std::vector<std::string> add{"NETSH", "advfirewall", "firewall", "add", "rule", "name=ZELKOR-KS",
                                       "dir=out", "action=allow", "enable=yes"};
    // The full add command for one allow rule: the common part followed by this rule's own
    // arguments.
    auto withAdd = [&](std::initializer_list<std::string> more) {
        auto a = add;
        a.insert(a.end(), more);
        return a;
    };
    // Makes netsh record, on each run, whether the kill-switch state file exists: one line of 0 or
    // 1 in the .watch file.
    setEnv("ZK_FAKE_WATCH", w.data("killswitch.json"));
    EXPECT_FALSE(w.plat->KillSwitchActive());
    // The empty program path adds no rule, so two program rules are added; no command carries the
    // address 1.2.3.4.
    Error err = w.plat->KillSwitchEngage({"C:\\Program Files\\KestravaVPN\\zelkor-core.exe", "", "C:\\z\\zelkor.exe"}, {"1.2.3.4"});
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(w.plat->KillSwitchActive());
    // The state file keeps each profile's previous [inbound, outbound]; the missing private
    // inbound is saved as 1, the value the netsh commands turn into blockinbound.
    EXPECT_EQ(json::parse(test::readFile(w.data("killswitch.json")))["profiles"],
              json::parse(R"({"DomainProfile":[1,0],"StandardProfile":[1,1],"PublicProfile":[0,0]})"));
    // Engaged: outbound is 1, block, in every profile, and inbound keeps its value, the missing
    // one now written as 1.
    EXPECT_EQ(fw.now(), (Lines{"1,1", "1,1", "0,1"}));
    auto calls = w.calls();
    // Eleven runs: show, delete, six allow rules and three policy changes.
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(calls[0], kShowRules);
    EXPECT_EQ(calls[1], kDeleteRules);
    EXPECT_EQ(calls[2], withAdd({"program=C:\\Program Files\\KestravaVPN\\zelkor-core.exe"}));
    EXPECT_EQ(calls[3], withAdd({"program=C:\\z\\zelkor.exe"}));
    EXPECT_EQ(calls[4], withAdd({"remoteip=LocalSubnet,127.0.0.0/8"}));
    EXPECT_EQ(calls[5], withAdd({"protocol=udp", "remoteport=53"}));
    EXPECT_EQ(calls[6], withAdd({"protocol=tcp", "remoteport=53"}));
    EXPECT_EQ(calls[7], withAdd({"protocol=udp", "localport=68", "remoteport=67"}));
    // The policy commands are compared as a set, so their order is free, unlike the rule commands
    // before them.
    std::set<std::vector<std::string>> policies(calls.begin() + 8, calls.end());
    EXPECT_EQ(policies, (std::set<std::vector<std::string>>{
                            {"NETSH", "advfirewall", "set", "domainprofile", "firewallpolicy", "blockinbound,blockoutbound"},
                            {"NETSH", "advfirewall", "set", "privateprofile", "firewallpolicy", "blockinbound,blockoutbound"},
                            {"NETSH", "advfirewall", "set", "publicprofile", "firewallpolicy", "allowinbound,blockoutbound"}}));
    // Only the question whether rules of ours exist came before the state
    // file; every command that changes the firewall found it on disk.
    std::string seen = "0\n", rules;
    // One 0 and ten 1s: one line for each of the eleven runs counted above.
    for (int i = 0; i < 10; ++i) seen += "1\n";
    // Six rules under one name, one for each add command.
    for (int i = 0; i < 6; ++i) rules += "ZELKOR-KS\n";
    EXPECT_EQ(test::readFile(w.log + ".watch"), seen);
    // Switched off here, so later netsh runs no longer append to the watch file.
    setEnv("ZK_FAKE_WATCH", "");
    EXPECT_EQ(w.rules(), rules);

    // Engaged twice: nothing more.
    w.clearCalls();
    // Already active: no tool runs at all, whatever programs are given.
    EXPECT_FALSE(w.plat->KillSwitchEngage({"x.exe"}, {}));
    EXPECT_TRUE(w.calls().empty());

    // Release with netsh failing keeps the state file.
    setEnv("ZK_FAKE_EXIT_NETSH", "1");
    setEnv("ZK_FAKE_OUT_NETSH", "  Access is denied.\r\n");
    EXPECT_EQ(w.plat->KillSwitchRelease().text(),
              "netsh advfirewall set domainprofile: exit status 1 Access is denied.; "
              "netsh advfirewall set publicprofile: exit status 1 Access is denied.; "
              "netsh advfirewall set privateprofile: exit status 1 Access is denied.");
    // Nothing was restored, so the state file and the block both stay.
    EXPECT_TRUE(w.plat->KillSwitchActive());
    EXPECT_EQ(fw.now(), (Lines{"1,1", "1,1", "0,1"}));

    // Then it works: every profile back as it was.
    setEnv("ZK_FAKE_EXIT_NETSH", "");
    setEnv("ZK_FAKE_OUT_NETSH", "");
    w.clearCalls();
    EXPECT_FALSE(w.plat->KillSwitchRelease());
    EXPECT_FALSE(w.plat->KillSwitchActive());
    calls = w.calls();
    // Four runs: the three policy restores in any order, then the rule delete last.
    ASSERT_EQ(calls.size(), 4u);
    std::set<std::vector<std::string>> restored(calls.begin(), calls.begin() + 3);
    // Each policy is rebuilt from the saved pair: domain [1,0] gives blockinbound,allowoutbound,
    // public [0,0] allowinbound,allowoutbound, and private [1,1] blocks both ways as before.
    EXPECT_EQ(restored, (std::set<std::vector<std::string>>{
                            {"NETSH", "advfirewall", "set", "domainprofile", "firewallpolicy", "blockinbound,allowoutbound"},
                            {"NETSH", "advfirewall", "set", "privateprofile", "firewallpolicy", "blockinbound,blockoutbound"},
                            {"NETSH", "advfirewall", "set", "publicprofile", "firewallpolicy", "allowinbound,allowoutbound"}}));
    EXPECT_EQ(calls[3], kDeleteRules);
    EXPECT_EQ(fw.now(), (Lines{"1,0", "1,1", "0,0"}));
    EXPECT_EQ(w.rules(), "");
    w.clearCalls();
    EXPECT_FALSE(w.plat->KillSwitchRelease());  // nothing engaged: nothing to do
    EXPECT_TRUE(w.calls().empty());
}

TEST(WinKillSwitch, FirewallOffIsReportedButEverythingIsApplied) {
    World w;
    // Every profile is switched off; the public one has no EnableFirewall value at all.
    Firewall fw({{0u, 0u, 0u}, {0u, 0u, 0u}, {0u, 0u, std::nullopt}});
    // Engage still applies everything and only then returns the firewall-off error, with the state
    // kept for release.
    Error err = w.plat->KillSwitchEngage({"a.exe"}, {});
    EXPECT_EQ(err.text(), "Windows 防火墙处于关闭状态，断线保护无法生效");
    EXPECT_TRUE(w.plat->KillSwitchActive());
    // Ten runs: with one program there is one allow rule fewer than the eleven above.
    EXPECT_EQ(w.calls().size(), 10u);
    EXPECT_EQ(fw.now(), (Lines{"0,1", "0,1", "0,1"}));
    std::string state = test::readFile(w.data("killswitch.json"));
    // Beside the profiles the state file carries an "at" time stamp.
    EXPECT_NE(state.find(R"("profiles":{)"), std::string::npos);
    EXPECT_NE(state.find(R"("at":")"), std::string::npos);
    EXPECT_FALSE(w.plat->KillSwitchRelease());
    EXPECT_EQ(fw.now(), (Lines{"0,0", "0,0", "0,0"}));
}

TEST(WinKillSwitch, FailingCommandsAreJoinedWithTheFirewallOffTextLast) {
    World w;
    Firewall fw({{0u, 0u, 0u}, {0u, 0u, 0u}, {0u, 0u, 0u}});
    // Only netsh runs whose arguments include "add" fail; show, delete and the policy commands
    // succeed.
    setEnv("ZK_FAKE_FAIL_ARG_NETSH", "add");
    setEnv("ZK_FAKE_OUT_NETSH", "Access is denied.\r\n");
    Error err = w.plat->KillSwitchEngage({"a.exe", "b.exe"}, {});
    std::string failed = "netsh advfirewall firewall add: exit status 1 Access is denied.";
    std::string want;
    // Six failed adds, two programs and four fixed rules, each with its error and "; ", then the
    // firewall-off text last.
    for (int i = 0; i < 6; ++i) want += failed + "; ";
    EXPECT_EQ(err.text(), want + "Windows 防火墙处于关闭状态，断线保护无法生效");
    // The policies went through all the same, and the state stays for the release.
    EXPECT_TRUE(w.plat->KillSwitchActive());
    EXPECT_EQ(fw.now(), (Lines{"0,1", "0,1", "0,1"}));
    setEnv("ZK_FAKE_FAIL_ARG_NETSH", "");
    EXPECT_FALSE(w.plat->KillSwitchRelease());
    EXPECT_EQ(fw.now(), (Lines{"0,0", "0,0", "0,0"}));
}

TEST(WinKillSwitch, ADamagedOrUnreadableStateStillGivesTheNetworkBack) {
    const struct {
        const char* name;
        std::optional<std::string> content;  // none: a folder in its place, which cannot be read
    } cases[] = {
        {"empty", ""},
        {"cut short", R"({"profiles":{"DomainProfile":[1,)"},
        {"zero bytes of a crash", std::string(40, '\0')},
        {"not an object", "[]"},
        {"no profiles", R"({"at":"2024-05-01T10:00:00+08:00"})"},
        {"profiles not an object", R"({"profiles":[[1,0]]})"},
        {"a profile we never write", R"({"profiles":{"DomainProfile":[1,0],"OtherProfile":[0,0]}})"},
        {"one number", R"({"profiles":{"PublicProfile":[0]}})"},
        {"texts", R"({"profiles":{"PublicProfile":["0","0"]}})"},
        {"negative", R"({"profiles":{"PublicProfile":[-1,0]}})"},
        {"unreadable", std::nullopt},
    };
    for (const auto& c : cases) {
        World w;
        // As an engage leaves it, and the state file damaged.
        Firewall fw({{1u, 1u, 1u}, {0u, 1u, 1u}, {std::nullopt, 1u, 1u}});
        // Two of our rules in the firewall's rule list, which release has to delete.
        test::writeFile(w.log + ".rules", "ZELKOR-KS\nZELKOR-KS\n");
        std::string state = w.data("killswitch.json");
        if (c.content) test::writeFile(state, *c.content);
        else std::filesystem::create_directory(files::path(state));
        // Anything at the state path, even a folder or damaged content, counts as active.
        ASSERT_TRUE(w.plat->KillSwitchActive()) << c.name;

        // With no usable saved values, release allows outbound in each profile and leaves inbound
        // as the registry holds it; the missing public inbound becomes 1.
        Error err = w.plat->KillSwitchRelease();
        EXPECT_FALSE(err) << c.name << ": " << err.text();
        EXPECT_FALSE(w.plat->KillSwitchActive()) << c.name;
        EXPECT_EQ(fw.now(), (Lines{"1,0", "0,0", "1,0"})) << c.name << ": outbound allowed, inbound as it was";
        EXPECT_EQ(w.rules(), "") << c.name;
    }

    // Locked by another program: the network comes back all the same, and
    // the state stays until it can go.
    World w;
    Firewall fw({{0u, 0u, 1u}, {0u, 0u, 1u}, {0u, 0u, 1u}});
    ASSERT_FALSE(w.plat->KillSwitchEngage({"a.exe"}, {}));
    // Share mode 0 keeps any other open from succeeding, so the platform can neither read nor
    // delete the file while this handle is open.
    HANDLE locked = CreateFileW(win::wide(w.data("killswitch.json")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    // Release reports an error, since the state file cannot be removed, yet the firewall is
    // already restored.
    EXPECT_TRUE(w.plat->KillSwitchRelease());
    EXPECT_EQ(fw.now(), (Lines{"0,0", "0,0", "0,0"}));
    // The file stays, so the switch counts as active until a later release can delete it.
    EXPECT_TRUE(w.plat->KillSwitchActive());
    CloseHandle(locked);
    EXPECT_FALSE(w.plat->KillSwitchRelease());
    EXPECT_FALSE(w.plat->KillSwitchActive());
}

TEST(WinKillSwitch, AfterALostStateOurBlockIsNotTakenForTheUsers) {
    World w;
    Firewall fw({{0u, 0u, 1u}, {1u, 0u, 1u}, {0u, 0u, 1u}});
    ASSERT_FALSE(w.plat->KillSwitchEngage({"a.exe"}, {}));
    // The state file is lost; the firewall still blocks, our rules in place.
    files::remove(w.data("killswitch.json"));
    ASSERT_FALSE(w.plat->KillSwitchActive());
    ASSERT_EQ(fw.now(), (Lines{"0,1", "1,1", "0,1"}));
    // Engaging again must not save our blocking outbound 1 as the user's: the new state records
    // outbound 0 in every profile, while inbound is taken as found.
    ASSERT_FALSE(w.plat->KillSwitchEngage({"a.exe"}, {}));
    EXPECT_EQ(json::parse(test::readFile(w.data("killswitch.json")))["profiles"],
              json::parse(R"({"DomainProfile":[0,0],"StandardProfile":[1,0],"PublicProfile":[0,0]})"));
    ASSERT_FALSE(w.plat->KillSwitchRelease());
    // Release returns outbound to 0 and keeps each profile's inbound.
    EXPECT_EQ(fw.now(), (Lines{"0,0", "1,0", "0,0"}));
    EXPECT_EQ(w.rules(), "");
}

TEST(WinKillSwitch, TheStateStaysUntilTheFirewallIsReallyRestored) {
    World w;
    Firewall fw({{0u, 0u, 1u}, {1u, 0u, 1u}, {0u, 1u, 1u}});
    ASSERT_FALSE(w.plat->KillSwitchEngage({"a.exe"}, {}));
    // netsh answers success, and the policy does not take effect.
    setEnv("ZK_FAKE_FIREWALL_STUCK", "1");
    // Release reads the registry back after netsh: domain and private, saved with outbound 0,
    // still block and are reported; public was saved with outbound 1, which the registry already
    // holds, so it is not.
    EXPECT_EQ(w.plat->KillSwitchRelease().text(), "防火墙设置未能恢复（domainprofile）; 防火墙设置未能恢复（privateprofile）");
    EXPECT_TRUE(w.plat->KillSwitchActive());
    setEnv("ZK_FAKE_FIREWALL_STUCK", "");
    EXPECT_FALSE(w.plat->KillSwitchRelease());
    EXPECT_FALSE(w.plat->KillSwitchActive());
    // Restored for real: outbound 0 where it was 0, and the public profile's saved 1 kept.
    EXPECT_EQ(fw.now(), (Lines{"0,0", "1,0", "0,1"}));
}

TEST(WinKillSwitch, AStrayTemporaryStateFileIsRemoved) {
    World w;
    Firewall fw({{0u, 0u, 1u}, {0u, 0u, 1u}, {0u, 0u, 1u}});
    // A leftover beside the state file, with the .tmp- suffix, holding a cut-off document.
    std::string stray = w.data("killswitch.json.tmp-0a1b2c3d4e5f");
    std::string other = w.data("proxy-backup.json.tmp-0a1b2c3d4e5f");
    test::writeFile(stray, R"({"profiles":{"Dom)");
    // A leftover of the proxy backup, which the kill switch has to leave alone.
    test::writeFile(other, "{");
    // Only the leftover is there, so the switch is not active and release has nothing to restore,
    // yet it deletes the leftover.
    EXPECT_FALSE(w.plat->KillSwitchActive());
    EXPECT_FALSE(w.plat->KillSwitchRelease());
    EXPECT_FALSE(files::exists(stray));
    EXPECT_TRUE(files::exists(other)) << "not the kill switch's";
    // A leftover present when the switch is engaged is removed as well.
    test::writeFile(stray, "");
    ASSERT_FALSE(w.plat->KillSwitchEngage({"a.exe"}, {}));
    EXPECT_FALSE(files::exists(stray));
    EXPECT_FALSE(w.plat->KillSwitchRelease());
}

TEST(WinKillSwitch, NetshErrorText) {
    World w;
    setEnv("ZK_FAKE_EXIT_NETSH", "1");
    // Output with blank lines and spaces around it: the message holds only the trimmed text.
    setEnv("ZK_FAKE_OUT_NETSH", "\r\n  没有与指定标准相匹配的规则。 \r\n");
    // Only the first three arguments go into the message; a single argument is shown as it is.
    EXPECT_EQ(w.plat->netsh({"advfirewall", "firewall", "delete", "rule"}).text(),
              "netsh advfirewall firewall delete: exit status 1 没有与指定标准相匹配的规则。");
    EXPECT_EQ(w.plat->netsh({"x"}).text(), "netsh x: exit status 1 没有与指定标准相匹配的规则。");
}

// ---- Scheduled tasks (schtasks stand-in)

std::string utf16le(const std::string& bytes) {
    // Skips the two-byte byte order mark and any odd final byte, and joins each byte pair low byte
    // first; e.g. 0x41 0x00 gives L'A'.
    std::wstring w;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        w += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return win::narrow(w);
}

TEST(WinTasks, TaskDocumentBytes) {
    // User and path with &, <, > and quotes: &, <, > and the double quote are escaped, the
    // apostrophe is not.
    std::string doc = taskXML("PC\\A&B <\"x'>", "C:\\Apps & Co\\zelkor.exe", true, "--autostart");
    ASSERT_GE(doc.size(), 2u);
    // The document starts with the UTF-16 little-endian byte order mark, matching its declared
    // encoding.
    EXPECT_EQ(doc.substr(0, 2), "\xFF\xFE");
    const std::string settings =
        "  <Settings>\n"
        "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
        "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
        "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
        "    <AllowHardTerminate>true</AllowHardTerminate>\n"
        "    <StartWhenAvailable>false</StartWhenAvailable>\n"
        "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
        "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
        "    <Enabled>true</Enabled>\n"
        "    <Hidden>false</Hidden>\n"
        "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
        "    <Priority>5</Priority>\n"
        "  </Settings>\n";
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
        "  <RegistrationInfo><Description>KestravaVPN 开机自启</Description></RegistrationInfo>\n";
    // With autostart the logon trigger names the user and holds a delay, and the command is
    // quoted, so a path with spaces stays one argument.
    EXPECT_EQ(utf16le(doc),
              head +
                  "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>PC\\A&amp;B &lt;&quot;x'&gt;</UserId>"
                  "<Delay>PT5S</Delay></LogonTrigger></Triggers>\n"
                  "  <Principals><Principal id=\"Author\"><UserId>PC\\A&amp;B &lt;&quot;x'&gt;</UserId>"
                  "<LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n" +
                  settings +
                  "  <Actions Context=\"Author\"><Exec><Command>&quot;C:\\Apps &amp; Co\\zelkor.exe&quot;</Command>"
                  "<Arguments>--autostart</Arguments></Exec></Actions>\n"
                  "</Task>\n");
    // Without autostart the Triggers element is empty; the rest is the same, with empty Arguments.
    EXPECT_EQ(utf16le(taskXML("PC\\u", "C:\\z.exe", false, "")),
              head +
                  "  <Triggers></Triggers>\n"
                  "  <Principals><Principal id=\"Author\"><UserId>PC\\u</UserId>"
                  "<LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n" +
                  settings +
                  "  <Actions Context=\"Author\"><Exec><Command>&quot;C:\\z.exe&quot;</Command>"
                  "<Arguments></Arguments></Exec></Actions>\n"
                  "</Task>\n");
}

TEST(WinTasks, AutostartRegistersQueriesOnceAndReportsFailures) {
    World w;
    // schtasks fails, so the query answers that no task exists.
    setEnv("ZK_FAKE_EXIT_SCHTASKS", "1");
    EXPECT_FALSE(w.plat->Autostart());
    EXPECT_FALSE(w.plat->Autostart());
    auto calls = w.calls();
    ASSERT_EQ(calls.size(), 1u);  // asked once, then cached
    EXPECT_EQ(calls[0], (std::vector<std::string>{"SCHTASKS", "/query", "/tn", "ZELKOR"}));

    // A failing exit with error output: the message is a fixed prefix followed by the trimmed
    // output.
    setEnv("ZK_FAKE_OUT_SCHTASKS", "错误: 任务 XML 格式不正确。\r\n");
    Error err = w.plat->SetAutostart(true);
    EXPECT_EQ(err.text(), "计划任务创建失败：错误: 任务 XML 格式不正确。");
    EXPECT_FALSE(w.plat->Autostart());
    // The temporary task.xml handed to schtasks is deleted even when creation fails.
    EXPECT_FALSE(files::exists(w.data("task.xml")));

    setEnv("ZK_FAKE_EXIT_SCHTASKS", "");
    setEnv("ZK_FAKE_OUT_SCHTASKS", "");
    w.clearCalls();
    // Two successful enables, each creating with /f so an existing task is replaced; Autostart
    // runs no query after them, as the count of two runs shows.
    ASSERT_FALSE(w.plat->SetAutostart(true));
    ASSERT_FALSE(w.plat->SetAutostart(true));
    EXPECT_TRUE(w.plat->Autostart());
    calls = w.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"SCHTASKS", "/create", "/tn", "ZELKOR", "/xml", w.data("task.xml"), "/f"}));
    EXPECT_FALSE(files::exists(w.data("task.xml")));
    // schtasks copies the document it was given into the .xml file beside the log, since task.xml
    // itself is gone by now.
    std::string sent = utf16le(test::readFile(w.log + ".xml"));
    EXPECT_NE(sent.find("<Arguments>--autostart</Arguments>"), std::string::npos);
    // The command names this very program, escaped as in the document.
    EXPECT_NE(sent.find(xmlEsc(files::selfExe())), std::string::npos);

    w.clearCalls();
    ASSERT_FALSE(w.plat->SetAutostart(false));
    EXPECT_FALSE(w.plat->Autostart());
    EXPECT_EQ(w.calls()[0], (std::vector<std::string>{"SCHTASKS", "/delete", "/tn", "ZELKOR", "/f"}));

    w.clearCalls();
    // A second task, whose name is the first one's with a suffix; UnregisterTasks deletes both,
    // the autostart task first, even though autostart is already off.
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
    // Starts exe with the given arguments and throws on failure, so the test stops at once;
    // noWindow hides the window and gives the child a console without one.
    Running(const std::string& exe, std::vector<std::string> a, bool noWindow = false) : p(std::make_unique<ChildProcess>()) {
        p->exe = exe;
        p->args = std::move(a);
        if (noWindow) {
            p->hideWindow = true;
            p->creationFlags = CREATE_NO_WINDOW;
        }
        if (Error err = p->start()) throw std::runtime_error(err.text());
    }
    // Kills the child only if it still runs; waiting for it lets its copied executable be deleted
    // along with the temporary folder.
    ~Running() {
        if (!p->exited()) TerminateProcess(static_cast<HANDLE>(p->handle()), 0);
        p->wait();  // its file can go once it has ended
    }
};

// Copies the test child program under a new name, since the process list shows executable names;
// an existing file is overwritten.
std::string copyChild(const std::string& dir, const std::string& name) {
    std::string to = files::join(dir, name);
    CopyFileW(win::wide(files::join(exeDir(), "winplat_child.exe")).c_str(), win::wide(to).c_str(), FALSE);
    return to;
}

TEST(WinPrograms, ListFiltersAndSorts) {
    World w;
    Running a(copyChild(w.dir.path(), "Zk-Beta.exe"), {"ignore"});
    Running b(copyChild(w.dir.path(), "zk-alpha.exe"), {"ignore"});
    // The same name again, apart from case.
    Running b2(copyChild(w.dir.path(), "ZK-ALPHA.EXE"), {"ignore"});
    // Left out of the list by name, as is the core.
    Running hidden(copyChild(w.dir.path(), "SvcHost.exe"), {"ignore"});
    Running core(copyChild(w.dir.path(), "zelkor-core.exe"), {"ignore"});
    // Time for the new processes to show in a snapshot.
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
    // Sorted by name ignoring case: zk-alpha comes before Zk-Beta, so Beta is second.
    EXPECT_EQ(ours[1], "Zk-Beta.exe");
    for (const auto& p : list) {
        if (p.Name == "Zk-Beta.exe") {
            // Paths compared ignoring case.
            EXPECT_EQ(lowerAscii(p.Path), lowerAscii(a.p->exe));
        }
    }
    // The whole list is in case-insensitive order by name.
    for (size_t i = 1; i < list.size(); ++i) {
        std::string x = list[i - 1].Name, y = list[i].Name;
        for (char& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : y) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_LE(x, y);
    }
}

TEST(WinPrograms, PathsAndProgramsUnderTheWindowsFolder) {
    World w;
    // Wine's C:\\windows\\temp: a folder under C:\\Windows that a test may write.
    std::string sysDir = "C:\\WINDOWS\\Temp\\zk-" + randHex(4);
    ASSERT_TRUE(CreateDirectoryW(win::wide(sysDir).c_str(), nullptr));
    {
        // The ones under C:\\Windows start first, so they come first in the snapshot.
        Running gammaSys(copyChild(sysDir, "zk-gamma.exe"), {"ignore"});
        Running deltaSys(copyChild(sysDir, "zk-delta.exe"), {"ignore"});
        // The pause puts both programs under the Windows folder ahead of the other one in the
        // snapshot.
        std::this_thread::sleep_for(300ms);
        std::string elsewhere = copyChild(w.dir.path(), "Zk-Gamma.exe");
        Running gamma(elsewhere, {"ignore"});
        std::this_thread::sleep_for(300ms);

        std::map<std::string, std::string> ours;  // lower-case name, path
        for (const auto& p : w.plat->ListProcesses())
            if (lowerAscii(p.Name).starts_with("zk-")) ours[lowerAscii(p.Name)] = p.Path;
        // Programs under the Windows folder are left out: zk-delta is missing, and zk-gamma
        // appears once, with the path outside the Windows folder, though the one under Windows
        // started earlier.
        EXPECT_EQ(ours, (std::map<std::string, std::string>{{"zk-gamma.exe", elsewhere}}));
    }
    std::error_code ec;
    // Removed after the block has ended the processes; an error is ignored through ec.
    std::filesystem::remove_all(files::path(sysDir), ec);
}

// The client is a window program without a console of its own, which is
// what lets it attach to the core's; this test program detaches first.
void likeTheClient() { FreeConsole(); }

TEST(WinCore, CtrlCStopsACoreAndTheStubbornOneIsTerminated) {
    likeTheClient();
    World w;
    // With "exit" the child ends with its own code 7 on a console Ctrl+C; with "ignore" it keeps
    // running.
    Running polite(files::join(exeDir(), "winplat_child.exe"), {"exit"}, true);
    std::this_thread::sleep_for(500ms);
    auto start = std::chrono::steady_clock::now();
    w.plat->StopCore(*polite.p);
    // Well under the time a forced stop would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(polite.p->wait(), 7);  // its own exit code: never forced

    Running stubborn(files::join(exeDir(), "winplat_child.exe"), {"ignore"}, true);
    std::this_thread::sleep_for(500ms);
    start = std::chrono::steady_clock::now();
    // Waits 1000 ms for a graceful exit, then terminates: the time taken is at least about that
    // wait, and the exit code 0 rather than the child's own 7 shows the process was terminated.
    w.plat->gracefulStop(static_cast<uint32_t>(stubborn.p->pid()), 1000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(stubborn.p->wait(), 0);

    // A ChildProcess that was never started.
    ChildProcess never;
    start = std::chrono::steady_clock::now();
    w.plat->StopCore(never);  // never started: nothing to do
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(WinCore, StrayCoresAreFoundByNameInAnyCase) {
    likeTheClient();
    World w;
    // An upper-case file name; the lower-case lookup must still find it.
    Running stray(copyChild(w.dir.path(), "ZELKOR-CORE.EXE"), {"exit"}, true);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(winPlat::findPids("zelkor-core.exe").size(), 1u);
    w.plat->KillStrayCores();
    // Gone already, or ended with its own code 7 when waited on, so a console event stopped it
    // rather than termination.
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
    Firewall fw({{1u, 0u, 1u}, {0u, 0u, 1u}, {0u, 0u, 1u}});
    // The reports for a clean machine and for one where the kill switch was released; the release
    // line is second.
    const Lines nothing{"已停止残留的核心程序", "已恢复系统代理设置", "已清除 DNS 缓存"};
    const Lines released{"已停止残留的核心程序", "已解除断线保护（恢复防火墙设置）", "已恢复系统代理设置", "已清除 DNS 缓存"};
    // A clean machine: repair only asks netsh about our rules and flushes DNS; no proxy or policy
    // command runs.
    EXPECT_EQ(w.plat->RepairNetwork(), nothing);
    auto calls = w.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], kShowRules);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"IPCONFIG", "/flushdns"}));

    // Ours without a backup: switched off, server and bypass gone.
    winreg::setDword(saved.key(), L"ProxyEnable", 1);
    // Our proxy with no backup file: repair cannot know the user's values, so it switches off and
    // removes server and bypass.
    winreg::setStr(saved.key(), L"ProxyServer", kOwnProxy);
    winreg::setStr(saved.key(), L"ProxyOverride", kProxyBypass);
    ASSERT_FALSE(w.plat->KillSwitchEngage({"a.exe"}, {}));
    // netsh fails, so the release line reports the error and the switch stays active, while the
    // proxy part still runs.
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
    EXPECT_EQ(w.plat->RepairNetwork(), released);
    EXPECT_FALSE(w.plat->KillSwitchActive());
    EXPECT_EQ(fw.now(), (Lines{"1,0", "0,0", "0,0"}));

    // Engaged, and the state file lost: our rules tell, and the network comes back.
    ASSERT_FALSE(w.plat->KillSwitchEngage({"a.exe"}, {}));
    // A lost state file does not hide the switch: repair finds our rules through the show command
    // and releases.
    files::remove(w.data("killswitch.json"));
    EXPECT_EQ(w.plat->RepairNetwork(), released);
    EXPECT_EQ(fw.now(), (Lines{"1,0", "0,0", "0,0"}));
    EXPECT_EQ(w.rules(), "");
    // A second repair finds nothing left to release.
    EXPECT_EQ(w.plat->RepairNetwork(), nothing);

    // A state file that cannot be read: not reported as released while the
    // firewall still blocks.
    ASSERT_FALSE(w.plat->KillSwitchEngage({"a.exe"}, {}));
    files::remove(w.data("killswitch.json"));
    // A folder in place of the state file, so it cannot be read.
    std::filesystem::create_directory(files::path(w.data("killswitch.json")));
    setEnv("ZK_FAKE_FIREWALL_STUCK", "1");
    // With the firewall ignoring changes, all three profiles are reported, public included, since
    // without saved values every profile is expected to allow outbound.
    Lines stuck = w.plat->RepairNetwork();
    ASSERT_EQ(stuck.size(), 4u);
    EXPECT_EQ(stuck[1], "解除断线保护失败：防火墙设置未能恢复（domainprofile）; 防火墙设置未能恢复（privateprofile）; "
                        "防火墙设置未能恢复（publicprofile）");
    EXPECT_TRUE(w.plat->KillSwitchActive());
    setEnv("ZK_FAKE_FIREWALL_STUCK", "");
    EXPECT_EQ(w.plat->RepairNetwork(), released);
    EXPECT_EQ(fw.now(), (Lines{"1,0", "0,0", "0,0"}));
    EXPECT_FALSE(w.plat->KillSwitchActive());
}

// ---- The file dialog and links: COM on the calling thread

// How the calling thread stands with COM: "sta", "mta" or "none".
std::string apartment() {
    // Tries to join a single-threaded apartment: RPC_E_CHANGED_MODE means the thread is already
    // multithreaded, S_FALSE that it already was single-threaded, S_OK that it had no COM, and the
    // CoUninitialize then undoes this probe so the thread is left as found.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (hr == RPC_E_CHANGED_MODE) return "mta";
    if (SUCCEEDED(hr)) CoUninitialize();
    return hr == S_FALSE ? "sta" : "none";
}

// Filled by the replacement dialog and shell functions and reset for each thread case.
struct ShellSeen {
    std::vector<std::string> apartments;  // one per dialog or link, in order
    // Whole copies of the structure, for the field checks after the loop.
    std::vector<OPENFILENAMEW> dialogs;
    std::vector<std::wstring> titles, links;
} shellSeen;

// Records the apartment and arguments, then answers FALSE as a cancelled dialog does, so BrowseExe
// returns an empty path.
BOOL WINAPI fakeOpenDialog(OPENFILENAMEW* ofn) {
    shellSeen.apartments.push_back(apartment());
    shellSeen.dialogs.push_back(*ofn);
    shellSeen.titles.push_back(ofn->lpstrTitle ? ofn->lpstrTitle : L"");
    return FALSE;  // cancelled
}

// Records verb, file, " +" when parameters or a folder are passed, and the show value; 42 is above
// 32, which callers of ShellExecuteW take as success.
HINSTANCE WINAPI fakeShellExecute(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR params, LPCWSTR dir, INT show) {
    shellSeen.apartments.push_back(apartment());
    shellSeen.links.push_back(std::wstring(verb) + L" " + file + (params || dir ? L" +" : L"") + L" " +
                              std::to_wstring(show));
    return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));
}

TEST(WinShell, DialogAndLinksRunWithASingleThreadedApartment) {
    World w;
    // Both hooks stay for the whole test and are undone as it ends.
    ImportHook dialog("GetOpenFileNameW", reinterpret_cast<void*>(&fakeOpenDialog));
    ImportHook shell("ShellExecuteW", reinterpret_cast<void*>(&fakeShellExecute));
    const struct {
        const char* name;
        std::optional<DWORD> init;  // none: no COM at all, as on a UI call's task
        std::string own;
    } threads[] = {
        {"a thread without COM", std::nullopt, "none"},
        {"a thread of the multithreaded apartment", COINIT_MULTITHREADED, "mta"},
        {"a single-threaded apartment", COINIT_APARTMENTTHREADED, "sta"},
    };
    for (const auto& t : threads) {
        shellSeen = {};
        std::string path = "?", before, after;
        // A thread of its own per case, so each starts with no COM and then takes the apartment
        // the case asks for.
        std::thread([&] {
            if (t.init) CoInitializeEx(nullptr, *t.init);
            before = apartment();
            path = w.plat->BrowseExe();
            w.plat->OpenURL("https://example.com/帮助");
            after = apartment();
            if (t.init) CoUninitialize();
        }).join();
        EXPECT_EQ(before, t.own) << t.name;
        EXPECT_EQ(path, "") << t.name;
        // Each call ran in a single-threaded apartment whatever the caller had; from a
        // multithreaded thread that is only possible on another thread.
        EXPECT_EQ(shellSeen.apartments, (std::vector<std::string>{"sta", "sta"})) << t.name;
        EXPECT_EQ(after, t.own) << t.name << ": the caller's own COM is left as it was";
        ASSERT_EQ(shellSeen.links.size(), 1u) << t.name;
        // No parameters or folder were passed, and the show value 1 is SW_SHOWNORMAL.
        EXPECT_EQ(shellSeen.links[0], L"open https://example.com/帮助 1") << t.name;
    }
    // shellSeen is reset for each case, so these checks see the last case's dialog.
    ASSERT_EQ(shellSeen.dialogs.size(), 1u);
    const OPENFILENAMEW& d = shellSeen.dialogs[0];
    EXPECT_EQ(d.lStructSize, 152u);
    EXPECT_EQ(d.Flags, 0x81804u);
    EXPECT_EQ(d.nFilterIndex, 1u);
    EXPECT_EQ(d.nMaxFile, 1024u);
    EXPECT_EQ(std::wstring(d.lpstrFilter, 20), std::wstring(L"程序 (*.exe)\0*.exe\0\0", 20));
    EXPECT_EQ(shellSeen.titles[0], L"选择要走 VPN 的程序");
}

// ---- TUN adapter

// Asks the test script's helper to change devices: lines "<name> up|down".
bool setDevices(const std::string& lines) {
    // Wine's Z: drive reaches the host's file system, so the host folder in ZK_TUN_CTL is read
    // through it.
    std::string ctl = "Z:" + test::envVar("ZK_TUN_CTL");
    std::string want = files::join(ctl, "want"), done = files::join(ctl, "done");
    // Written under a temporary name and then renamed, so the helper never reads a half-written
    // request.
    test::writeFile(want + ".tmp", lines);
    std::filesystem::rename(files::path(want + ".tmp"), files::path(want));
    // Polls every 50 ms, up to 200 times, about 10 seconds; success means the done file appeared
    // and removing it reported no error.
    for (int i = 0; i < 200; ++i) {
        if (files::exists(done)) return !files::remove(done);
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(WinTun, AdapterByNameInAnyCaseAndOnlyWhenUp) {
    World w;
    // Without the script's network setup, TunUp must report down and the rest is skipped.
    if (test::envVar("ZK_TEST_TUN") != "1") {
        EXPECT_FALSE(w.plat->TunUp());
        GTEST_SKIP() << "no network namespace with a ZELKOR device (the test script makes one)";
    }
    const struct {
        const char* devices;
        bool up;
    } steps[] = {
        {"ZELKOR up\n", true},
        {"ZELKOR down\n", false},
        {"zelkor up\n", true},
        {"zelkor down\n", false},
        {"ZELKOR up\n", true},
    };
    // The adapter name matches in any case, and only a device that is up counts.
    for (const auto& s : steps) {
        ASSERT_TRUE(setDevices(s.devices)) << s.devices;
        EXPECT_EQ(w.plat->TunUp(), s.up) << "after " << s.devices;
    }
}

}  // namespace
}  // namespace zk
