// An exclusive advisory lock (flock) on one token-cache file for the life of the object, across
// processes and threads, with whole-file reads and rewrites through the locked descriptor. The
// constructor retries every 2 seconds, max(time-out, 120) / 2 times, and throws SqlException (HY000)
// when the file cannot be opened and locked, or with tav/core/utils/process_exit.h's
// kRefusedMessage when the process's exit ends the wait. One object belongs to one thread.
#ifndef QUARRY_DRIVER_AUTH_CACHE_UNIX_FILE_LOCK_H
#define QUARRY_DRIVER_AUTH_CACHE_UNIX_FILE_LOCK_H

#include <string>

extern const char FILE_OPEN_ERROR[];        // "Couldn't open the file."
extern const char FILE_RESET_ERROR[];       // "Couldn't reset the file."
extern const char FILE_WRITE_ERROR[];       // "Couldn't write to the file."
extern const char FILE_WRITE_SIZE_ERROR[];  // "Couldn't write content."

class FileLock {
public:
    FileLock(const std::string& path, int timeout) : path_(path), timeout_(timeout) {}
    virtual ~FileLock() = default;
    virtual std::string GetFileContent() = 0;
    virtual void SetFileContent(const std::string& content) = 0;

protected:
    std::string path_;
    int timeout_;
};

class UnixFileLock : public FileLock {
public:
    // Opens (creating with mode 0600) and locks `path`; `timeout` in seconds.
    UnixFileLock(const std::string& path, int timeout);
    ~UnixFileLock() override;
    UnixFileLock(const UnixFileLock&) = delete;
    UnixFileLock& operator=(const UnixFileLock&) = delete;

    std::string GetFileContent() override;
    void ResetFileContent();
    void SetFileContent(const std::string& content) override;

private:
    int fd_ = -1;
};

// Throws SqlException(message + " Error code: <errno> (<description>)", "HY000", SQL_ERROR).
[[noreturn]] void LogAndThrowError(const std::string& message);

#endif
