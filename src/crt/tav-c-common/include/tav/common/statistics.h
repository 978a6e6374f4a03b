#ifndef TAV_COMMON_STATISTICS_H
#define TAV_COMMON_STATISTICS_H
/*
 * Statistics handlers: the interface through which a reporting object (for example a channel) hands
 * its periodic statistics to whoever collects them.
 *
 * Thread safety: a handler is called by its reporting object's thread; the handler decides what it
 * shares.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_array_list;
struct tav_crt_statistics_handler;

/* The interval a report covers, in milliseconds since an arbitrary origin. */
struct tav_crt_statistics_sample_interval {
    uint64_t begin_time_ms;
    uint64_t end_time_ms;
};

struct tav_crt_statistics_handler_vtable {
    /* Receives one report: the interval, the list of statistics sets gathered and the reporter. */
    void (*process_statistics)(
        struct tav_crt_statistics_handler *handler,
        struct tav_crt_statistics_sample_interval *interval,
        struct tav_array_list *stats,
        void *context);
    /* Frees the handler. */
    void (*destroy)(struct tav_crt_statistics_handler *handler);
    /* How often, in milliseconds, the handler wants a report. */
    uint64_t (*get_report_interval_ms)(struct tav_crt_statistics_handler *handler);
};

/* The table comes first; the rest is the handler's own state. */
struct tav_crt_statistics_handler {
    struct tav_crt_statistics_handler_vtable *vtable;
    void *impl;
};

void tav_crt_statistics_handler_process_statistics(
    struct tav_crt_statistics_handler *handler,
    struct tav_crt_statistics_sample_interval *interval,
    struct tav_array_list *stats,
    void *context);

uint64_t tav_crt_statistics_handler_get_report_interval_ms(struct tav_crt_statistics_handler *handler);

/* A null handler is ignored. */
void tav_crt_statistics_handler_destroy(struct tav_crt_statistics_handler *handler);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_STATISTICS_H */
