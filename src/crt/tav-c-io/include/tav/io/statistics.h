/*
 * Defines the records in which handlers count socket bytes and time a TLS handshake, with
 * functions to init, reset and clean them up. Both records begin with their category, so code that
 * holds a bare pointer to one can read that field first and tell which record it has.
 */
#ifndef TAV_IO_STATISTICS_H
#define TAV_IO_STATISTICS_H
/* Statistics records reported by the socket and TLS handlers to a channel's statistics handler. */
#include <tav/io/io.h>

#include <stdint.h>

TAV_EXTERN_C_BEGIN

enum tav_crt_io_statistics_category {
    TAVCRT_STAT_CAT_SOCKET = 0x100,
    TAVCRT_STAT_CAT_TLS = 0x101,
};

struct tav_crt_statistics_socket {
    uint32_t category;
    uint64_t bytes_read;
    uint64_t bytes_written;
};

enum tav_tls_negotiation_status {
    TAV_TLS_NEGOTIATION_STATUS_NONE = 0,
    TAV_TLS_NEGOTIATION_STATUS_ONGOING = 1,
    TAV_TLS_NEGOTIATION_STATUS_SUCCESS = 2,
    TAV_TLS_NEGOTIATION_STATUS_FAILURE = 3,
};

struct tav_crt_statistics_tls {
    /* Kept first, as in the socket record, so that the category lies at the same offset in both. */
    uint32_t category;
    uint64_t handshake_start_ns;
    uint64_t handshake_end_ns;
    enum tav_tls_negotiation_status handshake_status;
};

int tav_crt_statistics_socket_init(struct tav_crt_statistics_socket *stats);
void tav_crt_statistics_socket_cleanup(struct tav_crt_statistics_socket *stats);
void tav_crt_statistics_socket_reset(struct tav_crt_statistics_socket *stats);
int tav_crt_statistics_tls_init(struct tav_crt_statistics_tls *stats);
void tav_crt_statistics_tls_cleanup(struct tav_crt_statistics_tls *stats);
void tav_crt_statistics_tls_reset(struct tav_crt_statistics_tls *stats);

TAV_EXTERN_C_END

#endif /* TAV_IO_STATISTICS_H */
