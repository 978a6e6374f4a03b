// The object store's results: headers (dates in two forms, numbers, booleans, user metadata,
// enumerations outside the model), XML bodies (elements, wrapped and flattened lists, shapes read
// from the root, the raw location text), missing members and bodies, and the body stream handed over.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <tav/cask/cask_errors.h>
#include <tav/cask/model/model.h>
#include <tav/core/tav_sdk.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/memory/tav_memory.h>
#include <tav/core/utils/xml/xml_serializer.h>

namespace {

using namespace Tav::Cask::Model;
using Tav::Utils::DateFormat;
using Tav::Utils::DateTime;
using Tav::Utils::Xml::XmlDocument;
using Headers = Tav::Http::HeaderValueCollection;
using XmlResult = Tav::TavServiceResult<XmlDocument>;
using StreamResult = Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream>;

// An empty string gives a default-constructed document without going through the parser, so a test
// can present a response that has no body at all. The status is OK for each result built here;
// tests that need a body stream or another status build their raw result themselves.
XmlResult Raw(const std::string& body, Headers headers = {}) {
  return XmlResult(body.empty() ? XmlDocument() : XmlDocument::CreateFromXmlString(body), std::move(headers),
                   Tav::Http::HttpResponseCode::OK);
}

// The ISO form stops at whole seconds, so a timestamp such as 2024-01-01T00:00:00.123Z compares
// equal to 2024-01-01T00:00:00Z.
std::string Iso(const DateTime& date) { return date.ToGmtString(DateFormat::ISO_8601); }

// Enumeration values outside the model are kept as the hash of their name, and the mappers need
// the overflow container to turn that hash back into text. The results parse in their
// constructors, so the container has to exist before a test builds its first one. Each test gets
// its own, and no names carry over to the next.
class CaskResultTest : public ::testing::Test {
 protected:
  void SetUp() override { Tav::InitializeEnumOverflowContainer(); }
  void TearDown() override { Tav::CleanupEnumOverflowContainer(); }
};

TEST_F(CaskResultTest, GetObjectReadsItsHeadersAndTakesTheBodyOver) {
  // The test never deletes this pointer: the ResponseStream built from it takes it over, and the
  // stream then moves on into the result.
  auto* body = Tav::New<Tav::Utils::Stream::DefaultUnderlyingStream>("CaskResultTest");
  *body << "a,b\n1,2\n";
  // The two dates use different forms, the HTTP one for last-modified and ISO 8601 for the lock
  // date. The length of 8 matches the body, two lines of four bytes each. The metadata-directive
  // header shares the letters "x-crv-meta" with user metadata but lacks the dash that follows, so
  // it must stay out of the map.
  StreamResult raw(Tav::Utils::Stream::ResponseStream(body),
                   Headers{{"content-length", "8"},
                           {"last-modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                           {"x-crv-object-lock-retain-until-date", "2030-01-01T00:00:00Z"},
                           {"expires", "not a date"},
                           {"x-crv-delete-marker", "True"},
                           {"x-crv-meta-a", "1"},
                           {"x-crv-meta-B", "2"},
                           {"x-crv-metadata-directive", "not metadata"},
                           {"x-crv-storage-class", "GLACIAL"},
                           {"x-crv-replication-status", "COMPLETED"},
                           {"x-crv-object-lock-legal-hold", "OFF"},
                           {"x-crv-server-side-encryption", "tav:keyward"},
                           {"x-crv-request-id", "r1"},
                           {"x-crv-id-2", "i2"}},
                   Tav::Http::HttpResponseCode::PARTIAL_CONTENT);
  // The raw result has to be moved in because the body stream changes owner; from here on the
  // bytes are reachable only through the result.
  GetObjectResult result(std::move(raw));
  EXPECT_EQ(8, result.GetContentLength());
  EXPECT_EQ("2024-01-01T00:00:00Z", Iso(result.GetLastModified()));
  EXPECT_EQ("2030-01-01T00:00:00Z", Iso(result.GetObjectLockRetainUntilDate()));
  // A date that cannot be parsed raises nothing. It is stored as a DateTime whose parse flag is
  // false, so callers must test the flag before using the value.
  EXPECT_FALSE(result.GetExpires().WasParseSuccessful());
  // The header says "True" with a capital, so booleans are matched without regard to letter case.
  EXPECT_TRUE(result.GetDeleteMarker());
  // The prefix is cut off and the rest of the name keeps its case: "x-crv-meta-B" becomes "B".
  // With exactly two entries expected, a directive header slipping in would fail here.
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"B", "2"}}), result.GetMetadata());
  // A storage class outside the model keeps its name through the overflow store.
  EXPECT_EQ(Tav::Utils::HashingUtils::HashString("GLACIAL"), static_cast<int>(result.GetStorageClass()));
  EXPECT_EQ("GLACIAL", StorageClassMapper::GetNameForStorageClass(result.GetStorageClass()));
  EXPECT_EQ(ReplicationStatus::COMPLETED, result.GetReplicationStatus());
  EXPECT_EQ(ObjectLockLegalHoldStatus::OFF, result.GetObjectLockLegalHoldStatus());
  // The wire value "tav:keyward" has a colon, which a C++ identifier cannot hold, so the
  // enumerator is spelled with an underscore.
  EXPECT_EQ(ServerSideEncryption::tav_keyward, result.GetServerSideEncryption());
  EXPECT_EQ("r1", result.GetRequestId());
  EXPECT_EQ("i2", result.GetId2());
  // No header was sent for this number, and the field stays at zero.
  EXPECT_EQ(0, result.GetMissingMeta());
  std::ostringstream bytes;
  // Reading through rdbuf drains the stream, so after the move below only header fields are
  // compared, not the body.
  bytes << result.GetBody().rdbuf();
  EXPECT_EQ("a,b\n1,2\n", bytes.str());

  GetObjectResult moved(std::move(result));
  EXPECT_EQ(8, moved.GetContentLength());
  EXPECT_EQ("r1", moved.GetRequestId());
}

TEST_F(CaskResultTest, HeadObjectReadsHeadersOnlyAndMissingOnesKeepDefaults) {
  // The lock date is given in the HTTP form here, although this field is read as ISO 8601. The
  // same text is valid for last-modified in the test above.
  HeadObjectResult head(Raw("", {{"content-length", "500"},
                                 {"x-crv-archive-status", "DEEP_ARCHIVE_ACCESS"},
                                 {"x-crv-object-lock-retain-until-date", "Mon, 01 Jan 2024 00:00:00 GMT"}}));
  EXPECT_EQ(500, head.GetContentLength());
  EXPECT_EQ(ArchiveStatus::DEEP_ARCHIVE_ACCESS, head.GetArchiveStatus());
  // The form is fixed for each field and not detected from the text, so the mismatch shows up as a
  // failed parse.
  EXPECT_FALSE(head.GetObjectLockRetainUntilDate().WasParseSuccessful());
  // From here on the headers are absent: strings stay empty, the enumeration stays NOT_SET and the
  // metadata map has no entries.
  EXPECT_EQ("", head.GetETag());
  EXPECT_EQ(StorageClass::NOT_SET, head.GetStorageClass());
  EXPECT_TRUE(head.GetMetadata().empty());
  EXPECT_EQ("", head.GetRequestId());
}

TEST_F(CaskResultTest, ListingsReadFlattenedListsInDocumentOrder) {
  // A CommonPrefixes element stands between the two Contents elements, so reading a flattened list
  // has to step over siblings of other names rather than stop at the first one. The padding around
  // some values shows which types are trimmed.
  const std::string body =
      "<ListBucketResult xmlns=\"http://cask.corvane.tav/doc/2006-03-01/\">"
      "<IsTruncated> true </IsTruncated><Name>b</Name><Prefix> a&amp;b </Prefix><MaxKeys>1000</MaxKeys>"
      "<Contents><Key>k%201</Key><LastModified>2024-01-01T00:00:00.123Z</LastModified><ETag>&quot;e&quot;</ETag>"
      "<ChecksumAlgorithm>CRC32</ChecksumAlgorithm><ChecksumAlgorithm> SHA256 </ChecksumAlgorithm>"
      "<Size>5368709120</Size><StorageClass>TUNDRA</StorageClass><Owner><ID>o</ID></Owner></Contents>"
      "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
      "<Contents><Key>k2</Key></Contents>"
      "<EncodingType>url</EncodingType><KeyCount>2</KeyCount><NextContinuationToken>n</NextContinuationToken>"
      "</ListBucketResult>";
  ListObjectsV2Result result(Raw(body, {{"x-crv-request-charged", "requester"}, {"x-crv-request-id", "r"}}));
  // The element holds " true " with spaces, so text is trimmed before it is read as a boolean.
  EXPECT_TRUE(result.GetIsTruncated());
  // Strings keep their surrounding spaces, unlike booleans and enumerations, while XML entities
  // are decoded: " a&amp;b " becomes " a&b ".
  EXPECT_EQ(" a&b ", result.GetPrefix());
  EXPECT_EQ(1000, result.GetMaxKeys());
  ASSERT_EQ(2u, result.GetContents().size());
  const Object& first = result.GetContents()[0];
  // The key keeps its percent escape even though the response declares url encoding; decoding it
  // is left to the caller.
  EXPECT_EQ("k%201", first.GetKey());
  EXPECT_EQ("2024-01-01T00:00:00Z", Iso(first.GetLastModified()));
  EXPECT_EQ("\"e\"", first.GetETag());
  // This is a flattened list nested inside a list item. Each entry is trimmed before the name
  // lookup, so " SHA256 " still finds its enumerator.
  EXPECT_EQ((std::vector<ChecksumAlgorithm>{ChecksumAlgorithm::CRC32, ChecksumAlgorithm::SHA256}),
            first.GetChecksumAlgorithm());
  // Five times 2^30 does not fit in 32 bits, so a size narrowed anywhere on the way would fail
  // here.
  EXPECT_EQ(5368709120LL, first.GetSize());
  EXPECT_EQ(ObjectStorageClass::TUNDRA, first.GetStorageClass());
  EXPECT_EQ("o", first.GetOwner().GetID());
  // The flag tells an element that was absent from one that was present but empty; the value alone
  // would be an empty string in both cases.
  EXPECT_FALSE(first.GetOwner().DisplayNameHasBeenSet());
  EXPECT_EQ("k2", result.GetContents()[1].GetKey());
  EXPECT_FALSE(result.GetContents()[1].SizeHasBeenSet());
  ASSERT_EQ(1u, result.GetCommonPrefixes().size());
  EXPECT_EQ("p/", result.GetCommonPrefixes()[0].GetPrefix());
  EXPECT_EQ(EncodingType::url, result.GetEncodingType());
  EXPECT_EQ(2, result.GetKeyCount());
  // Only NextContinuationToken is in the body, and it must not end up in the similarly named
  // field.
  EXPECT_EQ("", result.GetContinuationToken());
  EXPECT_EQ(RequestCharged::requester, result.GetRequestCharged());
  EXPECT_EQ("r", result.GetRequestId());

  // Versions and delete markers are interleaved under one root and come out as two separate lists,
  // each in document order. The third element, "c", is therefore index 1 of the versions.
  ListObjectVersionsResult versions(
      Raw("<R><Version><Key>a</Key><StorageClass>TUNDRA</StorageClass><IsLatest>TRUE</IsLatest></Version>"
          "<DeleteMarker><Key>b</Key></DeleteMarker><Version><Key>c</Key></Version></R>"));
  ASSERT_EQ(2u, versions.GetVersions().size());
  EXPECT_EQ("c", versions.GetVersions()[1].GetKey());
  EXPECT_TRUE(versions.GetVersions()[0].GetIsLatest());
  // The version listing knows only STANDARD: another class survives as an overflow value.
  EXPECT_EQ("TUNDRA", ObjectVersionStorageClassMapper::GetNameForObjectVersionStorageClass(
                          versions.GetVersions()[0].GetStorageClass()));
  ASSERT_EQ(1u, versions.GetDeleteMarkers().size());
  EXPECT_EQ("b", versions.GetDeleteMarkers()[0].GetKey());
}

TEST_F(CaskResultTest, WrappedListsAndShapesFromTheRoot) {
  // The Bucket placed directly under the root does not belong to the wrapped list. Only children
  // of Buckets count, which gives two entries and not three.
  ListBucketsResult buckets(
      Raw("<R><Bucket><Name>direct</Name></Bucket><Buckets><Bucket><Name>a</Name>"
          "<CreationDate>2020-02-02T02:02:02Z</CreationDate></Bucket><Bucket><Name>b</Name>"
          "</Bucket></Buckets><Owner><DisplayName>me</DisplayName></Owner></R>"));
  ASSERT_EQ(2u, buckets.GetBuckets().size());
  EXPECT_EQ("a", buckets.GetBuckets()[0].GetName());
  EXPECT_EQ("2020-02-02T02:02:02Z", Iso(buckets.GetBuckets()[0].GetCreationDate()));
  EXPECT_EQ("me", buckets.GetOwner().GetDisplayName());

  // The grantee's type comes from the xsi:type attribute, not from a child element. The second
  // grant has no grantee, and its permission is still read.
  GetBucketAclResult acl(
      Raw("<AccessControlPolicy><AccessControlList><Grant><Grantee xmlns:xsi=\"x\" xsi:type=\"Group\"><URI>u</URI>"
          "</Grantee><Permission>READ</Permission></Grant><Grant><Permission>WRITE_ACP</Permission></Grant>"
          "</AccessControlList></AccessControlPolicy>"));
  ASSERT_EQ(2u, acl.GetGrants().size());
  EXPECT_EQ(Type::Group, acl.GetGrants()[0].GetGrantee().GetType());
  EXPECT_EQ("u", acl.GetGrants()[0].GetGrantee().GetURI());
  EXPECT_EQ(Permission::WRITE_ACP, acl.GetGrants()[1].GetPermission());

  // The root's own name is never compared.
  GetObjectLegalHoldResult hold(Raw("<Whatever><Status> ON </Status></Whatever>"));
  // The status sits directly under the root with no wrapper of its own, so the root element itself
  // is read as the legal hold.
  EXPECT_EQ(ObjectLockLegalHoldStatus::ON, hold.GetLegalHold().GetStatus());
  EXPECT_TRUE(hold.GetLegalHold().StatusHasBeenSet());
  // An empty Rule element still counts as present: its flag is set while nothing inside it is.
  GetObjectLockConfigurationResult lock(Raw("<C><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule/></C>"));
  EXPECT_TRUE(lock.GetObjectLockConfiguration().RuleHasBeenSet());
  EXPECT_FALSE(lock.GetObjectLockConfiguration().GetRule().DefaultRetentionHasBeenSet());

  // One result draws on both sources, the details from the body and the source version id from a
  // header. The date has line breaks and spaces around it, which are trimmed before parsing.
  CopyObjectResult copy(
      Raw("<CopyObjectResult><ETag>e</ETag><LastModified>\n 2024-01-01T00:00:00Z \n"
          "</LastModified></CopyObjectResult>",
          {{"x-crv-copy-source-version-id", "sv"}}));
  EXPECT_EQ("e", copy.GetCopyObjectResultDetails().GetETag());
  EXPECT_EQ("2024-01-01T00:00:00Z", Iso(copy.GetCopyObjectResultDetails().GetLastModified()));
  EXPECT_EQ("sv", copy.GetCopySourceVersionId());

  // Enumeration names are case sensitive, so "enabled" does not match the model's value and
  // survives as an overflow value. Element names are too: the member is called MFADelete, but the
  // element that fills it is MfaDelete.
  GetBucketVersioningResult versioning(Raw("<V><Status>enabled</Status><MFADelete>Enabled</MFADelete></V>"));
  EXPECT_EQ("enabled", BucketVersioningStatusMapper::GetNameForBucketVersioningStatus(versioning.GetStatus()));
  EXPECT_EQ(MFADeleteStatus::NOT_SET, versioning.GetMFADelete());
  EXPECT_EQ(MFADeleteStatus::Disabled,
            GetBucketVersioningResult(Raw("<V><MfaDelete>Disabled</MfaDelete></V>")).GetMFADelete());
}

TEST_F(CaskResultTest, LocationIsTheRootsTextTrimmedAndNotDecodedWithoutARequestId) {
  // The value is the text of the root element itself, trimmed to "EU". A request id header is
  // supplied, yet this result leaves its id empty, unlike DeleteObjectsResult below.
  GetBucketLocationResult location(
      Raw("<LocationConstraint>\n  EU \n</LocationConstraint>", {{"x-crv-request-id", "r"}}));
  EXPECT_EQ(BucketLocationConstraint::EU, location.GetLocationConstraint());
  EXPECT_EQ("", location.GetRequestId());
  // The location is taken as raw text, so the entity stays as written; the listing's prefix, by
  // contrast, is decoded. The unknown name then comes back through the overflow container.
  GetBucketLocationResult escaped(Raw("<L>a&amp;b</L>"));
  EXPECT_EQ("a&amp;b",
            BucketLocationConstraintMapper::GetNameForBucketLocationConstraint(escaped.GetLocationConstraint()));
}

TEST_F(CaskResultTest, EmptyBodyLeavesBodyFieldsAndStillReadsHeaders) {
  // The capital in "Requester" differs from the model's "requester", so the header value is kept
  // as an overflow value and returned in its original spelling.
  DeleteObjectsResult empty(Raw("", {{"x-crv-request-charged", "Requester"}, {"x-crv-request-id", "r"}}));
  EXPECT_TRUE(empty.GetDeleted().empty());
  EXPECT_TRUE(empty.GetErrors().empty());
  EXPECT_EQ("Requester", RequestChargedMapper::GetNameForRequestCharged(empty.GetRequestCharged()));
  EXPECT_EQ("r", empty.GetRequestId());

  // Deleted and Error elements are mixed under one root and sorted into their own lists. The
  // boolean is written as "1", which also reads as true.
  DeleteObjectsResult mixed(
      Raw("<DeleteResult><Deleted><Key>a</Key><DeleteMarker>1</DeleteMarker></Deleted>"
          "<Error><Key>b</Key><Code>AccessDenied</Code><Message> no </Message></Error>"
          "<Deleted><Key>c</Key></Deleted></DeleteResult>"));
  ASSERT_EQ(2u, mixed.GetDeleted().size());
  EXPECT_TRUE(mixed.GetDeleted()[0].GetDeleteMarker());
  EXPECT_EQ("c", mixed.GetDeleted()[1].GetKey());
  ASSERT_EQ(1u, mixed.GetErrors().size());
  EXPECT_EQ(" no ", mixed.GetErrors()[0].GetMessage());

  CreateSessionResult session(
      Raw("<CreateSessionResult><Credentials><AccessKeyId>A</AccessKeyId>"
          "<SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>"
          "</Credentials></CreateSessionResult>"));
  EXPECT_EQ("A", session.GetCredentials().GetAccessKeyId());
  EXPECT_EQ("T", session.GetCredentials().GetSessionToken());
  // No Expiration element was sent, and the flag is what tells the caller so.
  EXPECT_FALSE(session.GetCredentials().ExpirationHasBeenSet());

  // The body is empty, so both fields can only have come from headers.
  HeadBucketResult bucket(
      Raw("", {{"x-crv-access-point-alias", "TRUE"}, {"x-crv-bucket-location-type", "AvailabilityZone"}}));
  EXPECT_TRUE(bucket.GetAccessPointAlias());
  EXPECT_EQ(LocationType::AvailabilityZone, bucket.GetBucketLocationType());
}

TEST_F(CaskResultTest, ErrorBodyGivesTheInvalidObjectStateDetails) {
  // The modeled details are read from the XML payload attached to the error, so the payload must
  // be set before GetModeledError is called.
  Tav::Cask::CaskError error(Tav::Cask::CaskErrors::INVALID_OBJECT_STATE, false);
  error.SetXmlPayload(
      XmlDocument::CreateFromXmlString("<Error><Code>InvalidObjectState</Code><StorageClass>TUNDRA</StorageClass>"
                                       "<AccessTier>DEEP_ARCHIVE_ACCESS</AccessTier></Error>"));
  const auto state = error.GetModeledError<InvalidObjectState>();
  EXPECT_EQ(StorageClass::TUNDRA, state.GetStorageClass());
  EXPECT_EQ(AutoshelfAccessTier::DEEP_ARCHIVE_ACCESS, state.GetAccessTier());
  // An error without a payload yields an object with no fields set instead of failing.
  EXPECT_FALSE(Tav::Cask::CaskError().GetModeledError<InvalidObjectState>().StorageClassHasBeenSet());
}

TEST_F(CaskResultTest, PolicyStreamIsHandedToTheCallerUnread) {
  auto* body = Tav::New<Tav::Utils::Stream::DefaultUnderlyingStream>("CaskResultTest");
  *body << "{\"Statement\":[]}";
  // The policy is JSON and is passed on as a stream, byte for byte, while the request id still
  // comes from the headers.
  GetBucketPolicyResult policy(StreamResult(Tav::Utils::Stream::ResponseStream(body),
                                            Headers{{"x-crv-request-id", "p"}}, Tav::Http::HttpResponseCode::OK));
  std::ostringstream bytes;
  bytes << policy.GetPolicy().rdbuf();
  EXPECT_EQ("{\"Statement\":[]}", bytes.str());
  EXPECT_EQ("p", policy.GetRequestId());
}

}  // namespace
