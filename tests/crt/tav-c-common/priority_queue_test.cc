/*
 * Exercises a heap-ordered priority queue with int items and a comparator that makes the smallest
 * item come out first. Tests push values, sometimes with a node that tracks where its item sits,
 * then remove by node, pop or clear, and compare what is left with an expected order. The node
 * tests also read the queue's item and back-pointer arrays directly, so they depend on its
 * internal layout.
 */
#include <tav/common/priority_queue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "counting_allocator.h"

using tavtest::CountingAllocator;

namespace {

// Returns 1, 0 or -1 by comparing instead of subtracting, which could overflow for ints of
// opposite sign. A positive result means a belongs after b, so the queue hands out the smallest
// value first.
int IntGreater(const void *a, const void *b) {
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}

// Empties the queue and returns the items in pop order. The loop ends on the first failed pop, so
// the last-error check tells an exhausted queue from some other failure.
std::vector<int> Drain(tav_priority_queue *q) {
    std::vector<int> out;
    int v;
    while (tav_priority_queue_pop(q, &v) == 0)
        out.push_back(v);
    EXPECT_EQ(TAV_ERROR_PRIORITY_QUEUE_EMPTY, tav_last_error());
    return out;
}

TEST(PriorityQueueTest, PopsInOrder) {
    CountingAllocator alloc;
    tav_priority_queue q;
    ASSERT_EQ(0, tav_priority_queue_init_dynamic(&q, alloc.get(), 0, sizeof(int), IntGreater));
    for (int v : {5, 3, 8, 1})
        ASSERT_EQ(0, tav_priority_queue_push(&q, &v));
    void *top = nullptr;
    ASSERT_EQ(0, tav_priority_queue_top(&q, &top));
    EXPECT_EQ(1, *static_cast<int *>(top));
    EXPECT_EQ((std::vector<int>{1, 3, 5, 8}), Drain(&q));
    void *unchanged = &q;
    EXPECT_EQ(-1, tav_priority_queue_top(&q, &unchanged));
    EXPECT_EQ(TAV_ERROR_PRIORITY_QUEUE_EMPTY, tav_last_error());
    EXPECT_EQ(&q, unchanged);
    tav_priority_queue_clean_up(&q);
    EXPECT_EQ(0u, alloc.outstanding());
}

TEST(PriorityQueueTest, RemovalByNodeKeepsOrderAndNodes) {
    // The fixed seed makes a failing round repeatable; the generator lives outside the loop, so
    // the rounds draw different values.
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        tav_priority_queue q;
        tav_priority_queue_init_dynamic(&q, tav_default_allocator(), 4, sizeof(int), IntGreater);
        const int n = 40;
        // Sized once and not resized, because the queue holds the addresses of these nodes while
        // their items are in it.
        std::vector<tav_priority_queue_node> nodes(n);
        std::vector<int> values(n);
        for (int i = 0; i < n; ++i) {
            values[i] = static_cast<int>(rng() % 100);
            tav_priority_queue_node_init(&nodes[i]);
            ASSERT_EQ(0, tav_priority_queue_push_ref(&q, &values[i], &nodes[i]));
        }
        std::vector<int> remaining = values;
        for (int k = 0; k < n / 2; ++k) {
            int victim = static_cast<int>(rng() % n);
            if (!tav_priority_queue_node_is_in_queue(&nodes[victim]))
                continue;
            int out = -1;
            ASSERT_EQ(0, tav_priority_queue_remove(&q, &out, &nodes[victim]));
            EXPECT_EQ(values[victim], out);
            EXPECT_FALSE(tav_priority_queue_node_is_in_queue(&nodes[victim]));
            // Erases a single occurrence: values come from 0 to 99 and may repeat, and one removal
            // takes out one item.
            remaining.erase(std::find(remaining.begin(), remaining.end(), out));
            // Every live node points at an item with its own value.
            for (int i = 0; i < n; ++i) {
                if (tav_priority_queue_node_is_in_queue(&nodes[i])) {
                    int at = static_cast<int *>(q.container.data)[nodes[i].current_index];
                    ASSERT_EQ(values[i], at);
                }
            }
            ASSERT_TRUE(tav_priority_queue_backpointers_valid(&q));
        }
        std::sort(remaining.begin(), remaining.end());
        EXPECT_EQ(remaining, Drain(&q));
        for (auto &node : nodes)
            EXPECT_FALSE(tav_priority_queue_node_is_in_queue(&node));
        tav_priority_queue_clean_up(&q);
    }
}

TEST(PriorityQueueTest, RemovalMovesTheReplacementUpWhenItIsSmallerThanTheParent) {
    // Pushed in this order the heap is [9, 16, 11, 25, 21, 20, 15]. Removing 25 (index 3) puts the last
    // item, 15, under 16: it has to move up, or 16 later leaves the queue before it.
    tav_priority_queue q;
    tav_priority_queue_init_dynamic(&q, tav_default_allocator(), 0, sizeof(int), IntGreater);
    std::vector<int> values = {11, 25, 9, 16, 21, 20, 15};
    std::vector<tav_priority_queue_node> nodes(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        tav_priority_queue_node_init(&nodes[i]);
        ASSERT_EQ(0, tav_priority_queue_push_ref(&q, &values[i], &nodes[i]));
    }
    ASSERT_EQ(
        (std::vector<int>{9, 16, 11, 25, 21, 20, 15}),
        std::vector<int>(static_cast<int *>(q.container.data), static_cast<int *>(q.container.data) + 7));
    ASSERT_EQ(3u, nodes[1].current_index);

    int out = 0;
    ASSERT_EQ(0, tav_priority_queue_remove(&q, &out, &nodes[1]));
    EXPECT_EQ(25, out);
    // Index 3 has parent (3 - 1) / 2 = 1, where 16 sits. Since 15 < 16 the two swap, and 15 stops
    // at index 1 because its parent 9 is smaller.
    EXPECT_EQ(1u, nodes[6].current_index); // 15 took 16's place
    EXPECT_EQ(3u, nodes[3].current_index); // and 16 its
    EXPECT_EQ((std::vector<int>{9, 11, 15, 16, 20, 21}), Drain(&q));
    tav_priority_queue_clean_up(&q);
}

TEST(PriorityQueueTest, BackReferencesAppearWithTheFirstNode) {
    tav_priority_queue q;
    tav_priority_queue_init_dynamic(&q, tav_default_allocator(), 0, sizeof(int), IntGreater);
    int a = 4, b = 6, c = 5;
    tav_priority_queue_push(&q, &a);
    tav_priority_queue_push(&q, &b);
    tav_priority_queue_node node_a_like;
    tav_priority_queue_node_init(&node_a_like);
    EXPECT_EQ(-1, tav_priority_queue_remove(&q, &a, &node_a_like));
    EXPECT_EQ(TAV_ERROR_PRIORITY_QUEUE_BAD_NODE, tav_last_error());
    // Index 0 is in range for the two queued items, so the refusal now has to come from the
    // missing back-references.
    node_a_like.current_index = 0;
    EXPECT_EQ(-1, tav_priority_queue_remove(&q, &a, &node_a_like)); // no back-references yet

    tav_priority_queue_node node;
    ASSERT_EQ(0, tav_priority_queue_push_ref(&q, &c, &node));
    // The two earlier pushes had no node, so the array is filled with nulls to keep one entry per
    // item.
    ASSERT_EQ(3u, q.backpointers.length);
    auto **bps = static_cast<tav_priority_queue_node **>(q.backpointers.data);
    int nulls = 0;
    for (int i = 0; i < 3; ++i)
        nulls += bps[i] == nullptr;
    EXPECT_EQ(2, nulls);

    tav_priority_queue_clear(&q);
    EXPECT_FALSE(tav_priority_queue_node_is_in_queue(&node));
    EXPECT_EQ(0u, tav_priority_queue_size(&q));
    tav_priority_queue_clean_up(&q);
}

TEST(PriorityQueueTest, StaticQueueLimits) {
    int storage[2];
    tav_priority_queue q;
    tav_priority_queue_init_static(&q, storage, 2, sizeof(int), IntGreater);
    EXPECT_EQ(2u, tav_priority_queue_capacity(&q));
    int a = 2, b = 1, c = 0;
    tav_priority_queue_node node;
    tav_priority_queue_node_init(&node);
    // A queue on caller storage takes no nodes; the refusal has to leave both the queue and the
    // node unchanged.
    EXPECT_EQ(-1, tav_priority_queue_push_ref(&q, &a, &node));
    EXPECT_EQ(TAV_ERROR_UNSUPPORTED_OPERATION, tav_last_error());
    EXPECT_EQ(0u, tav_priority_queue_size(&q));
    EXPECT_FALSE(tav_priority_queue_node_is_in_queue(&node));
    ASSERT_EQ(0, tav_priority_queue_push(&q, &a));
    ASSERT_EQ(0, tav_priority_queue_push(&q, &b));
    // 0 would be the new smallest item, so draining {1, 2} below shows that the refused push left
    // nothing behind.
    EXPECT_EQ(-1, tav_priority_queue_push(&q, &c));
    EXPECT_EQ(TAV_ERROR_LIST_EXCEEDS_MAX_SIZE, tav_last_error());
    EXPECT_EQ((std::vector<int>{1, 2}), Drain(&q));
}

} // namespace
