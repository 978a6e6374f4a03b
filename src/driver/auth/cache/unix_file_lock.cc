/*
 * Opens a file, takes an exclusive flock on it and holds both until the destructor runs. The
 * constructor polls until it has the lock or throws, so the content methods can count on an open
 * fd_. They share that descriptor's file offset, which is why reading and resetting both rewind
 * first. Failed system calls are reported through LogAndThrowError, which adds errno to the
 * message.
 */
#include "auth/cache/unix_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <tav/core/utils/process_exit.h>

#include "logger.h"
#include "sql_exception.h"

const char FILE_OPEN_ERROR[] = "Couldn't open the file.";
const char FILE_RESET_ERROR[] = "Couldn't reset the file.";
const char FILE_WRITE_ERROR[] = "Couldn't write to the file.";
const char FILE_WRITE_SIZE_ERROR[] = "Couldn't write content.";

void LogAndThrowError(const std::string& message) {
    // Saved first, since building the text and logging may change errno.
    const int error = errno;
    const std::string text = message + " Error code: " + std::to_string(error) + " (" + std::strerror(error) + ")";
    LOG_TRACE("Exception thrown, message:", text, "code:", "HY000");
    throw SqlException(text, "HY000", SQL_ERROR);
}

UnixFileLock::UnixFileLock(const std::string& path, int timeout) : FileLock(path, timeout) {
    LOG_TRACE("UnixFileLock");
    // One attempt every two seconds, with a floor of 120 seconds: a timeout of 30 gives 60
    // attempts, 300 gives 150.
    const int attempts = std::max(timeout, 120) / 2;
    for (int retry = 0; retry < attempts;) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ == -1) {
            LOG_TRACE("Failed to open file, retry:", retry);
        } else if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            break;
        } else {
            // close may change errno, which the test and the message below need. The descriptor is
            // closed here because the destructor does not run when a constructor throws.
            const int error = errno;
            close(fd_);
            fd_ = -1;
            errno = error;
            if (error != EWOULDBLOCK) LogAndThrowError(FILE_OPEN_ERROR);
            LOG_TRACE("Waiting for the file being closed, retry:", retry);
        }
        // The process's exit ends the wait, and the sign-in then fails.
        if (Tav::Utils::ProcessExit::SleepFor(std::chrono::seconds(2))) {
            throw SqlException(Tav::Utils::ProcessExit::kRefusedMessage, "HY000", SQL_ERROR);
        }
        ++retry;
    }
    if (fd_ == -1) LogAndThrowError(FILE_OPEN_ERROR);
    LOG_TRACE("File opened:", path);
}

UnixFileLock::~UnixFileLock() {
    LOG_TRACE("~UnixFileLock");
    if (fd_ != -1) {
        flock(fd_, LOCK_UN);
        close(fd_);
        fd_ = -1;
    }
    LOG_TRACE("File closed:", path_);
}

std::string UnixFileLock::GetFileContent() {
    LOG_TRACE("GetFileContent");
    std::string content;
    if (lseek(fd_, 0, SEEK_SET) == -1) LogAndThrowError("Failed to read file content");
    char buffer[4095];
    while (true) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n == -1) {
            if (errno == EINTR) continue;
            LogAndThrowError("Failed to read file content");
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

void UnixFileLock::ResetFileContent() {
    LOG_TRACE("ResetFileContent");
    // The offset must go back to 0 too: ftruncate leaves it alone, and a write at the old offset
    // would put zero bytes before the new content.
    if (lseek(fd_, 0, SEEK_SET) == -1 || ftruncate(fd_, 0) == -1) LogAndThrowError(FILE_RESET_ERROR);
}

void UnixFileLock::SetFileContent(const std::string& content) {
    LOG_TRACE("SetFileContent");
    ResetFileContent();
    const ssize_t written = write(fd_, content.data(), content.size());
    if (written == -1) LogAndThrowError(FILE_WRITE_ERROR);
    if (static_cast<size_t>(written) != content.size()) LogAndThrowError(FILE_WRITE_SIZE_ERROR);
}
