#pragma once
/*
 * The endpoint rules engine as the SDK core uses it: a RuleEngine built once per service client from
 * the client's rule-set text and the partitions document, a RequestContext filled per request with the
 * endpoint parameters, and the ResolutionOutcome of one resolution (an endpoint with URL, properties
 * and headers, or an error with its message).
 *
 * Typical use:
 *
 *     RuleEngine engine(rulesetText, partitionsText, ApiAllocator());
 *     if (!engine) { ... LastError() tells why ... }
 *     RequestContext context(ApiAllocator());
 *     context.AddString(ByteCursorFromCString("Region"), ByteCursorFromCString("eu-west-1"));
 *     context.AddBoolean(ByteCursorFromCString("UseFIPS"), false);
 *     auto outcome = engine.Resolve(context);
 *     if (!outcome) { ... LastError() holds the runtime's code ... }
 *     else if (outcome->IsEndpoint()) { outcome->GetUrl(); outcome->GetHeaders(); ... }
 *     else { outcome->GetError(); }
 *
 * Thread-safety: a RuleEngine is immutable after construction; Resolve is const and may run on any
 * number of threads at once on one engine, each resolution building its own scope. A RequestContext and
 * a ResolutionOutcome belong to one thread at a time. Nothing here throws.
 *
 * Errors (the thread's last error after a failure; codes of the SDK-utilities library):
 *   TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED / _UNSUPPORTED_RULESET: the rule-set text is not a rule set;
 *   TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED / _UNSUPPORTED: the partitions text is not a partitions
 *     document;
 *   TAV_ERROR_SDKUTILS_ENDPOINTS_EMPTY_RULESET: the rule set has no rules;
 *   TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED: a required parameter has neither value nor default,
 *     or the context could not be copied;
 *   TAV_ERROR_SDKUTILS_ENDPOINTS_RULESET_EXHAUSTED: no rule matched;
 *   TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED: a condition, template or result could not be evaluated.
 * Every failing resolution raises one of these codes; none fails with a stale or zero last error.
 */
#include <tav/crt/types.h>

struct tav_endpoints_request_context;
struct tav_endpoints_resolved_endpoint;
struct tav_endpoints_rule_engine;

namespace Tav {
namespace Crt {
namespace Endpoints {

/* The parameters of one request, by name: strings and booleans. */
class RequestContext final {
  public:
    /* Creates the runtime context; when that fails the context is empty (every Add fails and a
     * resolution on it fails with TAV_ERROR_INVALID_ARGUMENT). */
    explicit RequestContext(Allocator *allocator = ApiAllocator()) noexcept;
    ~RequestContext();
    RequestContext(const RequestContext &) = delete;
    RequestContext &operator=(const RequestContext &) = delete;
    RequestContext(RequestContext &&) = delete;
    RequestContext &operator=(RequestContext &&) = delete;

    /* Stores a copy of name and value; a repeated name replaces the earlier value. True when stored;
     * false leaves TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED (or TAV_ERROR_INVALID_ARGUMENT for
     * an empty context) as the thread's last error. */
    bool AddString(const ByteCursor &name, const ByteCursor &value) noexcept;
    bool AddBoolean(const ByteCursor &name, bool value) noexcept;

    /* The runtime context (borrowed), or null. */
    tav_endpoints_request_context *GetNativeHandle() const noexcept { return m_requestContext; }

  private:
    Allocator *m_allocator;
    tav_endpoints_request_context *m_requestContext;
};

/* The result of one successful resolution. Move-only; every view it hands out points into the result
 * and stays valid while this outcome holds it. */
class ResolutionOutcome final {
  public:
    /* Takes over the caller's reference on the runtime result. */
    explicit ResolutionOutcome(tav_endpoints_resolved_endpoint *impl) noexcept;
    ResolutionOutcome(ResolutionOutcome &&other) noexcept;
    /* Releases the result held before (once) and takes the other's; the other is left empty. */
    ResolutionOutcome &operator=(ResolutionOutcome &&other) noexcept;
    ResolutionOutcome(const ResolutionOutcome &) = delete;
    ResolutionOutcome &operator=(const ResolutionOutcome &) = delete;
    ~ResolutionOutcome();

    /* Exactly one of the two is true for a non-empty outcome; both false for an empty (moved-from) one. */
    bool IsEndpoint() const noexcept;
    bool IsError() const noexcept;

    /* The endpoint's URL; empty optional for an error outcome. */
    Optional<StringView> GetUrl() const;
    /* The endpoint's properties as JSON text: a present, empty view when the rule declares none; empty
     * optional for an error outcome. */
    Optional<StringView> GetProperties() const;
    /* Header name to its values in the order of the rule's expressions; built per call with the object
     * layer's allocator. Empty optional for an error outcome. */
    Optional<UnorderedMap<StringView, Vector<StringView>>> GetHeaders() const;
    /* The error message; empty optional for an endpoint outcome. */
    Optional<StringView> GetError() const;

  private:
    tav_endpoints_resolved_endpoint *m_resolvedEndpoint;
};

/* A parsed rule set with its partitions, ready to resolve. */
class RuleEngine final {
  public:
    /* Parses both documents. When either fails the engine is invalid (operator bool false), whatever was
     * parsed is released, and the parse error stays the thread's last error. */
    RuleEngine(
        const ByteCursor &rulesetCursor,
        const ByteCursor &partitionsCursor,
        Allocator *allocator = ApiAllocator()) noexcept;
    ~RuleEngine();
    RuleEngine(const RuleEngine &) = delete;
    RuleEngine &operator=(const RuleEngine &) = delete;
    RuleEngine(RuleEngine &&) = delete;
    RuleEngine &operator=(RuleEngine &&) = delete;

    /* Whether the engine exists; test it before resolving. */
    explicit operator bool() const noexcept { return m_ruleEngine != nullptr; }

    /* Resolves the context. The outcome on success; an empty optional on failure with the runtime's
     * code (see the list at the top) as the thread's last error. An invalid engine fails with
     * TAV_ERROR_INVALID_STATE. */
    Optional<ResolutionOutcome> Resolve(const RequestContext &context) const;

  private:
    tav_endpoints_rule_engine *m_ruleEngine;
};

} // namespace Endpoints
} // namespace Crt
} // namespace Tav
