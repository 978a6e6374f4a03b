/*
 * Hands out message buffers from two pools of fixed-size segments, one for small messages and one
 * for larger application data, so that segments are reused rather than allocated each time. Each
 * pool is a last-in, first-out stack of idle segments, filled at init and backed by the allocator
 * when it runs dry. A message is carved out of one segment and carries an allocator whose release
 * call leads back to the message pool. The size hint picks the pool on acquire, and the capacity
 * stored in the message picks it again on release.
 */
#include <tav/io/message_pool.h>

#include <string.h>

int tav_memory_pool_init(
    struct tav_memory_pool *mempool, struct tav_allocator *alloc, uint16_t ideal_segment_count, size_t segment_size) {
    memset(mempool, 0, sizeof(*mempool));
    mempool->alloc = alloc;
    mempool->ideal_segment_count = ideal_segment_count;
    mempool->segment_size = segment_size;
    /* A count of zero still gets one slot, so the request is never for zero bytes. */
    mempool->data_ptr = tav_mem_calloc(alloc, ideal_segment_count > 0 ? ideal_segment_count : 1, sizeof(void *));
    if (mempool->data_ptr == NULL) {
        return TAV_OP_ERR;
    }
    tav_array_list_init_static(&mempool->stack, mempool->data_ptr, ideal_segment_count, sizeof(void *));
    for (uint16_t i = 0; i < ideal_segment_count; ++i) {
        void *segment = tav_mem_acquire(alloc, segment_size);
        if (segment == NULL) {
            /* The stack is already set up and holds just the segments pushed so far, so the normal
               clean-up undoes a partial fill. */
            tav_memory_pool_clean_up(mempool);
            return TAV_OP_ERR;
        }
        tav_array_list_push_back(&mempool->stack, &segment);
    }
    return TAV_OP_SUCCESS;
}

/* Frees idle segments only; those still held by callers are not tracked here. */
void tav_memory_pool_clean_up(struct tav_memory_pool *mempool) {
    void *segment = NULL;
    while (tav_array_list_length(&mempool->stack) > 0) {
        tav_array_list_back(&mempool->stack, &segment);
        tav_array_list_pop_back(&mempool->stack);
        tav_mem_release(mempool->alloc, segment);
    }
    tav_mem_release(mempool->alloc, mempool->data_ptr);
    mempool->data_ptr = NULL;
}

/* An empty stack falls through to the allocator, so more segments than the ideal count can be in
   use at once. */
void *tav_memory_pool_acquire(struct tav_memory_pool *mempool) {
    void *segment = NULL;
    if (tav_array_list_length(&mempool->stack) > 0) {
        tav_array_list_back(&mempool->stack, &segment);
        tav_array_list_pop_back(&mempool->stack);
        return segment;
    }
    return tav_mem_acquire(mempool->alloc, mempool->segment_size);
}

void tav_memory_pool_release(struct tav_memory_pool *mempool, void *to_release) {
    /* The list sits on a fixed array of ideal_segment_count slots, so this bound keeps pushes
       inside it. With a count of 4 and 4 idle segments, a fifth goes back to the allocator. */
    if (tav_array_list_length(&mempool->stack) < mempool->ideal_segment_count) {
        tav_array_list_push_back(&mempool->stack, &to_release);
    } else {
        tav_mem_release(mempool->alloc, to_release);
    }
}

/* A segment: the message, the message's own allocator (which returns it to this pool), then data. */
struct message_wrapper {
    struct tav_io_message message;
    struct tav_allocator msg_allocator;
    uint8_t buffer_start[];
};

/* A message's allocator serves only to give that message back, so requests for memory get NULL. */
static void *s_message_pool_mem_acquire(struct tav_allocator *allocator, size_t size) {
    (void)allocator;
    (void)size;
    return NULL;
}

static void s_message_pool_mem_release(struct tav_allocator *allocator, void *ptr) {
    /* impl was set to the owning message pool when the message was acquired. */
    struct tav_message_pool *msg_pool = allocator->impl;
    tav_message_pool_release(msg_pool, (struct tav_io_message *)ptr);
}

static size_t s_wrapper_header_size(void) {
    return sizeof(struct message_wrapper);
}

int tav_message_pool_init(
    struct tav_message_pool *msg_pool, struct tav_allocator *alloc, struct tav_message_pool_creation_args *args) {
    msg_pool->alloc = alloc;
    /* The header size is added so that the configured data size stays fully usable for payload. */
    if (tav_memory_pool_init(
            &msg_pool->application_data_pool,
            alloc,
            args->application_data_msg_count,
            args->application_data_msg_data_size + s_wrapper_header_size())) {
        return TAV_OP_ERR;
    }
    if (tav_memory_pool_init(
            &msg_pool->small_block_pool,
            alloc,
            args->small_block_msg_count,
            args->small_block_msg_data_size + s_wrapper_header_size())) {
        /* The failed init has released its own memory, leaving only the first pool to undo. */
        tav_memory_pool_clean_up(&msg_pool->application_data_pool);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Messages still out point to msg_pool through their allocator, so they should be released before
   this runs. */
void tav_message_pool_clean_up(struct tav_message_pool *msg_pool) {
    tav_memory_pool_clean_up(&msg_pool->application_data_pool);
    tav_memory_pool_clean_up(&msg_pool->small_block_pool);
}

struct tav_io_message *
tav_message_pool_acquire(struct tav_message_pool *msg_pool, enum tav_io_message_type message_type, size_t size_hint) {
    struct tav_memory_pool *pool = NULL;
    if (message_type != TAV_IO_MESSAGE_APPLICATION_DATA) {
        tav_raise_error(TAV_IO_CHANNEL_UNKNOWN_MESSAGE_TYPE);
        return NULL;
    }
    size_t small_size = msg_pool->small_block_pool.segment_size - s_wrapper_header_size();
    /* With data sizes of 128 and 1024, a hint of 128 uses the small pool and 129 the larger one. */
    if (size_hint > small_size) {
        pool = &msg_pool->application_data_pool;
    } else {
        pool = &msg_pool->small_block_pool;
    }
    struct message_wrapper *wrapper = tav_memory_pool_acquire(pool);
    if (wrapper == NULL) {
        return NULL;
    }
    size_t data_size = pool->segment_size - s_wrapper_header_size();
    memset(&wrapper->message, 0, sizeof(wrapper->message));
    wrapper->message.message_type = message_type;
    wrapper->message.message_data.buffer = wrapper->buffer_start;
    wrapper->message.message_data.len = 0;
    /* Capacity may be less than asked for: a hint of 5000 against 1024 data bytes gives 1024, so
       callers must check it. */
    wrapper->message.message_data.capacity = size_hint < data_size ? size_hint : data_size;
    /* The buffer lies inside the segment and must not be freed separately. */
    wrapper->message.message_data.allocator = NULL;
    wrapper->msg_allocator.mem_acquire = s_message_pool_mem_acquire;
    wrapper->msg_allocator.mem_release = s_message_pool_mem_release;
    wrapper->msg_allocator.mem_realloc = NULL;
    wrapper->msg_allocator.mem_calloc = NULL;
    wrapper->msg_allocator.impl = msg_pool;
    wrapper->message.allocator = &wrapper->msg_allocator;
    return &wrapper->message;
}

void tav_message_pool_release(struct tav_message_pool *msg_pool, struct tav_io_message *message) {
    struct message_wrapper *wrapper = TAV_CONTAINER_OF(message, struct message_wrapper, message);
    /* Wipes the first len bytes before the segment can be reused; len must be read before it is
       reset. */
    tav_secure_zero(wrapper->buffer_start, message->message_data.len);
    message->message_data.len = 0;
    if (message->message_type != TAV_IO_MESSAGE_APPLICATION_DATA) {
        tav_raise_error(TAV_IO_CHANNEL_UNKNOWN_MESSAGE_TYPE);
        return;
    }
    size_t small_size = msg_pool->small_block_pool.segment_size - s_wrapper_header_size();
    /* Repeats the choice made on acquire, using capacity in place of the hint, so holders must
       leave capacity unchanged. */
    if (message->message_data.capacity > small_size) {
        tav_memory_pool_release(&msg_pool->application_data_pool, wrapper);
    } else {
        tav_memory_pool_release(&msg_pool->small_block_pool, wrapper);
    }
}
