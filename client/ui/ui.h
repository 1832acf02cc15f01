// The UI page: one HTML document assembled from the built-in template, two
// style sheets, the script and the logo.
#pragma once

#include <string>

namespace zk {

std::string uiHTML();

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace zk
