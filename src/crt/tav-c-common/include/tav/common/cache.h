#ifndef TAV_COMMON_CACHE_H
#define TAV_COMMON_CACHE_H
/*
 * Bounded caches over the linked hash table, behind one interface: FIFO (evicts the entry put
 * least recently) and LRU (evicts the entry put or found least recently). After a put returns, a
 * cache holds at most max_items entries. Keys and values belong to the cache once put. No locking.
 */
#include <tav/common/linked_hash_table.h>

TAV_EXTERN_C_BEGIN

struct tav_cache;

struct tav_cache_vtable {
    /* Cleans up every entry and releases the cache. */
    void (*destroy)(struct tav_cache *cache);
    /* *p_value: the value or null; the LRU cache marks a found entry as used. */
    int (*find)(struct tav_cache *cache, const void *key, void **p_value);
    /* Inserts or replaces (the key becomes the newest), then evicts the oldest past max_items. */
    int (*put)(struct tav_cache *cache, const void *key, void *p_value);
    /* Removes and destroys an entry; an absent key is not an error. */
    int (*remove)(struct tav_cache *cache, const void *key);
    /* Removes and destroys every entry. */
    void (*clear)(struct tav_cache *cache);
    size_t (*get_element_count)(const struct tav_cache *cache);
};

struct tav_lru_cache_vtable {
    /* The least recently used value, which this call marks as used; null when empty. */
    void *(*use_lru_element)(struct tav_cache *cache);
    /* The most recently used value; null when empty. */
    void *(*get_mru_element)(const struct tav_cache *cache);
};

struct tav_cache {
    struct tav_allocator *allocator;
    const struct tav_cache_vtable *vtable;
    struct tav_linked_hash_table table;
    size_t max_items;
    const struct tav_lru_cache_vtable *lru_vtable; /* LRU cache only */
};

/* Null when the inner table cannot be created. */
struct tav_cache *tav_cache_new_fifo(
    struct tav_allocator *allocator,
    tav_hash_fn *hash_fn,
    tav_hash_callback_eq_fn *equals_fn,
    tav_hash_callback_destroy_fn *destroy_key_fn,
    tav_hash_callback_destroy_fn *destroy_value_fn,
    size_t max_items);
struct tav_cache *tav_cache_new_lru(
    struct tav_allocator *allocator,
    tav_hash_fn *hash_fn,
    tav_hash_callback_eq_fn *equals_fn,
    tav_hash_callback_destroy_fn *destroy_key_fn,
    tav_hash_callback_destroy_fn *destroy_value_fn,
    size_t max_items);

void tav_cache_destroy(struct tav_cache *cache);
int tav_cache_find(struct tav_cache *cache, const void *key, void **p_value);
int tav_cache_put(struct tav_cache *cache, const void *key, void *p_value);
int tav_cache_remove(struct tav_cache *cache, const void *key);
void tav_cache_clear(struct tav_cache *cache);
size_t tav_cache_get_element_count(const struct tav_cache *cache);

void *tav_lru_cache_use_lru_element(struct tav_cache *cache);
void *tav_lru_cache_get_mru_element(const struct tav_cache *cache);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_CACHE_H */
