/*
 * Tests the logging stack from its parts up to a complete logger: level and subject names, line
 * layout, writers, channels, formatter and the process-wide logger. A message goes through a
 * formatter, which allocates a line, then a channel, which takes the line over, then a writer,
 * which stores it. Recording writers and counting allocators sit at the ends, so tests can compare
 * the text that arrived and see that no block is left. A background channel has to be cleaned up
 * before the recorded lines or the log file are read, because its thread may still be writing.
 */
#include <tav/common/log_channel.h>
#include <tav/common/log_formatter.h>
#include <tav/common/log_writer.h>
#include <tav/common/logging.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tav/common/common.h>
#include <tav/common/error.h>
#include <tav/common/string.h>

namespace {

/* Counts live blocks so that tests can tell what was freed. */
struct CountingAllocator {
    // The callbacks are plain function pointers without captures, so they reach the counter
    // through impl. That pointer is to this very object, which must therefore stay where it was
    // built while the allocator is in use.
    CountingAllocator() {
        alloc.mem_acquire = [](tav_allocator *a, size_t size) -> void * {
            static_cast<CountingAllocator *>(a->impl)->live++;
            return malloc(size);
        };
        alloc.mem_release = [](tav_allocator *a, void *p) {
            static_cast<CountingAllocator *>(a->impl)->live--;
            free(p);
        };
        alloc.mem_realloc = nullptr;
        alloc.mem_calloc = nullptr;
        alloc.impl = this;
    }
    tav_allocator alloc{};
    // Atomic because logging threads and the channel's thread allocate and free at the same time.
    std::atomic<long> live{0};
};

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string TempPath(const char *tag) {
    return std::string("/tmp/tav-logging-test-") + tag + "-" + std::to_string(getpid());
}

// Matches exactly one line: the dot does not match a newline, so the final \n is the line's end.
// Groups 1, 2 and 3 are the level, the subject and the message.
const std::regex kIsoLine(
    R"(\[(NONE|FATAL|ERROR|WARN|INFO|DEBUG|TRACE)\] \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] \[[0-9a-f]{16}\] \[([^\]]*)\] - (.*)\n)");

class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override { tav_common_library_init(tav_default_allocator()); }
    // Runs after a failed assertion too, so the process-wide logger does not keep pointing at a
    // logger local to a finished test.
    void TearDown() override { tav_logger_set(nullptr); }
};

TEST_F(LoggingTest, LevelNames) {
    const char *names[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    for (int level = 0; level < 7; ++level) {
        const char *text = nullptr;
        ASSERT_EQ(0, tav_log_level_to_string(static_cast<tav_log_level>(level), &text));
        EXPECT_STREQ(names[level], text);
        tav_log_level parsed = TAV_LL_NONE;
        ASSERT_EQ(0, tav_string_to_log_level(names[level], &parsed));
        EXPECT_EQ(level, parsed);
    }
    EXPECT_EQ(0, tav_log_level_to_string(TAV_LL_WARN, nullptr));

    // 7 is one past TRACE (6); the refusal has to leave the output as it was.
    const char *unchanged = "kept";
    EXPECT_EQ(-1, tav_log_level_to_string(static_cast<tav_log_level>(7), &unchanged));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    EXPECT_STREQ("kept", unchanged);

    tav_log_level level = TAV_LL_NONE;
    ASSERT_EQ(0, tav_string_to_log_level("debug", &level));
    EXPECT_EQ(TAV_LL_DEBUG, level);
    // Case is ignored, but the whole name must match: "Warning" is longer than WARN, and a
    // trailing space counts.
    for (const char *bad : {"Warning", "", "TRACE "}) {
        EXPECT_EQ(-1, tav_string_to_log_level(bad, &level)) << bad;
        EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    }
    EXPECT_EQ(-1, tav_string_to_log_level(nullptr, &level));
}

TEST_F(LoggingTest, NullLoggerAndProcessWideLogger) {
    // With no logger installed, even the most severe level yields no logger, so a caller can skip
    // formatting.
    EXPECT_EQ(nullptr, tav_logger_get_conditional(TAV_LS_COMMON_GENERAL, TAV_LL_FATAL));
    tav_logger *null_logger = tav_logger_get();
    ASSERT_NE(nullptr, null_logger);
    // The null logger is a real object without support for changing levels, hence a different
    // error from the null pointer below.
    EXPECT_EQ(-1, tav_logger_set_log_level(null_logger, TAV_LL_TRACE));
    EXPECT_EQ(TAV_ERROR_UNIMPLEMENTED, tav_last_error());
    EXPECT_EQ(-1, tav_logger_set_log_level(nullptr, TAV_LL_TRACE));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());

    tav_logger logger;
    tav_logger_standard_options options = {TAV_LL_INFO, nullptr, stderr};
    ASSERT_EQ(0, tav_logger_init_noalloc(&logger, tav_default_allocator(), &options));
    tav_logger_set(&logger);
    EXPECT_EQ(&logger, tav_logger_get());
    EXPECT_EQ(&logger, tav_logger_get_conditional(TAV_LS_COMMON_THREAD, TAV_LL_INFO));
    // DEBUG is more verbose than the INFO threshold, so it is filtered until the level is raised
    // at run time.
    EXPECT_EQ(nullptr, tav_logger_get_conditional(TAV_LS_COMMON_THREAD, TAV_LL_DEBUG));
    ASSERT_EQ(0, tav_logger_set_log_level(&logger, TAV_LL_DEBUG));
    EXPECT_EQ(&logger, tav_logger_get_conditional(TAV_LS_COMMON_THREAD, TAV_LL_DEBUG));
    tav_logger_set(nullptr);
    // Setting null puts the built-in null logger back, and this happens before the local logger is
    // cleaned up.
    EXPECT_EQ(null_logger, tav_logger_get());
    tav_logger_clean_up(&logger);
}

TEST_F(LoggingTest, SubjectRegistry) {
    static tav_log_subject_info infos[] = {
        TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LOG_SUBJECT_BEGIN_RANGE(9), "nine-a", "first"),
        TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LOG_SUBJECT_BEGIN_RANGE(9) + 1, "nine-b", "second"),
    };
    static tav_log_subject_info_list list = {infos, 2};
    // Range 9 starts at 9 * 1024 = 9216. The list has two entries, so 9218 is in the range but
    // unnamed.
    EXPECT_STREQ("Unknown", tav_log_subject_name(TAV_LOG_SUBJECT_BEGIN_RANGE(9)));
    tav_register_log_subject_info_list(&list);
    EXPECT_STREQ("nine-a", tav_log_subject_name(9216));
    EXPECT_STREQ("nine-b", tav_log_subject_name(9217));
    EXPECT_STREQ("Unknown", tav_log_subject_name(9218));
    tav_unregister_log_subject_info_list(&list);
    EXPECT_STREQ("Unknown", tav_log_subject_name(9216));
    EXPECT_STREQ("Unknown", tav_log_subject_name(16384));
    EXPECT_STREQ("xml-parser", tav_log_subject_name(TAV_LS_COMMON_XML_PARSER));
}

TEST_F(LoggingTest, ThreadIdText) {
    char buffer[18];
    ASSERT_EQ(0, tav_thread_id_t_to_string(0x0123456789abcdefULL, buffer, 17));
    EXPECT_STREQ("0123456789abcdef", buffer);
    ASSERT_EQ(0, tav_thread_id_t_to_string(0x2a, buffer, 17));
    EXPECT_STREQ("000000000000002a", buffer);
    // 16 digits and a terminator make 17, and a larger buffer is refused as well as a smaller one.
    // The array has 18 bytes so that the larger size is true.
    for (size_t size : {16u, 18u}) {
        EXPECT_EQ(-1, tav_thread_id_t_to_string(1, buffer, size));
        EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    }
    EXPECT_EQ(-1, tav_thread_id_t_to_string(1, nullptr, 17));
}

// Formats one line into a buffer of which the formatter is told only room bytes; one more byte
// after them, set to '#', shows an overrun. Returns the bytes counted as written, or "<error>"
// when formatting fails.
std::string FormatLine(size_t room, tav_log_level level, const char *subject, int date_format, const char *fmt, ...) {
    std::vector<char> buffer(room + 1, '#');
    tav_logging_standard_formatting_data data = {};
    data.log_line_buffer = buffer.data();
    data.total_length = room;
    data.level = level;
    data.subject_name = subject;
    data.format = fmt;
    data.date_format = date_format;
    data.allocator = tav_default_allocator();
    va_list args;
    va_start(args, fmt);
    int result = tav_format_standard_log_line(&data, args);
    va_end(args);
    if (result) {
        return "<error>";
    }
    EXPECT_EQ('#', buffer[room]) << "wrote past the room";
    return std::string(buffer.data(), data.amount_written);
}

TEST_F(LoggingTest, StandardLineLayout) {
    std::string line = FormatLine(512, TAV_LL_WARN, "task-scheduler", 1, "%s", "x");
    std::smatch match;
    // The match refers into line, so line has to be a named string that lives as long as the
    // match.
    ASSERT_TRUE(std::regex_match(line, match, kIsoLine)) << line;
    EXPECT_EQ("WARN", match[1].str());
    EXPECT_EQ("task-scheduler", match[2].str());
    EXPECT_EQ("x", match[3].str());

    char thread_id[17];
    // Formatting happened on this thread, so its id must appear as 16 digits between date and
    // subject.
    tav_thread_id_t_to_string(static_cast<uint64_t>(pthread_self()), thread_id, sizeof(thread_id));
    EXPECT_NE(std::string::npos, line.find(std::string("] [") + thread_id + "] [task-scheduler] - x\n"));

    EXPECT_TRUE(std::regex_match(
        FormatLine(512, TAV_LL_INFO, "s", 0, "m"),
        std::regex(
            R"(\[INFO\] \[[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\] \[[0-9a-f]{16}\] \[s\] - m\n)")));
    // A null subject drops its brackets but not the space around them, which leaves two spaces
    // before the dash. Date format 2 is the compact form without separators.
    EXPECT_TRUE(std::regex_match(
        FormatLine(512, TAV_LL_TRACE, nullptr, 2, "%d-%s", 7, "y"),
        std::regex(R"(\[TRACE\] \[\d{8}T\d{6}Z\] \[[0-9a-f]{16}\]  - 7-y\n)")));

    /* A line cut at the room still ends with a newline and fills it exactly. */
    std::string cut = FormatLine(40, TAV_LL_ERROR, "subject", 1, "%s", std::string(100, 'z').c_str());
    // The newline is part of the 40 bytes, and no zero byte may be counted in the reported length.
    EXPECT_EQ(40u, cut.size());
    EXPECT_EQ('\n', cut.back());
    EXPECT_EQ(std::string::npos, cut.find('\0'));

    EXPECT_EQ("<error>", FormatLine(0, TAV_LL_ERROR, "s", 1, "m"));
    EXPECT_EQ("<error>", FormatLine(64, static_cast<tav_log_level>(7), "s", 1, "m"));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
}

TEST_F(LoggingTest, StandardErrorLoggerWritesWholeLinesToItsFile) {
    std::string path = TempPath("noalloc");
    tav_logger logger;
    tav_logger_standard_options options = {TAV_LL_TRACE, path.c_str(), nullptr};
    ASSERT_EQ(0, tav_logger_init_noalloc(&logger, tav_default_allocator(), &options));
    // The level holds for the whole logger; an arbitrary subject id gives the same answer.
    EXPECT_EQ(TAV_LL_TRACE, logger.vtable->get_log_level(&logger, 12345));
    ASSERT_EQ(0, logger.vtable->log(&logger, TAV_LL_INFO, TAV_LS_COMMON_TASK_SCHEDULER, "hello %d", 5));
    // The message exceeds the 8192-byte line limit, so the line is cut to 8192 bytes including its
    // newline. Subject 9999 is not registered and prints as Unknown.
    ASSERT_EQ(0, logger.vtable->log(&logger, TAV_LL_INFO, 9999, "%s", std::string(10000, 'q').c_str()));
    tav_logger_clean_up(&logger);

    std::string content = ReadFile(path);
    unlink(path.c_str());
    size_t first_end = content.find('\n');
    ASSERT_NE(std::string::npos, first_end);
    std::string first = content.substr(0, first_end + 1);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(first, match, kIsoLine)) << first;
    EXPECT_EQ("task-scheduler", match[2].str());
    EXPECT_EQ("hello 5", match[3].str());
    std::string second = content.substr(first_end + 1);
    EXPECT_EQ(8192u, second.size());
    EXPECT_EQ('\n', second.back());
    EXPECT_NE(std::string::npos, second.find("[Unknown] - qqq"));

    tav_logger_standard_options bad = {TAV_LL_TRACE, "/nonexistent-dir/log", nullptr};
    EXPECT_EQ(-1, tav_logger_init_noalloc(&logger, tav_default_allocator(), &bad));
    EXPECT_EQ(TAV_ERROR_FILE_INVALID_PATH, tav_last_error());
}

TEST_F(LoggingTest, WriterOptionsMustNameExactlyOneTarget) {
    CountingAllocator counting;
    tav_log_writer writer;
    tav_log_writer_file_options both = {"/tmp/x", stderr};
    EXPECT_EQ(-1, tav_log_writer_init_file(&writer, &counting.alloc, &both));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    tav_log_writer_file_options neither = {nullptr, nullptr};
    EXPECT_EQ(-1, tav_log_writer_init_file(&writer, &counting.alloc, &neither));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    // Refused options must leave no allocation behind; the same holds below when the file cannot
    // be opened.
    EXPECT_EQ(0, counting.live.load());

    tav_log_writer_file_options missing = {"/nonexistent-dir/log", nullptr};
    EXPECT_EQ(-1, tav_log_writer_init_file(&writer, &counting.alloc, &missing));
    EXPECT_EQ(0, counting.live.load());

    ASSERT_EQ(0, tav_log_writer_init_stderr(&writer, &counting.alloc));
    tav_log_writer_clean_up(&writer);
    ASSERT_EQ(0, tav_log_writer_init_stdout(&writer, &counting.alloc));
    tav_log_writer_clean_up(&writer);
    EXPECT_EQ(0, counting.live.load());
}

/* A writer that keeps the lines it receives. */
struct RecordingWriter {
    // Has to stay the first member: the vtable functions cast the writer pointer back to
    // RecordingWriter.
    tav_log_writer writer;
    std::vector<std::string> lines;

    RecordingWriter() {
        static tav_log_writer_vtable vtable = {
            [](tav_log_writer *w, const tav_string *line) -> int {
                // Copies the bytes with their length, since the channel destroys the line after
                // writing it.
                reinterpret_cast<RecordingWriter *>(w)->lines.emplace_back(tav_string_c_str(line), line->len);
                return 0;
            },
            [](tav_log_writer *) {},
        };
        writer.vtable = &vtable;
        writer.allocator = tav_default_allocator();
        writer.impl = nullptr;
    }
};

TEST_F(LoggingTest, BackgroundChannelWritesEverythingBeforeCleanUpReturns) {
    CountingAllocator counting;
    RecordingWriter recorder;
    tav_log_channel channel;
    ASSERT_EQ(0, tav_log_channel_init_background(&channel, &counting.alloc, &recorder.writer));
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&channel, &counting, t] {
            for (int i = 0; i < 250; ++i) {
                std::string text = std::to_string(t) + ":" + std::to_string(i);
                tav_string *line = tav_string_new_from_c_str(&counting.alloc, text.c_str());
                // Sending hands the line over, so the sender does not destroy it. It comes from
                // the counting allocator, so the final count also covers the 1000 lines.
                EXPECT_EQ(0, channel.vtable->send(&channel, line));
            }
        });
    }
    // The senders are joined first, so no send overlaps the clean-up, which then has to write out
    // what is queued.
    for (auto &s : senders) {
        s.join();
    }
    tav_log_channel_clean_up(&channel);
    ASSERT_EQ(1000u, recorder.lines.size());
    /* Each sender's lines keep their order. */
    std::vector<int> next(4, 0);
    // Lines from different senders may interleave. The digit before the colon picks the sender,
    // and next holds the number expected from it: after "2:17" comes "2:18".
    for (const std::string &line : recorder.lines) {
        int t = line[0] - '0';
        EXPECT_EQ(std::to_string(t) + ":" + std::to_string(next[t]), line);
        next[t]++;
    }
    EXPECT_EQ(0, counting.live.load());
}

/* The channel's own allocator, which sends one more line through the channel from inside the first
 * release that the cleaning-up thread makes (the channel's record aside): a line that a logging thread
 * sends while the channel is being cleaned up, after the writer thread has ended. */
struct LateSendAllocator {
    LateSendAllocator() {
        alloc.mem_acquire = [](tav_allocator *a, size_t size) -> void * {
            auto *self = static_cast<LateSendAllocator *>(a->impl);
            void *block = malloc(size);
            if (self->record == nullptr)
                self->record = block; // the first block is the channel's record
            return block;
        };
        alloc.mem_release = [](tav_allocator *a, void *p) {
            auto *self = static_cast<LateSendAllocator *>(a->impl);
            // The thread test comes first, so the channel's own thread does not touch the plain
            // bool sent. The record is excluded because a line cannot go through the channel once
            // the record itself is being freed.
            if (self->cleaner.load() == std::this_thread::get_id() && p != self->record && !self->sent) {
                // Set before sending, because the send may release blocks on this same thread and
                // enter this hook again.
                self->sent = true;
                tav_string *line = tav_string_new_from_c_str(&self->lines.alloc, "late");
                self->sendResult = self->channel->vtable->send(self->channel, line);
            }
            free(p);
        };
        alloc.impl = this;
    }
    tav_allocator alloc{};
    void *record = nullptr;
    tav_log_channel *channel = nullptr;
    // Set by the test while the channel's thread may be releasing blocks (its name, as it starts).
    std::atomic<std::thread::id> cleaner{};
    bool sent = false;
    // Starts as a failure, so 0 shows that the send took place and succeeded.
    int sendResult = -1;
    CountingAllocator lines; // the late line's allocator: tells whether it was destroyed
};

TEST_F(LoggingTest, BackgroundChannelDropsALineSentDuringItsCleanUp) {
    LateSendAllocator late;
    RecordingWriter recorder;
    tav_log_channel channel;
    ASSERT_EQ(0, tav_log_channel_init_background(&channel, &late.alloc, &recorder.writer));
    late.channel = &channel;
    ASSERT_EQ(0, channel.vtable->send(&channel, tav_string_new_from_c_str(&late.lines.alloc, "early")));
    // Set last: the hook needs the channel pointer, and blocks released while sending "early" must
    // not count as the clean-up.
    late.cleaner = std::this_thread::get_id();
    tav_log_channel_clean_up(&channel);
    ASSERT_TRUE(late.sent) << "the clean-up released nothing but the channel's record";
    EXPECT_EQ(0, late.sendResult); // the channel took the line...
    EXPECT_EQ(0, late.lines.live.load())
        << "a line sent during the clean-up was left in the queue"; // ...and destroyed it
    EXPECT_EQ(std::vector<std::string>{"early"}, recorder.lines);
}

TEST_F(LoggingTest, ForegroundChannelWritesOnTheCaller) {
    CountingAllocator counting;
    RecordingWriter recorder;
    tav_log_channel channel;
    ASSERT_EQ(0, tav_log_channel_init_foreground(&channel, &counting.alloc, &recorder.writer));
    ASSERT_EQ(0, channel.vtable->send(&channel, tav_string_new_from_c_str(&counting.alloc, "one")));
    // Checked before the clean-up: the line is written by the time send returns.
    EXPECT_EQ(std::vector<std::string>{"one"}, recorder.lines);
    tav_log_channel_clean_up(&channel);
    EXPECT_EQ(0, counting.live.load());
}

TEST_F(LoggingTest, DefaultFormatterSizesItsLineUpFront) {
    CountingAllocator counting;
    tav_log_formatter formatter;
    tav_log_formatter_standard_options options = {1};
    ASSERT_EQ(0, tav_log_formatter_init_default(&formatter, &counting.alloc, &options));
    // 9000 exceeds the 8192-byte limit of the no-alloc logger; here the line is allocated to fit
    // and must not be cut.
    for (size_t m : {0u, 1u, 300u, 9000u}) {
        std::string message(m, 'm');
        tav_string *line = nullptr;
        auto format = [&](const char *fmt, ...) {
            va_list args;
            va_start(args, fmt);
            int r = formatter.vtable->format(&formatter, &line, TAV_LL_DEBUG, TAV_LS_COMMON_XML_PARSER, fmt, args);
            va_end(args);
            return r;
        };
        ASSERT_EQ(0, format("%s", message.c_str()));
        ASSERT_NE(nullptr, line);
        std::string text(tav_string_c_str(line), line->len);
        // The bound is message plus subject plus 145 bytes for the rest: for m = 300 that is 300 +
        // 10 + 145 = 455.
        EXPECT_LE(text.size(), m + strlen("xml-parser") + 145);
        // The message is checked as text; the pattern only sees the prefix (a backtracking matcher
        // recurses once per character and would exhaust the stack on the 9000-byte message).
        ASSERT_GE(text.size(), m + 1);
        EXPECT_EQ(message + "\n", text.substr(text.size() - m - 1));
        // Replaces the message by nothing: prefix and newline alone still form a valid line with
        // an empty third group.
        EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - m - 1) + "\n", kIsoLine)) << text.substr(0, 120);
        EXPECT_EQ(&counting.alloc, line->allocator);
        EXPECT_EQ('\0', tav_string_c_str(line)[line->len]);
        tav_string_destroy(line);
    }
    tav_log_formatter_clean_up(&formatter);
    EXPECT_EQ(0, counting.live.load());
}

TEST_F(LoggingTest, PipelineLoggerDestroysTheLineWhenSendFails) {
    CountingAllocator counting;
    tav_log_formatter formatter;
    tav_log_formatter_standard_options formatter_options = {1};
    ASSERT_EQ(0, tav_log_formatter_init_default(&formatter, &counting.alloc, &formatter_options));
    // A channel that refuses lines and does not destroy them, so the line stays with the logger,
    // and the count at the end shows whether it was destroyed.
    static tav_log_channel_vtable failing_vtable = {
        [](tav_log_channel *, tav_string *) -> int { return tav_raise_error(TAV_ERROR_UNKNOWN); },
        [](tav_log_channel *) {},
    };
    RecordingWriter recorder;
    tav_log_channel failing = {&failing_vtable, &counting.alloc, &recorder.writer, nullptr};

    tav_logger logger;
    ASSERT_EQ(
        0,
        tav_logger_init_from_external(&logger, &counting.alloc, &formatter, &failing, &recorder.writer, TAV_LL_INFO));
    EXPECT_EQ(-1, logger.vtable->log(&logger, TAV_LL_ERROR, 0, "lost"));
    // Cleans up just the logger's own part, so the formatter and recorder can serve a second
    // logger.
    tav_logger_clean_up(&logger);

    /* The caller's parts stay usable after an unowned pipeline's clean-up. */
    tav_log_channel foreground;
    ASSERT_EQ(0, tav_log_channel_init_foreground(&foreground, &counting.alloc, &recorder.writer));
    ASSERT_EQ(
        0,
        tav_logger_init_from_external(
            &logger, &counting.alloc, &formatter, &foreground, &recorder.writer, TAV_LL_INFO));
    EXPECT_EQ(TAV_LL_INFO, logger.vtable->get_log_level(&logger, 0));
    ASSERT_EQ(0, logger.vtable->log(&logger, TAV_LL_ERROR, 0, "kept %d", 1));
    tav_logger_clean_up(&logger);
    ASSERT_EQ(1u, recorder.lines.size());
    EXPECT_NE(std::string::npos, recorder.lines[0].find("- kept 1\n"));
    ASSERT_EQ(0, foreground.vtable->send(&foreground, tav_string_new_from_c_str(&counting.alloc, "after")));
    EXPECT_EQ(2u, recorder.lines.size());
    tav_log_channel_clean_up(&foreground);
    tav_log_formatter_clean_up(&formatter);
    EXPECT_EQ(0, counting.live.load());
}

TEST_F(LoggingTest, StandardLoggerWritesThroughItsBackgroundThread) {
    std::string path = TempPath("standard");
    unlink(path.c_str());
    CountingAllocator counting;
    tav_logger logger;
    tav_logger_standard_options options = {TAV_LL_DEBUG, path.c_str(), nullptr};
    ASSERT_EQ(0, tav_logger_init_standard(&logger, &counting.alloc, &options));
    // The logging macros below take no logger; they find the process-wide one.
    tav_logger_set(&logger);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                TAV_LOGF_DEBUG(TAV_LS_COMMON_THREAD, "t%d line %d", t, i);
                // TRACE is past the DEBUG threshold and has to be dropped, so 3 threads * 50 lines
                // leave 150 under "thread".
                TAV_LOGF_TRACE(TAV_LS_COMMON_THREAD, "filtered");
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    tav_backtrace_log(TAV_LL_DEBUG);
    // Uninstalled before it is cleaned up, so no later log call reaches a dead logger. The
    // clean-up then finishes the queued lines before the file is read.
    tav_logger_set(nullptr);
    tav_logger_clean_up(&logger);
    EXPECT_EQ(0, counting.live.load());

    std::string content = ReadFile(path);
    unlink(path.c_str());
    std::istringstream lines(content);
    std::string line;
    int debug_lines = 0, general_lines = 0;
    while (std::getline(lines, line)) {
        // getline strips the newline that the pattern requires.
        line += "\n";
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, kIsoLine)) << line;
        EXPECT_EQ(std::string::npos, line.find("filtered"));
        if (match[2].str() == "thread") {
            debug_lines++;
        } else if (match[2].str() == "tav-c-common") {
            general_lines++;
        }
    }
    EXPECT_EQ(150, debug_lines);
    EXPECT_GT(general_lines, 0);

    tav_logger_standard_options bad = {TAV_LL_DEBUG, "/nonexistent-dir/log", nullptr};
    // A standard logger is built from several parts, and a failure on one must release those
    // already made.
    EXPECT_EQ(-1, tav_logger_init_standard(&logger, &counting.alloc, &bad));
    EXPECT_EQ(0, counting.live.load());
}

} // namespace
