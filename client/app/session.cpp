// The login session and the subscription refresh.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "base/log.h"
#include "base/strings.h"
#include "sub/sub.h"

namespace zk {

namespace {

constexpr auto kAccountCache = std::chrono::minutes(5);

}  // namespace

Error App::Login(const std::string& email, const std::string& password) {
    std::string addr = trimSpace(email);
    if (addr.empty() || password.empty()) return Error("请输入邮箱和密码");
    auto token = api::apiLogin(addr, password);
    if (!token) return token.error();
    {
        // Ordered with a logout's deletion, so a stored token always
        // belongs to the session in memory.
        std::lock_guard side(sideMu);
        {
            std::lock_guard lock(mu);
            tok = *token;
            S.Email = lowerAscii(addr);
            save();
        }
        P.SaveSecret("token", *token);  // a failure only costs the session at the next start
    }
    log::line("login ok");
    return {};
}

void App::Logout() { endSession(nullptr); }

void App::endSession(const std::string* only) {
    auto stale = [&] {
        std::lock_guard lock(mu);
        return only && tok != *only;
    };
    // A session found expired may have been replaced by a new login
    // meanwhile: that one stays. The token goes in the same turn as the
    // tunnel, so no connect lands in between with the old session.
    std::lock_guard order(turnMu);
    if (stale()) return;
    disconnectLocked();
    std::string old;
    {
        std::lock_guard side(sideMu);
        {
            std::lock_guard lock(mu);
            if (only && tok != *only) return;
            old = std::move(tok);
            tok.clear();
            me.reset();
            proxies = std::make_shared<const std::vector<yaml::Node>>();
            delays = std::make_shared<const std::map<std::string, int64_t>>();
            rows = std::make_shared<const std::vector<NodeView>>();
        }
        P.DeleteSecret("token");
        P.DeleteSecret("sub-cache");
    }
    if (!old.empty()) {
        // Nobody waits for it: logging out works offline.
        tasks.spawn([old] { api::apiLogout(old); });
    }
}

Result<api::MeResp> App::Account(bool force) {
    std::string token;
    {
        std::lock_guard lock(mu);
        if (!force && me && std::chrono::steady_clock::now() - meAt < kAccountCache) return *me;
        token = tok;
    }
    auto r = api::apiMe(token);
    if (!r) {
        if (r.error().is(ErrKind::SessionExpired)) endSession(&token);
        return r.error();
    }
    std::lock_guard lock(mu);
    if (tok != token) return Error("请先登录");  // logged out meanwhile: the record is not kept
    me = *r;
    meAt = std::chrono::steady_clock::now();
    return *r;
}

Error App::RefreshSub() {
    std::string token;
    bool on;
    {
        std::lock_guard lock(mu);
        token = tok;
        on = state == "on";
    }
    // Stores a list for this session only: after a logout or a new login
    // nothing of the old account is kept, in memory or in the cache.
    auto keep = [&](ProxyList list, const std::string* cache) {
        {
            std::lock_guard side(sideMu);
            {
                std::lock_guard lock(mu);
                if (token.empty() || tok != token) return false;
                proxies = list;
            }
            if (cache && !cache->empty()) P.SaveSecret("sub-cache", *cache);
        }
        rebuildRows();
        return true;
    };

    sub::FetchOutcome got;
    auto url = api::apiSubURL(token);
    if (!url) {
        if (url.error().is(ErrKind::SessionExpired)) {
            endSession(&token);
            return url.error();
        }
        got.err = url.error();
    } else {
        DeviceInfo d = P.Device();
        got = sub::fetchSubscription(*url, false, d.HWID, d.OS, d.OSVersion, d.Model);
        bool limit = got.result && got.result->DeviceLimitHit;
        if (got.err && on && !limit) {
            // The direct line may be what is broken: try once through our core.
            d = P.Device();
            got = sub::fetchSubscription(*url, true, d.HWID, d.OS, d.OSVersion, d.Model);
        }
    }

    if (got.err) {
        bool limit = got.result && got.result->DeviceLimitHit;
        if (!limit && got.err.text().find("到期") == std::string::npos) {
            if (auto cached = P.LoadSecret("sub-cache")) {
                auto list = sub::decodeCache(*cached);
                if (list && !list->empty()) {
                    if (!keep(std::make_shared<const std::vector<yaml::Node>>(std::move(*list)), nullptr))
                        return Error("请先登录");
                    log::line("sub fetch failed, using cache:", got.err);
                    return {};
                }
            }
        }
        return got.err;
    }

    auto list = std::make_shared<const std::vector<yaml::Node>>(std::move(got.result->Proxies));
    if (!keep(list, &got.result->Cache)) {
        log::line("sub dropped: the session ended meanwhile");
        return Error("请先登录");
    }
    log::line("sub ok:", std::to_string(list->size()), "nodes");
    return {};
}

}  // namespace zk
