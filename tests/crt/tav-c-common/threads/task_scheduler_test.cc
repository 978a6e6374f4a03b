/*
 * Drives the task scheduler with made-up times and compares which tasks ran, in what order and
 * with what status. The fixture ties each tav_task to its own named record; when the scheduler
 * runs or cancels a task, RecordRun logs the name and status and then calls the record's optional
 * hook. Hooks let a test schedule or cancel from inside a pass. The tests read no clock: time is
 * the number handed to run_all, so the results do not depend on machine speed.
 */
#include <tav/common/task_scheduler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tav/common/common.h>

namespace {

struct Log {
    std::vector<std::pair<std::string, int>> runs;
};

struct NamedTask {
    tav_task task;
    std::string name;
    Log *log;
    /* Optional extra behaviour when run. */
    std::function<void(NamedTask *, tav_task_status)> on_run;
};

// The log entry is made before the hook runs. A hook that cancels another task causes a nested
// call of this function, and the outer task must still come first in the log.
void RecordRun(tav_task *task, void *arg, tav_task_status status) {
    auto *named = static_cast<NamedTask *>(arg);
    named->log->runs.emplace_back(named->name, status);
    if (named->on_run) {
        named->on_run(named, status);
    }
}

class TaskSchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tav_common_library_init(tav_default_allocator());
        ASSERT_EQ(0, tav_task_scheduler_init(&scheduler_, tav_default_allocator()));
    }
    // Runs before the fixture's members are destroyed. Tasks still pending are called back as
    // canceled and need log_ and their records alive at that point.
    void TearDown() override { tav_task_scheduler_clean_up(&scheduler_); }

    NamedTask *Make(const std::string &name) {
        // Each record has its own heap allocation, so growth of the vector does not move it. The
        // task's argument points at the record, and the scheduler is given the address of the task
        // inside it.
        tasks_.emplace_back(new NamedTask{{}, name, &log_, nullptr});
        NamedTask *named = tasks_.back().get();
        tav_task_init(&named->task, RecordRun, named, "test");
        return named;
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto &run : log_.runs) {
            names.push_back(run.first);
        }
        return names;
    }

    tav_task_scheduler scheduler_;
    Log log_;
    std::vector<std::unique_ptr<NamedTask>> tasks_;
};

TEST_F(TaskSchedulerTest, ImmediateTasksFirstThenDueTimedTasksByTime) {
    NamedTask *a = Make("A"), *b = Make("B"), *c = Make("C"), *d = Make("D");
    tav_task_scheduler_schedule_now(&scheduler_, &a->task);
    tav_task_scheduler_schedule_future(&scheduler_, &b->task, 10);
    tav_task_scheduler_schedule_future(&scheduler_, &c->task, 5);
    tav_task_scheduler_schedule_now(&scheduler_, &d->task);
    EXPECT_TRUE(tav_task_scheduler_is_valid(&scheduler_));

    // Starts at 1 so that the 0 expected below must have been written by the call. 0 is the answer
    // while immediate tasks are waiting.
    uint64_t next = 1;
    EXPECT_TRUE(tav_task_scheduler_has_tasks(&scheduler_, &next));
    EXPECT_EQ(0u, next);

    // At time 4 neither timed task is due, so only A and D run, and the earliest remaining time is
    // C's 5.
    tav_task_scheduler_run_all(&scheduler_, 4);
    EXPECT_EQ((std::vector<std::string>{"A", "D"}), Names());
    EXPECT_TRUE(tav_task_scheduler_has_tasks(&scheduler_, &next));
    EXPECT_EQ(5u, next);
    EXPECT_TRUE(c->task.scheduled);
    EXPECT_FALSE(a->task.scheduled);

    // A task is due when its time equals the current one, so B at 10 runs here. C goes first
    // because 5 is before 10, although B was scheduled earlier.
    tav_task_scheduler_run_all(&scheduler_, 10);
    EXPECT_EQ((std::vector<std::string>{"A", "D", "C", "B"}), Names());
    for (const auto &run : log_.runs) {
        EXPECT_EQ(TAV_TASK_STATUS_RUN_READY, run.second);
    }
    EXPECT_FALSE(tav_task_scheduler_has_tasks(&scheduler_, &next));
    // With nothing left the out value is UINT64_MAX, and the pointer may also be null when the
    // caller wants just the yes or no.
    EXPECT_EQ(UINT64_MAX, next);
    EXPECT_FALSE(tav_task_scheduler_has_tasks(&scheduler_, nullptr));
}

TEST_F(TaskSchedulerTest, ManyTimedTasksComeOutInTimeOrder) {
    const uint64_t times[] = {50, 10, 40, 30, 20, 90, 70, 80, 60, 100, 15, 25};
    for (uint64_t t : times) {
        // The name is the time itself, so the log can be turned back into numbers. Sorting the
        // strings would not do, as "100" comes before "15".
        NamedTask *task = Make(std::to_string(t));
        tav_task_scheduler_schedule_future(&scheduler_, &task->task, t);
    }
    tav_task_scheduler_run_all(&scheduler_, 1000);
    std::vector<uint64_t> order;
    for (const auto &name : Names()) {
        order.push_back(std::stoull(name));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(12u, order.size());
}

TEST_F(TaskSchedulerTest, TasksScheduledDuringAPassWaitForTheNext) {
    NamedTask *first = Make("first");
    NamedTask *second = Make("second");
    first->on_run = [this, second](NamedTask *, tav_task_status) {
        tav_task_scheduler_schedule_now(&scheduler_, &second->task);
    };
    tav_task_scheduler_schedule_now(&scheduler_, &first->task);
    // Both passes use time 0, so it is the pass and not the clock that holds the second task back.
    // The first log must contain one name, the second both.
    tav_task_scheduler_run_all(&scheduler_, 0);
    EXPECT_EQ(std::vector<std::string>{"first"}, Names());
    tav_task_scheduler_run_all(&scheduler_, 0);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), Names());
}

TEST_F(TaskSchedulerTest, CancellationRunsTheTaskOnceAsCanceled) {
    NamedTask *timed = Make("timed"), *now = Make("now"), *never = Make("never"), *keep = Make("keep");
    tav_task_scheduler_schedule_future(&scheduler_, &timed->task, 100);
    tav_task_scheduler_schedule_future(&scheduler_, &keep->task, 50);
    tav_task_scheduler_schedule_now(&scheduler_, &now->task);

    // Covers a timed task, an immediate one and one that was not scheduled at all; each gets its
    // canceled callback.
    tav_task_scheduler_cancel_task(&scheduler_, &timed->task);
    tav_task_scheduler_cancel_task(&scheduler_, &now->task);
    tav_task_scheduler_cancel_task(&scheduler_, &never->task);
    EXPECT_FALSE(timed->task.scheduled);

    // Far beyond times 50 and 100, so a cancelled task left in the scheduler would run now and add
    // a fifth entry.
    tav_task_scheduler_run_all(&scheduler_, UINT64_MAX - 1);
    std::vector<std::pair<std::string, int>> expected = {
        {"timed", TAV_TASK_STATUS_CANCELED},
        {"now", TAV_TASK_STATUS_CANCELED},
        {"never", TAV_TASK_STATUS_CANCELED},
        {"keep", TAV_TASK_STATUS_RUN_READY},
    };
    EXPECT_EQ(expected, log_.runs);
}

TEST_F(TaskSchedulerTest, ATaskCancelledByAnotherInTheSamePassDoesNotRun) {
    NamedTask *canceller = Make("canceller"), *victim = Make("victim");
    canceller->on_run = [this, victim](NamedTask *, tav_task_status) {
        tav_task_scheduler_cancel_task(&scheduler_, &victim->task);
    };
    tav_task_scheduler_schedule_now(&scheduler_, &canceller->task);
    // The victim is already queued when the pass starts. If the pass kept it after the cancel, a
    // second entry with the ready status would follow the canceled one.
    tav_task_scheduler_schedule_now(&scheduler_, &victim->task);
    tav_task_scheduler_run_all(&scheduler_, 0);
    std::vector<std::pair<std::string, int>> expected = {
        {"canceller", TAV_TASK_STATUS_RUN_READY},
        {"victim", TAV_TASK_STATUS_CANCELED},
    };
    EXPECT_EQ(expected, log_.runs);
}

TEST_F(TaskSchedulerTest, CleanUpCancelsEverythingIncludingRescheduledTasks) {
    NamedTask *now = Make("now"), *later = Make("later"), *stubborn = Make("stubborn");
    int reschedules = 2;
    // The hook refers to a local of this test, so the clean-up that triggers it has to happen in
    // the body, before TearDown. Counting down from 2, it reschedules twice and stops at the third
    // call.
    stubborn->on_run = [this, &reschedules](NamedTask *self, tav_task_status status) {
        EXPECT_EQ(TAV_TASK_STATUS_CANCELED, status);
        if (reschedules-- > 0) {
            tav_task_scheduler_schedule_future(&scheduler_, &self->task, 5);
        }
    };
    tav_task_scheduler_schedule_now(&scheduler_, &now->task);
    tav_task_scheduler_schedule_future(&scheduler_, &later->task, 1000);
    tav_task_scheduler_schedule_future(&scheduler_, &stubborn->task, 10);

    tav_task_scheduler_clean_up(&scheduler_);
    // The tasks present at the start go first, the immediate one and then those at 10 and 1000.
    // The rescheduled task comes after "later" despite its time of 5, as clean-up gets to newly
    // added tasks afterwards. One run plus two reschedules gives three entries.
    std::vector<std::string> expected = {"now", "stubborn", "later", "stubborn", "stubborn"};
    EXPECT_EQ(expected, Names());
    for (const auto &run : log_.runs) {
        EXPECT_EQ(TAV_TASK_STATUS_CANCELED, run.second);
    }
    /* TearDown cleans up again: a zeroed scheduler is left alone. */
}

TEST(TaskStatusTest, Names) {
    EXPECT_STREQ("<Running>", tav_task_status_to_c_str(TAV_TASK_STATUS_RUN_READY));
    EXPECT_STREQ("<Canceled>", tav_task_status_to_c_str(TAV_TASK_STATUS_CANCELED));
    EXPECT_STREQ("<Unknown>", tav_task_status_to_c_str(static_cast<tav_task_status>(7)));
}

} // namespace
