// ResultSetFetcherBase: how a statement reads the rows of its current
// result, whatever their source (service pages, streamed rows, the result
// file in the object store, or rows built in memory).
//
// A fetcher is created for one result and owned by the statement. While it
// is constructed it describes the result's columns in the statement's IRD
// (or records the update count of a statement without rows). The statement
// then calls FetchNextRow once per row and reads the current row's cells,
// one ColumnW per result column.
//
// Slots (what an implementation must do):
//   IsResultSetExist     true while the fetcher holds a result set (also
//                        after its last row); false for an update count.
//   FinalizeFetching     called just before the statement drops the fetcher.
//   MoveToNextLine       steps to the next row of the loaded block; false
//                        when the block is used up.
//   GetNextResultBlock   loads the next block (service errors are thrown).
//   ProccessCurrentLine  fills the current-row cells from the current row.
//   IsNextBlockPending   true while more blocks can be loaded.
//   GetCurrentRow        the current row's cells.
//
// Thread safety: a fetcher is used under its statement's mutex only.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_SET_FETCHER_BASE_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_SET_FETCHER_BASE_H

#include <sql.h>

#include <cstdint>
#include <vector>

#include "conversion/converter.h"

class Statement;
struct QueryColumnInfo;

class ResultSetFetcherBase {
public:
    ResultSetFetcherBase() = default;
    virtual ~ResultSetFetcherBase();
    ResultSetFetcherBase(const ResultSetFetcherBase&) = delete;
    ResultSetFetcherBase& operator=(const ResultSetFetcherBase&) = delete;

    virtual bool IsResultSetExist() = 0;
    virtual void FinalizeFetching();
    virtual bool MoveToNextLine() = 0;
    virtual void GetNextResultBlock() = 0;
    virtual void ProccessCurrentLine() = 0;
    virtual bool IsNextBlockPending() = 0;
    virtual std::vector<ColumnW>& GetCurrentRow() = 0;

    // Moves to the next row, loading further blocks as needed: SQL_SUCCESS
    // with the current row filled, or SQL_NO_DATA after the last row.
    SQLRETURN FetchNextRow();

    // The update count the service reported for a statement without a
    // result set; 0 otherwise.
    int64_t GetRowCount() const { return rowCount_; }

protected:
    // Describes the result's columns in the statement's IRD and gives each
    // cell of `row` the kind of its column's SQL type. The caller holds the
    // statement's mutex; a type the driver does not know is thrown.
    static void InitializeMetadata(Statement& statement, const std::vector<QueryColumnInfo>& columns,
                                   std::vector<ColumnW>& row);

    int64_t rowCount_ = 0;
};

#endif
