// The system proxy: the desktop's proxy settings in GSettings
// (org.gnome.system.proxy and its http, https and socks children), which
// GNOME, GTK and GIO programs and the common browsers follow. The user's own
// values are saved in proxy-backup.json while ours are in place.
#include <gio/gio.h>

#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "plat_linux/linux_platform.h"
#include "plat_linux/linux_util.h"

namespace zk {

using namespace linux_util;

namespace {

constexpr const char* kBase = "org.gnome.system.proxy";
constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 17890;

// What we set. The mode goes last when switching on and when restoring: a
// crash in between never switches on servers the user had left off.
struct Key {
    int schema;  // index into Settings::s: the base schema, http, https, socks
    const char* name;
};
constexpr Key kKeys[] = {{1, "host"}, {1, "port"}, {2, "host"}, {2, "port"}, {3, "host"},
                         {3, "port"}, {0, "ignore-hosts"}, {0, "autoconfig-url"}, {0, "mode"}};

std::string backupName(const Key& k) {
    static const char* prefix[] = {"", "http.", "https.", "socks."};
    return std::string(prefix[k.schema]) + k.name;
}

std::string backupPath(const std::string& dataDir) { return files::join(dataDir, "proxy-backup.json"); }

void unrefSettings(GSettings* s) { g_object_unref(s); }
using UniqueSettings = unique_any<GSettings*, unrefSettings>;
void unrefVariant(GVariant* v) { g_variant_unref(v); }
using UniqueVariant = unique_any<GVariant*, unrefVariant>;

// The four settings objects, opened on a main context of this call's own,
// so that their change signals never reach the desktop's main loop from
// this thread.
class Settings {
public:
    static std::optional<Settings> open() {
        GSettingsSchemaSource* src = g_settings_schema_source_get_default();
        const char* names[] = {kBase, "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                               "org.gnome.system.proxy.socks"};
        for (const char* n : names) {
            GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, n, TRUE) : nullptr;
            if (!schema) return std::nullopt;
            g_settings_schema_unref(schema);
        }
        return std::optional<Settings>(std::in_place, names);
    }
    explicit Settings(const char* const* names) : ctx_(g_main_context_new()) {
        g_main_context_push_thread_default(ctx_);
        for (int i = 0; i < 4; ++i) s[i].reset(g_settings_new(names[i]));
    }
    ~Settings() {
        for (auto& one : s) one.reset();
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    GSettings* at(int i) const { return s[i].get(); }
    std::string str(int i, const char* key) const {
        gchar* v = g_settings_get_string(at(i), key);
        std::string out = v ? v : "";
        g_free(v);
        return out;
    }
    bool ours() const {
        return str(0, "mode") == "manual" && serverOurs();
    }
    bool serverOurs() const {
        return str(1, "host") == kHost && g_settings_get_int(at(1), "port") == kPort;
    }
    void sync() const { g_settings_sync(); }

    UniqueSettings s[4];

private:
    GMainContext* ctx_;
};

// Whether a saved value may go back: a damaged backup must not write a
// value of another type, or outside an enumeration, into the settings.
bool fits(GSettings* s, const char* key, GVariant* v) {
    GSettingsSchema* schema = nullptr;
    g_object_get(s, "settings-schema", &schema, nullptr);
    if (!schema) return false;
    GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
    bool ok = g_variant_is_of_type(v, g_settings_schema_key_get_value_type(k)) &&
              g_settings_schema_key_range_check(k, v);
    g_settings_schema_key_unref(k);
    g_settings_schema_unref(schema);
    return ok;
}

Error noSchema() {
    return Error("这台电脑的桌面没有 GNOME 代理设置（org.gnome.system.proxy），无法自动设置系统代理：请安装 "
                 "gsettings-desktop-schemas，或在浏览器和程序中手动把代理设为 127.0.0.1:17890，或改用全局模式");
}

}  // namespace

Error LinuxPlatform::SetSystemProxy(bool on) {
    if (!opts_.systemChanges) return notSupported("system proxy");
    if (!on) {
        restoreProxy();
        return {};
    }
    std::lock_guard lock(proxyMu_);
    auto gs = Settings::open();
    if (!gs) return noSchema();
    if (!gs->ours()) {
        // Saved before the first change, so a crash from here on leaves
        // what the next restore needs. Values the user never set are saved
        // as null and reset on restore, so they follow the desktop's
        // defaults again.
        json::OJson b;
        b["saved"] = true;
        for (const Key& k : kKeys) {
            UniqueVariant v(g_settings_get_user_value(gs->at(k.schema), k.name));
            if (!v) {
                b[backupName(k)] = nullptr;
                continue;
            }
            gchar* text = g_variant_print(v.get(), TRUE);
            b[backupName(k)] = std::string(text);
            g_free(text);
        }
        if (Error err = files::writeAtomic(backupPath(opts_.dataDir), json::dump(b))) {
            log::line("system proxy: backup not written:", err);
            return Error("无法保存原有的系统代理设置，未开启系统代理");
        }
    }
    for (int i = 1; i <= 3; ++i) {
        g_settings_set_string(gs->at(i), "host", kHost);
        g_settings_set_int(gs->at(i), "port", kPort);
    }
    const char* bypass[] = {"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", nullptr};
    g_settings_set_strv(gs->at(0), "ignore-hosts", bypass);
    g_settings_reset(gs->at(0), "autoconfig-url");
    g_settings_set_string(gs->at(0), "mode", "manual");
    gs->sync();
    if (!gs->ours()) {
        log::line("system proxy: settings did not take");
        return Error("无法设置系统代理");
    }
    return {};
}

void LinuxPlatform::restoreProxy() {
    if (!opts_.systemChanges) return;
    std::lock_guard lock(proxyMu_);
    auto gs = Settings::open();
    if (!gs) return;
    json::Json b;
    bool saved = false;
    if (auto text = files::readAll(backupPath(opts_.dataDir), 1 << 20)) {
        b = json::parse(*text);
        json::readInto(b, "saved", saved);
    }
    if (gs->ours() || (saved && gs->serverOurs())) {
        for (const Key& k : kKeys) {
            // Without a saved value (no backup, or the user had not set
            // it): the desktop's default, which for the mode is "none".
            std::string text;
            UniqueVariant v;
            if (saved && b.is_object() && b.contains(backupName(k)) && b[backupName(k)].is_string()) {
                text = b[backupName(k)].get<std::string>();
                v.reset(g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, nullptr));
            }
            if (v && fits(gs->at(k.schema), k.name, v.get())) g_settings_set_value(gs->at(k.schema), k.name, v.get());
            else g_settings_reset(gs->at(k.schema), k.name);
        }
        gs->sync();
    }
    files::remove(backupPath(opts_.dataDir));
}

bool LinuxPlatform::SystemProxyOurs() {
    if (!opts_.systemChanges) return false;
    std::lock_guard lock(proxyMu_);
    auto gs = Settings::open();
    return gs && gs->ours();
}

}  // namespace zk
