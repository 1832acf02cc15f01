// An App on a fake platform in a scratch data folder.
#pragma once

#include <memory>

#include "app/app.h"
#include "fake_platform.h"
#include "testutil.h"

namespace zk::test {

struct AppFixture {
    TempDir dir;
    FakePlatform plat{dir.path()};
    std::unique_ptr<App> app;

    App& make() {
        app = NewApp(plat);
        return *app;
    }
    std::string settingsFile() const { return dir.file("settings.json"); }
};

}  // namespace zk::test
