#ifndef TAV_AUTH_BEACON_CLIENT_H
#define TAV_AUTH_BEACON_CLIENT_H
/*
 * The instance-metadata client: resources of the metadata service on its link-local address, with the
 * session-token protocol (version 2: a PUT for a token first; version 1: no token until a 401) and the
 * fall-back between them. Requests go through the HTTP seam of credentials_http.h; transfer failures
 * are retried through a retry strategy (one retry by default); HTTP statuses are not retried.
 *
 * Every getter returns 0 when the request started (its callback runs exactly once, on the thread the
 * HTTP table or the retry strategy completes on) and -1 with an error raised when it did not. What a
 * callback receives lives only for the duration of the call. The client is reference counted
 * atomically; its shutdown callback runs once its HTTP client has shut down.
 */
#include <tav/auth/credentials.h>
#include <tav/common/array_list.h>
#include <tav/common/date_time.h>

TAV_EXTERN_C_BEGIN

struct tav_beacon_client;
struct tav_retry_strategy;

typedef void(tav_beacon_client_shutdown_completed_fn)(void *user_data);

struct tav_beacon_client_shutdown_options {
    tav_beacon_client_shutdown_completed_fn *shutdown_callback;
    void *shutdown_user_data;
};

struct tav_beacon_client_options {
    struct tav_beacon_client_shutdown_options shutdown_options;
    struct tav_client_bootstrap *bootstrap;
    /* None: exponential back-off with one retry on the bootstrap's event-loop group. */
    struct tav_retry_strategy *retry_strategy;
    enum tav_beacon_protocol_version beacon_protocol_version;
    bool beacon_v1_fallback_disabled;
    const struct tav_credentials_provider_http_function_table *function_table;
};

struct tav_beacon_warden_profile {
    struct tav_date_time last_updated;
    struct tav_byte_cursor instance_profile_locus;
    struct tav_byte_cursor instance_profile_id;
};

struct tav_beacon_instance_info {
    struct tav_array_list marketplace_product_codes;
    struct tav_byte_cursor availability_zone;
    struct tav_byte_cursor private_ip;
    struct tav_byte_cursor version;
    struct tav_byte_cursor instance_id;
    struct tav_array_list billing_products;
    struct tav_byte_cursor instance_type;
    struct tav_byte_cursor account_id;
    struct tav_byte_cursor image_id;
    struct tav_date_time pending_time;
    struct tav_byte_cursor architecture;
    struct tav_byte_cursor kernel_id;
    struct tav_byte_cursor ramdisk_id;
    struct tav_byte_cursor region;
};

typedef void(tav_beacon_client_on_get_resource_callback_fn)(
    const struct tav_byte_buf *resource, int error_code, void *user_data);
typedef void(tav_beacon_client_on_get_array_callback_fn)(
    const struct tav_array_list *array, int error_code, void *user_data);
typedef void(tav_beacon_client_on_get_credentials_callback_fn)(
    const struct tav_credentials *credentials, int error_code, void *user_data);
typedef void(tav_beacon_client_on_get_warden_profile_callback_fn)(
    const struct tav_beacon_warden_profile *profile, int error_code, void *user_data);
typedef void(tav_beacon_client_on_get_instance_info_callback_fn)(
    const struct tav_beacon_instance_info *instance_info, int error_code, void *user_data);

struct tav_beacon_client *
tav_beacon_client_new(struct tav_allocator *allocator, const struct tav_beacon_client_options *options);
void tav_beacon_client_acquire(struct tav_beacon_client *client);
void tav_beacon_client_release(struct tav_beacon_client *client);

int tav_beacon_client_get_resource_async(
    struct tav_beacon_client *client,
    struct tav_byte_cursor resource_path,
    tav_beacon_client_on_get_resource_callback_fn callback,
    void *user_data);

#define TAV_BEACON_TEXT_GETTER(name)                                                                                   \
    int tav_beacon_client_get_##name(                                                                                  \
        struct tav_beacon_client *client, tav_beacon_client_on_get_resource_callback_fn callback, void *user_data)
#define TAV_BEACON_LIST_GETTER(name)                                                                                   \
    int tav_beacon_client_get_##name(                                                                                  \
        struct tav_beacon_client *client, tav_beacon_client_on_get_array_callback_fn callback, void *user_data)

TAV_BEACON_TEXT_GETTER(img_id);
TAV_BEACON_TEXT_GETTER(img_launch_index);
TAV_BEACON_TEXT_GETTER(img_manifest_path);
TAV_BEACON_LIST_GETTER(ancestor_img_ids);
TAV_BEACON_TEXT_GETTER(instance_action);
TAV_BEACON_TEXT_GETTER(instance_id);
TAV_BEACON_TEXT_GETTER(instance_type);
TAV_BEACON_TEXT_GETTER(mac_address);
TAV_BEACON_TEXT_GETTER(private_ip_address);
TAV_BEACON_TEXT_GETTER(availability_zone);
TAV_BEACON_TEXT_GETTER(product_codes);
TAV_BEACON_TEXT_GETTER(public_key);
TAV_BEACON_TEXT_GETTER(ramdisk_id);
TAV_BEACON_TEXT_GETTER(reservation_id);
TAV_BEACON_LIST_GETTER(security_groups);
TAV_BEACON_LIST_GETTER(block_device_mapping);
TAV_BEACON_TEXT_GETTER(attached_warden_role);
TAV_BEACON_TEXT_GETTER(user_data);
TAV_BEACON_TEXT_GETTER(instance_signature);

int tav_beacon_client_get_credentials(
    struct tav_beacon_client *client,
    struct tav_byte_cursor role_name,
    tav_beacon_client_on_get_credentials_callback_fn callback,
    void *user_data);
int tav_beacon_client_get_warden_profile(
    struct tav_beacon_client *client, tav_beacon_client_on_get_warden_profile_callback_fn callback, void *user_data);
int tav_beacon_client_get_instance_info(
    struct tav_beacon_client *client, tav_beacon_client_on_get_instance_info_callback_fn callback, void *user_data);

TAV_EXTERN_C_END

#endif /* TAV_AUTH_BEACON_CLIENT_H */
