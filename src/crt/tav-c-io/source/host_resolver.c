/*
 * Resolves host names asynchronously and caches the addresses found for each host. The first
 * request for a name creates a table entry and starts a thread for it; that thread repeats the
 * lookup, refreshes expiry times, answers queued requests and ends when the host goes unrequested
 * for too long or is purged. Later requests are served from the cache or queued. Where both locks
 * are needed, the resolver's is taken before the entry's. A running thread's entry is freed by
 * that thread's exit callback, so the resolver itself is freed only after the last of them.
 */
#define _GNU_SOURCE
#include <tav/io/host_resolver.h>

#include <tav/common/cache.h>
#include <tav/common/clock.h>
#include <tav/common/condition_variable.h>
#include <tav/common/hash_table.h>
#include <tav/common/intrusive_list.h>
#include <tav/common/mutex.h>
#include <tav/common/thread.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#define NS_PER_SEC 1000000000ULL
/* Lower bound of 100 ms between two lookups of one host, which a queued request cannot shorten. */
#define MIN_WAIT_BETWEEN_RESOLVES_NS (100ULL * 1000 * 1000)

/* Duplicates both strings with the source's allocator, so the copy needs its own clean-up. After a
   failure both string pointers in the target are NULL, which lets callers run
   tav_host_address_clean_up on it either way. */
int tav_host_address_copy(const struct tav_host_address *from, struct tav_host_address *to) {
    to->allocator = from->allocator;
    to->address = tav_string_new_from_string(to->allocator, from->address);
    to->host = tav_string_new_from_string(to->allocator, from->host);
    if (to->address == NULL || to->host == NULL) {
        tav_string_destroy((struct tav_string *)to->address);
        tav_string_destroy((struct tav_string *)to->host);
        to->address = NULL;
        to->host = NULL;
        return TAV_OP_ERR;
    }
    to->record_type = from->record_type;
    to->use_count = from->use_count;
    to->connection_failure_count = from->connection_failure_count;
    to->expiry = from->expiry;
    to->weight = from->weight;
    return TAV_OP_SUCCESS;
}

/* Hands the strings over without copying them. The source ends up all zero, so a later clean-up
   finds nothing to free. The target's former contents are overwritten, not freed. */
void tav_host_address_move(struct tav_host_address *from, struct tav_host_address *to) {
    *to = *from;
    memset(from, 0, sizeof(*from));
}

void tav_host_address_clean_up(struct tav_host_address *address) {
    if (address->address != NULL) {
        tav_string_destroy((struct tav_string *)address->address);
    }
    if (address->host != NULL) {
        tav_string_destroy((struct tav_string *)address->host);
    }
    memset(address, 0, sizeof(*address));
}

int tav_host_address_cache_entry_copy(
    const struct tav_host_address_cache_entry *from, struct tav_host_address_cache_entry *to) {
    if (tav_host_address_copy(&from->address, &to->address)) {
        return TAV_OP_ERR;
    }
    /* A back reference to the same host entry, not ownership of it. */
    to->entry = from->entry;
    return TAV_OP_SUCCESS;
}

struct tav_host_resolution_config tav_host_resolver_init_default_resolution_config(void) {
    /* max_ttl counts seconds, since resolver_thread_fn multiplies it by NS_PER_SEC. With these
       values an address expires 30 seconds after the last lookup that returned it, and the pause
       between lookups is one second. */
    struct tav_host_resolution_config config = {
        .resolve_fn = tav_default_dns_resolve,
        .max_ttl = 30,
        .resolve_user_data = NULL,
        .resolve_frequency_ns = NS_PER_SEC,
    };
    return config;
}

/* ---- default lookup ---- */

int tav_default_dns_resolve(
    struct tav_allocator *allocator,
    const struct tav_string *host_name,
    struct tav_array_list *output_addresses,
    void *user_data) {
    (void)user_data;
    /* The lookup is synchronous: getaddrinfo blocks the calling thread, which for a resolver entry
       is the host's own thread. */
    const char *hostname_cstr = tav_string_c_str(host_name);
    TAV_LOGF_DEBUG(TAV_LS_IO_DNS, "static: resolving host %s", hostname_cstr);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    /* Without a socket type, getaddrinfo may list the same address once for each type. */
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ALL | AI_V4MAPPED;
    struct addrinfo *result = NULL;
    int err_code = getaddrinfo(hostname_cstr, NULL, &hints, &result);
    if (err_code) {
        TAV_LOGF_ERROR(
            TAV_LS_IO_DNS, "static: getaddrinfo failed with error_code %d: %s", err_code, gai_strerror(err_code));
        /* Sorts the system's codes into failed queries, lack of memory, bad names and the rest.
           EAI_NONAME, for example, is reported as TAV_IO_DNS_INVALID_NAME. A failed call returns
           no list, so there is nothing to free on this path. */
        switch (err_code) {
            case EAI_AGAIN:
            case EAI_FAIL:
                return tav_raise_error(TAV_IO_DNS_QUERY_FAILED);
            case EAI_MEMORY:
                return tav_raise_error(TAV_ERROR_OOM);
            case EAI_NONAME:
            case EAI_SERVICE:
                return tav_raise_error(TAV_IO_DNS_INVALID_NAME);
            default:
                return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
        }
    }
    for (struct addrinfo *iter = result; iter != NULL; iter = iter->ai_next) {
        struct tav_host_address host_address;
        memset(&host_address, 0, sizeof(host_address));
        /* INET6_ADDRSTRLEN has room for the longest text form of either family, terminator
           included. */
        char address_buffer[INET6_ADDRSTRLEN];
        memset(address_buffer, 0, sizeof(address_buffer));
        if (iter->ai_family == AF_INET6) {
            host_address.record_type = TAV_ADDRESS_RECORD_AAAA;
            inet_ntop(
                AF_INET6, &((struct sockaddr_in6 *)iter->ai_addr)->sin6_addr, address_buffer, sizeof(address_buffer));
        } else {
            host_address.record_type = TAV_ADDRESS_RECORD_A;
            inet_ntop(
                AF_INET, &((struct sockaddr_in *)iter->ai_addr)->sin_addr, address_buffer, sizeof(address_buffer));
        }
        host_address.allocator = allocator;
        host_address.address = tav_string_new_from_c_str(allocator, address_buffer);
        host_address.host = tav_string_new_from_string(allocator, host_name);
        if (host_address.address == NULL || host_address.host == NULL) {
            tav_host_address_clean_up(&host_address);
            freeaddrinfo(result);
            return TAV_OP_ERR;
        }
        TAV_LOGF_DEBUG(TAV_LS_IO_DNS, "static: resolved record: %s", address_buffer);
        /* On success the strings belong to the list, so host_address is not cleaned up here.
           Records pushed before a failure stay in output_addresses, and the caller has to clean
           the list even when an error is returned; resolver_thread_fn does so after each lookup. */
        if (tav_array_list_push_back(output_addresses, &host_address)) {
            tav_host_address_clean_up(&host_address);
            freeaddrinfo(result);
            return TAV_OP_ERR;
        }
    }
    freeaddrinfo(result);
    return TAV_OP_SUCCESS;
}

/* ---- default resolver ---- */

enum default_resolver_state {
    DRS_ACTIVE = 0,
    DRS_STOPPING = 1,
};

/* resolver_lock guards the table, the state and the count of pending shutdowns. It has to be taken
   before an entry's entry_lock; the opposite order could deadlock with code that holds both. */
struct default_host_resolver {
    struct tav_allocator *allocator;
    struct tav_mutex resolver_lock;
    /* Maps a host name to its host_entry. The keys are the entries' own host_name strings, and
       removing an element frees neither key nor entry. */
    struct tav_hash_table host_entry_table;
    enum default_resolver_state state;
    /* Host threads launched whose exit callback has not finished its accounting, including those
       whose entries have already left the table. The resolver is freed only when this is zero and
       the state is DRS_STOPPING. */
    uint32_t pending_host_entry_shutdown_completion_callbacks;
    tav_io_clock_fn *system_clock_fn;
    struct tav_event_loop_group *event_loop_group;
};

/* Lets one user callback wait for several host threads. Each purged entry holds a reference, one
   more belongs to a scheduled task, and the callback fires when the last is dropped; three cached
   hosts make four references. */
struct host_purge_callback_options {
    struct tav_allocator *allocator;
    struct tav_ref_count ref_count;
    tav_simple_completion_callback *on_host_purge_complete_callback;
    void *user_data;
};

/* One queued request. It belongs to the entry's list until it is popped, and the code that pops it
   calls the callback and frees it. */
struct pending_callback {
    tav_on_host_resolved_result_fn *callback;
    void *user_data;
    struct tav_ilist_node node;
};

/* State of one host. entry_lock guards the caches, the lists, the state and the request timestamp.
   Once the thread is launched the entry belongs to it: removal from the table and DRS_STOPPING
   only ask the thread to finish, and its exit callback frees the entry. */
struct host_entry {
    struct tav_allocator *allocator;
    struct tav_host_resolver *resolver;
    struct tav_thread resolver_thread;
    const struct tav_string *host_name;
    uint64_t resolve_frequency_ns;
    struct tav_host_resolution_config resolution_config;
    struct tav_mutex entry_lock;
    struct tav_condition_variable entry_signal;
    /* A reported connection failure moves a record from the good cache to the failed cache of the
       same type, and s_process_expired_and_promote can bring it back. */
    struct tav_cache *aaaa_records;
    struct tav_cache *a_records;
    struct tav_cache *failed_connection_aaaa_records;
    struct tav_cache *failed_connection_a_records;
    struct tav_ilist pending_resolution_callbacks;
    /* Time of the latest resolve call, on the resolver's clock. The thread uses it to decide that
       the host is idle. */
    uint64_t last_resolve_request_timestamp_ns;
    enum default_resolver_state state;
    /* Copies of addresses that entered or left the good caches since the thread last swapped these
       lists out. */
    struct tav_array_list new_addresses;
    struct tav_array_list expired_addresses;
    tav_simple_completion_callback *on_host_purge_complete;
    void *on_host_purge_complete_user_data;
};

/* Runs from the thread's exit callback or after a failed setup. In both cases the entry is out of
   the table and no other thread can reach it, so entry_lock is not taken. */
static void s_clean_up_host_entry(struct host_entry *entry) {
    if (entry == NULL) {
        return;
    }
    if (!tav_ilist_empty(&entry->pending_resolution_callbacks)) {
        tav_raise_error(TAV_IO_DNS_HOST_REMOVED_FROM_CACHE);
    }
    /* Requests that the thread did not get round to are failed here, so a queued request still
       gets its one callback when the host is purged. The resolver is passed along and must still
       be alive. */
    while (!tav_ilist_empty(&entry->pending_resolution_callbacks)) {
        struct pending_callback *pending_callback =
            TAV_CONTAINER_OF(tav_ilist_pop_front(&entry->pending_resolution_callbacks), struct pending_callback, node);
        pending_callback->callback(
            entry->resolver, entry->host_name, TAV_IO_DNS_HOST_REMOVED_FROM_CACHE, NULL, pending_callback->user_data);
        tav_mem_release(entry->allocator, pending_callback);
    }
    /* Destroying the good caches runs s_on_good_address_entry_removed for their records, which
       appends copies to expired_addresses. The lists must therefore be emptied after the caches
       are gone. */
    tav_cache_destroy(entry->aaaa_records);
    tav_cache_destroy(entry->a_records);
    tav_cache_destroy(entry->failed_connection_a_records);
    tav_cache_destroy(entry->failed_connection_aaaa_records);
    tav_string_destroy((struct tav_string *)entry->host_name);
    for (size_t i = 0; i < tav_array_list_length(&entry->new_addresses); ++i) {
        struct tav_host_address *address = NULL;
        tav_array_list_get_at_ptr(&entry->new_addresses, (void **)&address, i);
        tav_host_address_clean_up(address);
    }
    for (size_t i = 0; i < tav_array_list_length(&entry->expired_addresses); ++i) {
        struct tav_host_address *address = NULL;
        tav_array_list_get_at_ptr(&entry->expired_addresses, (void **)&address, i);
        tav_host_address_clean_up(address);
    }
    tav_array_list_clean_up(&entry->new_addresses);
    tav_array_list_clean_up(&entry->expired_addresses);
    tav_condition_variable_clean_up(&entry->entry_signal);
    tav_mutex_clean_up(&entry->entry_lock);
    tav_mem_release(entry->allocator, entry);
}

/* Cleans the records but keeps the list usable, so the host thread can fill it again in the next
   round. Records that were moved out are all zero and have nothing to free. */
static void s_clean_up_address_list(struct tav_array_list *list) {
    for (size_t i = 0; i < tav_array_list_length(list); ++i) {
        struct tav_host_address *address = NULL;
        tav_array_list_get_at_ptr(list, (void **)&address, i);
        tav_host_address_clean_up(address);
    }
    tav_array_list_clear(list);
}

/* Reached from resolver_destroy or from the exit callback of the last host thread, whichever
   finishes second. resolver_lock must not be held, because it is destroyed here. */
static void s_cleanup_default_resolver(struct tav_host_resolver *resolver) {
    struct default_host_resolver *default_host_resolver = resolver->impl;
    tav_event_loop_group_release(default_host_resolver->event_loop_group);
    tav_hash_table_clean_up(&default_host_resolver->host_entry_table);
    tav_mutex_clean_up(&default_host_resolver->resolver_lock);
    /* The callback and its data live in the resolver: take them before it is freed. */
    tav_simple_completion_callback *callback = resolver->shutdown_options.callback;
    void *callback_user_data = resolver->shutdown_options.user_data;
    /* One release covers both structures, since tav_host_resolver_new_default obtains them in a
       single tav_mem_acquire_many call. */
    tav_mem_release(resolver->allocator, resolver);
    if (callback != NULL) {
        callback(callback_user_data);
    }
}

/* The caller holds resolver_lock. Clearing the table only forgets the entries: each thread is
   woken, sees DRS_STOPPING and later frees its own entry. A new request for the same name gets a
   fresh entry even while the old thread is still finishing. */
static void s_clear_default_resolver_entry_table(struct default_host_resolver *resolver) {
    struct tav_hash_table *table = &resolver->host_entry_table;
    for (struct tav_hash_iter iter = tav_hash_iter_begin(table); !tav_hash_iter_done(&iter);
         tav_hash_iter_next(&iter)) {
        struct host_entry *entry = iter.element.value;
        tav_mutex_lock(&entry->entry_lock);
        entry->state = DRS_STOPPING;
        tav_condition_variable_notify_all(&entry->entry_signal);
        tav_mutex_unlock(&entry->entry_lock);
    }
    /* A thread needs resolver_lock to leave its loop, so the entries and the key strings inside
       them are still alive at this point. */
    tav_hash_table_clear(table);
}

static int resolver_purge_cache(struct tav_host_resolver *resolver) {
    struct default_host_resolver *default_host_resolver = resolver->impl;
    tav_mutex_lock(&default_host_resolver->resolver_lock);
    s_clear_default_resolver_entry_table(default_host_resolver);
    tav_mutex_unlock(&default_host_resolver->resolver_lock);
    return TAV_OP_SUCCESS;
}

/* Runs on whichever thread drops the last reference. */
static void s_purge_callback_options_destroy(void *user_data) {
    struct host_purge_callback_options *options = user_data;
    options->on_host_purge_complete_callback(options->user_data);
    tav_mem_release(options->allocator, options);
}

static struct host_purge_callback_options *s_purge_callback_options_new(
    struct tav_allocator *allocator, tav_simple_completion_callback *on_host_purge_complete_callback, void *user_data) {
    struct host_purge_callback_options *purge_callback_options =
        tav_mem_calloc(allocator, 1, sizeof(struct host_purge_callback_options));
    if (purge_callback_options == NULL) {
        return NULL;
    }
    purge_callback_options->allocator = allocator;
    /* The first reference belongs to the caller, which hands it to s_schedule_async_purge_release. */
    tav_ref_count_init(&purge_callback_options->ref_count, purge_callback_options, s_purge_callback_options_destroy);
    purge_callback_options->on_host_purge_complete_callback = on_host_purge_complete_callback;
    purge_callback_options->user_data = user_data;
    return purge_callback_options;
}

/* Stored in an entry as its purge callback. The host's thread calls it after leaving its loop,
   which gives back that entry's reference. */
static void s_purge_cache_callback(void *user_data) {
    struct host_purge_callback_options *purge_callback_options = user_data;
    tav_ref_count_release(&purge_callback_options->ref_count);
}

struct purge_task_args {
    struct tav_task task;
    struct tav_allocator *allocator;
    struct host_purge_callback_options *options;
};

static void s_async_purge_host_callback_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct purge_task_args *args = arg;
    struct host_purge_callback_options *options = args->options;
    /* The options pointer was read first because it lives in args, and args also contains the task
       being run. */
    tav_mem_release(args->allocator, args);
    tav_ref_count_release(&options->ref_count);
}

/* Drops one reference from an event loop task, so that the user callback does not run inside the
   purge call even when there was nothing to purge. On error the reference stays with the caller. */
static int s_schedule_async_purge_release(
    struct default_host_resolver *default_host_resolver, struct host_purge_callback_options *options) {
    struct purge_task_args *args = tav_mem_calloc(default_host_resolver->allocator, 1, sizeof(struct purge_task_args));
    if (args == NULL) {
        return TAV_OP_ERR;
    }
    args->allocator = default_host_resolver->allocator;
    args->options = options;
    struct tav_event_loop *loop = tav_event_loop_group_get_next_loop(default_host_resolver->event_loop_group);
    TAV_FATAL_ASSERT(loop != NULL);
    tav_task_init(&args->task, s_async_purge_host_callback_task, args, "async_purge_host_callback_task");
    tav_event_loop_schedule_task_now(loop, &args->task);
    return TAV_OP_SUCCESS;
}

static int resolver_purge_cache_with_callback(
    struct tav_host_resolver *resolver,
    tav_simple_completion_callback *on_purge_cache_complete_callback,
    void *user_data) {
    if (on_purge_cache_complete_callback == NULL) {
        return resolver_purge_cache(resolver);
    }
    struct default_host_resolver *default_host_resolver = resolver->impl;
    tav_mutex_lock(&default_host_resolver->resolver_lock);
    struct host_purge_callback_options *purge_callback_options =
        s_purge_callback_options_new(resolver->allocator, on_purge_cache_complete_callback, user_data);
    if (purge_callback_options == NULL) {
        tav_mutex_unlock(&default_host_resolver->resolver_lock);
        return TAV_OP_ERR;
    }
    struct tav_hash_table *table = &default_host_resolver->host_entry_table;
    for (struct tav_hash_iter iter = tav_hash_iter_begin(table); !tav_hash_iter_done(&iter);
         tav_hash_iter_next(&iter)) {
        struct host_entry *entry = iter.element.value;
        /* The initial reference is still held during this loop, so the callback cannot fire before
           all entries are registered. With two cached hosts the count goes 1, 2, 3, and the
           callback needs both threads and the scheduled task to let go. */
        tav_ref_count_acquire(&purge_callback_options->ref_count);
        tav_mutex_lock(&entry->entry_lock);
        entry->on_host_purge_complete = s_purge_cache_callback;
        entry->on_host_purge_complete_user_data = purge_callback_options;
        entry->state = DRS_STOPPING;
        tav_mutex_unlock(&entry->entry_lock);
    }
    tav_hash_table_clear(table);
    tav_mutex_unlock(&default_host_resolver->resolver_lock);
    /* If no task can be scheduled, the initial reference is dropped right here. The callback still
       waits for the host threads, but may now run on this thread. */
    if (s_schedule_async_purge_release(default_host_resolver, purge_callback_options)) {
        tav_ref_count_release(&purge_callback_options->ref_count);
    }
    return TAV_OP_SUCCESS;
}

static int resolver_purge_host_cache(
    struct tav_host_resolver *resolver, const struct tav_host_resolver_purge_host_options *options) {
    if (options == NULL) {
        TAV_LOGF_ERROR(TAV_LS_IO_DNS, "Cannot purge host cache; options structure is NULL.");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct default_host_resolver *default_host_resolver = resolver->impl;
    TAV_LOGF_INFO(TAV_LS_IO_DNS, "id=%p: purging record for %s", (void *)resolver, tav_string_c_str(options->host));
    tav_mutex_lock(&default_host_resolver->resolver_lock);
    struct tav_hash_element *element = NULL;
    if (tav_hash_table_find(&default_host_resolver->host_entry_table, options->host, &element)) {
        tav_mutex_unlock(&default_host_resolver->resolver_lock);
        return TAV_OP_ERR;
    }
    if (element != NULL) {
        struct host_entry *entry = element->value;
        tav_mutex_lock(&entry->entry_lock);
        /* An entry leaves the table within the same hold of resolver_lock in which it is given a
           purge callback, so an entry found in the table has none yet. */
        TAV_FATAL_ASSERT(entry->on_host_purge_complete == NULL);
        /* Stored before the state changes, because the thread picks the callback up on its way out
           after seeing DRS_STOPPING. */
        entry->on_host_purge_complete = options->on_host_purge_complete_callback;
        entry->on_host_purge_complete_user_data = options->user_data;
        tav_mutex_unlock(&entry->entry_lock);
        tav_mutex_lock(&entry->entry_lock);
        entry->state = DRS_STOPPING;
        tav_condition_variable_notify_all(&entry->entry_signal);
        tav_mutex_unlock(&entry->entry_lock);
        /* Once resolver_lock is released below, the thread can finish and free the entry at any
           moment, so entry must not be touched after that. */
        tav_hash_table_remove_element(&default_host_resolver->host_entry_table, element);
        tav_mutex_unlock(&default_host_resolver->resolver_lock);
        return TAV_OP_SUCCESS;
    }
    tav_mutex_unlock(&default_host_resolver->resolver_lock);
    /* The host is not cached, so no thread will report completion. A scheduled task holds the only
       reference and fires the callback when it drops it. */
    if (options->on_host_purge_complete_callback != NULL) {
        struct host_purge_callback_options *purge_callback_options = s_purge_callback_options_new(
            resolver->allocator, options->on_host_purge_complete_callback, options->user_data);
        if (purge_callback_options == NULL) {
            return TAV_OP_ERR;
        }
        if (s_schedule_async_purge_release(default_host_resolver, purge_callback_options)) {
            /* Freed directly instead of by dropping the reference, so the user callback does not
               run when an error is returned. */
            tav_mem_release(resolver->allocator, purge_callback_options);
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Called when the last reference to the resolver goes. It frees the resolver at once only if no
   host thread is left; otherwise s_on_host_entry_shutdown_completion does so for the last thread.
   Both decide under resolver_lock, so exactly one of them cleans up. */
static void resolver_destroy(struct tav_host_resolver *resolver) {
    struct default_host_resolver *default_host_resolver = resolver->impl;
    bool cleanup_resolver = false;
    tav_mutex_lock(&default_host_resolver->resolver_lock);
    TAV_FATAL_ASSERT(default_host_resolver->state == DRS_ACTIVE);
    s_clear_default_resolver_entry_table(default_host_resolver);
    default_host_resolver->state = DRS_STOPPING;
    if (default_host_resolver->pending_host_entry_shutdown_completion_callbacks == 0) {
        cleanup_resolver = true;
    }
    tav_mutex_unlock(&default_host_resolver->resolver_lock);
    if (cleanup_resolver) {
        s_cleanup_default_resolver(resolver);
    }
}

/* ---- the per-host thread ---- */

static void s_copy_address_into_list(struct tav_host_address *address, struct tav_array_list *list, const char *host) {
    struct tav_host_address copy;
    memset(&copy, 0, sizeof(copy));
    if (tav_host_address_copy(address, &copy) || tav_array_list_push_back(list, &copy)) {
        tav_host_address_clean_up(&copy);
        TAV_LOGF_ERROR(
            TAV_LS_IO_DNS,
            "static: could not push address to new-address list for host '%s' in s_update_address_cache.",
            host);
    }
}

/* Merges the records of one lookup into the good caches, with entry_lock held. An address already
   known, good or failed, only gets the new expiry; being seen again does not move a failed one
   back. Cached records missing from the lookup keep their old expiry and run out. */
static void
s_update_address_cache(struct host_entry *host_entry, struct tav_array_list *address_list, uint64_t new_expiration) {
    for (size_t i = 0; i < tav_array_list_length(address_list); ++i) {
        struct tav_host_address *fresh_resolved_address = NULL;
        tav_array_list_get_at_ptr(address_list, (void **)&fresh_resolved_address, i);
        struct tav_cache *address_table = fresh_resolved_address->record_type == TAV_ADDRESS_RECORD_AAAA
                                              ? host_entry->aaaa_records
                                              : host_entry->a_records;
        struct tav_cache *failed_table = fresh_resolved_address->record_type == TAV_ADDRESS_RECORD_AAAA
                                             ? host_entry->failed_connection_aaaa_records
                                             : host_entry->failed_connection_a_records;
        struct tav_host_address_cache_entry *address_to_cache_entry = NULL;
        tav_cache_find(address_table, fresh_resolved_address->address, (void **)&address_to_cache_entry);
        if (address_to_cache_entry == NULL) {
            tav_cache_find(failed_table, fresh_resolved_address->address, (void **)&address_to_cache_entry);
        }
        /* A lookup that lists the same address twice also comes this way for the second one, so no
           duplicate is cached. */
        if (address_to_cache_entry != NULL) {
            address_to_cache_entry->address.expiry = new_expiration;
            TAV_LOGF_TRACE(
                TAV_LS_IO_DNS,
                "static: updating expiry for %s for host %s to %llu",
                tav_string_c_str(address_to_cache_entry->address.address),
                tav_string_c_str(host_entry->host_name),
                (unsigned long long)new_expiration);
            continue;
        }
        address_to_cache_entry = tav_mem_calloc(host_entry->allocator, 1, sizeof(struct tav_host_address_cache_entry));
        if (address_to_cache_entry == NULL) {
            continue;
        }
        address_to_cache_entry->entry = host_entry;
        /* The list element becomes all zero, so the later s_clean_up_address_list has nothing to
           free for it. From here on the record type has to be read from the cache entry, as the
           next statement does. */
        tav_host_address_move(fresh_resolved_address, &address_to_cache_entry->address);
        address_to_cache_entry->address.expiry = new_expiration;
        struct tav_cache *target = address_to_cache_entry->address.record_type == TAV_ADDRESS_RECORD_AAAA
                                       ? host_entry->aaaa_records
                                       : host_entry->a_records;
        /* The key is the entry's own address string, so key and value have the same lifetime. */
        if (tav_cache_put(target, address_to_cache_entry->address.address, address_to_cache_entry)) {
            TAV_LOGF_ERROR(
                TAV_LS_IO_DNS,
                "static: could not add new address to host entry cache for host '%s' in s_update_address_cache.",
                tav_string_c_str(host_entry->host_name));
            continue;
        }
        TAV_LOGF_DEBUG(
            TAV_LS_IO_DNS,
            "static: new address resolved %s for host %s caching",
            tav_string_c_str(address_to_cache_entry->address.address),
            tav_string_c_str(host_entry->host_name));
        s_copy_address_into_list(
            &address_to_cache_entry->address, &host_entry->new_addresses, tav_string_c_str(host_entry->host_name));
    }
}

/* Adds one chosen record to the list for a queued request, with entry_lock held. A null entry is
   skipped, so a host with only IPv4 addresses yields a list of one. */
static void s_copy_address_into_callback_set(
    struct tav_host_address_cache_entry *entry,
    struct tav_array_list *callback_addresses,
    const struct tav_string *host_name) {
    if (entry == NULL) {
        return;
    }
    /* Counted on the cached record before the copy is made, so the copy carries the new count. */
    entry->address.use_count += 1;
    struct tav_host_address copy;
    memset(&copy, 0, sizeof(copy));
    if (tav_host_address_copy(&entry->address, &copy) || tav_array_list_push_back(callback_addresses, &copy)) {
        tav_host_address_clean_up(&copy);
        TAV_LOGF_ERROR(
            TAV_LS_IO_DNS,
            "static: failed to vend address %s for host %s to caller",
            tav_string_c_str(entry->address.address),
            tav_string_c_str(host_name));
        return;
    }
    TAV_LOGF_TRACE(
        TAV_LS_IO_DNS,
        "static: vending address %s for host %s to caller",
        tav_string_c_str(entry->address.address),
        tav_string_c_str(host_name));
}

/* Handles one record type, with entry_lock held. Expired good records are dropped, except that one
   is kept even if expired, so a host whose lookups keep failing still has an address to offer. If
   there is no good record at all, one unexpired failed record is brought back. */
static void s_process_expired_and_promote(
    struct host_entry *host_entry, struct tav_cache *records, struct tav_cache *failed_records) {
    uint64_t timestamp = 0;
    struct default_host_resolver *default_host_resolver = host_entry->resolver->impl;
    default_host_resolver->system_clock_fn(&timestamp);

    size_t record_count = tav_cache_get_element_count(records);
    size_t expired_records = 0;
    if (record_count > 1) {
        /* The loop relies on each call moving the returned element to the most recently used end,
           so record_count steps visit each record once. With three expired records it stops after
           two removals, because expired_records has then reached 3 - 1. */
        for (size_t index = 0; index < record_count && expired_records < record_count - 1; ++index) {
            struct tav_host_address_cache_entry *lru_element = tav_lru_cache_use_lru_element(records);
            if (lru_element != NULL && lru_element->address.expiry < timestamp) {
                TAV_LOGF_DEBUG(
                    TAV_LS_IO_DNS,
                    "static: purging expired record %s for %s",
                    tav_string_c_str(lru_element->address.address),
                    tav_string_c_str(host_entry->host_name));
                expired_records++;
                tav_cache_remove(records, lru_element->address.address);
            }
        }
    }
    record_count = tav_cache_get_element_count(records);
    TAV_LOGF_TRACE(TAV_LS_IO_DNS, "static: remaining record count for host %d", (int)record_count);
    /* The pass above always leaves one record, so zero means that nothing of this type was cached
       or that all of it was moved to the failed cache. */
    if (record_count == 0) {
        size_t failed_count = tav_cache_get_element_count(failed_records);
        for (size_t index = 0; index < failed_count; ++index) {
            struct tav_host_address_cache_entry *lru_element = tav_lru_cache_use_lru_element(failed_records);
            /* Expired failed records are passed over and stay in their cache; only a record that
               is still current may return. */
            if (lru_element == NULL || timestamp >= lru_element->address.expiry) {
                continue;
            }
            /* The copy has to exist before the removal below, which frees lru_element through
               s_on_failed_address_entry_removed. The failure count travels with the copy. After
               one promotion the loop ends. */
            struct tav_host_address_cache_entry *to_add =
                tav_mem_calloc(host_entry->allocator, 1, sizeof(struct tav_host_address_cache_entry));
            if (to_add == NULL || tav_host_address_cache_entry_copy(lru_element, to_add) ||
                tav_cache_put(records, to_add->address.address, to_add)) {
                if (to_add != NULL) {
                    tav_host_address_clean_up(&to_add->address);
                    tav_mem_release(host_entry->allocator, to_add);
                }
                continue;
            }
            s_copy_address_into_list(
                &to_add->address, &host_entry->new_addresses, tav_string_c_str(host_entry->host_name));
            TAV_LOGF_INFO(
                TAV_LS_IO_DNS,
                "static: promoting spotty record %s for %s back to good list",
                tav_string_c_str(lru_element->address.address),
                tav_string_c_str(host_entry->host_name));
            tav_cache_remove(failed_records, lru_element->address.address);
            break;
        }
    }
}

/* Predicate of the first wait in resolver_thread_fn. It ignores queued requests, which is what
   enforces the minimum gap between lookups. */
static bool s_host_entry_finished_pred(void *user_data) {
    struct host_entry *entry = user_data;
    return entry->state == DRS_STOPPING;
}

/* Predicate of the second wait, which a queued request is allowed to cut short. */
static bool s_host_entry_finished_or_pending_request_pred(void *user_data) {
    struct host_entry *entry = user_data;
    return entry->state == DRS_STOPPING || !tav_ilist_empty(&entry->pending_resolution_callbacks);
}

/* Runs as the host thread exits. The resolver pointer is taken first because the entry is freed
   next, and requests still queued are failed during that clean-up, while the resolver is certain
   to exist. */
static void s_on_host_entry_shutdown_completion(void *user_data) {
    struct host_entry *entry = user_data;
    struct tav_host_resolver *resolver = entry->resolver;
    struct default_host_resolver *default_host_resolver = resolver->impl;
    s_clean_up_host_entry(entry);

    bool cleanup_resolver = false;
    tav_mutex_lock(&default_host_resolver->resolver_lock);
    /* Must follow the clean-up of the entry: as soon as the count is zero and the lock is
       released, resolver_destroy on another thread may free the resolver. */
    --default_host_resolver->pending_host_entry_shutdown_completion_callbacks;
    if (default_host_resolver->state == DRS_STOPPING &&
        default_host_resolver->pending_host_entry_shutdown_completion_callbacks == 0) {
        cleanup_resolver = true;
    }
    tav_mutex_unlock(&default_host_resolver->resolver_lock);
    if (cleanup_resolver) {
        s_cleanup_default_resolver(resolver);
    }
}

/* Body of the per-host thread. Each round looks the name up without holding a lock, updates the
   caches, answers queued requests, waits, and then decides under both locks whether to go on. A
   stop takes effect only at the end of a round, so at least one lookup is made. */
static void resolver_thread_fn(void *arg) {
    struct host_entry *host_entry = arg;
    size_t unsolicited_resolve_max = host_entry->resolution_config.max_ttl;
    /* With 0 the idle limit and the pause between lookups would both be zero, so one second is
       used for them. */
    if (unsolicited_resolve_max == 0) {
        unsolicited_resolve_max = 1;
    }
    /* The comparison keeps the multiplication from overflowing. With a max_ttl of 30 and a
       frequency of one second, the idle limit is 30 s and the pause between lookups is the smaller
       value, 1 s. */
    uint64_t max_no_solicitation_interval =
        unsolicited_resolve_max > UINT64_MAX / NS_PER_SEC ? UINT64_MAX : unsolicited_resolve_max * NS_PER_SEC;
    uint64_t wait_between_resolves_interval = max_no_solicitation_interval < host_entry->resolve_frequency_ns
                                                  ? max_no_solicitation_interval
                                                  : host_entry->resolve_frequency_ns;

    struct tav_array_list address_list;
    struct tav_array_list new_address_list;
    struct tav_array_list expired_address_list;
    tav_array_list_init_dynamic(&address_list, host_entry->allocator, 4, sizeof(struct tav_host_address));
    tav_array_list_init_dynamic(&new_address_list, host_entry->allocator, 4, sizeof(struct tav_host_address));
    tav_array_list_init_dynamic(&expired_address_list, host_entry->allocator, 4, sizeof(struct tav_host_address));
    struct default_host_resolver *resolver = host_entry->resolver->impl;

    while (true) {
        int err_code = TAV_ERROR_SUCCESS;
        /* Clears an older error of this thread. A resolve_fn that fails without raising one is
           then recognised by the 0 below and reported as TAV_IO_DNS_QUERY_FAILED. */
        tav_reset_error();
        if (host_entry->resolution_config.resolve_fn(
                host_entry->allocator,
                host_entry->host_name,
                &address_list,
                host_entry->resolution_config.resolve_user_data)) {
            err_code = tav_last_error();
            if (err_code == 0) {
                err_code = TAV_IO_DNS_QUERY_FAILED;
            }
            TAV_LOGF_WARN(
                TAV_LS_IO_DNS,
                "static, resolving host %s failed, ec %d (%s)",
                tav_string_c_str(host_entry->host_name),
                err_code,
                tav_error_debug_str(err_code));
        } else {
            TAV_LOGF_DEBUG(
                TAV_LS_IO_DNS,
                "static, resolving host %s successful, returned %d addresses",
                tav_string_c_str(host_entry->host_name),
                (int)tav_array_list_length(&address_list));
        }

        uint64_t timestamp = 0;
        resolver->system_clock_fn(&timestamp);
        /* The clock is read after the lookup, so time spent in it does not shorten the lifetime.
           At clock 100 s with a max_ttl of 30, the records expire at 130 s. */
        uint64_t new_expiry = timestamp + (uint64_t)host_entry->resolution_config.max_ttl * NS_PER_SEC;

        struct tav_ilist pending_resolve_copy;
        tav_ilist_init(&pending_resolve_copy);
        tav_mutex_lock(&host_entry->entry_lock);
        /* A failed lookup leaves the cached records and their expiries as they were. Partial
           results in address_list are not cached and are freed below. */
        if (err_code == TAV_ERROR_SUCCESS) {
            s_update_address_cache(host_entry, &address_list, new_expiry);
        }
        s_process_expired_and_promote(host_entry, host_entry->aaaa_records, host_entry->failed_connection_aaaa_records);
        s_process_expired_and_promote(host_entry, host_entry->a_records, host_entry->failed_connection_a_records);
        /* The queue is emptied in one step so that callbacks can run without the lock. Requests
           that arrive meanwhile are left for the next round. */
        tav_ilist_move_all_back(&pending_resolve_copy, &host_entry->pending_resolution_callbacks);
        tav_mutex_unlock(&host_entry->entry_lock);

        s_clean_up_address_list(&address_list);

        while (!tav_ilist_empty(&pending_resolve_copy)) {
            struct pending_callback *pending_callback =
                TAV_CONTAINER_OF(tav_ilist_pop_front(&pending_resolve_copy), struct pending_callback, node);
            struct tav_host_address callback_storage[2];
            struct tav_array_list callback_address_list;
            /* Two slots suffice, since at most one AAAA and one A record are added for a request. */
            tav_array_list_init_static(&callback_address_list, callback_storage, 2, sizeof(struct tav_host_address));

            /* The lock is retaken for each request, and each picks the least recently used records
               anew. Several queued requests are thus spread over the host's addresses instead of
               all getting the same one. */
            tav_mutex_lock(&host_entry->entry_lock);
            struct tav_host_address_cache_entry *aaaa_entry = tav_lru_cache_use_lru_element(host_entry->aaaa_records);
            if (aaaa_entry == NULL) {
                tav_lru_cache_use_lru_element(host_entry->failed_connection_aaaa_records);
            }
            s_copy_address_into_callback_set(aaaa_entry, &callback_address_list, host_entry->host_name);
            struct tav_host_address_cache_entry *a_entry = tav_lru_cache_use_lru_element(host_entry->a_records);
            if (a_entry == NULL) {
                tav_lru_cache_use_lru_element(host_entry->failed_connection_a_records);
            }
            s_copy_address_into_callback_set(a_entry, &callback_address_list, host_entry->host_name);
            tav_mutex_unlock(&host_entry->entry_lock);

            /* A cached address counts as success even if this round's lookup failed. A request
               fails only when its list stays empty, with the lookup's own code or, after a lookup
               that succeeded, with TAV_IO_DNS_QUERY_FAILED. */
            if (tav_array_list_length(&callback_address_list) > 0) {
                TAV_LOGF_DEBUG(
                    TAV_LS_IO_DNS,
                    "static, invoking resolution callback for host %s with %d addresses",
                    tav_string_c_str(host_entry->host_name),
                    (int)tav_array_list_length(&callback_address_list));
                pending_callback->callback(
                    host_entry->resolver,
                    host_entry->host_name,
                    TAV_OP_SUCCESS,
                    &callback_address_list,
                    pending_callback->user_data);
            } else {
                int error_code = err_code != TAV_ERROR_SUCCESS ? err_code : TAV_IO_DNS_QUERY_FAILED;
                TAV_LOGF_DEBUG(
                    TAV_LS_IO_DNS,
                    "static, invoking resolution callback for host %s with failure",
                    tav_string_c_str(host_entry->host_name));
                pending_callback->callback(
                    host_entry->resolver, host_entry->host_name, error_code, NULL, pending_callback->user_data);
            }
            /* The addresses are freed as soon as the callback returns, so a callback that needs
               one later has to copy it. */
            s_clean_up_address_list(&callback_address_list);
            tav_mem_release(host_entry->allocator, pending_callback);
        }

        tav_mutex_lock(&host_entry->entry_lock);
        /* Only a stop ends this first wait, so even a stream of requests cannot cause more than
           one lookup per 100 ms. With an interval of 1 s, the second wait covers the remaining 900
           ms and ends early when a request is queued. */
        tav_condition_variable_wait_for_pred(
            &host_entry->entry_signal,
            &host_entry->entry_lock,
            MIN_WAIT_BETWEEN_RESOLVES_NS,
            s_host_entry_finished_pred,
            host_entry);
        if (wait_between_resolves_interval > MIN_WAIT_BETWEEN_RESOLVES_NS) {
            tav_condition_variable_wait_for_pred(
                &host_entry->entry_signal,
                &host_entry->entry_lock,
                wait_between_resolves_interval - MIN_WAIT_BETWEEN_RESOLVES_NS,
                s_host_entry_finished_or_pending_request_pred,
                host_entry);
        }
        tav_mutex_unlock(&host_entry->entry_lock);

        /* entry_lock was released above so that the two locks can be taken in the usual order.
           Holding both keeps default_resolve_host from queueing a request on an entry that is just
           being judged idle. */
        tav_mutex_lock(&resolver->resolver_lock);
        tav_mutex_lock(&host_entry->entry_lock);
        uint64_t now = 0;
        resolver->system_clock_fn(&now);
        /* Idle means that nobody is queued and the latest request is older than the limit. With a
           limit of 30 s, a request at clock 100 s keeps the thread going until the clock is past
           130 s. */
        if (tav_ilist_empty(&host_entry->pending_resolution_callbacks) &&
            host_entry->last_resolve_request_timestamp_ns + max_no_solicitation_interval < now) {
            host_entry->state = DRS_STOPPING;
        }
        if (host_entry->state != DRS_ACTIVE) {
            /* Leaves the loop with both locks held, which the removal from the table below depends
               on. */
            break;
        }

        /* Exchanges the filled lists for the thread's empty ones, so the strings are freed after
           the locks are released and other threads wait less. */
        struct tav_array_list tmp = host_entry->new_addresses;
        host_entry->new_addresses = new_address_list;
        new_address_list = tmp;
        tmp = host_entry->expired_addresses;
        host_entry->expired_addresses = expired_address_list;
        expired_address_list = tmp;
        tav_mutex_unlock(&host_entry->entry_lock);
        tav_mutex_unlock(&resolver->resolver_lock);
        s_clean_up_address_list(&new_address_list);
        s_clean_up_address_list(&expired_address_list);
    }

    /* Both locks are held here. Remove the entry unless a newer entry took the name. */
    struct tav_hash_element *element = NULL;
    if (tav_hash_table_find(&resolver->host_entry_table, host_entry->host_name, &element) == TAV_OP_SUCCESS &&
        element != NULL && element->value == host_entry) {
        tav_hash_table_remove_element(&resolver->host_entry_table, element);
    }
    struct tav_array_list tmp = host_entry->new_addresses;
    host_entry->new_addresses = new_address_list;
    new_address_list = tmp;
    tmp = host_entry->expired_addresses;
    host_entry->expired_addresses = expired_address_list;
    expired_address_list = tmp;
    tav_mutex_unlock(&host_entry->entry_lock);
    tav_mutex_unlock(&resolver->resolver_lock);
    s_clean_up_address_list(&new_address_list);
    s_clean_up_address_list(&expired_address_list);

    TAV_LOGF_DEBUG(
        TAV_LS_IO_DNS,
        "static: Either no requests have been made for an address for %s for the duration of the ttl, or this thread "
        "is being forcibly shutdown. Killing thread.",
        tav_string_c_str(host_entry->host_name));

    tav_array_list_clean_up(&address_list);
    tav_array_list_clean_up(&new_address_list);
    tav_array_list_clean_up(&expired_address_list);

    tav_mutex_lock(&host_entry->entry_lock);
    tav_simple_completion_callback *purge_callback = host_entry->on_host_purge_complete;
    void *purge_user_data = host_entry->on_host_purge_complete_user_data;
    tav_mutex_unlock(&host_entry->entry_lock);
    /* Called without a lock and while the entry still exists. Requests left in the queue are
       failed later, by the exit callback. */
    if (purge_callback != NULL) {
        purge_callback(purge_user_data);
    }
    /* The entry contains this running thread's own tav_thread object, so freeing it is left to the
       exit callback. Nothing may use the resolver from here on except that callback. */
    tav_thread_current_at_exit(s_on_host_entry_shutdown_completion, host_entry);
}

/* ---- cache callbacks ---- */

static void s_on_good_address_entry_removed(void *value) {
    /* Called for a record that leaves a good cache by removal, by eviction or with the cache
       itself. Except when the whole entry is being torn down, entry_lock is held, as
       expired_addresses is changed. */
    struct tav_host_address_cache_entry *entry = value;
    if (entry == NULL) {
        return;
    }
    TAV_LOGF_DEBUG(
        TAV_LS_IO_DNS,
        "static: purging address %s for host %s from the cache due to cache eviction or shutdown",
        tav_string_c_str(entry->address.address),
        tav_string_c_str(entry->address.host));
    /* Saved because the clean-up zeroes the record along with its allocator pointer, which is
       still needed to release the entry. */
    struct tav_allocator *allocator = entry->address.allocator;
    /* Records that move to a failed cache after a connection failure are noted as expired here
       too. */
    if (entry->entry != NULL) {
        s_copy_address_into_list(
            &entry->address, &entry->entry->expired_addresses, tav_string_c_str(entry->address.host));
    }
    tav_host_address_clean_up(&entry->address);
    tav_mem_release(allocator, entry);
}

/* Adds nothing to expired_addresses, unlike the callback for good records: the address was noted
   there when it left the good cache. */
static void s_on_failed_address_entry_removed(void *value) {
    struct tav_host_address_cache_entry *entry = value;
    if (entry == NULL) {
        return;
    }
    TAV_LOGF_DEBUG(
        TAV_LS_IO_DNS,
        "static: purging address %s for host %s from the cache due to cache eviction or shutdown",
        tav_string_c_str(entry->address.address),
        tav_string_c_str(entry->address.host));
    struct tav_allocator *allocator = entry->address.allocator;
    tav_host_address_clean_up(&entry->address);
    tav_mem_release(allocator, entry);
}

/* ---- requests ---- */

static inline int s_copy_from_cache_entry(
    struct tav_host_address_cache_entry *entry, struct tav_array_list *list, const struct tav_string *host_name) {
    /* A host without a record of this type is not an error; the list is then just shorter. */
    if (entry == NULL) {
        return TAV_OP_SUCCESS;
    }
    struct tav_host_address copy;
    memset(&copy, 0, sizeof(copy));
    if (tav_host_address_copy(&entry->address, &copy)) {
        return TAV_OP_ERR;
    }
    if (tav_array_list_push_back(list, &copy)) {
        tav_host_address_clean_up(&copy);
        return TAV_OP_ERR;
    }
    TAV_LOGF_TRACE(
        TAV_LS_IO_DNS,
        "id=%p: vending address %s for host %s to caller",
        (void *)entry->entry->resolver,
        tav_string_c_str(entry->address.address),
        tav_string_c_str(host_name));
    return TAV_OP_SUCCESS;
}

/* Answers from the cache on the caller's thread, queues the request on an existing entry, or
   creates an entry with its own thread. On TAV_OP_ERR the callback is not called; on
   TAV_OP_SUCCESS it is called once, possibly before this function returns. */
static int default_resolve_host(
    struct tav_host_resolver *resolver,
    const struct tav_string *host_name,
    tav_on_host_resolved_result_fn *res,
    const struct tav_host_resolution_config *config,
    void *user_data) {
    TAV_LOGF_DEBUG(
        TAV_LS_IO_DNS, "id=%p: Host resolution requested for %s", (void *)resolver, tav_string_c_str(host_name));
    uint64_t timestamp = 0;
    struct default_host_resolver *default_host_resolver = resolver->impl;
    default_host_resolver->system_clock_fn(&timestamp);

    tav_mutex_lock(&default_host_resolver->resolver_lock);
    struct tav_hash_element *element = NULL;
    if (tav_hash_table_find(&default_host_resolver->host_entry_table, host_name, &element)) {
        tav_mutex_unlock(&default_host_resolver->resolver_lock);
        return TAV_OP_ERR;
    }
    /* An existing entry keeps the configuration of the request that created it; the config passed
       now has no effect on it. */
    if (element != NULL) {
        struct host_entry *host_entry = element->value;
        /* entry_lock is taken before resolver_lock is released. The thread needs both locks to
           leave its loop, so the entry cannot be freed between the two steps. */
        tav_mutex_lock(&host_entry->entry_lock);
        tav_mutex_unlock(&default_host_resolver->resolver_lock);
        /* Restarts the idle period, whether the request is then served from the cache or queued. */
        host_entry->last_resolve_request_timestamp_ns = timestamp;

        struct tav_host_address_cache_entry *aaaa_entry = tav_lru_cache_use_lru_element(host_entry->aaaa_records);
        struct tav_host_address_cache_entry *a_entry = tav_lru_cache_use_lru_element(host_entry->a_records);
        if (aaaa_entry != NULL || a_entry != NULL) {
            TAV_LOGF_DEBUG(
                TAV_LS_IO_DNS,
                "id=%p: cached entries found for %s returning to caller.",
                (void *)resolver,
                tav_string_c_str(host_name));
            struct tav_host_address address_array[2];
            struct tav_array_list callback_address_list;
            tav_array_list_init_static(&callback_address_list, address_array, 2, sizeof(struct tav_host_address));
            int copy_result = s_copy_from_cache_entry(aaaa_entry, &callback_address_list, host_name);
            if (copy_result == TAV_OP_SUCCESS) {
                copy_result = s_copy_from_cache_entry(a_entry, &callback_address_list, host_name);
            }
            tav_mutex_unlock(&host_entry->entry_lock);
            if (copy_result) {
                s_clean_up_address_list(&callback_address_list);
                return TAV_OP_ERR;
            }
            /* No lock is held here, so the callback may call the resolver again. The addresses are
               freed when it returns. */
            res(resolver, host_name, TAV_OP_SUCCESS, &callback_address_list, user_data);
            s_clean_up_address_list(&callback_address_list);
            return TAV_OP_SUCCESS;
        }
        struct pending_callback *pending_callback =
            tav_mem_calloc(default_host_resolver->allocator, 1, sizeof(struct pending_callback));
        if (pending_callback == NULL) {
            tav_mutex_unlock(&host_entry->entry_lock);
            return TAV_OP_ERR;
        }
        pending_callback->user_data = user_data;
        pending_callback->callback = res;
        tav_ilist_push_back(&host_entry->pending_resolution_callbacks, &pending_callback->node);
        /* Ends the thread's second wait. If the thread is still in its first 100 ms, the request
           is noticed when that wait is over. */
        tav_condition_variable_notify_all(&host_entry->entry_signal);
        tav_mutex_unlock(&host_entry->entry_lock);
        return TAV_OP_SUCCESS;
    }

    TAV_LOGF_DEBUG(
        TAV_LS_IO_DNS,
        "id=%p: No cached entries found for %s starting new resolver thread.",
        (void *)resolver,
        tav_string_c_str(host_name));
    /* resolver_lock stays held from the failed search until the entry is in the table, so two
       simultaneous first requests for a name cannot create two entries. */
    struct host_entry *new_host_entry = tav_mem_calloc(default_host_resolver->allocator, 1, sizeof(struct host_entry));
    struct pending_callback *pending_callback =
        tav_mem_calloc(default_host_resolver->allocator, 1, sizeof(struct pending_callback));
    if (new_host_entry == NULL || pending_callback == NULL) {
        tav_mem_release(default_host_resolver->allocator, new_host_entry);
        tav_mem_release(default_host_resolver->allocator, pending_callback);
        tav_mutex_unlock(&default_host_resolver->resolver_lock);
        return TAV_OP_ERR;
    }
    new_host_entry->state = DRS_ACTIVE;
    new_host_entry->allocator = default_host_resolver->allocator;
    new_host_entry->resolver = resolver;
    tav_thread_init(&new_host_entry->resolver_thread, default_host_resolver->allocator);
    /* A frequency of 0 counts as unset and gives one second. */
    new_host_entry->resolve_frequency_ns =
        config->resolve_frequency_ns != 0 ? config->resolve_frequency_ns : NS_PER_SEC;
    new_host_entry->resolution_config = *config;
    new_host_entry->last_resolve_request_timestamp_ns = timestamp;
    tav_ilist_init(&new_host_entry->pending_resolution_callbacks);
    tav_mutex_init(&new_host_entry->entry_lock);
    tav_condition_variable_init(&new_host_entry->entry_signal);
    new_host_entry->host_name = tav_string_new_from_string(default_host_resolver->allocator, host_name);
    /* max_ttl also sets the capacity of each cache, so a value of 30 leaves room for 30 records in
       each. */
    size_t capacity = config->max_ttl;
    /* The key destructor is NULL because the key is the address string inside the value, which the
       value callback frees. */
    new_host_entry->a_records = tav_cache_new_lru(
        default_host_resolver->allocator,
        tav_hash_string,
        tav_hash_callback_string_eq,
        NULL,
        s_on_good_address_entry_removed,
        capacity);
    new_host_entry->aaaa_records = tav_cache_new_lru(
        default_host_resolver->allocator,
        tav_hash_string,
        tav_hash_callback_string_eq,
        NULL,
        s_on_good_address_entry_removed,
        capacity);
    new_host_entry->failed_connection_a_records = tav_cache_new_lru(
        default_host_resolver->allocator,
        tav_hash_string,
        tav_hash_callback_string_eq,
        NULL,
        s_on_failed_address_entry_removed,
        capacity);
    new_host_entry->failed_connection_aaaa_records = tav_cache_new_lru(
        default_host_resolver->allocator,
        tav_hash_string,
        tav_hash_callback_string_eq,
        NULL,
        s_on_failed_address_entry_removed,
        capacity);
    int init_new = tav_array_list_init_dynamic(
        &new_host_entry->new_addresses, default_host_resolver->allocator, 4, sizeof(struct tav_host_address));
    int init_expired = tav_array_list_init_dynamic(
        &new_host_entry->expired_addresses, default_host_resolver->allocator, 4, sizeof(struct tav_host_address));
    /* Queued before the thread starts, so its first round already answers this request. */
    pending_callback->user_data = user_data;
    pending_callback->callback = res;
    tav_ilist_push_back(&new_host_entry->pending_resolution_callbacks, &pending_callback->node);

    if (new_host_entry->host_name == NULL || new_host_entry->a_records == NULL ||
        new_host_entry->aaaa_records == NULL || new_host_entry->failed_connection_a_records == NULL ||
        new_host_entry->failed_connection_aaaa_records == NULL || init_new || init_expired) {
        goto setup_host_entry_error;
    }
    /* The key is the entry's own string, so the entry has to leave the table before that string is
       freed. */
    if (tav_hash_table_put(&default_host_resolver->host_entry_table, new_host_entry->host_name, new_host_entry, NULL)) {
        goto setup_host_entry_error;
    }
    struct tav_thread_options thread_options = *tav_default_thread_options();
    /* Nothing in the resolver joins these threads, so joining is left to the library's managed
       strategy. */
    thread_options.join_strategy = TAV_TJS_MANAGED;
    thread_options.name = tav_byte_cursor_from_c_str("TavHostResolver");
    if (tav_thread_launch(&new_host_entry->resolver_thread, resolver_thread_fn, new_host_entry, &thread_options)) {
        /* The entry must not stay reachable through the table once it is discarded. */
        tav_hash_table_remove(&default_host_resolver->host_entry_table, new_host_entry->host_name, NULL, NULL);
        goto setup_host_entry_error;
    }
    /* Still under resolver_lock, which the new thread's exit callback needs for its decrement. The
       count can therefore not be lowered before it has been raised. */
    ++default_host_resolver->pending_host_entry_shutdown_completion_callbacks;
    tav_mutex_unlock(&default_host_resolver->resolver_lock);
    return TAV_OP_SUCCESS;

setup_host_entry_error:;
    /* Saved first, because the clean-up calls may overwrite the thread's last error. */
    int err = tav_last_error();
    /* The request fails without its callback. */
    tav_ilist_remove(&pending_callback->node);
    tav_mem_release(default_host_resolver->allocator, pending_callback);
    /* The queue is empty by now, so this frees the entry without calling anyone back. */
    s_clean_up_host_entry(new_host_entry);
    tav_mutex_unlock(&default_host_resolver->resolver_lock);
    return tav_raise_error(err != 0 ? err : TAV_ERROR_UNKNOWN);
}

/* Counts good records only, including expired ones that the thread has not dropped yet. Both flags
   together give the sum, and an unknown host gives 0. Asking does not update the request time, so
   it does not keep an idle host's thread alive. */
static size_t default_get_host_address_count(
    struct tav_host_resolver *host_resolver, const struct tav_string *host_name, uint32_t flags) {
    struct default_host_resolver *default_host_resolver = host_resolver->impl;
    size_t address_count = 0;
    tav_mutex_lock(&default_host_resolver->resolver_lock);
    struct tav_hash_element *element = NULL;
    tav_hash_table_find(&default_host_resolver->host_entry_table, host_name, &element);
    if (element != NULL) {
        struct host_entry *host_entry = element->value;
        tav_mutex_lock(&host_entry->entry_lock);
        if (flags & TAV_GET_HOST_ADDRESS_COUNT_RECORD_TYPE_A) {
            address_count += tav_cache_get_element_count(host_entry->a_records);
        }
        if (flags & TAV_GET_HOST_ADDRESS_COUNT_RECORD_TYPE_AAAA) {
            address_count += tav_cache_get_element_count(host_entry->aaaa_records);
        }
        tav_mutex_unlock(&host_entry->entry_lock);
    }
    tav_mutex_unlock(&default_host_resolver->resolver_lock);
    return address_count;
}

/* Moves the reported address from the good cache to the failed cache of its type, or raises its
   failure count if it is there already. A host or address that is no longer known counts as
   success, since a report can arrive after the record was dropped. */
static int
resolver_record_connection_failure(struct tav_host_resolver *resolver, const struct tav_host_address *address) {
    struct default_host_resolver *default_host_resolver = resolver->impl;
    TAV_LOGF_INFO(
        TAV_LS_IO_DNS,
        "id=%p: recording failure for record %s for %s, moving to bad list",
        (void *)resolver,
        tav_string_c_str(address->address),
        tav_string_c_str(address->host));
    tav_mutex_lock(&default_host_resolver->resolver_lock);
    struct tav_hash_element *element = NULL;
    if (tav_hash_table_find(&default_host_resolver->host_entry_table, address->host, &element)) {
        tav_mutex_unlock(&default_host_resolver->resolver_lock);
        return TAV_OP_ERR;
    }
    if (element == NULL) {
        tav_mutex_unlock(&default_host_resolver->resolver_lock);
        return TAV_OP_SUCCESS;
    }
    struct host_entry *host_entry = element->value;
    /* Same hand-over of locks as in default_resolve_host: holding entry_lock keeps the entry alive
       after resolver_lock is released. */
    tav_mutex_lock(&host_entry->entry_lock);
    tav_mutex_unlock(&default_host_resolver->resolver_lock);
    struct tav_cache *address_table =
        address->record_type == TAV_ADDRESS_RECORD_AAAA ? host_entry->aaaa_records : host_entry->a_records;
    struct tav_cache *failed_table = address->record_type == TAV_ADDRESS_RECORD_AAAA
                                         ? host_entry->failed_connection_aaaa_records
                                         : host_entry->failed_connection_a_records;
    struct tav_host_address_cache_entry *cached_address_entry = NULL;
    if (tav_cache_find(address_table, address->address, (void **)&cached_address_entry)) {
        goto error_host_entry_cleanup;
    }
    if (cached_address_entry != NULL) {
        /* The move is made as copy, remove and insert. The removal frees the cached record through
           s_on_good_address_entry_removed, so the copy must exist first; it keeps the expiry,
           which later decides whether the record may be promoted. */
        struct tav_host_address_cache_entry *address_entry_copy =
            tav_mem_calloc(resolver->allocator, 1, sizeof(struct tav_host_address_cache_entry));
        if (address_entry_copy == NULL || tav_host_address_cache_entry_copy(cached_address_entry, address_entry_copy)) {
            tav_mem_release(resolver->allocator, address_entry_copy);
            goto error_host_entry_cleanup;
        }
        if (tav_cache_remove(address_table, cached_address_entry->address.address)) {
            tav_host_address_clean_up(&address_entry_copy->address);
            tav_mem_release(resolver->allocator, address_entry_copy);
            goto error_host_entry_cleanup;
        }
        address_entry_copy->address.connection_failure_count += 1;
        if (tav_cache_put(failed_table, address_entry_copy->address.address, address_entry_copy)) {
            goto error_host_entry_cleanup;
        }
    } else {
        if (tav_cache_find(failed_table, address->address, (void **)&cached_address_entry)) {
            goto error_host_entry_cleanup;
        }
        if (cached_address_entry != NULL) {
            cached_address_entry->address.connection_failure_count += 1;
        }
    }
    tav_mutex_unlock(&host_entry->entry_lock);
    return TAV_OP_SUCCESS;

error_host_entry_cleanup:
    tav_mutex_unlock(&host_entry->entry_lock);
    return TAV_OP_ERR;
}

static struct tav_host_resolver_vtable s_vtable = {
    .purge_cache = resolver_purge_cache,
    .purge_cache_with_callback = resolver_purge_cache_with_callback,
    .resolve_host = default_resolve_host,
    .record_connection_failure = resolver_record_connection_failure,
    .get_host_address_count = default_get_host_address_count,
    .purge_host_cache = resolver_purge_host_cache,
    .destroy = resolver_destroy,
};

/* Reference-count callback. Reaching zero only starts the shutdown, which may end later on a host
   thread. */
static void s_resolver_on_zero(void *object) {
    struct tav_host_resolver *resolver = object;
    resolver->vtable->destroy(resolver);
}

struct tav_host_resolver *tav_host_resolver_new_default(
    struct tav_allocator *allocator, const struct tav_host_resolver_default_options *options) {
    /* Missing options end the process, while a failed allocation or table setup returns NULL. */
    if (options == NULL) {
        tav_fatal_assert("options != NULL", __FILE__, __LINE__);
    }
    struct tav_host_resolver *resolver = NULL;
    struct default_host_resolver *default_host_resolver = NULL;
    if (!tav_mem_acquire_many(
            allocator,
            2,
            &resolver,
            sizeof(struct tav_host_resolver),
            &default_host_resolver,
            sizeof(struct default_host_resolver))) {
        return NULL;
    }
    memset(resolver, 0, sizeof(*resolver));
    memset(default_host_resolver, 0, sizeof(*default_host_resolver));
    TAV_LOGF_INFO(
        TAV_LS_IO_DNS,
        "id=%p: Initializing default host resolver with %llu max host entries.",
        (void *)resolver,
        (unsigned long long)options->max_entries);
    resolver->vtable = &s_vtable;
    resolver->allocator = allocator;
    resolver->impl = default_host_resolver;
    default_host_resolver->allocator = allocator;
    default_host_resolver->pending_host_entry_shutdown_completion_callbacks = 0;
    default_host_resolver->state = DRS_ACTIVE;
    /* The resolver's own reference, given back in s_cleanup_default_resolver or on the failure
       path below. The loops are needed to deliver purge callbacks. */
    default_host_resolver->event_loop_group = tav_event_loop_group_acquire(options->event_loop_group);
    tav_mutex_init(&default_host_resolver->resolver_lock);
    /* The two NULL arguments leave the table without destroy callbacks, which is why clearing it
       frees neither names nor entries. */
    if (tav_hash_table_init(
            &default_host_resolver->host_entry_table,
            allocator,
            options->max_entries,
            tav_hash_string,
            tav_hash_callback_string_eq,
            NULL,
            NULL)) {
        tav_event_loop_group_release(default_host_resolver->event_loop_group);
        tav_mutex_clean_up(&default_host_resolver->resolver_lock);
        tav_mem_release(allocator, resolver);
        return NULL;
    }
    tav_ref_count_init(&resolver->ref_count, resolver, s_resolver_on_zero);
    /* Copied, so the caller's structure does not have to outlive this call. */
    if (options->shutdown_options != NULL) {
        resolver->shutdown_options = *options->shutdown_options;
    }
    /* Expiry and idle times are both taken from this one clock, so an override controls the two
       together. */
    default_host_resolver->system_clock_fn =
        options->clock_override != NULL ? options->clock_override : tav_high_res_clock_get_ticks;
    return resolver;
}

struct tav_host_resolver *tav_host_resolver_acquire(struct tav_host_resolver *resolver) {
    if (resolver != NULL) {
        tav_ref_count_acquire(&resolver->ref_count);
    }
    return resolver;
}

/* Dropping the last reference begins the shutdown. Host threads may still be running when this
   returns; the shutdown callback, if set, tells when the resolver is gone. */
void tav_host_resolver_release(struct tav_host_resolver *resolver) {
    if (resolver != NULL) {
        tav_ref_count_release(&resolver->ref_count);
    }
}

int tav_host_resolver_resolve_host(
    struct tav_host_resolver *resolver,
    const struct tav_string *host_name,
    tav_on_host_resolved_result_fn *res,
    const struct tav_host_resolution_config *config,
    void *user_data) {
    return resolver->vtable->resolve_host(resolver, host_name, res, config, user_data);
}

/* The default implementation looks only at the record type, host and address strings, so the
   caller can pass its own copy of a record. */
int tav_host_resolver_record_connection_failure(
    struct tav_host_resolver *resolver, const struct tav_host_address *address) {
    return resolver->vtable->record_connection_failure(resolver, address);
}

int tav_host_resolver_purge_cache(struct tav_host_resolver *resolver) {
    return resolver->vtable->purge_cache(resolver);
}

int tav_host_resolver_purge_cache_with_callback(
    struct tav_host_resolver *resolver,
    tav_simple_completion_callback *on_purge_cache_complete_callback,
    void *user_data) {
    /* An implementation may leave this slot empty; the default one fills it. */
    if (resolver->vtable->purge_cache_with_callback == NULL) {
        TAV_LOGF_ERROR(TAV_LS_IO_DNS, "purge_cache_with_callback function is not supported");
        return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
    }
    return resolver->vtable->purge_cache_with_callback(resolver, on_purge_cache_complete_callback, user_data);
}

int tav_host_resolver_purge_host_cache(
    struct tav_host_resolver *resolver, const struct tav_host_resolver_purge_host_options *options) {
    if (resolver->vtable->purge_host_cache == NULL) {
        TAV_LOGF_ERROR(TAV_LS_IO_DNS, "purge_host_cache function is not supported");
        return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
    }
    return resolver->vtable->purge_host_cache(resolver, options);
}

size_t tav_host_resolver_get_host_address_count(
    struct tav_host_resolver *resolver, const struct tav_string *host_name, uint32_t flags) {
    return resolver->vtable->get_host_address_count(resolver, host_name, flags);
}
