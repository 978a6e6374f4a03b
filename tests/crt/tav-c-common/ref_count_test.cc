/*
 * Checks that a reference count calls its destroy callback when the last reference goes, also with
 * two threads at work, and that the statistics functions forward to a handler's vtable. Both
 * halves use small recording structs: a callback receives a pointer, recovers the struct from it
 * and notes the call for the test to inspect.
 */
#include <tav/common/ref_count.h>
#include <tav/common/statistics.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Counted {
    tav_ref_count ref;
    int destroyed = 0;
    void *destroyed_with = nullptr;
};

// Records the call instead of freeing, because the counted object is a local that the test reads
// afterwards.
void OnZero(void *object) {
    auto *counted = static_cast<Counted *>(object);
    counted->destroyed++;
    counted->destroyed_with = object;
}

TEST(RefCountTest, LastReleaseDestroysOnce) {
    Counted counted;
    tav_ref_count_init(&counted.ref, &counted, OnZero);
    EXPECT_EQ(&counted, tav_ref_count_acquire(&counted.ref));
    // Release returns the references left: initialisation gives 1, acquire makes 2, so the two
    // releases return 1 and 0.
    EXPECT_EQ(1u, tav_ref_count_release(&counted.ref));
    EXPECT_EQ(0, counted.destroyed);
    EXPECT_EQ(0u, tav_ref_count_release(&counted.ref));
    EXPECT_EQ(1, counted.destroyed);
    EXPECT_EQ(&counted, counted.destroyed_with);
}

TEST(RefCountTest, ConcurrentAcquireAndReleaseBalance) {
    Counted counted;
    tav_ref_count_init(&counted.ref, &counted, OnZero);
    // Each worker pairs its calls while the test keeps the initial reference, so the count stays
    // between 1 and 3 and the callback cannot run early.
    auto worker = [&counted] {
        for (int i = 0; i < 1000; ++i) {
            tav_ref_count_acquire(&counted.ref);
            tav_ref_count_release(&counted.ref);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(0, counted.destroyed);
    EXPECT_EQ(0u, tav_ref_count_release(&counted.ref));
    EXPECT_EQ(1, counted.destroyed);
}

// The base has to stay the first member, because the callbacks cast the base pointer back to
// Handler.
struct Handler {
    tav_crt_statistics_handler base;
    int processed = 0;
    void *context = nullptr;
    bool destroyed = false;
};

TEST(StatisticsTest, HandlerOperationsAreForwarded) {
    static tav_crt_statistics_handler_vtable vtable = {
        [](tav_crt_statistics_handler *h, tav_crt_statistics_sample_interval *, tav_array_list *, void *context) {
            auto *handler = reinterpret_cast<Handler *>(h);
            handler->processed++;
            handler->context = context;
        },
        [](tav_crt_statistics_handler *h) { reinterpret_cast<Handler *>(h)->destroyed = true; },
        [](tav_crt_statistics_handler *) -> uint64_t { return 250; },
    };
    Handler handler;
    handler.base.vtable = &vtable;
    tav_crt_statistics_sample_interval interval = {1, 2};
    int context = 0;
    tav_crt_statistics_handler_process_statistics(&handler.base, &interval, nullptr, &context);
    EXPECT_EQ(1, handler.processed);
    EXPECT_EQ(&context, handler.context);
    EXPECT_EQ(250u, tav_crt_statistics_handler_get_report_interval_ms(&handler.base));
    tav_crt_statistics_handler_destroy(&handler.base);
    EXPECT_TRUE(handler.destroyed);
    tav_crt_statistics_handler_destroy(nullptr);
}

} // namespace
