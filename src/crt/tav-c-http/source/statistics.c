/*
 * Sets up and resets the statistics records of HTTP/1 and HTTP/2 channels, which start zeroed
 * apart from their category tag.
 */
#include <tav/http/statistics.h>

#include <string.h>

int tav_crt_statistics_http1_channel_init(struct tav_crt_statistics_http1_channel *stats) {
    memset(stats, 0, sizeof(*stats));
    /* Must follow the memset, which would clear it. */
    stats->category = TAV_CRT_STAT_CAT_HTTP1_CHANNEL;
    return 0;
}

void tav_crt_statistics_http1_channel_cleanup(struct tav_crt_statistics_http1_channel *stats) {
    (void)stats;
}

/* Clears the counters one by one rather than the whole record, so the category set by init
   survives. */
void tav_crt_statistics_http1_channel_reset(struct tav_crt_statistics_http1_channel *stats) {
    stats->pending_outgoing_stream_ms = 0;
    stats->pending_incoming_stream_ms = 0;
    stats->current_outgoing_stream_id = 0;
    stats->current_incoming_stream_id = 0;
}

void tav_crt_statistics_http2_channel_init(struct tav_crt_statistics_http2_channel *stats) {
    memset(stats, 0, sizeof(*stats));
    stats->category = TAV_CRT_STAT_CAT_HTTP2_CHANNEL;
}

void tav_crt_statistics_http2_channel_reset(struct tav_crt_statistics_http2_channel *stats) {
    stats->pending_outgoing_stream_ms = 0;
    stats->pending_incoming_stream_ms = 0;
    stats->was_inactive = false;
}
