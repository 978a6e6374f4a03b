// A test channel handler for the right end of a channel: collects what it reads, can echo it back,
// and writes on request. Everything it records is guarded by the owner's Waiter.
#pragma once

#include "io_test_support.h"

#include <cstring>
#include <string>

extern "C" {
#include <tav/io/channel.h>
}

struct CaptureHandler {
    tav_channel_handler handler{};
    Waiter *waiter = nullptr;
    std::string received;
    bool echo = false;
    bool shut_down_read = false;
    bool shut_down_write = false;
    // Set when the channel destroys the handler; only then may its owner delete it.
    bool destroyed = false;
    int writes_completed = 0;
    int last_write_error = 0;

    static CaptureHandler *create(Waiter *waiter, bool echo);
    // Loop thread only.
    int write(const std::string &data);
};

namespace capture_detail {

inline int s_process_read(tav_channel_handler *handler, tav_channel_slot *slot, tav_io_message *message) {
    auto *h = static_cast<CaptureHandler *>(handler->impl);
    std::string data(reinterpret_cast<char *>(message->message_data.buffer), message->message_data.len);
    size_t len = message->message_data.len;
    tav_mem_release(message->allocator, message);
    h->waiter->update([&] { h->received += data; });
    if (h->echo) {
        h->write(data);
    }
    tav_channel_slot_increment_read_window(slot, len);
    return 0;
}

inline int s_process_write(tav_channel_handler *, tav_channel_slot *, tav_io_message *) {
    return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
}

inline int s_increment_window(tav_channel_handler *, tav_channel_slot *, size_t) {
    return 0;
}

inline int s_shutdown(
    tav_channel_handler *handler, tav_channel_slot *slot, tav_channel_direction dir, int error_code, bool immediately) {
    auto *h = static_cast<CaptureHandler *>(handler->impl);
    h->waiter->update([&] {
        if (dir == TAV_CHANNEL_DIR_READ) {
            h->shut_down_read = true;
        } else {
            h->shut_down_write = true;
        }
    });
    return tav_channel_slot_on_handler_shutdown_complete(slot, dir, error_code, immediately);
}

inline size_t s_initial_window(tav_channel_handler *) {
    return SIZE_MAX / 2;
}

inline size_t s_overhead(tav_channel_handler *) {
    return 0;
}

inline void s_destroy(tav_channel_handler *handler) {
    auto *h = static_cast<CaptureHandler *>(handler->impl);
    h->waiter->update([&] { h->destroyed = true; });
}

inline tav_channel_handler_vtable s_vtable = {
    s_process_read,
    s_process_write,
    s_increment_window,
    s_shutdown,
    s_initial_window,
    s_overhead,
    s_destroy,
    nullptr,
    nullptr,
    nullptr,
};

inline void s_on_write_complete(tav_channel *, tav_io_message *, int err_code, void *user_data) {
    auto *h = static_cast<CaptureHandler *>(user_data);
    h->waiter->update([&] {
        ++h->writes_completed;
        h->last_write_error = err_code;
    });
}

} // namespace capture_detail

inline CaptureHandler *CaptureHandler::create(Waiter *waiter, bool echo) {
    auto *h = new CaptureHandler();
    h->waiter = waiter;
    h->echo = echo;
    h->handler.vtable = &capture_detail::s_vtable;
    h->handler.alloc = tav_default_allocator();
    h->handler.impl = h;
    return h;
}

inline int CaptureHandler::write(const std::string &data) {
    tav_channel_slot *slot = handler.slot;
    tav_io_message *message =
        tav_channel_acquire_message_from_pool(slot->channel, TAV_IO_MESSAGE_APPLICATION_DATA, data.size());
    if (message == nullptr) {
        return -1;
    }
    if (data.size() > message->message_data.capacity) {
        tav_mem_release(message->allocator, message);
        return -1;
    }
    memcpy(message->message_data.buffer, data.data(), data.size());
    message->message_data.len = data.size();
    message->on_completion = capture_detail::s_on_write_complete;
    message->user_data = this;
    if (tav_channel_slot_send_message(slot, message, TAV_CHANNEL_DIR_WRITE)) {
        tav_mem_release(message->allocator, message);
        return -1;
    }
    return 0;
}

inline CaptureHandler *install_capture_handler(tav_channel *channel, Waiter *waiter, bool echo) {
    CaptureHandler *h = CaptureHandler::create(waiter, echo);
    tav_channel_slot *slot = tav_channel_slot_new(channel);
    tav_channel_slot_insert_end(channel, slot);
    tav_channel_slot_set_handler(slot, &h->handler);
    return h;
}
