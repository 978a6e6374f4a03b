// The type-information result set.
#include "metadata_fetcher/type_info_fetcher.h"

#include <algorithm>
#include <stdexcept>

#include "connection_settings.h"
#include "logger.h"

namespace {

// Cells of a type-information row, in ODBC 3 column order.
enum Cell : std::size_t {
    // These values index the cells of a row directly, so their order has to match column_ids_v3
    // entry by entry. The numbering runs from 0 to 18, for 19 columns.
    kTypeName = 0,
    kDataType,
    kColumnSize,
    kLiteralPrefix,
    kLiteralSuffix,
    kCreateParams,
    kNullable,
    kCaseSensitive,
    kSearchable,
    kUnsignedAttribute,
    kFixedPrecScale,
    kAutoUniqueValue,
    kLocalTypeName,
    kMinimumScale,
    kMaximumScale,
    kSqlDataType,
    kSqlDatetimeSub,
    kNumPrecRadix,
    kIntervalPrecision,
};

}  // namespace

using C = CATALOG_METADATA_COLUMNS;

const std::array<CATALOG_METADATA_COLUMNS, 19> TypeInfoFetcher::column_ids_v3 = {
    C::TYPE_NAME,        C::DATA_TYPE,         C::COLUMN_SIZE,     C::LITERAL_PREFIX,     C::LITERAL_SUFFIX,
    C::CREATE_PARAMS,    C::NULLABLE,          C::CASE_SENSITIVE,  C::SEARCHABLE,         C::UNSIGNED_ATTRIBUTE,
    C::FIXED_PREC_SCALE, C::AUTO_UNIQUE_VALUE, C::LOCAL_TYPE_NAME, C::MINIMUM_SCALE,      C::MAXIMUM_SCALE,
    C::SQL_DATA_TYPE,    C::SQL_DATETIME_SUB,  C::NUM_PREC_RADIX,  C::INTERVAL_PRECISION,
};

// This is the ODBC 3 list cut after MAXIMUM_SCALE, with three names changed. Rows are still built
// with 19 cells, and because the first 15 positions agree, the same rows serve both versions.
const std::array<CATALOG_METADATA_COLUMNS, 15> TypeInfoFetcher::column_ids_v2 = {
    C::TYPE_NAME,     C::DATA_TYPE,      C::PRECISION,       C::LITERAL_PREFIX, C::LITERAL_SUFFIX,
    C::CREATE_PARAMS, C::NULLABLE,       C::CASE_SENSITIVE,  C::SEARCHABLE,     C::UNSIGNED_ATTRIBUTE,
    C::MONEY,         C::AUTO_INCREMENT, C::LOCAL_TYPE_NAME, C::MINIMUM_SCALE,  C::MAXIMUM_SCALE,
};

// Both the older codes SQL_DATE and SQL_TIMESTAMP and the newer SQL_TYPE_DATE and
// SQL_TYPE_TIMESTAMP are listed, so an application finds its date types under either numbering.
const std::array<int16_t, 17>& TypeInfoFetcher::AllTypes() {
    static const std::array<int16_t, 17> types = {
        SQL_BIT,       SQL_TINYINT, SQL_SMALLINT,  SQL_INTEGER, SQL_BIGINT,         SQL_REAL,
        SQL_DOUBLE,    SQL_DECIMAL, SQL_TYPE_DATE, SQL_DATE,    SQL_TYPE_TIMESTAMP, SQL_TIMESTAMP,
        SQL_VARBINARY, SQL_CHAR,    SQL_WCHAR,     SQL_VARCHAR, SQL_WVARCHAR,
    };
    return types;
}

bool TypeInfoFetcher::IsSupportedType(int16_t sqlType) {
    // The two interval codes are accepted when asked for by name but are not in AllTypes(), so an
    // SQL_ALL_TYPES listing does not contain them.
    if (sqlType == SQL_ALL_TYPES || sqlType == SQL_INTERVAL_YEAR_TO_MONTH || sqlType == SQL_INTERVAL_DAY_TO_SECOND) {
        return true;
    }
    const auto& all = AllTypes();
    return std::find(all.begin(), all.end(), sqlType) != all.end();
}

// Works without a client or statement, since the rows are computed from settings and parameters
// alone. Both constructors share Initialize().
TypeInfoFetcher::TypeInfoFetcher(const ConnectionSettings& settings, const MetadataParameters& parameters)
    : MetadataFetcher(settings, parameters) {
    Initialize();
}

TypeInfoFetcher::TypeInfoFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                                 const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    Initialize();
}

TypeInfoFetcher::~TypeInfoFetcher() = default;

void TypeInfoFetcher::Initialize() {
    LOG_DEBUG("Initializing TypeInfoFetcher");
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize TypeInfoFetcher:", e.what());
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during TypeInfoFetcher initialization");
        throw;
    }
    LOG_INFO("TypeInfoFetcher initialization completed successfully");
}

void TypeInfoFetcher::PrepareDataSourceResultSet() {
    const int16_t t = parameters_.dataType;
    LOG_DEBUG("Preparing TypeInfo result set for SQL data type:", t);
    // Work row that the fill methods overwrite and copy into rows_ once per entry.
    std::vector<ColumnW> row = PrepareSQLTypeInfoRowLine();
    rows_.clear();
    if (!IsSupportedType(t)) {
        LOG_DEBUG("Requested SQL data type", t, "is not supported - returning empty result set");
    } else {
        // Both lengths must be read before any row is filled, because GetMaximumTypeSize takes
        // them for COLUMN_SIZE. An unsupported type skips this block, so it cannot fail on these
        // settings.
        stringColumnLength_ = settings_.GetAsInteger("StringColumnLength");
        complexTypeColumnLength_ = settings_.GetAsInteger("ComplexTypeColumnLength");
        if (t == SQL_ALL_TYPES) {
            LOG_DEBUG("Filling information for all supported SQL data types");
            FillAllTypesInformation(row);
        } else {
            LOG_DEBUG("Filling information for specific SQL data type:", t);
            FillTypeInformation(row, t);
        }
        // ODBC orders the rows by DATA_TYPE; within one DATA_TYPE the closest
        // mapping stays first.
        std::stable_sort(rows_.begin(), rows_.end(), [](const std::vector<ColumnW>& a, const std::vector<ColumnW>& b) {
            return a[kDataType].get<short>() < b[kDataType].get<short>();
        });
        LOG_INFO("TypeInfo result set prepared with", rows_.size(), "type entries");
    }
    cursor_ = 0;
    started_ = false;
    LOG_TRACE("TypeInfo result set preparation completed");
}

void TypeInfoFetcher::InitializeDataSourceMetadata() {
    LOG_DEBUG("Initializing TypeInfo metadata columns for ODBC version:", odbcVersion_);
    if (odbcVersion_ == SQL_OV_ODBC2) {
        LOG_DEBUG("Using SQL_OV_ODBC2 column layout with", column_ids_v2.size(), "columns");
        InitializeMetadata(column_ids_v2);
    } else {
        LOG_DEBUG("Using", odbcVersion_, "column layout with", column_ids_v3.size(), "columns");
        InitializeMetadata(column_ids_v3);
    }
    LOG_TRACE("TypeInfo metadata initialization completed");
}

void TypeInfoFetcher::FillAllTypesInformation(std::vector<ColumnW>& row) {
    // With five names for each of the two variable-length character types, the 17 codes give 15 +
    // 2 * 5 = 25 rows.
    for (int16_t t : AllTypes()) FillTypeInformation(row, t);
}

void TypeInfoFetcher::FillTypeInformation(std::vector<ColumnW>& row, short sqlType) {
    // Only these two codes map to several service names; SQL_CHAR and SQL_WCHAR take the
    // single-name path below.
    if (sqlType == SQL_VARCHAR || sqlType == SQL_WVARCHAR) {
        for (std::string_view name : VARCHAR_TYPES) {
            FillDataTypeInformation(row, sqlType, std::string(name));
            rows_.push_back(row);
        }
        return;
    }
    FillDataTypeInformation(row, sqlType, std::string(GetNotVarcharQuarryTypeFromSqlType(sqlType)));
    rows_.push_back(row);
}

// Overwrites the shared row in place. The buffer still holds the previous type's values, so a cell
// left unwritten for some type would carry the old value over. AUTO_UNIQUE_VALUE and
// INTERVAL_PRECISION are not written here and keep what the template row gave them.
void TypeInfoFetcher::FillDataTypeInformation(std::vector<ColumnW>& row, short sqlType, const std::string& typeName) {
    const int32_t size = GetMaximumTypeSize(sqlType, typeName, stringColumnLength_, complexTypeColumnLength_);
    const bool character = IsCharacterType(sqlType);
    // SQL_DATA_TYPE holds the general code for dates and times: SQL_TYPE_DATE (91) becomes
    // SQL_DATETIME (9), and SQL_DATETIME_SUB then tells date from timestamp. For other types it
    // equals DATA_TYPE.
    const int16_t sqlDataType =
        (sqlType == SQL_DATE || sqlType == SQL_TIMESTAMP || sqlType == SQL_TYPE_DATE || sqlType == SQL_TYPE_TIMESTAMP)
            ? static_cast<int16_t>(SQL_DATETIME)
            : sqlType;

    AssignDataDirectly(row[kTypeName], typeName);
    AssignDataDirectly(row[kDataType], sqlType);
    AssignDataDirectly(row[kColumnSize], size);
    AssignDataDirectly(row[kNullable], SQL_NULLABLE);
    AssignDataDirectly(row[kCaseSensitive], character ? SQL_TRUE : SQL_FALSE);
    // SQL_SEARCHABLE admits every comparison including LIKE; SQL_PRED_BASIC admits all but LIKE,
    // which suits types that are not text.
    AssignDataDirectly(row[kSearchable], character ? SQL_SEARCHABLE : SQL_PRED_BASIC);
    AssignDataDirectly(row[kFixedPrecScale], SQL_FALSE);
    AssignDataDirectly(row[kLocalTypeName], typeName);
    AssignDataDirectly(row[kSqlDataType], sqlDataType);

    SetLiteralPrefix(row[kLiteralPrefix], sqlType);
    SetLiteralSuffix(row[kLiteralSuffix], sqlType);
    SetCreateParams(row[kCreateParams], sqlType);
    SetUnsignedAttribute(row[kUnsignedAttribute], sqlType);
    SetMinimumScale(row[kMinimumScale], sqlType);
    SetMaximumScale(row[kMaximumScale], sqlType);
    SetDateTimeSub(row[kSqlDatetimeSub], sqlType, sqlDataType);
    SetNumPrecRadix(row[kNumPrecRadix], sqlType);
}
