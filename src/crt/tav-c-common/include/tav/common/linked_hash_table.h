#ifndef TAV_COMMON_LINKED_HASH_TABLE_H
#define TAV_COMMON_LINKED_HASH_TABLE_H
/*
 * Hash table whose entries are also linked in insertion/use order (oldest first), so the oldest
 * entry is found in constant time. Keys and values handed to put belong to the table: they are
 * destroyed through the callbacks when replaced, removed, cleared or cleaned up. Put fails only
 * when the inner table cannot grow (TAV_ERROR_OVERFLOW_DETECTED). No locking.
 */
#include <tav/common/hash_table.h>
#include <tav/common/intrusive_list.h>

TAV_EXTERN_C_BEGIN

struct tav_linked_hash_table {
    struct tav_allocator *allocator;
    struct tav_ilist list;
    struct tav_hash_table table;
    tav_hash_callback_destroy_fn *user_on_value_destroy;
    tav_hash_callback_destroy_fn *user_on_key_destroy;
};

/* One entry; `node` links it into the table's list. */
struct tav_linked_hash_table_node {
    struct tav_ilist_node node;
    struct tav_linked_hash_table *table;
    const void *key;
    void *value;
};

int tav_linked_hash_table_init(
    struct tav_linked_hash_table *table,
    struct tav_allocator *allocator,
    tav_hash_fn *hash_fn,
    tav_hash_callback_eq_fn *equals_fn,
    tav_hash_callback_destroy_fn *destroy_key_fn,
    tav_hash_callback_destroy_fn *destroy_value_fn,
    size_t initial_item_count);
void tav_linked_hash_table_clean_up(struct tav_linked_hash_table *table);

/* *p_value is the value or null when absent. */
int tav_linked_hash_table_find(struct tav_linked_hash_table *table, const void *key, void **p_value);
/* As find; a found entry becomes the newest. */
int tav_linked_hash_table_find_and_move_to_back(struct tav_linked_hash_table *table, const void *key, void **p_value);
/* Inserts or replaces; the key becomes the newest entry either way. */
int tav_linked_hash_table_put(struct tav_linked_hash_table *table, const void *key, void *p_value);
int tav_linked_hash_table_remove(struct tav_linked_hash_table *table, const void *key);
void tav_linked_hash_table_clear(struct tav_linked_hash_table *table);
size_t tav_linked_hash_table_get_element_count(const struct tav_linked_hash_table *table);
void tav_linked_hash_table_move_node_to_end_of_list(
    struct tav_linked_hash_table *table, struct tav_linked_hash_table_node *node);
/* The list of tav_linked_hash_table_node (member `node`), oldest first. */
const struct tav_ilist *tav_linked_hash_table_get_iteration_list(const struct tav_linked_hash_table *table);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_LINKED_HASH_TABLE_H */
