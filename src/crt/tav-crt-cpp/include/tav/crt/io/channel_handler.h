#pragma once
/*
 * A base class for channel handlers written as classes. A subclass implements the virtual operations;
 * SeatForCInterop hands the embedded runtime handler to a channel slot, and the handler object then
 * lives at least until the runtime destroys the handler (the object holds a strong reference to itself
 * until then).
 *
 * Thread-safety: every operation runs on the channel's event-loop thread.
 */
#include <tav/crt/types.h>
#include <tav/io/channel.h>

#include <chrono>
#include <functional>
#include <memory>

namespace Tav {
namespace Crt {
namespace Io {

enum class ChannelDirection { Read = TAV_CHANNEL_DIR_READ, Write = TAV_CHANNEL_DIR_WRITE };
enum class MessageType { ApplicationData = TAV_IO_MESSAGE_APPLICATION_DATA };
enum class TaskStatus { RunReady = 0, Canceled = 1 };

class ChannelHandler : public std::enable_shared_from_this<ChannelHandler> {
  public:
    virtual ~ChannelHandler() = default;
    ChannelHandler(const ChannelHandler &) = delete;
    ChannelHandler &operator=(const ChannelHandler &) = delete;

    /* `self` must own this object (fatal otherwise). Keeps it as the self reference and answers the
     * runtime handler to place in a slot. */
    tav_channel_handler *SeatForCInterop(const std::shared_ptr<ChannelHandler> &self);

  protected:
    explicit ChannelHandler(Allocator *allocator = ApiAllocator());

    /* The runtime operations, one to one. */
    virtual int ProcessReadMessage(tav_io_message *message) = 0;
    virtual int ProcessWriteMessage(tav_io_message *message) = 0;
    virtual int IncrementReadWindow(size_t size) = 0;
    /* Must end, now or later, in OnShutdownComplete for the same direction. */
    virtual void ProcessShutdown(ChannelDirection dir, int errorCode, bool freeScarceResourcesImmediately) = 0;
    virtual size_t InitialWindowSize() = 0;
    virtual size_t MessageOverhead() = 0;
    virtual void ResetStatistics() {}
    virtual void GatherStatistics(tav_array_list *) {}

    tav_channel_slot *GetSlot() const noexcept { return m_handler.slot; }
    tav_io_message *AcquireMessageFromPool(MessageType messageType, size_t sizeHint);
    tav_io_message *AcquireMaxSizeMessageForWrite();
    void ShutDownChannel(int errorCode);
    bool ChannelsThreadIsCallersThread() const;
    /* True when the slot accepted the message (it then owns it). */
    bool SendMessage(tav_io_message *message, ChannelDirection direction);
    bool IncrementUpstreamReadWindow(size_t windowUpdateSize);
    void OnShutdownComplete(ChannelDirection direction, int errorCode, bool freeScarceResourcesImmediately);
    /* 0 when the slot has no right neighbour. */
    size_t DownstreamReadWindow() const;
    size_t UpstreamMessageOverhead() const;

    /* Runs the function on the channel's thread after the delay (or now); a task canceled by channel
     * shut-down still runs, with TaskStatus::Canceled. */
    void ScheduleTask(std::function<void(TaskStatus)> &&task, std::chrono::nanoseconds runIn);
    void ScheduleTask(std::function<void(TaskStatus)> &&task);

    tav_channel_handler m_handler;
    Allocator *m_allocator;

  private:
    std::shared_ptr<ChannelHandler> m_selfReference;

    static tav_channel_handler_vtable s_vtable;
    static int s_ProcessReadMessage(tav_channel_handler *, tav_channel_slot *, tav_io_message *);
    static int s_ProcessWriteMessage(tav_channel_handler *, tav_channel_slot *, tav_io_message *);
    static int s_IncrementReadWindow(tav_channel_handler *, tav_channel_slot *, size_t size);
    static int s_ProcessShutdown(
        tav_channel_handler *,
        tav_channel_slot *,
        tav_channel_direction,
        int errorCode,
        bool freeScarceResourcesImmediately);
    static size_t s_InitialWindowSize(tav_channel_handler *);
    static size_t s_MessageOverhead(tav_channel_handler *);
    static void s_Destroy(tav_channel_handler *);
    static void s_ResetStatistics(tav_channel_handler *);
    static void s_GatherStatistics(tav_channel_handler *, tav_array_list *);
};

} // namespace Io
} // namespace Crt
} // namespace Tav
