/*
 * Talks to the account service over HTTPS. Each endpoint wrapper builds its request through
 * apiCall, which sends it on one process-wide client and hands the status and body to readAnswer.
 * readAnswer turns the common JSON envelope into a CallResult, and the wrapper then pulls its own
 * fields out of the decoded answer. readMe and toJson convert the account record between the
 * service's JSON and MeResp, keeping "absent" apart from "empty". The only state is the static
 * client, built on first use.
 */
#include "api/api.h"

#include "app/version.h"
#include "net/net.h"
#include "net/settings.h"

namespace zk::api {

// The message is the user-facing text; callers tell it apart from other failures by its kind, not
// by its wording.
const Error errSessionExpired("登录已过期，请重新登录", ErrKind::SessionExpired);

namespace {

constexpr size_t kMaxBody = 1 << 20;

// A function-local static, so it is built on the first call, and the language makes that first
// construction thread-safe.
net::Client& sharedClient() {
    // One client for the process: kept-alive connections are reused, and it
    // never goes through a proxy (the system proxy may point at our own core).
    static net::Client c(net::Options{std::chrono::seconds(20), "", kMaxBody + 1, true});
    return c;
}

// For example, a 503 with no "message" in the body becomes this text with "503" in the brackets.
std::string fmtStatus(int status) { return "服务器返回错误（" + std::to_string(status) + "）"; }

}  // namespace

MeResp readMe(const json::Json& j) {
    MeResp m;
    json::readInto(j, "email", m.Email);
    // A default Json stands in when there is no object "plan", so the reads below never index a
    // missing key.
    const json::Json plan = j.is_object() && j.contains("plan") ? j["plan"] : json::Json();
    api::Plan& p = m.Plan;
    json::readInto(plan, "active", p.Active);
    json::readInto(plan, "status", p.Status);
    if (plan.is_object()) {
        // ExpireAt and DeviceLimit are set only for a string or an integer; otherwise they stay
        // empty and toJson writes null.
        if (auto it = plan.find("expireAt"); it != plan.end() && it->is_string())
            p.ExpireAt = it->get<std::string>();
        if (auto it = plan.find("deviceLimit"); it != plan.end() && it->is_number_integer())
            p.DeviceLimit = it->get<int64_t>();
        // An empty array still engages Devices as an empty vector, which stays distinct from an
        // absent list (null on output).
        if (auto it = plan.find("devices"); it != plan.end() && it->is_array()) {
            p.Devices.emplace();
            for (const auto& d : *it) {
                DeviceRec r;
                json::readInto(d, "platform", r.Platform);
                json::readInto(d, "model", r.Model);
                p.Devices->push_back(std::move(r));
            }
        }
    }
    json::readInto(plan, "trafficUsed", p.TrafficUsed);
    json::readInto(plan, "trafficLimit", p.TrafficLimit);
    return m;
}

json::OJson toJson(const MeResp& m) {
    json::OJson plan;
    plan["active"] = m.Plan.Active;
    plan["status"] = m.Plan.Status;
    // Each optional field becomes null when empty, so readMe on this output restores the same
    // empty and engaged states.
    plan["expireAt"] = m.Plan.ExpireAt ? json::OJson(*m.Plan.ExpireAt) : json::OJson(nullptr);
    plan["trafficUsed"] = m.Plan.TrafficUsed;
    plan["trafficLimit"] = m.Plan.TrafficLimit;
    plan["deviceLimit"] = m.Plan.DeviceLimit ? json::OJson(*m.Plan.DeviceLimit) : json::OJson(nullptr);
    if (m.Plan.Devices) {
        plan["devices"] = json::OJson::array();
        for (const auto& d : *m.Plan.Devices)
            plan["devices"].push_back(json::OJson{{"platform", d.Platform}, {"model", d.Model}});
    } else {
        plan["devices"] = nullptr;
    }
    json::OJson j;
    j["email"] = m.Email;
    j["plan"] = plan;
    return j;
}

CallResult apiCall(const std::string& method, const std::string& path, const std::string& token,
                   const std::map<std::string, std::string>* body, json::Json* out) {
    net::Request req;
    req.method = method;
    // The path may carry a query, as apiLatest's does, because it is appended after "/api" as it
    // stands.
    req.url = "https://" + net::settings().serviceHost + "/api" + path;
    if (body) {
        json::Json j = json::Json::object();  // members in key order
        for (const auto& [k, v] : *body) j[k] = v;
        req.withBody(json::dump(j));
    }
    req.header("Content-Type", "application/json");
    req.header("User-Agent", "ZELKOR-Windows/" + std::string(clientVersion));
    // Calls without a token send no Authorization header, and readAnswer then does not read their
    // 401 as an expired session.
    if (!token.empty()) req.header("Authorization", "Bearer " + token);

    auto resp = sharedClient().Do(req);
    // Status 0 tells callers that no answer arrived at all, as opposed to an error answer.
    if (!resp) return {0, Error("连不上服务器，请检查网络后重试")};
    // Read errors are ignored: whatever arrived is decoded.
    return readAnswer(resp->status, resp->body, !token.empty(), out);
}

// Only the envelope's "ok" decides success, not the status. A 401 to a call with a token is
// checked first. A login's 401 therefore falls through to its "message". For example, status 500
// with a non-JSON body has no ok and no message, so it yields {500, fmtStatus(500)}.
CallResult readAnswer(int status, std::string_view body, bool withToken, json::Json* out) {
    // A body over the cap is cut there.
    json::Json env = json::parse(body.substr(0, kMaxBody));
    if (status == 401 && withToken) return {401, errSessionExpired};
    if (json::boolean(env, "ok")) {
        // out always receives an object, so callers can look up members without a type check.
        if (out) *out = env.is_object() ? env : json::Json::object();
        return {status, {}};
    }
    std::string msg = json::str(env, "message");
    return {status, Error(msg.empty() ? fmtStatus(status) : msg)};
}

std::optional<LatestInfo> readLatest(const json::Json& answer) {
    // An answer without "available": true means no update, even if a "latest" record is present.
    if (!json::boolean(answer, "available")) return std::nullopt;
    const json::Json latest = answer.is_object() && answer.contains("latest") ? answer["latest"] : json::Json();
    LatestInfo li;
    json::readInto(latest, "version", li.Version);
    json::readInto(latest, "url", li.URL);
    json::readInto(latest, "sha256", li.SHA256);
    json::readInto(latest, "notes", li.Notes);
    return li;
}

Result<std::string> apiLogin(const std::string& email, const std::string& password) {
    std::map<std::string, std::string> body{{"client", "windows"}, {"email", email}, {"password", password}};
    json::Json out;
    auto r = apiCall("POST", "/auth/login", "", &body, &out);
    if (r.err) return r.err;
    // "ok" without a token is no login: say so instead of a silent failure.
    std::string token = json::str(out, "token");
    // A 200 with ok but no token reports its status text, for example "(200)", instead of an empty
    // token.
    if (token.empty()) return Error(fmtStatus(r.status));
    return token;
}

CallResult apiLogout(const std::string& token) {
    return apiCall("POST", "/auth/logout", token, nullptr, nullptr);
}

Result<MeResp> apiMe(const std::string& token) {
    json::Json out;
    if (auto r = apiCall("GET", "/me", token, nullptr, &out); r.err) return r.err;
    return readMe(out);
}

Result<std::string> apiSubURL(const std::string& token) {
    json::Json out;
    if (auto r = apiCall("GET", "/me/subscription", token, nullptr, &out); r.err) return r.err;
    // A success without "url" yields an empty string rather than an error.
    return json::str(out, "url");
}

Result<int64_t> apiSendDiag(const std::string& token, const std::string& report) {
    std::map<std::string, std::string> body{{"client", "windows/" + std::string(clientVersion)},
                                            {"report", report}};
    json::Json out;
    if (auto r = apiCall("POST", "/me/diagnostics", token, &body, &out); r.err) return r.err;
    return json::integer(out, "id");
}

Result<std::optional<LatestInfo>> apiLatest() {
    json::Json out;
    // Sent without a token, so this check works whether or not the user is logged in.
    if (auto r = apiCall("GET", "/client/latest?platform=windows", "", nullptr, &out); r.err)
        return r.err;
    return readLatest(out);
}

}  // namespace zk::api
