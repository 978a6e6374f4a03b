// The delivery of the output connection string of SQLDriverConnect and
// SQLBrowseConnect into the application's buffer, through the driver's one
// output-buffer helper (string_converter.h). Stateless; any thread.
#ifndef QUARRY_DRIVER_CONNECT_OUTPUT_H
#define QUARRY_DRIVER_CONNECT_OUTPUT_H

#include <sql.h>

#include "odbc_requests.h"

// Copies request.outputString into the application's buffer after a
// connect (CharT unsigned char: bytes; wchar_t: characters). Does nothing
// when rc is SQL_ERROR. Throws "HY090" for a negative length with a buffer,
// and "01004" "String data, right-truncated" when the text did not fit:
// return code SQL_NEED_DATA for a browse-connect that needs data, else
// SQL_SUCCESS_WITH_INFO.
template <typename CharT>
void HandleConnectReturnCode(SQLRETURN rc, const ConnectionRequest& request, CharT* buffer, SQLSMALLINT bufferLength,
                             SQLSMALLINT* lengthPtr);

#endif
