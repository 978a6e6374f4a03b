/*
 * Decodes successful JSON replies for the protocol client and offers a way to send an already
 * built request whose reply is an event stream. FromSuccess calls Read once it knows that the body
 * is not empty, so an empty reply does not end up as a parse error.
 */
#include <tav/core/client/tav_json_client.h>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Client {

const char TAV_JSON_CLIENT_LOG_TAG[] = "TAVJsonClient";

// The request form is ignored here: a body that fails to parse is an error for both forms, unlike
// in XmlReplies::Read.
JsonOutcome JsonReplies::Read(const Http::HttpResponse& response, RequestForm) {
  Utils::Json::JsonValue value(response.GetResponseBody());
  // A success whose body is not JSON would leave every result field unset: report it instead.
  if (!value.WasParseSuccessful()) {
    return JsonOutcome(TAVError<CoreErrors>(CoreErrors::UNKNOWN, "Json Parser Error", value.GetErrorMessage(), false));
  }
  return JsonOutcome(
      TavServiceResult<Utils::Json::JsonValue>(std::move(value), response.GetHeaders(), response.GetResponseCode()));
}

TAVJsonClient::TAVJsonClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
                             const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : TAVProtocolClient(configuration, signer, errorMarshaller) {}

TAVJsonClient::TAVJsonClient(const ClientConfiguration& configuration,
                             const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
                             const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : TAVProtocolClient(configuration, signerProvider, errorMarshaller) {}

JsonOutcome TAVJsonClient::MakeEventStreamRequest(std::shared_ptr<Http::HttpRequest>& request) const {
  // The request goes straight to MakeHttpRequest, not through AttemptExhaustively, so the reply
  // has to be checked for errors here.
  const std::shared_ptr<Http::HttpResponse> response = MakeHttpRequest(request);
  if (DoesResponseGenerateError(response)) {
    TAV_LOG_DEBUG(TAV_JSON_CLIENT_LOG_TAG,
                  "Request returned error. Attempting to generate appropriate error codes from response");
    return JsonOutcome(BuildTAVError(response));
  }
  TAV_LOG_DEBUG(TAV_JSON_CLIENT_LOG_TAG, "Request returned successful response.");
  return FromSuccess(*response, RequestForm::kWithName);
}

}  // namespace Client
}  // namespace Tav
