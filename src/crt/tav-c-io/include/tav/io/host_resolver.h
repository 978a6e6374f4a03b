#ifndef TAV_IO_HOST_RESOLVER_H
#define TAV_IO_HOST_RESOLVER_H
/*
 * Host resolution with a per-host address cache.
 *
 * The default resolver starts one "TavHostResolver" thread (managed) per host name on the first
 * request for it; the thread looks the name up again and again (every `resolve_frequency_ns`, by
 * default one second), keeps the addresses in LRU caches that expire after `max_ttl` seconds (the last
 * good address of a family never expires), moves addresses that failed to connect into a failed cache
 * and promotes one back when no good address is left, answers waiting requests, and ends when nobody
 * asked for the host for `max_ttl` seconds.
 *
 * A request for a host with cached addresses is answered at once on the caller's thread, rotating
 * through the cached addresses. The callback gets at most one AAAA address (first) and one A address;
 * the list and its addresses are valid only during the callback. `tav_host_resolver_resolve_host`
 * returns 0 when the callback will run exactly once, -1 when it never will.
 *
 * Lock order: the resolver's lock before a host entry's lock; no lock is held during callbacks.
 */
#include <tav/common/array_list.h>
#include <tav/common/ref_count.h>
#include <tav/common/string.h>
#include <tav/io/event_loop.h>
#include <tav/io/io.h>

TAV_EXTERN_C_BEGIN

enum tav_address_record_type {
    TAV_ADDRESS_RECORD_A = 0,
    TAV_ADDRESS_RECORD_AAAA = 1,
};

enum tav_get_host_address_flags {
    TAV_GET_HOST_ADDRESS_COUNT_RECORD_TYPE_A = 0x00000001,
    TAV_GET_HOST_ADDRESS_COUNT_RECORD_TYPE_AAAA = 0x00000002,
};

struct tav_host_address {
    struct tav_allocator *allocator;
    const struct tav_string *host;
    const struct tav_string *address;
    enum tav_address_record_type record_type;
    uint64_t expiry;
    size_t use_count;
    size_t connection_failure_count;
    uint8_t weight;
};

struct host_entry;

/* A cached address and the host entry that owns it. */
struct tav_host_address_cache_entry {
    struct tav_host_address address;
    struct host_entry *entry;
};

struct tav_host_resolver;

/* (allocator, host name, output list of tav_host_address, user data): appends one address per record
 * found (expiry left for the resolver). 0, or -1 with an error raised. */
typedef int(tav_resolve_host_implementation_fn)(
    struct tav_allocator *allocator,
    const struct tav_string *host_name,
    struct tav_array_list *output_addresses,
    void *user_data);

struct tav_host_resolution_config {
    tav_resolve_host_implementation_fn *resolve_fn;
    /* Seconds an address stays valid, the idle time after which a host's thread ends, and the most
     * entries each of a host's caches holds. */
    size_t max_ttl;
    void *resolve_user_data;
    /* Interval between lookups; 0 means one second. */
    uint64_t resolve_frequency_ns;
};

/* (resolver, host name, error code, address list or null, user data) */
typedef void(tav_on_host_resolved_result_fn)(
    struct tav_host_resolver *resolver,
    const struct tav_string *host_name,
    int err_code,
    const struct tav_array_list *host_addresses,
    void *user_data);

struct tav_host_resolver_purge_host_options {
    const struct tav_string *host;
    tav_simple_completion_callback *on_host_purge_complete_callback;
    void *user_data;
};

struct tav_host_resolver_vtable {
    void (*destroy)(struct tav_host_resolver *resolver);
    int (*resolve_host)(
        struct tav_host_resolver *resolver,
        const struct tav_string *host_name,
        tav_on_host_resolved_result_fn *res,
        const struct tav_host_resolution_config *config,
        void *user_data);
    int (*record_connection_failure)(struct tav_host_resolver *resolver, const struct tav_host_address *address);
    int (*purge_cache)(struct tav_host_resolver *resolver);
    int (*purge_cache_with_callback)(
        struct tav_host_resolver *resolver,
        tav_simple_completion_callback *on_purge_cache_complete_callback,
        void *user_data);
    int (*purge_host_cache)(
        struct tav_host_resolver *resolver, const struct tav_host_resolver_purge_host_options *options);
    size_t (*get_host_address_count)(
        struct tav_host_resolver *resolver, const struct tav_string *host_name, uint32_t flags);
};

struct tav_host_resolver {
    struct tav_allocator *allocator;
    void *impl;
    struct tav_host_resolver_vtable *vtable;
    struct tav_ref_count ref_count;
    struct tav_shutdown_callback_options shutdown_options;
};

struct tav_host_resolver_default_options {
    /* Initial size of the host table. */
    size_t max_entries;
    /* A reference is held. */
    struct tav_event_loop_group *event_loop_group;
    const struct tav_shutdown_callback_options *shutdown_options;
    /* Null: the high-resolution clock. */
    tav_io_clock_fn *clock_override;
};

int tav_host_address_copy(const struct tav_host_address *from, struct tav_host_address *to);
void tav_host_address_move(struct tav_host_address *from, struct tav_host_address *to);
void tav_host_address_clean_up(struct tav_host_address *address);
int tav_host_address_cache_entry_copy(
    const struct tav_host_address_cache_entry *from, struct tav_host_address_cache_entry *to);

/* The default lookup over getaddrinfo (user data unused). */
int tav_default_dns_resolve(
    struct tav_allocator *allocator,
    const struct tav_string *host_name,
    struct tav_array_list *output_addresses,
    void *user_data);

/* tav_default_dns_resolve, max_ttl 30, one lookup per second. */
struct tav_host_resolution_config tav_host_resolver_init_default_resolution_config(void);

struct tav_host_resolver *
tav_host_resolver_new_default(struct tav_allocator *allocator, const struct tav_host_resolver_default_options *options);
struct tav_host_resolver *tav_host_resolver_acquire(struct tav_host_resolver *resolver);
void tav_host_resolver_release(struct tav_host_resolver *resolver);

int tav_host_resolver_resolve_host(
    struct tav_host_resolver *resolver,
    const struct tav_string *host_name,
    tav_on_host_resolved_result_fn *res,
    const struct tav_host_resolution_config *config,
    void *user_data);
int tav_host_resolver_record_connection_failure(
    struct tav_host_resolver *resolver, const struct tav_host_address *address);
int tav_host_resolver_purge_cache(struct tav_host_resolver *resolver);
int tav_host_resolver_purge_cache_with_callback(
    struct tav_host_resolver *resolver,
    tav_simple_completion_callback *on_purge_cache_complete_callback,
    void *user_data);
int tav_host_resolver_purge_host_cache(
    struct tav_host_resolver *resolver, const struct tav_host_resolver_purge_host_options *options);
size_t tav_host_resolver_get_host_address_count(
    struct tav_host_resolver *resolver, const struct tav_string *host_name, uint32_t flags);

TAV_EXTERN_C_END

#endif /* TAV_IO_HOST_RESOLVER_H */
