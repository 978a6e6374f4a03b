#ifndef TAV_IO_MESSAGE_POOL_H
#define TAV_IO_MESSAGE_POOL_H
/*
 * The per-loop message pool: two free lists of fixed segments (application-data blocks and small
 * blocks). Not locked: every channel that shares a pool runs on the same loop thread.
 */
#include <tav/common/array_list.h>
#include <tav/io/channel.h>

TAV_EXTERN_C_BEGIN

struct tav_memory_pool {
    struct tav_allocator *alloc;
    struct tav_array_list stack;
    uint16_t ideal_segment_count;
    size_t segment_size;
    void *data_ptr;
};

struct tav_message_pool {
    struct tav_allocator *alloc;
    struct tav_memory_pool application_data_pool;
    struct tav_memory_pool small_block_pool;
};

struct tav_message_pool_creation_args {
    size_t application_data_msg_data_size;
    uint8_t application_data_msg_count;
    size_t small_block_msg_data_size;
    uint8_t small_block_msg_count;
};

int tav_memory_pool_init(
    struct tav_memory_pool *mempool, struct tav_allocator *alloc, uint16_t ideal_segment_count, size_t segment_size);
void tav_memory_pool_clean_up(struct tav_memory_pool *mempool);
void *tav_memory_pool_acquire(struct tav_memory_pool *mempool);
void tav_memory_pool_release(struct tav_memory_pool *mempool, void *to_release);

int tav_message_pool_init(
    struct tav_message_pool *msg_pool, struct tav_allocator *alloc, struct tav_message_pool_creation_args *args);
void tav_message_pool_clean_up(struct tav_message_pool *msg_pool);
/* Hint above the small-block size: an application-data block with capacity min(block, hint). */
struct tav_io_message *
tav_message_pool_acquire(struct tav_message_pool *msg_pool, enum tav_io_message_type message_type, size_t size_hint);
/* Zeroes the used bytes and returns the message to its pool. */
void tav_message_pool_release(struct tav_message_pool *msg_pool, struct tav_io_message *message);

TAV_EXTERN_C_END

#endif /* TAV_IO_MESSAGE_POOL_H */
