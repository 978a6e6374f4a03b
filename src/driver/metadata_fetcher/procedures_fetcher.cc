// The empty result of SQLProcedures.
#include "metadata_fetcher/procedures_fetcher.h"

#include "logger.h"

// Gives the application an 8-column result without rows. The constructor runs two steps in order,
// the cursor reset and then the column setup, and the second picks its names by odbcVersion_.
// Whatever either step throws is logged and rethrown, so a caller gets a finished object or the
// original exception.
ProceduresFetcher::ProceduresFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                                     const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LOG_DEBUG("Initializing ProceduresFetcher");
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
        LOG_INFO("ProceduresFetcher initialization completed successfully");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize ProceduresFetcher:", e.what());
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during ProceduresFetcher initialization");
        // Catches what does not derive from std::exception; there is no message text to log, but
        // the exception still reaches the caller.
        throw;
    }
}

void ProceduresFetcher::PrepareDataSourceResultSet() {
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    // Nothing is added to rows_ beforehand, so the cursor is set for a result without rows.
    ResetRowCursor();
}

void ProceduresFetcher::InitializeDataSourceMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    static const std::array<C, 8> column_ids_v3 = {
        C::PROCEDURE_CAT,     C::PROCEDURE_SCHEM, C::PROCEDURE_NAME, C::NUM_INPUT_PARAMS,
        C::NUM_OUTPUT_PARAMS, C::NUM_RESULT_SETS, C::REMARKS,        C::PROCEDURE_TYPE,
    };
    // Only the first two names differ from the ODBC 3 list. Both lists need the same order, since
    // applications may bind these columns by number.
    static const std::array<C, 8> column_ids_v2 = {
        C::PROCEDURE_QUALIFIER, C::PROCEDURE_OWNER, C::PROCEDURE_NAME, C::NUM_INPUT_PARAMS,
        C::NUM_OUTPUT_PARAMS,   C::NUM_RESULT_SETS, C::REMARKS,        C::PROCEDURE_TYPE,
    };
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    if (odbcVersion_ == SQL_OV_ODBC2) {
        LOG_DEBUG("Using SQL_OV_ODBC2 column layout with", SQL_PROCEDURES_COLUMNS::SIZE_,
                  "columns for Procedures metadata");
        InitializeMetadata(column_ids_v2);
    } else {
        LOG_DEBUG("Using", odbcVersion_, "column layout with", SQL_PROCEDURES_COLUMNS::SIZE_,
                  "columns for Procedures metadata");
        InitializeMetadata(column_ids_v3);
    }
    LOG_TRACE("Procedures metadata initialization completed");
}
