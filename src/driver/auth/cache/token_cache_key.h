// The key of the encrypted token caches: 32 random bytes from the cryptographic random source, kept
// as 64 hexadecimal digits in a file readable by the user alone, beside the caches. It is derived
// from nothing a second party could know; whoever can read the user's private files can read it.
#ifndef QUARRY_DRIVER_AUTH_CACHE_TOKEN_CACHE_KEY_H
#define QUARRY_DRIVER_AUTH_CACHE_TOKEN_CACHE_KEY_H

#include <string>

extern const char TOKEN_CACHE_KEY_FILE[];  // ".cache_key"

// Creates `directory` (mode 0700) when missing and tightens it to 0700, then returns the key of
// `directory`/.cache_key, creating the file (mode 0600) with a new key when it is missing or does
// not hold one. Throws std::runtime_error when the directory or the file cannot be used.
std::string LoadOrCreateTokenCacheKey(const std::string& directory);

#endif
