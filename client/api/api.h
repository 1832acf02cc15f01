// The account service's HTTPS JSON API: apiCall with the common envelope and
// its four failure texts, and the six endpoints. Keeps no state besides one
// shared HTTP client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zk::api {

// The one value for an expired session: recognise it with
// err.is(ErrKind::SessionExpired).
extern const Error errSessionExpired;

struct DeviceRec {
    std::string Platform;
    std::string Model;
};

struct Plan {
    bool Active = false;
    std::string Status;
    std::optional<std::string> ExpireAt;  // RFC 3339 text as the service sent it
    int64_t TrafficUsed = 0;
    int64_t TrafficLimit = 0;
    std::optional<int64_t> DeviceLimit;
    std::optional<std::vector<DeviceRec>> Devices;
};

struct MeResp {
    std::string Email;
    api::Plan Plan;
};

MeResp readMe(const json::Json& j);
json::OJson toJson(const MeResp& m);

struct LatestInfo {
    std::string Version;
    std::string URL;
    std::string SHA256;
    std::string Notes;
};

struct CallResult {
    int status = 0;  // 0 when no answer arrived
    Error err;
};

// The service's answer as apiCall reads it: the body (cut at 1 MiB) as the
// common envelope, {"ok": true, ...} or a "message"; a 401 to a call that
// carried a token is the expired session. out, when given, receives the
// answer on success.
CallResult readAnswer(int status, std::string_view body, bool withToken, json::Json* out);
// The "latest" record of an update answer; no value when none is offered.
std::optional<LatestInfo> readLatest(const json::Json& answer);

// Sends one request to "https://" + service host + "/api" + path. body, when
// given, is sent as a JSON object; out, when given, receives the decoded
// answer on success.
CallResult apiCall(const std::string& method, const std::string& path, const std::string& token,
                   const std::map<std::string, std::string>* body, json::Json* out);

Result<std::string> apiLogin(const std::string& email, const std::string& password);
CallResult apiLogout(const std::string& token);
Result<MeResp> apiMe(const std::string& token);
Result<std::string> apiSubURL(const std::string& token);
Result<int64_t> apiSendDiag(const std::string& token, const std::string& report);
// No value and no error when the service has no newer release.
Result<std::optional<LatestInfo>> apiLatest();

}  // namespace zk::api
