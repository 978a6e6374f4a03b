/*
 * Resolves service endpoints from a JSON-style ruleset held by the C library. A RuleEngine is
 * built once from ruleset and partitions text, a RequestContext collects the named parameters of a
 * request, and Resolve combines them into a ResolutionOutcome. That outcome is either an endpoint
 * or an error, and its getters return an empty Optional when asked for the other kind. The three
 * classes each own one library handle and release it in their destructor.
 */
#include <tav/crt/endpoints/rule_engine.h>

#include <tav/common/string.h>
#include <tav/sdkutils/endpoints_rule_engine.h>

namespace Tav {
namespace Crt {
namespace Endpoints {

// The second initialiser reads m_allocator, so that member must stay declared ahead of
// m_requestContext in the class. A null allocator falls back to the API-wide one.
RequestContext::RequestContext(Allocator *allocator) noexcept
    : m_allocator(allocator != nullptr ? allocator : ApiAllocator()),
      m_requestContext(tav_endpoints_request_context_new(m_allocator)) {}

RequestContext::~RequestContext() {
    tav_endpoints_request_context_release(m_requestContext);
}

bool RequestContext::AddString(const ByteCursor &name, const ByteCursor &value) noexcept {
    return tav_endpoints_request_context_add_string(m_allocator, m_requestContext, name, value) == 0;
}

bool RequestContext::AddBoolean(const ByteCursor &name, bool value) noexcept {
    return tav_endpoints_request_context_add_boolean(m_allocator, m_requestContext, name, value) == 0;
}

// Takes over the caller's reference without acquiring a new one.
ResolutionOutcome::ResolutionOutcome(tav_endpoints_resolved_endpoint *impl) noexcept : m_resolvedEndpoint(impl) {}

ResolutionOutcome::ResolutionOutcome(ResolutionOutcome &&other) noexcept
    : m_resolvedEndpoint(other.m_resolvedEndpoint) {
    // Leaves a single owner; otherwise both destructors would release the same handle. A
    // moved-from outcome is neither endpoint nor error.
    other.m_resolvedEndpoint = nullptr;
}

ResolutionOutcome &ResolutionOutcome::operator=(ResolutionOutcome &&other) noexcept {
    // Without this check, self-move would release the handle and then go on using it.
    if (this != &other) {
        tav_endpoints_resolved_endpoint_release(m_resolvedEndpoint);
        m_resolvedEndpoint = other.m_resolvedEndpoint;
        other.m_resolvedEndpoint = nullptr;
    }
    return *this;
}

ResolutionOutcome::~ResolutionOutcome() {
    tav_endpoints_resolved_endpoint_release(m_resolvedEndpoint);
}

bool ResolutionOutcome::IsEndpoint() const noexcept {
    return m_resolvedEndpoint != nullptr &&
           tav_endpoints_resolved_endpoint_get_type(m_resolvedEndpoint) == TAV_ENDPOINTS_RESOLVED_ENDPOINT;
}

bool ResolutionOutcome::IsError() const noexcept {
    return m_resolvedEndpoint != nullptr &&
           tav_endpoints_resolved_endpoint_get_type(m_resolvedEndpoint) == TAV_ENDPOINTS_RESOLVED_ERROR;
}

// The result is a view, not a copy, so treat it as borrowed from this outcome and copy the text if
// it has to live longer. The library call returns nonzero on failure, which also gives an empty
// Optional.
Optional<StringView> ResolutionOutcome::GetUrl() const {
    ByteCursor url{};
    if (!IsEndpoint() || tav_endpoints_resolved_endpoint_get_url(m_resolvedEndpoint, &url)) {
        return Optional<StringView>();
    }
    return ByteCursorToStringView(url);
}

Optional<StringView> ResolutionOutcome::GetProperties() const {
    ByteCursor properties{};
    if (!IsEndpoint() || tav_endpoints_resolved_endpoint_get_properties(m_resolvedEndpoint, &properties)) {
        return Optional<StringView>();
    }
    return ByteCursorToStringView(properties);
}

static StringView CrtStringToStringView(const tav_string *text) {
    return ByteCursorToStringView(tav_byte_cursor_from_string(text));
}

// Rebuilds the library's table of name to value list as a C++ map. Map and vectors are new, but
// the names and values in them are views of the library's strings. An endpoint without headers
// gives an empty map, while an error outcome gives an empty Optional.
Optional<UnorderedMap<StringView, Vector<StringView>>> ResolutionOutcome::GetHeaders() const {
    const tav_hash_table *headers = nullptr;
    if (!IsEndpoint() || tav_endpoints_resolved_endpoint_get_headers(m_resolvedEndpoint, &headers)) {
        return Optional<UnorderedMap<StringView, Vector<StringView>>>();
    }
    Allocator *allocator = ApiAllocator();
    UnorderedMap<StringView, Vector<StringView>> result(
        0,
        std::hash<StringView>(),
        std::equal_to<StringView>(),
        StlAllocator<std::pair<const StringView, Vector<StringView>>>(allocator));
    for (tav_hash_iter iter = tav_hash_iter_begin(headers); !tav_hash_iter_done(&iter); tav_hash_iter_next(&iter)) {
        const auto *name = static_cast<const tav_string *>(iter.element.key);
        const auto *values = static_cast<const tav_array_list *>(iter.element.value);
        Vector<StringView> views{StlAllocator<StringView>(allocator)};
        views.reserve(tav_array_list_length(values));
        for (size_t i = 0; i < tav_array_list_length(values); ++i) {
            // The list stores pointers to strings, so the element is copied out as a pointer and
            // the string itself is not duplicated.
            tav_string *value = nullptr;
            tav_array_list_get_at(values, &value, i);
            views.push_back(CrtStringToStringView(value));
        }
        result.emplace(CrtStringToStringView(name), std::move(views));
    }
    return result;
}

Optional<StringView> ResolutionOutcome::GetError() const {
    ByteCursor error{};
    if (!IsError() || tav_endpoints_resolved_endpoint_get_error(m_resolvedEndpoint, &error)) {
        return Optional<StringView>();
    }
    return ByteCursorToStringView(error);
}

// Reports failure by leaving m_ruleEngine null, with the cause in the library's last error.
// Resolve on such an engine then fails too.
RuleEngine::RuleEngine(
    const ByteCursor &rulesetCursor, const ByteCursor &partitionsCursor, Allocator *allocator) noexcept
    : m_ruleEngine(nullptr) {
    if (allocator == nullptr) {
        allocator = ApiAllocator();
    }
    tav_endpoints_ruleset *ruleset = tav_endpoints_ruleset_new_from_string(allocator, rulesetCursor);
    tav_partitions_config *partitions =
        ruleset != nullptr ? tav_partitions_config_new_from_string(allocator, partitionsCursor) : nullptr;
    if (ruleset != nullptr && partitions != nullptr) {
        m_ruleEngine = tav_endpoints_rule_engine_new(allocator, ruleset, partitions);
    }
    // Saved before the releases, which could change the last error, and restored only if no engine
    // was created. The local references to ruleset and partitions are dropped in both cases.
    int error = tav_last_error();
    tav_endpoints_ruleset_release(ruleset);
    tav_partitions_config_release(partitions);
    if (m_ruleEngine == nullptr) {
        tav_restore_error(error);
    }
}

RuleEngine::~RuleEngine() {
    tav_endpoints_rule_engine_release(m_ruleEngine);
}

// An empty Optional means resolution itself failed. A ruleset that answers with an error still
// yields a filled Optional, so callers must also check IsError or IsEndpoint.
Optional<ResolutionOutcome> RuleEngine::Resolve(const RequestContext &context) const {
    if (m_ruleEngine == nullptr) {
        tav_raise_error(TAV_ERROR_INVALID_STATE);
        return Optional<ResolutionOutcome>();
    }
    tav_endpoints_resolved_endpoint *resolved = nullptr;
    if (tav_endpoints_rule_engine_resolve(m_ruleEngine, context.GetNativeHandle(), &resolved)) {
        return Optional<ResolutionOutcome>();
    }
    // The temporary adopts the handle and is then moved into the Optional; the move nulls it, so
    // its destructor does not release what the caller receives.
    return Optional<ResolutionOutcome>(ResolutionOutcome(resolved));
}

} // namespace Endpoints
} // namespace Crt
} // namespace Tav
