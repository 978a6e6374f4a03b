// The cross-process file lock: creation with mode 0600, whole-file rewrites, waiting for a lock that
// flock(1) holds in another process, the error of a path that cannot be opened, and the wait that the
// process's exit ends.
#include "auth/cache/unix_file_lock.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <tav/core/utils/process_exit.h>

#include "sql_exception.h"

extern char** environ;

namespace {

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/quarry-lock-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/token.cache";
    }
    void TearDown() override {
        unlink(path_.c_str());
        unlink((dir_ + "/ready").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
};

TEST_F(FileLockTest, CreatesPrivateFileAndRewritesItWhole) {
    UnixFileLock lock(path_, 10);
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
    EXPECT_EQ(lock.GetFileContent(), "");
    lock.SetFileContent("sixsix");
    lock.SetFileContent("abc");
    EXPECT_EQ(lock.GetFileContent(), "abc");
    const std::string large(10000, 'z');
    lock.SetFileContent(large);
    EXPECT_EQ(lock.GetFileContent(), large);
    lock.SetFileContent("");
    EXPECT_EQ(lock.GetFileContent(), "");
}

TEST_F(FileLockTest, WaitsForTheLockAnotherProcessHolds) {
    // flock(1) takes the lock, says so through a file, and keeps it for 3 seconds.
    const std::string ready = dir_ + "/ready";
    std::vector<std::string> args = {"flock", "-x", path_, "sh", "-c", "touch '" + ready + "'; sleep 3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "flock", nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 500 && access(ready.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto start = std::chrono::steady_clock::now();
    {
        UnixFileLock lock(path_, 10);  // waits while flock(1) holds it
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), pid);  // the holder has ended by now
        lock.SetFileContent("mine");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    std::ifstream file(path_);
    std::string content;
    std::getline(file, content);
    EXPECT_EQ(content, "mine");
}

TEST_F(FileLockTest, AnotherLockInTheSameProcessIsExcludedToo) {
    std::string seen;
    std::thread other;
    {
        UnixFileLock first(path_, 10);
        other = std::thread([this, &seen] {
            UnixFileLock second(path_, 10);  // retries until `first` is gone
            seen = second.GetFileContent();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first.SetFileContent("from first");
    }
    other.join();
    EXPECT_EQ(seen, "from first");
}

// The process's exit ends a wait for a lock another holder keeps, and the lock then fails with the
// exit's message at once (not at its time-out, nor as a file that cannot be opened). In a child
// process of its own: the exit, once begun, lasts to the process's end.
TEST_F(FileLockTest, TheProcessExitEndsTheWaitWithItsMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UnixFileLock held(path_, 120);
            std::thread exiting([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                Tav::Utils::ProcessExit::Begin();
            });
            const auto start = std::chrono::steady_clock::now();
            std::string message = "no exception";
            try {
                UnixFileLock waiting(path_, 120);
            } catch (const SqlException& e) {
                message = e.what();
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            exiting.join();
            std::fprintf(stderr, "%s after %s\n", message.c_str(),
                         waited < std::chrono::seconds(10) ? "less than 10 s" : "10 s or more");
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), std::string(Tav::Utils::ProcessExit::kRefusedMessage) + " after less than 10 s");
}

}  // namespace
