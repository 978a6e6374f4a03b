// Shared fixtures of the HTTP/2 codec tests: the library start-up for the whole program, the shared log
// capture, header lists as plain vectors, and the independent HPACK peer
// (tests/fakes/hpack_peer.py over python3-hpack).
#pragma once

#include <tav/http/private/h2_decoder.h>

#include "support/log_capture.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace h2test {

// The shared runtime log capture (tests/support/log_capture.h).
using quarry_test::LogCapture;

struct Field {
    std::string name;
    std::string value;
    tav_http_header_compression compression = TAV_HTTP_HEADER_COMPRESSION_USE_CACHE;
    bool operator==(const Field &other) const {
        return name == other.name && value == other.value && compression == other.compression;
    }
};
using Fields = std::vector<Field>;

// Name and value only (a peer does not report what it indexed).
std::vector<std::pair<std::string, std::string>> NamesAndValues(const Fields &fields);

// A new container holding the fields (the caller releases it).
tav_http_headers *NewHeaders(const Fields &fields);

inline tav_byte_cursor Cursor(const std::string &text) {
    return tav_byte_cursor_from_array(text.data(), text.size());
}
inline std::string Str(tav_byte_cursor cursor) {
    return std::string(reinterpret_cast<const char *>(cursor.ptr), cursor.len);
}
inline std::string Bytes(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Runs the HPACK peer in the given mode ("encode" or "decode") over the script; its standard output.
std::string RunHpackPeer(const std::string &mode, const std::string &script);

// One frame's bytes: prefix (type, flags, stream id, length of the payload) and payload.
std::vector<uint8_t> Frame(uint8_t type, uint8_t flags, uint32_t stream_id, const std::vector<uint8_t> &payload);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);

// An HTTP/2 decoder whose callbacks write one line per event, for example "header 1 :status: 200 name=5
// kind=0" or "data 1 <hex>" (consecutive data pieces of one frame are joined).
struct RecorderAccess;
class DecoderRecorder {
  public:
    explicit DecoderRecorder(bool is_server = false, bool skip_connection_preface = true);
    ~DecoderRecorder();
    DecoderRecorder(const DecoderRecorder &) = delete;
    DecoderRecorder &operator=(const DecoderRecorder &) = delete;

    tav_h2_decoder *decoder() { return decoder_; }
    const std::vector<std::string> &events() const { return events_; }
    // Feeds the bytes in pieces of `piece` bytes (0: whole); stops at the first failure and returns it.
    tav_h2err Feed(const std::vector<uint8_t> &bytes, size_t piece = 0);
    // The callback whose event line starts with this text fails with `err`.
    void FailOn(const std::string &event_prefix, tav_h2err err) {
        fail_prefix_ = event_prefix;
        fail_err_ = err;
    }

  private:
    friend struct RecorderAccess;
    tav_h2err Record(std::string event);
    static const tav_h2_decoder_vtable kVtable;

    tav_h2_decoder *decoder_ = nullptr;
    std::vector<std::string> events_;
    std::string fail_prefix_;
    tav_h2err fail_err_{};
    bool failed_ = false;
};

} // namespace h2test
