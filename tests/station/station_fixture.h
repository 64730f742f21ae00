// A station serving on loopback for the tests that talk to it as testers do: its
// settings with every root in a temporary folder, and its launch on a free port.
// A test either derives from LaunchedStation, or calls stationSettingsIn and
// launchStation itself when it needs other switches or a later launch.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "AppDelegate.h"
#include "net_test_util.h"
#include "nk_test_util.h"
#include "station_settings.h"

namespace stationtest {

// Settings whose roots all lie in `dir`: the log root `logs` (made here), the data
// root `data`, `dir` itself as the temp folder, and the test build's script. The
// resource folder is left unset.
inline lumbrel::StationSettings stationSettingsIn(const std::filesystem::path& dir) {
    lumbrel::StationSettings settings;
    settings.logRoot = (dir / "logs").string();
    std::filesystem::create_directories(settings.logRoot);
    settings.dataRoot = (dir / "data").string();
    settings.tempFolder = dir.string();
    settings.scriptPath = NK_STATION_SCRIPT;
    return settings;
}

// The station launched into `app` with its server listening on `settings.port`. A
// free port may be taken by another program before the server binds it, so up to
// five are tried. Fails the test (fatally, in this function) when none serves.
inline void launchStation(std::unique_ptr<AppDelegate>& app, lumbrel::StationSettings& settings,
                          const StationSwitches& switches = {}) {
    u16 launched = 1;
    for (int attempt = 0; attempt < 5 && launched != 0; ++attempt) {
        settings.port = nettest::freePort();
        app = std::make_unique<AppDelegate>(settings, switches);
        ASSERT_EQ(app->applicationDidFinishLaunching(), 0);
        launched = app->launchServer();
    }
    ASSERT_EQ(launched, 0);
}

// A test with a station serving before it starts: default switches, the test
// build's script and its folder as the resources. A fixture that launches with
// other switches overrides SetUp and calls launchStation.
struct LaunchedStation : ::testing::Test {
    nktest::TempDir dir;
    lumbrel::StationSettings settings = stationSettingsIn(dir.path());
    std::unique_ptr<AppDelegate> app;

    LaunchedStation() { settings.resourceFolder = std::filesystem::path(NK_STATION_SCRIPT).parent_path().string(); }
    void SetUp() override { launchStation(app, settings); }
    void TearDown() override { app.reset(); }
};

}  // namespace stationtest
