#ifndef TAV_AUTH_SOURCE_CREDENTIALS_PROVIDER_HTTP_COMMON_H
#define TAV_AUTH_SOURCE_CREDENTIALS_PROVIDER_HTTP_COMMON_H
/* Helpers shared by the providers over HTTP. */
#include <tav/auth/credentials.h>
#include <tav/auth/credentials_http.h>

static inline const struct tav_credentials_provider_http_function_table *
tav_auth_http_table_or_default(const struct tav_credentials_provider_http_function_table *table) {
    return table != NULL ? table : g_tav_credentials_provider_http_function_table;
}

/* True for a loopback or link-local host name or address literal (IPv6 literals with or without
 * brackets). */
bool tav_auth_host_is_loopback_or_link_local(struct tav_byte_cursor host);

#endif
