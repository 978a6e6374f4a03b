// Retry strategies on a recording event loop with a fixed clock: the back-off table, jitter with a
// fixed random source, retry limits, and the standard strategy's token buckets.
#include "io_test_support.h"

#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <tav/io/event_loop.h>
#include <tav/io/retry_strategy.h>
}

namespace {

constexpr uint64_t kNow = 1000;
constexpr uint64_t kSec = 1000ULL * 1000 * 1000;

// An event loop that only records scheduled tasks; the test runs them.
struct RecordingLoop {
    tav_event_loop base;
    std::mutex mutex;
    std::vector<std::pair<tav_task *, uint64_t>> scheduled;
};

RecordingLoop *s_recording(tav_event_loop *loop) {
    return static_cast<RecordingLoop *>(loop->impl);
}

void s_record(tav_event_loop *loop, tav_task *task, uint64_t at) {
    std::lock_guard<std::mutex> guard(s_recording(loop)->mutex);
    s_recording(loop)->scheduled.emplace_back(task, at);
}

tav_event_loop_vtable s_recording_vtable = {
    [](tav_event_loop *loop) {
        RecordingLoop *r = s_recording(loop);
        for (auto &entry : r->scheduled)
            tav_task_run(entry.first, TAV_TASK_STATUS_CANCELED);
        tav_event_loop_clean_up_base(loop);
        delete r;
    },
    [](tav_event_loop *) { return 0; },
    [](tav_event_loop *) { return 0; },
    [](tav_event_loop *) { return 0; },
    [](tav_event_loop *loop, tav_task *task) { s_record(loop, task, 0); },
    [](tav_event_loop *loop, tav_task *task, uint64_t at) { s_record(loop, task, at); },
    [](tav_event_loop *, tav_task *task) { tav_task_run(task, TAV_TASK_STATUS_CANCELED); },
    [](tav_event_loop *, tav_io_handle *, int, tav_event_loop_on_event_fn *, void *) { return -1; },
    [](tav_event_loop *, tav_io_handle *) { return -1; },
    [](void *) {},
    [](tav_event_loop *) { return false; },
};

int s_fixed_clock(uint64_t *t) {
    *t = kNow;
    return 0;
}

tav_event_loop *s_new_recording_loop(tav_allocator *alloc, const tav_event_loop_options *options, void *) {
    auto *r = new RecordingLoop();
    tav_event_loop_init_base(&r->base, alloc, options->clock);
    r->base.vtable = &s_recording_vtable;
    r->base.impl = r;
    return &r->base;
}

struct RetryFixture : ::testing::Test {
    tav_event_loop_group *group = nullptr;
    RecordingLoop *loop = nullptr;

    void SetUp() override {
        group =
            tav_event_loop_group_new(tav_default_allocator(), s_fixed_clock, 1, s_new_recording_loop, nullptr, nullptr);
        ASSERT_NE(group, nullptr);
        loop = s_recording(tav_event_loop_group_get_loop_at(group, 0));
    }
    void TearDown() override { tav_event_loop_group_release(group); }

    // Runs everything scheduled so far; returns the run times they were scheduled for.
    std::vector<uint64_t> run_pending() {
        std::vector<std::pair<tav_task *, uint64_t>> tasks;
        {
            std::lock_guard<std::mutex> guard(loop->mutex);
            tasks.swap(loop->scheduled);
        }
        std::vector<uint64_t> times;
        for (auto &entry : tasks) {
            times.push_back(entry.second);
            tav_task_run(entry.first, TAV_TASK_STATUS_RUN_READY);
        }
        return times;
    }

    struct Acquired {
        tav_retry_token *token = nullptr;
        int error = -1;
        int ready_calls = 0;
    };

    static void on_acquired(tav_retry_strategy *, int error_code, tav_retry_token *token, void *user_data) {
        auto *a = static_cast<Acquired *>(user_data);
        a->error = error_code;
        a->token = token;
    }
    static void on_ready(tav_retry_token *, int, void *user_data) { ++static_cast<Acquired *>(user_data)->ready_calls; }

    Acquired acquire(tav_retry_strategy *strategy, const char *partition = nullptr) {
        Acquired acquired;
        tav_byte_cursor cursor = tav_byte_cursor_from_c_str(partition ? partition : "");
        EXPECT_EQ(
            tav_retry_strategy_acquire_retry_token(strategy, partition ? &cursor : nullptr, on_acquired, &acquired, 0),
            0);
        EXPECT_EQ(acquired.token, nullptr); // never inside the call
        run_pending();
        EXPECT_EQ(acquired.error, 0);
        return acquired;
    }
};

uint64_t s_always_zero(void *) {
    return 0;
}

uint64_t s_always_seven(void *) {
    return 7;
}

TEST_F(RetryFixture, BackOffTableAndJitterWithAFixedRandomSource) {
    struct Case {
        tav_exponential_backoff_jitter_mode mode;
        tav_generate_random_fn *random;
        std::vector<uint64_t> expected;
    } cases[] = {
        {TAV_EXPONENTIAL_BACKOFF_JITTER_NONE,
         nullptr,
         {kSec / 2, kSec, 2 * kSec, 4 * kSec, 8 * kSec, 16 * kSec, 20 * kSec}},
        {TAV_EXPONENTIAL_BACKOFF_JITTER_FULL, s_always_zero, {0, 0, 0}},
        {TAV_EXPONENTIAL_BACKOFF_JITTER_DEFAULT, s_always_seven, {7, 7}},
        // Decorrelated: full jitter first (7), then min(s, 3*7) + 7 mod |3*7 - s| = 21 + 7.
        {TAV_EXPONENTIAL_BACKOFF_JITTER_DECORRELATED, s_always_seven, {7, 28}},
    };
    for (const Case &c : cases) {
        tav_exponential_backoff_retry_options options{};
        options.el_group = group;
        options.max_retries = 10;
        options.backoff_scale_factor_ms = 500;
        options.max_backoff_secs = 20;
        options.jitter_mode = c.mode;
        options.generate_random_impl = c.random;
        tav_retry_strategy *strategy = tav_retry_strategy_new_exponential_backoff(tav_default_allocator(), &options);
        ASSERT_NE(strategy, nullptr);
        Acquired acquired = acquire(strategy);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            ASSERT_EQ(
                tav_retry_strategy_schedule_retry(acquired.token, TAV_RETRY_ERROR_TYPE_TRANSIENT, on_ready, &acquired),
                0);
            std::vector<uint64_t> times = run_pending();
            ASSERT_EQ(times.size(), 1u);
            EXPECT_EQ(times[0] - kNow, c.expected[i]) << "mode " << c.mode << " retry " << i;
        }
        EXPECT_EQ(acquired.ready_calls, static_cast<int>(c.expected.size()));
        tav_retry_token_release(acquired.token);
        tav_retry_strategy_release(strategy);
    }
}

TEST_F(RetryFixture, SaturatedFactorGivesTheMaximumBackOff) {
    tav_exponential_backoff_retry_options options{};
    options.el_group = group;
    options.max_retries = 63;
    options.jitter_mode = TAV_EXPONENTIAL_BACKOFF_JITTER_NONE;
    tav_retry_strategy *strategy = tav_retry_strategy_new_exponential_backoff(tav_default_allocator(), &options);
    Acquired acquired = acquire(strategy);
    uint64_t last = 0;
    for (int i = 0; i < 63; ++i) {
        ASSERT_EQ(
            tav_retry_strategy_schedule_retry(acquired.token, TAV_RETRY_ERROR_TYPE_SERVER_ERROR, on_ready, &acquired),
            0);
        last = run_pending()[0] - kNow;
    }
    EXPECT_EQ(last, 20 * kSec);
    EXPECT_EQ(
        tav_retry_strategy_schedule_retry(acquired.token, TAV_RETRY_ERROR_TYPE_SERVER_ERROR, on_ready, &acquired), -1);
    EXPECT_EQ(tav_last_error(), TAV_IO_MAX_RETRIES_EXCEEDED);
    tav_retry_token_release(acquired.token);
    tav_retry_strategy_release(strategy);
}

TEST_F(RetryFixture, LimitsPendingRetryClientErrorsAndInvalidOptions) {
    tav_exponential_backoff_retry_options options{};
    options.el_group = group;
    options.max_retries = 1;
    tav_retry_strategy *strategy = tav_retry_strategy_new_exponential_backoff(tav_default_allocator(), &options);
    Acquired acquired = acquire(strategy);
    // A client error is scheduled at once and not counted.
    ASSERT_EQ(
        tav_retry_strategy_schedule_retry(acquired.token, TAV_RETRY_ERROR_TYPE_CLIENT_ERROR, on_ready, &acquired), 0);
    EXPECT_EQ(
        tav_retry_strategy_schedule_retry(acquired.token, TAV_RETRY_ERROR_TYPE_CLIENT_ERROR, on_ready, &acquired), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
    EXPECT_EQ(run_pending(), std::vector<uint64_t>{0});
    ASSERT_EQ(
        tav_retry_strategy_schedule_retry(acquired.token, TAV_RETRY_ERROR_TYPE_TRANSIENT, on_ready, &acquired), 0);
    run_pending();
    EXPECT_EQ(
        tav_retry_strategy_schedule_retry(acquired.token, TAV_RETRY_ERROR_TYPE_TRANSIENT, on_ready, &acquired), -1);
    EXPECT_EQ(tav_last_error(), TAV_IO_MAX_RETRIES_EXCEEDED);
    tav_retry_token_release(acquired.token);
    tav_retry_strategy_release(strategy);

    tav_exponential_backoff_retry_options bad[3] = {};
    bad[0].el_group = group;
    bad[0].max_retries = 64;
    bad[1].el_group = group;
    bad[1].jitter_mode = static_cast<tav_exponential_backoff_jitter_mode>(4);
    for (auto &b : bad) {
        EXPECT_EQ(tav_retry_strategy_new_exponential_backoff(tav_default_allocator(), &b), nullptr);
        EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    }
}

TEST_F(RetryFixture, DestroyCallsTheShutdownCallbackAfterFreeing) {
    static int calls;
    calls = 0;
    tav_shutdown_callback_options shutdown{[](void *) { ++calls; }, nullptr};
    tav_exponential_backoff_retry_options options{};
    options.el_group = group;
    options.shutdown_options = &shutdown;
    tav_retry_strategy *strategy = tav_retry_strategy_new_exponential_backoff(tav_default_allocator(), &options);
    tav_retry_strategy_release(strategy);
    EXPECT_EQ(calls, 1);
}

struct StandardFixture : RetryFixture {
    tav_retry_strategy *standard = nullptr;
    void SetUp() override {
        RetryFixture::SetUp();
        tav_standard_retry_options options{};
        options.backoff_retry_options.el_group = group;
        options.backoff_retry_options.max_retries = 63;
        options.backoff_retry_options.generate_random_impl = s_always_zero;
        standard = tav_retry_strategy_new_standard(tav_default_allocator(), &options);
        ASSERT_NE(standard, nullptr);
    }
    void TearDown() override {
        tav_retry_strategy_release(standard);
        RetryFixture::TearDown();
    }

    // Retries until the bucket refuses; returns how many were accepted.
    int drain(const char *partition, tav_retry_error_type type) {
        int accepted = 0;
        while (true) {
            Acquired acquired = acquire(standard, partition);
            bool refused = false;
            for (int i = 0; i < 60; ++i) {
                if (tav_retry_strategy_schedule_retry(acquired.token, type, on_ready, &acquired) != 0) {
                    EXPECT_EQ(tav_last_error(), TAV_IO_RETRY_PERMISSION_DENIED);
                    refused = true;
                    break;
                }
                run_pending();
                ++accepted;
            }
            tav_retry_token_release(acquired.token);
            if (refused)
                return accepted;
        }
    }
};

TEST_F(StandardFixture, BucketAcceptsFiftyTransientOrHundredThrottlingRetries) {
    EXPECT_EQ(drain("host-a", TAV_RETRY_ERROR_TYPE_TRANSIENT), 50);
    EXPECT_EQ(drain("host-b", TAV_RETRY_ERROR_TYPE_THROTTLING), 100);
    // Partitions that differ only in case share a bucket; absent and empty ids share one too.
    Acquired acquired = acquire(standard, "HOST-A");
    EXPECT_EQ(
        tav_retry_strategy_schedule_retry(acquired.token, TAV_RETRY_ERROR_TYPE_SERVER_ERROR, on_ready, &acquired), -1);
    tav_retry_token_release(acquired.token);
    EXPECT_EQ(drain(nullptr, TAV_RETRY_ERROR_TYPE_TRANSIENT), 50);
    EXPECT_EQ(drain("", TAV_RETRY_ERROR_TYPE_TRANSIENT), 0);
}

TEST_F(StandardFixture, SuccessRefundsTheLastCostAndClientErrorsAreRefused) {
    Acquired first = acquire(standard, "p");
    ASSERT_EQ(tav_retry_strategy_schedule_retry(first.token, TAV_RETRY_ERROR_TYPE_TRANSIENT, on_ready, &first), 0);
    run_pending();
    // 490 left; 49 transient retries fit, the 50th does not.
    EXPECT_EQ(tav_retry_strategy_schedule_retry(first.token, TAV_RETRY_ERROR_TYPE_CLIENT_ERROR, on_ready, &first), -1);
    EXPECT_EQ(tav_last_error(), TAV_IO_RETRY_PERMISSION_DENIED);
    ASSERT_EQ(tav_retry_token_record_success(first.token), 0); // +10: back to 500
    Acquired fresh = acquire(standard, "p");
    ASSERT_EQ(tav_retry_token_record_success(fresh.token), 0); // +1, capped at 500
    tav_retry_token_release(fresh.token);
    tav_retry_token_release(first.token);
    EXPECT_EQ(drain("p", TAV_RETRY_ERROR_TYPE_TRANSIENT), 50);
}

} // namespace
