#ifndef TAV_MQTT_MQTT_H
#define TAV_MQTT_MQTT_H
/*
 * The MQTT library as far as this system uses it: its error codes (slot 5), log subjects, start-up,
 * and the topic, topic-filter and UTF-8 rules of the MQTT standard.
 *
 * Start-up starts the I/O and HTTP libraries and registers the tables; clean-up joins the managed
 * threads and undoes it. Both are idempotent (one flag, no reference count) and meant for one thread at
 * process start and end. The topic and UTF-8 checks keep no state and may run on any thread.
 */
#include <tav/common/allocator.h>
#include <tav/common/byte_buf.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>
#include <tav/common/macros.h>

#include <stdbool.h>

TAV_EXTERN_C_BEGIN

enum tav_mqtt_error {
    TAV_ERROR_MQTT_INVALID_RESERVED_BITS = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_MQTT_PACKAGE_ID),
    TAV_ERROR_MQTT_BUFFER_TOO_BIG,
    TAV_ERROR_MQTT_INVALID_REMAINING_LENGTH,
    TAV_ERROR_MQTT_UNSUPPORTED_PROTOCOL_NAME,
    TAV_ERROR_MQTT_UNSUPPORTED_PROTOCOL_LEVEL,
    TAV_ERROR_MQTT_INVALID_CREDENTIALS,
    TAV_ERROR_MQTT_INVALID_QOS,
    TAV_ERROR_MQTT_INVALID_PACKET_TYPE,
    TAV_ERROR_MQTT_INVALID_TOPIC,
    TAV_ERROR_MQTT_TIMEOUT,
    TAV_ERROR_MQTT_PROTOCOL_ERROR,
    TAV_ERROR_MQTT_NOT_CONNECTED,
    TAV_ERROR_MQTT_ALREADY_CONNECTED,
    TAV_ERROR_MQTT_BUILT_WITHOUT_WEBSOCKETS,
    TAV_ERROR_MQTT_UNEXPECTED_HANGUP,
    TAV_ERROR_MQTT_CONNECTION_SHUTDOWN,
    TAV_ERROR_MQTT_CONNECTION_DESTROYED,
    TAV_ERROR_MQTT_CONNECTION_DISCONNECTING,
    TAV_ERROR_MQTT_CANCELLED_FOR_CLEAN_SESSION,
    TAV_ERROR_MQTT_QUEUE_FULL,
    TAV_ERROR_MQTT5_CLIENT_OPTIONS_VALIDATION,
    TAV_ERROR_MQTT5_CONNECT_OPTIONS_VALIDATION,
    TAV_ERROR_MQTT5_DISCONNECT_OPTIONS_VALIDATION,
    TAV_ERROR_MQTT5_PUBLISH_OPTIONS_VALIDATION,
    TAV_ERROR_MQTT5_SUBSCRIBE_OPTIONS_VALIDATION,
    TAV_ERROR_MQTT5_UNSUBSCRIBE_OPTIONS_VALIDATION,
    TAV_ERROR_MQTT5_USER_PROPERTY_VALIDATION,
    TAV_ERROR_MQTT5_PACKET_VALIDATION,
    TAV_ERROR_MQTT5_ENCODE_FAILURE,
    TAV_ERROR_MQTT5_DECODE_PROTOCOL_ERROR,
    TAV_ERROR_MQTT5_CONNACK_CONNECTION_REFUSED,
    TAV_ERROR_MQTT5_CONNACK_TIMEOUT,
    TAV_ERROR_MQTT5_PING_RESPONSE_TIMEOUT,
    TAV_ERROR_MQTT5_USER_REQUESTED_STOP,
    TAV_ERROR_MQTT5_DISCONNECT_RECEIVED,
    TAV_ERROR_MQTT5_CLIENT_TERMINATED,
    TAV_ERROR_MQTT5_OPERATION_FAILED_DUE_TO_OFFLINE_QUEUE_POLICY,
    TAV_ERROR_MQTT5_ENCODE_SIZE_UNSUPPORTED_PACKET_TYPE,
    TAV_ERROR_MQTT5_OPERATION_PROCESSING_FAILURE,
    TAV_ERROR_MQTT5_INVALID_INBOUND_TOPIC_ALIAS,
    TAV_ERROR_MQTT5_INVALID_OUTBOUND_TOPIC_ALIAS,
    TAV_ERROR_MQTT5_INVALID_UTF8_STRING,
    TAV_ERROR_MQTT_CONNECTION_RESET_FOR_ADAPTER_CONNECT,
    TAV_ERROR_MQTT_CONNECTION_RESUBSCRIBE_NO_TOPICS,
    TAV_ERROR_MQTT_CONNECTION_SUBSCRIBE_FAILURE,

    TAV_ERROR_END_MQTT_RANGE = TAV_ERROR_ENUM_END_RANGE(TAV_C_MQTT_PACKAGE_ID),
};

enum tav_mqtt_log_subject {
    TAV_LS_MQTT_GENERAL = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_MQTT_PACKAGE_ID),
    TAV_LS_MQTT_CLIENT,
    TAV_LS_MQTT_TOPIC_TREE,
    TAV_LS_MQTT5_GENERAL,
    TAV_LS_MQTT5_CLIENT,
    TAV_LS_MQTT5_CANARY,
    TAV_LS_MQTT5_TO_MQTT3_ADAPTER,
};

void tav_mqtt_library_init(struct tav_allocator *allocator);
void tav_mqtt_library_clean_up(void);
/* Ends the process (after a fatal log line) when the library is not initialised. */
void tav_mqtt_fatal_assert_library_initialized(void);

/* Topic names carry no wildcards; filters allow "+" as a whole level and "#" as the whole last level.
 * Both must be non-empty, valid MQTT UTF-8, at most 65535 bytes and free of NUL. */
bool tav_mqtt_is_valid_topic(const struct tav_byte_cursor *topic);
bool tav_mqtt_is_valid_topic_filter(const struct tav_byte_cursor *topic_filter);
/* Well-formed UTF-8 without control characters (U+0000-U+001F, U+007F-U+009F) or non-characters
 * (U+FDD0-U+FDEF, U+xxFFFE, U+xxFFFF): 0, else -1 with TAV_ERROR_MQTT5_INVALID_UTF8_STRING or the
 * UTF-8 decoder's code. */
int tav_mqtt_validate_utf8_text(struct tav_byte_cursor text);

TAV_EXTERN_C_END

#endif /* TAV_MQTT_MQTT_H */
