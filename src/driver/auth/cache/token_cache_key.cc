/*
 * Returns the key stored in the cache directory, or makes and stores a new one. The directory is
 * created and checked first, then ReadKey and IsKey decide whether the file holds a usable key; if
 * not, fresh random bytes are written as hex to a temporary file that is renamed into place. A key
 * that cannot be stored is reported by an exception and not returned.
 */
#include "auth/cache/token_cache_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <openssl/rand.h>

#include "logger.h"

const char TOKEN_CACHE_KEY_FILE[] = ".cache_key";

namespace {

bool IsKey(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string ReadKey(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1) return {};
    // One byte more than a key, so that a longer file shows: 64 digits and a newline read as 65
    // and are refused.
    char buffer[65];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n == 64 ? std::string(buffer, 64) : std::string();
}

}  // namespace

std::string LoadOrCreateTokenCacheKey(const std::string& directory) {
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("Cannot create the token cache directory.");
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a directory fails S_ISDIR here.
    if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        throw std::runtime_error("The token cache directory is not a directory of this user.");
    }
    if ((info.st_mode & 0077) != 0) chmod(directory.c_str(), 0700);

    const std::string path = directory + "/" + TOKEN_CACHE_KEY_FILE;
    const std::string existing = ReadKey(path);
    if (IsKey(existing)) return existing;

    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The system's random source is not available.");
    static const char kDigits[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char b : bytes) {
        // High half first: 0xA7 becomes "a7", and 32 bytes give the 64 digits IsKey asks for.
        key += kDigits[b >> 4];
        key += kDigits[b & 0x0F];
    }
    // A new file beside the old one, renamed over it: readers see a whole key or none.
    const std::string temporary = path + ".new";
    // A leftover from an interrupted run would make O_EXCL fail below.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd == -1) throw std::runtime_error("Cannot create the token cache key.");
    const bool written = write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        throw std::runtime_error("Cannot write the token cache key.");
    }
    LOG_DEBUG("[AUTH] Created a new token cache key");
    return key;
}
