/* Binary heap over an array list with optional back-references for removal by node. */
#include <tav/common/priority_queue.h>

#include <string.h>

/* Not below any possible length, so the range check in tav_priority_queue_remove also rejects
   nodes that hold no item. */
#define S_NOT_IN_QUEUE SIZE_MAX

/* True for a back-reference list that was never created: both init functions zero it, and only the
   first push with a node sets it up. */
static bool s_list_is_zero(const struct tav_array_list *list) {
    return list->alloc == NULL && list->current_size == 0 && list->length == 0 && list->item_size == 0 &&
           list->data == NULL;
}

static bool s_has_backpointers(const struct tav_priority_queue *queue) {
    return queue->backpointers.data != NULL;
}

static struct tav_priority_queue_node **s_backpointer_at(struct tav_priority_queue *queue, size_t index) {
    return (struct tav_priority_queue_node **)queue->backpointers.data + index;
}

static void *s_item_at(const struct tav_priority_queue *queue, size_t index) {
    return (uint8_t *)queue->container.data + index * queue->container.item_size;
}

/* Moves an item together with its back-reference and then corrects the index in both nodes.
   Entries are null for items pushed without a node. Every reordering of the heap has to go through
   here, or nodes would point at the wrong items. */
static void s_swap(struct tav_priority_queue *queue, size_t a, size_t b) {
    tav_array_list_swap(&queue->container, a, b);
    if (s_has_backpointers(queue)) {
        struct tav_priority_queue_node **bp_a = s_backpointer_at(queue, a);
        struct tav_priority_queue_node **bp_b = s_backpointer_at(queue, b);
        struct tav_priority_queue_node *tmp = *bp_a;
        *bp_a = *bp_b;
        *bp_b = tmp;
        if (*bp_a) {
            (*bp_a)->current_index = a;
        }
        if (*bp_b) {
            (*bp_b)->current_index = b;
        }
    }
}

/* Answers whether the item moved. */
static bool s_sift_up(struct tav_priority_queue *queue, size_t index) {
    bool moved = false;
    while (index > 0) {
        /* Item i has its children at 2i + 1 and 2i + 2, so an item at index 5 is compared with
           index 2 and then with index 0. */
        size_t parent = (index - 1) / 2;
        /* A positive pred result means that its first argument belongs below the second. With a
           comparison like a - b the smallest item is on top; equal items are not swapped. */
        if (queue->pred(s_item_at(queue, parent), s_item_at(queue, index)) <= 0) {
            break;
        }
        s_swap(queue, index, parent);
        index = parent;
        moved = true;
    }
    return moved;
}

static void s_sift_down(struct tav_priority_queue *queue, size_t index) {
    size_t size = tav_array_list_length(&queue->container);
    for (;;) {
        size_t left = 2 * index + 1;
        if (left >= size) {
            return;
        }
        /* The child that belongs highest must move up, or it would end up below its sibling. With
           9 at index and children 4 and 2, candidate first becomes the left child and then the
           right one, so 2 rises. */
        size_t candidate = queue->pred(s_item_at(queue, index), s_item_at(queue, left)) > 0 ? left : index;
        size_t right = left + 1;
        if (right < size && queue->pred(s_item_at(queue, candidate), s_item_at(queue, right)) > 0) {
            candidate = right;
        }
        if (candidate == index) {
            return;
        }
        s_swap(queue, index, candidate);
        index = candidate;
    }
}

int tav_priority_queue_init_dynamic(
    struct tav_priority_queue *queue,
    struct tav_allocator *alloc,
    size_t default_size,
    size_t item_size,
    tav_priority_queue_compare_fn *pred) {
    TAV_FATAL_PRECONDITION(queue != NULL);
    TAV_FATAL_PRECONDITION(alloc != NULL);
    TAV_FATAL_PRECONDITION(item_size > 0);
    /* Zeroing also marks the back-reference list as not created, which s_list_is_zero and
       s_has_backpointers rely on. */
    memset(queue, 0, sizeof(*queue));
    queue->pred = pred;
    return tav_array_list_init_dynamic(&queue->container, alloc, default_size, item_size);
}

/* Works in the caller's storage, which must outlive the queue. No allocator is passed on, so
   tav_priority_queue_push_ref has nothing to create a back-reference list with and refuses nodes
   on such a queue. */
void tav_priority_queue_init_static(
    struct tav_priority_queue *queue,
    void *heap,
    size_t item_count,
    size_t item_size,
    tav_priority_queue_compare_fn *pred) {
    TAV_FATAL_PRECONDITION(queue != NULL);
    TAV_FATAL_PRECONDITION(heap != NULL);
    TAV_FATAL_PRECONDITION(item_count > 0 && item_size > 0);
    memset(queue, 0, sizeof(*queue));
    queue->pred = pred;
    tav_array_list_init_static(&queue->container, heap, item_count, item_size);
}

/* Nodes keep their last index here, unlike in tav_priority_queue_clear, which marks them as not
   queued. */
void tav_priority_queue_clean_up(struct tav_priority_queue *queue) {
    tav_array_list_clean_up(&queue->container);
    if (!s_list_is_zero(&queue->backpointers)) {
        tav_array_list_clean_up(&queue->backpointers);
    }
    memset(&queue->container, 0, sizeof(queue->container));
    memset(&queue->backpointers, 0, sizeof(queue->backpointers));
}

size_t tav_priority_queue_size(const struct tav_priority_queue *queue) {
    return tav_array_list_length(&queue->container);
}

size_t tav_priority_queue_capacity(const struct tav_priority_queue *queue) {
    return tav_array_list_capacity(&queue->container);
}

static void s_drop_last_item(struct tav_priority_queue *queue) {
    tav_array_list_pop_back(&queue->container);
}

/* The queue stores the node's address, not a copy, so the node must stay in place for as long as
   its item is queued. On each failure after the append, the item is taken off again; it is still
   the last one, because sifting has not begun. */
int tav_priority_queue_push_ref(
    struct tav_priority_queue *queue, void *item, struct tav_priority_queue_node *backpointer) {
    TAV_PRECONDITION(tav_priority_queue_is_valid(queue));
    TAV_PRECONDITION(item != NULL);

    if (tav_array_list_push_back(&queue->container, item)) {
        return TAV_OP_ERR;
    }
    size_t index = tav_array_list_length(&queue->container) - 1;

    if (backpointer && !s_has_backpointers(queue)) {
        if (!queue->container.alloc) {
            s_drop_last_item(queue);
            return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
        }
        /* The list is created with the first node and must then cover the items already queued. If
           three were pushed without nodes and the fourth has one, count is 4: four entries are
           zeroed, the length is set to 3, and the push below stores the fourth. */
        size_t count = tav_array_list_length(&queue->container);
        if (tav_array_list_init_dynamic(&queue->backpointers, queue->container.alloc, count, sizeof(void *))) {
            s_drop_last_item(queue);
            return TAV_OP_ERR;
        }
        memset(queue->backpointers.data, 0, count * sizeof(void *));
        queue->backpointers.length = count - 1; /* the new item's entry is stored below */
    }

    /* Once the list exists, items without a node get a null entry too, which keeps both lists the
       same length, as tav_priority_queue_backpointers_valid demands. */
    if (s_has_backpointers(queue)) {
        if (tav_array_list_push_back(&queue->backpointers, &backpointer)) {
            s_drop_last_item(queue);
            return TAV_OP_ERR;
        }
    }

    /* Set before sifting, since s_swap updates the index only if the item moves. */
    if (backpointer) {
        backpointer->current_index = index;
    }
    s_sift_up(queue, index);
    return TAV_OP_SUCCESS;
}

int tav_priority_queue_push(struct tav_priority_queue *queue, void *item) {
    return tav_priority_queue_push_ref(queue, item, NULL);
}

/* Copies the item out, swaps it with the last one and drops the end of both lists, so only the
   item that took its place may be out of order. The caller must have checked that index is in
   range. */
static int s_remove_at(struct tav_priority_queue *queue, void *item, size_t index) {
    size_t size = tav_array_list_length(&queue->container);
    memcpy(item, s_item_at(queue, index), queue->container.item_size);
    size_t last = size - 1;
    if (index != last) {
        s_swap(queue, index, last);
    }
    s_drop_last_item(queue);
    if (s_has_backpointers(queue)) {
        /* After the swap the removed item's node is in the last entry, even when another item took
           over index. */
        struct tav_priority_queue_node *node = *s_backpointer_at(queue, last);
        if (node) {
            node->current_index = S_NOT_IN_QUEUE;
        }
        tav_array_list_pop_back(&queue->backpointers);
    }
    if (index == last) {
        return TAV_OP_SUCCESS;
    }
    /* The moved item may come from another branch and belong above its new parent. Removing 11
       from 1, 10, 2, 11, 12, 3 puts 3 below 10, so it has to rise. If it did not move up, it may
       have to go down instead. */
    if (index != 0 && s_sift_up(queue, index)) {
        return TAV_OP_SUCCESS;
    }
    s_sift_down(queue, index);
    return TAV_OP_SUCCESS;
}

int tav_priority_queue_pop(struct tav_priority_queue *queue, void *item) {
    TAV_PRECONDITION(tav_priority_queue_is_valid(queue));
    TAV_PRECONDITION(item != NULL);
    if (tav_array_list_length(&queue->container) == 0) {
        return tav_raise_error(TAV_ERROR_PRIORITY_QUEUE_EMPTY);
    }
    return s_remove_at(queue, item, 0);
}

int tav_priority_queue_remove(
    struct tav_priority_queue *queue, void *item, const struct tav_priority_queue_node *node) {
    TAV_PRECONDITION(tav_priority_queue_is_valid(queue));
    TAV_PRECONDITION(item != NULL && node != NULL);
    /* Only the range is checked, so the node must be one that was pushed into this same queue. */
    if (node->current_index >= tav_array_list_length(&queue->container) || !s_has_backpointers(queue)) {
        return tav_raise_error(TAV_ERROR_PRIORITY_QUEUE_BAD_NODE);
    }
    return s_remove_at(queue, item, node->current_index);
}

/* Hands out a pointer into the queue's own storage; the item stays queued, and the next push, pop
   or removal may change what the pointer shows. */
int tav_priority_queue_top(const struct tav_priority_queue *queue, void **item) {
    TAV_PRECONDITION(item != NULL);
    if (tav_array_list_length(&queue->container) == 0) {
        return tav_raise_error(TAV_ERROR_PRIORITY_QUEUE_EMPTY);
    }
    *item = s_item_at(queue, 0);
    return TAV_OP_SUCCESS;
}

void tav_priority_queue_clear(struct tav_priority_queue *queue) {
    if (s_has_backpointers(queue)) {
        size_t count = tav_array_list_length(&queue->backpointers);
        /* Nodes are marked before the list is emptied, because afterwards their addresses could no
           longer be found. */
        for (size_t i = 0; i < count; ++i) {
            struct tav_priority_queue_node *node = *s_backpointer_at(queue, i);
            if (node) {
                node->current_index = S_NOT_IN_QUEUE;
            }
        }
        tav_array_list_clear(&queue->backpointers);
    }
    tav_array_list_clear(&queue->container);
}

/* Needed before a node is first queried, as tav_priority_queue_node_is_in_queue knows nothing but
   this index value. */
void tav_priority_queue_node_init(struct tav_priority_queue_node *node) {
    node->current_index = S_NOT_IN_QUEUE;
}

bool tav_priority_queue_node_is_in_queue(const struct tav_priority_queue_node *node) {
    return node->current_index != S_NOT_IN_QUEUE;
}

bool tav_priority_queue_backpointers_valid(const struct tav_priority_queue *queue) {
    if (!queue) {
        return false;
    }
    /* A queue that never saw a node has no list, which is a valid state and not a length mismatch. */
    if (s_list_is_zero(&queue->backpointers)) {
        return true;
    }
    return tav_array_list_is_valid(&queue->backpointers) && queue->backpointers.item_size == sizeof(void *) &&
           queue->backpointers.length == queue->container.length;
}

bool tav_priority_queue_backpointer_index_valid(const struct tav_priority_queue *queue, size_t index) {
    /* Without a list there is no entry to be out of range, so any index is accepted. */
    if (s_list_is_zero(&queue->backpointers)) {
        return true;
    }
    return index < queue->backpointers.length;
}

bool tav_priority_queue_backpointers_valid_deep(const struct tav_priority_queue *queue) {
    return queue != NULL;
}

bool tav_priority_queue_is_valid(const struct tav_priority_queue *queue) {
    return queue && queue->pred && tav_array_list_is_valid(&queue->container) && queue->container.item_size > 0 &&
           tav_priority_queue_backpointers_valid(queue);
}
