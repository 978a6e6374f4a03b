/*
 * Zeroes and tags the socket and TLS statistics records, whose init must run before first use;
 * neither cleanup frees anything, since init allocates nothing.
 */
#include <tav/io/statistics.h>

#include <string.h>

int tav_crt_statistics_socket_init(struct tav_crt_statistics_socket *stats) {
    memset(stats, 0, sizeof(*stats));
    stats->category = TAVCRT_STAT_CAT_SOCKET;
    return TAV_OP_SUCCESS;
}

void tav_crt_statistics_socket_cleanup(struct tav_crt_statistics_socket *stats) {
    (void)stats;
}

void tav_crt_statistics_socket_reset(struct tav_crt_statistics_socket *stats) {
    stats->bytes_read = 0;
    stats->bytes_written = 0;
}

int tav_crt_statistics_tls_init(struct tav_crt_statistics_tls *stats) {
    memset(stats, 0, sizeof(*stats));
    stats->category = TAVCRT_STAT_CAT_TLS;
    stats->handshake_status = TAV_TLS_NEGOTIATION_STATUS_NONE;
    return TAV_OP_SUCCESS;
}

void tav_crt_statistics_tls_cleanup(struct tav_crt_statistics_tls *stats) {
    (void)stats;
}

/* Unlike the socket reset, this clears nothing, so the handshake status and timestamps survive it. */
void tav_crt_statistics_tls_reset(struct tav_crt_statistics_tls *stats) {
    (void)stats;
}
