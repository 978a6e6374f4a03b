// The object store's requests on the wire: for a table of requests, the exact URI (object key in the
// path, sub-resource, query parameters and access-log tags), the request's own headers, the endpoint
// parameters and the XML body; the header rules of the two request bases, the checksum hooks and the
// embedded-error test.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tav/cask/cask_operations.h>
#include <tav/cask/model/model.h>
#include <tav/core/http/uri.h>
#include <tav/core/tav_sdk.h>
#include <tav/core/utils/date_time.h>

namespace {

using namespace Tav::Cask::Model;
using Headers = std::map<std::string, std::string>;
using Tav::Utils::DateFormat;
using Tav::Utils::DateTime;

// Xml puts this on the root element of the bodies it builds, so the expected text of those cases
// depends on it character for character.
const char kNs[] = "http://cask.corvane.tav/doc/2006-03-01/";

struct OperationRow {
  Tav::Http::HttpMethod method;
  std::string path;
  const char* subResource;
};

// The map is built once, on the first call. Its keys are the names in CASK_OPERATIONS and must
// equal what GetServiceRequestName returns; an unknown name makes at() throw std::out_of_range,
// which fails the test.
const OperationRow& Operation(const std::string& name) {
  static const std::map<std::string, OperationRow> rows = {
#define X(Name, Method, Path, SubResource) {#Name, {Tav::Http::HttpMethod::Method, Path, SubResource}},
      CASK_OPERATIONS(X)
#undef X
  };
  return rows.at(name);
}

// The URI a client builds for the request: endpoint, key segments, sub-resource, the request's query.
std::string Uri(const Tav::TavServiceRequest& request, const std::string& key) {
  // The key comes in separately from the request, so a case can leave Key unset and still have a
  // path. It is used only for operations whose path is the key placeholder; a path of "/" adds
  // nothing.
  const OperationRow& op = Operation(request.GetServiceRequestName());
  Tav::Http::URI uri("https://bucket.cask.test");
  if (op.path == "/{Key}")
    uri.AddPathSegments(key);
  else if (op.path != "/")
    uri.AddPathSegments(op.path);
  // The sub-resource goes in before the request adds its own parameters. With "retention" and a
  // version id the result is ?retention&versionId=..., the operation's part in front.
  if (op.subResource[0] != '\0') uri.SetQueryString(std::string("?") + op.subResource);
  request.AddQueryStringParameters(uri);
  return uri.GetURIString();
}

// Parameters are written in the order the request returns them, so the expected strings pin that
// order too. A request field reads as Bucket='b'(op), a fixed flag of the operation as
// Name=true(static), with a space between entries.
std::string Endpoint(const Tav::TavServiceRequest& request) {
  std::string out;
  for (const auto& p : request.GetEndpointContextParams()) {
    if (!out.empty()) out += " ";
    out += p.GetName() + "=";
    // The getters used here do not check the stored type, so it is tested first; whatever is not a
    // boolean is read as a string.
    out += p.GetStoredType() == Tav::Endpoint::EndpointParameter::ParameterType::BOOLEAN
               ? (p.GetBoolValueNoCheck() ? "true" : "false")
               : "'" + p.GetStrValueNoCheck() + "'";
    out += p.GetOrigin() == Tav::Endpoint::EndpointParameter::ParameterOrigin::FROM_REQUEST ? "(op)" : "(static)";
  }
  return out;
}

// A missing body gives a marker text, which keeps it apart from a body that exists but is empty.
// Reading moves the stream's position, so a second call on the same request would not see the same
// text.
std::string Body(const Tav::TavServiceRequest& request) {
  const auto body = request.GetBody();
  if (!body) return "<none>";
  std::ostringstream text;
  text << body->rdbuf();
  return text.str();
}

// Requests come from two bases, each with its own GetRequestSpecificHeaders. The pointer cast
// yields null for the streaming kind; the reference cast after it throws std::bad_cast if the
// request belongs to neither.
Headers Own(const Tav::TavServiceRequest& request) {
  if (const auto* cask = dynamic_cast<const Tav::Cask::CaskRequest*>(&request))
    return cask->GetRequestSpecificHeaders();
  return dynamic_cast<const Tav::TavStreamingServiceRequest&>(request).GetRequestSpecificHeaders();
}

// Both times are on whole seconds, so no fraction is lost in either text form. kMar2024 is set on
// fields that print it as an HTTP date and on fields that print it as ISO 8601.
const DateTime kJan2024("2024-01-01T00:00:00Z", DateFormat::ISO_8601);
const DateTime kMar2024("2024-03-05T10:00:00Z", DateFormat::ISO_8601);

// make is a factory, not a finished request: parameters are created when the tests are registered,
// while the request has to be built inside the test, after SetUp. name becomes part of the test's
// name, so it must be unique and made of letters and digits.
struct WireCase {
  const char* name;
  std::function<std::unique_ptr<Tav::TavServiceRequest>()> make;
  std::string key;
  std::string uri;
  Headers headers;
  std::string endpoint;
  std::string body;  // "<none>": no body
};

// T has to be named by the caller, since it cannot be deduced from a lambda passed as
// std::function. The result is held through the base class, so the helpers above see the request
// as the client would.
template <typename T>
std::unique_ptr<Tav::TavServiceRequest> Make(std::function<void(T&)> fill) {
  auto request = std::make_unique<T>();
  fill(*request);
  return request;
}

// An empty inner text gives a self-closing root. Otherwise inner is placed directly after the
// opening tag, so callers start it with a newline and end each element with one, as the printer
// does.
std::string Xml(const std::string& root, const std::string& inner) {
  std::string doc = "<?xml version=\"1.0\"?>\n<" + root + " xmlns=\"" + kNs + "\"";
  return inner.empty() ? doc + "/>\n" : doc + ">" + inner + "</" + root + ">\n";
}

class CaskRequestWireTest : public ::testing::TestWithParam<WireCase> {
 protected:
  // The container exists before the request is made and is released after the test body, when the
  // request is already gone. Keep that order if work is added to either hook.
  void SetUp() override { Tav::InitializeEnumOverflowContainer(); }
  void TearDown() override { Tav::CleanupEnumOverflowContainer(); }
};

// Bodies are compared without the printer's indentation (no text in these bodies starts a line).
std::string Flat(const std::string& text) {
  std::string out;
  // Starting at true strips the first line as well. Skipped spaces leave the flag set, so a whole
  // run of indentation goes, while spaces inside a line stay. The marker for a missing body passes
  // through unchanged.
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == ' ') continue;
    lineStart = c == '\n';
    out += c;
  }
  return out;
}

// The four checks do not stop at the first failure, so one run shows each part that differs. The
// headers are compared as maps: an extra header fails as much as a missing one, and their order
// does not count.
TEST_P(CaskRequestWireTest, RequestGivesItsUriHeadersEndpointParametersAndBody) {
  const WireCase& c = GetParam();
  const auto request = c.make();
  EXPECT_EQ(c.uri, Uri(*request, c.key));
  EXPECT_EQ(c.headers, Own(*request));
  EXPECT_EQ(c.endpoint, Endpoint(*request));
  EXPECT_EQ(c.body, Flat(Body(*request)));
}

// The cases share one rule: a field appears on the wire because its setter was called, not because
// its value is useful. Empty strings, zero and false are therefore sent, and fields left alone
// leave no trace. Lists are treated differently, as the cases with empty lists show.
INSTANTIATE_TEST_SUITE_P(
    Cask, CaskRequestWireTest,
    ::testing::Values(
        WireCase{"GetObjectDefault",
                 [] { return Make<GetObjectRequest>([](GetObjectRequest&) {}); },
                 "k",
                 "https://bucket.cask.test/k",
                 {},
                 "",
                 "<none>"},
        // The driver's ranged read: the range is the only header of its own.
        WireCase{"GetObjectRange",
                 [] {
                   return Make<GetObjectRequest>([](GetObjectRequest& r) {
                     r.SetBucket("b");
                     // In the path the space becomes %20, while the endpoint parameter keeps the
                     // raw text.
                     r.SetKey("out/q 1.csv");
                     r.SetRange("bytes=0-9");
                   });
                 },
                 "out/q 1.csv",
                 "https://bucket.cask.test/out/q%201.csv",
                 {{"range", "bytes=0-9"}},
                 "Bucket='b'(op) Key='out/q 1.csv'(op)",
                 "<none>"},
        WireCase{"GetObjectEverything",
                 [] {
                   return Make<GetObjectRequest>([](GetObjectRequest& r) {
                     // An empty value still produces the header, with nothing after the name.
                     r.SetIfMatch("");
                     r.SetIfModifiedSince(kJan2024);
                     r.SetResponseContentType("text/csv; charset=utf-8");
                     r.SetResponseExpires(kJan2024);
                     r.SetVersionId("");
                     // Passed on as it is: the request does no range check, so the query says
                     // partNumber=-1.
                     r.SetPartNumber(-1);
                     // The enum's NOT_SET still counts as a call to the setter, so the header is
                     // sent with an empty value.
                     r.SetRequestPayer(RequestPayer::NOT_SET);
                     r.SetChecksumMode(ChecksumMode::ENABLED);
                     // Four tags go in and two come out. "y" is dropped for lacking the x- prefix
                     // and x-empty for having no value. The rest come last in the query, sorted by
                     // name, so x-a precedes x-b although it was added later, and "&=" is encoded
                     // as %26%3D.
                     r.AddAccessLogTags("x-b", "2 3");
                     r.AddAccessLogTags("y", "dropped");
                     r.AddAccessLogTags("x-a", "&=");
                     r.AddAccessLogTags("x-empty", "");
                   });
                 },
                 "k",
                 "https://bucket.cask.test/k?response-content-type=text%2Fcsv%3B%20charset%3Dutf-8"
                 "&response-expires=Mon%2C%2001%20Jan%202024%2000%3A00%3A00%20GMT&versionId=&partNumber=-1"
                 "&x-a=%26%3D&x-b=2%203",
                 {{"if-match", ""},
                  {"if-modified-since", "Mon, 01 Jan 2024 00:00:00 GMT"},
                  {"x-crv-request-payer", ""},
                  {"x-crv-checksum-mode", "ENABLED"}},
                 "",
                 "<none>"},
        WireCase{"HeadObject",
                 [] {
                   return Make<HeadObjectRequest>([](HeadObjectRequest& r) {
                     r.SetBucket("b");
                     // The slash separates path segments and stays, the space becomes %20 and the
                     // plus %2B. The Key endpoint parameter shows none of this encoding.
                     r.SetKey("a/b c+d.csv");
                     r.SetVersionId("v1");
                     // Zero is a value like any other here and reaches the query.
                     r.SetPartNumber(0);
                     r.SetRequestPayer(RequestPayer::requester);
                     r.SetExpectedBucketOwner("123");
                   });
                 },
                 "a/b c+d.csv",
                 "https://bucket.cask.test/a/b%20c%2Bd.csv?versionId=v1&partNumber=0",
                 {{"x-crv-request-payer", "requester"}, {"x-crv-expected-bucket-owner", "123"}},
                 "Bucket='b'(op) Key='a/b c+d.csv'(op)",
                 "<none>"},
        WireCase{"GetObjectRetention",
                 [] {
                   return Make<GetObjectRetentionRequest>([](GetObjectRetentionRequest& r) {
                     r.SetBucket("b");
                     // Unlike the plain object read, this operation does not offer its key as an
                     // endpoint parameter: the key shows up in the path, and Bucket stands alone
                     // in the endpoint text.
                     r.SetKey("k");
                     // A bare plus in a query is often read back as a space, so it has to arrive
                     // as %2B.
                     r.SetVersionId("a+b");
                   });
                 },
                 "k",
                 "https://bucket.cask.test/k?retention&versionId=a%2Bb",
                 {},
                 "Bucket='b'(op)",
                 "<none>"},
        WireCase{"GetObjectAttributes",
                 [] {
                   return Make<GetObjectAttributesRequest>([](GetObjectAttributesRequest& r) {
                     // These two limits travel as headers, whereas other listings put theirs in
                     // the query.
                     r.SetMaxParts(100);
                     r.SetPartNumberMarker(0);
                     // Several attributes share one header, joined by commas without spaces, in
                     // the order they were added.
                     r.AddObjectAttributes(ObjectAttributes::ETag);
                     r.AddObjectAttributes(ObjectAttributes::ObjectSize);
                     r.AddObjectAttributes(ObjectAttributes::StorageClass);
                   });
                 },
                 "k",
                 "https://bucket.cask.test/k?attributes",
                 {{"x-crv-max-parts", "100"},
                  {"x-crv-part-number-marker", "0"},
                  {"x-crv-object-attributes", "ETag,ObjectSize,StorageClass"}},
                 "",
                 "<none>"},
        WireCase{"GetObjectAttributesOneAttribute",
                 [] {
                   // With one entry the joined header has no comma, neither before nor after it.
                   return Make<GetObjectAttributesRequest>(
                       [](GetObjectAttributesRequest& r) { r.AddObjectAttributes(ObjectAttributes::ETag); });
                 },
                 "k",
                 "https://bucket.cask.test/k?attributes",
                 {{"x-crv-object-attributes", "ETag"}},
                 "",
                 "<none>"},
        WireCase{"GetObjectAttributesEmptyList",
                 [] {
                   // The setter is called, yet no header appears: an empty list is left out, where
                   // an empty string would be sent.
                   return Make<GetObjectAttributesRequest>(
                       [](GetObjectAttributesRequest& r) { r.SetObjectAttributes({}); });
                 },
                 "k",
                 "https://bucket.cask.test/k?attributes",
                 {},
                 "",
                 "<none>"},
        WireCase{"ListObjectVersionsOptionalAttributes",
                 [] {
                   return Make<ListObjectVersionsRequest>([](ListObjectVersionsRequest& r) {
                     // The list is not a set, so the same value added twice is written twice.
                     r.AddOptionalObjectAttributes(OptionalObjectAttributes::RestoreStatus);
                     r.AddOptionalObjectAttributes(OptionalObjectAttributes::RestoreStatus);
                   });
                 },
                 "",
                 "https://bucket.cask.test?versions",
                 {{"x-crv-optional-object-attributes", "RestoreStatus,RestoreStatus"}},
                 "",
                 "<none>"},
        WireCase{"ListObjectsV2",
                 [] {
                   return Make<ListObjectsV2Request>([](ListObjectsV2Request& r) {
                     r.SetBucket("b");
                     // Query values are encoded more strictly than the path: the slash turns into
                     // %2F, and the ü into the two bytes of its UTF-8 form, %C3%BC. The endpoint
                     // parameter again keeps the plain text.
                     r.SetPrefix("a b/ü&");
                     // A boolean in the query is written as 0 or 1, so false gives fetch-owner=0.
                     // Booleans in headers are spelled out as words.
                     r.SetFetchOwner(false);
                     r.SetEncodingType(EncodingType::url);
                     // The query follows a fixed order, not that of the setters: max-keys comes
                     // before prefix although it is set later here.
                     r.SetMaxKeys(0);
                     r.SetContinuationToken("t/=");
                     r.AddOptionalObjectAttributes(OptionalObjectAttributes::RestoreStatus);
                   });
                 },
                 "",
                 "https://bucket.cask.test?list-type=2&encoding-type=url&max-keys=0&prefix=a%20b%2F%C3%BC%26"
                 "&continuation-token=t%2F%3D&fetch-owner=0",
                 {{"x-crv-optional-object-attributes", "RestoreStatus"}},
                 "Bucket='b'(op) Prefix='a b/ü&'(op)",
                 "<none>"},
        WireCase{"ListObjectsFirstParameterOpensTheQuery",
                 [] {
                   return Make<ListObjectsRequest>([](ListObjectsRequest& r) {
                     // There is no sub-resource here, so the first parameter written has to open
                     // the query with "?" and the next one follows with "&".
                     r.SetPrefix("p");
                     r.SetEncodingType(EncodingType::NOT_SET);
                   });
                 },
                 "",
                 "https://bucket.cask.test?encoding-type=&prefix=p",
                 {},
                 "Prefix='p'(op)",
                 "<none>"},
        WireCase{"ListParts",
                 [] {
                   return Make<ListPartsRequest>([](ListPartsRequest& r) {
                     r.SetBucket("b");
                     r.SetKey("dir/file");
                     r.SetPartNumberMarker(5);
                     // The tilde is an unreserved character and stays as it is in a query value.
                     r.SetUploadId("u~1");
                   });
                 },
                 "dir/file",
                 "https://bucket.cask.test/dir/file?part-number-marker=5&uploadId=u~1",
                 {},
                 "Bucket='b'(op) Key='dir/file'(op)",
                 "<none>"},
        WireCase{"ListBucketMetricsConfigurationsHasNoExpressParameter",
                 [] {
                   // The list operation passes just its bucket. The delete of a single metrics
                   // configuration, further down, also carries the static control endpoint flag,
                   // so the two must not be given one shared set of parameters.
                   return Make<ListBucketMetricsConfigurationsRequest>(
                       [](ListBucketMetricsConfigurationsRequest& r) { r.SetBucket("b"); });
                 },
                 "",
                 "https://bucket.cask.test?metrics",
                 {},
                 "Bucket='b'(op)",
                 "<none>"},
        WireCase{"ListDirectoryBuckets",
                 [] {
                   return Make<ListDirectoryBucketsRequest>([](ListDirectoryBucketsRequest& r) {
                     // No bucket is involved, so the static flag is the whole endpoint text. The
                     // limit is set first but written second, since the order of the query does
                     // not depend on the calls.
                     r.SetMaxDirectoryBuckets(0);
                     r.SetContinuationToken("c");
                   });
                 },
                 "",
                 "https://bucket.cask.test?continuation-token=c&max-directory-buckets=0",
                 {},
                 "UseCaskExpressControlEndpoint=true(static)",
                 "<none>"},
        WireCase{"CopyObject",
                 [] {
                   return Make<CopyObjectRequest>([](CopyObjectRequest& r) {
                     // The key reaches the path and nothing else; the endpoint text holds only the
                     // operation's static flag.
                     r.SetKey("k");
                     // The source is encoded segment by segment: the leading, middle and trailing
                     // slashes stay, the space becomes %20 and the plus %2B. Encoding the whole
                     // string at once would turn the slashes into %2F.
                     r.SetCopySource("/src bucket/a+b/");
                     r.SetChecksumAlgorithm(ChecksumAlgorithm::SHA256);
                     // The metadata name keeps its capital letter behind the prefix, and the value
                     // goes out as raw UTF-8 without percent encoding.
                     r.AddMetadata("Owner", "Zoë");
                     r.SetMetadataDirective(MetadataDirective::REPLACE);
                     r.SetBucketKeyEnabled(false);
                     // One moment, two notations: the expires header is an HTTP date, the
                     // retain-until header on the next line ISO 8601. Swapping the formats would
                     // fail both expectations.
                     r.SetExpires(kMar2024);
                     r.SetObjectLockRetainUntilDate(kMar2024);
                     r.SetStorageClass(StorageClass::SWIFTBAY);
                   });
                 },
                 "k",
                 "https://bucket.cask.test/k",
                 {{"x-crv-copy-source", "/src%20bucket/a%2Bb/"},
                  {"x-crv-checksum-algorithm", "SHA256"},
                  {"x-crv-meta-Owner", "Zoë"},
                  {"x-crv-metadata-directive", "REPLACE"},
                  {"x-crv-server-side-encryption-bucket-key-enabled", "false"},
                  {"expires", "Tue, 05 Mar 2024 10:00:00 GMT"},
                  {"x-crv-object-lock-retain-until-date", "2024-03-05T10:00:00Z"},
                  {"x-crv-storage-class", "SWIFTBAY"}},
                 "DisableCaskExpressSessionAuth=true(static)",
                 "<none>"},
        WireCase{"UploadPart",
                 [] {
                   return Make<UploadPartRequest>([](UploadPartRequest& r) {
                     r.SetBucket("b");
                     r.SetKey("k");
                     r.SetPartNumber(7);
                     r.SetUploadId("u1");
                     // Larger than 32 bits can hold (the limit is 4294967295), so the length must
                     // stay a 64-bit number all the way into the header.
                     r.SetContentLength(5000000000LL);
                   });
                 },
                 "k",
                 "https://bucket.cask.test/k?partNumber=7&uploadId=u1",
                 {{"content-length", "5000000000"}},
                 "Bucket='b'(op) Key='k'(op)",
                 "<none>"},
        WireCase{"CompleteMultipartUpload",
                 [] {
                   return Make<CompleteMultipartUploadRequest>([](CompleteMultipartUploadRequest& r) {
                     r.SetUploadId("u1");
                     CompletedMultipartUpload upload;
                     // The quotes belong to the tag and are written into the element as they are,
                     // without escaping. Parts keep the order in which they were added.
                     upload.AddParts(CompletedPart().WithETag("\"e1\"").WithPartNumber(1));
                     // Child elements follow the shape's own order, with the checksum between the
                     // tag and the part number, whatever the order of the calls.
                     upload.AddParts(CompletedPart().WithETag("e2").WithChecksumCRC32("AAAA").WithPartNumber(2));
                     r.SetMultipartUpload(upload);
                   });
                 },
                 "k",
                 "https://bucket.cask.test/k?uploadId=u1",
                 {},
                 "",
                 Xml("CompleteMultipartUpload",
                     "\n<Part>\n<ETag>\"e1\"</ETag>\n<PartNumber>1</PartNumber>\n</Part>\n<Part>\n<ETag>e2</ETag>\n"
                     "<ChecksumCRC32>AAAA</ChecksumCRC32>\n<PartNumber>2</PartNumber>\n</Part>\n")},
        // The payload shape is written whatever its own flag says: nothing set, no body.
        WireCase{"CompleteMultipartUploadWithoutParts",
                 [] {
                   return Make<CompleteMultipartUploadRequest>(
                       [](CompleteMultipartUploadRequest& r) { r.SetMultipartUpload(CompletedMultipartUpload()); });
                 },
                 "k",
                 "https://bucket.cask.test/k",
                 {},
                 "",
                 "<none>"},
        WireCase{"DeleteObjects",
                 [] {
                   return Make<DeleteObjectsRequest>([](DeleteObjectsRequest& r) {
                     Delete del;
                     // Ampersand and angle brackets in a key have to be escaped in the XML text,
                     // or the body would no longer parse.
                     del.AddObjects(ObjectIdentifier().WithKey("a&b<c>"));
                     del.AddObjects(ObjectIdentifier().WithKey("d").WithVersionId("v"));
                     // Set to false, the element is still written; left unset, it would be missing
                     // from the body.
                     del.SetQuiet(false);
                     r.SetDelete(del);
                     // This flag belongs to the request, not to the Delete shape, so it ends up as
                     // a header beside the body.
                     r.SetBypassGovernanceRetention(true);
                   });
                 },
                 "",
                 "https://bucket.cask.test?delete",
                 {{"x-crv-bypass-governance-retention", "true"}},
                 "",
                 Xml("Delete",
                     "\n<Object>\n<Key>a&amp;b&lt;c&gt;</Key>\n</Object>\n<Object>\n<Key>d</Key>\n"
                     "<VersionId>v</VersionId>\n</Object>\n<Quiet>false</Quiet>\n")},
        WireCase{"PutBucketTaggingEmptyTagSet",
                 [] {
                   return Make<PutBucketTaggingRequest>([](PutBucketTaggingRequest& r) {
                     r.SetBucket("b");
                     // An empty tag list that was set is written as an empty TagSet element, which
                     // lets a caller send a set without tags. Skipping empty lists in the XML, as
                     // the attribute header does, would lose it.
                     r.SetTagging(Tagging().WithTagSet({}));
                   });
                 },
                 "",
                 "https://bucket.cask.test?tagging",
                 {},
                 "UseCaskExpressControlEndpoint=true(static) Bucket='b'(op)",
                 Xml("Tagging", "\n<TagSet/>\n")},
        WireCase{"PutBucketNotificationConfigurationAlwaysSendsItsRoot",
                 [] {
                   // No configuration is set here, yet a self-closing root is sent as the body.
                   // Compare the multipart case above, where a shape with nothing in it gives no
                   // body.
                   return Make<PutBucketNotificationConfigurationRequest>(
                       [](PutBucketNotificationConfigurationRequest& r) { r.SetSkipDestinationValidation(false); });
                 },
                 "",
                 "https://bucket.cask.test?notification",
                 {{"x-crv-skip-destination-validation", "false"}},
                 "UseCaskExpressControlEndpoint=true(static)",
                 Xml("NotificationConfiguration", "")},
        WireCase{"CreateBucket",
                 [] {
                   return Make<CreateBucketRequest>([](CreateBucketRequest& r) {
                     // The operation's path is "/", so the URI is the bare endpoint. In the
                     // endpoint text the two static flags stand before the bucket.
                     r.SetBucket("b");
                     // NOT_SET gives an empty header here too, as with the request payer above.
                     r.SetACL(BucketCannedACL::NOT_SET);
                     r.SetObjectOwnership(ObjectOwnership::ObjectWriter);
                     r.SetCreateBucketConfiguration(
                         CreateBucketConfiguration().WithLocationConstraint(BucketLocationConstraint::eu_west_1));
                   });
                 },
                 "",
                 "https://bucket.cask.test",
                 {{"x-crv-acl", ""}, {"x-crv-object-ownership", "ObjectWriter"}},
                 "DisableAccessPoints=true(static) UseCaskExpressControlEndpoint=true(static) Bucket='b'(op)",
                 Xml("CreateBucketConfiguration", "\n<LocationConstraint>eu-west-1</LocationConstraint>\n")},
        // An empty id is still sent; it comes before the access-log tags.
        WireCase{"DeleteBucketMetricsConfiguration",
                 [] {
                   return Make<DeleteBucketMetricsConfigurationRequest>([](DeleteBucketMetricsConfigurationRequest& r) {
                     r.SetBucket("b");
                     r.SetId("");
                     r.SetExpectedBucketOwner("210987654321");
                     // The tag qualifies by its x- prefix and non-empty value, so it is appended
                     // after id.
                     r.AddAccessLogTags("x-a", "1");
                   });
                 },
                 "",
                 "https://bucket.cask.test?metrics&id=&x-a=1",
                 {{"x-crv-expected-bucket-owner", "210987654321"}},
                 "UseCaskExpressControlEndpoint=true(static) Bucket='b'(op)",
                 "<none>"},
        WireCase{"SelectObjectContentNothingSet",
                 [] {
                   return Make<SelectObjectContentRequest>([](SelectObjectContentRequest& r) {
                     // With no field of the payload set, the root is still written. The
                     // sub-resource of this operation already holds two parameters, select and
                     // select-type=2.
                     r.SetBucket("b");
                     r.SetKey("k");
                   });
                 },
                 "k",
                 "https://bucket.cask.test/k?select&select-type=2",
                 {},
                 "Bucket='b'(op)",
                 Xml("SelectObjectContentRequest", "")},
        WireCase{"SelectObjectContent",
                 [] {
                   return Make<SelectObjectContentRequest>([](SelectObjectContentRequest& r) {
                     // The less-than sign is escaped in the text, while the single quotes and the
                     // asterisk pass unchanged.
                     r.SetExpression("SELECT * FROM CaskObject s WHERE s._1 < '5'");
                     r.SetExpressionType(ExpressionType::SQL);
                     // A default-constructed nested shape becomes an empty element, because the
                     // setter marks it as present even though none of its own fields is.
                     r.SetRequestProgress(RequestProgress());
                     r.SetInputSerialization(InputSerialization()
                                                 .WithCompressionType(CompressionType::GZIP)
                                                 .WithJSON(JSONInput().WithType(JSONType::LINES)));
                     // This is 2 to the power of 32, one more than an unsigned 32-bit number can
                     // hold. Start is not set, so the range is written with its End alone.
                     r.SetScanRange(ScanRange().WithEnd(4294967296LL));
                   });
                 },
                 "k",
                 "https://bucket.cask.test/k?select&select-type=2",
                 {},
                 "",
                 Xml("SelectObjectContentRequest",
                     "\n<Expression>SELECT * FROM CaskObject s WHERE s._1 &lt; '5'</Expression>\n"
                     "<ExpressionType>SQL</ExpressionType>\n<RequestProgress/>\n<InputSerialization>\n"
                     "<CompressionType>GZIP</CompressionType>\n<JSON>\n<Type>LINES</Type>\n</JSON>\n"
                     "</InputSerialization>\n<ScanRange>\n<End>4294967296</End>\n</ScanRange>\n")},
        WireCase{"WriteGetObjectResponse",
                 [] {
                   return Make<WriteGetObjectResponseRequest>([](WriteGetObjectResponseRequest& r) {
                     // A status of zero is sent like any other number.
                     r.SetStatusCode(0);
                     r.SetDeleteMarker(false);
                     r.SetLastModified(kMar2024);
                     r.SetObjectLockRetainUntilDate(kMar2024);
                     // Metadata keeps the ordinary meta prefix, although the other response
                     // headers here are wrapped in the forwarding one. The entries are added as b,
                     // then a, which the map comparison does not notice.
                     r.AddMetadata("b", "2");
                     r.AddMetadata("a", "1");
                   });
                 },
                 "",
                 "https://bucket.cask.test/WriteGetObjectResponse",
                 {{"x-crv-fwd-status", "0"},
                  {"x-crv-fwd-header-x-crv-delete-marker", "false"},
                  {"x-crv-fwd-header-last-modified", "Tue, 05 Mar 2024 10:00:00 GMT"},
                  {"x-crv-fwd-header-x-crv-object-lock-retain-until-date", "2024-03-05T10:00:00Z"},
                  {"x-crv-meta-a", "1"},
                  {"x-crv-meta-b", "2"}},
                 "UseObjectSprocketEndpoint=true(static)",
                 "<none>"},
        WireCase{"CreateSession",
                 [] {
                   return Make<CreateSessionRequest>([](CreateSessionRequest& r) {
                     // The bucket appears in the endpoint text behind the static flag, not in the
                     // path: the test endpoint is fixed, and the operation adds just its
                     // sub-resource.
                     r.SetBucket("b--x-s");
                     r.SetSessionMode(SessionMode::NOT_SET);
                   });
                 },
                 "",
                 "https://bucket.cask.test?session",
                 {{"x-crv-create-session-mode", ""}},
                 "DisableCaskExpressSessionAuth=true(static) Bucket='b--x-s'(op)",
                 "<none>"}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// Only the operation that hands out session keys and tokens keeps its bodies out of the HTTP trace.
TEST(CaskRequestHeadersTest, OnlyCreateSessionIsSensitive) {
  std::vector<std::string> sensitive;
// Expands once for each name in CASK_REQUESTS and asks a default-constructed request, so the
// answer may not depend on any field. The list must match exactly: a second sensitive request
// fails the test just as a lost one does.
#define X(Name) \
  if (Name##Request().HasSensitiveBody()) sensitive.push_back(#Name);
  CASK_REQUESTS(X)
#undef X
  EXPECT_EQ(sensitive, std::vector<std::string>{"CreateSession"});
}

TEST(CaskRequestHeadersTest, BasesAddTheirCommonHeaders) {
  GetObjectRequest get;
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments. Comparing the whole map also proves that nothing else is added.
  EXPECT_EQ((Headers{{"content-type", "application/xml"}, {"x-crv-api-version", "2006-03-01"}}), get.GetHeaders());
  CreateMultipartUploadRequest create;
  // A content type set by the caller has to replace the default of the base class, not stand
  // beside it.
  create.SetContentType("text/csv");
  EXPECT_EQ("text/csv", create.GetHeaders().at("content-type"));
  // Streaming requests carry their content type and no API version.
  PutObjectRequest put;
  // The exact comparison is what shows that no API version header is present.
  EXPECT_EQ((Headers{{"content-type", "binary/octet-stream"}}), put.GetHeaders());
  put.SetContentType("text/plain");
  EXPECT_EQ("text/plain", put.GetHeaders().at("content-type"));
}

TEST(CaskRequestHeadersTest, ChecksumHooks) {
  PutObjectRequest put;
  EXPECT_EQ("md5", put.GetChecksumAlgorithmName());
  // NOT_SET leaves the default md5 in charge of the checksum but is still written as an empty
  // header, so the hook and the header disagree here by design of these checks.
  put.SetChecksumAlgorithm(ChecksumAlgorithm::NOT_SET);
  EXPECT_EQ("md5", put.GetChecksumAlgorithmName());
  EXPECT_EQ("", put.GetRequestSpecificHeaders().at("x-crv-sdk-checksum-algorithm"));
  // A real algorithm replaces the default, and the hook returns its name in the spelling of the
  // enum.
  put.SetChecksumAlgorithm(ChecksumAlgorithm::CRC32C);
  EXPECT_EQ("CRC32C", put.GetChecksumAlgorithmName());
  // The copy names no request checksum; its algorithm travels only as a header.
  CopyObjectRequest copy;
  copy.SetChecksumAlgorithm(ChecksumAlgorithm::SHA256);
  EXPECT_EQ("", copy.GetChecksumAlgorithmName());
  PutBucketAnalyticsConfigurationRequest analytics;
  // An empty name here means that the request asks for no checksum, as opposed to the md5 default
  // seen above.
  EXPECT_EQ("", analytics.GetChecksumAlgorithmName());

  GetObjectRequest get;
  // Validation is off until the caller turns the mode on; the algorithm names that follow are
  // compared in order, so their sequence is part of the expectation.
  EXPECT_FALSE(get.ShouldValidateResponseChecksum());
  get.SetChecksumMode(ChecksumMode::ENABLED);
  EXPECT_TRUE(get.ShouldValidateResponseChecksum());
  EXPECT_EQ((std::vector<std::string>{"CRC32", "CRC32C", "SHA256", "SHA1"}), get.GetResponseChecksumAlgorithmNames());
  HeadObjectRequest head;
  // The same mode changes nothing for a HEAD request, whose response carries no body to check.
  head.SetChecksumMode(ChecksumMode::ENABLED);
  EXPECT_FALSE(head.ShouldValidateResponseChecksum());

  WriteGetObjectResponseRequest forward;
  // The forwarded body is streamed in chunks and left out of the signature; the three answers are
  // checked together because they describe one way of sending it.
  EXPECT_FALSE(forward.SignBody());
  EXPECT_TRUE(forward.IsChunked());
  EXPECT_TRUE(forward.IsStreaming());
}

TEST(CaskRequestHeadersTest, EmbeddedErrorIsAnErrorRootAndLeavesTheStreamWhereItWas) {
  // The hook looks at the name of the root element and is case-sensitive, so a lowercase root is
  // not an error. Empty and unparsable bodies count as no error too.
  const CopyObjectRequest copy;
  const struct {
    std::string body;
    bool error;
  } cases[] = {
      {"<Error><Code>InternalError</Code><Message>m</Message></Error>", true},
      {"<?xml version=\"1.0\"?>\n<CopyObjectResult><ETag>e</ETag></CopyObjectResult>", false},
      {"<error/>", false},
      {"", false},
      {"not xml", false},
  };
  for (const auto& c : cases) {
    std::stringstream body("PREFIX" + c.body);
    // PREFIX has six characters, so the body starts at offset 6. A hook that rewound to the
    // beginning instead of to the former position would read the prefix and be caught by the next
    // checks.
    body.seekg(6);
    EXPECT_EQ(c.error, copy.HasEmbeddedError(body, {})) << c.body;
    // tellg returns -1 on a failed stream. With the empty body the hook runs into the end at once,
    // so it has to clear the stream's state as well as restore the position.
    EXPECT_EQ(6, body.tellg()) << c.body;
    std::string rest((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
    EXPECT_EQ(c.body, rest);
  }
  // Both requests read the same stream; the second can see the root element just because the first
  // put the position back.
  std::stringstream error("<Error/>");
  EXPECT_TRUE(CompleteMultipartUploadRequest().HasEmbeddedError(error, {}));
  EXPECT_TRUE(UploadPartCopyRequest().HasEmbeddedError(error, {}));
}

TEST(CaskRequestHeadersTest, CopyKeepsEveryFieldAndASelectCopyHasItsOwnHandler) {
  GetObjectRequest get;
  get.SetBucket("b");
  get.SetRange("bytes=1-2");
  get.SetVersionId("v");
  // The copy is compared by what it produces, namely headers, URI and endpoint parameters, so a
  // field lost in copying shows up wherever it would have been used.
  const GetObjectRequest copy(get);
  EXPECT_EQ(get.GetRequestSpecificHeaders(), copy.GetRequestSpecificHeaders());
  EXPECT_EQ(Uri(get, "k"), Uri(copy, "k"));
  EXPECT_EQ(Endpoint(get), Endpoint(copy));

  SelectObjectContentRequest select;
  select.SetExpression("SELECT 1");
  const SelectObjectContentRequest selectCopy(select);
  EXPECT_EQ(select.SerializePayload(), selectCopy.SerializePayload());
  // Equal payloads, but two handlers: a copy that referred to the original's handler would share
  // its callbacks and could outlive it.
  EXPECT_NE(&select.GetEventStreamHandler(), &selectCopy.GetEventStreamHandler());
}

}  // namespace
