// The log line format, the threaded file log system's batching and drain, file naming and the
// global slot with its push/pop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <locale>
#include <regex>
#include <sstream>
#include <thread>

#include <tav/core/utils/logging/console_log_system.h>
#include <tav/core/utils/logging/default_log_system.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/logging/tav_logging.h>

#include "test_support.h"

using namespace Tav::Utils::Logging;

namespace {

// Tests logging from the text of one line up to the process-wide logger slot. ThreadId builds the
// id text a line must carry, and the formatting cases read their lines from a capturing log
// system. The threaded cases give DefaultLogSystem a stream over RecordingBuf, whose lock lets the
// test look on while the writer thread works, and WaitFor polls for the expected output. The file
// cases use a temporary directory of their own. The slot cases change global state, so each calls
// ShutdownTAVLogging before it ends.
std::string ThreadId() {
  char buffer[40];
  snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(pthread_self()));
  return buffer;
}

TEST(LogSystemTest, LevelNamesAndLinePrefixes) {
  // Level 0 has a name but no prefix of its own, and 7 and -1 have neither; all three share one
  // fallback prefix.
  struct {
    int level;
    const char* name;
    const char* prefix;
  } cases[] = {{0, "OFF", "[UNKOWN] "},  {1, "FATAL", "[FATAL] "}, {2, "ERROR", "[ERROR] "},
               {3, "WARN", "[WARN] "},   {4, "INFO", "[INFO] "},   {5, "DEBUG", "[DEBUG] "},
               {6, "TRACE", "[TRACE] "}, {7, "", "[UNKOWN] "},     {-1, "", "[UNKOWN] "}};
  TavTest::CapturingLogSystem log;
  for (const auto& c : cases) {
    const LogLevel level = static_cast<LogLevel>(c.level);
    EXPECT_EQ(c.name, GetLogLevelName(level));
    log.Log(level, "Tag", "n=%d", c.level);
    Tav::OStringStream message;
    message << "stream " << c.level;
    log.LogStream(level, "Tag", message);
  }
  auto lines = log.Lines();
  ASSERT_EQ(2 * (sizeof(cases) / sizeof(cases[0])), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(0u, lines[i].rfind(cases[i / 2].prefix, 0)) << lines[i];
  }
}

TEST(LogSystemTest, LineLayoutCarriesUtcTimeTagThreadAndMessage) {
  TavTest::CapturingLogSystem log;
  log.Log(LogLevel::Trace, "X", "value %s %d", "is", 42);
  const std::string line = log.Lines().at(0);
  // Group 1 is the time stamp and group 2 the thread id. regex_match must cover the whole line, so
  // the final newline is checked as well.
  const std::regex layout(R"(\[TRACE\] (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) X \[([^\]]+)\] value is 42\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
  EXPECT_EQ(ThreadId(), m[2].str());

  // The stamp is UTC: it names the same minute as gmtime (allowing for a minute boundary).
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char minute[20];
  strftime(minute, sizeof(minute), "%Y-%m-%d %H:%M", &utc);
  const std::string stamp = m[1].str();
  // The first 16 characters reach down to the minute. If the minute turned between the log call
  // and time(), they differ, but then now lies in the first seconds of the new minute, which the
  // second condition lets through.
  EXPECT_TRUE(stamp.compare(0, 16, minute) == 0 || now % 60 < 2) << stamp << " vs " << minute;
}

TEST(LogSystemTest, LongMessagesAreFormattedWhole) {
  TavTest::CapturingLogSystem log;
  const std::string big(10000, 'q');
  // The bar comes after the long argument, so finding it with the newline proves that the end of
  // the text arrived and not just a long first part.
  log.Log(LogLevel::Info, "T", "%s|", big.c_str());
  EXPECT_NE(std::string::npos, log.Lines().at(0).find(big + "|\n"));
}

// A stream buffer that records what the writer thread writes and how often it flushes.
class RecordingBuf : public std::stringbuf {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock; the writer thread may be growing the buffer at the same
    // moment.
    return str();
  }
  int Syncs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_syncs;
  }

 protected:
  // Takes the same lock as Text, so a poll sees such a write whole or not at all.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::stringbuf::xsputn(s, n);
  }
  // Flushing an ostream calls sync, so the counter gives the number of flushes. Returning 0
  // reports success; -1 would set badbit on the stream.
  int sync() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_syncs;
    return 0;
  }

 private:
  std::mutex m_mutex;
  int m_syncs = 0;
};

size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Checks up to 500 times, 10 ms apart, so it gives up after about five seconds, with one last
// check after the final sleep. It returns false on timeout, so the caller must assert the result.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(DefaultLogSystemTest, WriterWakesAtOneHundredLinesAndWritesThemInOrder) {
  RecordingBuf buf;
  // The stream only points at buf, so buf is declared outside the block and outlives the log
  // system that writes to it.
  auto stream = std::make_shared<std::ostream>(&buf);
  {
    DefaultLogSystem log(LogLevel::Trace, stream);
    // Make sure the writer runs and has gone back to waiting before the real lines come.
    log.Log(LogLevel::Info, "T", "warm-up");
    // One line is far below the threshold, so Flush is what gets it written.
    log.Flush();
    ASSERT_TRUE(WaitFor([&] { return CountLines(buf.Text()) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // One line short of the threshold. The warm-up line has already been written and no longer
    // counts towards it.
    for (int i = 0; i < 99; ++i) log.Log(LogLevel::Info, "T", "line %d", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(1u, CountLines(buf.Text()));  // below the threshold nothing more is written

    log.Log(LogLevel::Info, "T", "line %d", 99);
    // The warm-up line plus the batch of 100.
    ASSERT_TRUE(WaitFor([&] { return CountLines(buf.Text()) == 101; }));
    EXPECT_EQ(2, buf.Syncs());  // one flush per batch
    std::istringstream lines(buf.Text());
    std::string line;
    std::getline(lines, line);
    for (int i = 0; std::getline(lines, line); ++i) {
      EXPECT_NE(std::string::npos, line.find("] line " + std::to_string(i))) << line;
    }
    // Seven lines are too few to wake the writer, so only the destructor can bring the total to
    // 101 + 7 = 108.
    for (int i = 0; i < 7; ++i) log.Log(LogLevel::Info, "T", "tail %d", i);
  }
  // Destruction drains what was still queued.
  EXPECT_EQ(108u, CountLines(buf.Text()));
  EXPECT_NE(std::string::npos, buf.Text().find("tail 6\n"));
}

TEST(DefaultLogSystemTest, ManyThreadsLoseNoLine) {
  RecordingBuf buf;
  {
    DefaultLogSystem log(LogLevel::Trace, std::make_shared<std::ostream>(&buf));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 250; ++i) log.Log(LogLevel::Debug, "T", "%d-%d", t, i);
      });
    }
    // The threads hold a reference to log, so they must end before the block destroys it.
    for (auto& th : threads) th.join();
  }
  // 4 threads times 250 lines, counted after the destructor has drained the queue.
  EXPECT_EQ(1000u, CountLines(buf.Text()));
}

TEST(DefaultLogSystemTest, HourlyFileIsNamedFromPrefixAndAppendedTo) {
  // mkdtemp writes the real name over the X characters, so this must be an array and not a pointer
  // to a literal.
  char dir[] = "/tmp/tav_log_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string prefix = std::string(dir) + "/tav_sdk_";

  const std::string name = MakeDefaultLogFileName(prefix);
  EXPECT_TRUE(std::regex_match(name, std::regex(prefix + R"(\d{4}-\d{2}-\d{2}-\d{2}\.log)"))) << name;
  {
    std::ofstream existing(name);
    // Text already in the file tells appending from truncating: it must still stand first after
    // the log system has written.
    existing << "earlier\n";
  }
  {
    DefaultLogSystem log(LogLevel::Info, prefix);
    log.Log(LogLevel::Info, "T", "later");
  }
  // The hour may have turned while the test ran; then the line went to the next hour's file.
  const std::string written = MakeDefaultLogFileName(prefix);
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  if (written == name) {
    EXPECT_EQ(0u, text.str().rfind("earlier\n", 0));
    EXPECT_NE(std::string::npos, text.str().find(" T ["));
    EXPECT_NE(std::string::npos, text.str().find("later\n"));
  }
  unlink(name.c_str());
  // If the hour did not turn, both names are the same and this call merely fails. rmdir needs the
  // directory empty, so both files go first.
  unlink(written.c_str());
  rmdir(dir);
}

// The descriptor open on `path` in this process, or -1.
int DescriptorOf(const std::string& path) {
  // Each entry in /proc/self/fd links to the open file's resolved absolute path, so the path
  // passed in must have that form to match.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[4096] = {0};
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so the text is cut by the returned length. A number that is not
    // open gives -1 and is passed over.
    const ssize_t length = readlink(entry.c_str(), link, sizeof(link) - 1);
    if (length > 0 && path == std::string(link, static_cast<size_t>(length))) return fd;
  }
  return -1;
}

TEST(DefaultLogSystemTest, LogFileIsClosedOnExec) {
  char dir[] = "/tmp/tav_log_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string prefix = std::string(dir) + "/tav_sdk_";
  const std::string name = MakeDefaultLogFileName(prefix);
  {
    std::shared_ptr<std::ostream> file = MakeDefaultLogFile(prefix);
    ASSERT_TRUE(file->good());
    *file << "line\n" << std::flush;
    const int fd = DescriptorOf(name);
    ASSERT_NE(-1, fd);
    // Without this flag a program started by exec would inherit the log file's descriptor.
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(-1, DescriptorOf(name));  // closed with the stream
  std::ifstream in(name);
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ("line", line);
  unlink(name.c_str());
  unlink(MakeDefaultLogFileName(prefix).c_str());
  rmdir(dir);
}

TEST(LoggingSlotTest, PushPopAndMacrosRespectTheLevel) {
  auto base = std::make_shared<TavTest::CapturingLogSystem>(LogLevel::Warn);
  auto a = std::make_shared<TavTest::CapturingLogSystem>();
  auto b = std::make_shared<TavTest::CapturingLogSystem>();
  InitializeTAVLogging(base);
  EXPECT_EQ(base.get(), GetLogSystem());

  TAV_LOGSTREAM_WARN("T", "kept " << 1);
  TAV_LOG_INFO("T", "dropped %d", 2);  // above the installed level
  EXPECT_EQ(1u, base->Lines().size());

  // There is one current and one saved slot, not a deeper stack: pushing a saves base, and pushing
  // b saves a in its place and lets go of base.
  PushLogger(a);
  PushLogger(b);
  EXPECT_EQ(b.get(), GetLogSystem());
  PopLogger();
  EXPECT_EQ(a.get(), GetLogSystem());
  EXPECT_EQ(1, base.use_count());  // neither slot holds the first system any more
  // The two owners are this test's own pointer and the current slot.
  EXPECT_EQ(2, a.use_count());
  PopLogger();  // the saved slot is empty now
  EXPECT_EQ(nullptr, GetLogSystem());
  ShutdownTAVLogging();
  TAV_LOG_ERROR("T", "no system: %d", 3);  // must not crash
}

TEST(LoggingSlotTest, StreamedNumbersIgnoreTheApplicationsGlobalLocale) {
  // An application that installs a global locale with digit grouping and a decimal comma.
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '\''; }
    char do_decimal_point() const override { return ','; }
    // Groups of three digits: a stream using this locale would print 1'234'567 and 2,5.
    std::string do_grouping() const override { return "\3"; }
  };
  // A stream takes the global locale when it is constructed, so this must come before the macro
  // runs. The new locale owns the facet and deletes it.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  auto log = std::make_shared<TavTest::CapturingLogSystem>();
  InitializeTAVLogging(log);
  TAV_LOGSTREAM_INFO("T", "count " << 1234567 << " ratio " << 2.5);
  ShutdownTAVLogging();
  // Restored before the checks, because a failing ASSERT leaves the test at once and later tests
  // would run under this locale.
  std::locale::global(previous);
  ASSERT_EQ(1u, log->Lines().size());
  EXPECT_NE(std::string::npos, log->Lines()[0].find("count 1234567 ratio 2.5")) << log->Lines()[0];
}

}  // namespace
