/*
 * Lets a C++ object act as a handler in a runtime channel. The runtime calls the static functions
 * in the shared vtable, which find their object through the impl pointer and forward to it. Calls
 * in the other direction go through the slot, which must be set before those helpers are used.
 * SeatForCInterop makes the object hold itself until the runtime calls s_Destroy, and a scheduled
 * task's wrapper lives until the task has run or been canceled.
 */
#include <tav/crt/io/channel_handler.h>

#include <tav/common/assert.h>

#include <new>

namespace Tav {
namespace Crt {
namespace Io {

// Entries are matched by position, so their order must follow the C struct. The table is shared by
// all handlers and holds no state of a single object.
tav_channel_handler_vtable ChannelHandler::s_vtable = {
    ChannelHandler::s_ProcessReadMessage,
    ChannelHandler::s_ProcessWriteMessage,
    ChannelHandler::s_IncrementReadWindow,
    ChannelHandler::s_ProcessShutdown,
    ChannelHandler::s_InitialWindowSize,
    ChannelHandler::s_MessageOverhead,
    ChannelHandler::s_Destroy,
    ChannelHandler::s_ResetStatistics,
    ChannelHandler::s_GatherStatistics,
    nullptr,
};

// The constructor stores this in impl as a ChannelHandler pointer, so the cast back from void
// gives the right address for derived classes too.
static ChannelHandler *Owner(tav_channel_handler *handler) {
    return static_cast<ChannelHandler *>(handler->impl);
}

ChannelHandler::ChannelHandler(Allocator *allocator) : m_handler(), m_allocator(allocator) {
    m_handler.vtable = &s_vtable;
    m_handler.alloc = allocator;
    m_handler.impl = this;
}

// The argument must point to this very object, or the process aborts. The stored copy makes the
// object own itself, so it survives while only the runtime's raw pointer refers to it; s_Destroy
// ends that.
tav_channel_handler *ChannelHandler::SeatForCInterop(const std::shared_ptr<ChannelHandler> &self) {
    TAV_FATAL_ASSERT(this == self.get());
    m_selfReference = self;
    return &m_handler;
}

int ChannelHandler::s_ProcessReadMessage(tav_channel_handler *handler, tav_channel_slot *, tav_io_message *message) {
    return Owner(handler)->ProcessReadMessage(message);
}

int ChannelHandler::s_ProcessWriteMessage(tav_channel_handler *handler, tav_channel_slot *, tav_io_message *message) {
    return Owner(handler)->ProcessWriteMessage(message);
}

int ChannelHandler::s_IncrementReadWindow(tav_channel_handler *handler, tav_channel_slot *, size_t size) {
    return Owner(handler)->IncrementReadWindow(size);
}

int ChannelHandler::s_ProcessShutdown(
    tav_channel_handler *handler,
    tav_channel_slot *,
    tav_channel_direction dir,
    int errorCode,
    bool freeScarceResourcesImmediately) {
    Owner(handler)->ProcessShutdown(static_cast<ChannelDirection>(dir), errorCode, freeScarceResourcesImmediately);
    // The runtime gets 0 in any case; a handler reports the end of its shutdown separately through
    // OnShutdownComplete.
    return 0;
}

size_t ChannelHandler::s_InitialWindowSize(tav_channel_handler *handler) {
    return Owner(handler)->InitialWindowSize();
}

size_t ChannelHandler::s_MessageOverhead(tav_channel_handler *handler) {
    return Owner(handler)->MessageOverhead();
}

void ChannelHandler::s_Destroy(tav_channel_handler *handler) {
    /* Dropping the self reference destroys the object when no other owner remains. */
    std::shared_ptr<ChannelHandler> self = std::move(Owner(handler)->m_selfReference);
}

void ChannelHandler::s_ResetStatistics(tav_channel_handler *handler) {
    Owner(handler)->ResetStatistics();
}

void ChannelHandler::s_GatherStatistics(tav_channel_handler *handler, tav_array_list *statistics) {
    Owner(handler)->GatherStatistics(statistics);
}

tav_io_message *ChannelHandler::AcquireMessageFromPool(MessageType messageType, size_t sizeHint) {
    return tav_channel_acquire_message_from_pool(
        GetSlot()->channel, static_cast<tav_io_message_type>(messageType), sizeHint);
}

tav_io_message *ChannelHandler::AcquireMaxSizeMessageForWrite() {
    return tav_channel_slot_acquire_max_message_for_write(GetSlot());
}

void ChannelHandler::ShutDownChannel(int errorCode) {
    tav_channel_shutdown(GetSlot()->channel, errorCode);
}

bool ChannelHandler::ChannelsThreadIsCallersThread() const {
    return tav_channel_thread_is_callers_thread(GetSlot()->channel);
}

bool ChannelHandler::SendMessage(tav_io_message *message, ChannelDirection direction) {
    return tav_channel_slot_send_message(GetSlot(), message, static_cast<tav_channel_direction>(direction)) == 0;
}

bool ChannelHandler::IncrementUpstreamReadWindow(size_t windowUpdateSize) {
    return tav_channel_slot_increment_read_window(GetSlot(), windowUpdateSize) == 0;
}

void ChannelHandler::OnShutdownComplete(
    ChannelDirection direction, int errorCode, bool freeScarceResourcesImmediately) {
    tav_channel_slot_on_handler_shutdown_complete(
        GetSlot(), static_cast<tav_channel_direction>(direction), errorCode, freeScarceResourcesImmediately);
}

size_t ChannelHandler::DownstreamReadWindow() const {
    // A slot with no right-hand neighbour has nothing downstream to ask, so the window is 0.
    if (GetSlot()->adj_right == nullptr) {
        return 0;
    }
    return tav_channel_slot_downstream_read_window(GetSlot());
}

size_t ChannelHandler::UpstreamMessageOverhead() const {
    return tav_channel_slot_upstream_message_overhead(GetSlot());
}

namespace {

struct TaskWrapper {
    tav_channel_task task;
    Allocator *allocator;
    std::function<void(TaskStatus)> function;
};

// Runs for canceled tasks too, and the function learns which case it is from its argument. The
// wrapper is freed either way, with the allocator read out before the destructor ends the
// wrapper's life.
void s_RunTask(tav_channel_task *, void *arg, tav_task_status status) {
    auto *wrapper = static_cast<TaskWrapper *>(arg);
    wrapper->function(status == TAV_TASK_STATUS_RUN_READY ? TaskStatus::RunReady : TaskStatus::Canceled);
    Allocator *allocator = wrapper->allocator;
    wrapper->~TaskWrapper();
    tav_mem_release(allocator, wrapper);
}

} // namespace

// The task is embedded in the wrapper, which therefore has to stay in place until s_RunTask frees
// it. The start time is absolute: with the channel clock at 1000 and a runIn of 500 nanoseconds,
// the task is set for 1500.
void ChannelHandler::ScheduleTask(std::function<void(TaskStatus)> &&task, std::chrono::nanoseconds runIn) {
    void *memory = tav_mem_acquire(m_allocator, sizeof(TaskWrapper));
    auto *wrapper = new (memory) TaskWrapper();
    wrapper->allocator = m_allocator;
    wrapper->function = std::move(task);
    tav_channel_task_init(&wrapper->task, s_RunTask, wrapper, "cpp-crt-custom-channel-handler-task");
    uint64_t now = 0;
    tav_channel_current_clock_time(GetSlot()->channel, &now);
    tav_channel_schedule_task_future(GetSlot()->channel, &wrapper->task, now + static_cast<uint64_t>(runIn.count()));
}

// A zero delay sets the start to the current channel time; the function still goes through the
// scheduler and is not called here.
void ChannelHandler::ScheduleTask(std::function<void(TaskStatus)> &&task) {
    ScheduleTask(std::move(task), std::chrono::nanoseconds(0));
}

} // namespace Io
} // namespace Crt
} // namespace Tav
