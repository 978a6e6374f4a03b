// The operations of the object store's client that the operation table marks "hand": ListBuckets,
// which has no request object, and WriteGetObjectResponse, which puts the request route in front of the
// host; and the Callable and Async forms of the rows marked "callable".
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tav/cask/cask_client.h>
#include <tav/cask/internal/cask_operation_steps.h>
#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/endpoint/endpoint_parameter.h>

namespace Tav {
namespace Cask {

namespace {

// Stands in for the request that ListBuckets does not have: its name, no endpoint parameters.
struct ListBucketsCall {
  const char* GetServiceRequestName() const { return "ListBuckets"; }
  std::vector<Tav::Endpoint::EndpointParameter> GetEndpointContextParams() const { return {}; }
};

// A request route names the host that a signed request reaches: one or more labels of ASCII letters,
// digits and hyphens, separated by single dots, none empty, none beginning or ending with a hyphen,
// none longer than 63 characters.
bool IsValidRequestRoute(const std::string& route) {
  size_t start = 0;
  while (true) {
    const size_t dot = route.find('.', start);
    const std::string label = route.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Model::ListBucketsOutcome CaskClient::ListBuckets() const {
  return RunOperation<Model::ListBucketsOutcome>(
      "ListBuckets", GetServiceClientName(), GetTelemetryProvider(), m_endpointProvider, ListBucketsCall(),
      NoRequestCheck(), [&](const Tav::Endpoint::TAVEndpoint& endpoint) {
        return Model::ListBucketsOutcome(
            MakeRequest(endpoint, "ListBuckets", Tav::Http::HttpMethod::HTTP_GET, Tav::Auth::SIGV4_SIGNER));
      });
}

Model::WriteGetObjectResponseOutcome CaskClient::WriteGetObjectResponse(
    const Model::WriteGetObjectResponseRequest& request) const {
  return RunOperation<Model::WriteGetObjectResponseOutcome>(
      "WriteGetObjectResponse", GetServiceClientName(), GetTelemetryProvider(), m_endpointProvider, request,
      [&](Model::WriteGetObjectResponseOutcome& failure) {
        return Internal::RequireFields(
            "WriteGetObjectResponse",
            {{"RequestRoute", request.RequestRouteHasBeenSet()}, {"RequestToken", request.RequestTokenHasBeenSet()}},
            failure);
      },
      [&](const Tav::Endpoint::TAVEndpoint& resolved) {
        Tav::Endpoint::TAVEndpoint endpoint = resolved;
        const std::string prefix = request.GetRequestRoute() + ".";
        // The route chooses the host the signed request goes to: refused unless it is made of host labels.
        std::optional<Tav::Client::TAVError<Tav::Client::CoreErrors>> failed;
        if (!IsValidRequestRoute(request.GetRequestRoute())) {
          failed = Tav::Client::TAVError<Tav::Client::CoreErrors>(
              Tav::Client::CoreErrors::ENDPOINT_RESOLUTION_FAILURE, "",
              "Failed to add host prefix, resulting uri is an invalid hostname: " + prefix +
                  endpoint.GetURI().GetAuthority(),
              false);
        } else {
          failed = endpoint.AddPrefixIfMissing(prefix);
        }
        if (failed) {
          TAV_LOG_ERROR(SERVICE_NAME, "%s", failed->GetMessage().c_str());
          return Model::WriteGetObjectResponseOutcome(CaskError(std::move(*failed)));
        }
        Tav::Http::URI uri = endpoint.GetURI();
        uri.AddPathSegments("/WriteGetObjectResponse");
        endpoint.SetURI(uri);
        return Model::WriteGetObjectResponseOutcome(
            MakeRequest(request, endpoint, Tav::Http::HttpMethod::HTTP_POST, Tav::Auth::SIGV4_SIGNER));
      });
}

#define CASK_CALLABLE_FORMS(Name)                                                                                 \
  Model::Name##OutcomeCallable CaskClient::Name##Callable(const Model::Name##Request& request) const {            \
    return Internal::SubmitCallable(#Name, this, &CaskClient::Name, request, IsInitialized(),                     \
                                    std::atomic_load(&m_executor), m_asyncTasks);                                 \
  }                                                                                                               \
  void CaskClient::Name##Async(const Model::Name##Request& request, const Name##ResponseReceivedHandler& handler, \
                               const std::shared_ptr<const Tav::Client::AsyncCallerContext>& context) const {     \
    Internal::SubmitAsync(#Name, this, &CaskClient::Name, request, handler, context, IsInitialized(),             \
                          std::atomic_load(&m_executor), m_asyncTasks);                                           \
  }

CASK_CALLABLE_FORMS(CopyObject)
CASK_CALLABLE_FORMS(GetObject)
CASK_CALLABLE_FORMS(PutObject)

#undef CASK_CALLABLE_FORMS

}  // namespace Cask
}  // namespace Tav
