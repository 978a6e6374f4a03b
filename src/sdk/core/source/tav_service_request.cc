/*
 * Builds the shared parts of a service request: extra headers stored under normalized names, a
 * body stream made from the serialized payload, and the content type added to a streaming
 * request's headers.
 */
#include <tav/core/tav_service_request.h>

#include <sstream>

#include <tav/core/utils/string_utils.h>
#include <tav/core/utils/uuid.h>

namespace Tav {

void TavServiceRequest::SetAdditionalCustomHeaderValue(const std::string& headerName, const std::string& headerValue) {
  // Names that differ only in case share one entry, so the value set last wins.
  m_additionalCustomHeaders[Utils::StringUtils::ToLower(headerName.c_str())] =
      Utils::StringUtils::Trim(headerValue.c_str());
}

std::shared_ptr<std::iostream> TavSerializableServiceRequest::GetBody() const {
  const std::string payload = SerializePayload();
  // Callers must expect a null stream when there is nothing to send.
  if (payload.empty()) return nullptr;
  auto body = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
  *body << payload;
  return body;
}

Http::HeaderValueCollection TavStreamingServiceRequest::GetHeaders() const {
  Http::HeaderValueCollection headers = GetRequestSpecificHeaders();
  headers.emplace(Http::CONTENT_TYPE_HEADER, m_contentType);
  return headers;
}

namespace Client {
AsyncCallerContext::AsyncCallerContext() : m_uuid(Utils::UUID::PseudoRandomUUID()) {}
}  // namespace Client

}  // namespace Tav
