/*
 * Raises conversion errors as SqlException, tracing each one first.
 */
#include "conversion/conversion_log.h"

#include "sql_exception.h"

namespace conversion_log {

void Throw(const char* file, int line, const char* function, const char* message, const char* state) {
    // Trace is noexcept, so a logger failure cannot preempt the throw.
    Trace(file, line, function, "Exception thrown, message:", message, "code:", state);
    throw SqlException(message, state, SQL_ERROR);
}

}  // namespace conversion_log
