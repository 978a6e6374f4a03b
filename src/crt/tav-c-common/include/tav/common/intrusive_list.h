#ifndef TAV_COMMON_INTRUSIVE_LIST_H
#define TAV_COMMON_INTRUSIVE_LIST_H
/*
 * A doubly linked list with head and tail sentinels whose nodes live inside the listed records.
 * Used by records that the caller owns and links in place (tasks, thread wrappers); not thread safe.
 */
#include <stdbool.h>
#include <stddef.h>

struct tav_ilist_node {
    struct tav_ilist_node *next;
    struct tav_ilist_node *prev;
};

struct tav_ilist {
    struct tav_ilist_node head;
    struct tav_ilist_node tail;
};

#define TAV_ILIST_CONTAINER(node_ptr, type, member) ((type *)((char *)(node_ptr)-offsetof(type, member)))

static inline void tav_ilist_init(struct tav_ilist *list) {
    list->head.prev = NULL;
    list->head.next = &list->tail;
    list->tail.prev = &list->head;
    list->tail.next = NULL;
}

static inline bool tav_ilist_empty(const struct tav_ilist *list) {
    return list->head.next == &list->tail;
}

static inline struct tav_ilist_node *tav_ilist_begin(const struct tav_ilist *list) {
    return list->head.next;
}

static inline const struct tav_ilist_node *tav_ilist_end(const struct tav_ilist *list) {
    return &list->tail;
}

static inline struct tav_ilist_node *tav_ilist_front(const struct tav_ilist *list) {
    return list->head.next;
}

static inline bool tav_ilist_node_is_linked(const struct tav_ilist_node *node) {
    return node->next != NULL && node->prev != NULL;
}

static inline void tav_ilist_insert_before(struct tav_ilist_node *before, struct tav_ilist_node *node) {
    node->prev = before->prev;
    node->next = before;
    before->prev->next = node;
    before->prev = node;
}

static inline void tav_ilist_push_back(struct tav_ilist *list, struct tav_ilist_node *node) {
    tav_ilist_insert_before(&list->tail, node);
}

static inline void tav_ilist_remove(struct tav_ilist_node *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = NULL;
    node->prev = NULL;
}

static inline struct tav_ilist_node *tav_ilist_pop_front(struct tav_ilist *list) {
    struct tav_ilist_node *node = list->head.next;
    tav_ilist_remove(node);
    return node;
}

/* Moves every node of `from` to the end of `to`; `from` is empty afterwards. */
static inline void tav_ilist_move_all_back(struct tav_ilist *to, struct tav_ilist *from) {
    if (tav_ilist_empty(from)) {
        return;
    }
    struct tav_ilist_node *first = from->head.next;
    struct tav_ilist_node *last = from->tail.prev;
    first->prev = to->tail.prev;
    to->tail.prev->next = first;
    last->next = &to->tail;
    to->tail.prev = last;
    tav_ilist_init(from);
}

/* Both sentinels are linked to the list's ends and every link is mirrored. */
static inline bool tav_ilist_is_valid(const struct tav_ilist *list) {
    if (list->head.prev != NULL || list->tail.next != NULL) {
        return false;
    }
    const struct tav_ilist_node *node = &list->head;
    while (node != &list->tail) {
        if (node->next == NULL || node->next->prev != node) {
            return false;
        }
        node = node->next;
    }
    return true;
}

#endif /* TAV_COMMON_INTRUSIVE_LIST_H */
