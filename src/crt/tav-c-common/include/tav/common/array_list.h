#ifndef TAV_COMMON_ARRAY_LIST_H
#define TAV_COMMON_ARRAY_LIST_H
/*
 * Growable array of fixed-size items stored by value in one block. A dynamic list has an
 * allocator and grows (to the larger of the needed size and twice its storage); a static list
 * wraps caller storage, has no allocator and never grows. Items are plain bytes: owners of
 * pointers stored in a list free the pointed-to objects themselves. No locking.
 *
 * Errors: TAV_ERROR_OVERFLOW_DETECTED (size arithmetic), TAV_ERROR_INVALID_INDEX (index not below
 * length, or a static list cannot grow), TAV_ERROR_LIST_EXCEEDS_MAX_SIZE (push onto a full static
 * list), TAV_ERROR_DEST_COPY_TOO_SMALL (copy into a too small static list),
 * TAV_ERROR_LIST_STATIC_MODE_CANT_SHRINK, TAV_ERROR_LIST_EMPTY (pop/front/back of an empty list).
 */
#include <tav/common/allocator.h>
#include <tav/common/error.h>

#include <stdbool.h>
#include <stddef.h>

TAV_EXTERN_C_BEGIN

struct tav_array_list {
    struct tav_allocator *alloc;
    size_t current_size;
    size_t length;
    size_t item_size;
    void *data;
};

typedef int(tav_array_list_comparator_fn)(const void *a, const void *b);

/* Storage for initial_item_allocation items (none for 0). The allocator must not be null. */
int tav_array_list_init_dynamic(
    struct tav_array_list *list, struct tav_allocator *alloc, size_t initial_item_allocation, size_t item_size);
/* Wraps `raw_array` of item_count x item_size bytes; length 0. */
void tav_array_list_init_static(struct tav_array_list *list, void *raw_array, size_t item_count, size_t item_size);
/* Wraps `raw_array` holding item_count items in use. */
void tav_array_list_init_static_from_initialized(
    struct tav_array_list *list, void *raw_array, size_t item_count, size_t item_size);
/* Releases the storage of a dynamic list and zeroes the record. */
void tav_array_list_clean_up(struct tav_array_list *list);
/* As clean-up, zeroing the storage first. */
void tav_array_list_clean_up_secure(struct tav_array_list *list);

bool tav_array_list_is_valid(const struct tav_array_list *list);

int tav_array_list_push_back(struct tav_array_list *list, const void *val);
int tav_array_list_get_at(const struct tav_array_list *list, void *val, size_t index);
int tav_array_list_get_at_ptr(const struct tav_array_list *list, void **val, size_t index);
/* Copies the item to `index`, growing the list (length index + 1) when index is at or past the end;
 * new items in between are zero-filled. */
int tav_array_list_set_at(struct tav_array_list *list, const void *val, size_t index);
int tav_array_list_front(const struct tav_array_list *list, void *val);
int tav_array_list_back(const struct tav_array_list *list, void *val);
int tav_array_list_pop_back(struct tav_array_list *list);
int tav_array_list_pop_front(struct tav_array_list *list);
/* Removes the item at index, moving later items down by one. */
int tav_array_list_erase(struct tav_array_list *list, size_t index);
/* length = 0; storage kept. */
void tav_array_list_clear(struct tav_array_list *list);

size_t tav_array_list_length(const struct tav_array_list *list);
size_t tav_array_list_capacity(const struct tav_array_list *list);

int tav_array_list_calc_necessary_size(struct tav_array_list *list, size_t index, size_t *necessary_size);
int tav_array_list_ensure_capacity(struct tav_array_list *list, size_t index);
int tav_array_list_shrink_to_fit(struct tav_array_list *list);
/* Same item size and from->data not null are preconditions. */
int tav_array_list_copy(const struct tav_array_list *from, struct tav_array_list *to);
/* Both indexes below length (precondition). */
void tav_array_list_swap(struct tav_array_list *list, size_t a, size_t b);
void tav_array_list_sort(struct tav_array_list *list, tav_array_list_comparator_fn *compare_fn);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_ARRAY_LIST_H */
