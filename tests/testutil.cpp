/*
 * Scratch folders named with a random hex suffix under the system temp directory, and whole-file
 * binary reads and writes through files::path conversions of UTF-8 path strings.
 */
#include "testutil.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/rand.h"

namespace zk::test {

TempDir::TempDir() {
    auto p = std::filesystem::temp_directory_path() / ("zelkor-test-" + randHex(8));
    std::filesystem::create_directories(p);
    path_ = files::utf8(p);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(files::path(path_), ec);
}

std::string TempDir::file(const std::string& name) const { return files::join(path_, name); }

std::string readFile(const std::string& path) {
    std::ifstream in(files::path(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(files::path(path), std::ios::binary | std::ios::trunc);
    out << data;
}

}  // namespace zk::test
