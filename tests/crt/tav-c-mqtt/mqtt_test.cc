// MQTT topic, filter and UTF-8 rules; library start-up and its fatal assertion.
#include <tav/mqtt/mqtt.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs tables of byte strings through the topic, filter and text validators, then takes the
// library through start-up and clean-up. Cur passes the length explicitly, so a zero byte inside a
// text stays part of it. The table tests call no start-up, while the library test is one ordered
// sequence over process-wide state.
tav_byte_cursor Cur(const std::string &s) {
    return tav_byte_cursor_from_array(s.data(), s.size());
}

TEST(MqttTopics, TopicsAndFilters) {
    struct Case {
        std::string text;
        bool topic;
        bool filter;
    };
    // Wildcards split the two answers: + and # may stand in a filter but not in a topic. Each must
    // fill a whole level, so a+/b fails, and # must be the last level, so a/#/ fails on the empty
    // level after it.
    const Case cases[] = {
        {"a/b", true, true},
        {"a//b", true, true},
        {"/", true, true},
        {"a/", true, true},
        {"a/+", false, true},
        {"a/+/c", false, true},
        {"+", false, true},
        {"#", false, true},
        {"a/#", false, true},
        {"+/+", false, true},
        {"a/#/b", false, false},
        {"a/#/", false, false},
        {"a/b#", false, false},
        {"a+/b", false, false},
        {"", false, false},
        {std::string(65535, 'a'), true, true},
        {std::string(65536, 'a'), false, false},
        {std::string("a\0b", 3), false, false},
        {"caf\xc3\xa9", true, true},
        {"x\xc2\x85y", false, false}, // U+0085
        {"\xc3\x28", false, false},   // malformed
    };
    for (const auto &c : cases) {
        tav_byte_cursor cur = Cur(c.text);
        EXPECT_EQ(c.topic, tav_mqtt_is_valid_topic(&cur)) << c.text.substr(0, 20);
        EXPECT_EQ(c.filter, tav_mqtt_is_valid_topic_filter(&cur)) << c.text.substr(0, 20);
    }
    // A null cursor and a cursor without data are answered with false.
    EXPECT_FALSE(tav_mqtt_is_valid_topic(nullptr));
    tav_byte_cursor no_ptr = {0, nullptr};
    EXPECT_FALSE(tav_mqtt_is_valid_topic_filter(&no_ptr));
}

TEST(MqttTopics, Utf8Rules) {
    struct Case {
        std::string text;
        int error; // 0: accepted
    };
    // Some rows straddle a limit: U+FDEF is refused and U+FDF0 accepted. The bytes ef b7 90 decode
    // as 0xF000 + 0xDC0 + 0x10 = U+FDD0. The last row has a different code because 28 cannot
    // continue c3, so decoding itself fails.
    const Case cases[] = {
        {"abc", 0},
        {"\xef\xb7\x90", TAV_ERROR_MQTT5_INVALID_UTF8_STRING},     // U+FDD0
        {"\xef\xb7\xaf", TAV_ERROR_MQTT5_INVALID_UTF8_STRING},     // U+FDEF
        {"\xef\xb7\xb0", 0},                                       // U+FDF0
        {"\xef\xbf\xbe", TAV_ERROR_MQTT5_INVALID_UTF8_STRING},     // U+FFFE
        {"\xf0\x9f\xbf\xbf", TAV_ERROR_MQTT5_INVALID_UTF8_STRING}, // U+1FFFF
        {"\xf4\x8f\xbf\xbe", TAV_ERROR_MQTT5_INVALID_UTF8_STRING}, // U+10FFFE
        {"\xf0\x9f\x98\x80", 0},                                   // U+1F600
        {std::string("a\0", 2), TAV_ERROR_MQTT5_INVALID_UTF8_STRING},
        {"\x1f", TAV_ERROR_MQTT5_INVALID_UTF8_STRING},
        {"\x7f", TAV_ERROR_MQTT5_INVALID_UTF8_STRING},
        {"\xc2\x9f", TAV_ERROR_MQTT5_INVALID_UTF8_STRING}, // U+009F
        {"\xc2\xa0", 0},                                   // U+00A0
        {"\xc3\x28", TAV_ERROR_INVALID_UTF8},
    };
    for (const auto &c : cases) {
        // Clears the code left by the row before, which could otherwise satisfy the check below.
        tav_reset_error();
        EXPECT_EQ(c.error ? -1 : 0, tav_mqtt_validate_utf8_text(Cur(c.text))) << c.text;
        if (c.error) {
            EXPECT_EQ(c.error, tav_last_error()) << c.text;
        }
    }
}

TEST(MqttLibrary, StartUpRegistersAndCleanUpRemoves) {
    // Must come before start-up, after which the assertion passes. The call dies in a child
    // process, so this test goes on.
    EXPECT_DEATH(tav_mqtt_fatal_assert_library_initialized(), "");
    tav_mqtt_library_init(tav_default_allocator());
    // A repeated start-up is harmless and not counted: the single clean-up below undoes both
    // calls.
    tav_mqtt_library_init(tav_default_allocator());
    tav_mqtt_fatal_assert_library_initialized();
    EXPECT_STREQ("Topic or filter is invalid.", tav_error_str(TAV_ERROR_MQTT_INVALID_TOPIC));
    EXPECT_STREQ(
        "[MQTT-1.5.3] Encoded UTF-8 buffers may be no bigger than 65535 bytes.",
        tav_error_str(TAV_ERROR_MQTT_BUFFER_TOO_BIG));
    EXPECT_STREQ("libtav-c-mqtt", tav_error_lib_name(TAV_ERROR_MQTT_CONNECTION_SUBSCRIBE_FAILURE));
    EXPECT_STREQ("mqtt-topic-tree", tav_log_subject_name(TAV_LS_MQTT_TOPIC_TREE));
    // The chain below: the crypto and compression libraries are up too.
    EXPECT_STREQ("Compression encountered an unknown symbol.", tav_error_str(3072));
    EXPECT_STREQ("Key format is not supported.", tav_error_str(7178));
    EXPECT_STREQ("libcrypto_resolve", tav_log_subject_name(7173));
    EXPECT_STREQ(
        "tav-c-cal: TAV_ERROR_CAL_DER_UNSUPPORTED_NEGATIVE_INT, DER decoder does support negative integers.",
        tav_error_debug_str(7177));
    tav_mqtt_library_clean_up();
    // The texts registered above are gone, those of the chained libraries included.
    EXPECT_STREQ("Unknown Error Code", tav_error_str(TAV_ERROR_MQTT_INVALID_TOPIC));
    EXPECT_STREQ("Unknown Error Code", tav_error_str(3072));
    EXPECT_STREQ("Unknown Error Code", tav_error_str(7178));
    tav_mqtt_library_clean_up(); // a second clean-up does nothing
}

} // namespace
