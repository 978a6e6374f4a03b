// Every operation of the object store's client, driven from the operation table that generated it
// (tools/tables/cask/operations.tsv): for each row, the refusals of its required fields in their
// order, then one call against a recording loopback server through an endpoint that carries a query
// of its own and the express backend, checked for method, path, query and the parameters handed to the
// signer and the checksum stage.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tav/cask/cask_client.h>

#include "loopback_support.h"
#include "support/sdk_scope.h"

namespace {

using Tav::Cask::CaskClient;
using namespace TavTest;

// The order of required matters: the refusal checks walk it front to back and expect the client to
// complain about fields in that sequence. bucketName says whether the bucket name should appear
// among the parameters handed on with the request.
struct Row {
  std::string operation, method, path, subResource, checksum, send, code;
  std::vector<std::string> required;
  bool bucketName = false;
};

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, separator)) out.push_back(piece);
  // std::getline yields no last empty piece after a trailing separator, so it is added here: "x,"
  // gives "x" and "", which keeps an empty final column in place. Empty text gives no pieces at
  // all.
  if (!text.empty() && text.back() == separator) out.push_back("");
  return out;
}

// The first line that is neither blank nor a # comment is taken as the header, and later cells are
// looked up by column name, so columns can be reordered in the table. A file that cannot be opened
// gives no rows, which the row count in the test catches.
std::vector<Row> ReadTable() {
  std::ifstream in(QUARRY_TOOLS_DIR "/tables/cask/operations.tsv");
  std::vector<Row> rows;
  std::vector<std::string> header;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto cells = Split(line, '\t');
    if (header.empty()) {
      header = cells;
      continue;
    }
    std::map<std::string, std::string> cell;
    // The loop stops at the shorter of the two lists. A row with too few cells leaves its last
    // columns out of the map, and the operator[] lookups below then read them as empty strings.
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) cell[header[i]] = cells[i];
    Row row;
    row.operation = cell["operation"];
    row.method = cell["method"];
    row.path = cell["path"];
    row.subResource = cell["sub_resource"];
    row.checksum = cell["checksum"];
    row.send = cell["send"];
    row.code = cell["code"];
    row.bucketName = cell["bucket_name"] == "true";
    for (const auto& field : Split(cell["required"], ',')) {
      if (!field.empty()) row.required.push_back(field);
    }
    rows.push_back(row);
  }
  return rows;
}

// name -> value of every parameter of a query (without "?"); a bare key has an empty value.
std::map<std::string, std::string> QueryParameters(const std::string& query) {
  // A key that occurs twice keeps its last value, since the map is simply overwritten.
  std::map<std::string, std::string> out;
  for (const auto& pair : Split(query, '&')) {
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    // Only the first "=" separates, so "a=b=c" maps a to "b=c". Without one, equals is npos and
    // substr returns the whole pair as the key.
    out[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
  }
  return out;
}

// An endpoint provider that resolves every request to one fixed endpoint with a query of its own, a
// SigV4 auth scheme and the given backend.
class FixedEndpointProvider : public Tav::Cask::Endpoint::CaskEndpointProviderBase {
 public:
  FixedEndpointProvider(std::string url, std::string backend) : m_url(std::move(url)), m_backend(std::move(backend)) {}
  // This hook and the next are empty on purpose: neither the client's configuration nor an
  // override may move requests away from the loopback server.
  void InitBuiltInParameters(const Tav::Cask::CaskClientConfiguration&) override {}
  void OverrideEndpoint(const std::string&) override {}
  Tav::Cask::Endpoint::CaskClientContextParameters& AccessClientContextParameters() override { return m_context; }
  const Tav::Cask::Endpoint::CaskClientContextParameters& GetClientContextParameters() const override {
    return m_context;
  }
  // The endpoint parameters are ignored, so a test of what a request contributes to them does not
  // belong here. The backend name travels in the attributes and is the one difference between the
  // two clients of the test.
  Tav::Endpoint::ResolveEndpointOutcome ResolveEndpoint(const Tav::Endpoint::EndpointParameters&) const override {
    Tav::Endpoint::TAVEndpoint endpoint;
    endpoint.SetURL(m_url);
    Tav::Internal::Endpoint::EndpointAttributes attributes;
    attributes.backend = m_backend;
    attributes.authScheme.SetName("SignatureV4");
    endpoint.SetAttributes(std::move(attributes));
    return Tav::Endpoint::ResolveEndpointOutcome(std::move(endpoint));
  }

 private:
  std::string m_url, m_backend;
  Tav::Cask::Endpoint::CaskClientContextParameters m_context;
};

// Sets one required field by its name on any request; a name the request lacks fails the test.
#define CASK_FIELD_SETTER(Field, value)                               \
  template <typename R>                                               \
  auto Set##Field(R& r, int)->decltype(r.Set##Field(value), bool()) { \
    r.Set##Field(value);                                              \
    return true;                                                      \
  }                                                                   \
  template <typename R>                                               \
  bool Set##Field(R&, long) {                                         \
    return false;                                                     \
  }
// The literal 0 passed by SetField is an int, so the first overload wins whenever the request has
// the setter. Otherwise its decltype drops it from overload resolution and the long version
// returns false. The key has an empty segment and a trailing slash, so the path check shows
// whether both survive.
CASK_FIELD_SETTER(Bucket, std::string("bkt"))
CASK_FIELD_SETTER(Key, std::string("a//b/"))
CASK_FIELD_SETTER(CopySource, std::string("src/obj"))
CASK_FIELD_SETTER(UploadId, std::string("up-1"))
CASK_FIELD_SETTER(PartNumber, 3)
CASK_FIELD_SETTER(Id, std::string("cfg-1"))
CASK_FIELD_SETTER(ObjectAttributes, std::vector<Tav::Cask::Model::ObjectAttributes>())
CASK_FIELD_SETTER(RequestRoute, std::string("r1"))
CASK_FIELD_SETTER(RequestToken, std::string("token-1"))
#undef CASK_FIELD_SETTER

template <typename R>
auto SetBodyIfStreaming(R& r, int) -> decltype(r.SetBody(std::shared_ptr<std::iostream>()), void()) {
  // Overload choice works as in the field setters: requests that accept a stream get this short
  // body, the others fall through to the empty version below.
  r.SetBody(std::make_shared<std::stringstream>("part data"));
}
template <typename R>
void SetBodyIfStreaming(R&, long) {}

// A new name in the required column needs a setter above and a branch here. Until it has both,
// false comes back and Run reports the operation and the field.
template <typename R>
bool SetField(R& r, const std::string& name) {
  if (name == "Bucket") return SetBucket(r, 0);
  if (name == "Key") return SetKey(r, 0);
  if (name == "CopySource") return SetCopySource(r, 0);
  if (name == "UploadId") return SetUploadId(r, 0);
  if (name == "PartNumber") return SetPartNumber(r, 0);
  if (name == "Id") return SetId(r, 0);
  if (name == "ObjectAttributes") return SetObjectAttributes(r, 0);
  if (name == "RequestRoute") return SetRequestRoute(r, 0);
  if (name == "RequestToken") return SetRequestToken(r, 0);
  return false;
}

// Operations return different outcome types, so each result is reduced to this common form, which
// lets one Caller type serve them all. hasParameters tells a request without a parameters object
// from one whose map is empty.
struct Observed {
  bool success = false;
  int code = 0;
  std::string message;
  bool hasParameters = false;
  std::map<std::string, std::string> parameters;
};

// The parameters are read back from the request after the call returns, so call has to receive
// this very object by reference; a copy would leave nothing to see here.
template <typename REQUEST, typename CALL>
Observed Run(const std::string& operation, const std::vector<std::string>& fields, CALL call) {
  REQUEST request;
  // A fatal assertion needs a function returning void, so a wrong name is reported with EXPECT and
  // the call still goes ahead.
  for (const auto& field : fields) EXPECT_TRUE(SetField(request, field)) << operation << " has no field " << field;
  SetBodyIfStreaming(request, 0);
  auto outcome = call(request);
  Observed seen;
  seen.success = outcome.IsSuccess();
  seen.code = static_cast<int>(outcome.GetError().GetErrorType());
  seen.message = outcome.GetError().GetMessage();
  if (const auto parameters = request.GetServiceSpecificParameters()) {
    seen.hasParameters = true;
    seen.parameters = parameters->parameterMap;
  }
  return seen;
}

using Caller = std::function<Observed(const CaskClient&, const std::vector<std::string>&)>;

// Keys are operation names as the table spells them. The macro derives the key, the request type
// and the client method from one name, so the three cannot drift apart.
std::map<std::string, Caller> Callers() {
  std::map<std::string, Caller> callers;
#define CASK_CALLER(Name)                                                                               \
  callers[#Name] = [](const CaskClient& client, const std::vector<std::string>& fields) {               \
    return Run<Tav::Cask::Model::Name##Request>(                                                        \
        #Name, fields, [&](Tav::Cask::Model::Name##Request& request) { return client.Name(request); }); \
  };
  CASK_CLIENT_REQUEST_OPERATIONS(CASK_CALLER)
#undef CASK_CALLER
  callers["ListBuckets"] = [](const CaskClient& client, const std::vector<std::string>&) {
    // This call takes no request, so there are no fields to set and no parameters to read back.
    // hasParameters stays false, which agrees with the table as long as the row does not ask for a
    // bucket name.
    auto outcome = client.ListBuckets();
    Observed seen;
    seen.success = outcome.IsSuccess();
    seen.code = static_cast<int>(outcome.GetError().GetErrorType());
    seen.message = outcome.GetError().GetMessage();
    return seen;
  };
  return callers;
}

class CaskOperationTableTest : public QuarryTest::SdkSuite {
 protected:
  static std::unique_ptr<CaskClient> Client(const std::string& url, const std::string& backend) {
    Tav::Client::ClientConfiguration general;
    general.region = "us-east-1";
    general.requestTimeoutMs = 10000;
    // No retries: a failing call must not be repeated, or the test's count of exactly one recorded
    // request would mean something else.
    general.retryStrategy = std::make_shared<Tav::Client::DefaultRetryStrategy>(0);
    const Tav::Cask::CaskClientConfiguration config(general, Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy::Never,
                                                    true, Tav::Cask::US_EAST_1_REGIONAL_ENDPOINT_OPTION::REGIONAL);
    return std::make_unique<CaskClient>(Tav::Auth::TAVCredentials("AKIDCASKTEST", "secret"),
                                        std::make_shared<FixedEndpointProvider>(url, backend), config);
  }
};

TEST_F(CaskOperationTableTest, EveryRowRefusesItsRequiredFieldsInOrderAndSendsWhatTheTableSays) {
  const auto rows = ReadTable();
  // Fatal, because an unreadable table gives zero rows and the loop below would then pass without
  // checking anything. Adding or removing an operation means changing this number.
  ASSERT_EQ(rows.size(), 94u) << "every operation but CreateSession has a row";
  const auto callers = Callers();
  HttpFake fake;
  fake.SetDefault(FakeResponse{200, {}, "", ""});
  // The bucket is already part of the endpoint's path, and stale=1 is a marker: it should survive
  // for rows without a sub-resource and vanish for the rest.
  const std::string endpoint = "http://localhost:" + std::to_string(fake.Port()) + "/bkt?stale=1";
  const auto express = Client(endpoint, "CaskExpress");
  const auto plain = Client(endpoint, "");

  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    const auto caller = callers.find(row.operation);
    // Stops the whole test, since the iterator is dereferenced below.
    ASSERT_NE(caller, callers.end());

    // Each required field is reported when every field before it is set and it is not.
    fake.Clear();
    std::vector<std::string> set;
    for (const auto& field : row.required) {
      // For required fields Bucket and Key, the first call sets nothing and must name Bucket; the
      // second sets Bucket and must name Key.
      const Observed refused = caller->second(*express, set);
      EXPECT_FALSE(refused.success);
      EXPECT_EQ(refused.code, 9);
      EXPECT_EQ(refused.message, "Missing required field [" + field + "]");
      EXPECT_FALSE(refused.hasParameters);
      set.push_back(field);
    }
    EXPECT_TRUE(fake.Requests().empty()) << "a refused call sent a request";

    // With every required field set: one request, as the row says.
    const Observed sent = caller->second(*express, row.required);
    EXPECT_TRUE(sent.success) << sent.message;
    const auto requests = fake.Requests();
    // Fatal because the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, row.method);
    const size_t mark = request.target.find('?');
    const std::string path = request.target.substr(0, mark);
    const std::string query = mark == std::string::npos ? "" : request.target.substr(mark + 1);
    // Any path other than the two keywords is a literal suffix of the bucket path. The key must
    // arrive with its double slash and trailing slash unchanged.
    const std::string expectedPath = row.path == "bucket" ? "/bkt"
                                     : row.path == "key"  ? "/bkt/a//b/"
                                                          : "/bkt" + row.path;
    EXPECT_EQ(path, expectedPath);
    // The signer sends the query in canonical order (a bare key as key=key): compare parameters.
    const auto sentQuery = QueryParameters(query);
    if (row.subResource.empty()) {
      EXPECT_EQ(sentQuery.count("stale"), 1u) << query;
    } else {
      // substr(1) drops the column's leading "?". A column of "?a=1&b" asks for a with value 1 and
      // for b with any value.
      for (const auto& parameter : QueryParameters(row.subResource.substr(1))) {
        const auto found = sentQuery.find(parameter.first);
        EXPECT_NE(found, sentQuery.end()) << query;
        // A key the table leaves bare has no value to compare, because the signed form repeats the
        // key as its value.
        if (found != sentQuery.end() && !parameter.second.empty()) {
          EXPECT_EQ(found->second, parameter.second) << query;
        }
      }
      EXPECT_EQ(sentQuery.count("stale"), 0u) << query;
    }
    if (row.operation == "WriteGetObjectResponse") {
      // The route set on the request, r1, becomes a prefix of the host name.
      EXPECT_EQ(request.Header("host"), "r1.localhost:" + std::to_string(fake.Port()));
    } else {
      EXPECT_EQ(request.Header("host"), "localhost:" + std::to_string(fake.Port()));
    }
    EXPECT_NE(request.Header("authorization").find("AKIDCASKTEST"), std::string::npos);

    // The parameters for the signer and the checksum stage, on the express backend and off it.
    std::map<std::string, std::string> onExpress;
    if (row.bucketName) onExpress["bucketName"] = "bkt";
    // Copied before the checksum entries go in, so off the express backend at most the bucket name
    // is expected. A row with a bucket name and "express-part" expects three entries on express
    // and one off it.
    const std::map<std::string, std::string> offExpress = onExpress;
    if (row.checksum == "express-part") onExpress["overrideChecksumDisable"] = "noop";
    if (row.checksum != "none") onExpress["overrideChecksum"] = "crc32";
    // A row without a bucket name must carry no parameters object. Its map is then empty, so such
    // a row passes only with checksum "none".
    EXPECT_EQ(sent.hasParameters, row.bucketName);
    EXPECT_EQ(sent.parameters, onExpress);
    // This call reaches the same server, and the request it records is dropped by the Clear at the
    // start of the next row.
    const Observed elsewhere = caller->second(*plain, row.required);
    EXPECT_EQ(elsewhere.parameters, offExpress);
  }
}

}  // namespace
