/*
 * Brings the MQTT library up and down and supplies the texts for its error codes and log subjects.
 * Start-up passes the caller's allocator to the I/O and HTTP libraries, then registers two static
 * tables; clean-up waits for the managed threads, withdraws the tables and stops both libraries in
 * reverse order. One flag ties the functions together: start-up sets it, clean-up clears it, and
 * the fatal assertion reads it.
 */
#include <tav/mqtt/mqtt.h>

#include <tav/common/assert.h>
#include <tav/common/thread.h>
#include <tav/http/http.h>
#include <tav/io/io.h>

/* Fills in the library name, so that an entry below gives just its code and text. */
#define S_DEFINE_ERROR(C, ES) TAV_DEFINE_ERROR_INFO(C, ES, "libtav-c-mqtt")

/* Entries stand in the order of enum tav_mqtt_error, one for each code from
   TAV_ERROR_MQTT_INVALID_RESERVED_BITS to TAV_ERROR_MQTT_CONNECTION_SUBSCRIBE_FAILURE; the
   end-of-range marker has none. A code added to the enum needs its entry at the same position
   here, or the two lists drift apart. */
static struct tav_error_info s_errors[] = {
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_INVALID_RESERVED_BITS, "Bits marked as reserved in the MQTT standard were incorrectly set."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_BUFFER_TOO_BIG, "[MQTT-1.5.3] Encoded UTF-8 buffers may be no bigger than 65535 bytes."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_INVALID_REMAINING_LENGTH, "[MQTT-2.2.3] Encoded remaining length field is malformed."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_UNSUPPORTED_PROTOCOL_NAME, "[MQTT-3.1.2-1] Protocol name specified is unsupported."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_UNSUPPORTED_PROTOCOL_LEVEL, "[MQTT-3.1.2-2] Protocol level specified is unsupported."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_INVALID_CREDENTIALS,
        "[MQTT-3.1.2-21] Connect packet may not include password when no username is present."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_INVALID_QOS, "Both bits in a QoS field must not be set."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_INVALID_PACKET_TYPE, "Packet type in packet fixed header is invalid."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_INVALID_TOPIC, "Topic or filter is invalid."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_TIMEOUT, "Time limit between request and response has been exceeded."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_PROTOCOL_ERROR, "Protocol error occurred."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_NOT_CONNECTED, "The requested operation is invalid as the connection is not open."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_ALREADY_CONNECTED, "The requested operation is invalid as the connection is already open."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_BUILT_WITHOUT_WEBSOCKETS, "Library built without websocket support."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_UNEXPECTED_HANGUP, "The connection was closed unexpectedly."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_CONNECTION_SHUTDOWN, "MQTT operation interrupted by connection shutdown."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_CONNECTION_DESTROYED,
        "Connection has started destroying process, all uncompleted requests will fail."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_CONNECTION_DISCONNECTING,
        "Connection is disconnecting, it's not safe to do this operation until the connection finishes shutdown."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_CANCELLED_FOR_CLEAN_SESSION,
        "Old requests from the previous session are cancelled, and offline requests will not be accept."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_QUEUE_FULL, "MQTT request queue is full."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_CLIENT_OPTIONS_VALIDATION, "Invalid mqtt5 client options value."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_CONNECT_OPTIONS_VALIDATION, "Invalid mqtt5 connect packet options value."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_DISCONNECT_OPTIONS_VALIDATION, "Invalid mqtt5 disconnect packet options value."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_PUBLISH_OPTIONS_VALIDATION, "Invalid mqtt5 publish packet options value."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_SUBSCRIBE_OPTIONS_VALIDATION, "Invalid mqtt5 subscribe packet options value."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_UNSUBSCRIBE_OPTIONS_VALIDATION, "Invalid mqtt5 unsubscribe packet options value."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_USER_PROPERTY_VALIDATION, "Invalid mqtt5 user property value."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_PACKET_VALIDATION, "General mqtt5 packet validation error."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_ENCODE_FAILURE, "Error while encoding an outgoing mqtt5 packet."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT5_DECODE_PROTOCOL_ERROR,
        "Mqtt5 decoder received an invalid packet that broke mqtt5 protocol rules."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT5_CONNACK_CONNECTION_REFUSED,
        "Remote endpoint rejected the CONNECT attempt by returning an unsuccessful CONNACK."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT5_CONNACK_TIMEOUT,
        "Remote endpoint did not respond to a CONNECT request before timeout exceeded."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT5_PING_RESPONSE_TIMEOUT, "Remote endpoint did not respond to a PINGREQ before timeout exceeded."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_USER_REQUESTED_STOP, "Mqtt5 client connection interrupted by user request."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_DISCONNECT_RECEIVED, "Mqtt5 client connection interrupted by server DISCONNECT."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_CLIENT_TERMINATED, "Mqtt5 client terminated by user request."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT5_OPERATION_FAILED_DUE_TO_OFFLINE_QUEUE_POLICY,
        "Mqtt5 operation failed due to a disconnection event in conjunction with the client's offline queue retention "
        "policy."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT5_ENCODE_SIZE_UNSUPPORTED_PACKET_TYPE, "Unsupported packet type for encode size calculation."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT5_OPERATION_PROCESSING_FAILURE, "Error while processing mqtt5 operational state."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT5_INVALID_INBOUND_TOPIC_ALIAS,
        "Incoming publish contained an invalid (too large or unknown) topic alias."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT5_INVALID_OUTBOUND_TOPIC_ALIAS,
        "Outgoing publish contained an invalid (too large or unknown) topic alias."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT5_INVALID_UTF8_STRING,
        "Outbound packet contains invalid utf-8 data in a field that must be utf-8"),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_CONNECTION_RESET_FOR_ADAPTER_CONNECT,
        "Mqtt connection was reset because an adapter connect was requested."),
    S_DEFINE_ERROR(
        TAV_ERROR_MQTT_CONNECTION_RESUBSCRIBE_NO_TOPICS,
        "Resubscribe was requested without any topics to resubscribe to."),
    S_DEFINE_ERROR(TAV_ERROR_MQTT_CONNECTION_SUBSCRIBE_FAILURE, "Subscription request was rejected by the server."),
};

/* Start-up and clean-up both pass the address of this record, so it has static storage and
   outlives the registration. The count is taken from the array and follows when an entry is added. */
static struct tav_error_info_list s_error_list = {
    .error_list = s_errors,
    .count = TAV_ARRAY_SIZE(s_errors),
};

/* Same order as enum tav_mqtt_log_subject, one entry for each of its seven subjects: the code, the
   short name, then a description. */
static struct tav_log_subject_info s_log_subjects[] = {
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_MQTT_GENERAL, "mqtt", "Misc MQTT logging"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_MQTT_CLIENT, "mqtt-client", "MQTT client and connections"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_MQTT_TOPIC_TREE, "mqtt-topic-tree", "MQTT subscription tree"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_MQTT5_GENERAL, "mqtt5-general", "Misc MQTT5 logging"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_MQTT5_CLIENT, "mqtt5-client", "MQTT5 client and connections"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_MQTT5_CANARY, "mqtt5-canary", "MQTT5 canary logging"),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_MQTT5_TO_MQTT3_ADAPTER, "mqtt5-to-mqtt3-adapter", "MQTT5-To-MQTT3 adapter logging"),
};

static struct tav_log_subject_info_list s_log_subject_list = {
    .subject_list = s_log_subjects,
    .count = TAV_ARRAY_SIZE(s_log_subjects),
};

/* True from the beginning of start-up to the beginning of clean-up, so it tells that start-up was
   entered, not that it has finished. As a plain bool it gives no ordering between threads. */
static bool s_mqtt_library_initialized = false;

/* Calls do not nest: after two start-ups, the first clean-up already stops everything and a second
   one does nothing. A repeated call returns before its allocator is looked at, so the first call's
   allocator stays in use. */
void tav_mqtt_library_init(struct tav_allocator *allocator) {
    if (s_mqtt_library_initialized) {
        return;
    }
    s_mqtt_library_initialized = true;
    /* I/O is started before HTTP and stopped after it, so it is up for as long as HTTP is. */
    tav_io_library_init(allocator);
    tav_http_library_init(allocator);
    tav_register_error_info(&s_error_list);
    tav_register_log_subject_info_list(&s_log_subject_list);
}

/* Returns at once when start-up has not run, so nothing is stopped or withdrawn that was not set
   up. Clearing the flag lets a later start-up run the whole sequence again. */
void tav_mqtt_library_clean_up(void) {
    if (!s_mqtt_library_initialized) {
        return;
    }
    s_mqtt_library_initialized = false;
    /* Blocks until the managed threads have ended. This must precede the steps below: a thread
       still running could otherwise look up an error text or log subject, or use the HTTP and I/O
       libraries, after they are gone. */
    tav_thread_join_all_managed();
    tav_unregister_error_info(&s_error_list);
    tav_unregister_log_subject_info_list(&s_log_subject_list);
    tav_http_library_clean_up();
    tav_io_library_clean_up();
}

/* Returns silently while the flag is set, so it can stand at the top of code that needs the
   library. */
void tav_mqtt_fatal_assert_library_initialized(void) {
    if (!s_mqtt_library_initialized) {
        /* Logged before the assertion, because nothing after it runs; the message names the
           missing call. The flag is already known to be false here, so the assertion fails. */
        TAV_LOGF_FATAL(
            TAV_LS_MQTT_GENERAL,
            "tav_mqtt_library_init() must be called before using any functionality in tav-c-mqtt.");
        TAV_FATAL_ASSERT(s_mqtt_library_initialized);
    }
}
