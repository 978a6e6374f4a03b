#ifndef TAV_HTTP_PRIVATE_PROXY_IMPL_H
#define TAV_HTTP_PRIVATE_PROXY_IMPL_H
/* Client connect through a proxy. Library-internal. */
#include <tav/http/private/connection_impl.h>

/* Same contract as tav_http_client_connect. */
int tav_http_client_connect_via_proxy(const struct tav_http_client_connection_options *options);

#endif /* TAV_HTTP_PRIVATE_PROXY_IMPL_H */
