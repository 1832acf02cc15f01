// Helpers shared by the tests: scratch folders, file access, state views.
#pragma once

#include <string>

#include "app/app.h"

namespace zk::test {

// A fresh empty folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

// A state snapshot with the fields the tray's rules read.
inline StateView stateView(const std::string& state, bool ks = false, const std::string& current = "",
                           const std::string& error = "") {
    StateView s;
    s.State = state;
    s.KSActive = ks;
    s.Current = current;
    s.Error = error;
    return s;
}

}  // namespace zk::test
