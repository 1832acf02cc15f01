// The lenient JSON reader and every UI call's parameters: what the page
// sends (a call's parameter text, or a whole rpcMessage through the script
// bridge) must never crash the reader. The program list a call carries is
// cleaned to names the configuration can take, and reads back as written.
#include <set>
#include <string>

#include "app/app.h"
#include "base/strings.h"
#include "fuzz_util.h"
#include "webview/bridge.h"

using namespace zk;
using fuzz::require;

namespace {

void readParams(std::string_view params) {
    json::Json j = json::parse(params);
    (void)json::dump(j);
    for (const char* key : {"email", "value", "apps", "force", "name"}) {
        (void)json::str(j, key);
        (void)json::boolean(j, key);
        (void)json::integer(j, key);
    }
    rpcReq r = decodeReq(params);
    (void)json::dump(r.Value);
    if (!r.Apps) return;
    std::vector<AppEntry> apps = cleanApps(*r.Apps);
    require(apps.size() <= 200, "at most 200 programs");
    std::set<std::string> seen;
    json::OJson list = json::OJson::array();
    for (const AppEntry& a : apps) {
        std::string key = lowerAscii(a.Name);
        require(key.ends_with(".exe") && a.Name.find_first_of(",\r\n/\\") == std::string::npos,
                "a cleaned program name fits in a rule", a.Name);
        require(a.Name == trimSpace(a.Name), "a cleaned program name is trimmed", a.Name);
        require(seen.insert(key).second, "cleaned program names are unique", a.Name);
        list.push_back(toJson(a));
    }
    auto back = readAppList(json::parse(json::dump(list)));
    require(back && *back == apps, "the program list reads back as written", json::dump(list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    readParams(text);

    bridge::Bridge br;
    br.bind("hkcall", bridge::bindable(std::function<void(int64_t, std::string, std::string)>(
                          [](int64_t, std::string, std::string params) { readParams(params); })));
    br.onMessage(text, [](std::string script) { (void)script; });
    return 0;
}
