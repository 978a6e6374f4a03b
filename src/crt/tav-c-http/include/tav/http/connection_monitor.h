#ifndef TAV_HTTP_CONNECTION_MONITOR_H
#define TAV_HTTP_CONNECTION_MONITOR_H
/*
 * Throughput monitor of a client connection: installed as the channel's statistics handler, it shuts
 * the channel down (TAV_ERROR_HTTP_CHANNEL_THROUGHPUT_FAILURE) when the throughput of the requests in
 * progress stays below a minimum for longer than the allowed interval. Runs on the channel's thread.
 */
#include <tav/http/http.h>

#include <tav/common/statistics.h>

#include <stdbool.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

struct tav_array_list;

typedef void(tav_http_statistics_observer_fn)(
    size_t connection_nonce, const struct tav_array_list *stats_list, void *user_data);

struct tav_http_connection_monitoring_options {
    uint64_t minimum_throughput_bytes_per_second;
    uint32_t allowable_throughput_failure_interval_seconds;
    /* Optional; called with every report. */
    tav_http_statistics_observer_fn *statistics_observer_fn;
    void *statistics_observer_user_data;
};

/* Given, with a non-zero minimum and a non-zero interval. */
bool tav_http_connection_monitoring_options_is_valid(const struct tav_http_connection_monitoring_options *options);

/* The channel owns and destroys the handler once it is set on it. */
struct tav_crt_statistics_handler *tav_crt_statistics_handler_new_http_connection_monitor(
    struct tav_allocator *allocator, const struct tav_http_connection_monitoring_options *options);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_CONNECTION_MONITOR_H */
