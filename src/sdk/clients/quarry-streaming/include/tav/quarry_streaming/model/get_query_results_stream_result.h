// The result of GetQueryResultsStream: the reply body as an unparsed stream, with the update count
// ("x-crvn-quarry-update-count", read like atoll) and the request identifier of the reply headers.
// Movable, not copyable.
#pragma once

#include <cstdint>
#include <string>

#include <tav/core/tav_service_result.h>
#include <tav/core/utils/stream/response_stream.h>

namespace Tav {
namespace QuarryStreaming {
namespace Model {

class GetQueryResultsStreamResult {
 public:
  GetQueryResultsStreamResult() = default;
  GetQueryResultsStreamResult(Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream>&& result);
  GetQueryResultsStreamResult& operator=(Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream>&& result);
  GetQueryResultsStreamResult(GetQueryResultsStreamResult&& other) noexcept;
  GetQueryResultsStreamResult& operator=(GetQueryResultsStreamResult&& other) noexcept;
  GetQueryResultsStreamResult(const GetQueryResultsStreamResult&) = delete;
  GetQueryResultsStreamResult& operator=(const GetQueryResultsStreamResult&) = delete;

  Tav::Utils::Stream::ResponseStream& GetResponseStream() { return m_body; }
  std::iostream& GetBody() const { return m_body.GetUnderlyingStream(); }
  // False on a result that holds no reply (a default or moved-from result).
  bool HasBody() const { return m_hasBody; }
  long long GetUpdateCount() const { return m_updateCount; }
  const std::string& GetRequestId() const { return m_requestId; }

 private:
  Tav::Utils::Stream::ResponseStream m_body;
  bool m_hasBody = false;
  long long m_updateCount = 0;
  std::string m_requestId;
};

}  // namespace Model
}  // namespace QuarryStreaming
}  // namespace Tav
