/*
 * Tests the FIFO and LRU caches and the linked hash table by watching which entries leave, in
 * which order, and who frees them. Cache values are heap strings that pass to the cache with each
 * put; DestroyValue records every value it deletes in g_destroyed, so that list gives the exact
 * order of destruction. The list is shared by the cache tests, so each one clears it before it
 * starts. The linked table is tested the other way round: it owns its keys and stores null values.
 */
#include <tav/common/cache.h>
#include <tav/common/string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "counting_allocator.h"

using tavtest::CountingAllocator;

namespace {

// Keys are C texts owned by the test; values are heap strings owned by the cache.
std::vector<std::string> g_destroyed;
// Records the text before deleting the string. The cache calls this for values that are evicted,
// replaced, removed or cleared, and for those left when it is destroyed.
void DestroyValue(void *value) {
    auto *s = static_cast<std::string *>(value);
    g_destroyed.push_back(*s);
    delete s;
}

std::string *V(const char *text) {
    return new std::string(text);
}

// A lookup returns 0 for a miss too, so only the null value tells a miss from a hit. It also
// counts as a use in an LRU cache and can change what is evicted next.
std::string Find(tav_cache *cache, const char *key) {
    void *value = nullptr;
    EXPECT_EQ(0, tav_cache_find(cache, key, &value));
    return value ? *static_cast<std::string *>(value) : "<none>";
}

using Factory = tav_cache
    *(*)(tav_allocator *, tav_hash_fn *, tav_hash_callback_eq_fn *, tav_hash_callback_destroy_fn *, tav_hash_callback_destroy_fn *, size_t);

struct EvictionCase {
    const char *name;
    Factory factory;
    const char *evicted;
    const char *kept;
};

// Both caches hold two entries and see the same calls: put a, put b, find a, put c. FIFO drops a,
// the oldest put; LRU drops b, because the lookup made a the more recent.
TEST(CacheTest, EvictionOrder) {
    const EvictionCase cases[] = {
        {"fifo", tav_cache_new_fifo, "a", "b"}, // finding does not refresh
        {"lru", tav_cache_new_lru, "b", "a"},
    };
    for (const EvictionCase &c : cases) {
        CountingAllocator alloc;
        g_destroyed.clear();
        tav_cache *cache =
            c.factory(alloc.get(), tav_hash_c_string, tav_hash_callback_c_str_eq, nullptr, DestroyValue, 2);
        ASSERT_NE(nullptr, cache);
        tav_cache_put(cache, "a", V("va"));
        tav_cache_put(cache, "b", V("vb"));
        EXPECT_EQ("va", Find(cache, "a"));
        tav_cache_put(cache, "c", V("vc"));
        EXPECT_EQ(2u, tav_cache_get_element_count(cache)) << c.name;
        EXPECT_EQ("<none>", Find(cache, c.evicted)) << c.name;
        EXPECT_NE("<none>", Find(cache, c.kept)) << c.name;
        // Just one value is gone at this point, the evicted one; destroying the cache then deletes
        // the other two, for three in all.
        EXPECT_EQ(std::vector<std::string>{std::string("v") + c.evicted}, g_destroyed) << c.name;
        tav_cache_destroy(cache);
        EXPECT_EQ(3u, g_destroyed.size());
        EXPECT_EQ(0u, alloc.outstanding()) << c.name;
    }
}

// Putting an existing key destroys its old value at once and makes the entry the newest, in FIFO
// as well as LRU. That is why c pushes out b and not a.
TEST(CacheTest, PutAgainRefreshesAndDestroysOldValue) {
    for (Factory factory : {tav_cache_new_fifo, tav_cache_new_lru}) {
        g_destroyed.clear();
        tav_cache *cache =
            factory(tav_default_allocator(), tav_hash_c_string, tav_hash_callback_c_str_eq, nullptr, DestroyValue, 2);
        tav_cache_put(cache, "a", V("a1"));
        tav_cache_put(cache, "b", V("b1"));
        tav_cache_put(cache, "a", V("a2")); // a is now the newest
        EXPECT_EQ(std::vector<std::string>{"a1"}, g_destroyed);
        tav_cache_put(cache, "c", V("c1")); // evicts b
        EXPECT_EQ("a2", Find(cache, "a"));
        EXPECT_EQ("<none>", Find(cache, "b"));

        tav_cache_remove(cache, "a");
        // Removing an absent key destroys nothing, so the record still holds three values;
        // clearing then adds c1 as the fourth.
        tav_cache_remove(cache, "absent");
        EXPECT_EQ((std::vector<std::string>{"a1", "b1", "a2"}), g_destroyed);
        tav_cache_clear(cache);
        EXPECT_EQ(0u, tav_cache_get_element_count(cache));
        EXPECT_EQ(4u, g_destroyed.size());
        tav_cache_destroy(cache);
    }
}

TEST(CacheTest, LruElementsAndZeroCapacity) {
    g_destroyed.clear();
    tav_cache *cache = tav_cache_new_lru(
        tav_default_allocator(), tav_hash_c_string, tav_hash_callback_c_str_eq, nullptr, DestroyValue, 3);
    EXPECT_EQ(nullptr, tav_lru_cache_get_mru_element(cache));
    EXPECT_EQ(nullptr, tav_lru_cache_use_lru_element(cache));
    tav_cache_put(cache, "a", V("a"));
    tav_cache_put(cache, "b", V("b"));
    // Returns the least recently used value and makes it the most recent. From the order a, b the
    // first call gives a and leaves b, a; the second gives b and leaves a, b, so b is the most
    // recent one.
    EXPECT_EQ("a", *static_cast<std::string *>(tav_lru_cache_use_lru_element(cache)));
    EXPECT_EQ("b", *static_cast<std::string *>(tav_lru_cache_use_lru_element(cache)));
    EXPECT_EQ("b", *static_cast<std::string *>(tav_lru_cache_get_mru_element(cache)));
    tav_cache_destroy(cache);

    g_destroyed.clear();
    tav_cache *none = tav_cache_new_fifo(
        tav_default_allocator(), tav_hash_c_string, tav_hash_callback_c_str_eq, nullptr, DestroyValue, 0);
    // With a capacity of 0 the new entry is evicted within the put itself, and its value is still
    // destroyed, so the caller must not use it afterwards.
    tav_cache_put(none, "a", V("a"));
    EXPECT_EQ(0u, tav_cache_get_element_count(none));
    EXPECT_EQ(std::vector<std::string>{"a"}, g_destroyed);
    tav_cache_destroy(none);
}

// The order develops from x y z to x z y when y is looked up, and to z y x when x is put again.
// Keys and table share one counting allocator, so a key that was not freed would show up in the
// final count.
TEST(CacheTest, LinkedTableKeepsOrderAndOwnsKeys) {
    CountingAllocator alloc;
    tav_linked_hash_table table;
    ASSERT_EQ(
        0,
        tav_linked_hash_table_init(
            &table,
            alloc.get(),
            tav_hash_string,
            tav_hash_callback_string_eq,
            tav_hash_callback_string_destroy,
            nullptr,
            0));
    for (const char *k : {"x", "y", "z"}) {
        tav_linked_hash_table_put(&table, tav_string_new_from_c_str(alloc.get(), k), nullptr);
    }
    // A separate lookup key with the same text. It stays the test's own and is destroyed by hand,
    // while the table destroys its stored key on removal.
    tav_string *y = tav_string_new_from_c_str(alloc.get(), "y");
    void *value = nullptr;
    tav_linked_hash_table_find_and_move_to_back(&table, y, &value);
    tav_linked_hash_table_put(&table, tav_string_new_from_c_str(alloc.get(), "x"), nullptr); // replaces key x
    std::string order;
    const tav_ilist *list = tav_linked_hash_table_get_iteration_list(&table);
    for (tav_ilist_node *n = tav_ilist_begin(list); n != tav_ilist_end(list); n = n->next) {
        // The list links are embedded in the table's nodes, so the enclosing node has to be worked
        // out from the address of its link.
        auto *node = TAV_ILIST_CONTAINER(n, tav_linked_hash_table_node, node);
        order += tav_string_c_str(static_cast<const tav_string *>(node->key));
    }
    EXPECT_EQ("zyx", order);
    EXPECT_EQ(3u, tav_linked_hash_table_get_element_count(&table));
    tav_linked_hash_table_remove(&table, y);
    tav_string_destroy(y);
    tav_linked_hash_table_clean_up(&table);
    EXPECT_EQ(0u, alloc.outstanding());
}

} // namespace
