// The subscription: one fetch of the user's node list with the device's
// identity headers, its checks, and the JSON form of the node list that the
// encrypted cache holds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/yaml.h"

namespace zk::sub {

inline constexpr int kMixedPort = 17890;

struct SubResult {
    std::vector<yaml::Node> Proxies;
    std::string Cache;  // Proxies in the cache's form (encodeCache's bytes)
    bool DeviceLimitHit = false;
};

// A device-limit refusal carries both a result and an error; other failures
// only an error; success only the result.
struct FetchOutcome {
    std::optional<SubResult> result;
    Error err;
};

inline constexpr std::chrono::seconds kFetchTimeout{20};

// timeout is kFetchTimeout in the client; tests shorten it.
FetchOutcome fetchSubscription(const std::string& url, bool viaLocalProxy, const std::string& hwid,
                               const std::string& os, const std::string& osVersion,
                               const std::string& model,
                               std::chrono::milliseconds timeout = kFetchTimeout);

// Checks a subscription document and takes its proxies, as a fetch does
// after the body arrived. Also used by the developer tools. With cache, it
// also writes the list taken in the cache's form (what encodeCache gives
// for it) in the same pass; cache is left empty when the document fails.
Result<std::vector<yaml::Node>> parseSubscription(std::string_view body, std::string* cache = nullptr);

// The cache's JSON form. Every scalar keeps its text, style and tag, so the
// records read back give the same core configuration as the ones fetched;
// any list a parse gave can be encoded.
Result<std::string> encodeCache(const std::vector<yaml::Node>& proxies);
// Reads this form and the earlier one (an array of records with JSON values);
// gives nothing for anything else or for a record that is not a mapping.
std::optional<std::vector<yaml::Node>> decodeCache(std::string_view text);

}  // namespace zk::sub
