// SDK start-up and shut-down: the count rule, what exists only between the first start and the last
// stop, the order in which the caller's creators are used, and the undoing of a failed start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include <tav/common/common.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>
#include <tav/event-stream/event_stream.h>

#include <tav/crt/io/event_loop_group.h>
#include <tav/crt/io/host_resolver.h>

#include <tav/core/tav_sdk.h>
#include <tav/core/utils/component_registry/component_registry.h>
#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/logging/crt_log_system_interface.h>
#include <tav/core/utils/logging/formatted_log_system.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/logging/tav_logging.h>
#include <tav/core/utils/process_exit.h>

#include "utils/test_support.h"

namespace {

using Tav::Utils::Logging::LogLevel;

// Options whose SDK log system is the given capturing one (at Trace) and whose runtime log system
// is the default one.
Tav::SDKOptions LoggingOptions(const std::shared_ptr<TavTest::CapturingLogSystem>& log) {
  Tav::SDKOptions options;
  options.loggingOptions.logLevel = LogLevel::Trace;
  options.loggingOptions.createLogSystem = [log] { return log; };
  return options;
}

bool RuntimeStarted() {
  return std::string(tav_error_name(TAV_ERROR_EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE)) ==
         "TAV_ERROR_EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE";
}

TEST(SdkStartupTest, OnlyTheFirstStartAndTheLastStopDoTheWork) {
  auto log = std::make_shared<TavTest::CapturingLogSystem>();
  const Tav::SDKOptions options = LoggingOptions(log);
  ASSERT_EQ(0, Tav::InitAPICount());
  EXPECT_EQ(nullptr, Tav::GetEnumOverflowContainer());
  EXPECT_FALSE(RuntimeStarted());

  Tav::InitAPI(options);
  Tav::Utils::EnumParseOverflowContainer* store = Tav::GetEnumOverflowContainer();
  ASSERT_NE(nullptr, store);
  store->StoreOverflow(42, "Unmodelled");
  EXPECT_EQ(log.get(), Tav::Utils::Logging::GetLogSystem());
  EXPECT_TRUE(RuntimeStarted());

  Tav::InitAPI(options);
  EXPECT_EQ(2, Tav::InitAPICount());
  EXPECT_EQ(store, Tav::GetEnumOverflowContainer());
  EXPECT_TRUE(log->Contains("Tavkit is already initialized 1 times. Consequent calls to InitAPI are ignored."));

  Tav::ShutdownAPI(options);
  EXPECT_TRUE(log->Contains("Tavkit: this call to ShutdownAPI is ignored, current init count = 2"));
  EXPECT_EQ(store, Tav::GetEnumOverflowContainer());
  EXPECT_EQ("Unmodelled", store->RetrieveOverflow(42));

  Tav::ShutdownAPI(options);
  EXPECT_TRUE(log->Contains("Shutdown Tavkit."));
  EXPECT_EQ(0, Tav::InitAPICount());
  EXPECT_EQ(nullptr, Tav::GetEnumOverflowContainer());
  EXPECT_EQ(nullptr, Tav::Utils::Logging::GetLogSystem());
  EXPECT_FALSE(RuntimeStarted());

  {
    TavTest::ScopedCapture outside;
    Tav::ShutdownAPI(options);  // without a start-up: only logs
    EXPECT_EQ(0, Tav::InitAPICount());
    EXPECT_TRUE(outside->Contains("Unable to ShutdownAPI of Tavkit: the SDK was not initialized."));
  }

  // A new start-up begins with an empty store.
  Tav::InitAPI(options);
  ASSERT_NE(nullptr, Tav::GetEnumOverflowContainer());
  EXPECT_EQ("", Tav::GetEnumOverflowContainer()->RetrieveOverflow(42));
  Tav::ShutdownAPI(options);
  EXPECT_EQ(nullptr, Tav::GetEnumOverflowContainer());
}

TEST(SdkStartupTest, RuntimeLinesReachTheSdkLogSystemOnlyWhileStarted) {
  auto log = std::make_shared<TavTest::CapturingLogSystem>();
  Tav::SDKOptions options = LoggingOptions(log);
  Tav::InitAPI(options);
  TAV_LOGF_WARN(TAV_LS_EVENT_STREAM_GENERAL, "frame %d dropped", 7);
  Tav::ShutdownAPI(options);
  TAV_LOGF_WARN(TAV_LS_EVENT_STREAM_GENERAL, "frame %d dropped", 8);

  bool seen = false;
  for (const std::string& line : log->Lines()) {
    EXPECT_EQ(std::string::npos, line.find("frame 8")) << line;
    if (line.find("frame 7 dropped") != std::string::npos) {
      seen = true;
      EXPECT_EQ(0u, line.rfind("[WARN] ", 0)) << line;
      EXPECT_NE(std::string::npos, line.find(" event-stream-general [")) << line;
    }
  }
  EXPECT_TRUE(seen);

  // At level Off no log system is built or installed.
  bool called = false;
  options.loggingOptions.logLevel = LogLevel::Off;
  options.loggingOptions.createLogSystem = [&called] {
    called = true;
    return std::shared_ptr<Tav::Utils::Logging::LogSystemInterface>();
  };
  Tav::InitAPI(options);
  EXPECT_EQ(nullptr, Tav::Utils::Logging::GetLogSystem());
  Tav::ShutdownAPI(options);
  EXPECT_FALSE(called);
}

// ShutdownAPI empties the runtime's log system slot as it empties the SDK's: the runtime log
// system the start-up installed is released (nothing in the SDK holds it any more, so unloading the
// library leaks nothing), and a runtime line logged afterwards does not reach it.
TEST(SdkStartupTest, ShutdownReleasesTheRuntimeLogSystem) {
  class CountingCrtLogSystem : public Tav::Utils::Logging::CRTLogSystemInterface {
   public:
    LogLevel GetLogLevel() const override { return LogLevel::Trace; }
    void SetLogLevel(LogLevel) override {}
    void Log(LogLevel, const char*, const char*, va_list) override { ++lines; }
    std::atomic<int> lines{0};
  };
  std::weak_ptr<CountingCrtLogSystem> installed;
  Tav::SDKOptions options = LoggingOptions(std::make_shared<TavTest::CapturingLogSystem>());
  options.loggingOptions.createCrtLogSystem = [&installed] {
    auto logSystem = std::make_shared<CountingCrtLogSystem>();
    installed = logSystem;
    return logSystem;
  };
  Tav::InitAPI(options);
  {
    const std::shared_ptr<CountingCrtLogSystem> live = installed.lock();
    ASSERT_NE(nullptr, live);
    const int before = live->lines.load();
    TAV_LOGF_WARN(TAV_LS_EVENT_STREAM_GENERAL, "frame %d dropped", 9);
    EXPECT_EQ(before + 1, live->lines.load());
  }
  Tav::ShutdownAPI(options);
  EXPECT_TRUE(installed.expired());
}

// Threads of this process.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

TEST(SdkStartupTest, TheRuntimeHandleAndItsThreadsLiveOnlyWhileStarted) {
  const int before = ThreadCount();
  ASSERT_LT(0, before);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_EQ(nullptr, Tav::GetApiHandle());
    Tav::InitAPI(Tav::SDKOptions());
    EXPECT_NE(nullptr, Tav::GetApiHandle());
    Tav::Crt::Io::ClientBootstrap* bootstrap = Tav::GetDefaultClientBootstrap();
    ASSERT_NE(nullptr, bootstrap);
    EXPECT_TRUE(*bootstrap);
    EXPECT_NE(nullptr, bootstrap->GetUnderlyingHandle());
    ASSERT_NE(nullptr, Tav::GetDefaultTlsConnectionOptions());
    EXPECT_TRUE(*Tav::GetDefaultTlsConnectionOptions());
    EXPECT_LT(before, ThreadCount());  // the default event-loop group runs

    Tav::ShutdownAPI(Tav::SDKOptions());
    EXPECT_EQ(nullptr, Tav::GetApiHandle());
    EXPECT_EQ(nullptr, Tav::GetDefaultClientBootstrap());
    EXPECT_EQ(nullptr, Tav::GetDefaultTlsConnectionOptions());
    EXPECT_EQ(before, ThreadCount());  // no event-loop or resolver thread outlives the shut-down
  }
}

TEST(SdkStartupTest, CallerIoCreatorsSupplyTheDefaults) {
  int bootstraps = 0;
  int tlsOptions = 0;
  Tav::SDKOptions options;
  options.ioOptions.createClientBootstrap = [&bootstraps] {
    ++bootstraps;
    Tav::Crt::Io::EventLoopGroup group(1);
    Tav::Crt::Io::DefaultHostResolver resolver(group, 2, 5);
    return std::make_shared<Tav::Crt::Io::ClientBootstrap>(group, resolver);
  };
  // An empty object: the SDK stores what the caller gives it.
  options.ioOptions.createTlsConnectionOptions = [&tlsOptions] {
    ++tlsOptions;
    return std::make_shared<Tav::Crt::Io::TlsConnectionOptions>();
  };
  const int before = ThreadCount();
  for (int cycle = 0; cycle < 2; ++cycle) {
    Tav::InitAPI(options);
    ASSERT_NE(nullptr, Tav::GetDefaultClientBootstrap());
    ASSERT_NE(nullptr, Tav::GetDefaultTlsConnectionOptions());
    EXPECT_FALSE(*Tav::GetDefaultTlsConnectionOptions());
    Tav::ShutdownAPI(options);
  }
  EXPECT_EQ(2, bootstraps);
  EXPECT_EQ(2, tlsOptions);
  EXPECT_EQ(before, ThreadCount());
}

class CountingMd5Factory : public Tav::Utils::Crypto::HashFactory {
 public:
  std::shared_ptr<Tav::Utils::Crypto::Hash> CreateImplementation() const override { return nullptr; }
  void InitStaticState() override { ++inits; }
  void CleanupStaticState() override { ++cleanups; }
  int inits = 0;
  int cleanups = 0;
};

TEST(SdkStartupTest, CallerCryptoFactoriesInTheirOrderAndDefaultsForTheRest) {
  using namespace Tav::Utils::Crypto;
  std::vector<std::string> order;
  auto md5 = std::make_shared<CountingMd5Factory>();
  Tav::SDKOptions options;
  auto& crypto = options.cryptoOptions;
  // Creators that answer null leave their slot to the default.
  crypto.createMd5Factory = [&] {
    order.push_back("MD5");
    return md5;
  };
  crypto.createSha1Factory = [&] {
    order.push_back("SHA1");
    return nullptr;
  };
  crypto.createSha256Factory = [&] {
    order.push_back("SHA256");
    return nullptr;
  };
  crypto.createSha256HmacFactory = [&] {
    order.push_back("HMAC");
    return nullptr;
  };
  crypto.createAesCbcFactory = [&] {
    order.push_back("CBC");
    return nullptr;
  };
  crypto.createAesCtrFactory = [&] {
    order.push_back("CTR");
    return nullptr;
  };
  crypto.createAesGcmFactory = [&] {
    order.push_back("GCM");
    return nullptr;
  };
  crypto.createAesKeyWrapFactory = [&] {
    order.push_back("KeyWrap");
    return nullptr;
  };
  crypto.createSecureRandomFactory = [&] {
    order.push_back("Random");
    return nullptr;
  };

  Tav::InitAPI(options);
  EXPECT_EQ((std::vector<std::string>{"CBC", "CTR", "GCM", "MD5", "SHA1", "SHA256", "HMAC", "KeyWrap", "Random"}),
            order);
  EXPECT_EQ(1, md5->inits);
  EXPECT_EQ(nullptr, CreateMD5Implementation());  // the caller's factory answers
  auto sha256 = CreateSha256Implementation();
  ASSERT_NE(nullptr, sha256);
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            Tav::Utils::HashingUtils::HexEncode(sha256->Calculate("abc").GetResult()));
  EXPECT_NE(nullptr, CreateSecureRandomBytesImplementation());
  Tav::ShutdownAPI(options);
  EXPECT_EQ(1, md5->cleanups);

  // The next start-up without creators installs the defaults again.
  Tav::InitAPI(Tav::SDKOptions());
  EXPECT_NE(nullptr, CreateMD5Implementation());
  Tav::ShutdownAPI(Tav::SDKOptions());
}

TEST(SdkStartupTest, AFailedStartUpUndoesItsStepsAndCanBeRetried) {
  auto log = std::make_shared<TavTest::CapturingLogSystem>();
  Tav::SDKOptions options = LoggingOptions(log);
  options.cryptoOptions.createAesKeyWrapFactory = []() -> std::shared_ptr<Tav::Utils::Crypto::SymmetricCipherFactory> {
    throw std::runtime_error("no key wrap");
  };
  EXPECT_THROW(Tav::InitAPI(options), std::runtime_error);
  EXPECT_EQ(0, Tav::InitAPICount());
  EXPECT_EQ(nullptr, Tav::Utils::Logging::GetLogSystem());
  EXPECT_EQ(nullptr, Tav::GetEnumOverflowContainer());
  EXPECT_FALSE(RuntimeStarted());

  options.cryptoOptions.createAesKeyWrapFactory = nullptr;
  Tav::InitAPI(options);
  EXPECT_EQ(1, Tav::InitAPICount());
  EXPECT_NE(nullptr, Tav::GetEnumOverflowContainer());
  Tav::ShutdownAPI(options);
  EXPECT_EQ(0, Tav::InitAPICount());
}

int g_terminated = 0;
int64_t g_timeout = 0;
void Terminate(void*, int64_t timeout) {
  ++g_terminated;
  g_timeout = timeout;
}

TEST(SdkStartupTest, ShutdownTerminatesRegisteredComponents) {
  int client = 0;
  g_terminated = 0;
  Tav::InitAPI(Tav::SDKOptions());
  Tav::Utils::ComponentRegistry::RegisterComponent("quarry", &client, &Terminate);
  Tav::ShutdownAPI(Tav::SDKOptions());
  EXPECT_EQ(1, g_terminated);
  EXPECT_EQ(-1, g_timeout);
  Tav::Utils::ComponentRegistry::DeRegisterComponent(&client);  // after shut-down: only logs
}

// The driver's handle registry is a static built before the SDK starts; a connection it still holds
// at process exit stops the SDK from its destructor, after the statics of the start-up are gone.
TEST(SdkStartupDeathTest, AStopFromAStaticDestructorAtProcessExitOnlyCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static struct LateStop {
          Tav::SDKOptions options;
          ~LateStop() { Tav::ShutdownAPI(options); }
        } late;
        late.options.loggingOptions.logLevel = LogLevel::Trace;
        late.options.loggingOptions.createLogSystem = [] { return std::make_shared<TavTest::CapturingLogSystem>(); };
        Tav::InitAPI(late.options);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The SDK's exit sentinel begins the process's exit (utils/process_exit.h: the transfers in flight
// end, the waits end, nothing new starts) before the clean-ups that were registered before the SDK
// started run: here one such clean-up reads whether the exit has begun.
TEST(SdkStartupDeathTest, TheExitSentinelBeginsTheProcessExitBeforeEarlierCleanUps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          std::fprintf(stderr, "the exit had begun: %s\n", Tav::Utils::ProcessExit::HasBegun() ? "yes" : "no");
          std::fflush(stderr);
        });
        Tav::InitAPI(Tav::SDKOptions());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("the exit had begun: yes"));
}

// The driver object, a static built at the application's first call, destroys the handles left
// open from its destructor at process exit, and with them service clients that log as they go: after
// the statics built by the start-up are gone. Their SDK and runtime lines still reach the log system
// installed (here one that writes to standard error, where the death test reads them), and nothing
// that is freed is read.
TEST(SdkStartupDeathTest, AStaticDestructorAtProcessExitStillLogsThroughTheInstalledLogSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  class ErrorStreamLogSystem : public Tav::Utils::Logging::FormattedLogSystem {
   public:
    ErrorStreamLogSystem() : FormattedLogSystem(LogLevel::Trace) {}
    void Flush() override {}

   protected:
    void ProcessFormattedStatement(std::string&& statement) override { std::fputs(statement.c_str(), stderr); }
  };
  EXPECT_EXIT(
      {
        // Built before the start-up, so destroyed after what the start-up builds.
        static struct LateClient {
          Tav::SDKOptions options;
          ~LateClient() {
            TAV_LOGSTREAM_INFO("LateClient", "SDK line from the exit work");
            TAV_LOGF_INFO(TAV_LS_COMMON_GENERAL, "runtime line from the exit work");
          }
        } late;
        late.options.loggingOptions.logLevel = LogLevel::Trace;
        late.options.loggingOptions.createLogSystem = [] { return std::make_shared<ErrorStreamLogSystem>(); };
        Tav::InitAPI(late.options);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("[INFO] "), ::testing::HasSubstr("SDK line from the exit work"),
                       ::testing::HasSubstr("runtime line from the exit work")));
}

int g_testAllocations = 0;
void* CountingMalloc(size_t size) {
  ++g_testAllocations;
  return std::malloc(size);
}

TEST(SdkStartupTest, JsonAllocationsGoThroughTheSdkFromStartUpOn) {
  // With the runtime already started, its own start-up step leaves the hooks alone: only the SDK's
  // step can replace them.
  tav_common_library_init(tav_default_allocator());
  cJSON_Hooks counting = {CountingMalloc, std::free};
  cJSON_InitHooks(&counting);
  cJSON* before = cJSON_CreateString("before");
  EXPECT_LT(0, g_testAllocations);

  g_testAllocations = 0;
  Tav::InitAPI(Tav::SDKOptions());
  cJSON* during = cJSON_CreateString("during");
  Tav::ShutdownAPI(Tav::SDKOptions());
  cJSON* after = cJSON_CreateString("after");  // the hooks stay installed
  EXPECT_EQ(0, g_testAllocations);

  // Nodes made under either hooks are released by the others.
  cJSON_Delete(before);
  cJSON_Delete(during);
  cJSON_Delete(after);
  cJSON_InitHooks(nullptr);
}

}  // namespace
