/*
 * Owns the library-wide state of the I/O library: its error texts, its log subjects, a few tunable
 * or tracing globals, and one flag that says whether it is set up. Initialisation brings up the
 * common and crypto layers first, then registers both tables, then prepares TLS and the tracing
 * handles. Clean-up waits for managed threads and then takes the layers down from the top, so the
 * common layer goes last. The flag makes a repeated call of either function do nothing, and the
 * fatal assert reads the same flag to stop a program that skipped initialisation.
 */
#include <tav/io/io.h>

#include <tav/cal/cal.h>
#include <tav/common/common.h>
#include <tav/common/thread.h>

#include "tls_private.h"

#include <stdbool.h>

/* In bytes: 16 * 1024 = 16384. This is a plain writable global with external linkage and no lock,
   so a new value should be stored before other threads start reading it. */
size_t g_tav_channel_max_fragment_size = 16 * 1024;

/* These handles are opaque pointers with external linkage, so other source files can refer to them
   by name. They start as NULL and tav_io_tracing_init() stores NULL again, so code that uses them
   has to cope with a null handle. */
void *io_tracing_domain = NULL;
void *tracing_input_stream_read = NULL;
void *tracing_event_loop_run_tasks = NULL;
void *tracing_event_loop_event = NULL;
void *tracing_event_loop_events = NULL;

/* Fixes the library name for each entry of the table below, so that an entry supplies just the
   error code C and its text ES. The text must be a string literal wherever it is joined to another
   literal, as the next macro does. */
#define TAV_DEFINE_IO_ERROR(C, ES) TAV_DEFINE_ERROR_INFO(C, ES, "tav-c-io")
/* Builds the code and the text from one PKCS#11 name. CKR_CANCEL gives the code
   TAV_ERROR_PKCS11_CKR_CANCEL and a text ending in "return value CKR_CANCEL". Because the argument
   is used with ## and #, the preprocessor does not expand it first, so the name survives even
   where CKR_CANCEL is itself a macro for a number. The pasted code must already be declared,
   otherwise the table does not compile. */
#define TAV_DEFINE_PKCS11_ERROR(CKR)                                                                                   \
    TAV_DEFINE_IO_ERROR(TAV_ERROR_PKCS11_##CKR, "A PKCS#11 (Cryptoki) library function failed with return value " #CKR)

/* clang-format off */
static struct tav_error_info s_errors[] = {
    TAV_DEFINE_IO_ERROR(TAV_IO_CHANNEL_ERROR_ERROR_CANT_ACCEPT_INPUT, "Channel cannot accept input"),
    TAV_DEFINE_IO_ERROR(TAV_IO_CHANNEL_UNKNOWN_MESSAGE_TYPE, "Channel unknown message type"),
    TAV_DEFINE_IO_ERROR(TAV_IO_CHANNEL_READ_WOULD_EXCEED_WINDOW, "A channel handler attempted to propagate a read larger than the upstream window"),
    TAV_DEFINE_IO_ERROR(TAV_IO_EVENT_LOOP_ALREADY_ASSIGNED, "An attempt was made to assign an io handle to an event loop, but the handle was already assigned."),
    TAV_DEFINE_IO_ERROR(TAV_IO_EVENT_LOOP_SHUTDOWN, "Event loop has shutdown and a resource was still using it, the resource has been removed from the loop."),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE, "TLS (SSL) negotiation failed"),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_ERROR_NOT_NEGOTIATED, "Attempt to read/write, but TLS (SSL) hasn't been negotiated"),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_ERROR_WRITE_FAILURE, "Failed to write to TLS handler"),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_ERROR_ALERT_RECEIVED, "Fatal TLS Alert was received"),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_CTX_ERROR, "Failed to create tls context"),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_VERSION_UNSUPPORTED, "A TLS version was specified that is currently not supported. Consider using TAV_IO_TLS_VER_SYS_DEFAULTS,  and when this lib or the operating system is updated, it will automatically be used."),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_CIPHER_PREF_UNSUPPORTED, "A TLS Cipher Preference was specified that is currently not supported by the current platform. Consider  using TAV_IO_TLS_CIPHER_SYSTEM_DEFAULT, and when this lib or the operating system is updated, it will automatically be used."),
    TAV_DEFINE_IO_ERROR(TAV_IO_MISSING_ALPN_MESSAGE, "An ALPN message was expected but not received"),
    TAV_DEFINE_IO_ERROR(TAV_IO_UNHANDLED_ALPN_PROTOCOL_MESSAGE, "An ALPN message was received but a handler was not created by the user"),
    TAV_DEFINE_IO_ERROR(TAV_IO_FILE_VALIDATION_FAILURE, "A file was read and the input did not match the expected value"),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_IO_EVENT_LOOP_THREAD_ONLY, "Attempt to perform operation that must be run inside the event loop thread"),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_IO_ALREADY_SUBSCRIBED, "Already subscribed to receive events"),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_IO_NOT_SUBSCRIBED, "Not subscribed to receive events"),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_IO_OPERATION_CANCELLED, "Operation cancelled before it could complete"),
    TAV_DEFINE_IO_ERROR(TAV_IO_READ_WOULD_BLOCK, "Read operation would block, try again later"),
    TAV_DEFINE_IO_ERROR(TAV_IO_BROKEN_PIPE, "Attempt to read or write to io handle that has already been closed."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_UNSUPPORTED_ADDRESS_FAMILY, "Socket, unsupported address family."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_INVALID_OPERATION_FOR_TYPE, "Invalid socket operation for socket type."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_CONNECTION_REFUSED, "socket connection refused."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_TIMEOUT, "socket operation timed out."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_NO_ROUTE_TO_HOST, "socket connect failure, no route to host."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_NETWORK_DOWN, "network is down."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_CLOSED, "socket is closed."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_NOT_CONNECTED, "socket not connected."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_INVALID_OPTIONS, "Invalid socket options."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_ADDRESS_IN_USE, "Socket address already in use."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_INVALID_ADDRESS, "Invalid socket address."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE, "Illegal operation for socket state."),
    TAV_DEFINE_IO_ERROR(TAV_IO_SOCKET_CONNECT_ABORTED, "Incoming connection was aborted."),
    TAV_DEFINE_IO_ERROR(TAV_IO_DNS_QUERY_FAILED, "A query to dns failed to resolve."),
    TAV_DEFINE_IO_ERROR(TAV_IO_DNS_INVALID_NAME, "Host name was invalid for dns resolution."),
    TAV_DEFINE_IO_ERROR(TAV_IO_DNS_NO_ADDRESS_FOR_HOST, "No address was found for the supplied host name."),
    TAV_DEFINE_IO_ERROR(TAV_IO_DNS_HOST_REMOVED_FROM_CACHE, "The entries for host name were removed from the local dns cache."),
    TAV_DEFINE_IO_ERROR(TAV_IO_STREAM_INVALID_SEEK_POSITION, "The seek position was outside of a stream's bounds"),
    TAV_DEFINE_IO_ERROR(TAV_IO_STREAM_READ_FAILED, "Stream failed to read from the underlying io source"),
    TAV_DEFINE_IO_ERROR(DEPRECATED_TAV_IO_INVALID_FILE_HANDLE, "Operation failed because the file handle was invalid"),
    TAV_DEFINE_IO_ERROR(TAV_IO_SHARED_LIBRARY_LOAD_FAILURE, "System call error during attempt to load shared library"),
    TAV_DEFINE_IO_ERROR(TAV_IO_SHARED_LIBRARY_FIND_SYMBOL_FAILURE, "System call error during attempt to find shared library symbol"),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_NEGOTIATION_TIMEOUT, "Channel shutdown due to tls negotiation timeout"),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_ALERT_NOT_GRACEFUL, "Channel shutdown due to tls alert. The alert was not for a graceful shutdown."),
    TAV_DEFINE_IO_ERROR(TAV_IO_MAX_RETRIES_EXCEEDED, "Retry cannot be attempted because the maximum number of retries has been exceeded."),
    TAV_DEFINE_IO_ERROR(TAV_IO_RETRY_PERMISSION_DENIED, "Retry cannot be attempted because the retry strategy has prevented the operation."),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_DIGEST_ALGORITHM_UNSUPPORTED, "TLS digest was created with an unsupported algorithm"),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_SIGNATURE_ALGORITHM_UNSUPPORTED, "TLS signature algorithm is currently unsupported."),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_PKCS11_VERSION_UNSUPPORTED, "The PKCS#11 library uses an unsupported API version."),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_PKCS11_TOKEN_NOT_FOUND, "Could not pick PKCS#11 token matching search criteria (none found, or multiple found)"),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_PKCS11_KEY_NOT_FOUND, "Could not pick PKCS#11 key matching search criteria (none found, or multiple found)"),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_PKCS11_KEY_TYPE_UNSUPPORTED, "PKCS#11 key type not supported"),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_PKCS11_UNKNOWN_CRYPTOKI_RETURN_VALUE, "A PKCS#11 (Cryptoki) library function failed with an unknown return value (CKR_). See log for more details."),
    TAV_DEFINE_PKCS11_ERROR(CKR_CANCEL),
    TAV_DEFINE_PKCS11_ERROR(CKR_HOST_MEMORY),
    TAV_DEFINE_PKCS11_ERROR(CKR_SLOT_ID_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_GENERAL_ERROR),
    TAV_DEFINE_PKCS11_ERROR(CKR_FUNCTION_FAILED),
    TAV_DEFINE_PKCS11_ERROR(CKR_ARGUMENTS_BAD),
    TAV_DEFINE_PKCS11_ERROR(CKR_NO_EVENT),
    TAV_DEFINE_PKCS11_ERROR(CKR_NEED_TO_CREATE_THREADS),
    TAV_DEFINE_PKCS11_ERROR(CKR_CANT_LOCK),
    TAV_DEFINE_PKCS11_ERROR(CKR_ATTRIBUTE_READ_ONLY),
    TAV_DEFINE_PKCS11_ERROR(CKR_ATTRIBUTE_SENSITIVE),
    TAV_DEFINE_PKCS11_ERROR(CKR_ATTRIBUTE_TYPE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_ATTRIBUTE_VALUE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_ACTION_PROHIBITED),
    TAV_DEFINE_PKCS11_ERROR(CKR_DATA_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_DATA_LEN_RANGE),
    TAV_DEFINE_PKCS11_ERROR(CKR_DEVICE_ERROR),
    TAV_DEFINE_PKCS11_ERROR(CKR_DEVICE_MEMORY),
    TAV_DEFINE_PKCS11_ERROR(CKR_DEVICE_REMOVED),
    TAV_DEFINE_PKCS11_ERROR(CKR_ENCRYPTED_DATA_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_ENCRYPTED_DATA_LEN_RANGE),
    TAV_DEFINE_PKCS11_ERROR(CKR_FUNCTION_CANCELED),
    TAV_DEFINE_PKCS11_ERROR(CKR_FUNCTION_NOT_PARALLEL),
    TAV_DEFINE_PKCS11_ERROR(CKR_FUNCTION_NOT_SUPPORTED),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_HANDLE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_SIZE_RANGE),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_TYPE_INCONSISTENT),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_NOT_NEEDED),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_CHANGED),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_NEEDED),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_INDIGESTIBLE),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_FUNCTION_NOT_PERMITTED),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_NOT_WRAPPABLE),
    TAV_DEFINE_PKCS11_ERROR(CKR_KEY_UNEXTRACTABLE),
    TAV_DEFINE_PKCS11_ERROR(CKR_MECHANISM_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_MECHANISM_PARAM_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_OBJECT_HANDLE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_OPERATION_ACTIVE),
    TAV_DEFINE_PKCS11_ERROR(CKR_OPERATION_NOT_INITIALIZED),
    TAV_DEFINE_PKCS11_ERROR(CKR_PIN_INCORRECT),
    TAV_DEFINE_PKCS11_ERROR(CKR_PIN_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_PIN_LEN_RANGE),
    TAV_DEFINE_PKCS11_ERROR(CKR_PIN_EXPIRED),
    TAV_DEFINE_PKCS11_ERROR(CKR_PIN_LOCKED),
    TAV_DEFINE_PKCS11_ERROR(CKR_SESSION_CLOSED),
    TAV_DEFINE_PKCS11_ERROR(CKR_SESSION_COUNT),
    TAV_DEFINE_PKCS11_ERROR(CKR_SESSION_HANDLE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    TAV_DEFINE_PKCS11_ERROR(CKR_SESSION_READ_ONLY),
    TAV_DEFINE_PKCS11_ERROR(CKR_SESSION_EXISTS),
    TAV_DEFINE_PKCS11_ERROR(CKR_SESSION_READ_ONLY_EXISTS),
    TAV_DEFINE_PKCS11_ERROR(CKR_SESSION_READ_WRITE_SO_EXISTS),
    TAV_DEFINE_PKCS11_ERROR(CKR_SIGNATURE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_SIGNATURE_LEN_RANGE),
    TAV_DEFINE_PKCS11_ERROR(CKR_TEMPLATE_INCOMPLETE),
    TAV_DEFINE_PKCS11_ERROR(CKR_TEMPLATE_INCONSISTENT),
    TAV_DEFINE_PKCS11_ERROR(CKR_TOKEN_NOT_PRESENT),
    TAV_DEFINE_PKCS11_ERROR(CKR_TOKEN_NOT_RECOGNIZED),
    TAV_DEFINE_PKCS11_ERROR(CKR_TOKEN_WRITE_PROTECTED),
    TAV_DEFINE_PKCS11_ERROR(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    TAV_DEFINE_PKCS11_ERROR(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    TAV_DEFINE_PKCS11_ERROR(CKR_USER_ALREADY_LOGGED_IN),
    TAV_DEFINE_PKCS11_ERROR(CKR_USER_NOT_LOGGED_IN),
    TAV_DEFINE_PKCS11_ERROR(CKR_USER_PIN_NOT_INITIALIZED),
    TAV_DEFINE_PKCS11_ERROR(CKR_USER_TYPE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    TAV_DEFINE_PKCS11_ERROR(CKR_USER_TOO_MANY_TYPES),
    TAV_DEFINE_PKCS11_ERROR(CKR_WRAPPED_KEY_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_WRAPPED_KEY_LEN_RANGE),
    TAV_DEFINE_PKCS11_ERROR(CKR_WRAPPING_KEY_HANDLE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_WRAPPING_KEY_SIZE_RANGE),
    TAV_DEFINE_PKCS11_ERROR(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    TAV_DEFINE_PKCS11_ERROR(CKR_RANDOM_SEED_NOT_SUPPORTED),
    TAV_DEFINE_PKCS11_ERROR(CKR_RANDOM_NO_RNG),
    TAV_DEFINE_PKCS11_ERROR(CKR_DOMAIN_PARAMS_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_CURVE_NOT_SUPPORTED),
    TAV_DEFINE_PKCS11_ERROR(CKR_BUFFER_TOO_SMALL),
    TAV_DEFINE_PKCS11_ERROR(CKR_SAVED_STATE_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_INFORMATION_SENSITIVE),
    TAV_DEFINE_PKCS11_ERROR(CKR_STATE_UNSAVEABLE),
    TAV_DEFINE_PKCS11_ERROR(CKR_CRYPTOKI_NOT_INITIALIZED),
    TAV_DEFINE_PKCS11_ERROR(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    TAV_DEFINE_PKCS11_ERROR(CKR_MUTEX_BAD),
    TAV_DEFINE_PKCS11_ERROR(CKR_MUTEX_NOT_LOCKED),
    TAV_DEFINE_PKCS11_ERROR(CKR_NEW_PIN_MODE),
    TAV_DEFINE_PKCS11_ERROR(CKR_NEXT_OTP),
    TAV_DEFINE_PKCS11_ERROR(CKR_EXCEEDED_MAX_ITERATIONS),
    TAV_DEFINE_PKCS11_ERROR(CKR_FIPS_SELF_TEST_FAILED),
    TAV_DEFINE_PKCS11_ERROR(CKR_LIBRARY_LOAD_FAILED),
    TAV_DEFINE_PKCS11_ERROR(CKR_PIN_TOO_WEAK),
    TAV_DEFINE_PKCS11_ERROR(CKR_PUBLIC_KEY_INVALID),
    TAV_DEFINE_PKCS11_ERROR(CKR_FUNCTION_REJECTED),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_IO_PINNED_EVENT_LOOP_MISMATCH, "A connection was requested on an event loop that is not associated with the client bootstrap's event loop group."),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_PKCS11_ENCODING_ERROR, "A PKCS#11 (Cryptoki) library function was unable to ASN.1 (DER) encode a data structure. See log for more details."),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_ERROR_DEFAULT_TRUST_STORE_NOT_FOUND, "Default TLS trust store not found on this system. Trusted CA certificates must be installed, or \"override default trust store\" must be used while creating the TLS context."),
    TAV_DEFINE_IO_ERROR(TAV_IO_STREAM_SEEK_FAILED, "Stream failed to seek from the underlying I/O source."),
    TAV_DEFINE_IO_ERROR(TAV_IO_STREAM_GET_LENGTH_FAILED, "Stream failed to get length from the underlying I/O source."),
    TAV_DEFINE_IO_ERROR(TAV_IO_STREAM_SEEK_UNSUPPORTED, "Seek is not supported in the underlying I/O source."),
    TAV_DEFINE_IO_ERROR(TAV_IO_STREAM_GET_LENGTH_UNSUPPORTED, "Get length is not supported in the underlying I/O source."),
    TAV_DEFINE_IO_ERROR(TAV_IO_TLS_ERROR_READ_FAILURE, "Failure during TLS read."),
    TAV_DEFINE_IO_ERROR(TAV_ERROR_PEM_MALFORMED, "Malformed PEM object encountered."),
};
/* clang-format on */

static struct tav_error_info_list s_list = {
    .error_list = s_errors,
    .count = sizeof(s_errors) / sizeof(s_errors[0]),
};

/* Each entry ties a subject id to the short name and the description registered for it. The array
   has static storage, so its address stays valid from registration until the list is unregistered
   during clean-up. */
static struct tav_log_subject_info s_io_log_subject_infos[] = {
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_IO_GENERAL, "tav-c-io", "Subject for IO logging that doesn't belong to any particular category"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_EVENT_LOOP, "event-loop", "Subject for Event-loop specific logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_SOCKET, "socket", "Subject for Socket specific logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_SOCKET_HANDLER, "socket-handler", "Subject for a socket channel handler."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_TLS, "tls-handler", "Subject for TLS-related logging"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_ALPN, "alpn", "Subject for ALPN-related logging"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_DNS, "dns", "Subject for DNS-related logging"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_PKI, "pki-utils", "Subject for Pki utilities."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_CHANNEL, "channel", "Subject for Channels"),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_IO_CHANNEL_BOOTSTRAP, "channel-bootstrap", "Subject for channel bootstrap (client and server modes)"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_FILE_UTILS, "file-utils", "Subject for file operations"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_SHARED_LIBRARY, "shared-library", "Subject for shared library operations"),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_IO_EXPONENTIAL_BACKOFF_RETRY_STRATEGY,
        "exp-backoff-strategy",
        "Subject for exponential backoff retry strategy"),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_IO_STANDARD_RETRY_STRATEGY, "standard-retry-strategy", "Subject for standard retry strategy"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_PKCS11, "pkcs11", "Subject for PKCS#11 library operations"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_IO_PEM, "pem", "Subject for pem operations"),
};

/* The count comes from the array's size, so it follows the table when an entry is added or
   removed; with the present entries it is 16. This works only because the array itself is in scope
   here: sizeof on a pointer to it would give the pointer's size instead. */
static struct tav_log_subject_info_list s_io_log_subject_list = {
    .subject_list = s_io_log_subject_infos,
    .count = sizeof(s_io_log_subject_infos) / sizeof(s_io_log_subject_infos[0]),
};

/* A flag and not a counter: after two calls of init, a single clean-up shuts the library down for
   both callers. It is neither atomic nor guarded by a lock, so the first init and the clean-up
   must not run at the same time as each other or as a second init. */
static bool s_io_library_initialized = false;

/* Puts the tracing handles back to NULL, whatever they held before. Library initialisation calls
   it as its last step, so a handle assigned earlier than that is lost. It has external linkage and
   does not look at the initialised flag, so a direct call has the same effect at any time. */
void tav_io_tracing_init(void) {
    io_tracing_domain = NULL;
    tracing_input_stream_read = NULL;
    tracing_event_loop_run_tasks = NULL;
    tracing_event_loop_event = NULL;
    tracing_event_loop_events = NULL;
}

/* Sets the library up once. The allocator goes to the common, crypto and TLS layers, and only the
   one from the first effective call counts: a later call returns before it looks at its argument.
   After a clean-up the flag is false again, so the whole sequence can run anew, possibly with a
   different allocator. Nothing is returned, so a caller learns of no failure through this
   function. */
void tav_io_library_init(struct tav_allocator *allocator) {
    if (s_io_library_initialized) {
        return;
    }
    /* Set before the work is done, so a nested call made during the steps below returns at once
       instead of starting the sequence again. It also means that a true flag shows that
       initialisation has begun, not that it has finished. */
    s_io_library_initialized = true;
    /* The lower layers come first because the steps after them build on them: the registration
       functions for errors and log subjects belong to the common layer. */
    tav_common_library_init(allocator);
    tav_cal_library_init(allocator);
    /* Passes the address of the static list. Clean-up hands over the same address, so the list
       must remain one object with a fixed place and must not be rebuilt in between. */
    tav_register_error_info(&s_list);
    tav_register_log_subject_info_list(&s_io_log_subject_list);
    /* Runs after both registrations, so an error raised or a line logged while TLS sets itself up
       can already be given its text and its subject name. */
    tav_tls_init_static_state(allocator);
    tav_io_tracing_init();
}

/* Undoes tav_io_library_init(), and returns at once when that has not run or has already been
   undone. The call can block, since it joins managed threads, and for the same reason it should
   not be made from one of those threads. Event loops should be destroyed beforehand, as their
   threads use the crypto layer that is shut down here. */
void tav_io_library_clean_up(void) {
    if (!s_io_library_initialized) {
        return;
    }
    /* Cleared first, so a second call made while this one is still working does not tear the
       layers down twice. From here on tav_io_fatal_assert_library_initialized() fails, even though
       the layers are still up for a moment. */
    s_io_library_initialized = false;
    /* Late threads may still log and raise I/O errors: join them before the registries empty. */
    tav_thread_join_all_managed();
    /* TLS state goes while the error and log tables are still registered, the mirror image of the
       set-up, where it was prepared after them. */
    tav_tls_clean_up_static_state();
    tav_unregister_error_info(&s_list);
    tav_unregister_log_subject_info_list(&s_io_log_subject_list);
    /* The crypto layer is released before the common layer, which was started ahead of it. The two
       unregister calls above also need the common layer, so neither can move below its clean-up. */
    tav_cal_library_clean_up();
    tav_common_library_clean_up();
}

/* A guard for entry points that need the library: it returns quietly when the flag is set and ends
   the program otherwise. It checks only this library's own flag, so having initialised just the
   common or crypto layer is not enough to pass. */
void tav_io_fatal_assert_library_initialized(void) {
    if (!s_io_library_initialized) {
        /* Logged before the assertion because nothing after a fatal assertion runs. The message
           names the function the caller forgot, which the bare condition would not tell. */
        TAV_LOGF_FATAL(
            TAV_LS_IO_GENERAL, "tav_io_library_init() must be called before using any functionality in tav-c-io.");
        /* The condition is known to be false inside this branch, so the assertion fails here. */
        TAV_FATAL_ASSERT(s_io_library_initialized);
    }
}
