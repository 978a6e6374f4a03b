/* FIFO and LRU caches over the linked hash table. */
#include <tav/common/cache.h>

/* Cleans up the table first, because it is embedded in the cache block. For an LRU cache the hook
   table shares that block, so this one release covers both. */
static void s_cache_destroy(struct tav_cache *cache) {
    tav_linked_hash_table_clean_up(&cache->table);
    tav_mem_release(cache->allocator, cache);
}

/* A lookup leaves the iteration list alone, so reading an entry does not delay its eviction. */
static int s_fifo_find(struct tav_cache *cache, const void *key, void **p_value) {
    return tav_linked_hash_table_find(&cache->table, key, p_value);
}

/* A hit moves the entry to the back of the list. The front is therefore the entry unused for
   longest, which is what lets both kinds of cache share s_cache_put. */
static int s_lru_find(struct tav_cache *cache, const void *key, void **p_value) {
    return tav_linked_hash_table_find_and_move_to_back(&cache->table, key, p_value);
}

static int s_cache_put(struct tav_cache *cache, const void *key, void *p_value) {
    if (tav_linked_hash_table_put(&cache->table, key, p_value)) {
        return TAV_OP_ERR;
    }
    /* The limit is checked after the insert, so the table briefly holds one entry more than
       max_items. With max_items 2 and A, B stored, putting C makes the count 3 and the front entry
       A is removed. With max_items 0 the new entry is itself the front and goes at once. */
    if (tav_linked_hash_table_get_element_count(&cache->table) > cache->max_items) {
        const struct tav_ilist *list = tav_linked_hash_table_get_iteration_list(&cache->table);
        /* The list links nodes embedded in the table's own entries, so the container macro gets
           from the link back to the entry and its key. */
        struct tav_linked_hash_table_node *oldest =
            TAV_ILIST_CONTAINER(tav_ilist_front(list), struct tav_linked_hash_table_node, node);
        tav_linked_hash_table_remove(&cache->table, oldest->key);
    }
    return TAV_OP_SUCCESS;
}

static int s_cache_remove(struct tav_cache *cache, const void *key) {
    return tav_linked_hash_table_remove(&cache->table, key);
}

static void s_cache_clear(struct tav_cache *cache) {
    tav_linked_hash_table_clear(&cache->table);
}

static size_t s_cache_get_element_count(const struct tav_cache *cache) {
    return tav_linked_hash_table_get_element_count(&cache->table);
}

static const struct tav_cache_vtable s_fifo_vtable = {
    .destroy = s_cache_destroy,
    .find = s_fifo_find,
    .put = s_cache_put,
    .remove = s_cache_remove,
    .clear = s_cache_clear,
    .get_element_count = s_cache_get_element_count,
};

/* Differs from the FIFO table in find alone; eviction order follows from how find treats the list. */
static const struct tav_cache_vtable s_lru_vtable = {
    .destroy = s_cache_destroy,
    .find = s_lru_find,
    .put = s_cache_put,
    .remove = s_cache_remove,
    .clear = s_cache_clear,
    .get_element_count = s_cache_get_element_count,
};

/* Returns the front value and marks it as just used. With the order A, B, C it returns A and
   leaves B, C, A, so repeated calls walk through the entries. An empty cache gives NULL. */
static void *s_lru_use_lru_element(struct tav_cache *cache) {
    const struct tav_ilist *list = tav_linked_hash_table_get_iteration_list(&cache->table);
    if (tav_ilist_empty(list)) {
        return NULL;
    }
    struct tav_linked_hash_table_node *lru =
        TAV_ILIST_CONTAINER(tav_ilist_front(list), struct tav_linked_hash_table_node, node);
    tav_linked_hash_table_move_node_to_end_of_list(&cache->table, lru);
    return lru->value;
}

/* Reads the entry just before the tail sentinel and leaves the order unchanged, hence the const
   cache. The empty check matters because the sentinel's neighbour would otherwise not be an entry. */
static void *s_lru_get_mru_element(const struct tav_cache *cache) {
    const struct tav_ilist *list = tav_linked_hash_table_get_iteration_list(&cache->table);
    if (tav_ilist_empty(list)) {
        return NULL;
    }
    struct tav_linked_hash_table_node *mru =
        TAV_ILIST_CONTAINER(list->tail.prev, struct tav_linked_hash_table_node, node);
    return mru->value;
}

struct tav_cache *tav_cache_new_fifo(
    struct tav_allocator *allocator,
    tav_hash_fn *hash_fn,
    tav_hash_callback_eq_fn *equals_fn,
    tav_hash_callback_destroy_fn *destroy_key_fn,
    tav_hash_callback_destroy_fn *destroy_value_fn,
    size_t max_items) {
    TAV_PRECONDITION(allocator != NULL);
    /* The zeroed allocation leaves lru_vtable NULL, which the preconditions of the two
       tav_lru_cache functions test for. */
    struct tav_cache *cache = tav_mem_calloc(allocator, 1, sizeof(struct tav_cache));
    cache->allocator = allocator;
    cache->max_items = max_items;
    cache->vtable = &s_fifo_vtable;
    if (tav_linked_hash_table_init(
            &cache->table, allocator, hash_fn, equals_fn, destroy_key_fn, destroy_value_fn, max_items)) {
        tav_mem_release(allocator, cache);
        return NULL;
    }
    return cache;
}

struct tav_cache *tav_cache_new_lru(
    struct tav_allocator *allocator,
    tav_hash_fn *hash_fn,
    tav_hash_callback_eq_fn *equals_fn,
    tav_hash_callback_destroy_fn *destroy_key_fn,
    tav_hash_callback_destroy_fn *destroy_value_fn,
    size_t max_items) {
    TAV_PRECONDITION(allocator != NULL);
    struct tav_cache *cache = NULL;
    struct tav_lru_cache_vtable *lru_vtable = NULL;
    /* Cache and hook table come from one allocation, so there is a single pointer to release on
       failure and in s_cache_destroy. */
    void *block = tav_mem_acquire_many(
        allocator, 2, &cache, sizeof(struct tav_cache), &lru_vtable, sizeof(struct tav_lru_cache_vtable));
    /* Clears the cache part; the hooks behind it are assigned one by one below. */
    memset(block, 0, sizeof(struct tav_cache));
    cache->allocator = allocator;
    cache->max_items = max_items;
    cache->vtable = &s_lru_vtable;
    lru_vtable->use_lru_element = s_lru_use_lru_element;
    lru_vtable->get_mru_element = s_lru_get_mru_element;
    cache->lru_vtable = lru_vtable;
    if (tav_linked_hash_table_init(
            &cache->table, allocator, hash_fn, equals_fn, destroy_key_fn, destroy_value_fn, max_items)) {
        tav_mem_release(allocator, block);
        return NULL;
    }
    return cache;
}

void tav_cache_destroy(struct tav_cache *cache) {
    cache->vtable->destroy(cache);
}

int tav_cache_find(struct tav_cache *cache, const void *key, void **p_value) {
    return cache->vtable->find(cache, key, p_value);
}

int tav_cache_put(struct tav_cache *cache, const void *key, void *p_value) {
    return cache->vtable->put(cache, key, p_value);
}

int tav_cache_remove(struct tav_cache *cache, const void *key) {
    return cache->vtable->remove(cache, key);
}

void tav_cache_clear(struct tav_cache *cache) {
    cache->vtable->clear(cache);
}

size_t tav_cache_get_element_count(const struct tav_cache *cache) {
    return cache->vtable->get_element_count(cache);
}

void *tav_lru_cache_use_lru_element(struct tav_cache *cache) {
    /* Holds for caches made by tav_cache_new_lru; a FIFO cache has no such hooks. */
    TAV_PRECONDITION(cache->lru_vtable != NULL);
    return cache->lru_vtable->use_lru_element(cache);
}

void *tav_lru_cache_get_mru_element(const struct tav_cache *cache) {
    TAV_PRECONDITION(cache->lru_vtable != NULL);
    return cache->lru_vtable->get_mru_element(cache);
}
