// Request records: how a dispatch function hands one application question to
// a handle object and gets the answer back. Each lives on the stack of one
// ODBC call and owns its strings.
#ifndef QUARRY_DRIVER_ODBC_REQUESTS_H
#define QUARRY_DRIVER_ODBC_REQUESTS_H

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>
#include <variant>

#include "odbc_handles/odbc_attributes.h"  // AttributeValue

// SQLGetConnectAttr / SQLGetStmtAttr: the handle replaces `value`.
struct GetOdbcAttributeRequest {
    int32_t attribute = 0;
    AttributeValue value{static_cast<void*>(nullptr)};
};

// SQLGetDescField and SQLColAttribute (column number as record number).
struct GetDescFieldRequest {
    int16_t recordNumber = 0;
    int16_t fieldIdentifier = 0;
    AttributeValue value{static_cast<void*>(nullptr)};
};

// SQLGetInfo: answered by the connection.
using InfoValue = std::variant<uint16_t, int16_t, uint32_t, int32_t, std::string>;
struct GetGeneralInfoRequest {
    uint16_t infoType = 0;
    InfoValue value{static_cast<uint16_t>(0)};
};

// SQLConnect (kind 0), SQLDriverConnect (1), SQLBrowseConnect (2).
struct ConnectionRequest {
    int32_t kind = 0;
    std::string connectionString;
    uint16_t driverCompletion = 0;
    void* windowHandle = nullptr;
    std::string outputString;
};

// SQLGetDescRec: the descriptor fills everything but the record number.
struct GetDescRecordRequest {
    int16_t recordNumber = 0;
    std::string name;
    int16_t type = 0;
    int16_t subtype = 0;
    int64_t length = 0;
    int16_t precision = 0;
    int16_t scale = 0;
    int16_t nullable = 0;
};

// SQLSetDescField: `value` is the application's ValuePtr unchanged; with
// `wide` a text value is read as wchar_t, its buffer length in bytes.
struct SetDescFieldRequest {
    int16_t recordNumber = 0;
    int16_t fieldIdentifier = 0;
    SQLPOINTER value = nullptr;
    int32_t bufferLength = 0;
    bool wide = false;
};

// SQLSetDescRec.
struct SetDescRecordRequest {
    int16_t recordNumber = 0;
    int16_t type = 0;
    int16_t subtype = 0;
    int64_t length = 0;
    int16_t precision = 0;
    int16_t scale = 0;
    SQLPOINTER dataPtr = nullptr;
    SQLLEN* octetLengthPtr = nullptr;
    SQLLEN* indicatorPtr = nullptr;
};

#endif
