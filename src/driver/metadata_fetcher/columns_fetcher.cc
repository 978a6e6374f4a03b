// The column listing of SQLColumns.
#include "metadata_fetcher/columns_fetcher.h"

#include <chrono>

#include "connection_settings.h"
#include "db_client.h"
#include "logger.h"

namespace {

// Cells of a SQLColumns row, in ODBC 3 column order.
enum Cell : std::size_t {
    // These values index the row directly and must stay in step with column_ids_v3: kTableCat is 0
    // and kIsNullable is 17, so a row needs at least 18 cells.
    kTableCat = 0,
    kTableSchem,
    kTableName,
    kColumnName,
    kDataType,
    kTypeName,
    kColumnSize,
    kBufferLength,
    kDecimalDigits,
    kNumPrecRadix,
    kNullable,
    kRemarks,
    kColumnDef,
    kSqlDataType,
    kSqlDatetimeSub,
    kCharOctetLength,
    kOrdinalPosition,
    kIsNullable,
};

}  // namespace

ColumnsFetcher::ColumnsFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                               const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, "ColumnsFetcher");
    // Rows come before metadata, so a failed service call or type lookup throws before
    // InitializeMetadata runs.
    PrepareDataSourceResultSet();
    InitializeDataSourceMetadata();
}

// Walks catalogs, schemas, tables and columns, filtering at each level before asking the service
// for the next. A catalog that does not match therefore costs no schema, table or column request.
void ColumnsFetcher::PrepareDataSourceResultSet() {
    LOG_DEBUG("Starting column discovery process");
    const auto start = std::chrono::steady_clock::now();
    // A single row is reused at all levels: each loop overwrites its own name cell, and the outer
    // names stay in place for every column below them.
    std::vector<ColumnW> row = PrepareSQLColumnRowLine();
    int32_t count = 0;
    for (const QuarryCatalogInfo& catalog : client_->RetrieveCatalogs()) {
        if (!IsResultMatchFilter(catalog.catalogName, parameters_.catalog)) continue;
        AssignDataDirectly(row[kTableCat], catalog.catalogName);
        for (const std::string& schema : client_->RetrieveSchemas(catalog.catalogName)) {
            if (!IsResultMatchFilter(schema, parameters_.schema)) continue;
            AssignDataDirectly(row[kTableSchem], schema);
            std::vector<QuarryTableInfo> tables =
                client_->RetrieveTables(catalog.catalogName, catalog.catalogType, schema, true);
            for (QuarryTableInfo& table : tables) {
                if (!IsResultMatchFilter(table.tableName, parameters_.table)) continue;
                AssignDataDirectly(row[kTableName], table.tableName);
                // Columns that came with the table listing are used as they are; a separate
                // request is made only for a table that has none. If that also returns none, the
                // table adds no rows.
                if (table.columns.empty()) {
                    table.columns = client_->RetrieveColumns(catalog.catalogName, schema, table.tableName);
                }
                int position = 0;
                for (const QuarryColumnInfo& column : table.columns) {
                    // Counted before the filter, so the ordinal is the place in the table and not
                    // among the matches. With columns a, b, c and a pattern matching only c, the
                    // row reports 3.
                    ++position;
                    if (!IsResultMatchFilter(column.columnName, parameters_.column)) continue;
                    InitializeColumns(row, column.columnName, column.columnType, position);
                    ++count;
                }
            }
        }
    }
    ResetRowCursor();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("Column discovery completed successfully with", count, "columns found in", elapsed, "ms");
}

// Fills the cells from kColumnName onward and stores a copy of the row. The catalog, schema and
// table cells must already be set by the caller.
void ColumnsFetcher::InitializeColumns(std::vector<ColumnW>& row, const std::string& columnName,
                                       const std::string& columnType, int ordinal) {
    constexpr std::string_view kYes = "YES";
    LOG_TRACE("Name:", columnName, "Type:", columnType, "Index:", ordinal);
    std::string baseName = RemoveOtherInfoFromType(columnType);
    // Renamed before the lookup, so INT and INTEGER share one SQL type and both show INTEGER as
    // TYPE_NAME.
    if (baseName == QUARRY_TYPES::INT) baseName = QUARRY_TYPES::INTEGER;
    const int16_t sqlType = MapQuarryTypeToSqlType(baseName);
    const int32_t complexLength = settings_.GetAsInteger("ComplexTypeColumnLength");
    const int32_t stringLength = settings_.GetAsInteger("StringColumnLength");
    // The size helpers get the full columnType, since baseName has already lost the extra type
    // information. The two configured lengths are passed in as well, so these settings can affect
    // the reported sizes.
    const auto precScale = GetPrecScaleFromQuarryType(sqlType, columnType, stringLength, complexLength);
    const int32_t precision = precScale.first;
    const int32_t scale = precScale.second;
    const int32_t columnSize = GetColumnSize(sqlType, columnType, precision, scale, complexLength);
    const int32_t bufferLength = GetBufferLength(sqlType, columnType, precision, scale, complexLength);
    const int16_t verboseType = GetVerboseType(sqlType);

    AssignDataDirectly(row[kColumnName], columnName);
    AssignDataDirectly(row[kDataType], sqlType);
    AssignDataDirectly(row[kSqlDataType], verboseType);
    AssignDataDirectly(row[kTypeName], baseName);
    AssignDataDirectly(row[kColumnSize], columnSize);
    AssignDataDirectly(row[kBufferLength], bufferLength);
    // Every column is reported as nullable. This cell and kIsNullable state the same fact and must
    // change together.
    AssignDataDirectly(row[kNullable], static_cast<int64_t>(SQL_NULLABLE));
    AssignDataDirectly(row[kIsNullable], kYes);
    AssignDataDirectly(row[kOrdinalPosition], ordinal);
    // Since the row is reused, each of these four helpers has to set or clear its cell for every
    // type; a cell left untouched would carry the previous column's value into this row.
    SetDecimalDigits(row[kDecimalDigits], sqlType, columnType, precision, scale);
    SetNumPrecRadix(row[kNumPrecRadix], sqlType);
    SetDateTimeSub(row[kSqlDatetimeSub], sqlType, verboseType);
    SetCharOctetLength(row[kCharOctetLength], sqlType, columnType, bufferLength);
    row[kRemarks].is_set = true;  // an empty text, not NULL
    rows_.push_back(row);
}

void ColumnsFetcher::InitializeDataSourceMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    // Entry n describes cell n of the row, so this order must match the Cell enum; entry 8,
    // DECIMAL_DIGITS, reads kDecimalDigits.
    static const std::array<C, 18> column_ids_v3 = {
        C::TABLE_CAT,         C::TABLE_SCHEM,      C::TABLE_NAME,    C::COLUMN_NAME,    C::DATA_TYPE,
        C::TYPE_NAME,         C::COLUMN_SIZE,      C::BUFFER_LENGTH, C::DECIMAL_DIGITS, C::NUM_PREC_RADIX,
        C::NULLABLE,          C::REMARKS,          C::COLUMN_DEF,    C::SQL_DATA_TYPE,  C::SQL_DATETIME_SUB,
        C::CHAR_OCTET_LENGTH, C::ORDINAL_POSITION, C::IS_NULLABLE,
    };
    // The same rows serve ODBC 2, whose 12 columns are cells 0 to 11 under other names: cell 6,
    // kColumnSize, appears as PRECISION and cell 8 as SCALE. Cells 12 to 17 have no column in this
    // layout.
    static const std::array<C, 12> column_ids_v2 = {
        C::TABLE_QUALIFIER, C::TABLE_OWNER, C::TABLE_NAME, C::COLUMN_NAME, C::DATA_TYPE, C::TYPE_NAME,
        C::PRECISION,       C::LENGTH,      C::SCALE,      C::RADIX,       C::NULLABLE,  C::REMARKS,
    };
    if (odbcVersion_ == SQL_OV_ODBC2) {
        InitializeMetadata(column_ids_v2);
    } else {
        InitializeMetadata(column_ids_v3);
    }
}
