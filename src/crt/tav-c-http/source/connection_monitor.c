/*
 * Watches the throughput of one HTTP channel and shuts the channel down when it stays too low for
 * too long. The statistics system calls the handler through its vtable with a batch of samples;
 * the handler picks the socket byte counts and the HTTP stream times out of it, turns them into a
 * rate and compares that with the configured minimum. The state kept between calls holds the last
 * stream ids and the failure time added up so far, so a verdict rests on successive samples and
 * not on a single one.
 */
#include <tav/http/connection_monitor.h>

#include <tav/http/statistics.h>

#include <tav/common/array_list.h>
#include <tav/io/channel.h>
#include <tav/io/statistics.h>

#include <inttypes.h>

struct tav_statistics_handler_http_connection_monitor_impl {
    struct tav_http_connection_monitoring_options options;
    uint64_t consecutive_throughput_failures_ms;
    uint32_t last_incoming_stream_id;
    uint32_t last_outgoing_stream_id;
    uint64_t last_measured_throughput;
};

/* The base must stay the first member: the callbacks receive a pointer to it and cast it back to
   the whole struct. The state is embedded, so the one release in s_destroy covers it too. */
struct s_monitor {
    struct tav_crt_statistics_handler base;
    struct tav_allocator *allocator;
    struct tav_statistics_handler_http_connection_monitor_impl state;
};

static uint64_t s_add_saturating(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

static uint64_t s_rate(uint64_t bytes, uint64_t ms) {
    if (ms == 0) {
        return 0;
    }
    /* Worked in floating point so that bytes * 1000 cannot overflow an integer: 4096 bytes in 500
       ms give 8192 bytes per second. The upper test comes before the cast, because converting a
       double beyond the uint64_t range is undefined. */
    double rate = (double)bytes * 1000.0 / (double)ms;
    if (rate >= 18446744073709551615.0) {
        return UINT64_MAX;
    }
    return (uint64_t)rate;
}

static void s_process_statistics(
    struct tav_crt_statistics_handler *handler,
    struct tav_crt_statistics_sample_interval *interval,
    struct tav_array_list *stats_list,
    void *context) {
    (void)interval;
    struct s_monitor *monitor = (struct s_monitor *)handler;
    struct tav_statistics_handler_http_connection_monitor_impl *impl = &monitor->state;
    struct tav_channel *channel = context;

    /* A zero in either option turns the monitor off, including the observer call further down. */
    if (impl->options.minimum_throughput_bytes_per_second == 0 ||
        impl->options.allowable_throughput_failure_interval_seconds == 0) {
        return;
    }

    uint64_t pending_read_ms = 0;
    uint64_t pending_write_ms = 0;
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    uint32_t current_incoming_stream_id = 0;
    uint32_t current_outgoing_stream_id = 0;
    bool h2 = false;
    bool h2_was_inactive = false;

    const size_t count = tav_array_list_length(stats_list);
    for (size_t i = 0; i < count; ++i) {
        void *stats_base = NULL;
        if (tav_array_list_get_at(stats_list, &stats_base, i) || stats_base == NULL) {
            continue;
        }
        uint32_t category = *(uint32_t *)stats_base;
        switch (category) {
            case TAVCRT_STAT_CAT_SOCKET: {
                struct tav_crt_statistics_socket *socket_stats = stats_base;
                bytes_read = socket_stats->bytes_read;
                bytes_written = socket_stats->bytes_written;
                break;
            }
            case TAV_CRT_STAT_CAT_HTTP1_CHANNEL: {
                struct tav_crt_statistics_http1_channel *http1_stats = stats_base;
                pending_read_ms = http1_stats->pending_incoming_stream_ms;
                pending_write_ms = http1_stats->pending_outgoing_stream_ms;
                current_incoming_stream_id = http1_stats->current_incoming_stream_id;
                current_outgoing_stream_id = http1_stats->current_outgoing_stream_id;
                break;
            }
            case TAV_CRT_STAT_CAT_HTTP2_CHANNEL: {
                struct tav_crt_statistics_http2_channel *http2_stats = stats_base;
                pending_read_ms = http2_stats->pending_incoming_stream_ms;
                pending_write_ms = http2_stats->pending_outgoing_stream_ms;
                h2_was_inactive |= http2_stats->was_inactive;
                h2 = true;
                break;
            }
            default:
                break;
        }
    }

    if (impl->options.statistics_observer_fn) {
        impl->options.statistics_observer_fn((size_t)channel, stats_list, impl->options.statistics_observer_user_data);
    }

    uint64_t throughput =
        s_add_saturating(s_rate(bytes_written, pending_write_ms), s_rate(bytes_read, pending_read_ms));
    /* Reading and writing can overlap in time, so the longer of the two counts as busy time, not
       their sum. */
    uint64_t busy_ms = TAV_MAX(pending_write_ms, pending_read_ms);
    TAV_LOGF_DEBUG(
        TAV_LS_IO_CHANNEL, "id=%p: channel throughput - %" PRIu64 " bytes per second", (void *)channel, throughput);
    impl->last_measured_throughput = throughput;

    bool check = false;
    if (h2) {
        /* One HTTP/2 entry marked was_inactive is enough to skip the check for this sample. */
        check = !h2_was_inactive;
    } else {
        /* An HTTP/1 stream is checked only once it shows up in two samples in a row, so a stream
           that began partway through an interval is not judged on it. With ids 0, 1, 1 the third
           sample is the first one checked. Id 0 stands for no stream. */
        check = (current_incoming_stream_id != 0 && current_incoming_stream_id == impl->last_incoming_stream_id) ||
                (current_outgoing_stream_id != 0 && current_outgoing_stream_id == impl->last_outgoing_stream_id);
        impl->last_incoming_stream_id = current_incoming_stream_id;
        impl->last_outgoing_stream_id = current_outgoing_stream_id;
    }
    if (!check) {
        TAV_LOGF_TRACE(TAV_LS_IO_CHANNEL, "id=%p: channel throughput does not need to be checked", (void *)channel);
        impl->consecutive_throughput_failures_ms = 0;
        return;
    }
    if (throughput >= impl->options.minimum_throughput_bytes_per_second) {
        impl->consecutive_throughput_failures_ms = 0;
        return;
    }
    /* Adds the busy time, not the length of the sample: a sample with no pending time has rate 0
       and misses the minimum, yet it adds 0 ms. */
    impl->consecutive_throughput_failures_ms = s_add_saturating(impl->consecutive_throughput_failures_ms, busy_ms);
    TAV_LOGF_INFO(
        TAV_LS_IO_CHANNEL,
        "id=%p: Channel low throughput warning.  Currently %" PRIu64 " milliseconds of consecutive failure time",
        (void *)channel,
        impl->consecutive_throughput_failures_ms);
    uint64_t maximum_failure_ms = (uint64_t)impl->options.allowable_throughput_failure_interval_seconds * 1000;
    /* Strictly greater: with 3 seconds allowed and 1000 ms of busy time per failing sample, the
       total reaches 3000 on the third without effect and trips on the fourth at 4000. A good or
       unchecked sample in between starts the count again at 0. */
    if (impl->consecutive_throughput_failures_ms > maximum_failure_ms) {
        TAV_LOGF_INFO(
            TAV_LS_IO_CHANNEL,
            "id=%p: Channel low throughput threshold exceeded (< %" PRIu64
            " bytes per second for more than %u seconds).  Shutting down.",
            (void *)channel,
            impl->options.minimum_throughput_bytes_per_second,
            impl->options.allowable_throughput_failure_interval_seconds);
        if (channel) {
            tav_channel_shutdown(channel, TAV_ERROR_HTTP_CHANNEL_THROUGHPUT_FAILURE);
        }
    }
}

static void s_destroy(struct tav_crt_statistics_handler *handler) {
    struct s_monitor *monitor = (struct s_monitor *)handler;
    tav_mem_release(monitor->allocator, monitor);
}

static uint64_t s_get_report_interval_ms(struct tav_crt_statistics_handler *handler) {
    (void)handler;
    return 1000;
}

static struct tav_crt_statistics_handler_vtable s_monitor_vtable = {
    .process_statistics = s_process_statistics,
    .destroy = s_destroy,
    .get_report_interval_ms = s_get_report_interval_ms,
};

bool tav_http_connection_monitoring_options_is_valid(const struct tav_http_connection_monitoring_options *options) {
    return options != NULL && options->minimum_throughput_bytes_per_second > 0 &&
           options->allowable_throughput_failure_interval_seconds > 0;
}

struct tav_crt_statistics_handler *tav_crt_statistics_handler_new_http_connection_monitor(
    struct tav_allocator *allocator, const struct tav_http_connection_monitoring_options *options) {
    struct s_monitor *monitor = tav_mem_calloc(allocator, 1, sizeof(struct s_monitor));
    if (!monitor) {
        return NULL;
    }
    monitor->allocator = allocator;
    monitor->base.vtable = &s_monitor_vtable;
    monitor->base.impl = &monitor->state;
    /* The options are copied as a struct, so the caller's copy may go away, but the observer's
       user data pointer has to outlive the handler. */
    monitor->state.options = *options;
    return &monitor->base;
}
