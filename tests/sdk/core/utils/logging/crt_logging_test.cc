// Redirection of the runtime's log lines into the SDK log system and back to the previous logger.
#include <gtest/gtest.h>

#include <tav/common/logging.h>

#include <string>
#include <vector>

#include <tav/core/utils/logging/crt_logging.h>
#include <tav/core/utils/logging/default_crt_log_system.h>

#include "test_support.h"

using namespace Tav::Utils::Logging;

namespace {

// A runtime logger record standing for whatever was installed before the redirection.
std::vector<std::string> g_previousLines;
int PreviousLog(tav_logger*, tav_log_level, tav_log_subject_t, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  g_previousLines.push_back(text);
  return 0;
}
tav_log_level PreviousLevel(tav_logger*, tav_log_subject_t) { return TAV_LL_ERROR; }
void PreviousCleanUp(tav_logger*) {}
tav_logger_vtable g_previousVtable = {PreviousLog, PreviousLevel, PreviousCleanUp, nullptr};
tav_logger g_previous = {&g_previousVtable, nullptr, nullptr};

TEST(CrtLoggingTest, RuntimeLinesReachTheSdkLogAndFallBackAfterShutdown) {
  // The redirection goes in once in the process's life, in front of the logger in place then
  // (g_previous): a repeated run of this test puts back the one its first run found installed.
  static tav_logger* s_installed = nullptr;
  g_previousLines.clear();
  tav_logger_set(s_installed != nullptr ? s_installed : &g_previous);
  TavTest::ScopedCapture sdkLog;
  const tav_log_subject_t subject = TAV_LS_COMMON_GENERAL;
  const std::string subjectName = tav_log_subject_name(subject);

  InitializeCRTLogging(std::make_shared<DefaultCRTLogSystem>(LogLevel::Trace));
  tav_logger* redirect = tav_logger_get();
  ASSERT_NE(&g_previous, redirect);
  s_installed = redirect;
  EXPECT_EQ(TAV_LL_TRACE, redirect->vtable->get_log_level(redirect, subject));
  TAV_LOGF_WARN(subject, "resolved %d addresses for %s", 3, "example");
  ASSERT_EQ(1u, sdkLog->Lines().size());
  const std::string line = sdkLog->Lines()[0];
  EXPECT_EQ(0u, line.rfind("[WARN] ", 0)) << line;
  EXPECT_NE(std::string::npos, line.find(" " + subjectName + " [")) << line;
  EXPECT_NE(std::string::npos, line.find("] resolved 3 addresses for example\n")) << line;
  EXPECT_EQ(0, redirect->vtable->set_log_level(redirect, TAV_LL_INFO));
  EXPECT_EQ(TAV_LL_INFO, redirect->vtable->get_log_level(redirect, subject));

  // A second installation replaces only the runtime log system.
  InitializeCRTLogging(std::make_shared<DefaultCRTLogSystem>(LogLevel::Debug));
  EXPECT_EQ(redirect, tav_logger_get());
  EXPECT_EQ(TAV_LL_DEBUG, redirect->vtable->get_log_level(redirect, subject));

  ShutdownCRTLogging();
  EXPECT_EQ(redirect, tav_logger_get());  // stays installed
  EXPECT_EQ(TAV_LL_ERROR, redirect->vtable->get_log_level(redirect, subject));
  EXPECT_EQ(0, redirect->vtable->log(redirect, TAV_LL_ERROR, subject, "to the previous %s", "logger"));
  ASSERT_EQ(1u, g_previousLines.size());
  EXPECT_EQ("to the previous logger", g_previousLines[0]);
  EXPECT_EQ(-1, redirect->vtable->set_log_level(redirect, TAV_LL_INFO));  // the previous one has none
  EXPECT_EQ(1u, sdkLog->Lines().size());
  tav_logger_set(nullptr);
}

TEST(CrtLoggingTest, DefaultSystemWithoutSdkLogDropsLines) {
  ShutdownTAVLogging();
  DefaultCRTLogSystem system(LogLevel::Info);
  auto call = [&system](const char* format, ...) {
    va_list args;
    va_start(args, format);
    system.Log(LogLevel::Info, "subject", format, args);
    va_end(args);
  };
  call("no log system installed: %d", 1);  // must not crash
  TavTest::ScopedCapture log;
  call("%s", "");
  ASSERT_EQ(1u, log->Lines().size());
  EXPECT_NE(std::string::npos, log->Lines()[0].find(" subject ["));
  EXPECT_EQ('\n', log->Lines()[0].back());
}

}  // namespace
