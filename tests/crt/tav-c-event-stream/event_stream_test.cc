// Event-stream messages: byte-exact building, every header type through encode and decode, each
// corruption reported with its code, the size limits and the builders' checks.
#include "event_stream_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace es_test;

namespace {

// Fixture around one header list. A test adds headers to `headers_` and Build encodes whatever is
// there at that moment; the list is created before the test and released after it.
class EventStreamMessage : public ::testing::Test {
  protected:
    // A failure here is fatal, so GoogleTest skips the test body instead of running it on an
    // unusable list.
    void SetUp() override { ASSERT_EQ(0, tav_event_stream_headers_list_init(&headers_, alloc_)); }
    void TearDown() override { tav_event_stream_headers_list_cleanup(&headers_); }

    std::vector<uint8_t> Build(const std::string &payload) {
        tav_byte_buf p = tav_byte_buf_from_array(payload.data(), payload.size());
        tav_event_stream_message msg;
        // EXPECT and not ASSERT, because a fatal assertion can stand only in a function that
        // returns void.
        EXPECT_EQ(0, tav_event_stream_message_init(&msg, alloc_, &headers_, &p));
        // Copied out while the message still owns its buffer; the clean-up on the next line ends
        // that.
        std::vector<uint8_t> out(msg.message_buffer.buffer, msg.message_buffer.buffer + msg.message_buffer.len);
        tav_event_stream_message_clean_up(&msg);
        return out;
    }

    tav_allocator *alloc_ = tav_default_allocator();
    tav_array_list headers_;
};

TEST_F(EventStreamMessage, EmptyMessageIsSixteenKnownBytes) {
    tav_event_stream_message msg;
    // Null for both headers and payload is accepted and means none.
    ASSERT_EQ(0, tav_event_stream_message_init(&msg, alloc_, nullptr, nullptr));
    // Total length 0x10, headers length 0, prelude checksum 05c248eb, message checksum 7d98c8ff:
    // four big-endian words and nothing between them.
    EXPECT_EQ("000000100000000005c248eb7d98c8ff", Hex(msg.message_buffer.buffer, msg.message_buffer.len));
    EXPECT_EQ(16u, msg.message_buffer.capacity);
    EXPECT_EQ(16u, tav_event_stream_message_total_length(&msg));
    EXPECT_EQ(0u, tav_event_stream_message_headers_len(&msg));
    EXPECT_EQ(0u, tav_event_stream_message_payload_len(&msg));
    // The message checksum runs over the 12 bytes before it, the prelude checksum included.
    EXPECT_EQ(tav_checksums_crc32(msg.message_buffer.buffer, 12, 0), tav_event_stream_message_message_crc(&msg));
    tav_event_stream_message_clean_up(&msg);
}

TEST_F(EventStreamMessage, BuildsAndReadsKnownBytes) {
    ASSERT_EQ(0, tav_event_stream_add_string_header(&headers_, ":event-type", 11, "Records", 7, 0));
    ASSERT_EQ(0, tav_event_stream_add_int32_header(&headers_, "n", 1, -2));
    // Total 0x34 = 52 and headers 0x1d = 29. The string header takes 1 + 11 + 1 + 2 + 7 = 22 bytes
    // and the int32 header 1 + 1 + 1 + 4 = 7; with 7 bytes of payload and 16 of framing that makes
    // 52.
    const char *expected =
        "000000340000001d5285adf60b3a6576656e742d747970650700075265636f726473016e04fffffffe7b2261223a"
        "317d9fbd351d";
    auto bytes = Build("{\"a\":1}");
    EXPECT_EQ(expected, Hex(bytes));

    tav_byte_buf buf = BufOver(bytes);
    tav_event_stream_message msg;
    ASSERT_EQ(0, tav_event_stream_message_from_buffer(&msg, alloc_, &buf));
    EXPECT_EQ(bytes.data(), tav_event_stream_message_buffer(&msg)); // refers, does not copy
    EXPECT_EQ(
        "{\"a\":1}",
        std::string(
            reinterpret_cast<const char *>(tav_event_stream_message_payload(&msg)),
            tav_event_stream_message_payload_len(&msg)));
    tav_event_stream_message copy;
    ASSERT_EQ(0, tav_event_stream_message_from_buffer_copy(&copy, alloc_, &buf));
    // A different address with equal bytes shows a real copy, where the message above refers to
    // `bytes` and needs it to stay alive.
    EXPECT_NE(bytes.data(), tav_event_stream_message_buffer(&copy));
    EXPECT_EQ(expected, Hex(copy.message_buffer.buffer, copy.message_buffer.len));
    tav_event_stream_message_clean_up(&copy);
    tav_event_stream_message_clean_up(&msg);
}

TEST_F(EventStreamMessage, EveryHeaderTypeRoundTrips) {
    const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t blob[3] = {0x00, 0xff, 0x7f};
    ASSERT_EQ(0, tav_event_stream_add_bool_header(&headers_, "t", 1, 1));
    ASSERT_EQ(0, tav_event_stream_add_bool_header(&headers_, "f", 1, 0));
    // 0x80 is the smallest signed byte and must come back as -128, not 128.
    ASSERT_EQ(0, tav_event_stream_add_byte_header(&headers_, "b", 1, static_cast<int8_t>(0x80)));
    ASSERT_EQ(0, tav_event_stream_add_int16_header(&headers_, "s", 1, -300));
    ASSERT_EQ(0, tav_event_stream_add_int32_header(&headers_, "i", 1, -2));
    // On the wire 80 00 00 00 00 00 00 05: the top bit and the low byte are both set, so a lost
    // sign or a wrong byte order changes the result.
    ASSERT_EQ(0, tav_event_stream_add_int64_header(&headers_, "l", 1, INT64_MIN + 5));
    ASSERT_EQ(0, tav_event_stream_add_timestamp_header(&headers_, "ts", 2, 1700000000123LL));
    ASSERT_EQ(0, tav_event_stream_add_uuid_header(&headers_, "u", 1, uuid));
    // A zero byte in the data shows that the value goes by its length and not up to a terminator.
    ASSERT_EQ(0, tav_event_stream_add_bytebuf_header(&headers_, "bb", 2, blob, 3, 1));
    blob[0] = 0x55; // the copy above is not affected
    ASSERT_EQ(
        0,
        tav_event_stream_add_string_header_by_cursor(
            &headers_, tav_byte_cursor_from_c_str("str"), tav_byte_cursor_from_c_str("value")));
    ASSERT_EQ(0, tav_event_stream_add_string_header(&headers_, "e", 1, "", 0, 1));

    auto bytes = Build("payload");
    tav_byte_buf buf = BufOver(bytes);
    tav_event_stream_message msg;
    ASSERT_EQ(0, tav_event_stream_message_from_buffer(&msg, alloc_, &buf));
    tav_array_list read;
    ASSERT_EQ(0, tav_event_stream_headers_list_init(&read, alloc_));
    ASSERT_EQ(0, tav_event_stream_message_headers(&msg, &read));
    ASSERT_EQ(11u, tav_array_list_length(&read));

    // Headers come back in the order they were added, so index 0 is "t" and index 10 is "e". The
    // pointer leads into the list's own storage and must not be used after the list is cleaned up.
    auto at = [&](size_t i) {
        tav_event_stream_header_value_pair *h = nullptr;
        tav_array_list_get_at_ptr(&read, reinterpret_cast<void **>(&h), i);
        return h;
    };
    auto name = [](tav_event_stream_header_value_pair *h) {
        tav_byte_buf n = tav_event_stream_header_name(h);
        return std::string(reinterpret_cast<char *>(n.buffer), n.len);
    };
    EXPECT_EQ(TAV_EVENT_STREAM_HEADER_BOOL_TRUE, at(0)->header_value_type);
    EXPECT_TRUE(tav_event_stream_header_value_as_bool(at(0)));
    // A bool carries its value in the type, so there are no value bytes at all.
    EXPECT_EQ(0, tav_event_stream_header_value_length(at(0)));
    EXPECT_EQ(TAV_EVENT_STREAM_HEADER_BOOL_FALSE, at(1)->header_value_type);
    EXPECT_FALSE(tav_event_stream_header_value_as_bool(at(1)));
    EXPECT_EQ(-128, tav_event_stream_header_value_as_byte(at(2)));
    EXPECT_EQ(-300, tav_event_stream_header_value_as_int16(at(3)));
    EXPECT_EQ(-2, tav_event_stream_header_value_as_int32(at(4)));
    EXPECT_EQ("fffffffe", Hex(at(4)->header_value.static_val, 4)); // kept in wire order
    EXPECT_EQ(INT64_MIN + 5, tav_event_stream_header_value_as_int64(at(5)));
    EXPECT_EQ("ts", name(at(6)));
    EXPECT_EQ(1700000000123LL, tav_event_stream_header_value_as_timestamp(at(6)));
    tav_byte_buf u = tav_event_stream_header_value_as_uuid(at(7));
    EXPECT_EQ(0, memcmp(uuid, u.buffer, 16));
    tav_byte_buf bb = tav_event_stream_header_value_as_bytebuf(at(8));
    EXPECT_EQ("00ff7f", Hex(bb.buffer, bb.len));
    EXPECT_EQ(0, at(8)->value_owned); // read records refer into the message
    EXPECT_GE(bb.buffer, bytes.data());
    EXPECT_LT(bb.buffer, bytes.data() + bytes.size());
    tav_byte_buf s = tav_event_stream_header_value_as_string(at(9));
    EXPECT_EQ("str", name(at(9)));
    EXPECT_EQ("value", std::string(reinterpret_cast<char *>(s.buffer), s.len));
    // An empty string keeps its place in the list, with length 0.
    EXPECT_EQ(0, tav_event_stream_header_value_length(at(10)));

    tav_event_stream_headers_list_cleanup(&read);
    tav_event_stream_message_clean_up(&msg);
}

TEST_F(EventStreamMessage, EachCorruptionHasItsCode) {
    ASSERT_EQ(0, tav_event_stream_add_string_header(&headers_, "k", 1, "v", 1, 0));
    const auto good = Build("payload!");
    struct Case {
        const char *what;
        // Offset of the byte whose lowest bit is flipped. Bytes 0-3 hold the total length, 4-7 the
        // headers length, 8-11 the prelude checksum; the header block starts at 12.
        size_t byte;
        int code;
    };
    // 16 bytes of framing, 6 of header and 8 of payload: 30. Flipping byte 3 turns the total from
    // 30 to 31, which is reported as a length mismatch although the prelude checksum no longer
    // fits either, so the length is compared first.
    const size_t n = good.size();
    const Case cases[] = {
        {"total length", 3, TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH},
        {"headers length", 7, TAV_ERROR_EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE},
        {"prelude crc", 9, TAV_ERROR_EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE},
        {"header byte", 13, TAV_ERROR_EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE},
        {"payload", n - 6, TAV_ERROR_EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE},
        {"message crc", n - 1, TAV_ERROR_EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case, so that one flipped bit is the sole difference from the
        // valid message.
        auto bad = good;
        bad[c.byte] ^= 0x01;
        tav_byte_buf buf = BufOver(bad);
        tav_event_stream_message msg;
        EXPECT_EQ(-1, tav_event_stream_message_from_buffer(&msg, alloc_, &buf)) << c.what;
        EXPECT_EQ(c.code, tav_last_error()) << c.what;
    }

    // Lengths that disagree with the buffer.
    auto shorter = std::vector<uint8_t>(good.begin(), good.begin() + 15);
    tav_byte_buf buf = BufOver(shorter);
    tav_event_stream_message msg;
    EXPECT_EQ(-1, tav_event_stream_message_from_buffer(&msg, alloc_, &buf));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH, tav_last_error());
    // The buffer has to be exactly as long as the message says; a trailing byte is refused, not
    // ignored.
    auto longer = RawMessage({}, std::string(84, 'x')); // total 100
    longer.push_back(0);                                // buffer 101
    buf = BufOver(longer);
    EXPECT_EQ(-1, tav_event_stream_message_from_buffer(&msg, alloc_, &buf));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH, tav_last_error());

    // Both checksums right, but the headers length runs past the message: the message is left empty.
    auto lying = RawMessage({}, "abcdefgh", 24, 24 - 15);
    buf = BufOver(lying);
    EXPECT_EQ(-1, tav_event_stream_message_from_buffer(&msg, alloc_, &buf));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, tav_last_error());
    // After this failure the message holds no pointer into the caller's buffer.
    EXPECT_EQ(0u, msg.message_buffer.len);
    EXPECT_EQ(nullptr, msg.message_buffer.buffer);
}

TEST_F(EventStreamMessage, SizeLimits) {
    // A header block of exactly 128 KiB: three string headers of 32772 bytes and one of 32756.
    const std::string big(32767, 'v');
    for (const char *n : {"a", "b", "c"}) {
        // 1 + 1 + 1 + 2 + 32767 = 32772 bytes each, with the longest value a string header may
        // have. Three of them come to 98316, and the 32756 of "d" fill the block to 131072.
        ASSERT_EQ(0, tav_event_stream_add_string_header(&headers_, n, 1, big.data(), 32767, 0));
    }
    ASSERT_EQ(0, tav_event_stream_add_string_header(&headers_, "d", 1, big.data(), 32751, 0));
    ASSERT_EQ(131072u, tav_event_stream_compute_headers_required_buffer_len(&headers_));
    tav_event_stream_message msg;
    ASSERT_EQ(0, tav_event_stream_message_init(&msg, alloc_, &headers_, nullptr));
    tav_event_stream_message_clean_up(&msg);
    // Adding still succeeds: the size of the whole block is checked when the message is built, not
    // while the list grows.
    ASSERT_EQ(0, tav_event_stream_add_bool_header(&headers_, "e", 1, 1)); // 3 bytes more
    EXPECT_EQ(-1, tav_event_stream_message_init(&msg, alloc_, &headers_, nullptr));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED, tav_last_error());

    // A message of exactly 16 MiB, then one byte more.
    std::vector<uint8_t> payload(16777216 - 16, 'p');
    tav_byte_buf p = tav_byte_buf_from_array(payload.data(), payload.size());
    ASSERT_EQ(0, tav_event_stream_message_init(&msg, alloc_, nullptr, &p));
    EXPECT_EQ(16777216u, tav_event_stream_message_total_length(&msg));
    tav_event_stream_message_clean_up(&msg);
    payload.push_back('p');
    // The view is taken again because push_back may have moved the vector's storage.
    p = tav_byte_buf_from_array(payload.data(), payload.size());
    EXPECT_EQ(-1, tav_event_stream_message_init(&msg, alloc_, nullptr, &p));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED, tav_last_error());
}

TEST_F(EventStreamMessage, BuilderChecks) {
    const std::string n127(127, 'n');
    const std::string n128(128, 'n');
    const std::string v32767(32767, 'v');
    const std::string v32768(32768, 'v');
    // 127 is the longest name accepted, through the cursor variant here and the pointer variant
    // below alike.
    EXPECT_EQ(0, tav_event_stream_add_int32_header_by_cursor(&headers_, tav_byte_cursor_from_c_str(n127.c_str()), 1));
    EXPECT_EQ(-1, tav_event_stream_add_int32_header_by_cursor(&headers_, tav_byte_cursor_from_c_str(n128.c_str()), 1));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, tav_last_error());
    EXPECT_EQ(-1, tav_event_stream_add_bool_header(&headers_, n128.c_str(), 128, 1));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, tav_last_error());
    // The value limit is 32767 for strings and byte buffers, on the building side as on the
    // reading side.
    EXPECT_EQ(0, tav_event_stream_add_string_header(&headers_, "s", 1, v32767.data(), 32767, 1));
    EXPECT_EQ(-1, tav_event_stream_add_string_header(&headers_, "s", 1, v32768.data(), 32768, 1));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, tav_last_error());
    EXPECT_EQ(
        -1,
        tav_event_stream_add_byte_buf_header_by_cursor(
            &headers_, tav_byte_cursor_from_c_str("b"), tav_byte_cursor_from_c_str(v32768.c_str())));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, tav_last_error());
    // A uuid of 15 bytes is refused, not padded.
    EXPECT_EQ(
        -1,
        tav_event_stream_add_uuid_header_by_cursor(
            &headers_, tav_byte_cursor_from_c_str("u"), tav_byte_cursor_from_array("0123456789abcde", 15)));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, tav_last_error());
    // The 127-byte name and the 32767-byte string; the refused calls left nothing behind in the
    // list.
    EXPECT_EQ(2u, tav_array_list_length(&headers_));

    // A prepared record added by value gets its own copy of the bytes.
    std::string value = "abc";
    auto rec = tav_event_stream_create_string_header(
        tav_byte_cursor_from_c_str("r"), tav_byte_cursor_from_array(value.data(), value.size()));
    ASSERT_EQ(0, tav_event_stream_add_header(&headers_, &rec));
    // Changes the caller's bytes after the add. A record that merely referred to them would now
    // read "Xbc".
    value[0] = 'X';
    tav_event_stream_header_value_pair *added = nullptr;
    // Index 2 is the third entry, after the two accepted above.
    tav_array_list_get_at_ptr(&headers_, reinterpret_cast<void **>(&added), 2);
    EXPECT_EQ(1, added->value_owned);
    tav_byte_buf s = tav_event_stream_header_value_as_string(added);
    EXPECT_EQ("abc", std::string(reinterpret_cast<char *>(s.buffer), s.len));
    // A record can be made and read without any list.
    auto i32 = tav_event_stream_create_int32_header(tav_byte_cursor_from_c_str("i"), -2);
    EXPECT_EQ(-2, tav_event_stream_header_value_as_int32(&i32));
}

TEST_F(EventStreamMessage, HeaderBlockDecodeErrors) {
    struct Case {
        const char *what;
        std::string block_hex;
        int code;
        // Headers expected in the list after the failure. Those decoded before the bad one stay:
        // in "string longer than the block" the bool "a" is kept, then "b" claims 5 bytes where 3
        // are left.
        size_t appended_before;
    };
    // "0161078000" claims 32768 bytes and has none after the length, yet the code is the one for
    // the limit: the limit is checked before the bytes left. With a permitted length, missing
    // bytes give the length mismatch code, as in "int32 cut short".
    const Case cases[] = {
        {"name length 128", "80", TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, 0},
        {"name cut short", "0561626364", TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH, 0},
        {"missing type", "0161", TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH, 0},
        {"type 10", "01610a", TAV_ERROR_EVENT_STREAM_MESSAGE_UNKNOWN_HEADER_TYPE, 0},
        {"int32 cut short", "01610400", TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH, 0},
        {"string longer than the block",
         "016100"
         "0162070005616263",
         TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH,
         1},
        {"string of 32768", "0161078000", TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, 0},
    };
    for (const auto &c : cases) {
        tav_array_list list;
        ASSERT_EQ(0, tav_event_stream_headers_list_init(&list, alloc_));
        auto block = Unhex(c.block_hex);
        // The block goes in without prelude or checksums, so the header parser is tested by
        // itself.
        EXPECT_EQ(-1, tav_event_stream_read_headers_from_buffer(&list, block.data(), block.size())) << c.what;
        EXPECT_EQ(c.code, tav_last_error()) << c.what;
        EXPECT_EQ(c.appended_before, tav_array_list_length(&list)) << c.what;
        tav_event_stream_headers_list_cleanup(&list);
    }
    tav_array_list list;
    ASSERT_EQ(0, tav_event_stream_headers_list_init(&list, alloc_));
    // One byte over 128 KiB. The code is the one for size, not one for any header inside the
    // block.
    std::vector<uint8_t> huge(131073);
    EXPECT_EQ(-1, tav_event_stream_read_headers_from_buffer(&list, huge.data(), huge.size()));
    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED, tav_last_error());
    tav_event_stream_headers_list_cleanup(&list);
}

} // namespace

namespace {

std::string Dump(const tav_event_stream_message &msg) {
    char *text = nullptr;
    size_t size = 0;
    // Collects the dump in memory. The stream allocates and grows `text` itself.
    FILE *f = open_memstream(&text, &size);
    EXPECT_EQ(0, tav_event_stream_message_to_debug_str(f, &msg));
    // `text` and `size` are guaranteed to be up to date only after a flush or close, so the stream
    // is closed before they are read. The buffer then belongs to the caller, who copies it and
    // frees it.
    fclose(f);
    std::string out(text, size);
    free(text);
    return out;
}

TEST(EventStreamDebugDump, LayoutWithAndWithoutHeaders) {
    tav_event_stream_message msg;
    ASSERT_EQ(0, tav_event_stream_message_init(&msg, tav_default_allocator(), nullptr, nullptr));
    // The checksums are printed in decimal: 96618731 is 0x05c248eb and 2107164927 is 0x7d98c8ff,
    // the values of the known 16-byte message. The whole text is compared, so any change in
    // spacing fails here.
    EXPECT_EQ(
        "{\n  \"total_length\": 16,\n  \"headers_length\": 0,\n  \"prelude_crc\": 96618731,\n"
        "  \"headers\": [  ],\n  \"payload\": \"\",\n  \"message_crc\": 2107164927\n}\n",
        Dump(msg));
    tav_event_stream_message_clean_up(&msg);

    tav_array_list headers;
    tav_event_stream_headers_list_init(&headers, tav_default_allocator());
    tav_event_stream_add_string_header(&headers, "s", 1, "hi", 2, 0);
    tav_event_stream_add_int64_header(&headers, "n", 1, -5);
    const std::string payload = "abc";
    tav_byte_buf p = tav_byte_buf_from_array(payload.data(), payload.size());
    ASSERT_EQ(0, tav_event_stream_message_init(&msg, tav_default_allocator(), &headers, &p));
    const std::string dump = Dump(msg);
    // String values and the payload appear in base64, "aGk=" for "hi" and "YWJj" for "abc", while
    // integers are printed as plain numbers. Searching for this part leaves the lengths and
    // checksums around it open.
    EXPECT_NE(
        std::string::npos,
        dump.find("  \"headers\": [    {\n      \"name\": \"s\",\n      \"type\": 7,\n"
                  "      \"value\": \"aGk=\"\n    },\n    {\n      \"name\": \"n\",\n"
                  "      \"type\": 5,\n      \"value\": -5\n    }\n  ],\n"
                  "  \"payload\": \"YWJj\",\n"))
        << dump;
    tav_event_stream_message_clean_up(&msg);
    tav_event_stream_headers_list_cleanup(&headers);
}

} // namespace
