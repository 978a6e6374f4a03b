#ifndef TAV_HTTP_PRIVATE_PROXY_IMPL_H
#define TAV_HTTP_PRIVATE_PROXY_IMPL_H
/* The record of one proxied connection attempt and the outside functions of the proxy code.
 * Library-internal. */
#include <tav/http/proxy.h>

struct tav_http_proxy_user_data;

/* Outside functions the tunnel uses; tests replace them. */
struct tav_http_proxy_system_vtable {
    /* Adds a TLS handler right of the slot and starts negotiation (default tav_channel_setup_client_tls). */
    int (*setup_client_tls)(struct tav_channel_slot *right_of_slot, struct tav_tls_connection_options *tls_options);
};

/* Null restores the default. */
void tav_http_proxy_system_set_vtable(struct tav_http_proxy_system_vtable *vtable);

/* A record for a connect through the options' proxy (HTTP callbacks from the options, or the
 * channel callbacks given here for a raw channel). */
struct tav_http_proxy_user_data *tav_http_proxy_user_data_new(
    struct tav_allocator *allocator,
    const struct tav_http_client_connection_options *options,
    tav_client_bootstrap_on_channel_event_fn *on_channel_setup,
    tav_client_bootstrap_on_channel_event_fn *on_channel_shutdown);
/* A fresh attempt with the same user settings; the negotiator is shared. */
struct tav_http_proxy_user_data *tav_http_proxy_user_data_new_reset_clone(
    struct tav_allocator *allocator, struct tav_http_proxy_user_data *old_user_data);
void tav_http_proxy_user_data_destroy(struct tav_http_proxy_user_data *user_data);

/* Forwarding: the request's path becomes the absolute URI of the origin. */
int tav_http_rewrite_uri_for_proxy_request(
    struct tav_http_message *request, struct tav_http_proxy_user_data *proxy_user_data);

#endif /* TAV_HTTP_PRIVATE_PROXY_IMPL_H */
