#ifndef TAV_COMMON_PRIORITY_QUEUE_H
#define TAV_COMMON_PRIORITY_QUEUE_H
/*
 * Binary heap of fixed-size items stored by value in an array list, ordered by the caller's
 * comparison (an answer above 0 means the first item belongs further from the top). An item
 * pushed with a node (a caller-owned position cell) can later be removed from the middle in
 * O(log n): the queue keeps the node's position current, and sets it to SIZE_MAX when the item
 * leaves the queue. No locking.
 *
 * Errors: TAV_ERROR_PRIORITY_QUEUE_EMPTY (pop/top of an empty queue),
 * TAV_ERROR_PRIORITY_QUEUE_BAD_NODE (remove with a stale node or a queue without nodes),
 * TAV_ERROR_UNSUPPORTED_OPERATION (a node on a static queue), TAV_ERROR_LIST_EXCEEDS_MAX_SIZE
 * (a full static queue), TAV_ERROR_OVERFLOW_DETECTED.
 */
#include <tav/common/array_list.h>

TAV_EXTERN_C_BEGIN

typedef int(tav_priority_queue_compare_fn)(const void *a, const void *b);

struct tav_priority_queue {
    tav_priority_queue_compare_fn *pred;
    struct tav_array_list container;
    struct tav_array_list backpointers;
};

struct tav_priority_queue_node {
    size_t current_index;
};

int tav_priority_queue_init_dynamic(
    struct tav_priority_queue *queue,
    struct tav_allocator *alloc,
    size_t default_size,
    size_t item_size,
    tav_priority_queue_compare_fn *pred);
void tav_priority_queue_init_static(
    struct tav_priority_queue *queue,
    void *heap,
    size_t item_count,
    size_t item_size,
    tav_priority_queue_compare_fn *pred);
void tav_priority_queue_clean_up(struct tav_priority_queue *queue);

int tav_priority_queue_push(struct tav_priority_queue *queue, void *item);
int tav_priority_queue_push_ref(
    struct tav_priority_queue *queue, void *item, struct tav_priority_queue_node *backpointer);
int tav_priority_queue_pop(struct tav_priority_queue *queue, void *item);
int tav_priority_queue_remove(struct tav_priority_queue *queue, void *item, const struct tav_priority_queue_node *node);
/* *item receives the address of the top item inside the queue. */
int tav_priority_queue_top(const struct tav_priority_queue *queue, void **item);
/* Resets every back-referenced node and empties the queue (storage kept). */
void tav_priority_queue_clear(struct tav_priority_queue *queue);

size_t tav_priority_queue_size(const struct tav_priority_queue *queue);
size_t tav_priority_queue_capacity(const struct tav_priority_queue *queue);

void tav_priority_queue_node_init(struct tav_priority_queue_node *node);
bool tav_priority_queue_node_is_in_queue(const struct tav_priority_queue_node *node);

bool tav_priority_queue_is_valid(const struct tav_priority_queue *queue);
bool tav_priority_queue_backpointers_valid(const struct tav_priority_queue *queue);
bool tav_priority_queue_backpointer_index_valid(const struct tav_priority_queue *queue, size_t index);
bool tav_priority_queue_backpointers_valid_deep(const struct tav_priority_queue *queue);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_PRIORITY_QUEUE_H */
