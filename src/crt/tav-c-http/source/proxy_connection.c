#include <tav/http/private/proxy_impl.h>

int tav_http_client_connect_via_proxy(const struct tav_http_client_connection_options *options) {
    (void)options;
    return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
}
