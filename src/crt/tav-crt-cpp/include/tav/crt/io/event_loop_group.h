#pragma once
/*
 * An owned event-loop group of the I/O library. Creation never throws: a failed group keeps the error
 * (operator bool false, LastError()) and hands out a null handle, so that objects built on it fail in
 * turn. Moving leaves the source without a group and with TAV_ERROR_UNKNOWN.
 *
 * Thread-safety: the wrapper belongs to one thread at a time; the runtime group it holds is
 * thread-safe and may outlive the wrapper while other runtime objects hold references.
 */
#include <tav/crt/types.h>

struct tav_event_loop_group;

namespace Tav {
namespace Crt {
namespace Io {

class EventLoopGroup final {
  public:
    /* threadCount 0: half the processors, at least 1. */
    explicit EventLoopGroup(uint16_t threadCount = 0, Allocator *allocator = ApiAllocator()) noexcept;
    /* The same with the loops pinned to the processors of one CPU group. */
    EventLoopGroup(uint16_t cpuGroup, uint16_t threadCount, Allocator *allocator = ApiAllocator()) noexcept;
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup &) = delete;
    EventLoopGroup &operator=(const EventLoopGroup &) = delete;
    EventLoopGroup(EventLoopGroup &&other) noexcept;
    EventLoopGroup &operator=(EventLoopGroup &&other) noexcept;

    /* True when the group was created (last error 0). */
    explicit operator bool() const noexcept { return m_lastError == 0; }
    int LastError() const noexcept { return m_lastError; }
    /* The runtime group, or null when creation failed. */
    tav_event_loop_group *GetUnderlyingHandle() noexcept;

  private:
    tav_event_loop_group *m_eventLoopGroup;
    int m_lastError;
};

} // namespace Io
} // namespace Crt
} // namespace Tav
