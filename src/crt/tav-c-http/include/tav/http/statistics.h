#ifndef TAV_HTTP_STATISTICS_H
#define TAV_HTTP_STATISTICS_H
/*
 * Statistics records that HTTP connections hand to their channel's statistics handler, one record per
 * gathering. Categories continue the runtime's statistics-category space at slot 2.
 */
#include <tav/http/http.h>

#include <stdbool.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

enum tav_crt_http_statistics_category {
    TAV_CRT_STAT_CAT_HTTP1_CHANNEL = 512,
    TAV_CRT_STAT_CAT_HTTP2_CHANNEL = 513,
};

struct tav_crt_statistics_http1_channel {
    uint32_t category;
    /* Milliseconds during which an outgoing (incoming) stream was current since the last reset. */
    uint64_t pending_outgoing_stream_ms;
    uint64_t pending_incoming_stream_ms;
    /* Ids of the streams that were current at the last gathering (0: none). */
    uint32_t current_outgoing_stream_id;
    uint32_t current_incoming_stream_id;
};

struct tav_crt_statistics_http2_channel {
    uint32_t category;
    uint64_t pending_outgoing_stream_ms;
    uint64_t pending_incoming_stream_ms;
    /* Set when the connection had no active stream at some moment of the period. */
    bool was_inactive;
};

/* Zeroes the record and sets its category. Always 0. */
int tav_crt_statistics_http1_channel_init(struct tav_crt_statistics_http1_channel *stats);
void tav_crt_statistics_http1_channel_cleanup(struct tav_crt_statistics_http1_channel *stats);
/* Zeroes durations and ids; keeps the category. */
void tav_crt_statistics_http1_channel_reset(struct tav_crt_statistics_http1_channel *stats);

void tav_crt_statistics_http2_channel_init(struct tav_crt_statistics_http2_channel *stats);
void tav_crt_statistics_http2_channel_reset(struct tav_crt_statistics_http2_channel *stats);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_STATISTICS_H */
