// Base of the in-memory result sets.
#include "metadata_fetcher/metadata_fetcher.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "connection_settings.h"
#include "logger.h"

namespace {

const std::string* const kColumnNames[] = {
#define QUARRY_COLUMN_NAME_PTR_(name) &CATALOG_METADATA_COLUMN_NAMES::name,
    QUARRY_CATALOG_COLUMN_LIST(QUARRY_COLUMN_NAME_PTR_)
#undef QUARRY_COLUMN_NAME_PTR_
};

}  // namespace

const std::string& GetCatalogColumnName(CATALOG_METADATA_COLUMNS id) {
    const auto index = static_cast<std::size_t>(id);
    if (index >= sizeof(kColumnNames) / sizeof(kColumnNames[0])) {
        throw std::logic_error("Unknown catalog column identifier");
    }
    return *kColumnNames[index];
}

CatalogColumnDeclaration GetCatalogColumnDeclaration(CATALOG_METADATA_COLUMNS id) {
    using C = CATALOG_METADATA_COLUMNS;
    switch (id) {
        case C::TYPE_NAME: return {SQL_VARCHAR, 128, SQL_NO_NULLS};
        case C::DATA_TYPE: return {SQL_SMALLINT, 0, SQL_NO_NULLS};
        case C::COLUMN_SIZE:
        case C::PRECISION: return {SQL_INTEGER, 0, SQL_NULLABLE};
        case C::LITERAL_PREFIX:
        case C::LITERAL_SUFFIX:
        case C::CREATE_PARAMS: return {SQL_VARCHAR, 32, SQL_NULLABLE};
        case C::NULLABLE:
        case C::CASE_SENSITIVE:
        case C::SEARCHABLE:
        case C::FIXED_PREC_SCALE:
        case C::MONEY:
        case C::SQL_DATA_TYPE: return {SQL_SMALLINT, 0, SQL_NO_NULLS};
        case C::UNSIGNED_ATTRIBUTE:
        case C::AUTO_UNIQUE_VALUE:
        case C::AUTO_INCREMENT:
        case C::MINIMUM_SCALE:
        case C::MAXIMUM_SCALE:
        case C::SQL_DATETIME_SUB:
        case C::INTERVAL_PRECISION: return {SQL_SMALLINT, 0, SQL_NULLABLE};
        case C::LOCAL_TYPE_NAME: return {SQL_VARCHAR, 128, SQL_NULLABLE};
        case C::NUM_PREC_RADIX: return {SQL_INTEGER, 0, SQL_NULLABLE};
        default:
            throw std::logic_error("No declaration for catalog column " + GetCatalogColumnName(id));
    }
}

CatalogColumnDescription DescribeCatalogColumn(CATALOG_METADATA_COLUMNS id) {
    const CatalogColumnDeclaration declaration = GetCatalogColumnDeclaration(id);
    const int16_t t = declaration.sqlType;
    CatalogColumnDescription d;
    d.name = GetCatalogColumnName(id);
    d.conciseType = t;
    d.datetimeIntervalCode = GetDateTimeSubCode(t);
    d.type = d.datetimeIntervalCode != 0 ? static_cast<int16_t>(SQL_DATETIME) : t;
    d.nullable = declaration.nullable;
    d.length = GetColumnSize(t, std::string(), declaration.length, 0, 0);
    d.displaySize = GetDisplaySize(t, std::string(), declaration.length, 0, 0);
    d.octetLength = GetBufferLength(t, std::string(), declaration.length, 0, 0);
    const bool character = t == SQL_VARCHAR || t == SQL_CHAR || t == SQL_WVARCHAR || t == SQL_WCHAR;
    d.literalPrefix = character ? LITERAL_CHAR_PREFIX : EMPTY_PREFIX;
    d.literalSuffix = character ? LITERAL_CHAR_SUFFIX : EMPTY_SUFFIX;
    d.typeName = GetSqlTypeName(t);
    return d;
}

MetadataFetcher::MetadataFetcher(const ConnectionSettings& settings, const MetadataParameters& parameters)
    : settings_(settings), parameters_(parameters), odbcVersion_(settings.GetOdbcVersion()) {}

MetadataFetcher::MetadataFetcher(QuarryClient& client, const ConnectionSettings& settings,
                                 const MetadataParameters& parameters, QueryContext& context,
                                 Statement& statement)
    : MetadataFetcher(settings, parameters) {
    client_ = &client;
    context_ = &context;
    statement_ = &statement;
}

MetadataFetcher::~MetadataFetcher() = default;

bool MetadataFetcher::IsResultSetExist() { return resultSetExists_; }

void MetadataFetcher::FinalizeFetching() {}

bool MetadataFetcher::MoveToNextLine() {
    if (started_) {
        if (cursor_ < rows_.size()) ++cursor_;
    } else {
        started_ = true;
    }
    return cursor_ < rows_.size();
}

void MetadataFetcher::GetNextResultBlock() {}

void MetadataFetcher::ProccessCurrentLine() {
    if (cursor_ >= rows_.size()) return;
    std::vector<ColumnW>& row = rows_[cursor_];
    const std::size_t n = std::min(row.size(), currentRow_.size());
    for (std::size_t i = 0; i < n; ++i) currentRow_[i] = std::move(row[i]);
}

bool MetadataFetcher::IsNextBlockPending() { return false; }

std::vector<ColumnW> MetadataFetcher::PrepareSQLTypeInfoRowLine() {
    // TYPE_NAME .. INTERVAL_PRECISION: text, 16-bit and 32-bit cells.
    static const SQLSMALLINT kinds[19] = {
        SQL_CHAR,     SQL_SMALLINT, SQL_INTEGER,  SQL_CHAR,     SQL_CHAR,     SQL_CHAR,     SQL_SMALLINT,
        SQL_SMALLINT, SQL_SMALLINT, SQL_SMALLINT, SQL_SMALLINT, SQL_SMALLINT, SQL_CHAR,     SQL_SMALLINT,
        SQL_SMALLINT, SQL_SMALLINT, SQL_SMALLINT, SQL_INTEGER,  SQL_SMALLINT,
    };
    std::vector<ColumnW> row(19);
    for (std::size_t i = 0; i < row.size(); ++i) {
        BuildDataColumn(row[i], kinds[i], false);
        row[i].is_set = false;
    }
    return row;
}

void MetadataFetcher::DeclareColumns(const CATALOG_METADATA_COLUMNS* ids, std::size_t count) {
    LOG_DEBUG("Initializing metadata with", count, "columns");
    try {
        std::vector<CatalogColumnDescription> columns;
        columns.reserve(count);
        for (std::size_t i = 0; i < count; ++i) columns.push_back(DescribeCatalogColumn(ids[i]));
        columns_ = std::move(columns);
        currentRow_.assign(count, ColumnW());
        resultSetExists_ = true;
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize metadata:", e.what());
        throw;
    }
    LOG_INFO("Metadata initialization completed successfully with", count, "columns");
}
