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

// Which call a connection request comes from.
enum class ConnectKind : int32_t { Connect = 0, DriverConnect = 1, BrowseConnect = 2 };

// SQLConnect, SQLDriverConnect, SQLBrowseConnect.
struct ConnectionRequest {
    ConnectKind kind = ConnectKind::Connect;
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

// SQLBindCol arguments.
struct BindColumnRequest {
    SQLUSMALLINT columnNumber = 0;
    SQLSMALLINT targetType = 0;
    SQLPOINTER targetValue = nullptr;
    SQLLEN bufferLength = 0;
    SQLLEN* strLenOrInd = nullptr;
};

// SQLBindParameter arguments.
struct BindParamRequest {
    SQLUSMALLINT parameterNumber = 0;
    SQLSMALLINT inputOutputType = 0;
    SQLSMALLINT valueType = 0;
    SQLSMALLINT parameterType = 0;
    SQLSMALLINT decimalDigits = 0;
    SQLULEN columnSize = 0;
    SQLLEN bufferLength = 0;
    SQLPOINTER parameterValue = nullptr;
    SQLLEN* strLenOrInd = nullptr;
};

#endif
