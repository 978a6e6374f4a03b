#ifndef TAV_COMMON_LOG_CHANNEL_H
#define TAV_COMMON_LOG_CHANNEL_H
/*
 * Log channels: the middle stage of the pipeline logger, which carries finished lines to a writer.
 * The foreground channel writes on the logging thread under a mutex; the background channel queues
 * the line under a short lock and a writer thread of its own ("TavLogger") writes it, so logging
 * threads never wait for the file. Lines queued before the background channel's clean-up are all
 * written before that clean-up returns.
 *
 * Thread safety: send may be called from any thread; clean-up once, after the last send.
 */
#include <tav/common/allocator.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_string;
struct tav_log_writer;
struct tav_log_channel;

struct tav_log_channel_vtable {
    /* Takes ownership of the line on success; after a failure the caller still owns it. */
    int (*send)(struct tav_log_channel *channel, struct tav_string *output);
    void (*clean_up)(struct tav_log_channel *channel);
};

struct tav_log_channel {
    struct tav_log_channel_vtable *vtable;
    struct tav_allocator *allocator;
    struct tav_log_writer *writer;
    void *impl;
};

int tav_log_channel_init_foreground(
    struct tav_log_channel *channel,
    struct tav_allocator *allocator,
    struct tav_log_writer *writer);

int tav_log_channel_init_background(
    struct tav_log_channel *channel,
    struct tav_allocator *allocator,
    struct tav_log_writer *writer);

void tav_log_channel_clean_up(struct tav_log_channel *channel);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_LOG_CHANNEL_H */
