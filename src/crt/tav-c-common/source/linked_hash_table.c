/* Hash table with entries linked in insertion/use order. */
#include <tav/common/linked_hash_table.h>

/* The hash table stores nodes, so this receives a node and not the caller's value. The caller's
   value is destroyed first, then the node is unlinked, and its memory goes last because the link
   lives inside it. */
static void s_element_destroy(void *value) {
    struct tav_linked_hash_table_node *element = value;
    struct tav_linked_hash_table *table = element->table;
    if (table->user_on_value_destroy) {
        table->user_on_value_destroy(element->value);
    }
    tav_ilist_remove(&element->node);
    tav_mem_release(table->allocator, element);
}

int tav_linked_hash_table_init(
    struct tav_linked_hash_table *table,
    struct tav_allocator *allocator,
    tav_hash_fn *hash_fn,
    tav_hash_callback_eq_fn *equals_fn,
    tav_hash_callback_destroy_fn *destroy_key_fn,
    tav_hash_callback_destroy_fn *destroy_value_fn,
    size_t initial_item_count) {
    TAV_PRECONDITION(table != NULL);
    TAV_PRECONDITION(allocator != NULL);
    table->allocator = allocator;
    table->user_on_key_destroy = destroy_key_fn;
    table->user_on_value_destroy = destroy_value_fn;
    tav_ilist_init(&table->list);
    /* Keys get the caller's destructor directly, values get s_element_destroy, so that dropping an
       entry also unlinks its node. Nodes point back at the table, which must therefore keep its
       address while it holds entries. */
    return tav_hash_table_init(
        &table->table, allocator, initial_item_count, hash_fn, equals_fn, destroy_key_fn, s_element_destroy);
}

void tav_linked_hash_table_clean_up(struct tav_linked_hash_table *table) {
    /* The destructor reads the callbacks and the allocator from the table, so zeroing has to wait
       until the entries are gone. */
    tav_hash_table_clean_up(&table->table);
    memset(table, 0, sizeof(*table));
}

/* Leaves the order unchanged. NULL in p_value means either a missing key or a stored NULL; the
   return value does not tell them apart. */
int tav_linked_hash_table_find(struct tav_linked_hash_table *table, const void *key, void **p_value) {
    struct tav_hash_element *elem = NULL;
    tav_hash_table_find(&table->table, key, &elem);
    *p_value = elem ? ((struct tav_linked_hash_table_node *)elem->value)->value : NULL;
    return TAV_OP_SUCCESS;
}

void tav_linked_hash_table_move_node_to_end_of_list(
    struct tav_linked_hash_table *table, struct tav_linked_hash_table_node *node) {
    /* The links are part of the node, so it must leave its old place before it is pushed again: A
       B C becomes B C A when A is moved. */
    tav_ilist_remove(&node->node);
    tav_ilist_push_back(&table->list, &node->node);
}

int tav_linked_hash_table_find_and_move_to_back(struct tav_linked_hash_table *table, const void *key, void **p_value) {
    struct tav_hash_element *elem = NULL;
    tav_hash_table_find(&table->table, key, &elem);
    if (!elem) {
        *p_value = NULL;
        return TAV_OP_SUCCESS;
    }
    struct tav_linked_hash_table_node *node = elem->value;
    *p_value = node->value;
    tav_linked_hash_table_move_node_to_end_of_list(table, node);
    return TAV_OP_SUCCESS;
}

int tav_linked_hash_table_put(struct tav_linked_hash_table *table, const void *key, void *p_value) {
    struct tav_linked_hash_table_node *node = tav_mem_calloc(table->allocator, 1, sizeof(*node));
    struct tav_hash_element *elem = NULL;
    int was_created = 0;
    if (tav_hash_table_create(&table->table, key, &elem, &was_created)) {
        tav_mem_release(table->allocator, node);
        return TAV_OP_ERR;
    }
    if (!was_created) {
        /* Replacing destroys the old node and appends a new one, so putting A again into A B C
           gives B C A. With a value destructor set, p_value must not be the very value being
           replaced. */
        s_element_destroy(elem->value);
        /* If the caller passes the same key pointer again, it must survive, because it is stored
           once more just below. */
        if (table->user_on_key_destroy && elem->key != key) {
            table->user_on_key_destroy((void *)elem->key);
        }
        elem->key = key;
    }
    node->key = key;
    node->value = p_value;
    node->table = table;
    elem->value = node;
    tav_ilist_push_back(&table->list, &node->node);
    return TAV_OP_SUCCESS;
}

int tav_linked_hash_table_remove(struct tav_linked_hash_table *table, const void *key) {
    return tav_hash_table_remove(&table->table, key, NULL, NULL);
}

void tav_linked_hash_table_clear(struct tav_linked_hash_table *table) {
    tav_hash_table_clear(&table->table);
}

size_t tav_linked_hash_table_get_element_count(const struct tav_linked_hash_table *table) {
    return tav_hash_table_get_entry_count(&table->table);
}

/* The front holds the entry that was put or moved to the back longest ago. Entries have to be
   removed through the table, since unlinking a node here would leave its hash entry behind. */
const struct tav_ilist *tav_linked_hash_table_get_iteration_list(const struct tav_linked_hash_table *table) {
    return &table->list;
}
