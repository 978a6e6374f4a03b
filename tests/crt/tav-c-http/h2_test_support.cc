/*
 * Starts the HTTP library once for the whole test program and gives the codec tests their raw
 * material: header containers, frame bytes and the output of a separate HPACK process. The larger
 * part turns decoder callbacks into text. DecoderRecorder creates a decoder with a static callback
 * table and its own address as userdata; a callback formats its arguments as one line and goes
 * through RecorderAccess back to that recorder, which stores the line and decides whether the
 * decoder sees success or failure. Data pieces take another route and extend the last stored line.
 */
#include "h2_test_support.h"

#include <tav/http/http.h>

#include "support/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace h2test {
namespace {

// Registered during static initialization, so SetUp runs before the first test and TearDown after
// the last one. googletest owns the registered object and deletes it, so nothing here does.
class HttpLibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        tav_http_library_init(tav_default_allocator());
        tav_hpack_static_table_init(tav_default_allocator());
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the static table goes while the library is still
        // initialized.
        tav_hpack_static_table_clean_up();
        tav_http_library_clean_up();
    }
};

::testing::Environment *const s_environment = ::testing::AddGlobalTestEnvironment(new HttpLibraryEnvironment());

} // namespace

std::vector<std::pair<std::string, std::string>> NamesAndValues(const Fields &fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Field &field : fields) {
        out.emplace_back(field.name, field.value);
    }
    return out;
}

tav_http_headers *NewHeaders(const Fields &fields) {
    tav_http_headers *headers = tav_http_headers_new(tav_default_allocator());
    for (const Field &field : fields) {
        // The header only borrows the field's strings through cursors, so `fields` has to stay
        // alive during the call below.
        tav_http_header header = {Cursor(field.name), Cursor(field.value), field.compression};
        EXPECT_EQ(0, tav_http_headers_add_header(headers, &header));
    }
    return headers;
}

// popen with "r" connects only the child's output, so the script reaches the peer as a temporary
// file redirected to its standard input. A peer that fails is reported as a test failure, and
// whatever it printed until then is still returned.
std::string RunHpackPeer(const std::string &mode, const std::string &script) {
    // mkstemp overwrites the X characters with the chosen name, so this has to be a writable
    // array; the same array then names the file for the shell and for unlink.
    char path[] = "/tmp/hpack_peer_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(script.size()), write(fd, script.data(), script.size()));
    close(fd);
    // Debian's interpreter, where python3-hpack is installed.
    const std::string command =
        std::string("/usr/bin/python3 ") + QUARRY_FAKES_DIR + "/hpack_peer.py " + mode + " < " + path;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while (pipe && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    if (pipe) {
        // pclose waits for the peer and yields its exit status, so a script error there fails the
        // test here. The file is removed only after this wait, when the shell has surely opened
        // it.
        EXPECT_EQ(0, pclose(pipe)) << "the HPACK peer failed; output: " << output;
    }
    unlink(path);
    return output;
}

// Lays out the nine-byte prefix in network byte order: 24 bits of length, type, flags, 32 bits of
// stream id. A payload of 300 bytes (0x12c) gives the length bytes 00 01 2c. Nothing is checked or
// masked, so a test can build invalid frames, for example with the top bit of the stream id set.
std::vector<uint8_t> Frame(uint8_t type, uint8_t flags, uint32_t stream_id, const std::vector<uint8_t> &payload) {
    const size_t n = payload.size();
    // Sized once and filled in place: appending the payload to a vector of the nine header bytes makes
    // GCC 12 at -O3 see a copy past those nine bytes (a false -Warray-bounds in the inlined growth path).
    std::vector<uint8_t> out(9 + n);
    out[0] = static_cast<uint8_t>(n >> 16);
    out[1] = static_cast<uint8_t>(n >> 8);
    out[2] = static_cast<uint8_t>(n);
    out[3] = type;
    out[4] = flags;
    out[5] = static_cast<uint8_t>(stream_id >> 24);
    out[6] = static_cast<uint8_t>(stream_id >> 16);
    out[7] = static_cast<uint8_t>(stream_id >> 8);
    out[8] = static_cast<uint8_t>(stream_id);
    std::copy(payload.begin(), payload.end(), out.begin() + 9);
    return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

namespace {

using quarry_test::Hex;

// The userdata is the `this` pointer that the constructor puts into the decoder's parameters.
DecoderRecorder *Self(void *userdata) {
    return static_cast<DecoderRecorder *>(userdata);
}

std::string Id(uint32_t stream_id) {
    return std::to_string(stream_id);
}

std::string FieldText(const tav_http_header *header) {
    return Str(header->name) + ": " + Str(header->value);
}

} // namespace

// Each callback records its event through the public Record wrapper below.
struct RecorderAccess {
    static tav_h2err Record(void *userdata, std::string event);
    static void AppendData(void *userdata, uint32_t stream_id, tav_byte_cursor data);
};

// The entries are positional, so their order has to follow the members of tav_h2_decoder_vtable.
// The lambdas capture nothing, which lets them convert to plain function pointers; the recorder
// comes in through `ud`. Flags and enum values are printed as numbers, for example "malformed=1".
const tav_h2_decoder_vtable DecoderRecorder::kVtable = {
    /* on_headers_begin */
    [](uint32_t stream_id, void *ud) { return RecorderAccess::Record(ud, "headers_begin " + Id(stream_id)); },
    /* on_headers_i */
    [](uint32_t stream_id,
       const tav_http_header *header,
       tav_http_header_name name,
       tav_http_header_block kind,
       void *ud) {
        return RecorderAccess::Record(
            ud,
            "header " + Id(stream_id) + " " + FieldText(header) + " name=" + std::to_string(name) +
                " kind=" + std::to_string(kind));
    },
    /* on_headers_end */
    [](uint32_t stream_id, bool malformed, tav_http_header_block kind, void *ud) {
        return RecorderAccess::Record(
            ud,
            "headers_end " + Id(stream_id) + " malformed=" + std::to_string(malformed) +
                " kind=" + std::to_string(kind));
    },
    /* on_push_promise_begin */
    [](uint32_t stream_id, uint32_t promised, void *ud) {
        return RecorderAccess::Record(ud, "push_begin " + Id(stream_id) + " promised=" + Id(promised));
    },
    /* on_push_promise_i */
    [](uint32_t stream_id, const tav_http_header *header, tav_http_header_name name, void *ud) {
        return RecorderAccess::Record(
            ud, "push_header " + Id(stream_id) + " " + FieldText(header) + " name=" + std::to_string(name));
    },
    /* on_push_promise_end */
    [](uint32_t stream_id, bool malformed, void *ud) {
        return RecorderAccess::Record(ud, "push_end " + Id(stream_id) + " malformed=" + std::to_string(malformed));
    },
    /* on_data_begin */
    [](uint32_t stream_id, uint32_t payload_len, uint32_t padding, bool end_stream, void *ud) {
        return RecorderAccess::Record(
            ud,
            "data_begin " + Id(stream_id) + " len=" + std::to_string(payload_len) +
                " padding=" + std::to_string(padding) + " end_stream=" + std::to_string(end_stream));
    },
    /* on_data_i */
    [](uint32_t stream_id, tav_byte_cursor data, void *ud) {
        // Data pieces bypass Record, so a prefix given to FailOn is not compared with them and
        // this callback reports success.
        RecorderAccess::AppendData(ud, stream_id, data);
        return TAV_H2ERR_SUCCESS;
    },
    /* on_data_end */
    [](uint32_t stream_id, void *ud) { return RecorderAccess::Record(ud, "data_end " + Id(stream_id)); },
    /* on_end_stream */
    [](uint32_t stream_id, void *ud) { return RecorderAccess::Record(ud, "end_stream " + Id(stream_id)); },
    /* on_rst_stream */
    [](uint32_t stream_id, uint32_t code, void *ud) {
        return RecorderAccess::Record(ud, "rst " + Id(stream_id) + " code=" + std::to_string(code));
    },
    /* on_ping_ack */
    [](uint8_t data[8], void *ud) { return RecorderAccess::Record(ud, "ping_ack " + Hex(data, 8)); },
    /* on_ping */
    [](uint8_t data[8], void *ud) { return RecorderAccess::Record(ud, "ping " + Hex(data, 8)); },
    /* on_settings_ack */
    [](void *ud) { return RecorderAccess::Record(ud, "settings_ack"); },
    /* on_settings */
    [](const tav_http2_setting *settings, size_t count, void *ud) {
        // Pairs follow in the order received, for example "settings 3=100 4=65535"; a frame
        // without settings leaves the bare word.
        std::string text = "settings";
        for (size_t i = 0; i < count; ++i) {
            text += " " + std::to_string(settings[i].id) + "=" + std::to_string(settings[i].value);
        }
        return RecorderAccess::Record(ud, text);
    },
    /* on_goaway */
    [](uint32_t last_stream, uint32_t code, tav_byte_cursor debug, void *ud) {
        return RecorderAccess::Record(
            ud,
            "goaway last=" + Id(last_stream) + " code=" + std::to_string(code) + " debug=" + Hex(debug.ptr, debug.len));
    },
    /* on_window_update */
    [](uint32_t stream_id, uint32_t increment, void *ud) {
        return RecorderAccess::Record(ud, "window_update " + Id(stream_id) + " +" + std::to_string(increment));
    },
};

DecoderRecorder::DecoderRecorder(bool is_server, bool skip_connection_preface) {
    tav_h2_decoder_params params = {};
    params.alloc = tav_default_allocator();
    params.vtable = &kVtable;
    // The decoder keeps this address for its callbacks, so the recorder must stay where it was
    // built; the deleted copy operations ensure that.
    params.userdata = this;
    params.logging_id = this;
    params.is_server = is_server;
    params.skip_connection_preface = skip_connection_preface;
    decoder_ = tav_h2_decoder_new(&params);
    EXPECT_NE(nullptr, decoder_);
}

DecoderRecorder::~DecoderRecorder() {
    tav_h2_decoder_destroy(decoder_);
}

// Ten bytes with a piece of 4 go in as 4, 4 and 2. The loop tests its condition at the end, so
// empty input still makes one decode call, with zero bytes.
tav_h2err DecoderRecorder::Feed(const std::vector<uint8_t> &bytes, size_t piece) {
    EXPECT_FALSE(failed_) << "a failed decoder takes no more input";
    size_t offset = 0;
    do {
        size_t n = piece == 0 ? bytes.size() - offset : std::min(piece, bytes.size() - offset);
        tav_byte_cursor cursor = tav_byte_cursor_from_array(bytes.data() + offset, n);
        tav_h2err err = tav_h2_decode(decoder_, &cursor);
        if (tav_h2err_failed(err)) {
            // Remembered across calls, so that a later Feed on the same recorder is flagged by the
            // check at the top.
            failed_ = true;
            return err;
        }
        EXPECT_EQ(0u, cursor.len) << "the decoder consumes all of its input";
        offset += n;
    } while (offset < bytes.size());
    return TAV_H2ERR_SUCCESS;
}

tav_h2err DecoderRecorder::Record(std::string event) {
    // An empty prefix means that no failure is armed; without that test it would match every
    // event. Searching from position 0 compares only the start of the line. This is worked out
    // before the event is moved away, and the failing event is still recorded.
    const bool fail = !fail_prefix_.empty() && event.rfind(fail_prefix_, 0) == 0;
    events_.push_back(std::move(event));
    return fail ? fail_err_ : TAV_H2ERR_SUCCESS;
}

tav_h2err RecorderAccess::Record(void *userdata, std::string event) {
    return Self(userdata)->Record(std::move(event));
}

void RecorderAccess::AppendData(void *userdata, uint32_t stream_id, tav_byte_cursor data) {
    // Only reached through the decoder; joins the pieces of one frame into one "data" line.
    std::vector<std::string> &events = Self(userdata)->events_;
    const std::string prefix = "data " + Id(stream_id) + " ";
    // The space at the end of the prefix keeps stream 1 from matching a line of stream 12. Pieces
    // ab and cd of one frame become "data 1 abcd"; the data_end and data_begin lines between two
    // frames make the next frame start a new line.
    if (events.empty() || events.back().rfind(prefix, 0) != 0) {
        events.push_back(prefix);
    }
    events.back() += Hex(data.ptr, data.len);
}

} // namespace h2test
