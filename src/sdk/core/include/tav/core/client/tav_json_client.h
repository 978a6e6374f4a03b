// The protocol client of the JSON services (the query service and its streaming variant, the
// role service, the sign-on services): the request forms of TAVProtocolClient over JSON
// bodies, and an event-stream request sent once. Stateless beyond TAVClient; any number of threads
// may call one client.
#pragma once

#include <memory>

#include <tav/core/client/tav_protocol_client.h>

namespace Tav {
namespace Client {

extern const char TAV_JSON_CLIENT_LOG_TAG[];  // "TAVJsonClient"

// A JSON reply body: parsed from the stream; one that does not parse is an error
// (UNKNOWN, "Json Parser Error", the parser's message, not retryable) in every form.
struct JsonReplies {
  using Payload = Utils::Json::JsonValue;
  static JsonOutcome Read(const Http::HttpResponse& response, RequestForm form);
  static constexpr bool kTimesEmptyRepliesToRequests = true;
  static constexpr bool kRewindsErrorBody = false;
  static constexpr const char* kLogTag = TAV_JSON_CLIENT_LOG_TAG;
};

extern template class TAVProtocolClient<JsonReplies>;

class TAVJsonClient : public TAVProtocolClient<JsonReplies> {
 public:
  TAVJsonClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
                const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);
  TAVJsonClient(const ClientConfiguration& configuration,
                const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
                const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);

  // Sends an already-built request once: no signing, no retry.
  JsonOutcome MakeEventStreamRequest(std::shared_ptr<Http::HttpRequest>& request) const;
};

}  // namespace Client
}  // namespace Tav
