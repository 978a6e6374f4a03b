// Event loops and groups: cross-thread tasks, readiness callbacks, unsubscription inside a pass or
// ahead of the subscription, cancelling a task still queued from another thread, stop/run cycles,
// destruction with pending tasks, and asynchronous group shutdown.
#include "../io_test_support.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <tav/common/clock.h>
#include <tav/common/string.h>
#include <tav/io/event_loop.h>
}

namespace {

struct LoopFixture : ::testing::Test {
    tav_event_loop *loop = nullptr;
    void SetUp() override {
        loop = tav_event_loop_new_default(tav_default_allocator(), tav_high_res_clock_get_ticks);
        ASSERT_NE(loop, nullptr);
        ASSERT_EQ(tav_event_loop_run(loop), 0);
    }
    void TearDown() override { tav_event_loop_destroy(loop); }

    // Runs `fn` on the loop thread and waits for it, at most `limit`.
    void run_on_loop(std::function<void()> fn, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        RunOnLoop(loop, std::move(fn), limit);
    }
};

struct RecordedTask {
    tav_task task;
    int index;
    std::vector<int> *order;
    Waiter *waiter;
    tav_task_status status = TAV_TASK_STATUS_RUN_READY;
    bool on_loop_thread = false;
    tav_event_loop *loop;
};

void s_record(tav_task *, void *arg, tav_task_status status) {
    auto *t = static_cast<RecordedTask *>(arg);
    t->waiter->update([&] {
        t->status = status;
        t->on_loop_thread = tav_event_loop_thread_is_callers_thread(t->loop);
        t->order->push_back(t->index);
    });
}

TEST_F(LoopFixture, CrossThreadTasksWakeTheSleepingLoopAndRunInArrivalOrder) {
    // The first task blocks the loop until the burst behind it has been queued from this thread.
    Waiter gate;
    bool released = false;
    struct Blocker {
        tav_task task;
        Waiter *gate;
        bool *released;
    } blocker{{}, &gate, &released};
    tav_task_init(
        &blocker.task,
        [](tav_task *, void *arg, tav_task_status) {
            auto *b = static_cast<Blocker *>(arg);
            b->gate->wait([&] { return *b->released; });
        },
        &blocker,
        "blocker");
    tav_event_loop_schedule_task_now(loop, &blocker.task);

    Waiter waiter;
    std::vector<int> order;
    std::vector<RecordedTask> tasks(50);
    for (int i = 0; i < 50; ++i) {
        tasks[i].index = i;
        tasks[i].order = &order;
        tasks[i].waiter = &waiter;
        tasks[i].loop = loop;
        tav_task_init(&tasks[i].task, s_record, &tasks[i], "recorded");
        tav_event_loop_schedule_task_now(loop, &tasks[i].task);
    }
    gate.update([&] { released = true; });
    waiter.wait([&] { return order.size() == 50; });
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_TRUE(tasks[i].on_loop_thread);
        EXPECT_EQ(tasks[i].status, TAV_TASK_STATUS_RUN_READY);
    }
}

TEST_F(LoopFixture, FutureTaskRunsAfterEarlierOnesAndNotBeforeItsTime) {
    // Both tasks reach the loop in one pass, whatever this thread's scheduling delays.
    Waiter gate;
    bool released = false;
    struct Blocker {
        tav_task task;
        Waiter *gate;
        bool *released;
    } blocker{{}, &gate, &released};
    tav_task_init(
        &blocker.task,
        [](tav_task *, void *arg, tav_task_status) {
            auto *b = static_cast<Blocker *>(arg);
            b->gate->wait([&] { return *b->released; });
        },
        &blocker,
        "blocker");
    tav_event_loop_schedule_task_now(loop, &blocker.task);
    Waiter waiter;
    std::vector<int> order;
    RecordedTask later{{}, 1, &order, &waiter, TAV_TASK_STATUS_RUN_READY, false, loop};
    RecordedTask now{{}, 0, &order, &waiter, TAV_TASK_STATUS_RUN_READY, false, loop};
    tav_task_init(&later.task, s_record, &later, "later");
    tav_task_init(&now.task, s_record, &now, "now");
    uint64_t t = 0;
    tav_event_loop_current_clock_time(loop, &t);
    tav_event_loop_schedule_task_future(loop, &later.task, t + 20 * 1000 * 1000);
    tav_event_loop_schedule_task_now(loop, &now.task);
    gate.update([&] { released = true; });
    waiter.wait([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    uint64_t after = 0;
    tav_event_loop_current_clock_time(loop, &after);
    EXPECT_GE(after, t + 20 * 1000 * 1000);
}

struct EventRecord {
    Waiter *waiter;
    std::vector<int> events;
    tav_io_handle *other = nullptr; // unsubscribed by whichever callback runs first
    std::atomic<int> *callbacks = nullptr;
};

void s_on_event(tav_event_loop *loop, tav_io_handle *handle, int events, void *user_data) {
    (void)handle;
    auto *r = static_cast<EventRecord *>(user_data);
    if (r->callbacks != nullptr) {
        if (r->callbacks->fetch_add(1) == 0 && r->other != nullptr) {
            tav_event_loop_unsubscribe_from_io_events(loop, r->other);
        }
    }
    r->waiter->update([&] { r->events.push_back(events); });
}

TEST_F(LoopFixture, ReadableAndWritableInOnePassGiveOneCallbackWithBothBits) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    Waiter waiter;
    EventRecord record{&waiter, {}};
    tav_io_handle handle{fds[0], nullptr};
    ASSERT_EQ(
        tav_event_loop_subscribe_to_io_events(
            loop, &handle, TAV_IO_EVENT_READABLE | TAV_IO_EVENT_WRITABLE, s_on_event, &record),
        0);
    waiter.wait([&] { return !record.events.empty(); });
    {
        auto guard = waiter.lock();
        EXPECT_EQ(record.events[0], TAV_IO_EVENT_READABLE | TAV_IO_EVENT_WRITABLE);
    }

    // The peer closes: the read direction reports closed.
    close(fds[1]);
    waiter.wait([&] { return record.events.size() >= 2; });
    {
        auto guard = waiter.lock();
        EXPECT_TRUE(record.events[1] & TAV_IO_EVENT_CLOSED);
    }
    run_on_loop([&] { tav_event_loop_unsubscribe_from_io_events(loop, &handle); });
    close(fds[0]);
}

TEST_F(LoopFixture, HandleUnsubscribedInAnotherCallbackOfThePassGetsNoCallback) {
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, b), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    Waiter waiter;
    std::atomic<int> callbacks{0};
    tav_io_handle ha{a[0], nullptr}, hb{b[0], nullptr};
    EventRecord ra{&waiter, {}, &hb, &callbacks};
    EventRecord rb{&waiter, {}, &ha, &callbacks};
    // Both subscriptions are made in one loop task, so both become ready in the same pass.
    run_on_loop([&] {
        tav_event_loop_subscribe_to_io_events(loop, &ha, TAV_IO_EVENT_READABLE, s_on_event, &ra);
        tav_event_loop_subscribe_to_io_events(loop, &hb, TAV_IO_EVENT_READABLE, s_on_event, &rb);
    });
    waiter.wait([&] { return ra.events.size() + rb.events.size() >= 1; });
    // A later task observes the pass as finished: still exactly one callback.
    run_on_loop([] {});
    run_on_loop([] {});
    EXPECT_EQ(callbacks.load(), 1);
    run_on_loop([&] {
        if (ha.loop_data != nullptr)
            tav_event_loop_unsubscribe_from_io_events(loop, &ha);
        if (hb.loop_data != nullptr)
            tav_event_loop_unsubscribe_from_io_events(loop, &hb);
    });
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

TEST_F(LoopFixture, SubscriptionTheKernelRejectsReportsOneErrorCallback) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    Waiter waiter;
    EventRecord record{&waiter, {}};
    tav_io_handle handle{fds[0], nullptr}; // a closed descriptor
    ASSERT_EQ(
        tav_event_loop_subscribe_to_io_events(
            loop, &handle, TAV_IO_EVENT_READABLE | TAV_IO_EVENT_WRITABLE, s_on_event, &record),
        0);
    waiter.wait([&] { return !record.events.empty(); });
    run_on_loop([] {});
    EXPECT_EQ(record.events, (std::vector<int>{TAV_IO_EVENT_ERROR}));
    run_on_loop([&] { tav_event_loop_unsubscribe_from_io_events(loop, &handle); });
}

TEST_F(LoopFixture, UnsubscribeOvertakingTheSubscriptionLeavesNoCallbackAndNoDanglingRecord) {
    // The loop thread unsubscribes before the subscription's own task has run on it; from another
    // thread that task is still queued for the loop's next pass.
    struct Case {
        const char *name;
        bool from_other_thread;
    } cases[] = {{"subscribed from another thread", true}, {"subscribed on the loop thread", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        Waiter waiter;
        EventRecord record{&waiter, {}};
        tav_io_handle handle{fds[0], nullptr};
        int subscribed = -1;
        run_on_loop([&] {
            auto subscribe = [&] {
                subscribed = tav_event_loop_subscribe_to_io_events(
                    loop, &handle, TAV_IO_EVENT_READABLE | TAV_IO_EVENT_WRITABLE, s_on_event, &record);
            };
            if (c.from_other_thread) {
                std::thread(subscribe).join();
            } else {
                subscribe();
            }
            tav_event_loop_unsubscribe_from_io_events(loop, &handle);
        });
        EXPECT_EQ(subscribed, 0);
        EXPECT_EQ(handle.loop_data, nullptr);
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        // Two more passes: the subscription's task, the clean-up and any readiness have come and gone.
        run_on_loop([] {});
        run_on_loop([] {});
        {
            auto guard = waiter.lock();
            EXPECT_TRUE(record.events.empty());
        }
        close(fds[0]);
        close(fds[1]);
    }
}

struct CancelRace {
    tav_task victim;
    int victim_canceled = 0; // loop thread only
    int victim_ran = 0;
    struct Filler {
        tav_task task;
        CancelRace *race;
    };
    std::vector<Filler> fillers;
    std::atomic<int> fillers_queued{0};
    std::atomic<int> fillers_ran{0};
    std::atomic<int> fillers_canceled{0};
    std::atomic<bool> canceller_started{false};
    std::atomic<int> victim_queued_round{0};
    std::atomic<int> victim_canceled_round{0};
    // Set by the producer, which alone decides how many rounds there are, once the last one it queued
    // has been canceled.
    std::atomic<int> rounds{0};
    std::atomic<bool> producer_done{false};
    std::atomic<bool> gave_up{false};
};

TEST_F(LoopFixture, CancelOfATaskStillQueuedFromAnotherThreadWhileThatThreadQueuesMore) {
    // Each round another thread queues the victim task and then keeps queueing fillers while the loop
    // thread, which has not picked the victim up, cancels it. The victim must run once per round as
    // canceled and never as ready; every filler queued meanwhile must still run once.
    //
    // The rounds end at kRounds or, once kMinRounds have run, when the budget is spent, whichever
    // comes first: a slow machine (ThreadSanitizer under load) runs fewer rounds, each one checked,
    // and never fewer than kMinRounds. Only a round that does not end by the hard limit (a bounded
    // wait for that round, not a speed check) fails the test, and then cleanly: whatever way the
    // test leaves, no task still queued on the loop refers to its state any more (see `loop_end`).
    constexpr int kRounds = 20000;
    constexpr int kMinRounds = 100;
    constexpr int kMaxFillers = 200000;
    const auto budget = std::chrono::seconds(6);
    const auto hard_limit = std::chrono::seconds(12);
    CancelRace race;
    race.fillers.resize(kMaxFillers);
    tav_task_init(
        &race.victim,
        [](tav_task *, void *arg, tav_task_status status) {
            auto *r = static_cast<CancelRace *>(arg);
            ++(status == TAV_TASK_STATUS_CANCELED ? r->victim_canceled : r->victim_ran);
        },
        &race,
        "victim");
    for (auto &filler : race.fillers) {
        filler.race = &race;
        tav_task_init(
            &filler.task,
            [](tav_task *, void *arg, tav_task_status status) {
                auto *r = static_cast<CancelRace::Filler *>(arg)->race;
                ++(status == TAV_TASK_STATUS_RUN_READY ? r->fillers_ran : r->fillers_canceled);
            },
            &filler,
            "filler");
    }
    const auto start = std::chrono::steady_clock::now();
    auto past_hard_limit = [&] {
        if (std::chrono::steady_clock::now() > start + hard_limit)
            race.gave_up = true;
        return race.gave_up.load();
    };
    // Declared after all that the loop's tasks refer to, so it ends first: destroying the loop stops it (once the task it runs has
    // returned: both sides below give up by the hard limit) and runs every task still queued, as
    // canceled, on this thread while all that is still there.
    struct LoopEnd {
        tav_event_loop *&loop;
        ~LoopEnd() {
            tav_event_loop_destroy(loop);
            loop = nullptr;
        }
    } loop_end{loop};

    std::thread producer([&] {
        while (!race.canceller_started && !past_hard_limit()) {
        }
        int round = 1;
        for (; round <= kRounds && !race.gave_up; ++round) {
            if (round > kMinRounds && std::chrono::steady_clock::now() > start + budget)
                break;
            tav_event_loop_schedule_task_now(loop, &race.victim);
            race.victim_queued_round = round;
            while (race.victim_canceled_round != round && !past_hard_limit()) {
                int next = race.fillers_queued;
                if (next < kMaxFillers) {
                    tav_event_loop_schedule_task_now(loop, &race.fillers[next].task);
                    race.fillers_queued = next + 1;
                }
            }
        }
        race.rounds = race.gave_up ? round : round - 1;
        race.producer_done = true;
    });
    const bool cancelled = RunOnLoop(
        loop,
        [&] {
            race.canceller_started = true;
            for (int round = 1;; ++round) {
                while (race.victim_queued_round != round) {
                    if (race.producer_done || past_hard_limit())
                        return;
                }
                tav_event_loop_cancel_task(loop, &race.victim);
                race.victim_canceled_round = round;
            }
        },
        hard_limit + std::chrono::seconds(2));
    producer.join();
    ASSERT_TRUE(cancelled);
    ASSERT_FALSE(race.gave_up) << "round " << race.rounds.load() << " did not end within "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(hard_limit).count() << " ms";
    const int rounds = race.rounds;
    ASSERT_GE(rounds, kMinRounds);
    EXPECT_EQ(race.victim_canceled, rounds);
    EXPECT_EQ(race.victim_ran, 0);
    // The fillers run in the loop's next passes.
    const int queued = race.fillers_queued;
    const auto drain_limit = std::chrono::seconds(5);
    const auto drain_end = std::chrono::steady_clock::now() + drain_limit;
    const auto one_pass = [] {};
    while (race.fillers_ran + race.fillers_canceled < queued && std::chrono::steady_clock::now() < drain_end) {
        if (!RunOnLoop(loop, one_pass, drain_limit))
            break;
    }
    EXPECT_EQ(race.fillers_ran.load(), queued) << "tasks queued from another thread were lost";
    EXPECT_EQ(race.fillers_canceled.load(), 0);
}

TEST_F(LoopFixture, StopTwiceThenWaitAllowsRunningAgain) {
    EXPECT_EQ(tav_event_loop_stop(loop), 0);
    EXPECT_EQ(tav_event_loop_stop(loop), 0);
    EXPECT_EQ(tav_event_loop_wait_for_stop_completion(loop), 0);
    EXPECT_FALSE(tav_event_loop_thread_is_callers_thread(loop));
    ASSERT_EQ(tav_event_loop_run(loop), 0);
    bool ran = false;
    run_on_loop([&] { ran = tav_event_loop_thread_is_callers_thread(loop); });
    EXPECT_TRUE(ran);
}

TEST(EventLoop, DestroyRunsPendingTasksCanceledOnTheDestroyingThread) {
    tav_event_loop *loop = tav_event_loop_new_default(tav_default_allocator(), tav_high_res_clock_get_ticks);
    ASSERT_NE(loop, nullptr);
    ASSERT_EQ(tav_event_loop_run(loop), 0);
    Waiter waiter;
    std::vector<int> order;
    RecordedTask far{{}, 7, &order, &waiter, TAV_TASK_STATUS_RUN_READY, false, loop};
    tav_task_init(&far.task, s_record, &far, "far");
    uint64_t now = 0;
    tav_event_loop_current_clock_time(loop, &now);
    tav_event_loop_schedule_task_future(loop, &far.task, now + 3600ULL * 1000 * 1000 * 1000);
    tav_event_loop_destroy(loop);
    ASSERT_EQ(order, (std::vector<int>{7}));
    EXPECT_EQ(far.status, TAV_TASK_STATUS_CANCELED);
    EXPECT_TRUE(far.on_loop_thread); // the destroying thread counts as the loop's thread
}

// Records each call with its status and whether it came on the loop's (or the destroying) thread.
struct Rescheduling {
    tav_task queued, follow_up_now, follow_up_later;
    tav_event_loop *loop;
    std::vector<std::string> calls;

    static void record(void *arg, const char *what, tav_task_status status) {
        auto *r = static_cast<Rescheduling *>(arg);
        r->calls.push_back(
            std::string(what) + (status == TAV_TASK_STATUS_CANCELED ? " canceled" : " ran") +
            (tav_event_loop_thread_is_callers_thread(r->loop) ? "" : " off the loop"));
    }
};

TEST(EventLoop, DestroyCancelsTasksQueuedFromOtherThreadsAndWhatTheyScheduleWhenCanceled) {
    // A task queued from another thread that the loop never picked up runs as canceled on the
    // destroying thread; the tasks it schedules there run as canceled too.
    struct Case {
        const char *name;
        bool run_and_stop_first;
    } cases[] = {{"loop never run", false}, {"loop run and stopped", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rescheduling r;
        r.loop = tav_event_loop_new_default(tav_default_allocator(), tav_high_res_clock_get_ticks);
        ASSERT_NE(r.loop, nullptr);
        if (c.run_and_stop_first) {
            ASSERT_EQ(tav_event_loop_run(r.loop), 0);
            ASSERT_EQ(tav_event_loop_stop(r.loop), 0);
            ASSERT_EQ(tav_event_loop_wait_for_stop_completion(r.loop), 0);
        }
        tav_task_init(
            &r.follow_up_now,
            [](tav_task *, void *arg, tav_task_status status) { Rescheduling::record(arg, "follow-up now", status); },
            &r,
            "follow_up_now");
        tav_task_init(
            &r.follow_up_later,
            [](tav_task *, void *arg, tav_task_status status) { Rescheduling::record(arg, "follow-up later", status); },
            &r,
            "follow_up_later");
        tav_task_init(
            &r.queued,
            [](tav_task *, void *arg, tav_task_status status) {
                Rescheduling::record(arg, "queued", status);
                auto *r = static_cast<Rescheduling *>(arg);
                uint64_t now = 0;
                tav_event_loop_current_clock_time(r->loop, &now);
                tav_event_loop_schedule_task_now(r->loop, &r->follow_up_now);
                tav_event_loop_schedule_task_future(r->loop, &r->follow_up_later, now + 3600ULL * 1000 * 1000 * 1000);
            },
            &r,
            "queued");
        // This thread is not the loop's: the task waits in the loop's cross-thread queue.
        tav_event_loop_schedule_task_now(r.loop, &r.queued);
        tav_event_loop_destroy(r.loop);
        const std::vector<std::string> expected{
            "queued canceled", "follow-up now canceled", "follow-up later canceled"};
        EXPECT_EQ(r.calls, expected);
    }
}

TEST(EventLoop, LocalObjectRemovalCallsTheCallbackOnlyWithoutAnOutputRecord) {
    tav_event_loop *loop = tav_event_loop_new_default(tav_default_allocator(), tav_high_res_clock_get_ticks);
    ASSERT_NE(loop, nullptr);
    static int removed_calls;
    removed_calls = 0;
    static int key1, key2;
    tav_event_loop_local_object o1{&key1, &key1, [](tav_event_loop_local_object *) { ++removed_calls; }};
    tav_event_loop_local_object o2{&key2, &key2, [](tav_event_loop_local_object *) { ++removed_calls; }};
    // The loop is not running: this thread is the only one touching it.
    ASSERT_EQ(tav_event_loop_put_local_object(loop, &o1), 0);
    ASSERT_EQ(tav_event_loop_put_local_object(loop, &o2), 0);
    tav_event_loop_local_object fetched{};
    ASSERT_EQ(tav_event_loop_fetch_local_object(loop, &key1, &fetched), 0);
    EXPECT_EQ(fetched.object, &key1);
    tav_event_loop_local_object removed{};
    ASSERT_EQ(tav_event_loop_remove_local_object(loop, &key1, &removed), 0);
    EXPECT_EQ(removed_calls, 0);
    EXPECT_EQ(tav_event_loop_fetch_local_object(loop, &key1, &fetched), -1);
    ASSERT_EQ(tav_event_loop_remove_local_object(loop, &key2, nullptr), 0);
    EXPECT_EQ(removed_calls, 1);
    tav_event_loop_destroy(loop);
}

struct GroupShutdown {
    Waiter waiter;
    bool done = false;
};

TEST(EventLoopGroup, CreationNamesLoopsAndLastReleaseShutsDownAsynchronously) {
    auto *shutdown = new GroupShutdown();
    tav_shutdown_callback_options options{
        [](void *user_data) {
            auto *s = static_cast<GroupShutdown *>(user_data);
            s->waiter.update([&] { s->done = true; });
        },
        shutdown};
    tav_event_loop_group *group = tav_event_loop_group_new_default(tav_default_allocator(), 3, &options);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(tav_event_loop_group_get_loop_count(group), 3u);
    EXPECT_EQ(tav_event_loop_group_get_loop_at(group, 3), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_INDEX);

    // Each loop thread carries its name "TavEventLoop <n>".
    for (size_t i = 0; i < 3; ++i) {
        tav_event_loop *loop = tav_event_loop_group_get_loop_at(group, i);
        struct NameJob {
            tav_task task;
            Waiter waiter;
            std::string name;
            bool done = false;
        } job;
        tav_task_init(
            &job.task,
            [](tav_task *, void *arg, tav_task_status) {
                auto *j = static_cast<NameJob *>(arg);
                tav_string *name = nullptr;
                tav_thread_current_name(tav_default_allocator(), &name);
                std::string text = name ? std::string(tav_string_c_str(name)) : "";
                tav_string_destroy(name);
                j->waiter.update([&] {
                    j->name = text;
                    j->done = true;
                });
            },
            &job,
            "name");
        tav_event_loop_schedule_task_now(loop, &job.task);
        job.waiter.wait([&] { return job.done; });
        EXPECT_EQ(job.name, "TavEventLoop " + std::to_string(i + 1));
    }
    for (int i = 0; i < 20; ++i) {
        tav_event_loop *next = tav_event_loop_group_get_next_loop(group);
        ASSERT_NE(next, nullptr);
    }
    tav_event_loop_group_acquire(group);
    tav_event_loop_group_release(group);
    tav_event_loop_group_release(group); // returns at once; the loops go on the clean-up thread
    shutdown->waiter.wait([&] { return shutdown->done; });
    delete shutdown;
}

TEST(EventLoopGroup, OneLoopGroupAlwaysHandsOutThatLoop) {
    tav_event_loop_group *group = tav_event_loop_group_new_default(tav_default_allocator(), 1, nullptr);
    ASSERT_NE(group, nullptr);
    tav_event_loop *only = tav_event_loop_group_get_loop_at(group, 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(tav_event_loop_group_get_next_loop(group), only);
    }
    tav_event_loop_group_release(group);
}

} // namespace
