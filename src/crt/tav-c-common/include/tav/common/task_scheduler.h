#ifndef TAV_COMMON_TASK_SCHEDULER_H
#define TAV_COMMON_TASK_SCHEDULER_H
/*
 * A single-threaded scheduler of callbacks. Tasks run as soon as possible (in scheduling order) or at
 * a given time (by timestamp) when the owner calls tav_task_scheduler_run_all with the current time.
 * A task is a record that the caller owns and keeps alive while it is scheduled; the scheduler links
 * it in place and allocates nothing per task. Every scheduled task ends with exactly one call of its
 * function: with TAV_TASK_STATUS_RUN_READY when it runs, or with TAV_TASK_STATUS_CANCELED when it is
 * cancelled or the scheduler is cleaned up.
 *
 * Thread safety: none. All operations on one scheduler, task functions included, run on one thread
 * at a time (the owning event loop's).
 */
#include <stdbool.h>
#include <stdint.h>

#include <tav/common/allocator.h>
#include <tav/common/intrusive_list.h>
#include <tav/common/priority_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

enum tav_task_status {
    TAV_TASK_STATUS_RUN_READY = 0,
    TAV_TASK_STATUS_CANCELED = 1,
};

struct tav_task;

typedef void(tav_task_fn)(struct tav_task *task, void *arg, enum tav_task_status);

struct tav_task {
    tav_task_fn *fn;
    void *arg;
    /* Due time in nanoseconds; 0 for tasks scheduled to run now. */
    uint64_t timestamp;
    struct tav_ilist_node node;
    struct tav_priority_queue_node priority_queue_node;
    /* Names the kind of task in log lines only. */
    const char *type_tag;
    /* Set while the task is in the scheduler. */
    bool scheduled;
};

struct tav_task_scheduler {
    struct tav_allocator *alloc;
    /* Addresses of timed tasks, earliest first. */
    struct tav_priority_queue timed_queue;
    /* Timed tasks in timestamp order, used only when the queue cannot take one. */
    struct tav_ilist timed_list;
    /* Tasks to run at the next pass, in scheduling order. */
    struct tav_ilist asap_list;
};

/* Zeroes the task, then sets the three values. */
void tav_task_init(struct tav_task *task, tav_task_fn *fn, void *arg, const char *type_tag);

/* Clears `scheduled` and calls the task's function with the status. */
void tav_task_run(struct tav_task *task, enum tav_task_status status);

/* "<Running>", "<Canceled>" or "<Unknown>". */
const char *tav_task_status_to_c_str(enum tav_task_status status);

int tav_task_scheduler_init(struct tav_task_scheduler *scheduler, struct tav_allocator *alloc);

/* Runs every remaining task as canceled (also those that cancelled tasks schedule), then frees the
 * queue and zeroes the record. */
void tav_task_scheduler_clean_up(struct tav_task_scheduler *scheduler);

bool tav_task_scheduler_is_valid(const struct tav_task_scheduler *scheduler);

/* True when a task is scheduled; *next_task_time (may be null) is 0 when one runs now, else the
 * earliest due time, or UINT64_MAX when there is none. */
bool tav_task_scheduler_has_tasks(const struct tav_task_scheduler *scheduler, uint64_t *next_task_time);

void tav_task_scheduler_schedule_now(struct tav_task_scheduler *scheduler, struct tav_task *task);

void tav_task_scheduler_schedule_future(
    struct tav_task_scheduler *scheduler, struct tav_task *task, uint64_t time_to_run);

/* Runs the tasks scheduled to run now, then the timed tasks due at `current_time`. Tasks scheduled
 * during the pass wait for the next one. */
void tav_task_scheduler_run_all(struct tav_task_scheduler *scheduler, uint64_t current_time);

/* Takes the task out wherever it is and calls it with TAV_TASK_STATUS_CANCELED (also when it was not
 * scheduled). */
void tav_task_scheduler_cancel_task(struct tav_task_scheduler *scheduler, struct tav_task *task);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_TASK_SCHEDULER_H */
