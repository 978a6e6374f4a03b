/*
 * Starts and stops the event-stream library: it brings up the I/O library it builds on and
 * registers this library's error texts and log subjects. One static flag, shared by both
 * functions, makes start-up and clean-up take effect once per cycle. It is a plain bool with no
 * lock or atomic access, so callers must not run the two functions concurrently. Clean-up undoes
 * start-up in reverse, with the I/O library stopped last.
 */
#include <tav/event-stream/event_stream.h>

#include <tav/io/io.h>

#define S_DEFINE_ERROR(C, ES) TAV_DEFINE_ERROR_INFO(C, ES, "libtav-c-event-stream")

static struct tav_error_info s_errors[] = {
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH, "Buffer length mismatch"),
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_INSUFFICIENT_BUFFER_LEN, "insufficient buffer length"),
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED, "a field for the message was too large"),
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE, "prelude checksum was incorrect"),
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE, "message checksum was incorrect"),
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, "message headers length was incorrect"),
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_MESSAGE_UNKNOWN_HEADER_TYPE, "An unknown header type was encountered"),
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_MESSAGE_PARSER_ILLEGAL_STATE, "message parser encountered an illegal state"),
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_RPC_CONNECTION_CLOSED, "event stream rpc connection has been closed"),
    S_DEFINE_ERROR(
        TAV_ERROR_EVENT_STREAM_RPC_PROTOCOL_ERROR, "event stream rpc connection has encountered a protocol error"),
    S_DEFINE_ERROR(TAV_ERROR_EVENT_STREAM_RPC_STREAM_CLOSED, "event stream rpc connection stream is closed."),
    S_DEFINE_ERROR(
        TAV_ERROR_EVENT_STREAM_RPC_STREAM_NOT_ACTIVATED,
        "event stream rpc stream continuation was not successfully activated before use. Call "
        "tav_event_stream_rpc_client_continuation_activate() before using a stream continuation token."),
};

/* Registration is handed the address of this record, so it and the array need static storage. The
   count follows the array's size when entries are added. */
static struct tav_error_info_list s_error_list = {
    .error_list = s_errors,
    .count = TAV_ARRAY_SIZE(s_errors),
};

static struct tav_log_subject_info s_log_subjects[] = {
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_EVENT_STREAM_GENERAL,
        "event-stream-general",
        "Subject for tav-c-event-stream logging that defies categorization."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_EVENT_STREAM_CHANNEL_HANDLER,
        "event-stream-channel-handler",
        "Subject for event-stream channel handler related logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_EVENT_STREAM_RPC_SERVER, "event-stream-rpc-server", "Subject for event-stream rpc server."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_EVENT_STREAM_RPC_CLIENT, "event-stream-rpc-client", "Subject for event-stream rpc client."),
};

/* Stays registered after clean-up, so it must outlive every start and stop cycle. */
static struct tav_log_subject_info_list s_log_subject_list = {
    .subject_list = s_log_subjects,
    .count = TAV_ARRAY_SIZE(s_log_subjects),
};

static bool s_event_stream_library_initialized = false;

/* The allocator is used only by the call that really starts the library; a repeated call ignores
   its argument. */
void tav_event_stream_library_init(struct tav_allocator *allocator) {
    if (s_event_stream_library_initialized) {
        return;
    }
    s_event_stream_library_initialized = true;
    tav_io_library_init(allocator);
    tav_register_error_info(&s_error_list);
    tav_register_log_subject_info_list(&s_log_subject_list);
}

void tav_event_stream_library_clean_up(void) {
    /* The flag is not a count: after two start-ups the first clean-up stops the library for both
       callers, and the second returns here. */
    if (!s_event_stream_library_initialized) {
        return;
    }
    /* Clearing the flag lets a later start-up run in full again. */
    s_event_stream_library_initialized = false;
    /* The log subjects stay registered. */
    tav_unregister_error_info(&s_error_list);
    tav_io_library_clean_up();
}
