#ifndef TAV_COMMON_HASH_TABLE_H
#define TAV_COMMON_HASH_TABLE_H
/*
 * Hash table from untyped keys to untyped values: open addressing with linear probing, Robin Hood
 * placement, a power-of-two slot count, load limit 0.95 and backward-shift deletion. Key meaning
 * is given by the hash and equality callbacks; ownership of keys and values by the optional
 * destroy callbacks. A null key is allowed (hashed as 42, matching only null).
 *
 * Element pointers from find, create and iteration stay valid until the next insertion that grows
 * the table or the next removal. Errors: only size arithmetic (TAV_ERROR_OVERFLOW_DETECTED) and a
 * foreach callback's error. No locking: one thread at a time or under the owner's lock.
 */
#include <tav/common/byte_buf.h>

struct tav_string;

TAV_EXTERN_C_BEGIN

struct tav_hash_element {
    const void *key;
    void *value;
};

enum tav_hash_iter_status {
    TAV_HASH_ITER_STATUS_DONE = 0,
    TAV_HASH_ITER_STATUS_DELETE_CALLED = 1,
    TAV_HASH_ITER_STATUS_READY_FOR_USE = 2,
};

struct tav_hash_iter {
    const struct tav_hash_table *map;
    struct tav_hash_element element;
    size_t slot;
    size_t limit;
    enum tav_hash_iter_status status;
};

struct tav_hash_table {
    struct hash_table_state *p_impl;
};

typedef uint64_t(tav_hash_fn)(const void *key);
typedef bool(tav_hash_callback_eq_fn)(const void *a, const void *b);
typedef void(tav_hash_callback_destroy_fn)(void *key_or_value);

/* Flags answered by a foreach callback. */
#define TAV_HASH_ITER_CONTINUE (1 << 0)
#define TAV_HASH_ITER_DELETE (1 << 1)
#define TAV_HASH_ITER_ERROR (1 << 2)

/* Slots: smallest power of two >= max(size, 2). A hint above 2^63 raises OVERFLOW_DETECTED. */
int tav_hash_table_init(
    struct tav_hash_table *map,
    struct tav_allocator *alloc,
    size_t size,
    tav_hash_fn *hash_fn,
    tav_hash_callback_eq_fn *equals_fn,
    tav_hash_callback_destroy_fn *destroy_key_fn,
    tav_hash_callback_destroy_fn *destroy_value_fn);
/* Destroys every entry (callbacks), releases the state; nothing for a cleaned-up table. */
void tav_hash_table_clean_up(struct tav_hash_table *map);
/* Destroys every entry; keeps the slots. */
void tav_hash_table_clear(struct tav_hash_table *map);
void tav_hash_table_swap(struct tav_hash_table *a, struct tav_hash_table *b);
/* `to` must not hold a table; `from` becomes empty. */
void tav_hash_table_move(struct tav_hash_table *to, struct tav_hash_table *from);
size_t tav_hash_table_get_entry_count(const struct tav_hash_table *map);

/* *p_elem is the stored element or null. Never fails. */
int tav_hash_table_find(const struct tav_hash_table *map, const void *key, struct tav_hash_element **p_elem);
/* Finds or inserts the key (null value). */
int tav_hash_table_create(
    struct tav_hash_table *map, const void *key, struct tav_hash_element **p_elem, int *was_created);
/* Inserts or replaces; a replaced value (and a different key pointer) is destroyed. */
int tav_hash_table_put(struct tav_hash_table *map, const void *key, void *value, int *was_created);
/* With p_value the old element is handed back and nothing is destroyed. Absent keys are fine. */
int tav_hash_table_remove(
    struct tav_hash_table *map, const void *key, struct tav_hash_element *p_value, int *was_present);
/* Removes an element obtained from find; no destroy callbacks. */
int tav_hash_table_remove_element(struct tav_hash_table *map, struct tav_hash_element *p_value);

int tav_hash_table_foreach(
    struct tav_hash_table *map, int (*callback)(void *context, struct tav_hash_element *p_element), void *context);

struct tav_hash_iter tav_hash_iter_begin(const struct tav_hash_table *map);
bool tav_hash_iter_done(const struct tav_hash_iter *iter);
void tav_hash_iter_next(struct tav_hash_iter *iter);
void tav_hash_iter_delete(struct tav_hash_iter *iter, bool destroy_contents);

bool tav_hash_table_eq(
    const struct tav_hash_table *a, const struct tav_hash_table *b, tav_hash_callback_eq_fn *value_eq);

bool tav_hash_table_is_valid(const struct tav_hash_table *map);
bool hash_table_state_is_valid(const struct hash_table_state *map);
bool tav_hash_iter_is_valid(const struct tav_hash_iter *iter);

/* Hash functions and callbacks. The three text hashes give the same value for the same bytes: an
 * 8-bytes-per-step multiply-xorshift hash with a full avalanche, so every bit of the result (the low
 * bits a table masks included) depends on every byte. Values are for in-memory placement only and
 * are not stable across versions. */
uint64_t tav_hash_c_string(const void *item);
uint64_t tav_hash_string(const void *item);
uint64_t tav_hash_byte_cursor_ptr(const void *item);
/* Pointer and combination hashes: lookup3 hashlittle2 over the 8 bytes. */
uint64_t tav_hash_ptr(const void *item);
uint64_t tav_hash_combine(uint64_t item1, uint64_t item2);
/* 64-bit FNV-1a over ASCII-lower-cased bytes. */
uint64_t tav_hash_array_ignore_case(const void *array, size_t len);
uint64_t tav_hash_byte_cursor_ptr_ignore_case(const void *item);
bool tav_hash_callback_c_str_eq(const void *a, const void *b);
bool tav_hash_callback_string_eq(const void *a, const void *b);
void tav_hash_callback_string_destroy(void *a);
bool tav_ptr_eq(const void *a, const void *b);

/* Bob Jenkins' lookup3 hashlittle2: *pc (primary) and *pb (secondary) are seeds in, results out. */
void tav_hashlittle2(const void *key, size_t length, uint32_t *pc, uint32_t *pb);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_HASH_TABLE_H */
