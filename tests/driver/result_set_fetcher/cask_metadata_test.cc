// The metadata object reader: the leading field, column records and their fields, varints, the
// failures that keep every read inside the content, and the fetch of the object beside a result
// file from the loopback object store.
#include "result_set_fetcher/cask_metadata.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <tav/core/auth/tav_credentials_provider.h>

#include "connection_settings.h"
#include "result_set_fetcher/cask_result_set.h"
#include "sql_exception.h"
#include "support/cask_fake.h"
#include "support/sdk_scope.h"

namespace {

using Tav::Quarry::Model::ColumnNullable;

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends them
// one at a time so that zero bytes stay in the string.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A leading field of two bytes, then `records`.
std::string File(const std::string& records) {
    // 0A is the tag of a length-delimited field 1 and 02 is its length. The reader steps over this
    // field to reach the column records.
    return Bytes({0x0A, 0x02, 'h', 'i'}) + records;
}

// The reference points into the outcome, so callers must keep the outcome in a named variable for
// as long as they use the columns.
const std::vector<Tav::Quarry::Model::ColumnInfo>& Columns(const CaskMetadataOutcome& outcome) {
    return outcome.GetResult().GetResultSet().GetResultSetMetadata().GetColumnInfo();
}

TEST(CaskMetadataTest, ColumnsAndFields) {
    // A leading field of length zero with nothing after it is valid content and gives no columns.
    // The tag here is 08 rather than 0A, and it is accepted as well.
    const CaskMetadataOutcome empty = ConstrutMetadataFromCaskFile(Bytes({0x08, 0x00}));
    ASSERT_TRUE(empty.IsSuccess());
    EXPECT_TRUE(Columns(empty).empty());
    EXPECT_EQ(empty.GetResult().GetUpdateCount(), 0);
    EXPECT_TRUE(empty.GetResult().GetResultSet().GetRows().empty());

    // Tag 22 opens a record of 1C, or 28, bytes; inside the record the same tag 22 means the
    // column name. The precision bytes AC 02 are a varint: 0x2C plus 2 times 128 gives 300.
    const std::string first =
        Bytes({0x22, 0x1C, 0x0A, 0x04, 'h', 'i', 'v', 'e', 0x22, 0x03, 'a',  'b',  'c',  0x2A, 0x01,
               'L',  0x32, 0x07, 'v',  'a', 'r', 'c', 'h', 'a',  'r',  0x38, 0xAC, 0x02, 0x40, 0x05});
    // The nullable value 7 reads as UNKNOWN, and the case-sensitive value 2 reads as true. The
    // name has length zero, which still counts as set.
    const std::string second = Bytes({0x22, 0x06, 0x48, 0x07, 0x50, 0x02, 0x22, 0x00});
    // A record without fields still yields a column, with nothing set in it.
    const std::string third = Bytes({0x22, 0x00});
    const CaskMetadataOutcome outcome = ConstrutMetadataFromCaskFile(File(first + second + third));
    ASSERT_TRUE(outcome.IsSuccess());
    const auto& columns = Columns(outcome);
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].GetCatalogName(), "hive");
    EXPECT_EQ(columns[0].GetName(), "abc");
    EXPECT_EQ(columns[0].GetLabel(), "L");
    EXPECT_EQ(columns[0].GetType(), "varchar");
    EXPECT_EQ(columns[0].GetPrecision(), 300);
    EXPECT_EQ(columns[0].GetScale(), 5);
    // The first record carries no 48 field, so nullability stays unset, which differs from being
    // UNKNOWN.
    EXPECT_FALSE(columns[0].NullableHasBeenSet());
    EXPECT_EQ(columns[1].GetNullable(), ColumnNullable::UNKNOWN);
    EXPECT_TRUE(columns[1].GetCaseSensitive());
    EXPECT_EQ(columns[1].GetName(), "");  // a field met twice keeps its later value (empty here)
    EXPECT_TRUE(columns[1].NameHasBeenSet());
    EXPECT_FALSE(columns[2].NameHasBeenSet());
    EXPECT_FALSE(columns[2].PrecisionHasBeenSet());
}

TEST(CaskMetadataTest, VarintsKeepTheLowThirtyTwoBits) {
    struct Case {
        std::string bytes;
        uint32_t value;
        // Bytes that must remain after the varint, showing that the reader consumes the whole
        // number and nothing beyond it.
        size_t left;
    } cases[] = {
        {Bytes({0x05, 0x77}), 5, 1},
        {Bytes({0xAC, 0x02}), 300, 0},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 0xFFFFFFFFu, 0},
        // Ten bytes: the groups past bit 31 are dropped.
        {Bytes({0x81, 0x80, 0x80, 0x80, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x33}), 1, 1},
    };
    for (const Case& c : cases) {
        std::string_view rest(c.bytes);
        // The view is passed by reference and moved past the number, so the size check has to
        // follow this call. In the ten-byte case the fifth group is 0x70: its low four bits, which
        // would fill bits 28 to 31, are zero, and its higher bits are dropped, leaving 1.
        EXPECT_EQ(ReadVarIntValue(rest), c.value);
        EXPECT_EQ(rest.size(), c.left);
    }
}

TEST(CaskMetadataTest, MalformedContentFails) {
    struct Case {
        const char* what;
        std::string content;
        const char* message;
        // True where the failure is a SqlException, as when content runs out; false for the plain
        // runtime_error raised on an unexpected tag.
        bool sqlException;
    } cases[] = {
        {"one byte", Bytes({0x0A}), "Not enough space!", true},
        {"leading field too long", Bytes({0x0A, 0x05, 'a'}), "Not enough space!", true},
        {"record tag", File(Bytes({0x0A, 0x00})), "Failed to parse the string.", false},
        {"record cut short", File(Bytes({0x22, 0x09, 0x22, 0x01, 'a'})), "Not enough space!", true},
        {"record header cut short", File(Bytes({0x22})), "Not enough space!", true},
        {"field past its record", File(Bytes({0x22, 0x03, 0x22, 0x05, 'a', 'b', 'c', 'd', 'e'})), "Not enough space!",
         true},
        {"length byte of 128", File(Bytes({0x22, 0x02, 0x22, 0x80})), "Not enough space!", true},
        {"field tag of field 3", File(Bytes({0x22, 0x02, 0x1A, 0x00})), "Unknown type: 26", false},
        {"field tag 0x8A", File(Bytes({0x22, 0x02, 0x8A, 0x00})), "Unknown type: -118", false},
        {"open varint", File(Bytes({0x22, 0x02, 0x38, 0x80})), "Not enough space!", true},
    };
    // Fields are bounded by their record, not by the content: a field of 5 bytes in a record of 3
    // fails although all its bytes are there. Length and tag bytes are read as signed, so a length
    // of 0x80 is negative and fails, and tag 0x8A is reported as 138 - 256 = -118.
    for (const Case& c : cases) {
        try {
            ConstrutMetadataFromCaskFile(c.content);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const SqlException& e) {
            // Handlers are tried in order, so the more specific type is listed ahead of
            // runtime_error.
            EXPECT_TRUE(c.sqlException) << c.what;
            EXPECT_STREQ(e.what(), c.message) << c.what;
            EXPECT_EQ(e.getSqlState(), "HY000") << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.sqlException) << c.what;
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
    std::string_view rest("ab");
    // A negative size is refused just like one beyond the end, while a size equal to what is left
    // passes.
    EXPECT_THROW(CheckStringSizeAndThrow(rest, -1), SqlException);
    EXPECT_THROW(CheckStringSizeAndThrow(rest, 3), SqlException);
    EXPECT_NO_THROW(CheckStringSizeAndThrow(rest, 2));
}

TEST(CaskMetadataTest, TheObjectBesideTheResultFileIsFetchedAndParsed) {
    // Declared first so that it is destroyed last, after the client that uses the SDK.
    QuarryTest::SdkScope sdk;
    quarry_test::CaskFake store(QUARRY_FAKES_DIR "/cask_service.py");
    // The record's 8 bytes are two fields of 4 bytes each: tag, length and two characters. The
    // type "in" comes back as written, with no check that it names a real type.
    const std::string content = File(Bytes({0x22, 0x08, 0x22, 0x02, 'i', 'd', 0x32, 0x02, 'i', 'n'}));
    store.PutObject("results", "prefix/q1.csv.metadata", content);
    ConnectionSettings settings;
    settings.SetDefaultValues();
    settings.SetParameter("TavRegion", "us-east-1");
    settings.SetParameter("CaskEndpointOverride", store.Endpoint());
    CaskClient client(settings, std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(Tav::Auth::TAVCredentials(
                                    quarry_test::CaskFake::kAccessKey, quarry_test::CaskFake::kSecretKey)));
    CaskContext result;
    result.bucket = "results";
    result.key = "prefix/q1.csv";
    result.metadataKey = "prefix/q1.csv.metadata";
    // The offset and block size are set to odd values to show that they have no effect on the
    // metadata request, whose range is checked below.
    result.offset = 77;
    result.blockSize = 5;

    const std::string fetched = FetchCaskMetadataObject(client, result);
    EXPECT_EQ(fetched, content);
    const CaskMetadataOutcome parsed = ConstrutMetadataFromCaskFile(fetched);
    const auto& columns = Columns(parsed);
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0].GetName(), "id");
    EXPECT_EQ(columns[0].GetType(), "in");
    const auto requests = store.Requests();
    // Exactly one request: the object is fetched in a single read, without a separate query for
    // its size.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].key, "prefix/q1.csv.metadata");
    // Both ends of an HTTP byte range are inclusive, so this asks for at most 10,000,001 bytes.
    EXPECT_EQ(requests[0].Header("range"), "bytes=0-10000000");

    // The same client and context now name an object that was not stored, so only the key can
    // cause the failure.
    result.metadataKey = "prefix/none.csv.metadata";
    try {
        FetchCaskMetadataObject(client, result);
        ADD_FAILURE() << "a missing metadata object was read";
    } catch (const SqlException& e) {
        EXPECT_EQ(e.getSqlState(), "HY000");
        // Only a part of the message is matched, so the text around the exception name may vary.
        EXPECT_NE(std::string(e.what()).find("[CorvaneQuarry][CaskClientError]: ExceptionName: NoSuchKey"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
