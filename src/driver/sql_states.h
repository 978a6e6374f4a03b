// SQLSTATEs and message texts that several parts of the driver raise with
// SqlException. Texts that one file alone raises stay in that file; the
// conversion layer has its own set (conversion/converter.h), whose wording
// differs on purpose.
#ifndef QUARRY_DRIVER_SQL_STATES_H
#define QUARRY_DRIVER_SQL_STATES_H

inline constexpr const char* INVALID_INDEX_MESSAGE_ = "Invalid descriptor index";
inline constexpr const char* INVALID_INDEX_CODE_ = "07009";
inline constexpr const char* INVALID_ATTRIBUTE_OPTION_MESSAGE_ = "Invalid attribute/option identifier";
inline constexpr const char* INVALID_ATTRIBUTE_OPTION_CODE_ = "HY092";
inline constexpr const char* INVALID_ATTRIBUTE_VALUE_MESSAGE_ = "Invalid attribute value";
inline constexpr const char* INVALID_ATTRIBUTE_VALUE_CODE_ = "HY024";
inline constexpr const char* OPTION_VALUES_CHANGED_MESSAGE_ = "Option value changed";
inline constexpr const char* OPTION_VALUES_CHANGED_CODE_ = "01S02";
inline constexpr const char* NULL_POINTER_MESSAGE_ = "Invalid use of null pointer";
inline constexpr const char* NULL_POINTER_CODE_ = "HY009";
inline constexpr const char* NOT_IMPLEMENTED_MESSAGE_ = "Optional feature not implemented";
inline constexpr const char* NOT_IMPLEMENTED_CODE_ = "HYC00";

#endif
