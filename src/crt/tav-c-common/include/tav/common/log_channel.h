#ifndef TAV_COMMON_LOG_CHANNEL_H
#define TAV_COMMON_LOG_CHANNEL_H
/*
 * Log channels: the middle stage of the pipeline logger, which carries finished lines to a writer.
 * The foreground channel writes on the logging thread under a mutex; the background channel queues
 * the line under a short lock and a writer thread of its own ("TavLogger") writes it, so logging
 * threads never wait for the file. Lines queued before the background channel's clean-up are all
 * written before that clean-up returns; a line sent once that clean-up has begun is destroyed at once
 * (send still answers 0), never queued where no thread would read it.
 *
 * Thread safety: send may be called from any thread; clean-up once. Clean-up frees the channel, so
 * no send may start after it returns: whoever cleans up a logger's channel first stops the threads
 * that log through that logger (see tav_logger_clean_up).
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
    struct tav_log_channel *channel, struct tav_allocator *allocator, struct tav_log_writer *writer);

int tav_log_channel_init_background(
    struct tav_log_channel *channel, struct tav_allocator *allocator, struct tav_log_writer *writer);

void tav_log_channel_clean_up(struct tav_log_channel *channel);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_LOG_CHANNEL_H */
