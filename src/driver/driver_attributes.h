// The driver's entries in "odbc.ini", read through the installer interface
// (SQLGetPrivateProfileString): one key of a data source's section, or of
// the driver-wide section. The log reads its own settings here, so this
// file knows nothing of the log or of connection settings.
//
// Thread safety: no state of its own; the installer reader is taken from
// Driver::Overrides() at each read.
#ifndef QUARRY_DRIVER_DRIVER_ATTRIBUTES_H
#define QUARRY_DRIVER_DRIVER_ATTRIBUTES_H

#include <string>
#include <string_view>

// Name of the driver-wide section of "odbc.ini".
inline constexpr const char* DRIVER_WIDE_SECTION = "QUARRY_WIDE_SETTINGS";

// The installer interface that reads one key of a section of "odbc.ini":
// same contract as SQLGetPrivateProfileString (bytes copied, or negative).
using ProfileStringReader = int (*)(const char* section, const char* key, const char* defaultValue, char* buffer,
                                    int bufferSize, const char* fileName);
// Tests replace the reader through Driver::Overrides().

// One key of one section: "" when the installer fails or reports "unknown".
std::string GetAttributeValue(const std::string& section, std::string_view key);
// One key of the driver-wide section (DRIVER_WIDE_SECTION).
std::string GetDriverAttributeFromReg(const std::string& key);

#endif  // QUARRY_DRIVER_DRIVER_ATTRIBUTES_H
