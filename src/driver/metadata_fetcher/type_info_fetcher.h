// TypeInfoFetcher: the result set of SQLGetTypeInfo.
//
// Built entirely in memory from the driver's own type rules when it is
// constructed; the service is never asked. For SQL_ALL_TYPES it holds one
// row per supported type (five for each of SQL_VARCHAR and SQL_WVARCHAR, one
// per service name of VARCHAR_TYPES), for a single supported type that
// type's rows, and for any other type code no rows at all (an empty result,
// not an error). Rows are ordered by DATA_TYPE; rows of one DATA_TYPE keep
// the order in which the service names map most closely.
//
// Columns: the 19 of ODBC 3, or the first 15 under their ODBC 2 names
// (PRECISION, MONEY, AUTO_INCREMENT) when the application declared ODBC 2.
//
// Thread safety: as MetadataFetcher.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_TYPE_INFO_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_TYPE_INFO_FETCHER_H

#include <array>
#include <string>
#include <vector>

#include "metadata_fetcher/metadata_fetcher.h"

class TypeInfoFetcher : public MetadataFetcher {
public:
    // Builds the rows for parameters.dataType and declares the columns.
    // Throws only when a setting it reads cannot be read
    // (StringColumnLength, ComplexTypeColumnLength); the error is logged
    // and passed on.
    TypeInfoFetcher(const ConnectionSettings& settings, const MetadataParameters& parameters);
    TypeInfoFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                    const MetadataParameters& parameters, Statement& statement);
    ~TypeInfoFetcher() override;

    // The SQL types listed for SQL_ALL_TYPES, in the order they are filled.
    static const std::array<int16_t, 17>& AllTypes();
    // Whether a type code has rows (SQL_ALL_TYPES included).
    static bool IsSupportedType(int16_t sqlType);

    static const std::array<CATALOG_METADATA_COLUMNS, 19> column_ids_v3;
    static const std::array<CATALOG_METADATA_COLUMNS, 15> column_ids_v2;

private:
    void Initialize();
    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
    void FillAllTypesInformation(std::vector<ColumnW>& row);
    void FillTypeInformation(std::vector<ColumnW>& row, short sqlType);
    void FillDataTypeInformation(std::vector<ColumnW>& row, short sqlType, const std::string& typeName);

    int32_t stringColumnLength_ = 0;
    int32_t complexTypeColumnLength_ = 0;
};

#endif
