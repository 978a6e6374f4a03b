/*
 * Reads one "odbc.ini" key through either the installed override or the ODBC installer, then cuts
 * the filled buffer down to a string.
 */
#include "driver_attributes.h"

#include <odbcinst.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver.h"
#include "driver_overrides.h"

namespace {

int DefaultProfileReader(const char* section, const char* key, const char* defaultValue, char* buffer, int bufferSize,
                         const char* fileName) {
    return SQLGetPrivateProfileString(section, key, defaultValue, buffer, bufferSize, fileName);
}

}  // namespace

std::string GetAttributeValue(const std::string& section, std::string_view key) {
    constexpr int kBufferSize = 4096;
    std::vector<char> buffer(kBufferSize + 1, ' ');
    // The reader is told 4096, so this extra last byte stays NUL even when it fills its whole
    // share.
    buffer[kBufferSize] = '\0';
    const std::string keyText(key);
    ProfileStringReader reader = Driver::Overrides().GetProfileReader();
    if (reader == nullptr) reader = &DefaultProfileReader;
    const int length = reader(section.c_str(), keyText.c_str(), "unknown", buffer.data(), kBufferSize, "odbc.ini");
    if (length < 0) return std::string();
    // The shorter of the reported length and the first NUL wins: a reported 10 with a NUL at index
    // 4 yields four characters.
    const size_t written = strnlen(buffer.data(), kBufferSize);
    std::string value(buffer.data(), std::min(static_cast<size_t>(length), written));
    // A key actually set to "unknown" is therefore indistinguishable from an absent one.
    if (value == "unknown") return std::string();
    return value;
}

std::string GetDriverAttributeFromReg(const std::string& key) {
    return GetAttributeValue(DRIVER_WIDE_SECTION, key);
}
