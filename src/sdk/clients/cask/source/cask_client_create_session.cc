// CreateSession: the session credentials of a directory bucket. Its endpoint parameters always turn
// express session authentication off, so the call is signed with the client's own credentials and
// obtaining an identity never needs one.
#include <tav/cask/cask_client.h>

#include <memory>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Cask {

Model::CreateSessionOutcome CaskClient::CreateSession(const Model::CreateSessionRequest& request) const {
  using Tav::Client::CoreErrors;
  using Tav::Client::TAVError;
  return RunOperation<Model::CreateSessionOutcome>(
      "CreateSession", GetServiceClientName(), GetTelemetryProvider(), m_endpointProvider, request,
      [&](Model::CreateSessionOutcome& failure) {
        if (request.BucketHasBeenSet()) return true;
        TAV_LOGSTREAM_ERROR("CreateSession", "Required field: Bucket, is not set");
        failure = Model::CreateSessionOutcome(CaskError(TAVError<CoreErrors>(
            CoreErrors::MISSING_PARAMETER, "MISSING_PARAMETER", "Missing required field [Bucket]", false)));
        return false;
      },
      [&](const Tav::Endpoint::TAVEndpoint& resolved) {
        auto parameters = std::make_shared<Tav::Http::ServiceSpecificParameters>();
        parameters->parameterMap.emplace("bucketName", request.GetBucket());
        request.SetServiceSpecificParameters(parameters);
        Tav::Endpoint::TAVEndpoint endpoint = resolved;
        Tav::Http::URI uri = endpoint.GetURI();
        uri.SetQueryString("?session");
        endpoint.SetURI(uri);
        return Model::CreateSessionOutcome(
            MakeRequest(request, endpoint, Tav::Http::HttpMethod::HTTP_GET, Tav::Auth::SIGV4_SIGNER));
      });
}

}  // namespace Cask
}  // namespace Tav
