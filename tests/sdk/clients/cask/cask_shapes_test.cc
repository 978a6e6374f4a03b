// The object store's shapes and enumeration mappers: reading and writing round trips, the grantee's
// attribute, wrapped and flattened lists, XML special characters and references, dates written in
// whole seconds, nested shapes read on top, and names outside the model with and without the SDK's
// overflow store.
#include <gtest/gtest.h>

#include <string>

#include <tav/cask/model/model.h>
#include <tav/core/tav_sdk.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/xml/xml_serializer.h>

namespace {

using namespace Tav::Cask::Model;
using Tav::Utils::Xml::XmlDocument;
using Tav::Utils::Xml::XmlNode;

// The shape written into a fresh root element, printed without indentation or declaration.
template <typename Shape>
std::string Written(const Shape& shape, const char* root = "R") {
  // The shape fills the element it is given and does not name it, so R can stand in for whatever
  // element a service would use.
  XmlDocument doc = XmlDocument::CreateWithRootNode(root);
  XmlNode node = doc.GetRootElement();
  shape.AddToNode(node);
  std::string out;
  // Indentation is removed by dropping each newline and the spaces that start the next line.
  // Spaces further along a line stay, so a Value of two blanks and a v comes out whole. A line
  // break inside a text survives only because the writer prints it as a reference.
  bool lineStart = true;
  for (char c : doc.ConvertToString()) {
    if (c == '\n') {
      lineStart = true;
      continue;
    }
    if (lineStart && c == ' ') continue;
    lineStart = false;
    out += c;
  }
  // Everything up to the end of the XML declaration is cut off. This relies on a declaration being
  // printed: without one, find gives npos, npos + 2 wraps round to 1, and just the first character
  // would go.
  return out.substr(out.find("?>") + 2);
}

// Builds a shape from the root element, whatever that element is called: the event rows pass
// Progress and Stats, the others R. The document is a local, so the returned shape must own all it
// has read.
template <typename Shape>
Shape Read(const std::string& xml) {
  const XmlDocument doc = XmlDocument::CreateFromXmlString(xml);
  return Shape(doc.GetRootElement());
}

class CaskShapeTest : public ::testing::Test {
 protected:
  void SetUp() override { Tav::InitializeEnumOverflowContainer(); }
  // The cleanup also matters to CaskShapeWithoutSdkTest, which asserts that no store exists and
  // may run later in the same process.
  void TearDown() override { Tav::CleanupEnumOverflowContainer(); }
};

// Each row reads a text and writes it back, so the expected text shows both what was understood
// and the writer's own order. In the lifecycle row the two Transition elements stand at opposite
// ends of the input and come out side by side, in the order they were read. The size 5368709120 is
// 5 * 2^30 and would not fit in 32 bits.
TEST_F(CaskShapeTest, RoundTripsKeepSetFieldsInModelOrder) {
  const struct {
    const char* what;
    // Blanks are treated by kind of field: those around the grantee's type, a number or a date are
    // gone on writing, while those in a metadata Value are part of the text and stay.
    std::string in;
    std::string out;
    // A plain function pointer lets the rows of one table use different shape types. It works
    // because the lambdas capture nothing; a capturing one would not convert.
    std::string (*roundTrip)(const std::string&);
  } cases[] = {
      {"lifecycle rule: lists after Status, 64-bit sizes, TRUE as true, unknown status kept",
       "<R><Transition><Days>1</Days></Transition><Status>Suspended</Status><ID>i</ID>"
       "<Filter><ObjectSizeGreaterThan>5368709120</ObjectSizeGreaterThan><Tag><Key>a</Key></Tag>"
       "<Tag><Key>b</Key></Tag></Filter><Expiration><ExpiredObjectDeleteMarker>TRUE</ExpiredObjectDeleteMarker>"
       "</Expiration><NoncurrentVersionTransition><StorageClass>STANDARD</StorageClass></NoncurrentVersionTransition>"
       "<Transition><StorageClass>TUNDRA_IR</StorageClass></Transition></R>",
       "<R><Expiration><ExpiredObjectDeleteMarker>true</ExpiredObjectDeleteMarker></Expiration><ID>i</ID>"
       "<Filter><Tag><Key>a</Key></Tag><ObjectSizeGreaterThan>5368709120</ObjectSizeGreaterThan></Filter>"
       "<Status>Suspended</Status><Transition><Days>1</Days></Transition><Transition><StorageClass>TUNDRA_IR"
       "</StorageClass></Transition><NoncurrentVersionTransition><StorageClass>STANDARD</StorageClass>"
       "</NoncurrentVersionTransition></R>",
       [](const std::string& x) { return Written(Read<LifecycleRule>(x)); }},
      {"grantee: attribute read, namespace declared first, type written as attribute",
       "<R xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\" CorvaneCustomerByEmail \">"
       "<URI>u</URI><ID>id</ID></R>",
       "<R xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CorvaneCustomerByEmail\"><ID>id</ID>"
       "<URI>u</URI></R>",
       [](const std::string& x) { return Written(Read<Grantee>(x)); }},
      {"grantee without type: declaration only", "<R xsi:type=\"\"><DisplayName>d</DisplayName></R>",
       "<R xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><DisplayName>d</DisplayName></R>",
       [](const std::string& x) { return Written(Read<Grantee>(x)); }},
      {"wrapped lists: empty wrapper kept, members outside it ignored",
       "<R><MetadataEntry><Name>out</Name></MetadataEntry><AccessControlList/><UserMetadata>"
       "<MetadataEntry><Name>n</Name><Value>  v</Value></MetadataEntry></UserMetadata>"
       "<CannedACL>bucket-owner-full-control</CannedACL></R>",
       "<R><CannedACL>bucket-owner-full-control</CannedACL><AccessControlList/><UserMetadata><MetadataEntry>"
       "<Name>n</Name><Value>  v</Value></MetadataEntry></UserMetadata></R>",
       [](const std::string& x) { return Written(Read<CaskLocation>(x)); }},
      {"inventory: optional fields trimmed, presence-only encryption",
       "<R><OptionalFields><Field> Size </Field><Field>ETag</Field><Field>StorageClass</Field></OptionalFields>"
       "<IsEnabled>1</IsEnabled><Destination><CaskBucketDestination><Format>Parquet</Format><Encryption>"
       "<SSE-Cask><Ignored/></SSE-Cask></Encryption></CaskBucketDestination></Destination>"
       "<Schedule><Frequency>Hourly</Frequency></Schedule></R>",
       "<R><Destination><CaskBucketDestination><Format>Parquet</Format><Encryption><SSE-Cask/></Encryption>"
       "</CaskBucketDestination></Destination><IsEnabled>true</IsEnabled><OptionalFields><Field>Size</Field>"
       "<Field>ETag</Field><Field>StorageClass</Field></OptionalFields><Schedule><Frequency>Hourly</Frequency>"
       "</Schedule></R>",
       [](const std::string& x) { return Written(Read<InventoryConfiguration>(x)); }},
      {"notification: lists collected apart, written topic, queue, function, then the bus switch",
       "<R><QueueConfiguration><Queue>q1</Queue><Event>cask:ObjectCreated:*</Event><Filter/>"
       "<Event> cask:ObjectRemoved:Delete </Event></QueueConfiguration><ConduitConfiguration><X/>"
       "</ConduitConfiguration><TopicConfiguration><Topic>t</Topic></TopicConfiguration>"
       "<QueueConfiguration><Queue>q2</Queue></QueueConfiguration></R>",
       "<R><TopicConfiguration><Topic>t</Topic></TopicConfiguration><QueueConfiguration><Queue>q1</Queue>"
       "<Event>cask:ObjectCreated:*</Event><Event>cask:ObjectRemoved:Delete</Event><Filter/>"
       "</QueueConfiguration><QueueConfiguration><Queue>q2</Queue></QueueConfiguration><ConduitConfiguration/></R>",
       [](const std::string& x) { return Written(Read<NotificationConfiguration>(x)); }},
      {"dates: fractions dropped, invalid text still sets the field",
       "<R><RetainUntilDate> 2025-01-01T10:20:30.999Z </RetainUntilDate><Mode>COMPLIANCE</Mode></R>",
       "<R><Mode>COMPLIANCE</Mode><RetainUntilDate>2025-01-01T10:20:30Z</RetainUntilDate></R>",
       [](const std::string& x) { return Written(Read<ObjectLockRetention>(x)); }},
      {"progress event: the element itself holds the counters; written under Details",
       "<Progress><BytesScanned>12345678901</BytesScanned><BytesReturned> 7 </BytesReturned></Progress>",
       "<R><Details><BytesScanned>12345678901</BytesScanned><BytesReturned>7</BytesReturned></Details></R>",
       [](const std::string& x) { return Written(Read<ProgressEvent>(x)); }},
      {"stats event from counters one level deeper: Details set, nothing read",
       "<Stats><Details><BytesScanned>1</BytesScanned></Details></Stats>", "<R><Details/></R>",
       [](const std::string& x) { return Written(Read<StatsEvent>(x)); }},
      {"automatic tiering: filter, status, then the flattened tierings in document order",
       "<R><Tiering><Days>90</Days><AccessTier>ARCHIVE_ACCESS</AccessTier></Tiering><Status>Disabled</Status>"
       "<Filter><And><Tag><Key>a</Key><Value>1</Value></Tag><Prefix>logs/</Prefix><Tag><Key>b</Key></Tag></And>"
       "<Prefix>p</Prefix></Filter><Id>t1</Id><Tiering><AccessTier>DEEP_ARCHIVE_ACCESS</AccessTier><Days>180</Days>"
       "</Tiering></R>",
       "<R><Id>t1</Id><Filter><Prefix>p</Prefix><And><Prefix>logs/</Prefix><Tag><Key>a</Key><Value>1</Value></Tag>"
       "<Tag><Key>b</Key></Tag></And></Filter><Status>Disabled</Status><Tiering><Days>90</Days><AccessTier>"
       "ARCHIVE_ACCESS</AccessTier></Tiering><Tiering><Days>180</Days><AccessTier>DEEP_ARCHIVE_ACCESS</AccessTier>"
       "</Tiering></R>",
       [](const std::string& x) { return Written(Read<AutoshelfConfiguration>(x)); }},
      {"empty elements set fields: empty string, 0, false, NOT_SET written back empty",
       "<R><Days/><Type></Type><Description/><Tier>standard</Tier></R>",
       "<R><Days>0</Days><Type></Type><Tier>standard</Tier><Description></Description></R>",
       [](const std::string& x) { return Written(Read<RestoreRequest>(x)); }},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's description names the one
  // that failed.
  for (const auto& c : cases) EXPECT_EQ(c.out, c.roundTrip(c.in)) << c.what;
}

TEST_F(CaskShapeTest, SpecialCharactersAndReferences) {
  // Texts are escaped on writing; a string field decodes references, a list of strings keeps them.
  const Tag tag = Tag().WithKey("a&b").WithValue("<x> \"q\" 'a'\n\r");
  // Written raw, a carriage return would come back as a line feed, since XML parsers normalise
  // line ends; as references both characters survive. Quotes need no escape in element text.
  EXPECT_EQ("<R><Key>a&amp;b</Key><Value>&lt;x&gt; \"q\" 'a'&#xA;&#xD;</Value></R>", Written(tag));
  // Reads the very text expected above, so the two checks together close the circle from value to
  // XML and back.
  const Tag back = Read<Tag>("<R><Key>a&amp;b</Key><Value>&lt;x&gt; \"q\" 'a'&#xA;&#xD;</Value></R>");
  EXPECT_EQ("a&b", back.GetKey());
  EXPECT_EQ("<x> \"q\" 'a'\n\r", back.GetValue());

  const CORSRule rule = Read<CORSRule>(
      "<R><ID>a&amp;b</ID><AllowedOrigin>https://a?x=1&amp;y=2</AllowedOrigin>"
      "<AllowedMethod>GET</AllowedMethod><MaxAgeSeconds> 30 </MaxAgeSeconds></R>");
  EXPECT_EQ("a&b", rule.GetID());
  // ID and the origin hold the same reference in the input, but the origin belongs to a list and
  // keeps it. Code that compares origins after reading must expect the undecoded form.
  EXPECT_EQ("https://a?x=1&amp;y=2", rule.GetAllowedOrigins().at(0));
  EXPECT_EQ(30, rule.GetMaxAgeSeconds());
  const CSVInput csv =
      Read<CSVInput>("<R><RecordDelimiter>&#xA;</RecordDelimiter><FieldDelimiter> ,</FieldDelimiter></R>");
  // Delimiters can consist of white space, so these string fields must not be trimmed: trimming
  // would leave an empty record delimiter and turn blank-comma into a bare comma.
  EXPECT_EQ("\n", csv.GetRecordDelimiter());
  EXPECT_EQ(" ,", csv.GetFieldDelimiter());
  // Members are not decoded, but line breaks around them (printed as references) are trimmed.
  const InventoryConfiguration pretty =
      Read<InventoryConfiguration>("<R><OptionalFields>\n <Field>\n  Size\r\n </Field>\n</OptionalFields></R>");
  // Without the trimming the mapper would look up Size together with its line breaks, find no such
  // name and return a hash value.
  EXPECT_EQ(InventoryOptionalField::Size, pretty.GetOptionalFields().at(0));
  // An enumeration member with a reference is mapped undecoded: no known name.
  const QueueConfiguration queue = Read<QueueConfiguration>("<R><Event>cask:Object&amp;Created</Event></R>");
  // The mapper has kept the raw text under its hash and gives it back letter for letter, so the
  // reference survives the trip through an integer enumeration. This needs the fixture's store.
  EXPECT_EQ("cask:Object&amp;Created", EventMapper::GetNameForEvent(queue.GetEvents().at(0)));
}

TEST_F(CaskShapeTest, ReadingAppendsAndReadsNestedShapesOnTop) {
  XmlDocument doc =
      XmlDocument::CreateFromXmlString("<R><Rule><ID>1</ID></Rule><Rule><ID>2</ID></Rule><Role>r</Role></R>");
  ReplicationConfiguration config(doc.GetRootElement());
  // Assigning a node reads into the existing object instead of replacing it: two rules from the
  // constructor and the same two again make four. Converting the node to a new shape and assigning
  // that would leave two.
  config = doc.GetRootElement();
  EXPECT_EQ(4u, config.GetRules().size());

  Destination destination = Read<Destination>("<R><Bucket>b</Bucket><Metrics><Status>Enabled</Status></Metrics></R>");
  const XmlDocument more = XmlDocument::CreateFromXmlString(
      "<R><Metrics><EventThreshold><Minutes> 15 </Minutes></EventThreshold></Metrics></R>");
  // The second document has neither Bucket nor Status. Fields it does not mention keep their
  // values, and this holds one level down too: Metrics is read into the nested shape already
  // there, so Enabled stays beside the new 15 minutes. Replacing Metrics as a whole would lose the
  // status.
  destination = more.GetRootElement();
  EXPECT_EQ("b", destination.GetBucket());
  EXPECT_EQ(MetricsStatus::Enabled, destination.GetMetrics().GetStatus());
  EXPECT_EQ(15, destination.GetMetrics().GetEventThreshold().GetMinutes());

  // A single-valued field takes the first element; a flattened list takes every one.
  const ReplicationRuleFilter filter = Read<ReplicationRuleFilter>(
      "<R><Tag><Key>1</Key></Tag><Tag><Key>2</Key></Tag><And><Tag><Key>3</Key></Tag><X/><Tag><Key>4</Key></Tag></And></"
      "R>");
  EXPECT_EQ("1", filter.GetTag().GetKey());
  // Reading goes on past the foreign X element between the two tags; stopping at the first sibling
  // with another name would give 1.
  EXPECT_EQ(2u, filter.GetAnd().GetTags().size());
  // A flattened list set empty writes nothing; a null node changes nothing.
  EXPECT_EQ("<R/>", Written(BucketLifecycleConfiguration().WithRules({})));
  Owner owner = Owner().WithID("i");
  // A document made without a root is how the test gets a null node.
  owner = XmlNode(XmlDocument().GetRootElement());
  EXPECT_EQ("i", owner.GetID());
}

TEST_F(CaskShapeTest, EnumerationMappersWithTheOverflowStore) {
  EXPECT_EQ(BucketCannedACL::public_read, BucketCannedACLMapper::GetBucketCannedACLForName("public-read"));
  EXPECT_EQ("public-read", BucketCannedACLMapper::GetNameForBucketCannedACL(BucketCannedACL::public_read));
  // Enumerators only resemble the wire names: private is a C++ keyword, hence the underscore, and
  // hyphens and colons become underscores. The mapper is the way to get the text.
  EXPECT_EQ(ObjectCannedACL::private_, ObjectCannedACLMapper::GetObjectCannedACLForName("private"));
  EXPECT_EQ("tav:keyward:dsse",
            ServerSideEncryptionMapper::GetNameForServerSideEncryption(ServerSideEncryption::tav_keyward_dsse));
  EXPECT_EQ(Event::cask_ObjectCreated, EventMapper::GetEventForName("cask:ObjectCreated:*"));
  EXPECT_EQ(StorageClass::TUNDRA, StorageClassMapper::GetStorageClassForName("TUNDRA"));
  EXPECT_EQ(ObjectStorageClass::TUNDRA, ObjectStorageClassMapper::GetObjectStorageClassForName("TUNDRA"));
  // TUNDRA has different numbers in the two storage enumerations, 6 and 3, so a cast from one to
  // the other picks a wrong class; convert by name. The fixed numbers also catch an enumerator
  // inserted ahead of these.
  EXPECT_EQ(6, static_cast<int>(StorageClass::TUNDRA));
  EXPECT_EQ(3, static_cast<int>(ObjectStorageClass::TUNDRA));
  EXPECT_EQ(30, static_cast<int>(BucketLocationConstraint::us_east_1));

  // Unknown names: stored under their hash, written back unchanged (case kept).
  const BucketCannedACL upper = BucketCannedACLMapper::GetBucketCannedACLForName("Public-Read");
  // The value is the hash itself and lies outside the named enumerators, so a switch over them
  // needs a path for it. Lookup depends on case: public-read is known, Public-Read is not.
  EXPECT_EQ(Tav::Utils::HashingUtils::HashString("Public-Read"), static_cast<int>(upper));
  EXPECT_EQ("Public-Read", BucketCannedACLMapper::GetNameForBucketCannedACL(upper));
  EXPECT_EQ(ReplicationStatus::NOT_SET, ReplicationStatusMapper::GetReplicationStatusForName(""));
  // Even with the store present, a number that is neither a named value nor the hash of a kept
  // name yields an empty string.
  EXPECT_EQ("", StorageClassMapper::GetNameForStorageClass(static_cast<StorageClass>(12)));
  EXPECT_EQ("", ExpressionTypeMapper::GetNameForExpressionType(ExpressionType::NOT_SET));
  // Names are matched by hash only: "P/" hashes like "ON" and is taken as it, written back as "ON".
  ASSERT_EQ(Tav::Utils::HashingUtils::HashString("ON"), Tav::Utils::HashingUtils::HashString("P/"));
  // The collision is asserted first, so a changed hash function fails there and not here with a
  // puzzling name.
  EXPECT_EQ("ON", ObjectLockLegalHoldStatusMapper::GetNameForObjectLockLegalHoldStatus(
                      ObjectLockLegalHoldStatusMapper::GetObjectLockLegalHoldStatusForName("P/")));

  // The select event kinds: from 0, a catch-all, never the overflow store.
  EXPECT_EQ(SelectObjectContentEventType::INITIAL_RESPONSE,
            SelectObjectContentEventMapper::GetSelectObjectContentEventTypeForName("initial-response"));
  EXPECT_EQ(SelectObjectContentEventType::END,
            SelectObjectContentEventMapper::GetSelectObjectContentEventTypeForName("End"));
  // Case counts here too, so records falls to the catch-all. Its text cannot be recovered from the
  // value, unlike with the mappers above.
  EXPECT_EQ(SelectObjectContentEventType::UNKNOWN,
            SelectObjectContentEventMapper::GetSelectObjectContentEventTypeForName("records"));
  EXPECT_EQ("Unknown", SelectObjectContentEventMapper::GetNameForSelectObjectContentEventType(
                           static_cast<SelectObjectContentEventType>(7)));
  EXPECT_EQ(6, static_cast<int>(SelectObjectContentEventType::UNKNOWN));
}

TEST(CaskShapeWithoutSdkTest, UnknownNamesAndValuesAreNotSetOrEmpty) {
  // The checks below mean something only without a store, so one left over from another test stops
  // the test here.
  ASSERT_EQ(nullptr, Tav::GetEnumOverflowContainer());
  // With nowhere to keep the name, Glacial becomes NOT_SET; under the fixture an unknown name
  // becomes its hash instead.
  EXPECT_EQ(Tier::NOT_SET, TierMapper::GetTierForName("Glacial"));
  EXPECT_EQ("", TierMapper::GetNameForTier(static_cast<Tier>(99)));
  EXPECT_EQ(Tier::Bulk, TierMapper::GetTierForName("Bulk"));
  const TundraJobParameters job = Read<TundraJobParameters>("<R><Tier>Glacial</Tier></R>");
  // Being set and having a value are separate: the element was present, so the field counts as set
  // although its value is NOT_SET. It is therefore written back, but empty, and the name Glacial
  // is gone. With the store, the unknown status Suspended in the round-trip table keeps its name.
  EXPECT_TRUE(job.TierHasBeenSet());
  EXPECT_EQ("<R><Tier></Tier></R>", Written(job));
}

}  // namespace
