// Base of the in-memory result sets.
#include "metadata_fetcher/metadata_fetcher.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "connection_settings.h"
#include "logger.h"
#include "odbc_handles/descriptor_handle.h"

namespace {

// Indexed by the numeric value of CATALOG_METADATA_COLUMNS, so the list must run in the order of
// the enumerators, without gaps. Its length also serves as the upper bound in the range checks
// below.
constexpr const std::string_view* kColumnNames[] = {
#define QUARRY_COLUMN_NAME_PTR_(name) &CATALOG_METADATA_COLUMN_NAMES::name,
    QUARRY_CATALOG_COLUMN_LIST(QUARRY_COLUMN_NAME_PTR_)
#undef QUARRY_COLUMN_NAME_PTR_
};

}  // namespace

std::string GetCatalogColumnName(CATALOG_METADATA_COLUMNS id) {
    const auto index = static_cast<std::size_t>(id);
    // The index is unsigned, so a negative identifier turns into a very large number and is caught
    // by this one comparison too.
    if (index >= sizeof(kColumnNames) / sizeof(kColumnNames[0])) {
        throw std::logic_error("Unknown catalog column identifier");
    }
    return std::string(*kColumnNames[index]);
}

// The fixed type, length and nullability of each catalog column. ODBC 2 and ODBC 3 names of the
// same column share a case, so the chosen version changes names but not types. The switch has no
// default label, which lets a compiler warn about an enumerator without a case; at run time such
// an identifier reaches the throw at the end.
CatalogColumnDeclaration GetCatalogColumnDeclaration(CATALOG_METADATA_COLUMNS id) {
    using C = CATALOG_METADATA_COLUMNS;
    // Length 0 because only text columns declare a length; the four constants differ in width and
    // in whether NULL may occur.
    const CatalogColumnDeclaration smallint{SQL_SMALLINT, 0, SQL_NULLABLE};
    const CatalogColumnDeclaration smallintNotNull{SQL_SMALLINT, 0, SQL_NO_NULLS};
    const CatalogColumnDeclaration integer{SQL_INTEGER, 0, SQL_NULLABLE};
    const CatalogColumnDeclaration integerNotNull{SQL_INTEGER, 0, SQL_NO_NULLS};
    switch (id) {
        case C::TABLE_CAT:
        case C::TABLE_QUALIFIER: return {SQL_VARCHAR, 1024, SQL_NULLABLE};
        case C::TABLE_SCHEM:
        case C::TABLE_OWNER: return {SQL_VARCHAR, 256, SQL_NULLABLE};
        case C::TABLE_NAME:
        case C::COLUMN_NAME:
        case C::PKTABLE_NAME:
        case C::PKCOLUMN_NAME:
        case C::FKTABLE_NAME:
        case C::FKCOLUMN_NAME:
        case C::GRANTEE:
        case C::PRIVILEGE:
        case C::PROCEDURE_NAME: return {SQL_VARCHAR, 1024, SQL_NO_NULLS};
        // The driver's type name must be present, while the localized name below it may be NULL;
        // both have the same length.
        case C::TYPE_NAME: return {SQL_VARCHAR, 128, SQL_NO_NULLS};
        case C::LOCAL_TYPE_NAME: return {SQL_VARCHAR, 128, SQL_NULLABLE};
        case C::REMARKS:
        case C::IS_NULLABLE: return {SQL_VARCHAR, 254, SQL_NULLABLE};
        case C::COLUMN_DEF: return {SQL_VARCHAR, 4000, SQL_NULLABLE};
        case C::TABLE_TYPE:
        case C::LITERAL_PREFIX:
        case C::LITERAL_SUFFIX:
        case C::CREATE_PARAMS: return {SQL_VARCHAR, 32, SQL_NULLABLE};
        case C::INDEX_QUALIFIER: return {SQL_VARCHAR, 255, SQL_NULLABLE};
        case C::INDEX_NAME:
        case C::FILTER_CONDITION:
        case C::PK_NAME:
        case C::PKTABLE_CAT:
        case C::PKTABLE_SCHEM:
        case C::FKTABLE_CAT:
        case C::FKTABLE_SCHEM:
        case C::FK_NAME:
        case C::PKTABLE_QUALIFIER:
        case C::PKTABLE_OWNER:
        case C::FKTABLE_QUALIFIER:
        case C::FKTABLE_OWNER:
        case C::GRANTOR:
        case C::IS_GRANTABLE:
        case C::PROCEDURE_CAT:
        case C::PROCEDURE_QUALIFIER:
        case C::PROCEDURE_SCHEM:
        case C::PROCEDURE_OWNER: return {SQL_VARCHAR, 1024, SQL_NULLABLE};
        case C::ASC_OR_DESC:
        case C::COLLATION: return {SQL_CHAR, 1, SQL_NULLABLE};
        // From here on the cases are numeric and grouped by width and nullability. The nullability
        // is what the application is told about the column, so a fetcher should not leave a cell
        // of a not-null column unset.
        case C::DATA_TYPE:
        case C::NULLABLE:
        case C::SQL_DATA_TYPE:
        case C::CASE_SENSITIVE:
        case C::SEARCHABLE:
        case C::FIXED_PREC_SCALE:
        case C::MONEY:
        case C::TYPE:
        case C::KEY_SEQ:
        case C::COLUMN_TYPE: return smallintNotNull;
        case C::DECIMAL_DIGITS:
        case C::SCALE:
        case C::SQL_DATETIME_SUB:
        case C::UNSIGNED_ATTRIBUTE:
        case C::AUTO_UNIQUE_VALUE:
        case C::AUTO_INCREMENT:
        case C::MINIMUM_SCALE:
        case C::MAXIMUM_SCALE:
        case C::INTERVAL_PRECISION:
        case C::NON_UNIQUE:
        case C::UPDATE_RULE:
        case C::DELETE_RULE:
        case C::DEFERRABILITY:
        case C::SCOPE:
        case C::PSEUDO_COLUMN:
        case C::PROCEDURE_TYPE: return smallint;
        case C::COLUMN_SIZE:
        case C::PRECISION:
        case C::BUFFER_LENGTH:
        case C::LENGTH:
        case C::NUM_PREC_RADIX:
        case C::RADIX:
        case C::CHAR_OCTET_LENGTH:
        case C::CARDINALITY:
        case C::PAGES:
        case C::NUM_INPUT_PARAMS:
        case C::NUM_OUTPUT_PARAMS:
        case C::NUM_RESULT_SETS: return integer;
        case C::ORDINAL_POSITION:
        case C::SEQ_IN_INDEX: return integerNotNull;
    }
    // For an identifier outside the name table GetCatalogColumnName throws first, with its own
    // message; the caller sees a std::logic_error either way.
    throw std::logic_error("No declaration for catalog column " + GetCatalogColumnName(id));
}

// Expands the short declaration into the full set of descriptor fields. The three sizes are
// derived from type and declared length by the common size functions. Throws std::logic_error for
// an identifier without a name or declaration.
CatalogColumnDescription DescribeCatalogColumn(CATALOG_METADATA_COLUMNS id) {
    const CatalogColumnDeclaration declaration = GetCatalogColumnDeclaration(id);
    const int16_t t = declaration.sqlType;
    CatalogColumnDescription d;
    d.name = GetCatalogColumnName(id);
    d.conciseType = t;
    d.datetimeIntervalCode = GetDateTimeSubCode(t);
    // ODBC keeps two types for a column: the concise one, and a verbose one that is SQL_DATETIME
    // for date and time types, with the subcode telling them apart. For other types both are
    // equal.
    d.type = d.datetimeIntervalCode != 0 ? static_cast<int16_t>(SQL_DATETIME) : t;
    d.nullable = declaration.nullable;
    d.length = GetColumnSize(t, std::string(), declaration.length, 0, 0);
    d.displaySize = GetDisplaySize(t, std::string(), declaration.length, 0, 0);
    d.octetLength = GetBufferLength(t, std::string(), declaration.length, 0, 0);
    // Decides the literal quotes, the radix and the unsigned flag together, so a new text type has
    // to be added here to get all of them right.
    const bool character = t == SQL_VARCHAR || t == SQL_CHAR || t == SQL_WVARCHAR || t == SQL_WCHAR;
    d.literalPrefix = character ? LITERAL_CHAR_PREFIX : EMPTY_PREFIX;
    d.literalSuffix = character ? LITERAL_CHAR_SUFFIX : EMPTY_SUFFIX;
    d.typeName = GetSqlTypeName(t);
    // Narrows to 16 bits. The longest declared length is 4000, for COLUMN_DEF, well below the
    // limit of 32767; a much longer declaration would need a check here.
    d.precision = static_cast<int16_t>(d.length);
    // Radix 10 says that the precision of a number counts decimal digits; text has no radix and
    // gets 0.
    d.numPrecRadix = character ? 0 : 10;
    d.unsignedFlag = character ? SQL_TRUE : SQL_FALSE;
    return d;
}

namespace {

// Writes one catalog column, described by its name, SQL type, nullability
// and sizes, into an IRD record.
void SetupCatalogMetadataColumn(DescriptorRecord& record, const std::string& name, short sqlType, long nullable,
                                long size, long displaySize, long octetLength) {
    LOG_TRACE("Setting up catalog metadata column:", name, "with SQL type:", sqlType);
    CatalogColumnDescription column;
    // Text columns are declared as SQL_VARCHAR or SQL_CHAR only, so these two types cover what
    // GetCatalogColumnDeclaration hands out.
    const bool character = sqlType == SQL_VARCHAR || sqlType == SQL_CHAR;
    column.name = name;
    column.conciseType = sqlType;
    column.type = sqlType;
    column.datetimeIntervalCode = GetDateTimeSubCode(sqlType);
    column.nullable = static_cast<int16_t>(nullable);
    column.length = size;
    column.displaySize = displaySize;
    column.octetLength = octetLength;
    column.literalPrefix = character ? LITERAL_CHAR_PREFIX : EMPTY_PREFIX;
    column.literalSuffix = character ? LITERAL_CHAR_SUFFIX : EMPTY_SUFFIX;
    column.typeName = GetSqlTypeName(sqlType);
    column.precision = static_cast<int16_t>(size);
    column.numPrecRadix = character ? 0 : 10;
    column.unsignedFlag = character ? SQL_TRUE : SQL_FALSE;
    // The record is changed only by this call, after the description is complete.
    WriteCatalogColumnFields(record, column);
}

}  // namespace

// Writes one column into a descriptor record. An identifier beyond the name table is logged and
// the record stays unchanged, whereas GetCatalogColumnName throws for it. An identifier that has a
// name but no declaration still throws, from DescribeCatalogColumn.
void MetadataFetcher::InitializeMetadataColumn(DescriptorRecord& record, CATALOG_METADATA_COLUMNS id) {
    const auto index = static_cast<std::size_t>(id);
    if (index >= sizeof(kColumnNames) / sizeof(kColumnNames[0])) {
        LOG_ERROR("Unknown metadata column ID encountered during initialization");
        return;
    }
    const CatalogColumnDescription d = DescribeCatalogColumn(id);
    // Only the name, concise type, nullability and sizes are passed on; the callee works out
    // literals, radix and the other fields again from the type.
    SetupCatalogMetadataColumn(record, d.name, d.conciseType, d.nullable, static_cast<long>(d.length),
                               static_cast<long>(d.displaySize), static_cast<long>(d.octetLength));
}

// The ODBC version is read once, here, so the column names of a result are settled when its
// fetcher is constructed.
MetadataFetcher::MetadataFetcher(const ConnectionSettings& settings, const MetadataParameters& parameters)
    : settings_(settings), parameters_(parameters), odbcVersion_(settings.GetOdbcVersion()) {}

MetadataFetcher::MetadataFetcher(QuarryClient& client, const ConnectionSettings& settings,
                                 const MetadataParameters& parameters, QueryContext& context, Statement& statement)
    : MetadataFetcher(settings, parameters) {
    // Plain addresses of the caller's objects: the fetcher does not own them, and they must live
    // for as long as it uses them.
    client_ = &client;
    context_ = &context;
    statement_ = &statement;
}

MetadataFetcher::~MetadataFetcher() = default;

// Tells whether columns have been declared, not whether there are rows: DeclareColumns sets the
// flag, and a result without rows still exists.
bool MetadataFetcher::IsResultSetExist() {
    return resultSetExists_;
}

void MetadataFetcher::FinalizeFetching() {}

// The first call only marks the start, because the cursor already stands on row 0; later calls
// advance it. With two rows the calls return true (row 0), true (row 1), false, and false again on
// every further call.
bool MetadataFetcher::MoveToNextLine() {
    if (started_) {
        // Stops at rows_.size(), so calls after the end neither move the cursor further nor wrap
        // around.
        if (cursor_ < rows_.size()) ++cursor_;
    } else {
        started_ = true;
    }
    return cursor_ < rows_.size();
}

// Nothing to load: all rows are in rows_ before reading begins, which is also why
// IsNextBlockPending is false.
void MetadataFetcher::GetNextResultBlock() {}

// Hands the row under the cursor to currentRow_. The cells are moved, not copied, so each row can
// be delivered once; a second call on the same row would move cells whose content is already gone.
// Call it after MoveToNextLine has returned true.
void MetadataFetcher::ProccessCurrentLine() {
    // Past the end, or with no rows at all, currentRow_ keeps its present content.
    if (cursor_ >= rows_.size()) return;
    std::vector<ColumnW>& row = rows_[cursor_];
    // Row and layout may differ in length. A SQLColumns row has eighteen cells, but an ODBC 2
    // application sees twelve columns, so n is 12 and the last six cells stay behind in rows_.
    const std::size_t n = std::min(row.size(), currentRow_.size());
    for (std::size_t i = 0; i < n; ++i) currentRow_[i] = std::move(row[i]);
}

bool MetadataFetcher::IsNextBlockPending() {
    return false;
}

// Makes an empty row for the type information result, with each cell already built for its kind.
// The caller fills cells by position, so the order of the kinds must match the declared columns.
std::vector<ColumnW> MetadataFetcher::PrepareSQLTypeInfoRowLine() {
    // TYPE_NAME .. INTERVAL_PRECISION: text, 16-bit and 32-bit cells.
    static const SQLSMALLINT kinds[19] = {
        SQL_CHAR,     SQL_SMALLINT, SQL_INTEGER,  SQL_CHAR,     SQL_CHAR,     SQL_CHAR, SQL_SMALLINT,
        SQL_SMALLINT, SQL_SMALLINT, SQL_SMALLINT, SQL_SMALLINT, SQL_SMALLINT, SQL_CHAR, SQL_SMALLINT,
        SQL_SMALLINT, SQL_SMALLINT, SQL_SMALLINT, SQL_INTEGER,  SQL_SMALLINT,
    };
    std::vector<ColumnW> row(19);
    for (std::size_t i = 0; i < row.size(); ++i) {
        BuildDataColumn(row[i], kinds[i], false);
        // Cleared after the build, so a cell counts as unset until a fetcher gives it a value,
        // whatever BuildDataColumn leaves in the flag.
        row[i].is_set = false;
    }
    return row;
}

// The five cells of a SQLTables row, in the order of InitializeTablesMetadata. All are text, so no
// table of kinds is needed.
std::vector<ColumnW> MetadataFetcher::PrepareSQLTableRowLine() {
    std::vector<ColumnW> row(5);
    for (ColumnW& cell : row) {
        BuildDataColumn(cell, SQL_CHAR, false);
        cell.is_set = false;
    }
    return row;
}

std::vector<ColumnW> MetadataFetcher::PrepareSQLColumnRowLine() {
    // TABLE_CAT .. IS_NULLABLE.
    static const SQLSMALLINT kinds[18] = {
        SQL_CHAR,    SQL_CHAR,     SQL_CHAR,     SQL_CHAR,     SQL_SMALLINT, SQL_CHAR,
        SQL_INTEGER, SQL_INTEGER,  SQL_SMALLINT, SQL_SMALLINT, SQL_SMALLINT, SQL_CHAR,
        SQL_CHAR,    SQL_SMALLINT, SQL_SMALLINT, SQL_INTEGER,  SQL_INTEGER,  SQL_CHAR,
    };
    // Eighteen cells whatever the ODBC version; the size must equal that of `kinds`, which the
    // loop indexes by cell.
    std::vector<ColumnW> row(18);
    for (std::size_t i = 0; i < row.size(); ++i) {
        BuildDataColumn(row[i], kinds[i], false);
        row[i].is_set = false;
    }
    return row;
}

void MetadataFetcher::InitializeTablesMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    LOG_DEBUG("Initializing Tables metadata with ODBC version:", odbcVersion_, "behavior");
    static const std::array<C, 5> column_ids_v3 = {C::TABLE_CAT, C::TABLE_SCHEM, C::TABLE_NAME, C::TABLE_TYPE,
                                                   C::REMARKS};
    // Only the first two names differ from the ODBC 3 list, so rows from PrepareSQLTableRowLine
    // fit both layouts.
    static const std::array<C, 5> column_ids_v2 = {C::TABLE_QUALIFIER, C::TABLE_OWNER, C::TABLE_NAME, C::TABLE_TYPE,
                                                   C::REMARKS};
    // The ODBC 3 list goes first. Both arrays have the same type, so the compiler would not notice
    // if they were swapped.
    InitializeLayout(column_ids_v3, column_ids_v2);
    LOG_TRACE("Tables metadata initialization completed");
}

// Sets the layout of the result from `count` identifiers and makes the current row fit it. `ids`
// must point to at least that many elements. With a count of 0 the result exists but has no
// columns.
void MetadataFetcher::DeclareColumns(const CATALOG_METADATA_COLUMNS* ids, std::size_t count) {
    LOG_DEBUG("Initializing metadata with", count, "columns");
    try {
        // Collected in a local vector first: if one identifier has no description, the exception
        // leaves columns_, currentRow_ and resultSetExists_ as they were.
        std::vector<CatalogColumnDescription> columns;
        columns.reserve(count);
        for (std::size_t i = 0; i < count; ++i) columns.push_back(DescribeCatalogColumn(ids[i]));
        columns_ = std::move(columns);
        // Gives the current row one fresh cell per column. ProccessCurrentLine copies no more
        // cells than this, so without it no data would reach the application.
        currentRow_.assign(count, ColumnW());
        // Set last, once the columns and the current row are in place, so IsResultSetExist does
        // not report a layout that is only half made.
        resultSetExists_ = true;
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize metadata:", e.what());
        throw;
    }
    LOG_INFO("Metadata initialization completed successfully with", count, "columns");
}
