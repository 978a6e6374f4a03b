/*
 * Copies the finished connection string into the application's buffer and reports a cut-off string
 * by throwing, with a return code that fits the kind of connect call.
 */
#include "connect_output.h"

#include "logger.h"
#include "sql_exception.h"
#include "sql_states.h"
#include "string_converter.h"

template <typename CharT>
void HandleConnectReturnCode(SQLRETURN rc, const ConnectionRequest& request, CharT* buffer, SQLSMALLINT bufferLength,
                             SQLSMALLINT* lengthPtr) {
    LOG_TRACE();
    // After a failed connect the caller's buffer and length are left as they were.
    if (rc == SQL_ERROR) return;
    const bool truncated = FillUserStringBuffer<CharT, SQLSMALLINT, SQLSMALLINT>(
                               request.outputString, buffer, bufferLength, lengthPtr, FillScheme::Characters) == 1;
    if (truncated) {
        // A browse connect that still needs attributes must keep SQL_NEED_DATA, or the application
        // would take the dialogue as finished; otherwise truncation is only a warning.
        const SQLRETURN code =
            (request.kind == ConnectKind::BrowseConnect && rc == SQL_NEED_DATA) ? SQL_NEED_DATA : SQL_SUCCESS_WITH_INFO;
        THROW_SQL_EXCEPTION(STRING_RIGHT_TRUNC_MESSAGE_, STRING_RIGHT_TRUNC_CODE_, code);
    }
}

// The template's body lives in this source file, so both character widths must be instantiated
// here for other sources to link.
template void HandleConnectReturnCode<unsigned char>(SQLRETURN, const ConnectionRequest&, unsigned char*, SQLSMALLINT,
                                                     SQLSMALLINT*);
template void HandleConnectReturnCode<wchar_t>(SQLRETURN, const ConnectionRequest&, wchar_t*, SQLSMALLINT,
                                               SQLSMALLINT*);
