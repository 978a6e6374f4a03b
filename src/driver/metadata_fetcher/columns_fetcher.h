// ColumnsFetcher: SQLColumns. Walks the catalogs, schemas and tables whose
// names match the call's expressions (full matches) and gives one row of
// eighteen cells per matching column: names, SQL type, the service's bare
// type name, sizes, ORDINAL_POSITION (the column's place among all of its
// table's columns, partition keys last) and the fixed NULLABLE 1 /
// IS_NULLABLE "YES". An ODBC 2 application sees the first twelve cells
// under their ODBC 2 names.
//
// The whole result is built by the constructor; a failed listing, or a
// column whose type the driver does not know, is thrown unchanged and
// nothing of the walk becomes visible.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_COLUMNS_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_COLUMNS_FETCHER_H

#include <string>
#include <vector>

#include "metadata_fetcher/metadata_fetcher.h"

class ColumnsFetcher : public MetadataFetcher {
public:
    ColumnsFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                   const MetadataParameters& parameters, Statement& statement);
    ~ColumnsFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
    // Fills cells 4 to 18 of `row` (cells 1 to 3 hold catalog, schema and
    // table) for one column and appends a copy to the rows.
    void InitializeColumns(std::vector<ColumnW>& row, const std::string& columnName, const std::string& columnType,
                           int ordinal);
};

#endif
