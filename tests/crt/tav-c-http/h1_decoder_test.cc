// The HTTP/1.1 decoder on its own: events as a text log, malformed inputs, piecewise input,
// pipelined messages, the framing rules, and what its log shows of a refused header line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

extern "C" {
#include <tav/http/log_redaction.h>
#include <tav/http/private/h1_decoder.h>
}

namespace {

// Decodes messages and records every event as text.
class Decoder {
  public:
    // Wires the C callbacks to this object. Lambdas without captures convert to plain function
    // pointers, so each one gets the object back through user_data. That pointer is taken here, so
    // the object must stay at its address for as long as the decoder is used.
    explicit Decoder(bool requests) {
        tav_h1_decoder_params params{};
        params.alloc = tav_default_allocator();
        // A line such as "Content-Length: 3" has 17 bytes, so it already outgrows this initial
        // space when it arrives in pieces.
        params.scratch_space_initial_size = 16;
        params.is_decoding_requests = requests;
        params.user_data = this;
        // Headers are logged in the order of the events, so one that appears after the "F" of the
        // body is a trailer.
        params.vtable.on_header = [](const tav_h1_decoded_header *h, void *ud) {
            static_cast<Decoder *>(ud)->log += "H(" + Str(h->name_data) + "=" + Str(h->value_data) + ")";
            return 0;
        };
        // Body bytes are gathered outside the log, because the number of calls depends on how the
        // input was cut. Logging each call would give "abc" a different log in one piece than in
        // three. Only the end of the body leaves a mark, "F".
        params.vtable.on_body = [](const tav_byte_cursor *data, bool finished, void *ud) {
            auto *self = static_cast<Decoder *>(ud);
            self->body += Str(*data);
            if (finished)
                self->log += "F";
            return 0;
        };
        // The number of the method is logged beside its text: GET shows as "1,GET", while PATCH,
        // accepted without being a known method, shows as "0,PATCH".
        params.vtable.on_request =
            [](enum tav_http_method method, const tav_byte_cursor *m, const tav_byte_cursor *uri, void *ud) {
                static_cast<Decoder *>(ud)->log +=
                    "REQ(" + std::to_string(method) + "," + Str(*m) + "," + Str(*uri) + ")";
                return 0;
            };
        params.vtable.on_response = [](int status, void *ud) {
            static_cast<Decoder *>(ud)->log += "RES(" + std::to_string(status) + ")";
            return 0;
        };
        // Writes the gathered body into the log and empties it, so that the next message on the
        // same decoder starts afresh.
        params.vtable.on_done = [](void *ud) {
            auto *self = static_cast<Decoder *>(ud);
            self->log += "DONE[" + self->body + "]";
            self->body.clear();
            ++self->done;
            return 0;
        };
        decoder = tav_h1_decoder_new(&params);
    }
    ~Decoder() { tav_h1_decoder_destroy(decoder); }

    // A cursor is a pointer and a length without a terminating zero, so the length has to be
    // passed along.
    static std::string Str(tav_byte_cursor c) { return std::string(reinterpret_cast<const char *>(c.ptr), c.len); }

    // Feeds all of `input` in pieces of `piece` bytes; returns the error (0 on success).
    int Feed(const std::string &input, size_t piece = SIZE_MAX) {
        size_t offset = 0;
        // With the default piece size the minimum is the whole input, so one round is enough.
        // Empty input returns 0 without calling the decoder.
        while (offset < input.size()) {
            size_t len = std::min(piece, input.size() - offset);
            tav_byte_cursor cursor = tav_byte_cursor_from_array(input.data() + offset, len);
            // The decoder returns after each complete message and moves the cursor past what it
            // took. A piece that holds two messages, such as a 100 followed by a 200, therefore
            // needs another call for the rest.
            while (cursor.len > 0) {
                if (tav_h1_decode(decoder, &cursor))
                    return tav_last_error();
            }
            offset += len;
        }
        return 0;
    }

    // Public so that the tests can call the C functions on it directly; this object still creates
    // and destroys it.
    tav_h1_decoder *decoder = nullptr;
    std::string log;
    // Body bytes of the current message, empty again after each on_done.
    std::string body;
    // Number of messages completed so far.
    int done = 0;
};

// Pairs an input with what must come of it. For a refused input only the error code is compared,
// so events logged before the failure do not matter.
struct Case {
    const char *name;
    bool requests;
    std::string input;
    int error;       // 0: accepted
    std::string log; // expected log when accepted (empty: not checked)
};

class DecoderCases : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderCases, WholeAndByteAtATimeGiveTheSameResult) {
    const Case &c = GetParam();
    // Single bytes put a cut at every possible place, also between CR and LF, and pieces of seven
    // cut across tokens. Each size gets a fresh decoder, so no state is carried over from the run
    // before.
    for (size_t piece : {SIZE_MAX, static_cast<size_t>(1), static_cast<size_t>(7)}) {
        Decoder decoder(c.requests);
        int error = decoder.Feed(c.input, piece);
        EXPECT_EQ(error, c.error) << c.name << " piece " << piece << " log " << decoder.log;
        if (c.error == 0 && !c.log.empty()) {
            EXPECT_EQ(decoder.log, c.log) << c.name << " piece " << piece;
        }
    }
}

// The one error code that the refused rows of the table expect; the last test uses it too.
const int PE = TAV_ERROR_HTTP_PROTOCOL_ERROR;

// An empty body logs no "F", as "Content-Length: 0" shows. Chunked together with a length is
// refused in either order, yet a length of zero ahead of it passes. A 304 may state a length
// although no body follows, while a 204 may state only zero. Both overflow rows hold 2^64, one
// more than 64 bits can carry: 18446744073709551616 in decimal, and a 1 with sixteen zeros in
// hexadecimal. The chunk size 1A is 26, the length of the alphabet.
INSTANTIATE_TEST_SUITE_P(
    Messages,
    DecoderCases,
    ::testing::Values(
        Case{
            "status ok",
            false,
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
            0,
            "RES(200)H(Content-Length=3)FDONE[abc]"},
        Case{
            "empty phrase",
            false,
            "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n",
            0,
            "RES(200)H(Content-Length=0)DONE[]"},
        Case{"http/1.0 reply", false, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0, ""},
        Case{"no space after code", false, "HTTP/1.1 200\r\n\r\n", PE, ""},
        Case{"http/2 status", false, "HTTP/2 200 OK\r\n\r\n", PE, ""},
        Case{"two digit status", false, "HTTP/1.1 20 OK\r\n\r\n", PE, ""},
        Case{"four digit status", false, "HTTP/1.1 2000 OK\r\n\r\n", PE, ""},
        Case{"request", true, "GET /x?y HTTP/1.1\r\nHost: a\r\n\r\n", 0, "REQ(1,GET,/x?y)H(Host=a)DONE[]"},
        Case{"unknown method accepted", true, "PATCH / HTTP/1.1\r\n\r\n", 0, "REQ(0,PATCH,/)DONE[]"},
        Case{"request http/1.0", true, "GET / HTTP/1.0\r\n\r\n", PE, ""},
        Case{"double space", true, "GET  / HTTP/1.1\r\n\r\n", PE, ""},
        Case{"bad method", true, "G(T / HTTP/1.1\r\n\r\n", PE, ""},
        Case{"space before colon", false, "HTTP/1.1 204 No Content\r\nHost : x\r\n\r\n", PE, ""},
        Case{"missing colon", false, "HTTP/1.1 204 No Content\r\nHost x\r\n\r\n", PE, ""},
        Case{
            "value with colons",
            false,
            "HTTP/1.1 204 No Content\r\nX-A: b:c\r\nX-B:   \r\n\r\n",
            0,
            "RES(204)H(X-A=b:c)H(X-B=)DONE[]"},
        Case{
            "control byte in value",
            false,
            "HTTP/1.1 204 No Content\r\nX-A: b\x01"
            "c\r\n\r\n",
            PE,
            ""},
        Case{
            "gzip then chunked",
            false,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            0,
            "RES(200)H(Transfer-Encoding=gzip, chunked)FDONE[abc]"},
        Case{"chunked then gzip", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", PE, ""},
        Case{"chunked twice", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 0, ""},
        Case{"unknown coding", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: br\r\n\r\n", PE, ""},
        Case{
            "length and chunked",
            false,
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
            PE,
            ""},
        Case{
            "chunked and length",
            false,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
            PE,
            ""},
        Case{
            "zero length then chunked",
            false,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            0,
            ""},
        Case{
            "two different lengths",
            false,
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
            PE,
            ""},
        Case{"same length twice", false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 0, ""},
        Case{"signed length", false, "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", PE, ""},
        Case{"overflowing length", false, "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", PE, ""},
        Case{"204 with length", false, "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", PE, ""},
        Case{"204 with zero length", false, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 0, ""},
        Case{
            "304 with length",
            false,
            "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
            0,
            "RES(304)H(Content-Length=10)DONE[]"},
        Case{
            "chunk extension",
            false,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
            "chunked\r\n\r\n1A;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
            0,
            "RES(200)H(Transfer-Encoding=chunked)FDONE[abcdefghijklmnopqrstuvwxyz]"},
        Case{
            "lower-case chunk size",
            false,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
            0,
            ""},
        Case{"chunk size with space", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A \r\n", PE, ""},
        Case{
            "chunk size overflow",
            false,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
            PE,
            ""},
        Case{"empty chunk line", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", PE, ""},
        Case{"chunk without crlf", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", PE, ""},
        Case{
            "trailers",
            false,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Sum: 9\r\n\r\n",
            0,
            "RES(200)H(Transfer-Encoding=chunked)FH(X-Sum=9)DONE[ab]"},
        Case{"bare lf stays in line", false, "HTTP/1.1 200 OK\nX: y\r\n\r\n", PE, ""},
        Case{
            "informational then final",
            false,
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
            0,
            "RES(100)DONE[]RES(200)H(Content-Length=1)FDONE[z]"}),
    [](const ::testing::TestParamInfo<Case> &info) {
        // GoogleTest allows only letters, digits and underscores here, so "http/2 status" becomes
        // "http_2_status". Names must stay unique after this change: two rows that differ only in
        // punctuation would collide.
        std::string name;
        for (const char *p = info.param.name; *p; ++p)
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(H1Decoder, PipelinedResponsesStopAfterEachMessage) {
    Decoder decoder(false);
    const std::string input =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    tav_byte_cursor cursor = tav_byte_cursor_from_array(input.data(), input.size());
    // Called directly and not through Feed, whose loop would hide the stop between the two
    // messages.
    ASSERT_EQ(tav_h1_decode(decoder.decoder, &cursor), 0);
    EXPECT_EQ(decoder.done, 1);
    // Content-Length ends the first body after "ab", so the cursor is left exactly at the next
    // status line.
    EXPECT_EQ(Decoder::Str(cursor), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(tav_h1_decode(decoder.decoder, &cursor), 0);
    EXPECT_EQ(decoder.done, 2);
    EXPECT_EQ(cursor.len, 0u);
    EXPECT_EQ(decoder.log, "RES(200)H(Content-Length=2)FDONE[ab]RES(404)H(Content-Length=0)DONE[]");
}

TEST(H1Decoder, FailureLeavesTheInputAsItWas) {
    Decoder decoder(false);
    const std::string input = "HTTP/1.1 2x0 OK\r\n";
    tav_byte_cursor cursor = tav_byte_cursor_from_array(input.data(), input.size());
    EXPECT_EQ(tav_h1_decode(decoder.decoder, &cursor), -1);
    // A failed call must not move the cursor, not even past the bytes before the bad "x", so the
    // caller still holds the whole input.
    EXPECT_EQ(cursor.len, input.size());
}

TEST(H1Decoder, ResponseWithoutFramingRunsToTheClose) {
    Decoder decoder(false);
    // Neither a length nor chunked encoding is given, so only the close of the connection can end
    // this body. The decoder takes in bytes over several calls without reporting the message as
    // done.
    ASSERT_EQ(decoder.Feed("HTTP/1.0 200 OK\r\nServer: old\r\n\r\nall of "), 0);
    ASSERT_EQ(decoder.Feed("this"), 0);
    EXPECT_EQ(decoder.done, 0);
    EXPECT_TRUE(tav_h1_decoder_is_message_in_progress(decoder.decoder));
    // The caller reports the close, and that supplies the missing end: the final body event and
    // on_done both come from this call.
    ASSERT_EQ(tav_h1_decoder_finish_at_close(decoder.decoder), 0);
    EXPECT_EQ(decoder.log, "RES(200)H(Server=old)FDONE[all of this]");
    // A response cut short anywhere else is an error at the close.
    Decoder cut(false);
    // Only 3 of the 9 announced bytes arrive, so here the close means a truncated message and not
    // its end.
    ASSERT_EQ(cut.Feed("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), 0);
    EXPECT_EQ(tav_h1_decoder_finish_at_close(cut.decoder), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_CONNECTION_CLOSED);
    // Requests without framing have no body.
    Decoder request(true);
    // A client that waits for its answer does not close first, so a request cannot run to the
    // close. Without framing it is complete at the blank line.
    ASSERT_EQ(request.Feed("POST / HTTP/1.1\r\n\r\n"), 0);
    EXPECT_EQ(request.done, 1);
}

TEST(H1Decoder, HeadAndConnectResponsesIgnoreBodyHeaders) {
    Decoder head(false);
    // Set before any input, as for the answer to a HEAD request: 50 bytes are announced, none will
    // follow, and the message has to be done at the blank line.
    tav_h1_decoder_set_body_headers_ignored(head.decoder, true);
    ASSERT_EQ(head.Feed("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"), 0);
    EXPECT_EQ(head.done, 1);
    Decoder connect(false);
    // A successful answer to CONNECT has no body. Without this setting the response, which has no
    // framing, would run to the close and done would stay 0.
    tav_h1_decoder_set_response_to_connect(connect.decoder, true);
    ASSERT_EQ(connect.Feed("HTTP/1.1 200 Connection established\r\n\r\n"), 0);
    EXPECT_EQ(connect.done, 1);
    Decoder refused(false);
    tav_h1_decoder_set_response_to_connect(refused.decoder, true);
    // The setting affects only success. A proxy that refuses sends an ordinary response, so its
    // Content-Length counts and the body "no" is read.
    ASSERT_EQ(refused.Feed("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n\r\nno"), 0);
    EXPECT_EQ(refused.log, "RES(407)H(Content-Length=2)FDONE[no]");
}

TEST(H1Decoder, LinesAndHeaderBlocksHaveALimit) {
    Decoder line(false);
    // The value alone is as long as the limit, so the eight bytes of "X-Long: " push the line over
    // it.
    std::string longValue(TAV_H1_DECODER_MAX_LINE_SIZE, 'a');
    EXPECT_EQ(line.Feed("HTTP/1.1 200 OK\r\nX-Long: " + longValue + "\r\n\r\n", 4096), TAV_ERROR_HTTP_PROTOCOL_ERROR);
    Decoder block(false);
    std::string many = "HTTP/1.1 200 OK\r\n";
    // No line here is longer than 1008 bytes before its line end. It is the sum of 300 such lines,
    // more than 300,000 bytes, that has to be refused.
    std::string value(1000, 'b');
    for (int i = 0; i < 300; ++i)
        many += "X-H" + std::to_string(i) + ": " + value + "\r\n";
    EXPECT_EQ(block.Feed(many + "\r\n", 8192), TAV_ERROR_HTTP_PROTOCOL_ERROR);
    // Just under both limits is fine.
    Decoder fine(false);
    // "X-Long: " takes the eight bytes subtracted here, so the line without its CRLF is exactly as
    // long as the limit and must still pass. The 204 has no body, so the message is done at the
    // blank line.
    std::string almost(TAV_H1_DECODER_MAX_LINE_SIZE - 8, 'c');
    EXPECT_EQ(fine.Feed("HTTP/1.1 204 No Content\r\nX-Long: " + almost + "\r\n\r\n", 4096), 0);
    EXPECT_EQ(fine.done, 1);
}

// A line the decoder refuses still reaches its log, but never a byte of a secret header's value: not
// when a blank or a tab before the colon makes the name a bad token, not when the colon is missing,
// not when a folded line (one that begins with a blank or a tab) or a line of its own continues the
// value (even one whose first word a blank and a colon follow, as a name would be), in the header block
// or in the trailers, and not when a stray empty line ends a head early so that a header line is read
// as the next request or status line, or when a header line stands where a chunk's size is due. For
// every header whose value is secret, in a request and in a response, with the log kept at TRACE.
TEST(H1Decoder, RefusedLinesLeaveSecretValuesOutOfTheLog) {
    // Ends with the blank line that closes the head, so whatever a form appends stands where a
    // chunk size is expected.
    const char *const chunked = "Transfer-Encoding: chunked\r\n\r\n";
    // In `message`, "{S}" stands for the start line, "{N}" for the header's name and "{V}" for its value;
    // `shown` is what one line of the log must hold ("{N}" as in `message`).
    const struct {
        const char *form;
        std::string message;
        // Where the header's name can still be recognised, the log keeps the name and hides the
        // rest. Where the line cannot be tied to a header, its first word may itself be the
        // secret, so the log gives just its length or calls it a folded line.
        const char *shown;
    } forms[] = {
        {"blank before the colon", "{S}{N} : {V}\r\n\r\n", "Bad header is: '{N}: <redacted>'"},
        {"tab before the colon", "{S}{N}\t: {V}\r\n\r\n", "Bad header is: '{N}: <redacted>'"},
        {"no colon", "{S}{N} {V}\r\n\r\n", "Bad header is: '{N}: <redacted>'"},
        {"no colon but one in the value", "{S}{N} user:{V}\r\n\r\n", "Bad header is: '{N}: <redacted>'"},
        {"bad byte in the value", "{S}{N}: \x01{V}\r\n\r\n", "Bad header is: '{N}: <redacted>'"},
        {"folded value", "{S}{N}: Bearer\r\n {V}\r\n\r\n", "Bad header is a folded line, "},
        {"folded value after a tab, a colon in it",
         "{S}{N}: Basic\r\n\t{V}:pw\r\n\r\n",
         "Bad header is a folded line, "},
        {"folded value in the trailers",
         std::string("{S}") + chunked + "0\r\n{N}: Bearer\r\n {V}\r\n\r\n",
         "Bad header is a folded line, "},
        {"value continued on a line of its own", "{S}{N}: Bearer\r\n{V}\r\n\r\n", "bytes long, not shown."},
        {"value continued on a line of its own, a blank and a colon after it",
         "{S}{N}: Bearer\r\n{V} :x\r\n\r\n",
         "bytes long, not shown."},
        {"header line read as the next start line",
         "{S}Content-Length: 0\r\n\r\n{N}: {V}\r\n",
         "bytes long, not shown."},
        {"the same with a blank before the colon",
         "{S}Content-Length: 0\r\n\r\n{N} : {V}\r\n",
         "bytes long, not shown."},
        {"header line read as the start line after the trailers",
         std::string("{S}") + chunked + "0\r\n\r\n{N}: {V}\r\n",
         "bytes long, not shown."},
        {"header line in place of a chunk size",
         std::string("{S}") + chunked + "{N}: {V}\r\n",
         "bytes long, not shown."},
        {"header line after a chunk extension's mark",
         std::string("{S}") + chunked + ";{N}: {V}\r\n",
         "bytes long, not shown."},
    };
    const auto fill =
        [](std::string text, const std::string &start, const std::string &name, const std::string &value) {
            for (const auto &slot :
                 {std::make_pair("{S}", start), std::make_pair("{N}", name), std::make_pair("{V}", value)}) {
                // Each slot is three characters long, hence the 3 in the replacement. The search
                // starts again from the front every time, so a replacement must not contain its
                // own slot, or the loop would never end.
                for (size_t at = text.find(slot.first); at != std::string::npos; at = text.find(slot.first))
                    text.replace(at, 3, slot.second);
            }
            return text;
        };
    size_t count = 0;
    // The names come from the library's own list, so a header added there is covered here without
    // a change to the test.
    const char *const *names = tav_http_secret_header_names(&count);
    // With an empty list the loops below would not run, and the test would pass without having
    // checked anything.
    ASSERT_GT(count, 0u);
    int serial = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = names[i];
        for (const auto &form : forms) {
            for (bool requests : {true, false}) {
                // The serial number makes each value unique, starting with "v4lue-1-never-logged",
                // so a value found in the log belongs to the very case that is named in the
                // failure.
                const std::string value = "v4lue-" + std::to_string(++serial) + "-never-logged";
                // Both start lines carry their own CRLF, so the text that follows "{S}" in a form
                // begins a new line.
                const std::string start = requests ? "GET / HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n";
                const std::string where = name + ", " + form.form + (requests ? ", request" : ", response");
                // Declared ahead of the decoder, so that it is in place before the decoder can log
                // anything and is destroyed after it.
                quarry_test::LogCapture log;
                Decoder decoder(requests);
                // Each form has to be refused, since an accepted line would say nothing about how
                // refusals are logged. Some forms begin with a complete message; Feed then carries
                // on to the line after it, and the refusal falls there.
                EXPECT_EQ(decoder.Feed(fill(form.message, start, name, value)), PE) << where;
                const std::string text = log.Text();
                // Searches everything captured, not just the line about the bad header, so a value
                // that slips out through another log line also fails the test.
                EXPECT_EQ(text.find(value), std::string::npos) << where << "\n" << text;
                // The refused line was logged all the same.
                EXPECT_TRUE(log.Contains(fill(form.shown, start, name, value))) << where << "\n" << text;
            }
        }
    }
}

} // namespace
