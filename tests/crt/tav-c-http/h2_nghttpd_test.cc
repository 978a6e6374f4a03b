// The HTTP/2 codec against a real peer: nghttpd (Debian nghttp2-server) on 127.0.0.1, prior knowledge,
// an OS-chosen port. Requests go out through our frame encoder and HPACK; every byte the server sends
// comes back through our decoder, with window updates from our encoder keeping a large body flowing.
#include "h2_nghttpd.h"
#include "h2_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char **environ;

using h2test::DecoderRecorder;
using h2test::Fields;

namespace {

// nghttpd serving one folder in cleartext, stopped (by its process id) when the fixture ends.
class Nghttpd : public h2test::NghttpdProcess {
  public:
    explicit Nghttpd(const std::string &docroot) : NghttpdProcess(docroot, {}) {}
};

class PeerConnection {
  public:
    explicit PeerConnection(uint16_t port) : recorder_(false, false) {
        EXPECT_EQ(0, tav_h2_frame_encoder_init(&encoder_, tav_default_allocator(), this));
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address))) << strerror(errno);
    }
    ~PeerConnection() {
        close(fd_);
        tav_h2_frame_encoder_clean_up(&encoder_);
    }
    DecoderRecorder &recorder() { return recorder_; }

    void SendRaw(const std::string &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }

    // Encodes the frame (in small outputs, as a channel would) and sends it.
    void Send(tav_h2_frame *frame) {
        ASSERT_NE(nullptr, frame);
        std::vector<uint8_t> storage(1024);
        bool complete = false;
        while (!complete) {
            tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), storage.size());
            ASSERT_EQ(0, tav_h2_encode_frame(&encoder_, frame, &out, &complete));
            SendRaw(std::string(reinterpret_cast<char *>(out.buffer), out.len));
        }
        tav_h2_frame_destroy(frame);
    }

    void Request(uint32_t stream_id, const Fields &fields) {
        tav_http_headers *headers = h2test::NewHeaders(fields);
        Send(tav_h2_frame_new_headers(tav_default_allocator(), stream_id, headers, true, 0, nullptr));
        tav_http_headers_release(headers);
    }

    // Reads and decodes until an event starting with `until` has been recorded, giving back flow-control
    // credit for the DATA received as it goes. False when the server goes quiet or closes first.
    bool ReadUntil(const std::string &until) {
        uint8_t buffer[4096];
        while (!Seen(until)) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) {
                return false; // a safety net against a hang, not a measurement
            }
            ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return false;
            }
            tav_h2err err = recorder_.Feed(std::vector<uint8_t>(buffer, buffer + n), 0);
            EXPECT_TRUE(tav_h2err_success(err))
                << tav_http2_error_code_to_str(static_cast<tav_http2_error_code>(err.h2_code));
            if (tav_h2err_failed(err)) {
                return false;
            }
            GiveBackCredit();
        }
        return true;
    }

    bool Seen(const std::string &prefix) const {
        for (const std::string &event : recorder_.events()) {
            if (event.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // The body of a stream: all its data lines, decoded from hex.
    std::string Body(uint32_t stream_id) const {
        std::string body;
        const std::string prefix = "data " + std::to_string(stream_id) + " ";
        for (const std::string &event : recorder_.events()) {
            if (event.rfind(prefix, 0) == 0) {
                std::vector<uint8_t> bytes = quarry_test::Unhex(event.substr(prefix.size()));
                body.append(bytes.begin(), bytes.end());
            }
        }
        return body;
    }

    size_t BodySize(uint32_t stream_id) const {
        size_t size = 0;
        const std::string prefix = "data " + std::to_string(stream_id) + " ";
        for (const std::string &event : recorder_.events()) {
            if (event.rfind(prefix, 0) == 0) {
                size += (event.size() - prefix.size()) / 2;
            }
        }
        return size;
    }

  private:
    void GiveBackCredit() {
        for (uint32_t stream_id : {1u, 3u, 5u}) {
            size_t received = BodySize(stream_id);
            size_t &credited = credited_[stream_id];
            if (received > credited) {
                uint32_t increment = static_cast<uint32_t>(received - credited);
                Send(tav_h2_frame_new_window_update(tav_default_allocator(), 0, increment));
                Send(tav_h2_frame_new_window_update(tav_default_allocator(), stream_id, increment));
                credited = received;
            }
        }
    }

    tav_h2_frame_encoder encoder_;
    DecoderRecorder recorder_;
    int fd_ = -1;
    std::map<uint32_t, size_t> credited_;
};

TEST(H2Nghttpd, RequestsWithALargeBodyAndPingGoThroughOurCodec) {
    char dir_template[] = "/tmp/h2_nghttpd_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    const std::string docroot = dir_template;
    std::string large;
    for (int i = 0; large.size() < 300000; ++i) {
        large += "line " + std::to_string(i) + " of a body larger than every initial window\n";
    }
    std::ofstream(docroot + "/large.txt") << large;
    std::ofstream(docroot + "/small.txt") << "hello from nghttpd";

    {
        Nghttpd server(docroot);
        ASSERT_NE(0, server.port()) << "nghttpd did not start";
        PeerConnection peer(server.port());

        peer.SendRaw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
        const tav_http2_setting settings[] = {{TAV_HTTP2_SETTINGS_ENABLE_PUSH, 0}};
        peer.Send(tav_h2_frame_new_settings(tav_default_allocator(), settings, 1, false));
        ASSERT_TRUE(peer.ReadUntil("settings"));
        peer.Send(tav_h2_frame_new_settings(tav_default_allocator(), nullptr, 0, true));

        const Fields request = {
            {":method", "GET"},
            {":scheme", "http"},
            {":authority", "127.0.0.1"},
            {":path", "/large.txt"},
            {"user-agent", "quarry-h2-codec-test"}};
        peer.Request(1, request);
        ASSERT_TRUE(peer.ReadUntil("end_stream 1"));
        EXPECT_TRUE(peer.Seen("header 1 :status: 200 name=5 kind=0"));
        EXPECT_TRUE(peer.Seen("header 1 content-length: " + std::to_string(large.size()) + " name=7 kind=0"));
        EXPECT_EQ(large.size(), peer.BodySize(1));
        EXPECT_TRUE(peer.Body(1) == large) << "the body arrives intact";

        // The second request's headers come out mostly as indexes into the table the first one built,
        // and the server's response headers refer to its own table: both tables stay in step.
        Fields second = request;
        second[3].value = "/small.txt";
        peer.Request(3, second);
        const uint8_t ping_data[8] = {'q', 'u', 'a', 'r', 'r', 'y', 'h', '2'};
        peer.Send(tav_h2_frame_new_ping(tav_default_allocator(), false, ping_data));
        ASSERT_TRUE(peer.ReadUntil("end_stream 3"));
        ASSERT_TRUE(peer.ReadUntil("ping_ack 7175617272796832"));
        EXPECT_TRUE(peer.Seen("header 3 :status: 200 name=5 kind=0"));
        EXPECT_EQ("hello from nghttpd", peer.Body(3));
        EXPECT_TRUE(peer.Seen("headers_end 3 malformed=0 kind=0"));

        // A request for a missing file: 404, and the server says goodbye when we do.
        Fields missing = request;
        missing[3].value = "/missing.txt";
        peer.Request(5, missing);
        ASSERT_TRUE(peer.ReadUntil("end_stream 5"));
        EXPECT_TRUE(peer.Seen("header 5 :status: 404 name=5 kind=0"));
        peer.Send(tav_h2_frame_new_goaway(tav_default_allocator(), 0, TAV_HTTP2_ERR_NO_ERROR, {}));
        peer.ReadUntil("goaway"); // nghttpd may close without answering
    }
    unlink((docroot + "/large.txt").c_str());
    unlink((docroot + "/small.txt").c_str());
    rmdir(docroot.c_str());
}

} // namespace
