// Input streams over cursors and files, and PEM sanitising and parsing.
#include "io_test_support.h"

#include <cstdio>
#include <string>

extern "C" {
#include <tav/io/pem.h>
#include <tav/io/stream.h>
}

namespace {

TEST(InputStream, CursorReadsInPiecesAndSeeksWithinBounds) {
    const char data[] = "0123456789";
    tav_byte_cursor cursor = tav_byte_cursor_from_array(data, 10);
    tav_input_stream *stream = tav_input_stream_new_from_cursor(tav_default_allocator(), &cursor);
    uint8_t storage[4];
    tav_stream_status status{};
    size_t sizes[] = {4, 4, 2};
    std::string all;
    for (size_t expected : sizes) {
        tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, sizeof(storage));
        ASSERT_EQ(tav_input_stream_read(stream, &buf), 0);
        EXPECT_EQ(buf.len, expected);
        all.append(reinterpret_cast<char *>(storage), buf.len);
        tav_input_stream_get_status(stream, &status);
        EXPECT_EQ(status.end_of_stream, expected == 2);
    }
    EXPECT_EQ(all, "0123456789");
    // A full buffer returns at once.
    tav_byte_buf full = tav_byte_buf_from_array(storage, sizeof(storage));
    EXPECT_EQ(tav_input_stream_read(stream, &full), 0);
    EXPECT_EQ(full.len, sizeof(storage));

    struct Seek {
        int64_t offset;
        tav_stream_seek_basis basis;
        int result;
        int error;
    } seeks[] = {
        {10, TAV_STREAM_SEEK_BEGIN, 0, 0},
        {11, TAV_STREAM_SEEK_BEGIN, -1, TAV_IO_STREAM_INVALID_SEEK_POSITION},
        {1, TAV_STREAM_SEEK_END, -1, TAV_IO_STREAM_INVALID_SEEK_POSITION},
        {INT64_MIN, TAV_STREAM_SEEK_END, -1, TAV_IO_STREAM_INVALID_SEEK_POSITION},
        {0, static_cast<tav_stream_seek_basis>(1), -1, TAV_ERROR_INVALID_ARGUMENT},
        {-10, TAV_STREAM_SEEK_END, 0, 0},
    };
    for (const Seek &s : seeks) {
        EXPECT_EQ(tav_input_stream_seek(stream, s.offset, s.basis), s.result) << s.offset;
        if (s.result != 0) {
            EXPECT_EQ(tav_last_error(), s.error);
        }
    }
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    ASSERT_EQ(tav_input_stream_read(stream, &buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(storage), buf.len), "0123");
    int64_t length = 0;
    EXPECT_EQ(tav_input_stream_get_length(stream, &length), 0);
    EXPECT_EQ(length, 10);
    tav_input_stream_release(stream);
}

TEST(InputStream, FileStreamsSeekFromTheEndAndOpenFilesStayOpen) {
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    fputs("abcdef", file);
    fflush(file);
    tav_input_stream *stream = tav_input_stream_new_from_open_file(tav_default_allocator(), file);
    ASSERT_EQ(tav_input_stream_seek(stream, -2, TAV_STREAM_SEEK_END), 0);
    uint8_t storage[8];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    ASSERT_EQ(tav_input_stream_read(stream, &buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(storage), buf.len), "ef");
    int64_t length = 0;
    EXPECT_EQ(tav_input_stream_get_length(stream, &length), 0);
    EXPECT_EQ(length, 6);
    tav_input_stream_release(stream);
    EXPECT_EQ(fseek(file, 0, SEEK_SET), 0); // still open
    fclose(file);

    EXPECT_EQ(tav_input_stream_new_from_file(tav_default_allocator(), "/nonexistent/dir/file"), nullptr);
    EXPECT_NE(tav_last_error(), 0);
}

const char *kCertA = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----";
const char *kCertB = "-----BEGIN CERTIFICATE-----\nAwQF\n-----END CERTIFICATE-----";

TEST(Pem, SanitiseKeepsOnlyTheBlocks) {
    std::string text = std::string("comment\n") + kCertA + "\n# between\nattr: x\n" + kCertB + "\ntrailing";
    tav_byte_buf buf;
    tav_byte_buf_init_copy_from_cursor(
        &buf, tav_default_allocator(), tav_byte_cursor_from_array(text.data(), text.size()));
    ASSERT_EQ(tav_sanitize_pem(&buf, tav_default_allocator()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.buffer), buf.len), std::string(kCertA) + "\n" + kCertB + "\n");
    tav_byte_buf_clean_up(&buf);

    tav_byte_buf empty{};
    empty.allocator = tav_default_allocator();
    EXPECT_EQ(tav_sanitize_pem(&empty, tav_default_allocator()), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
}

TEST(Pem, ParsesTypedObjectsAndRefusesBrokenText) {
    std::string two = std::string(kCertA) + "\r\n  \n" +
                      "-----BEGIN RSA PRIVATE KEY-----  \nBgcI\r\n-----END RSA PRIVATE KEY-----\n" +
                      "-----BEGIN MY LABEL-----\nCQoL\n-----END MY LABEL-----\n";
    tav_array_list objects;
    ASSERT_EQ(
        tav_pem_objects_init_from_file_contents(
            &objects, tav_default_allocator(), tav_byte_cursor_from_array(two.data(), two.size())),
        0);
    ASSERT_EQ(tav_array_list_length(&objects), 3u);
    tav_pem_object *object = nullptr;
    tav_array_list_get_at_ptr(&objects, reinterpret_cast<void **>(&object), 0);
    EXPECT_EQ(object->type, TAV_PEM_TYPE_X509);
    EXPECT_EQ(
        std::string(reinterpret_cast<char *>(object->data.buffer), object->data.len), std::string("\x00\x01\x02", 3));
    tav_array_list_get_at_ptr(&objects, reinterpret_cast<void **>(&object), 1);
    EXPECT_EQ(object->type, TAV_PEM_TYPE_PRIVATE_RSA_PKCS1);
    tav_array_list_get_at_ptr(&objects, reinterpret_cast<void **>(&object), 2);
    EXPECT_EQ(object->type, TAV_PEM_TYPE_UNKNOWN);
    EXPECT_STREQ(tav_string_c_str(object->type_string), "MY LABEL");
    tav_pem_objects_clean_up(&objects);

    // A bad begin line after a good block keeps the good block; as the first block it fails.
    std::string later_bad = std::string(kCertA) + "\n-----BEGIN CERTIFICATE\nAAEC\n-----END CERTIFICATE-----\n";
    ASSERT_EQ(
        tav_pem_objects_init_from_file_contents(
            &objects, tav_default_allocator(), tav_byte_cursor_from_array(later_bad.data(), later_bad.size())),
        0);
    EXPECT_EQ(tav_array_list_length(&objects), 1u);
    tav_pem_objects_clean_up(&objects);
    for (std::string bad :
         {std::string("-----BEGIN CERTIFICATE\nAAEC\n-----END CERTIFICATE-----\n"),
          std::string("-----BEGIN CERTIFICATE-----\nAAEC\n"),
          std::string("no pem at all"),
          std::string("-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n")}) {
        EXPECT_EQ(
            tav_pem_objects_init_from_file_contents(
                &objects, tav_default_allocator(), tav_byte_cursor_from_array(bad.data(), bad.size())),
            -1)
            << bad;
        EXPECT_EQ(tav_last_error(), TAV_ERROR_PEM_MALFORMED);
    }
}

TEST(IoLibrary, ErrorTableIsCompleteAndTextsAreExact) {
    EXPECT_STREQ(
        tav_error_debug_str(TAV_IO_STREAM_READ_FAILED),
        "tav-c-io: TAV_IO_STREAM_READ_FAILED, Stream failed to read from the underlying io source");
    EXPECT_EQ(TAV_ERROR_PKCS11_CKR_CANCEL, 0x436);
    EXPECT_STREQ(tav_error_name(0x436), "TAV_ERROR_PKCS11_CKR_CANCEL");
    EXPECT_STREQ(tav_error_name(0x492), "TAV_ERROR_PKCS11_CKR_FUNCTION_REJECTED");
    EXPECT_EQ(TAV_ERROR_PEM_MALFORMED, 0x49B);
    for (int code = 0x400; code <= 0x49B; ++code) {
        EXPECT_STRNE(tav_error_lib_name(code), "") << code;
        EXPECT_STREQ(tav_error_lib_name(code), "tav-c-io") << code;
    }
    EXPECT_STREQ(tav_log_subject_name(TAV_LS_IO_PEM), "pem");
    EXPECT_STREQ(tav_log_subject_name(TAV_LS_IO_CHANNEL_BOOTSTRAP), "channel-bootstrap");
}

} // namespace
