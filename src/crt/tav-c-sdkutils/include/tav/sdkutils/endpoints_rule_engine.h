#ifndef TAV_SDKUTILS_ENDPOINTS_RULE_ENGINE_H
#define TAV_SDKUTILS_ENDPOINTS_RULE_ENGINE_H
/*
 * The endpoint rules engine: a service's rule set (JSON) parsed once into an immutable rule set, a
 * partitions document parsed once into a partitions configuration, a rule engine over both, and per
 * request a request context of named string and boolean values that the engine resolves into an
 * endpoint (URL, properties as JSON text, headers) or an error (a message).
 *
 * Every record here is reference-counted (atomic counts starting at 1; acquire and release accept
 * null; the last release frees). Rule sets, partitions configurations and engines are read-only after
 * creation: any number of threads may resolve on one engine at once, each resolution building its own
 * scope. A request context is filled and resolved by one thread.
 *
 * Errors are the SDK-utilities codes of <tav/sdkutils/sdkutils.h>. Functions answer 0, or -1 (null for
 * constructors) with the thread's last error set; the texts of the log lines are listed with each step
 * in the sources.
 */
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>
#include <tav/common/hash_table.h>
#include <tav/sdkutils/sdkutils.h>

#include <stdbool.h>

TAV_EXTERN_C_BEGIN

struct tav_endpoints_ruleset;
struct tav_partitions_config;
struct tav_endpoints_parameter;
struct tav_endpoints_rule_engine;
struct tav_endpoints_resolved_endpoint;
struct tav_endpoints_request_context;

enum tav_endpoints_parameter_type { TAV_ENDPOINTS_PARAMETER_STRING = 0, TAV_ENDPOINTS_PARAMETER_BOOLEAN = 1 };
enum tav_endpoints_resolved_endpoint_type {
    TAV_ENDPOINTS_RESOLVED_ENDPOINT = 0,
    TAV_ENDPOINTS_RESOLVED_ERROR = 1,
};

/* "1.0"; the parser does not compare a document's version with it. */
struct tav_byte_cursor tav_endpoints_get_supported_ruleset_version(void);

/* Rule sets. ------------------------------------------------------------------------------------ */

/* Parses a rule-set document. Null with TAV_ERROR_SDKUTILS_ENDPOINTS_UNSUPPORTED_RULESET ("version" or
 * "serviceId" missing or of the wrong type) or TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED (anything
 * else); nothing built so far survives a failure. Requires the library to be started. */
struct tav_endpoints_ruleset *
tav_endpoints_ruleset_new_from_string(struct tav_allocator *allocator, struct tav_byte_cursor ruleset_json);
struct tav_endpoints_ruleset *tav_endpoints_ruleset_acquire(struct tav_endpoints_ruleset *ruleset);
struct tav_endpoints_ruleset *tav_endpoints_ruleset_release(struct tav_endpoints_ruleset *ruleset);

/* Parameter name cursor -> struct tav_endpoints_parameter * (borrowed). */
const struct tav_hash_table *tav_endpoints_ruleset_get_parameters(struct tav_endpoints_ruleset *ruleset);
struct tav_byte_cursor tav_endpoints_ruleset_get_version(const struct tav_endpoints_ruleset *ruleset);
/* Empty when the document has no "serviceId". */
struct tav_byte_cursor tav_endpoints_ruleset_get_service_id(const struct tav_endpoints_ruleset *ruleset);

/* Parameters (records of a rule set's table). */
enum tav_endpoints_parameter_type tav_endpoints_parameter_get_type(const struct tav_endpoints_parameter *parameter);
struct tav_byte_cursor tav_endpoints_parameter_get_built_in(const struct tav_endpoints_parameter *parameter);
bool tav_endpoints_parameters_get_is_required(const struct tav_endpoints_parameter *parameter);
struct tav_byte_cursor tav_endpoints_parameter_get_documentation(const struct tav_endpoints_parameter *parameter);
bool tav_endpoints_parameters_get_is_deprecated(const struct tav_endpoints_parameter *parameter);
struct tav_byte_cursor tav_endpoints_parameter_get_deprecated_message(const struct tav_endpoints_parameter *parameter);
struct tav_byte_cursor tav_endpoints_parameter_get_deprecated_since(const struct tav_endpoints_parameter *parameter);
/* The default of a string parameter (0), else an empty cursor and -1 with TAV_ERROR_INVALID_ARGUMENT.
 * Neither default getter looks at whether the document declared a default. */
int tav_endpoints_parameter_get_default_string(
    const struct tav_endpoints_parameter *parameter, struct tav_byte_cursor *out_cursor);
/* A pointer to the default of a boolean parameter (0), else null and -1 with TAV_ERROR_INVALID_ARGUMENT. */
int tav_endpoints_parameter_get_default_boolean(const struct tav_endpoints_parameter *parameter, const bool **out_bool);

/* Partitions. ----------------------------------------------------------------------------------- */

/* "1.0"; not compared with the document's version. */
struct tav_byte_cursor tav_partitions_get_supported_version(void);

/* Parses a partitions document. Null with TAV_ERROR_SDKUTILS_PARTITIONS_UNSUPPORTED (no string
 * "version") or TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED. */
struct tav_partitions_config *
tav_partitions_config_new_from_string(struct tav_allocator *allocator, struct tav_byte_cursor json);
struct tav_partitions_config *tav_partitions_config_acquire(struct tav_partitions_config *partitions);
struct tav_partitions_config *tav_partitions_config_release(struct tav_partitions_config *partitions);

/* Request contexts. ----------------------------------------------------------------------------- */

/* Null on failure (the table could not be made). */
struct tav_endpoints_request_context *tav_endpoints_request_context_new(struct tav_allocator *allocator);
struct tav_endpoints_request_context *
tav_endpoints_request_context_acquire(struct tav_endpoints_request_context *context);
struct tav_endpoints_request_context *
tav_endpoints_request_context_release(struct tav_endpoints_request_context *context);

/* Store a copy of name and value; a repeated name replaces the earlier value. -1 with
 * TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED when the value cannot be stored. */
int tav_endpoints_request_context_add_string(
    struct tav_allocator *allocator,
    struct tav_endpoints_request_context *context,
    struct tav_byte_cursor name,
    struct tav_byte_cursor value);
int tav_endpoints_request_context_add_boolean(
    struct tav_allocator *allocator,
    struct tav_endpoints_request_context *context,
    struct tav_byte_cursor name,
    bool value);

/* Rule engines. --------------------------------------------------------------------------------- */

/* Takes its own reference on both; null (TAV_ERROR_INVALID_ARGUMENT) when either is null. */
struct tav_endpoints_rule_engine *tav_endpoints_rule_engine_new(
    struct tav_allocator *allocator,
    struct tav_endpoints_ruleset *ruleset,
    struct tav_partitions_config *partitions_config);
struct tav_endpoints_rule_engine *tav_endpoints_rule_engine_acquire(struct tav_endpoints_rule_engine *engine);
struct tav_endpoints_rule_engine *tav_endpoints_rule_engine_release(struct tav_endpoints_rule_engine *engine);

/* Resolves the context. 0 with a new resolved endpoint (count 1, the caller's) in *out_resolved; -1
 * with one of TAV_ERROR_SDKUTILS_ENDPOINTS_EMPTY_RULESET, _RESOLVE_INIT_FAILED, _RULESET_EXHAUSTED,
 * _RESOLVE_FAILED (or TAV_ERROR_INVALID_ARGUMENT for a null argument), nothing stored, and engine and
 * context unchanged: the same context may be resolved again. */
int tav_endpoints_rule_engine_resolve(
    struct tav_endpoints_rule_engine *engine,
    const struct tav_endpoints_request_context *context,
    struct tav_endpoints_resolved_endpoint **out_resolved);

/* Resolved endpoints. --------------------------------------------------------------------------- */

struct tav_endpoints_resolved_endpoint *
tav_endpoints_resolved_endpoint_acquire(struct tav_endpoints_resolved_endpoint *resolved);
struct tav_endpoints_resolved_endpoint *
tav_endpoints_resolved_endpoint_release(struct tav_endpoints_resolved_endpoint *resolved);

enum tav_endpoints_resolved_endpoint_type
tav_endpoints_resolved_endpoint_get_type(const struct tav_endpoints_resolved_endpoint *resolved);
/* Endpoint results only (error results: -1 with TAV_ERROR_INVALID_ARGUMENT). The cursors point into
 * the result. */
int tav_endpoints_resolved_endpoint_get_url(
    const struct tav_endpoints_resolved_endpoint *resolved, struct tav_byte_cursor *out_url);
/* Empty when the rule declares no properties. */
int tav_endpoints_resolved_endpoint_get_properties(
    const struct tav_endpoints_resolved_endpoint *resolved, struct tav_byte_cursor *out_properties);
/* Header name (struct tav_string *) -> struct tav_array_list of struct tav_string *, in rule order. */
int tav_endpoints_resolved_endpoint_get_headers(
    const struct tav_endpoints_resolved_endpoint *resolved, const struct tav_hash_table **out_headers);
/* Error results only (endpoint results: -1 with TAV_ERROR_INVALID_ARGUMENT). */
int tav_endpoints_resolved_endpoint_get_error(
    const struct tav_endpoints_resolved_endpoint *resolved, struct tav_byte_cursor *out_error);

TAV_EXTERN_C_END

#endif /* TAV_SDKUTILS_ENDPOINTS_RULE_ENGINE_H */
