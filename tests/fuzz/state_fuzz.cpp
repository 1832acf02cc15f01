// The state files as the client reads them at start and on a failed fetch:
// settings.json (the members that decode replace the defaults), the
// subscription cache, and the Linux secret files (token, cache) whose
// content may be anything after a crash or a copy. None may crash the
// client; what is read is written back and read again the same.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app.h"
#include "base/files.h"
#include "fuzz_util.h"
#include "mihomocfg/mihomocfg.h"
#include "plat_linux/linux_platform.h"
#include "sub/sub.h"

using namespace zk;
using fuzz::require;

namespace {

LinuxPlatform& platform() {
    static LinuxPlatform* plat = [] {
        char tmpl[] = "/tmp/zelkor-fuzz-XXXXXX";
        static std::string dir = ::mkdtemp(tmpl);
        std::atexit([] { std::filesystem::remove_all(dir); });
        LinuxPlatform::Options o;
        o.dataDir = dir + "/data";
        o.keyFile = dir + "/key/secret.key";
        files::mkdirAll(o.dataDir);
        return new LinuxPlatform(o);
    }();
    return *plat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);

    Settings s = defaultSettings();
    readSettings(json::parse(text), s);
    std::string saved = json::dump(toJson(s), 2);
    Settings again = defaultSettings();
    readSettings(json::parse(saved), again);
    require(again == s, "settings read back as saved", saved);

    if (auto cached = sub::decodeCache(text)) {
        auto encoded = sub::encodeCache(*cached);
        require(bool(encoded), "a cached list can be cached again");
        auto back = sub::decodeCache(*encoded);
        require(back && back->size() == cached->size(), "the cache reads back", *encoded);
        auto a = mihomocfg::genConfig(true, true, false, {}, "00", *cached);
        auto b = mihomocfg::genConfig(true, true, false, {}, "00", *back);
        require(bool(a) == bool(b) && (!a || *a == *b), "the cache gives the same configuration again", *encoded);
    }

    // Written plainly: the atomic write's flush would cost most of a run.
    LinuxPlatform& p = platform();
    std::ofstream(files::join(p.DataDir(), "token.secret"), std::ios::binary | std::ios::trunc) << text;
    (void)p.LoadSecret("token");
    return 0;
}
