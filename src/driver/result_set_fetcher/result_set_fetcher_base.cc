#include "result_set_fetcher/result_set_fetcher_base.h"

#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/statement_handle.h"

ResultSetFetcherBase::~ResultSetFetcherBase() = default;

void ResultSetFetcherBase::FinalizeFetching() {}

SQLRETURN ResultSetFetcherBase::FetchNextRow() {
    while (!MoveToNextLine()) {
        if (!IsNextBlockPending()) return SQL_NO_DATA;
        GetNextResultBlock();
    }
    ProccessCurrentLine();
    return SQL_SUCCESS;
}

void ResultSetFetcherBase::InitializeMetadata(Statement& statement, const std::vector<QueryColumnInfo>& columns,
                                              std::vector<ColumnW>& row) {
    Descriptor* ird = statement.GetDescriptor(kIrdKind);
    ird->SetupIrdResultSetInformation(columns);
    row.assign(columns.size(), ColumnW());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        BuildDataColumn(row[i], ird->GetDescriptorRecord(i + 1).Get<short>(SQL_DESC_CONCISE_TYPE), false);
    }
}
