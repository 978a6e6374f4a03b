// The steps that the object store's operations share, used by the operations generated from the
// operation table (tools/tables/cask/operations.tsv) and by the few written by hand: the required-field
// test, the object key on the path, the express-backend test, the service-specific parameters for the
// signer and the checksum stage, and the select operation's event-stream body.
//
// Not part of the client's interface. Stateless; every function works on the objects it is given.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <tav/cask/cask_errors.h>
#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error.h>
#include <tav/core/endpoint/tav_endpoint.h>
#include <tav/core/http/http_request.h>
#include <tav/core/tav_service_request.h>
#include <tav/core/utils/event/event_stream_buf.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {
namespace Cask {
namespace Internal {

// The first of `fields` (name, has-been-set) that is not set fails the call: an Error line
// "Required field: X, is not set" under the operation's tag and, in `failure`, code 9 with the message
// "Missing required field [X]". Only the flags count: a field set to an empty value passes.
template <typename OUTCOME>
bool RequireFields(const char* operation, std::initializer_list<std::pair<const char*, bool>> fields,
                   OUTCOME& failure) {
  for (const auto& field : fields) {
    if (field.second) continue;
    TAV_LOGSTREAM_ERROR(operation, "Required field: " << field.first << ", is not set");
    failure = OUTCOME(CaskError(Tav::Client::TAVError<Tav::Client::CoreErrors>(
        Tav::Client::CoreErrors::MISSING_PARAMETER, "MISSING_PARAMETER",
        std::string("Missing required field [") + field.first + "]", false)));
    return false;
  }
  return true;
}

// Appends the object key to the endpoint's path byte for byte: every "/" separates a segment and
// none is dropped, so "a//b", "/a" and "a/" name three distinct objects.
inline void AppendKey(Tav::Endpoint::TAVEndpoint& endpoint, const std::string& key) {
  Tav::Http::URI uri = endpoint.GetURI();
  uri.AddPathSegmentsVerbatim(key);
  endpoint.SetURI(uri);
}

// The endpoint rules put express-zone endpoints on the backend "CaskExpress" (exact, case-sensitive);
// an endpoint without attributes is not on it.
inline bool OnExpressBackend(const Tav::Endpoint::TAVEndpoint& endpoint) {
  return endpoint.GetAttributes().has_value() && endpoint.GetAttributes()->backend == "CaskExpress";
}

// Replaces the request's service-specific parameters with a fresh record of `parameters`.
inline void AttachParameters(const Tav::TavServiceRequest& request, std::map<std::string, std::string>&& parameters) {
  auto record = std::make_shared<Tav::Http::ServiceSpecificParameters>();
  record->parameterMap = std::move(parameters);
  request.SetServiceSpecificParameters(record);
}

// Makes every reply body of `request` (one per attempt) go into a fresh decoder stream over the
// request's own decoder, started afresh; the HTTP response owns and frees the stream. The factory
// holds a reference to the request, which must outlive the call.
template <typename REQUEST>
void InstallEventStreamFactory(REQUEST& request) {
  request.SetResponseStreamFactory([&request]() -> std::iostream* {
    request.GetEventStreamDecoder().Reset();
    return Tav::New<Tav::Utils::Event::EventDecoderStream>("CaskClient", request.GetEventStreamDecoder(),
                                                           Tav::Utils::Event::DEFAULT_BUF_SIZE);
  });
}

}  // namespace Internal
}  // namespace Cask
}  // namespace Tav
