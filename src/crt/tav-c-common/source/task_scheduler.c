/*
 * Runs tasks when they fall due, with the caller supplying the current time. A scheduled task
 * waits in one of three places: asap_list for immediate work, timed_queue for future work, or
 * timed_list when the queue refuses a push. A run first gathers the due tasks into a local list
 * and only then calls them, so callbacks may schedule or cancel freely. The scheduler links tasks
 * through nodes embedded in them and does not allocate or free them, so a task must stay alive
 * until its function is called.
 */
#include <tav/common/task_scheduler.h>

#include <string.h>

#include <tav/common/error.h>
#include <tav/common/logging.h>

#define S_INITIAL_TIMED_QUEUE_CAPACITY 7

static const char *s_status_running = "<Running>";
static const char *s_status_canceled = "<Canceled>";
static const char *s_status_unknown = "<Unknown>";

const char *tav_task_status_to_c_str(enum tav_task_status status) {
    switch (status) {
        case TAV_TASK_STATUS_RUN_READY:
            return s_status_running;
        case TAV_TASK_STATUS_CANCELED:
            return s_status_canceled;
        default:
            return s_status_unknown;
    }
}

void tav_task_init(struct tav_task *task, tav_task_fn *fn, void *arg, const char *type_tag) {
    memset(task, 0, sizeof(*task));
    task->fn = fn;
    task->arg = arg;
    task->type_tag = type_tag;
}

void tav_task_run(struct tav_task *task, enum tav_task_status status) {
    TAV_LOGF_DEBUG(
        TAV_LS_COMMON_TASK_SCHEDULER,
        "id=%p: Running %s task with %s status",
        (void *)task,
        task->type_tag,
        tav_task_status_to_c_str(status));
    /* Cleared before the call because the function may schedule the task again or free it; for the
       same reason the task is not touched afterwards. */
    task->scheduled = false;
    task->fn(task, task->arg, status);
}

/* 1 when the first task is due after the second, so the earliest timestamp is on top. */
static int s_compare_timestamps(const void *a, const void *b) {
    /* The queue stores task pointers, so the arguments are pointers to those pointers. */
    uint64_t a_time = (*(const struct tav_task *const *)a)->timestamp;
    uint64_t b_time = (*(const struct tav_task *const *)b)->timestamp;
    return a_time > b_time;
}

int tav_task_scheduler_init(struct tav_task_scheduler *scheduler, struct tav_allocator *alloc) {
    memset(scheduler, 0, sizeof(*scheduler));
    if (tav_priority_queue_init_dynamic(
            &scheduler->timed_queue,
            alloc,
            S_INITIAL_TIMED_QUEUE_CAPACITY,
            sizeof(struct tav_task *),
            s_compare_timestamps)) {
        return -1;
    }
    /* Set only once the queue exists, so after a failed init alloc stays null and
       tav_task_scheduler_is_valid returns false. */
    scheduler->alloc = alloc;
    tav_ilist_init(&scheduler->timed_list);
    tav_ilist_init(&scheduler->asap_list);
    return 0;
}

bool tav_task_scheduler_is_valid(const struct tav_task_scheduler *scheduler) {
    return scheduler != NULL && scheduler->alloc != NULL && tav_priority_queue_is_valid(&scheduler->timed_queue) &&
           tav_ilist_is_valid(&scheduler->timed_list) && tav_ilist_is_valid(&scheduler->asap_list);
}

static struct tav_task *s_task_of(struct tav_ilist_node *node) {
    return TAV_ILIST_CONTAINER(node, struct tav_task, node);
}

/* The queue's earliest task, or null. */
static struct tav_task *s_queue_top(const struct tav_task_scheduler *scheduler) {
    if (tav_priority_queue_size(&scheduler->timed_queue) == 0) {
        return NULL;
    }
    struct tav_task **top = NULL;
    tav_priority_queue_top(&scheduler->timed_queue, (void **)&top);
    return *top;
}

/* Reports the earliest due time: 0 if anything waits in asap_list, otherwise the smaller of the
   list front and the queue top, and UINT64_MAX if nothing waits. next_task_time may be null when
   only the answer is wanted. */
bool tav_task_scheduler_has_tasks(const struct tav_task_scheduler *scheduler, uint64_t *next_task_time) {
    if (!tav_ilist_empty(&scheduler->asap_list)) {
        if (next_task_time != NULL) {
            *next_task_time = 0;
        }
        return true;
    }
    bool has_tasks = false;
    uint64_t timestamp = UINT64_MAX;
    if (!tav_ilist_empty(&scheduler->timed_list)) {
        /* The list is kept in timestamp order, so its front is its earliest task. */
        timestamp = s_task_of(tav_ilist_front(&scheduler->timed_list))->timestamp;
        has_tasks = true;
    }
    struct tav_task *queue_top = s_queue_top(scheduler);
    if (queue_top != NULL) {
        if (queue_top->timestamp < timestamp) {
            timestamp = queue_top->timestamp;
        }
        has_tasks = true;
    }
    if (next_task_time != NULL) {
        *next_task_time = timestamp;
    }
    return has_tasks;
}

void tav_task_scheduler_schedule_now(struct tav_task_scheduler *scheduler, struct tav_task *task) {
    TAV_LOGF_DEBUG(
        TAV_LS_COMMON_TASK_SCHEDULER,
        "id=%p: Scheduling %s task for immediate execution",
        (void *)task,
        task->type_tag);
    /* Resets the queue node, since this task is held by a list and not by the queue. */
    tav_priority_queue_node_init(&task->priority_queue_node);
    task->timestamp = 0;
    tav_ilist_push_back(&scheduler->asap_list, &task->node);
    task->scheduled = true;
}

void tav_task_scheduler_schedule_future(
    struct tav_task_scheduler *scheduler, struct tav_task *task, uint64_t time_to_run) {
    TAV_LOGF_DEBUG(
        TAV_LS_COMMON_TASK_SCHEDULER,
        "id=%p: Scheduling %s task for future execution at time %llu",
        (void *)task,
        task->type_tag,
        (unsigned long long)time_to_run);
    task->timestamp = time_to_run;
    tav_priority_queue_node_init(&task->priority_queue_node);
    /* Cleared links tell tav_task_scheduler_cancel_task that the task sits in the queue; the list
       insertion below sets them if the push fails. */
    task->node.next = NULL;
    task->node.prev = NULL;

    if (tav_priority_queue_push_ref(&scheduler->timed_queue, &task, &task->priority_queue_node)) {
        /* The queue could not take it: keep timestamp order in the list, after equal timestamps. */
        struct tav_ilist_node *position = tav_ilist_begin(&scheduler->timed_list);
        /* With 5, 10 and 20 in the list, a new 10 passes the 5 and the old 10 and lands before 20,
           so equal times run in scheduling order. */
        while (position != tav_ilist_end(&scheduler->timed_list) && s_task_of(position)->timestamp <= time_to_run) {
            position = position->next;
        }
        tav_ilist_insert_before(position, &task->node);
    }
    task->scheduled = true;
}

static void s_run_all(struct tav_task_scheduler *scheduler, uint64_t current_time, enum tav_task_status status) {
    struct tav_ilist running_list;
    tav_ilist_init(&running_list);
    /* Emptying asap_list into a local list bounds the run: whatever a callback schedules goes to
       the scheduler's own containers and waits for the next call. */
    tav_ilist_move_all_back(&running_list, &scheduler->asap_list);

    while (!tav_ilist_empty(&scheduler->timed_list)) {
        struct tav_task *list_task = s_task_of(tav_ilist_front(&scheduler->timed_list));
        if (list_task->timestamp > current_time) {
            break;
        }
        struct tav_task *queue_task = s_queue_top(scheduler);
        /* Merges the two timed sources by time. With 10 at the list front, a queue top of 5 goes
           first, while a queue top of 10 waits, because a tie favours the list. */
        if (queue_task != NULL && queue_task->timestamp <= current_time &&
            queue_task->timestamp < list_task->timestamp) {
            tav_priority_queue_pop(&scheduler->timed_queue, &queue_task);
            tav_ilist_push_back(&running_list, &queue_task->node);
            continue;
        }
        tav_ilist_remove(&list_task->node);
        tav_ilist_push_back(&running_list, &list_task->node);
    }

    /* The list has no more due tasks, so whatever is still due in the queue follows in timestamp
       order. */
    struct tav_task *queue_task = NULL;
    while ((queue_task = s_queue_top(scheduler)) != NULL && queue_task->timestamp <= current_time) {
        tav_priority_queue_pop(&scheduler->timed_queue, &queue_task);
        tav_ilist_push_back(&running_list, &queue_task->node);
    }

    while (!tav_ilist_empty(&running_list)) {
        /* Popped before running, so the callback finds its task unlinked. Tasks still in
           running_list stay linked, and an earlier callback can cancel them. */
        struct tav_task *task = s_task_of(tav_ilist_pop_front(&running_list));
        tav_task_run(task, status);
    }
}

void tav_task_scheduler_run_all(struct tav_task_scheduler *scheduler, uint64_t current_time) {
    s_run_all(scheduler, current_time, TAV_TASK_STATUS_RUN_READY);
}

/* Calls the task's function with the canceled status before returning, even if the task was not
   scheduled. */
void tav_task_scheduler_cancel_task(struct tav_task_scheduler *scheduler, struct tav_task *task) {
    /* The list check comes first because it covers asap_list, timed_list and the running list of a
       run in progress. A scheduled task without links can only be in the queue. */
    if (tav_ilist_node_is_linked(&task->node)) {
        tav_ilist_remove(&task->node);
    } else if (task->scheduled) {
        struct tav_task *removed = NULL;
        tav_priority_queue_remove(&scheduler->timed_queue, &removed, &task->priority_queue_node);
    }
    tav_task_run(task, TAV_TASK_STATUS_CANCELED);
}

void tav_task_scheduler_clean_up(struct tav_task_scheduler *scheduler) {
    if (tav_task_scheduler_is_valid(scheduler)) {
        /* Cancelled tasks may schedule new ones; those are cancelled by a later pass. */
        while (tav_task_scheduler_has_tasks(scheduler, NULL)) {
            /* With UINT64_MAX as the current time every timed task counts as due. Callbacks must
               stop rescheduling once they see the canceled status, as the loop ends only when
               nothing is left. */
            s_run_all(scheduler, UINT64_MAX, TAV_TASK_STATUS_CANCELED);
        }
    }
    tav_priority_queue_clean_up(&scheduler->timed_queue);
    memset(scheduler, 0, sizeof(*scheduler));
}
