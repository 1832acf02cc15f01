// JSON on nlohmann-json, used without exceptions. Reading is lenient: an
// undecodable text gives a null value, a missing or mistyped member gives the
// zero value. Writing uses ordered objects so keys keep the order they were
// set in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zk::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses text; anything that is not one valid JSON document gives null.
Json parse(std::string_view text);

// Zero-value readers of one member of an object.
std::string str(const Json& obj, std::string_view key);
bool boolean(const Json& obj, std::string_view key);
int64_t integer(const Json& obj, std::string_view key);

// Assign a member onto an existing value only when present with the right
// type: how settings are decoded over their defaults.
void readInto(const Json& obj, std::string_view key, std::string& out);
void readInto(const Json& obj, std::string_view key, bool& out);
void readInto(const Json& obj, std::string_view key, int64_t& out);

// Serialises without throwing: invalid UTF-8 is replaced by U+FFFD.
// indent < 0 gives the compact form.
std::string dump(const OJson& v, int indent = -1);
std::string dump(const Json& v, int indent = -1);

}  // namespace zk::json
