// The update check: whether the service offers a newer Windows release. The
// client only tells the user; it never downloads anything itself.
#pragma once

#include <string>

#include "base/json.h"

namespace zk::update {

struct UpdateView {
    bool Has = false;
    std::string Current;
    std::string Version;
    std::string URL;
    std::string Notes;
    std::string Error;
};

UpdateView CheckUpdate();
json::OJson toJson(const UpdateView& v);

// True when version a is older than b, by the first three dotted parts as
// decimal numbers (a part that is missing or not a plain number counts as 0).
bool verLess(const std::string& a, const std::string& b);

}  // namespace zk::update
