/*
 * Tests file reading, opening, seeking, directory walks, deletion, moves, iteration and the home
 * directory lookup against real files. Each test gets a fresh temporary directory as root_, in
 * which it builds what it needs and which TearDown deletes again. TavStr and Str convert between
 * the library's strings and std::string. Walks go through the Record callback, which collects
 * entries in a Walk and can end the walk early.
 */
#include <tav/common/file.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <tav/common/common.h>
#include <tav/common/error.h>
#include <tav/common/string.h>

#include "support/log_capture.h"
#include "counting_allocator.h"

namespace {

std::string Str(const tav_byte_cursor &c) {
    // An empty cursor may carry a null pointer, which must not reach the std::string constructor.
    return c.len ? std::string(reinterpret_cast<const char *>(c.ptr), c.len) : std::string();
}

/* A string owned by the test. */
struct TavStr {
    explicit TavStr(const std::string &s) : value(tav_string_new_from_c_str(tav_default_allocator(), s.c_str())) {}
    // The destructor frees the string, so pass these objects by reference; a copy would destroy
    // the same value twice.
    ~TavStr() { tav_string_destroy(value); }
    tav_string *value;
};

class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tav_common_library_init(tav_default_allocator());
        // mkdtemp writes the chosen name over the XXXXXX, so this has to be a writable array and
        // not a literal.
        char pattern[] = "/tmp/tav-file-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root_ = pattern;
    }
    void TearDown() override {
        TavStr root(root_);
        // Recursive deletion leaves symbolic links behind, so a test that creates one has to
        // unlink it itself.
        tav_directory_delete(root.value, true);
    }
    void Write(const std::string &relative, const std::string &content) {
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file when Write returns. Parent directories must exist already.
        std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
    }
    std::string root_;
};

TEST_F(FileTest, ReadsWholeFilesWithTerminator) {
    struct Case {
        size_t size;
        bool use_hint;
        size_t hint;
    };
    // The hints cover no size at all, far too little (10 for 5000 bytes), and exactly the file
    // size (100), which leaves no room for the terminator.
    const Case cases[] = {
        {0, false, 0}, {0, true, 0}, {5000, false, 0}, {5000, true, 0}, {5000, true, 10}, {100, true, 100}};
    for (const Case &c : cases) {
        std::string content(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) {
            content[i] = static_cast<char>('a' + i % 26);
        }
        Write("f", content);
        tavtest::CountingAllocator counting;
        tav_byte_buf buf;
        std::string path = root_ + "/f";
        int result = c.use_hint ? tav_byte_buf_init_from_file_with_size_hint(&buf, counting.get(), path.c_str(), c.hint)
                                : tav_byte_buf_init_from_file(&buf, counting.get(), path.c_str());
        ASSERT_EQ(0, result);
        EXPECT_EQ(content, Str(tav_byte_cursor_from_buf(&buf)));
        // Capacity must exceed len before the next line may read the byte behind the content.
        ASSERT_GT(buf.capacity, buf.len);
        EXPECT_EQ(0, buf.buffer[buf.len]);
        if (!c.use_hint) {
            // Without a hint the buffer is sized from the file, with one byte more for the NUL:
            // 5000 gives 5001.
            EXPECT_EQ(c.size + 1, buf.capacity);
        }
        tav_byte_buf_clean_up(&buf);
        // After the clean-up no block may be left, including those replaced while the buffer grew.
        EXPECT_EQ(0u, counting.outstanding());
    }
}

TEST_F(FileTest, HintZeroGrowsInBoundedSteps) {
    /* Capacities 32, 64, 128, ... 4096, then 4096 more at a time. */
    const std::pair<size_t, size_t> cases[] = {{5000, 8192}, {20000, 20480}, {32, 64}};
    // 5000 bytes need 4096 + 4096 = 8192, and 20000 need 5 * 4096 = 20480. A file of 32 bytes
    // fills the first step completely, so the terminator forces 64.
    for (const auto &c : cases) {
        Write("g", std::string(c.first, 'x'));
        tav_byte_buf buf;
        std::string path = root_ + "/g";
        ASSERT_EQ(0, tav_byte_buf_init_from_file_with_size_hint(&buf, tav_default_allocator(), path.c_str(), 0));
        EXPECT_EQ(c.first, buf.len);
        EXPECT_EQ(c.second, buf.capacity);
        tav_byte_buf_clean_up(&buf);
    }
}

TEST_F(FileTest, OpenFailures) {
    tav_byte_buf buf;
    EXPECT_EQ(-1, tav_byte_buf_init_from_file(&buf, tav_default_allocator(), (root_ + "/missing").c_str()));
    EXPECT_EQ(TAV_ERROR_FILE_INVALID_PATH, tav_last_error());
    // A failed read leaves the buffer null, so there is nothing to clean up.
    EXPECT_EQ(nullptr, buf.buffer);

    {
        // The capture lives in its own block, so it covers just the three failing opens below.
        quarry_test::LogCapture capture;
        EXPECT_EQ(nullptr, tav_fopen("", "r"));
        EXPECT_EQ(TAV_ERROR_FILE_INVALID_PATH, tav_last_error());
        EXPECT_EQ(nullptr, tav_fopen((root_ + "/x").c_str(), ""));
        EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());

        /* A directory cannot be opened for writing. */
        EXPECT_EQ(nullptr, tav_fopen(root_.c_str(), "w"));
        EXPECT_EQ(TAV_ERROR_FILE_INVALID_PATH, tav_last_error());

        // The lines must match in wording and in order. The errno value is inserted from EISDIR
        // because its number belongs to the platform.
        std::vector<std::string> expected = {
            "common-io static: Failed to open file. path is empty",
            "common-io static: Failed to open file. mode is empty",
            "common-io static: Failed to open file. path:'" + root_ + "' mode:'w' errno:" + std::to_string(EISDIR) +
                " tav-error:44(TAV_ERROR_FILE_INVALID_PATH)",
        };
        EXPECT_EQ(expected, capture.lines());
    }

    FILE *f = tav_fopen((root_ + "/new").c_str(), "w+");
    ASSERT_NE(nullptr, f);
    fputs("hello", f);
    // The five bytes may still sit in the stdio buffer, where a length taken from the file itself
    // would miss them.
    fflush(f);
    int64_t length = 0;
    ASSERT_EQ(0, tav_file_get_length(f, &length));
    EXPECT_EQ(5, length);
    ASSERT_EQ(0, tav_fseek(f, 1, SEEK_SET));
    EXPECT_EQ('e', fgetc(f));
    // A position before the start of the file is invalid, and the failure is reported with the
    // unseekable code.
    EXPECT_EQ(-1, tav_fseek(f, -100, SEEK_SET));
    EXPECT_EQ(TAV_ERROR_STREAM_UNSEEKABLE, tav_last_error());
    fclose(f);
}

struct Walk {
    std::vector<std::string> relative;
    std::vector<int> types;
    // Number of entries after which the walk is stopped; 0 means no limit.
    size_t stop_after = 0;
};

bool Record(const tav_directory_entry *entry, void *user_data) {
    auto *walk = static_cast<Walk *>(user_data);
    walk->relative.push_back(Str(entry->relative_path));
    walk->types.push_back(entry->file_type);
    // Returning false ends the walk. The entry is stored first, so stop_after 1 still records one.
    return walk->stop_after == 0 || walk->relative.size() < walk->stop_after;
}

TEST_F(FileTest, RecursiveWalkVisitsChildrenFirst) {
    TavStr d(root_ + "/d"), b(root_ + "/d/b");
    ASSERT_EQ(0, tav_directory_create(d.value));
    ASSERT_EQ(0, tav_directory_create(b.value));
    ASSERT_EQ(0, tav_directory_create(b.value)); /* already there */
    Write("d/b/c", "123");
    ASSERT_EQ(0, symlink("b/c", (root_ + "/d/link").c_str()));

    // A trailing slash on the starting path must not change the reported paths.
    for (const std::string &given : {root_ + "/d", root_ + "/d/"}) {
        Walk walk;
        TavStr path(given);
        ASSERT_EQ(0, tav_directory_traverse(tav_default_allocator(), path.value, true, Record, &walk));
        auto position = [&](const std::string &rel) {
            // The expected paths begin with root_, since relative_path carries the starting path
            // in front of the entry name.
            return std::find(walk.relative.begin(), walk.relative.end(), root_ + rel) - walk.relative.begin();
        };
        // The three entries are b, b/c and link; the starting directory itself is not reported.
        ASSERT_EQ(3u, walk.relative.size()) << given;
        // Children come before their directory, the order that lets a recursive deletion empty a
        // directory before removing it.
        EXPECT_LT(position("/d/b/c"), position("/d/b"));
        EXPECT_EQ(TAV_FILE_TYPE_FILE, walk.types[position("/d/b/c")]);
        EXPECT_EQ(TAV_FILE_TYPE_DIRECTORY, walk.types[position("/d/b")]);
        EXPECT_EQ(TAV_FILE_TYPE_SYM_LINK, walk.types[position("/d/link")]);
    }

    Walk stopped;
    stopped.stop_after = 1;
    TavStr path(root_ + "/d");
    EXPECT_EQ(-1, tav_directory_traverse(tav_default_allocator(), path.value, true, Record, &stopped));
    // A stop requested by the callback counts as a failure with its own code, so a caller can tell
    // it from a missing path.
    EXPECT_EQ(TAV_ERROR_OPERATION_INTERUPTED, tav_last_error());
    EXPECT_EQ(1u, stopped.relative.size());

    TavStr missing(root_ + "/nope");
    Walk none;
    EXPECT_EQ(-1, tav_directory_traverse(tav_default_allocator(), missing.value, false, Record, &none));
    EXPECT_EQ(TAV_ERROR_FILE_INVALID_PATH, tav_last_error());

    /* Recursive deletion leaves symbolic links in place, so the directory holding one stays. */
    EXPECT_EQ(-1, tav_directory_delete(path.value, true));
    EXPECT_EQ(TAV_ERROR_DIRECTORY_NOT_EMPTY, tav_last_error());
    // The failed call is not rolled back: b and its file are gone, although d remains.
    EXPECT_FALSE(tav_path_exists(b.value));
    ASSERT_EQ(0, unlink((root_ + "/d/link").c_str()));
    EXPECT_EQ(0, tav_directory_delete(path.value, true));
    EXPECT_FALSE(tav_directory_exists(d.value));
}

TEST_F(FileTest, DeletionAndMoving) {
    TavStr d(root_ + "/d"), sub(root_ + "/d/sub"), file(root_ + "/d/sub/f"), missing(root_ + "/missing");
    ASSERT_EQ(0, tav_directory_create(d.value));
    ASSERT_EQ(0, tav_directory_create(sub.value));
    Write("d/sub/f", "x");
    Write("d/g", "y");

    // Deleting something that is not there counts as success, for directories and for files.
    EXPECT_EQ(0, tav_directory_delete(missing.value, false));
    EXPECT_EQ(0, tav_file_delete(missing.value));
    EXPECT_EQ(-1, tav_directory_delete(d.value, false));
    EXPECT_EQ(TAV_ERROR_DIRECTORY_NOT_EMPTY, tav_last_error());
    // The refused deletion must not have touched the content.
    EXPECT_TRUE(tav_path_exists(file.value));
    // The path exists but names a file, so the directory check says no.
    EXPECT_FALSE(tav_directory_exists(file.value));

    TavStr moved(root_ + "/moved");
    ASSERT_EQ(0, tav_directory_or_file_move(file.value, moved.value));
    EXPECT_FALSE(tav_path_exists(file.value));
    EXPECT_TRUE(tav_path_exists(moved.value));
    // The first move took the source away, so repeating it fails on the path.
    EXPECT_EQ(-1, tav_directory_or_file_move(file.value, moved.value));
    EXPECT_EQ(TAV_ERROR_FILE_INVALID_PATH, tav_last_error());

    ASSERT_EQ(0, tav_directory_delete(d.value, true));
    EXPECT_FALSE(tav_directory_exists(d.value));
    ASSERT_EQ(0, tav_file_delete(moved.value));
    EXPECT_FALSE(tav_path_exists(moved.value));
}

TEST_F(FileTest, IteratorMovesWithinItsEntries) {
    Write("one", "1");
    Write("two", "22");
    TavStr root(root_);
    tav_directory_iterator *it = tav_directory_entry_iterator_new(tav_default_allocator(), root.value);
    ASSERT_NE(nullptr, it);
    std::set<std::string> names;
    const tav_directory_entry *entry = tav_directory_entry_iterator_get_value(it);
    ASSERT_NE(nullptr, entry);
    names.insert(Str(entry->relative_path));
    // A new iterator already stands on its first entry, so there is nothing before it.
    EXPECT_EQ(-1, tav_directory_entry_iterator_previous(it));
    EXPECT_EQ(TAV_ERROR_LIST_EMPTY, tav_last_error());
    ASSERT_EQ(0, tav_directory_entry_iterator_next(it));
    entry = tav_directory_entry_iterator_get_value(it);
    names.insert(Str(entry->relative_path));
    EXPECT_FALSE(Str(entry->path).empty());
    // With two files, the second step forward runs past the end, which is reported with the same
    // code as going back too far.
    EXPECT_EQ(-1, tav_directory_entry_iterator_next(it));
    EXPECT_EQ(TAV_ERROR_LIST_EMPTY, tav_last_error());
    // Directory order is not fixed, so the names are compared as a set.
    EXPECT_EQ((std::set<std::string>{root_ + "/one", root_ + "/two"}), names);
    tav_directory_entry_iterator_destroy(it);

    TavStr empty_dir(root_ + "/empty");
    ASSERT_EQ(0, tav_directory_create(empty_dir.value));
    it = tav_directory_entry_iterator_new(tav_default_allocator(), empty_dir.value);
    ASSERT_NE(nullptr, it);
    // An empty directory still gives an iterator, just one without a current entry; a missing
    // directory gives no iterator at all.
    EXPECT_EQ(nullptr, tav_directory_entry_iterator_get_value(it));
    EXPECT_EQ(-1, tav_directory_entry_iterator_next(it));
    tav_directory_entry_iterator_destroy(it);

    TavStr missing(root_ + "/missing");
    EXPECT_EQ(nullptr, tav_directory_entry_iterator_new(tav_default_allocator(), missing.value));
}

TEST_F(FileTest, HomeDirectoryAndSeparators) {
    const char *saved = getenv("HOME");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    std::string saved_home = saved ? saved : "";
    for (const char *home : {"/some/where", ""}) {
        setenv("HOME", home, 1);
        tav_string *value = tav_get_home_directory(tav_default_allocator());
        ASSERT_NE(nullptr, value);
        // An empty HOME is returned as it is; the fallback tested below applies when the variable
        // is unset.
        EXPECT_TRUE(tav_string_eq_c_str(value, home));
        tav_string_destroy(value);
    }
    unsetenv("HOME");
    tav_string *from_passwd = tav_get_home_directory(tav_default_allocator());
    ASSERT_NE(nullptr, from_passwd);
    EXPECT_GT(from_passwd->len, 0u);
    tav_string_destroy(from_passwd);
    // If HOME was not set to begin with, the unsetenv above has already restored that state.
    if (saved) {
        setenv("HOME", saved_home.c_str(), 1);
    }

    EXPECT_EQ('/', tav_get_platform_directory_separator());
    // The backslash is accepted as a separator although the platform's own is '/'.
    EXPECT_TRUE(tav_is_any_directory_separator('\\'));
    EXPECT_FALSE(tav_is_any_directory_separator(':'));
    char text[] = "a\\b/c";
    tav_byte_buf buf = tav_byte_buf_from_array(text, 5);
    tav_normalize_directory_separator(&buf);
    // The separators are replaced in place, so the result is read from the original array.
    EXPECT_EQ("a/b/c", std::string(text, 5));
}

} // namespace
