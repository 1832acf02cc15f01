// The page's text resources, built into the client from the files beside
// this header.
#pragma once

#include <string_view>

namespace zk::ui {
extern const std::string_view kTemplate;
extern const std::string_view kBaseCss;
extern const std::string_view kThemeCss;
extern const std::string_view kScript;
extern const std::string_view kLogo;
}  // namespace zk::ui
