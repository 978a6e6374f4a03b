/* MQTT topic and topic-filter rules, and the MQTT UTF-8 rules they rest on. */
#include <tav/mqtt/mqtt.h>

#include <tav/common/encoding.h>

#include <string.h>

/* Called by the decoder with each code point; an error returned here makes the whole validation
   fail. */
static int s_check_codepoint(uint32_t codepoint, void *user_data) {
    (void)user_data;
    const bool control = codepoint <= 0x1F || (codepoint >= 0x7F && codepoint <= 0x9F);
    /* The mask drops the plane and the lowest bit, so one test covers every plane: 0x1FFFF gives
       0xFFFE and is refused, 0xFFFD gives 0xFFFC and passes. */
    const bool non_character = (codepoint >= 0xFDD0 && codepoint <= 0xFDEF) || (codepoint & 0xFFFE) == 0xFFFE;
    if (control || non_character) {
        return tav_raise_error(TAV_ERROR_MQTT5_INVALID_UTF8_STRING);
    }
    return TAV_OP_SUCCESS;
}

int tav_mqtt_validate_utf8_text(struct tav_byte_cursor text) {
    struct tav_utf8_decoder_options options = {.on_codepoint = s_check_codepoint, .user_data = NULL};
    return tav_decode_utf8(text, &options);
}

/* The null tests come first because the later steps read the text. The limit counts bytes, not
   characters. */
static bool s_common_checks(const struct tav_byte_cursor *text) {
    if (text == NULL || text->ptr == NULL || text->len == 0) {
        return false;
    }
    if (tav_mqtt_validate_utf8_text(*text)) {
        return false;
    }
    return text->len <= UINT16_MAX && memchr(text->ptr, 0, text->len) == NULL;
}

/* The length test keeps memchr away from an empty level's pointer. */
static bool s_contains(struct tav_byte_cursor level, char c) {
    return level.len > 0 && memchr(level.ptr, c, level.len) != NULL;
}

bool tav_mqtt_is_valid_topic(const struct tav_byte_cursor *topic) {
    if (!s_common_checks(topic)) {
        return false;
    }
    /* Zeroed so that the first split starts at the beginning. */
    struct tav_byte_cursor level = {0};
    while (tav_byte_cursor_next_split(topic, '/', &level)) {
        if (s_contains(level, '+') || s_contains(level, '#')) {
            return false;
        }
    }
    return true;
}

/* For example, "a/+/#" passes, while "a/b+" and "#/" fail. */
bool tav_mqtt_is_valid_topic_filter(const struct tav_byte_cursor *topic_filter) {
    if (!s_common_checks(topic_filter)) {
        return false;
    }
    bool saw_hash = false;
    struct tav_byte_cursor level = {0};
    while (tav_byte_cursor_next_split(topic_filter, '/', &level)) {
        if (saw_hash) {
            /* "#" must be the last level: nothing may follow, not even an empty level. */
            return false;
        }
        /* Empty levels are allowed, as in "/a" or "a//b". */
        if (level.len == 0) {
            continue;
        }
        if (s_contains(level, '+') && !(level.len == 1 && level.ptr[0] == '+')) {
            return false;
        }
        if (s_contains(level, '#')) {
            if (!(level.len == 1 && level.ptr[0] == '#')) {
                return false;
            }
            saw_hash = true;
        }
    }
    return true;
}
