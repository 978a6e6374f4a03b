/*
 * Forwards statistics calls through the handler's vtable, so a handler type supplies its own
 * processing, report interval and destruction.
 */
#include <tav/common/statistics.h>

#include <stddef.h>

void tav_crt_statistics_handler_process_statistics(
    struct tav_crt_statistics_handler *handler,
    struct tav_crt_statistics_sample_interval *interval,
    struct tav_array_list *stats,
    void *context) {
    handler->vtable->process_statistics(handler, interval, stats, context);
}

uint64_t tav_crt_statistics_handler_get_report_interval_ms(struct tav_crt_statistics_handler *handler) {
    return handler->vtable->get_report_interval_ms(handler);
}

void tav_crt_statistics_handler_destroy(struct tav_crt_statistics_handler *handler) {
    /* Null is accepted only here; the other two functions dereference handler at once. */
    if (handler == NULL) {
        return;
    }
    handler->vtable->destroy(handler);
}
