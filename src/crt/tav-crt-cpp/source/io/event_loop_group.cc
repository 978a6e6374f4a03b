/*
 * Owns a reference to a runtime event loop group and records an error when creation fails. Moving
 * hands the reference over and leaves the source with an error set, so its handle reads as null.
 */
#include <tav/crt/io/event_loop_group.h>

#include <tav/io/event_loop.h>

namespace Tav {
namespace Crt {
namespace Io {

EventLoopGroup::EventLoopGroup(uint16_t threadCount, Allocator *allocator) noexcept
    : m_eventLoopGroup(tav_event_loop_group_new_default(allocator, threadCount, nullptr)), m_lastError(0) {
    if (m_eventLoopGroup == nullptr) {
        m_lastError = LastErrorOrUnknown();
    }
}

// The runtime call takes the thread count before the CPU group, the reverse of this constructor;
// both are uint16_t, so a swap would compile unnoticed.
EventLoopGroup::EventLoopGroup(uint16_t cpuGroup, uint16_t threadCount, Allocator *allocator) noexcept
    : m_eventLoopGroup(tav_event_loop_group_new_default_pinned_to_cpu_group(allocator, threadCount, cpuGroup, nullptr)),
      m_lastError(0) {
    if (m_eventLoopGroup == nullptr) {
        m_lastError = LastErrorOrUnknown();
    }
}

EventLoopGroup::~EventLoopGroup() {
    tav_event_loop_group_release(m_eventLoopGroup);
}

EventLoopGroup::EventLoopGroup(EventLoopGroup &&other) noexcept
    : m_eventLoopGroup(other.m_eventLoopGroup), m_lastError(other.m_lastError) {
    other.m_eventLoopGroup = nullptr;
    other.m_lastError = TAV_ERROR_UNKNOWN;
}

EventLoopGroup &EventLoopGroup::operator=(EventLoopGroup &&other) noexcept {
    // Assigning to itself would otherwise release the group and then clear the handle to it.
    if (this != &other) {
        tav_event_loop_group_release(m_eventLoopGroup);
        m_eventLoopGroup = other.m_eventLoopGroup;
        m_lastError = other.m_lastError;
        other.m_eventLoopGroup = nullptr;
        other.m_lastError = TAV_ERROR_UNKNOWN;
    }
    return *this;
}

tav_event_loop_group *EventLoopGroup::GetUnderlyingHandle() noexcept {
    return m_lastError == 0 ? m_eventLoopGroup : nullptr;
}

} // namespace Io
} // namespace Crt
} // namespace Tav
