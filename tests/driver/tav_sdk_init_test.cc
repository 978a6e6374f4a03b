/*
 * Checks that the first holder of the process-wide SDK manager starts the SDK and the last one
 * stops it, also when the start or stop throws, and that SDK log lines reach the driver's log. A
 * TavSdkInitializer takes a reference as it is built and drops it at the end of its scope, so the
 * braces in the tests set the order of starts and stops. The manager outlives each test: a
 * reference left behind fails the opening count check of the next test that makes one. The last
 * test runs without recording hooks and asks the SDK itself for its state.
 */
#include "tav_sdk_init.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "driver/trace_log.h"

namespace {

// Replaces the SDK calls and the settings reader of the process-wide manager
// for one test, recording what the manager does.
class SdkLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GlobalTavSdkManager::instance().GetReferenceCount(), 0);
        GlobalTavSdkManager::Hooks hooks;
        hooks.initApi = [this](const Tav::SDKOptions& options) {
            // Throws before anything is recorded, so inits holds successful starts only.
            if (failInit) throw std::runtime_error("init failed");
            inits.push_back(options.loggingOptions.logLevel);
            factorySet.push_back(static_cast<bool>(options.loggingOptions.createLogSystem));
        };
        hooks.shutdownApi = [this](const Tav::SDKOptions&) {
            if (failShutdown) throw std::runtime_error("shutdown failed");
            ++shutdowns;
        };
        // Any key but UseTavLogger reads as empty.
        hooks.readSetting = [this](const std::string& key) { return key == "UseTavLogger" ? useTavLogger : ""; };
        GlobalTavSdkManager::instance().SetHooks(hooks);
    }
    void TearDown() override {
        GlobalTavSdkManager::instance().ResetForTesting();
        // The hooks capture this fixture, so they must be gone before it is destroyed.
        GlobalTavSdkManager::instance().SetHooks({});
    }

    bool failInit = false;
    bool failShutdown = false;
    std::string useTavLogger;
    std::vector<Tav::Utils::Logging::LogLevel> inits;
    // Filled together with inits: entry i of both belongs to the same start.
    std::vector<bool> factorySet;
    int shutdowns = 0;
};

TEST_F(SdkLifetimeTest, FirstReferenceStartsLastStops) {
    auto& manager = GlobalTavSdkManager::instance();
    {
        TavSdkInitializer first;
        {
            TavSdkInitializer second;
            EXPECT_EQ(manager.GetReferenceCount(), 2);
            EXPECT_EQ(inits.size(), 1u);
        }
        // The inner scope took the count from 2 to 1, which must not stop the SDK.
        EXPECT_EQ(shutdowns, 0);
        EXPECT_TRUE(manager.IsStarted());
    }
    EXPECT_EQ(shutdowns, 1);
    EXPECT_FALSE(manager.IsStarted());
    EXPECT_EQ(manager.GetOptions(), nullptr);
    {
        TavSdkInitializer again;  // a new start with a new options record
    }
    EXPECT_EQ(inits.size(), 2u);
    EXPECT_EQ(shutdowns, 2);
}

// On, the SDK starts at the driver log's level (here WARN), which its own lines and the runtime's
// then follow.
TEST_F(SdkLifetimeTest, UseTavLoggerOnlyWhenItBeginsWithOne) {
    quarry_driver_test::TraceLog driverLog("WARN");
    // Only the first character decides: "10" turns the logger on, while " 1" stays off because the
    // leading space is not skipped.
    const std::pair<const char*, bool> cases[] = {{"1", true},   {"10", true}, {"true", false},
                                                  {" 1", false}, {"", false},  {"0", false}};
    for (const auto& [value, on] : cases) {
        useTavLogger = value;
        inits.clear();
        factorySet.clear();
        { TavSdkInitializer holder; }
        // Guards the [0] reads below, and shows that the holder of the round before really stopped
        // the SDK: were it still started, this round would record no start.
        ASSERT_EQ(inits.size(), 1u) << value;
        EXPECT_EQ(inits[0], on ? Tav::Utils::Logging::LogLevel::Warn : Tav::Utils::Logging::LogLevel::Off) << value;
        EXPECT_EQ(factorySet[0], on) << value;
    }
}

TEST_F(SdkLifetimeTest, FailedStartGivesTheReferenceBack) {
    auto& manager = GlobalTavSdkManager::instance();
    failInit = true;
    // The constructor throws, so no destructor runs for this holder; the failed start itself has
    // to take the count from 1 back to 0.
    EXPECT_THROW(TavSdkInitializer holder, std::runtime_error);
    EXPECT_EQ(manager.GetReferenceCount(), 0);
    EXPECT_FALSE(manager.IsStarted());
    failInit = false;
    { TavSdkInitializer holder; }
    EXPECT_EQ(inits.size(), 1u);
}

TEST_F(SdkLifetimeTest, UnderflowAndFailedShutdown) {
    auto& manager = GlobalTavSdkManager::instance();
    EXPECT_THROW(manager.removeReference(), std::logic_error);
    // The refused removal must leave the count at 0, not -1, or the next holder would not count as
    // the first.
    EXPECT_EQ(manager.GetReferenceCount(), 0);

    // The exception must not leave the holder's destructor, where it would end the process,
    // destructors being noexcept by default.
    failShutdown = true;
    { TavSdkInitializer holder; }
    // A failed shutdown leaves the SDK marked as started: the next start skips.
    EXPECT_TRUE(manager.IsStarted());
    failShutdown = false;
    { TavSdkInitializer holder; }
    // Two holders but one start: the second found the SDK still marked as started.
    EXPECT_EQ(inits.size(), 1u);
}

TEST(TavSdkLogger, LevelMapping) {
    using Sdk = Tav::Utils::Logging::LogLevel;
    const std::pair<LogLevel, Sdk> cases[] = {{LogLevel::OFF, Sdk::Off},           {LogLevel::ERROR, Sdk::Error},
                                              {LogLevel::WARN, Sdk::Warn},         {LogLevel::INFO, Sdk::Info},
                                              {LogLevel::DEBUG, Sdk::Debug},       {LogLevel::TRACE, Sdk::Trace},
                                              {static_cast<LogLevel>(7), Sdk::Off}};
    for (const auto& [driver, sdk] : cases) EXPECT_EQ(TavSdkLogger::MapLogLevel(driver), sdk);
}

TEST(TavSdkLogger, WritesSdkLinesUnchangedWhileTheDriverLogIsOn) {
    using Sdk = Tav::Utils::Logging::LogLevel;
    quarry_driver_test::TraceLog driverLog("DEBUG");
    Logger& log = DriverLogger();
    ASSERT_TRUE(log.IsLoggingEnabled());

    TavSdkLogger bridge;
    EXPECT_EQ(bridge.GetLogLevel(), Sdk::Debug);
    bridge.Log(Sdk::Info, "QuarryClient", "hello %d", 5);
    // Turned off after the bridge was built, so the bridge must heed the log's present level, not
    // the one it began with. Even an Error line is then dropped.
    log.SetLogLevel(LogLevel::OFF);
    bridge.Log(Sdk::Error, "QuarryClient", "dropped while off");
    log.log(LogLevel::ERROR, "x.cc", 1, "F", "flush");  // off: nothing

    const std::string text = driverLog.Text();
    // rfind with position 0 matches only at the very start, so the SDK's line is the first in the
    // log.
    EXPECT_EQ(text.rfind("[INFO] ", 0), 0u) << text;
    EXPECT_NE(text.find(" QuarryClient [0x"), std::string::npos) << text;
    EXPECT_NE(text.find("] hello 5\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
}

}  // namespace

namespace {

// The driver's SDK lifetime on the real start-up: repeated first-and-last reference cycles start
// and stop the whole SDK each time, and nested references only count.
TEST(SdkLifetimeRealStartup, RepeatedCyclesStartAndStopTheSdk) {
    auto& manager = GlobalTavSdkManager::instance();
    ASSERT_EQ(manager.GetReferenceCount(), 0);
    // Empty hooks put the real SDK calls back in place.
    manager.SetHooks({});
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        // Checked at the top of each cycle, so anything the previous stop left behind shows up
        // here.
        EXPECT_EQ(0, Tav::InitAPICount());
        EXPECT_EQ(nullptr, Tav::GetEnumOverflowContainer());
        {
            TavSdkInitializer first;
            EXPECT_EQ(1, Tav::InitAPICount());
            EXPECT_NE(nullptr, Tav::GetEnumOverflowContainer());
            EXPECT_NE(nullptr, Tav::GetApiHandle());
            EXPECT_NE(nullptr, Tav::GetDefaultClientBootstrap());
            {
                TavSdkInitializer second;
                EXPECT_EQ(1, Tav::InitAPICount());  // the manager counts its own references
                EXPECT_EQ(2, manager.GetReferenceCount());
            }
            EXPECT_TRUE(manager.IsStarted());
        }
        EXPECT_EQ(0, Tav::InitAPICount());
        EXPECT_FALSE(manager.IsStarted());
        EXPECT_EQ(nullptr, Tav::GetApiHandle());
    }
}

}  // namespace
