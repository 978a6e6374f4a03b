/*
 * Writes the request's fields into the URL and turns a raw service reply into a result that owns
 * its body stream. Each result constructor starts from the default member values and calls the
 * matching assignment, so the transfer rules stand in one place.
 */
#include <tav/core/utils/string_utils.h>
#include <tav/quarry_streaming/model/get_query_results_stream_request.h>
#include <tav/quarry_streaming/model/get_query_results_stream_result.h>

namespace Tav {
namespace QuarryStreaming {
namespace Model {

void GetQueryResultsStreamRequest::AddQueryStringParameters(Tav::Http::URI& uri) const {
  std::string value;  // one buffer for every parameter
  if (m_queryExecutionIdHasBeenSet) {
    value = m_queryExecutionId;
    uri.AddQueryStringParameter("QueryExecutionId", value);
    value.clear();
  }
  if (m_nextTokenHasBeenSet) {
    value = m_nextToken;
    uri.AddQueryStringParameter("NextToken", value);
    value.clear();
  }
  if (m_maxResultsHasBeenSet) {
    // The number travels as decimal text: 50 becomes "50".
    value = std::to_string(m_maxResults);
    uri.AddQueryStringParameter("MaxResults", value);
    value.clear();
  }
  if (m_workGroupHasBeenSet) {
    value = m_workGroup;
    uri.AddQueryStringParameter("WorkGroup", value);
    value.clear();
  }
  if (m_versionHasBeenSet) {
    value = m_version;
    uri.AddQueryStringParameter("Version", value);
    value.clear();
  }
}

GetQueryResultsStreamResult::GetQueryResultsStreamResult(
    Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream>&& result) {
  *this = std::move(result);
}

GetQueryResultsStreamResult& GetQueryResultsStreamResult::operator=(
    Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream>&& result) {
  // Only the payload is taken out of the reply, so its headers can still be read below.
  m_body = result.TakeOwnershipOfPayload();
  m_hasBody = true;
  const auto& headers = result.GetHeaderValueCollection();
  const auto updateCount = headers.find("x-crvn-quarry-update-count");
  // An absent header leaves the member as it was, which is 0 on a newly built result.
  if (updateCount != headers.end()) {
    m_updateCount = Tav::Utils::StringUtils::ConvertToInt64(updateCount->second.c_str());
  }
  const auto requestId = headers.find("x-crvn-requestid");
  if (requestId != headers.end()) m_requestId = requestId->second;
  return *this;
}

GetQueryResultsStreamResult::GetQueryResultsStreamResult(GetQueryResultsStreamResult&& other) noexcept {
  *this = std::move(other);
}

GetQueryResultsStreamResult& GetQueryResultsStreamResult::operator=(GetQueryResultsStreamResult&& other) noexcept {
  // Without this test, moving a result onto itself would clear its body flag and its request
  // identifier.
  if (this == &other) return *this;
  m_body = std::move(other.m_body);
  m_hasBody = other.m_hasBody;
  other.m_hasBody = false;
  m_updateCount = other.m_updateCount;
  m_requestId = std::move(other.m_requestId);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  other.m_requestId.clear();
  return *this;
}

}  // namespace Model
}  // namespace QuarryStreaming
}  // namespace Tav
