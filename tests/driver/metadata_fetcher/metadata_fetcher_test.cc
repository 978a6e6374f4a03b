// How one catalog result column is written into an IRD record.
#include "metadata_fetcher/metadata_fetcher.h"

#include <gtest/gtest.h>

#include "odbc_handles/descriptor_handle.h"

namespace {

// Drives InitializeMetadataColumn over a table of catalog columns and reads each written
// descriptor field back. Every case starts from a record already carrying attributes of another
// column, so the test covers replacing old values as well as filling an empty record. Name and
// label must agree, as must type and concise type, and the literal prefix and suffix. A last step
// passes an identifier outside the list and expects no write.
TEST(CatalogColumns, DeclarationsReachEveryRecordField) {
    using C = CATALOG_METADATA_COLUMNS;
    // Character columns allow four bytes per character, so a length of 1024 gives a display size
    // and octet length of 4096; they also report radix 0 and SQL_TRUE for unsigned. Numeric
    // columns add one position for the sign to the display size, so SMALLINT has 5 digits,
    // displays in 6 and occupies 2 octets.
    struct Case {
        C id;
        const char* name;
        short type;
        short nullable;
        unsigned long length;
        long display;
        long octets;
        int radix;
        short isUnsigned;
        const char* prefix;
        const char* typeName;
    } cases[] = {
        {C::TABLE_CAT, "TABLE_CAT", SQL_VARCHAR, SQL_NULLABLE, 1024, 4096, 4096, 0, SQL_TRUE, "'", "VARCHAR"},
        {C::TABLE_OWNER, "TABLE_OWNER", SQL_VARCHAR, SQL_NULLABLE, 256, 1024, 1024, 0, SQL_TRUE, "'", "VARCHAR"},
        {C::DATA_TYPE, "DATA_TYPE", SQL_SMALLINT, SQL_NO_NULLS, 5, 6, 2, 10, SQL_FALSE, "", "SMALLINT"},
        {C::ORDINAL_POSITION, "ORDINAL_POSITION", SQL_INTEGER, SQL_NO_NULLS, 10, 11, 4, 10, SQL_FALSE, "", "INTEGER"},
        {C::COLUMN_DEF, "COLUMN_DEF", SQL_VARCHAR, SQL_NULLABLE, 4000, 16000, 16000, 0, SQL_TRUE, "'", "VARCHAR"},
        {C::ASC_OR_DESC, "ASC_OR_DESC", SQL_CHAR, SQL_NULLABLE, 1, 4, 4, 0, SQL_TRUE, "'", "CHAR"},
        {C::INDEX_QUALIFIER, "INDEX_QUALIFIER", SQL_VARCHAR, SQL_NULLABLE, 255, 1020, 1020, 0, SQL_TRUE, "'",
         "VARCHAR"},
        {C::PROCEDURE_TYPE, "PROCEDURE_TYPE", SQL_SMALLINT, SQL_NULLABLE, 5, 6, 2, 10, SQL_FALSE, "", "SMALLINT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorRecord record;
        // These two values must not survive: the checks below expect SQL_PRED_NONE and an empty
        // table name.
        record.SetAttribute(SQL_DESC_SEARCHABLE, static_cast<short>(SQL_PRED_BASIC));  // an earlier column's
        record.SetAttribute(SQL_DESC_TABLE_NAME, std::string("people"));
        MetadataFetcher::InitializeMetadataColumn(record, c.id);
        EXPECT_EQ(c.name, record.Get<std::string>(SQL_DESC_NAME));
        EXPECT_EQ(c.name, record.Get<std::string>(SQL_DESC_LABEL));
        EXPECT_EQ(c.type, record.Get<short>(SQL_DESC_CONCISE_TYPE));
        EXPECT_EQ(c.type, record.Get<short>(SQL_DESC_TYPE));
        EXPECT_EQ(c.nullable, record.Get<short>(SQL_DESC_NULLABLE));
        EXPECT_EQ(c.length, record.Get<unsigned long>(SQL_DESC_LENGTH));
        // Precision is a 16-bit field, hence the cast; the longest column here is 4000, so nothing
        // is lost.
        EXPECT_EQ(static_cast<short>(c.length), record.Get<short>(SQL_DESC_PRECISION));
        EXPECT_EQ(c.display, record.Get<long>(SQL_DESC_DISPLAY_SIZE));
        EXPECT_EQ(c.octets, record.Get<long>(SQL_DESC_OCTET_LENGTH));
        EXPECT_EQ(c.radix, record.Get<int>(SQL_DESC_NUM_PREC_RADIX));
        EXPECT_EQ(c.isUnsigned, record.Get<short>(SQL_DESC_UNSIGNED));
        EXPECT_EQ(c.prefix, record.Get<std::string>(SQL_DESC_LITERAL_PREFIX));
        EXPECT_EQ(c.prefix, record.Get<std::string>(SQL_DESC_LITERAL_SUFFIX));
        EXPECT_EQ(c.typeName, record.Get<std::string>(SQL_DESC_TYPE_NAME));
        EXPECT_EQ(SQL_PRED_NONE, record.Get<short>(SQL_DESC_SEARCHABLE));
        EXPECT_EQ(SQL_ATTR_READONLY, record.Get<short>(SQL_DESC_UPDATABLE));
        EXPECT_EQ("", record.Get<std::string>(SQL_DESC_TABLE_NAME));
        EXPECT_EQ(0, record.Get<short>(SQL_DESC_SCALE));
    }
    // An identifier outside the list leaves the record as it was.
    DescriptorRecord record;
    record.SetAttribute(SQL_DESC_NAME, std::string("kept"));
    MetadataFetcher::InitializeMetadataColumn(record, static_cast<C>(200));
    EXPECT_EQ("kept", record.Get<std::string>(SQL_DESC_NAME));
}

}  // namespace
