// The empty result of SQLProcedureColumns.
#include "metadata_fetcher/procedure_columns_fetcher.h"

#include "logger.h"

// Produces a description of 19 columns with no data behind it. Construction does all the work: it
// resets the row cursor, then chooses one of two column lists by odbcVersion_ and gives it to the
// base class. No query is sent from the code here, and an exception from either step is logged and
// leaves the constructor unchanged.
ProcedureColumnsFetcher::ProcedureColumnsFetcher(QuarryClient& client, const ConnectionSettings& settings,
                                                 QueryContext& context, const MetadataParameters& parameters,
                                                 Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LOG_DEBUG("Initializing ProcedureColumnsFetcher");
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
        LOG_INFO("ProcedureColumnsFetcher initialization completed successfully");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize ProcedureColumnsFetcher:", e.what());
        // Rethrows the caught object itself; throwing e by name would copy it as a plain
        // std::exception and lose the derived type.
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during ProcedureColumnsFetcher initialization");
        throw;
    }
}

void ProcedureColumnsFetcher::PrepareDataSourceResultSet() {
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    ResetRowCursor();
}

void ProcedureColumnsFetcher::InitializeDataSourceMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    // The order of the entries is the column order of the result. Too many entries fail to
    // compile, but too few leave zero-valued identifiers at the end without an error, so change
    // the size and the list together.
    static const std::array<C, 19> column_ids_v3 = {
        C::PROCEDURE_CAT,    C::PROCEDURE_SCHEM,   C::PROCEDURE_NAME,   C::COLUMN_NAME,   C::COLUMN_TYPE,
        C::DATA_TYPE,        C::TYPE_NAME,         C::COLUMN_SIZE,      C::BUFFER_LENGTH, C::DECIMAL_DIGITS,
        C::NUM_PREC_RADIX,   C::NULLABLE,          C::REMARKS,          C::COLUMN_DEF,    C::SQL_DATA_TYPE,
        C::SQL_DATETIME_SUB, C::CHAR_OCTET_LENGTH, C::ORDINAL_POSITION, C::IS_NULLABLE,
    };
    // Same positions as the ODBC 3 list, with other names at 1, 2 and 8 to 11; position 8, for
    // example, is COLUMN_SIZE there and PRECISION here.
    static const std::array<C, 19> column_ids_v2 = {
        C::PROCEDURE_QUALIFIER,
        C::PROCEDURE_OWNER,
        C::PROCEDURE_NAME,
        C::COLUMN_NAME,
        C::COLUMN_TYPE,
        C::DATA_TYPE,
        C::TYPE_NAME,
        C::PRECISION,
        C::LENGTH,
        C::SCALE,
        C::RADIX,
        C::NULLABLE,
        C::REMARKS,
        C::COLUMN_DEF,
        C::SQL_DATA_TYPE,
        C::SQL_DATETIME_SUB,
        C::CHAR_OCTET_LENGTH,
        C::ORDINAL_POSITION,
        C::IS_NULLABLE,
    };
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    if (odbcVersion_ == SQL_OV_ODBC2) {
        // SIZE_ feeds the log text only; the arrays carry their own 19, so a change in the column
        // count has to be made in both places.
        LOG_DEBUG("Using SQL_OV_ODBC2 column layout with", SQL_PROCEDURE_COLUMNS::SIZE_,
                  "columns for ProcedureColumns metadata");
        InitializeMetadata(column_ids_v2);
    } else {
        LOG_DEBUG("Using", odbcVersion_, "column layout with", SQL_PROCEDURE_COLUMNS::SIZE_,
                  "columns for ProcedureColumns metadata");
        InitializeMetadata(column_ids_v3);
    }
    LOG_TRACE("ProcedureColumns metadata initialization completed");
}
