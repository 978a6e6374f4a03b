/*
 * Checks tav_hash_table and its hash functions through the public calls, with a std::map or a log
 * of destroyed objects as the reference where the expected state changes over time. The table
 * takes hash and equality as function pointers, so the tests pass in degenerate hashes to force
 * collisions and long clusters. Many keys are plain integers cast to pointers, which works because
 * IntHash, tav_hash_ptr and tav_ptr_eq use the pointer value and don't read through it. Tests that
 * use CountingAllocator clean the table up first and then expect zero outstanding.
 */
#include <tav/common/hash_table.h>
#include <tav/common/string.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "counting_allocator.h"

using tavtest::CountingAllocator;

namespace {

// Reads the size straight out of the implementation, because the table itself exposes just p_impl.
// Header has to mirror the leading fields of that implementation: if their order or types change,
// this returns garbage without a compile error. The table must be initialised, since p_impl is
// null after clean up.
size_t SlotCount(const tav_hash_table &t) {
    // The slot count is observable through growth: max_load = min(size - 1, floor(0.95 size)).
    struct Header {
        void *fns[4];
        tav_allocator *alloc;
        size_t size;
    };
    return reinterpret_cast<const Header *>(t.p_impl)->size;
}

// Puts all keys on one home slot, so finding a key depends on probing and the equality callback
// alone.
uint64_t ZeroHash(const void *) {
    return 0;
}

uint64_t LastSlotHash(const void *) {
    return UINT64_MAX; // every key's home is the last slot: clusters wrap to the start
}

// Uses the number stored in the pointer as the hash, so a test picks the home slot by picking the
// key: in a table of 8 slots, key 9 has home slot 9 & 7 = 1.
uint64_t IntHash(const void *key) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
}

TEST(HashTableTest, TextHashSpreadsKeysOverTheLowBits) {
    // A table takes the low bits as the home slot: 65536 similar keys over 2^17 slots must fill them
    // like random numbers (a load of 0.5 puts at most a handful of keys on one slot), and a key that
    // differs in any one bit must land elsewhere.
    const size_t slots = size_t{1} << 17;
    std::vector<uint8_t> per_slot(slots);
    char text[32];
    for (int i = 0; i < 65536; ++i) {
        // The product is unsigned and wraps modulo 2^32, so it is well defined for large i. The
        // longest text has 18 characters and fits the buffer.
        snprintf(text, sizeof(text), "key-%d-%08x", i, i * 2654435761u);
        // The mask works as a modulo because slots is a power of two; it keeps the low 17 bits.
        ++per_slot[tav_hash_c_string(text) & (slots - 1)];
    }
    size_t empty = 0;
    for (uint8_t n : per_slot) {
        empty += n == 0;
        ASSERT_LE(n, 9);
    }
    // With 65536 keys on 131072 slots, about 79495 slots should stay empty, and the check allows
    // roughly 1311 either way.
    EXPECT_NEAR(0.6065 * slots, static_cast<double>(empty), 0.01 * slots); // e^-0.5 of the slots stay empty

    const std::string base = "customer_orders_2024";
    const uint64_t base_hash = tav_hash_c_string(base.c_str());
    for (size_t byte = 0; byte < base.size(); ++byte) {
        // Stopping at bit 6 keeps the text in ASCII. No character of the base is a single set bit,
        // so a flip can't produce a zero byte that would cut the C string short.
        for (int bit = 0; bit < 7; ++bit) {
            std::string flipped = base;
            flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
            // Comparing 16 bits asks for more than different hashes: the two keys must also have
            // different home slots in a table of 65536 slots.
            EXPECT_NE(base_hash & 0xFFFF, tav_hash_c_string(flipped.c_str()) & 0xFFFF) << byte << " " << bit;
        }
    }
}

TEST(HashTableTest, Lookup3AndFnvVectors) {
    struct Case {
        const char *text;
        // Seeds going in and the two result halves coming out. Both seeds affect both results, as
        // the rows with the same text and different seeds show.
        uint32_t c_in, b_in, c_out, b_out;
    } cases[] = {
        {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
        {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
        {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
        {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const Case &c : cases) {
        // The hash reads its seeds from these variables and overwrites them with the results, so
        // each case needs fresh copies.
        uint32_t pc = c.c_in, pb = c.b_in;
        tav_hashlittle2(c.text, strlen(c.text), &pc, &pb);
        EXPECT_EQ(c.c_out, pc) << c.text;
        EXPECT_EQ(c.b_out, pb) << c.text;
    }
    uint32_t pc = 0x885a308d, pb = 0x3243f6a8;
    // The three text hashes agree on the same bytes.
    tav_byte_cursor cur = tav_byte_cursor_from_c_str("quarry");
    EXPECT_EQ(tav_hash_c_string("quarry"), tav_hash_byte_cursor_ptr(&cur));
    tav_string *str = tav_string_new_from_c_str(tav_default_allocator(), "quarry");
    EXPECT_EQ(tav_hash_c_string("quarry"), tav_hash_string(str));
    tav_string_destroy(str);

    // With no bytes to mix in, the result is the 64-bit FNV start value. The null pointer below
    // must give the same, so a zero length means the pointer isn't read.
    EXPECT_EQ(0xcbf29ce484222325ull, tav_hash_array_ignore_case("", 0));
    EXPECT_EQ(0xcbf29ce484222325ull, tav_hash_array_ignore_case(nullptr, 0));
    EXPECT_EQ(0xaf63dc4c8601ec8cull, tav_hash_array_ignore_case("a", 1));
    EXPECT_EQ(0x85944171f73967e8ull, tav_hash_array_ignore_case("foobar", 6));
    // Mixed case must reach the same value as the lower-case "foobar" above, which ties the cursor
    // variant to the array variant.
    tav_byte_cursor upper = tav_byte_cursor_from_c_str("FooBAR");
    EXPECT_EQ(0x85944171f73967e8ull, tav_hash_byte_cursor_ptr_ignore_case(&upper));

    // Here the addresses of the two locals are hashed, not their contents.
    EXPECT_NE(tav_hash_ptr(&pc), tav_hash_ptr(&pb));
    // Combining depends on order, so a pair of fields and the swapped pair get different hashes.
    EXPECT_NE(tav_hash_combine(1, 2), tav_hash_combine(2, 1));
}

// The hint is rounded up to a power of two, with 2 as the minimum: 0 gives 2, 3 gives 4 and 5
// gives 8. Each case fills the table to its limit, checks that it hasn't grown, then adds one more
// key and expects exactly twice the slots.
TEST(HashTableTest, SizingAndGrowth) {
    struct Case {
        size_t hint;
        size_t slots;
        // The smaller of size - 1 and 95 % of size, rounded down. For 4 slots that is min(3, 3) =
        // 3, for 32 it is min(31, 30) = 30, and for 128 it is min(127, 121) = 121.
        size_t max_entries_before_growth;
    } cases[] = {{0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 4, 3}, {5, 8, 7}, {32, 32, 30}, {128, 128, 121}};
    for (const Case &c : cases) {
        tav_hash_table table;
        ASSERT_EQ(
            0, tav_hash_table_init(&table, tav_default_allocator(), c.hint, IntHash, tav_ptr_eq, nullptr, nullptr));
        EXPECT_EQ(c.slots, SlotCount(table)) << c.hint;
        // Counting starts at 1 because 0 would become the null key, which the table handles
        // without calling the hash.
        for (uintptr_t i = 1; i <= c.max_entries_before_growth; ++i) {
            tav_hash_table_put(&table, reinterpret_cast<void *>(i), nullptr, nullptr);
        }
        EXPECT_EQ(c.slots, SlotCount(table)) << c.hint;
        // This key lies outside the range used above, so it is a new entry and not an overwrite,
        // which wouldn't raise the load.
        tav_hash_table_put(&table, reinterpret_cast<void *>(uintptr_t{100000}), nullptr, nullptr);
        EXPECT_EQ(c.slots * 2, SlotCount(table)) << c.hint;
        EXPECT_TRUE(tav_hash_table_is_valid(&table));
        tav_hash_table_clean_up(&table);
        EXPECT_EQ(nullptr, table.p_impl);
        // Cleaning up a second time must be harmless; the first call left p_impl null.
        tav_hash_table_clean_up(&table);
    }
    tav_hash_table table;
    // No power of two at or above 2^63 + 1 fits in 64 bits, so rounding up must be reported as an
    // overflow. The failed init leaves p_impl null, and there is nothing to clean up.
    EXPECT_EQ(
        -1,
        tav_hash_table_init(
            &table, tav_default_allocator(), (size_t{1} << 63) + 1, IntHash, tav_ptr_eq, nullptr, nullptr));
    EXPECT_EQ(TAV_ERROR_OVERFLOW_DETECTED, tav_last_error());
    EXPECT_EQ(nullptr, table.p_impl);
}

// Randomised comparison with std::map, with a degenerate hash and with a real one.
TEST(HashTableTest, BehavesLikeAMapUnderInsertAndRemove) {
    for (tav_hash_fn *hash : {ZeroHash, tav_hash_c_string}) {
        CountingAllocator alloc;
        tav_hash_table table;
        tav_hash_table_init(&table, alloc.get(), 4, hash, tav_hash_callback_c_str_eq, nullptr, nullptr);
        std::map<std::string, uintptr_t> model;
        // The table stores the c_str() pointers of these strings, so the vector is filled before
        // the first put and left alone afterwards. Growing it later could move the strings and
        // leave dangling keys.
        std::vector<std::string> keys;
        for (int i = 0; i < 64; ++i)
            keys.push_back("key" + std::to_string(i));
        // Fixed seeds make a failing sequence repeatable.
        std::mt19937 rng(hash == ZeroHash ? 1 : 2);
        for (int step = 0; step < 3000; ++step) {
            const std::string &k = keys[rng() % keys.size()];
            // Two steps in three insert or overwrite and the third removes, so with 64 keys both
            // present and absent keys turn up often.
            if (rng() % 3) {
                uintptr_t v = rng();
                int created = -1;
                ASSERT_EQ(0, tav_hash_table_put(&table, k.c_str(), reinterpret_cast<void *>(v), &created));
                // Must be compared before the model is updated, as the next line makes the key
                // present in either case.
                EXPECT_EQ(model.count(k) ? 0 : 1, created);
                model[k] = v;
            } else {
                int present = -1;
                tav_hash_element old = {};
                ASSERT_EQ(0, tav_hash_table_remove(&table, k.c_str(), &old, &present));
                EXPECT_EQ(model.count(k) ? 1 : 0, present);
                // The old value is filled in just when something was removed, and it is checked
                // before the model drops the key.
                if (present) {
                    EXPECT_EQ(model[k], reinterpret_cast<uintptr_t>(old.value));
                }
                model.erase(k);
            }
            ASSERT_EQ(model.size(), tav_hash_table_get_entry_count(&table));
        }
        for (const std::string &k : keys) {
            tav_hash_element *elem = nullptr;
            // A missing key is not an error; it shows as a null element.
            tav_hash_table_find(&table, k.c_str(), &elem);
            ASSERT_EQ(model.count(k) == 1, elem != nullptr) << k;
            if (elem) {
                EXPECT_EQ(model[k], reinterpret_cast<uintptr_t>(elem->value));
            }
        }
        tav_hash_table_clean_up(&table);
        EXPECT_EQ(0u, alloc.outstanding());
    }
}

// Records what the table destroys. The callback receives nothing but the pointer, so the log has
// to be static, and a test must clear it before relying on it. A multiset counts two destroyed
// objects with equal text as two.
struct DestroyLog {
    static std::multiset<std::string> destroyed;
    static void Destroy(void *p) {
        std::string *s = static_cast<std::string *>(p);
        if (!s) {
            return; // the null key
        }
        // The text is copied before the delete, so the log outlives the object.
        destroyed.insert(*s);
        delete s;
    }
};
std::multiset<std::string> DestroyLog::destroyed;

// Ignores case while StdStringEq does not. That is allowed, since equal strings still hash alike;
// "k" and "K" merely collide. It reads through the pointer, so it must not be called for the null
// key.
uint64_t StdStringHash(const void *p) {
    const std::string *s = static_cast<const std::string *>(p);
    return tav_hash_array_ignore_case(s->data(), s->size());
}
bool StdStringEq(const void *a, const void *b) {
    return *static_cast<const std::string *>(a) == *static_cast<const std::string *>(b);
}

TEST(HashTableTest, OwnershipCallbacks) {
    DestroyLog::destroyed.clear();
    tav_hash_table table;
    tav_hash_table_init(
        &table, tav_default_allocator(), 8, StdStringHash, StdStringEq, DestroyLog::Destroy, DestroyLog::Destroy);
    std::string *key = new std::string("k");
    tav_hash_table_put(&table, key, new std::string("v1"), nullptr);
    tav_hash_table_put(&table, key, new std::string("v2"), nullptr); // same key pointer: only the value goes
    EXPECT_EQ((std::multiset<std::string>{"v1"}), DestroyLog::destroyed);
    // Equal text behind another pointer replaces the whole entry: the old key and "v2" are
    // destroyed, and the table now owns the new key and "v3".
    tav_hash_table_put(&table, new std::string("k"), new std::string("v3"), nullptr); // new key pointer
    EXPECT_EQ((std::multiset<std::string>{"v1", "v2", "k"}), DestroyLog::destroyed);

    tav_hash_element out = {};
    std::string probe = "k";
    // The probe lives on the stack and serves for lookup alone. Because an out element is passed,
    // ownership of the stored key and value moves to the caller, which frees both below.
    tav_hash_table_remove(&table, &probe, &out, nullptr); // handed back, nothing destroyed
    EXPECT_EQ(3u, DestroyLog::destroyed.size());
    DestroyLog::Destroy(const_cast<void *>(out.key));
    DestroyLog::Destroy(out.value);

    tav_hash_table_put(&table, new std::string("a"), new std::string("va"), nullptr);
    tav_hash_table_put(&table, nullptr, new std::string("vnull"), nullptr); // null key: hash never called
    tav_hash_element *found = nullptr;
    tav_hash_table_find(&table, nullptr, &found);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("vnull", *static_cast<std::string *>(found->value));
    void *replaced = found->value;
    found->value = new std::string("vnull2");
    DestroyLog::Destroy(replaced); // a value changed in place is the caller's to free
    DestroyLog::destroyed.clear();
    // Without an out element the table destroys the entry itself. The log shows just the value,
    // because Destroy returns early for a null key.
    tav_hash_table_remove(&table, nullptr, nullptr, nullptr);
    EXPECT_EQ((std::multiset<std::string>{"vnull2"}), DestroyLog::destroyed);
    // Clearing destroys the remaining pair; clean up is still needed afterwards to release the
    // table.
    tav_hash_table_clear(&table);
    EXPECT_EQ(0u, tav_hash_table_get_entry_count(&table));
    EXPECT_EQ((std::multiset<std::string>{"vnull2", "a", "va"}), DestroyLog::destroyed);
    tav_hash_table_clean_up(&table);
}

// Notes the key, then asks for two things at once by joining the flags: remove this entry and
// carry on.
int DeleteAll(void *context, tav_hash_element *elem) {
    static_cast<std::vector<uintptr_t> *>(context)->push_back(reinterpret_cast<uintptr_t>(elem->key));
    return TAV_HASH_ITER_CONTINUE | TAV_HASH_ITER_DELETE;
}

TEST(HashTableTest, DeletingDuringIterationVisitsEachOnce) {
    // Clustered hashes make removals shift entries, including across the end of the slot array.
    for (tav_hash_fn *hash : {IntHash, ZeroHash, LastSlotHash, tav_hash_ptr}) {
        for (size_t count : {1, 2, 7, 30, 100}) {
            tav_hash_table table;
            tav_hash_table_init(&table, tav_default_allocator(), 8, hash, tav_ptr_eq, nullptr, nullptr);
            for (uintptr_t i = 0; i < count; ++i) {
                // Keys run 1, 32, 63 and so on, so none is null.
                tav_hash_table_put(&table, reinterpret_cast<void *>(i * 31 + 1), nullptr, nullptr);
            }
            std::vector<uintptr_t> visited;
            ASSERT_EQ(0, tav_hash_table_foreach(&table, DeleteAll, &visited));
            EXPECT_EQ(count, visited.size());
            // A set drops repeats, so equal sizes mean no key was visited twice, even though
            // removals move other entries around.
            EXPECT_EQ(count, std::set<uintptr_t>(visited.begin(), visited.end()).size());
            EXPECT_EQ(0u, tav_hash_table_get_entry_count(&table));

            for (uintptr_t i = 0; i < count; ++i) {
                tav_hash_table_put(&table, reinterpret_cast<void *>(i * 31 + 1), nullptr, nullptr);
            }
            std::set<uintptr_t> seen;
            size_t steps = 0;
            for (tav_hash_iter it = tav_hash_iter_begin(&table); !tav_hash_iter_done(&it); tav_hash_iter_next(&it)) {
                ASSERT_TRUE(tav_hash_iter_is_valid(&it));
                EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(it.element.key)).second);
                if (++steps % 2 == 0) {
                    // The loop still calls next after a delete, so the iterator has to be left
                    // where that step neither skips nor repeats an entry that shifted into the
                    // freed slot.
                    tav_hash_iter_delete(&it, true);
                    ASSERT_TRUE(tav_hash_iter_is_valid(&it));
                }
            }
            EXPECT_EQ(count, seen.size());
            // Every second entry was deleted: with 7 entries, steps 2, 4 and 6 remove 3 and leave
            // 4.
            EXPECT_EQ(count - count / 2, tav_hash_table_get_entry_count(&table));
            tav_hash_table_clean_up(&table);
        }
    }
}

int FailOnSecond(void *context, tav_hash_element *) {
    int *calls = static_cast<int *>(context);
    return ++*calls == 2 ? TAV_HASH_ITER_ERROR : TAV_HASH_ITER_CONTINUE;
}

// Returning 0 sets no continue flag, which ends the iteration without an error.
int StopAtFirst(void *context, tav_hash_element *) {
    ++*static_cast<int *>(context);
    return 0;
}

TEST(HashTableTest, ForeachErrorsAndStop) {
    tav_hash_table table;
    tav_hash_table_init(&table, tav_default_allocator(), 8, IntHash, tav_ptr_eq, nullptr, nullptr);
    for (uintptr_t i = 1; i <= 3; ++i)
        tav_hash_table_put(&table, reinterpret_cast<void *>(i), nullptr, nullptr);
    int calls = 0;
    // The callback raises no error itself, so after this reset the code found below must have been
    // set by foreach.
    tav_reset_error();
    EXPECT_EQ(-1, tav_hash_table_foreach(&table, FailOnSecond, &calls));
    EXPECT_EQ(TAV_ERROR_UNKNOWN, tav_last_error());
    calls = 0;
    EXPECT_EQ(0, tav_hash_table_foreach(&table, StopAtFirst, &calls));
    EXPECT_EQ(1, calls);
    tav_hash_table_clean_up(&table);
}

// Compares values by text, so equal strings in different arrays count as equal. Neither side may
// be null.
bool CStrEq(const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

TEST(HashTableTest, EqualitySwapAndMove) {
    tav_hash_table a, b;
    tav_hash_table_init(
        &a, tav_default_allocator(), 4, tav_hash_c_string, tav_hash_callback_c_str_eq, nullptr, nullptr);
    // The larger hint gives b another slot layout than a; equality must depend on the entries and
    // not on where they sit.
    tav_hash_table_init(
        &b, tav_default_allocator(), 64, tav_hash_c_string, tav_hash_callback_c_str_eq, nullptr, nullptr);
    char v1[] = "one", v1copy[] = "one";
    tav_hash_table_put(&a, "x", v1, nullptr);
    tav_hash_table_put(&b, "x", v1copy, nullptr);
    EXPECT_TRUE(tav_hash_table_eq(&a, &b, CStrEq));
    char other[] = "two";
    tav_hash_table_put(&b, "x", other, nullptr);
    EXPECT_FALSE(tav_hash_table_eq(&a, &b, CStrEq));
    // CStrEq can't take this null value, but a has no "y" to pair it with.
    tav_hash_table_put(&b, "y", nullptr, nullptr);
    EXPECT_FALSE(tav_hash_table_eq(&a, &b, CStrEq));

    tav_hash_table_swap(&a, &b);
    EXPECT_EQ(2u, tav_hash_table_get_entry_count(&a));
    tav_hash_table moved = {nullptr};
    tav_hash_table_move(&moved, &b);
    // The move leaves b empty, so only a and moved are cleaned up at the end.
    EXPECT_EQ(nullptr, b.p_impl);
    EXPECT_EQ(1u, tav_hash_table_get_entry_count(&moved));

    tav_hash_element *elem = nullptr;
    tav_hash_table_find(&a, "y", &elem);
    ASSERT_NE(nullptr, elem);
    tav_hash_table_remove_element(&a, elem);
    tav_hash_table_find(&a, "y", &elem);
    EXPECT_EQ(nullptr, elem);
    tav_hash_table_clean_up(&a);
    tav_hash_table_clean_up(&moved);
}

TEST(HashTableTest, StringKeysWithDestroy) {
    CountingAllocator alloc;
    tav_hash_table table;
    tav_hash_table_init(
        &table,
        alloc.get(),
        0,
        tav_hash_string,
        tav_hash_callback_string_eq,
        tav_hash_callback_string_destroy,
        nullptr);
    for (int i = 0; i < 50; ++i) {
        std::string k = "k" + std::to_string(i);
        tav_hash_table_put(&table, tav_string_new_from_c_str(alloc.get(), k.c_str()), nullptr, nullptr);
    }
    tav_string *probe = tav_string_new_from_c_str(alloc.get(), "k49");
    int created = -1;
    tav_hash_element *elem = nullptr;
    // The key already exists, so create returns the stored element with its own key pointer. The
    // table doesn't take over the probe, and the test must destroy it.
    tav_hash_table_create(&table, probe, &elem, &created);
    EXPECT_EQ(0, created);
    EXPECT_NE(probe, elem->key);
    tav_string_destroy(probe);
    tav_hash_table_clean_up(&table);
    EXPECT_EQ(0u, alloc.outstanding());
}

} // namespace
