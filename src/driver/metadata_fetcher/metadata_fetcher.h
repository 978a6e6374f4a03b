// MetadataFetcher: the base of the result sets that the driver builds in
// memory (the catalog functions and the type information).
//
// A derived fetcher fills every row while it is constructed and declares its
// result columns with InitializeMetadata; afterwards the rows are read with
// MoveToNextLine / ProccessCurrentLine like the rows of any result fetcher.
// Nothing is fetched from the service after construction.
//
// The result columns are kept as descriptions (CatalogColumnDescription), one
// per column, with every field the implementation row descriptor takes from
// them; the statement copies them into its IRD when it installs the fetcher.
//
// Thread safety: a fetcher belongs to one statement and is used under that
// statement's mutex.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_METADATA_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_METADATA_FETCHER_H

#include <sql.h>
#include <sqlext.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/converter.h"
#include "driver_constants.h"
#include "metadata_fetcher/metadata_utils.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class ConnectionSettings;
class DescriptorRecord;
class QuarryClient;
class Statement;
struct QueryContext;

// Identifiers of the catalog result columns, one per name of
// CATALOG_METADATA_COLUMN_NAMES, in the same order.
enum class CATALOG_METADATA_COLUMNS : int16_t {
#define QUARRY_COLUMN_ID_(name) name,
    QUARRY_CATALOG_COLUMN_LIST(QUARRY_COLUMN_ID_)
#undef QUARRY_COLUMN_ID_
};

// How one catalog result column is declared: SQL type, length (for the
// character types; the numeric types take their own sizes: SMALLINT 5,
// INTEGER 10) and whether it may hold NULL.
struct CatalogColumnDeclaration {
    int16_t sqlType;
    int32_t length;
    int16_t nullable;  // SQL_NO_NULLS or SQL_NULLABLE
};

// The name of a catalog column identifier.
std::string GetCatalogColumnName(CATALOG_METADATA_COLUMNS id);

// The declaration of a catalog column identifier; an identifier outside the
// list throws std::logic_error.
CatalogColumnDeclaration GetCatalogColumnDeclaration(CATALOG_METADATA_COLUMNS id);

// The implementation row descriptor fields of one result column.
struct CatalogColumnDescription {
    std::string name;         // SQL_DESC_NAME and SQL_DESC_LABEL
    int16_t conciseType = 0;  // SQL_DESC_CONCISE_TYPE
    int16_t type = 0;         // SQL_DESC_TYPE (9 for the date-time types)
    int16_t datetimeIntervalCode = 0;
    int16_t nullable = SQL_NULLABLE_UNKNOWN;
    int64_t length = 0;       // SQL_DESC_LENGTH
    int64_t displaySize = 0;  // SQL_DESC_DISPLAY_SIZE
    int64_t octetLength = 0;  // SQL_DESC_OCTET_LENGTH
    std::string literalPrefix;
    std::string literalSuffix;
    std::string typeName;      // SQL_DESC_TYPE_NAME
    int16_t precision = 0;     // SQL_DESC_PRECISION (the size)
    int32_t numPrecRadix = 0;  // SQL_DESC_NUM_PREC_RADIX: 10 for the numbers
    int16_t unsignedFlag = 0;  // SQL_DESC_UNSIGNED: SQL_TRUE for the texts
};

// Describes one catalog column from its identifier.
CatalogColumnDescription DescribeCatalogColumn(CATALOG_METADATA_COLUMNS id);

class MetadataFetcher : public ResultSetFetcherBase {
public:
    // Keeps the catalog arguments and the settings (both must outlive the
    // constructor only) and reads the application's ODBC version from the
    // settings, which chooses the ODBC 2 or ODBC 3 column layout.
    MetadataFetcher(const ConnectionSettings& settings, const MetadataParameters& parameters);
    // The form the statement's catalog routing uses: the client, the query
    // context and the statement are kept for the fetchers that call the
    // service.
    MetadataFetcher(QuarryClient& client, const ConnectionSettings& settings, const MetadataParameters& parameters,
                    QueryContext& context, Statement& statement);
    virtual ~MetadataFetcher();
    MetadataFetcher(const MetadataFetcher&) = delete;
    MetadataFetcher& operator=(const MetadataFetcher&) = delete;

    // True once the result columns have been declared.
    virtual bool IsResultSetExist();
    // Called before the statement drops the fetcher; nothing to do here.
    virtual void FinalizeFetching();
    // Steps to the next prepared row (the first call lands on row 1) and
    // reports whether there is one.
    virtual bool MoveToNextLine();
    // In-memory results have no further blocks.
    virtual void GetNextResultBlock();
    // Moves the current row's cells into the current-row buffer.
    virtual void ProccessCurrentLine();
    virtual bool IsNextBlockPending();

    // The cells of the current row (one per declared column in use).
    std::vector<ColumnW>& GetCurrentRow() { return currentRow_; }
    // The declared result columns, in order.
    const std::vector<CatalogColumnDescription>& GetColumnDescriptions() const { return columns_; }
    int64_t GetOdbcVersion() const { return odbcVersion_; }

    // A fresh 19-cell row of the type-information layout, every cell NULL.
    static std::vector<ColumnW> PrepareSQLTypeInfoRowLine();
    // Writes the declaration of one catalog column into an IRD record; an
    // identifier outside the list is logged and leaves the record as it was.
    static void InitializeMetadataColumn(DescriptorRecord& record, CATALOG_METADATA_COLUMNS id);

    // A fresh row of the SQLTables layout: five text cells, every one NULL.
    static std::vector<ColumnW> PrepareSQLTableRowLine();
    // A fresh row of the SQLColumns layout: eighteen cells of the kinds of
    // its columns (texts, SMALLINT and INTEGER), every one NULL.
    static std::vector<ColumnW> PrepareSQLColumnRowLine();

protected:
    // Declares the result columns from a fixed list of identifiers, sizes
    // the current-row buffer to N cells and marks the result set existing.
    template <std::size_t N>
    void InitializeMetadata(const std::array<CATALOG_METADATA_COLUMNS, N>& ids) {
        DeclareColumns(ids.data(), N);
    }

    // Declares the five SQLTables columns, under their ODBC 2 names when the
    // application declared ODBC 2.
    void InitializeTablesMetadata();

    // Declares `v2` for an ODBC 2 application and `v3` otherwise.
    template <std::size_t N>
    void InitializeLayout(const std::array<CATALOG_METADATA_COLUMNS, N>& v3,
                          const std::array<CATALOG_METADATA_COLUMNS, N>& v2) {
        if (odbcVersion_ == SQL_OV_ODBC2) {
            InitializeMetadata(v2);
        } else {
            InitializeMetadata(v3);
        }
    }

    // Puts the row cursor before the first prepared row.
    void ResetRowCursor() {
        cursor_ = 0;
        started_ = false;
    }

    const ConnectionSettings& settings_;
    const MetadataParameters& parameters_;
    QuarryClient* client_ = nullptr;
    QueryContext* context_ = nullptr;
    Statement* statement_ = nullptr;
    int64_t odbcVersion_ = 0;

    std::vector<std::vector<ColumnW>> rows_;
    std::size_t cursor_ = 0;
    bool started_ = false;

private:
    void DeclareColumns(const CATALOG_METADATA_COLUMNS* ids, std::size_t count);

    std::vector<CatalogColumnDescription> columns_;
    std::vector<ColumnW> currentRow_;
    bool resultSetExists_ = false;
};

#endif
