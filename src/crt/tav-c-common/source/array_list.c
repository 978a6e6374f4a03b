/* Growable array of fixed-size items. */
#include <tav/common/array_list.h>

#include <tav/common/byte_buf.h>

#include <stdlib.h>
#include <string.h>

/* Stores items of one fixed size side by side in a single block, with item i at data + i *
   item_size. The functions share length, counted in items, and current_size, counted in bytes;
   length * item_size must stay within current_size. An init function has to run first. A non-null
   alloc marks a block the list owns and may replace or release, while a null alloc marks a
   caller's array of fixed size. Push and set go through one capacity step that may move the block,
   so pointers taken into it earlier can go stale. */
int tav_array_list_init_dynamic(
    struct tav_array_list *list, struct tav_allocator *alloc, size_t initial_item_allocation, size_t item_size) {
    TAV_PRECONDITION(list != NULL);
    TAV_PRECONDITION(alloc != NULL);
    memset(list, 0, sizeof(*list));
    size_t allocation_size;
    /* The product is checked before anything is acquired, so on overflow the list stays all zero
       from the memset. */
    if (__builtin_mul_overflow(initial_item_allocation, item_size, &allocation_size)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    /* A zero capacity acquires nothing: data stays NULL until the first growth. */
    if (allocation_size > 0) {
        list->data = tav_mem_acquire(alloc, allocation_size);
        list->current_size = allocation_size;
    }
    list->item_size = item_size;
    list->alloc = alloc;
    return TAV_OP_SUCCESS;
}

void tav_array_list_init_static(struct tav_array_list *list, void *raw_array, size_t item_count, size_t item_size) {
    TAV_PRECONDITION(list != NULL);
    TAV_PRECONDITION(raw_array != NULL);
    TAV_PRECONDITION(item_count > 0 && item_size > 0);
    size_t size;
    TAV_FATAL_ASSERT(!__builtin_mul_overflow(item_count, item_size, &size));
    /* The null alloc is what later makes growth fail and clean-up leave the caller's array alone. */
    list->alloc = NULL;
    list->current_size = size;
    list->length = 0;
    list->item_size = item_size;
    list->data = raw_array;
}

void tav_array_list_init_static_from_initialized(
    struct tav_array_list *list, void *raw_array, size_t item_count, size_t item_size) {
    tav_array_list_init_static(list, raw_array, item_count, item_size);
    /* The items already in the array count as present, so the list starts full and a push fails. */
    list->length = item_count;
}

void tav_array_list_clean_up(struct tav_array_list *list) {
    TAV_PRECONDITION(list != NULL);
    if (list->alloc && list->data) {
        tav_mem_release(list->alloc, list->data);
    }
    /* Zeroing drops the old pointer, so a second clean-up finds no allocator and releases nothing. */
    memset(list, 0, sizeof(*list));
}

void tav_array_list_clean_up_secure(struct tav_array_list *list) {
    TAV_PRECONDITION(list != NULL);
    if (list->alloc && list->data) {
        /* Wipes the whole capacity rather than length items, because slots past the end can still
           hold old data, for example after a clear. It has to come before the release. */
        tav_secure_zero(list->data, list->current_size);
    }
    tav_array_list_clean_up(list);
}

bool tav_array_list_is_valid(const struct tav_array_list *list) {
    if (!list) {
        return false;
    }
    size_t required;
    /* A wrapped product could look small enough to pass the size test below, so overflow counts as
       invalid. */
    if (__builtin_mul_overflow(list->length, list->item_size, &required)) {
        return false;
    }
    if (required > list->current_size) {
        return false;
    }
    return list->current_size == 0 || list->data != NULL;
}

size_t tav_array_list_length(const struct tav_array_list *list) {
    return list->length;
}

size_t tav_array_list_capacity(const struct tav_array_list *list) {
    /* Counts whole items only: 100 bytes with 16-byte items give 6. A zeroed list has item_size 0,
       which must not reach the division. */
    return list->item_size ? list->current_size / list->item_size : 0;
}

/* Computes the bytes needed for index to be a usable slot, (index + 1) * item_size: index 4 with
   8-byte items needs 40. Both steps are checked, since a wrapped result would make a small block
   look sufficient. */
int tav_array_list_calc_necessary_size(struct tav_array_list *list, size_t index, size_t *necessary_size) {
    size_t index_inc;
    if (__builtin_add_overflow(index, (size_t)1, &index_inc)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    if (__builtin_mul_overflow(index_inc, list->item_size, necessary_size)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    return TAV_OP_SUCCESS;
}

int tav_array_list_ensure_capacity(struct tav_array_list *list, size_t index) {
    size_t necessary;
    if (tav_array_list_calc_necessary_size(list, index, &necessary)) {
        return TAV_OP_ERR;
    }
    if (list->current_size >= necessary) {
        return TAV_OP_SUCCESS;
    }
    if (list->alloc == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    /* Takes the larger of the need and twice the old size, so repeated pushes rarely copy: 32
       bytes grow to 64 for a need of 40, but to 200 for a need of 200. Capping at SIZE_MAX keeps
       the doubling from wrapping. */
    size_t doubled = list->current_size > SIZE_MAX / 2 ? SIZE_MAX : list->current_size * 2;
    size_t new_size = necessary > doubled ? necessary : doubled;
    void *block = tav_mem_acquire(list->alloc, new_size);
    if (list->data) {
        memcpy(block, list->data, list->current_size);
        tav_mem_release(list->alloc, list->data);
    }
    list->data = block;
    list->current_size = new_size;
    return TAV_OP_SUCCESS;
}

int tav_array_list_push_back(struct tav_array_list *list, const void *val) {
    TAV_PRECONDITION(list != NULL);
    TAV_PRECONDITION(val != NULL);
    /* length is the index just past the last item, so this asks for room for one more. */
    if (tav_array_list_ensure_capacity(list, list->length)) {
        /* A full fixed-size array comes back as an invalid index, which would puzzle a caller who
           passed none, so it is turned into a list-full error. Other errors pass through
           unchanged. */
        if (tav_last_error() == TAV_ERROR_INVALID_INDEX && list->alloc == NULL) {
            return tav_raise_error(TAV_ERROR_LIST_EXCEEDS_MAX_SIZE);
        }
        return TAV_OP_ERR;
    }
    memcpy((uint8_t *)list->data + list->length * list->item_size, val, list->item_size);
    list->length++;
    return TAV_OP_SUCCESS;
}

int tav_array_list_get_at(const struct tav_array_list *list, void *val, size_t index) {
    TAV_PRECONDITION(list != NULL);
    if (index >= list->length) {
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    memcpy(val, (const uint8_t *)list->data + index * list->item_size, list->item_size);
    return TAV_OP_SUCCESS;
}

/* Gives a pointer into the block instead of a copy. Growing, shrinking or cleaning up can
   invalidate it, and an erase can shift a different item under it. */
int tav_array_list_get_at_ptr(const struct tav_array_list *list, void **val, size_t index) {
    TAV_PRECONDITION(list != NULL);
    if (index >= list->length) {
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    *val = (uint8_t *)list->data + index * list->item_size;
    return TAV_OP_SUCCESS;
}

int tav_array_list_set_at(struct tav_array_list *list, const void *val, size_t index) {
    TAV_PRECONDITION(list != NULL);
    if (tav_array_list_ensure_capacity(list, index)) {
        return TAV_OP_ERR;
    }
    if (index >= list->length) {
        /* Items between the old end and index are zero-filled. */
        uint8_t *gap = (uint8_t *)list->data + list->length * list->item_size;
        /* With length 2 and index 5, items 2 to 4 are cleared and length becomes 6. When index
           equals length the gap is zero bytes. */
        memset(gap, 0, (index - list->length) * list->item_size);
        list->length = index + 1;
    }
    memcpy((uint8_t *)list->data + index * list->item_size, val, list->item_size);
    return TAV_OP_SUCCESS;
}

int tav_array_list_front(const struct tav_array_list *list, void *val) {
    if (list->length == 0) {
        return tav_raise_error(TAV_ERROR_LIST_EMPTY);
    }
    return tav_array_list_get_at(list, val, 0);
}

int tav_array_list_back(const struct tav_array_list *list, void *val) {
    /* Without this test, length - 1 would wrap around on an empty list. */
    if (list->length == 0) {
        return tav_raise_error(TAV_ERROR_LIST_EMPTY);
    }
    return tav_array_list_get_at(list, val, list->length - 1);
}

int tav_array_list_pop_back(struct tav_array_list *list) {
    if (list->length == 0) {
        return tav_raise_error(TAV_ERROR_LIST_EMPTY);
    }
    list->length--;
    /* length has already dropped, so it now indexes the removed item. */
    memset((uint8_t *)list->data + list->length * list->item_size, 0, list->item_size);
    return TAV_OP_SUCCESS;
}

int tav_array_list_pop_front(struct tav_array_list *list) {
    return list->length == 0 ? tav_raise_error(TAV_ERROR_LIST_EMPTY) : tav_array_list_erase(list, 0);
}

int tav_array_list_erase(struct tav_array_list *list, size_t index) {
    if (index >= list->length) {
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    uint8_t *item = (uint8_t *)list->data + index * list->item_size;
    /* Bytes behind the erased item: with 5 items of 8 bytes, erasing index 1 moves 24. Source and
       target can overlap, hence memmove. */
    size_t after = (list->length - index - 1) * list->item_size;
    if (after > 0) {
        memmove(item, item + list->item_size, after);
    }
    list->length--;
    /* After the shift the old last slot still holds a duplicate of the last item, or the erased
       item itself if that was last. */
    memset((uint8_t *)list->data + list->length * list->item_size, 0, list->item_size);
    return TAV_OP_SUCCESS;
}

void tav_array_list_clear(struct tav_array_list *list) {
    /* The block and its bytes are kept, so later pushes reuse the capacity. */
    list->length = 0;
}

int tav_array_list_shrink_to_fit(struct tav_array_list *list) {
    if (list->alloc == NULL) {
        return tav_raise_error(TAV_ERROR_LIST_STATIC_MODE_CANT_SHRINK);
    }
    size_t used;
    if (__builtin_mul_overflow(list->length, list->item_size, &used)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    if (used >= list->current_size) {
        return TAV_OP_SUCCESS;
    }
    /* An empty list gives up its block and returns to the state of a zero-capacity list, from
       which it can grow again. */
    if (used == 0) {
        tav_mem_release(list->alloc, list->data);
        list->data = NULL;
        list->current_size = 0;
        return TAV_OP_SUCCESS;
    }
    void *block = tav_mem_acquire(list->alloc, used);
    memcpy(block, list->data, used);
    tav_mem_release(list->alloc, list->data);
    list->data = block;
    list->current_size = used;
    return TAV_OP_SUCCESS;
}

int tav_array_list_copy(const struct tav_array_list *from, struct tav_array_list *to) {
    TAV_FATAL_PRECONDITION(from->item_size == to->item_size);
    TAV_FATAL_PRECONDITION(from->data != NULL);
    size_t needed;
    if (__builtin_mul_overflow(from->length, from->item_size, &needed)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    /* A large enough target keeps its block and capacity, which lets a fixed-size array be a
       target too. Otherwise an owned block is replaced by one of exactly the needed size. */
    if (to->current_size >= needed) {
        if (needed > 0) {
            memcpy(to->data, from->data, needed);
        }
        to->length = from->length;
        return TAV_OP_SUCCESS;
    }
    if (to->alloc == NULL) {
        return tav_raise_error(TAV_ERROR_DEST_COPY_TOO_SMALL);
    }
    void *block = tav_mem_acquire(to->alloc, needed);
    memcpy(block, from->data, needed);
    if (to->data) {
        tav_mem_release(to->alloc, to->data);
    }
    to->data = block;
    to->length = from->length;
    to->current_size = needed;
    return TAV_OP_SUCCESS;
}

void tav_array_list_swap(struct tav_array_list *list, size_t a, size_t b) {
    TAV_FATAL_PRECONDITION(a < list->length);
    TAV_FATAL_PRECONDITION(b < list->length);
    /* memcpy does not allow overlapping ranges, so an item must not be swapped with itself. */
    if (a == b) {
        return;
    }
    uint8_t temp[128];
    uint8_t *item_a = (uint8_t *)list->data + a * list->item_size;
    uint8_t *item_b = (uint8_t *)list->data + b * list->item_size;
    size_t remaining = list->item_size;
    /* Swapping piece by piece through the small buffer handles items of any size without the heap:
       300 bytes go as 128, 128 and 44. */
    while (remaining > 0) {
        size_t chunk = remaining < sizeof(temp) ? remaining : sizeof(temp);
        memcpy(temp, item_a, chunk);
        memcpy(item_a, item_b, chunk);
        memcpy(item_b, temp, chunk);
        item_a += chunk;
        item_b += chunk;
        remaining -= chunk;
    }
}

void tav_array_list_sort(struct tav_array_list *list, tav_array_list_comparator_fn *compare_fn) {
    /* A list without a block has nothing to order, and qsort is not handed a null base. qsort does
       not promise to keep equal items in their order. */
    if (list->data) {
        qsort(list->data, list->length, list->item_size, compare_fn);
    }
}
