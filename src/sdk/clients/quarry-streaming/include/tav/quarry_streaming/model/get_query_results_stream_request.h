// The request of GetQueryResultsStream: one batch of a finished query's rows. Its fields travel in
// the query string, in the fixed order QueryExecutionId, NextToken, MaxResults, WorkGroup, Version;
// only the fields that were set are sent, and the request has no body.
#pragma once

#include <string>

#include <tav/core/http/uri.h>
#include <tav/quarry_streaming/quarry_streaming_request.h>

namespace Tav {
namespace QuarryStreaming {
namespace Model {

// Pairs each field with a flag that its setter raises. The query string is built from the flags
// and not from the values, so a field set to an empty string or to 0 still counts as set. No
// method lowers a flag again; a request without the field needs a new object.
class GetQueryResultsStreamRequest : public QuarryStreamingRequest {
 public:
  const char* GetServiceRequestName() const override { return "GetQueryResultsStream"; }
  std::string SerializePayload() const override { return std::string(); }
  Tav::Http::HeaderValueCollection GetRequestSpecificHeaders() const override { return {}; }
  void AddQueryStringParameters(Tav::Http::URI& uri) const override;

  const std::string& GetQueryExecutionId() const { return m_queryExecutionId; }
  // The client checks this flag before it sends and fails the call when it is false. It says only
  // that the setter ran, so an empty identifier passes.
  bool QueryExecutionIdHasBeenSet() const { return m_queryExecutionIdHasBeenSet; }
  void SetQueryExecutionId(const std::string& value) {
    m_queryExecutionIdHasBeenSet = true;
    m_queryExecutionId = value;
  }
  // Returns this same object, not a copy, so calls can be chained. The other With methods do the
  // same.
  GetQueryResultsStreamRequest& WithQueryExecutionId(const std::string& value) {
    SetQueryExecutionId(value);
    return *this;
  }

  const std::string& GetNextToken() const { return m_nextToken; }
  bool NextTokenHasBeenSet() const { return m_nextTokenHasBeenSet; }
  void SetNextToken(const std::string& value) {
    m_nextTokenHasBeenSet = true;
    m_nextToken = value;
  }
  GetQueryResultsStreamRequest& WithNextToken(const std::string& value) {
    SetNextToken(value);
    return *this;
  }

  // Gives 0 both when the field was never set and when it was set to 0; MaxResultsHasBeenSet tells
  // the two apart.
  int GetMaxResults() const { return m_maxResults; }
  bool MaxResultsHasBeenSet() const { return m_maxResultsHasBeenSet; }
  // No range is checked here: a negative value is stored and later written out as it stands.
  void SetMaxResults(int value) {
    m_maxResultsHasBeenSet = true;
    m_maxResults = value;
  }
  GetQueryResultsStreamRequest& WithMaxResults(int value) {
    SetMaxResults(value);
    return *this;
  }

  const std::string& GetWorkGroup() const { return m_workGroup; }
  bool WorkGroupHasBeenSet() const { return m_workGroupHasBeenSet; }
  void SetWorkGroup(const std::string& value) {
    m_workGroupHasBeenSet = true;
    m_workGroup = value;
  }
  GetQueryResultsStreamRequest& WithWorkGroup(const std::string& value) {
    SetWorkGroup(value);
    return *this;
  }

  const std::string& GetVersion() const { return m_version; }
  bool VersionHasBeenSet() const { return m_versionHasBeenSet; }
  void SetVersion(const std::string& value) {
    m_versionHasBeenSet = true;
    m_version = value;
  }
  GetQueryResultsStreamRequest& WithVersion(const std::string& value) {
    SetVersion(value);
    return *this;
  }

 private:
  std::string m_queryExecutionId;
  bool m_queryExecutionIdHasBeenSet = false;
  std::string m_nextToken;
  bool m_nextTokenHasBeenSet = false;
  // This starting value is not sent by itself, because its flag starts as false.
  int m_maxResults = 0;
  bool m_maxResultsHasBeenSet = false;
  std::string m_workGroup;
  bool m_workGroupHasBeenSet = false;
  std::string m_version;
  bool m_versionHasBeenSet = false;
};

}  // namespace Model
}  // namespace QuarryStreaming
}  // namespace Tav
