// The outcome of one attempt of a service call: the HTTP response, or the error it produced.
#pragma once

#include <memory>

#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error.h>
#include <tav/core/utils/outcome.h>

namespace Tav {
namespace Http {
class HttpResponse;
}  // namespace Http

namespace Client {
using HttpResponseOutcome = Utils::Outcome<std::shared_ptr<Http::HttpResponse>, TAVError<CoreErrors>>;
}  // namespace Client
}  // namespace Tav
