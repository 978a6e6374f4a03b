#ifndef TAV_IO_SOCKET_CHANNEL_HANDLER_H
#define TAV_IO_SOCKET_CHANNEL_HANDLER_H
/*
 * The handler of a channel's first slot: readable events of its socket become read messages sent to
 * the right (at most `max_read_size` bytes per pass, then a task continues); write messages are
 * written to the socket; shutdown closes the socket. It does not own the socket's lifetime: the
 * bootstrap cleans the socket up after the channel has shut down. Channel thread only.
 */
#include <tav/io/channel.h>
#include <tav/io/socket.h>

TAV_EXTERN_C_BEGIN

/* Subscribes to the socket's readable events; the caller then installs it with
 * tav_channel_slot_set_handler. Null on failure. */
struct tav_channel_handler *tav_socket_handler_new(
    struct tav_allocator *allocator, struct tav_socket *socket, struct tav_channel_slot *slot, size_t max_read_size);

/* Null once the channel has shut down (the bootstrap frees the socket then). */
const struct tav_socket *tav_socket_handler_get_socket(const struct tav_channel_handler *handler);

TAV_EXTERN_C_END

#endif /* TAV_IO_SOCKET_CHANNEL_HANDLER_H */
