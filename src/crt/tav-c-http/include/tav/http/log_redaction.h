#ifndef TAV_HTTP_LOG_REDACTION_H
#define TAV_HTTP_LOG_REDACTION_H
/*
 * What the HTTP library never writes to a log: the values of secret headers (credentials, session
 * tokens, cookies, customer keys) and the values of the signature, credential and token parameters of
 * a signed query string. The lists here are the runtime's and the SDK's one set of rules: the SDK's
 * trace asks the same functions.
 *
 * Pure functions over cursors; any thread.
 */
#include <tav/common/byte_buf.h>
#include <tav/common/macros.h>

#include <stdbool.h>

TAV_EXTERN_C_BEGIN

/* What a log line shows in place of a secret value: "<redacted>". */
extern const struct tav_byte_cursor g_tav_http_redacted;

/* Whether the value of the header `name` (any case) must never reach a log. */
bool tav_http_header_is_secret(struct tav_byte_cursor name);

/* The names (lower case) for which tav_http_header_is_secret answers true; `*count` of them. The array
 * is static and lives for the whole program. */
const char *const *tav_http_secret_header_names(size_t *count);

/* Whether the query parameter `name` (any case, not decoded) carries a signature, a credential or a
 * token. */
bool tav_http_query_param_is_secret(struct tav_byte_cursor name);

/*
 * Appends `text` to `out` (growing it) with the value of every secret query parameter replaced by
 * "<redacted>". `text` is a request target ("/path?a=1&b=2"), a whole URL or a request line
 * ("GET /path?a=1 HTTP/1.1"): the query starts after the first '?', its parameters are separated by
 * '&' and it ends at a blank, a line end or the end of the text; everything else is copied as it is.
 *
 * Returns 0, or -1 with TAV_ERROR_OOM when `out` cannot grow (its content is then unspecified).
 */
int tav_http_append_redacted_target(struct tav_byte_buf *out, struct tav_byte_cursor text);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_LOG_REDACTION_H */
