/*
 * Pulls a query's result through a client one page at a time and turns each row into typed cells.
 * Loading a page resets the row position and stores the token that tells whether another page
 * follows. The base class's FetchNextRow drives the rest: it steps through the page, loads the
 * next one when the rows run out, then has the current row converted. A failed load is kept and
 * thrown again by later steps, while an unreadable row costs only itself.
 */
#include "result_set_fetcher/result_set.h"

#include <chrono>

#include <tav/quarry/model/row.h>

#include "logger.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/statement_handle.h"
#include "query/query_context.h"
#include "query/query_text.h"

ResultSetBlock::ResultSetBlock(QuarryClient& client, QueryContext& context, Statement& statement)
    : client_(client), context_(context), statement_(statement), bodyStorage_(statement.TakeResultBodyStorage()) {
    LOG_INFO("Initializing result fetcher : GetQueryResults for Query ID:" + context_.queryExecutionId);
    // Must come first: the update count and the column metadata below are both read from this
    // page.
    GetNextResultBlock();
    LOG_INFO("Statement type: " + context_.statementType);
    if (ResultHasUpdateCount(context_.statementType)) {
        rowCount_ = page_.GetResult().GetUpdateCount();
        statement.GetDescriptor(kIrdKind)->SetPopulated(true);
        resultSetExists_ = false;
        LOG_INFO("Query ID:" + context_.queryExecutionId + " executed successfully and got " +
                 std::to_string(rowCount_) + " rows");
    } else {
        InitializeMetadata(statement, ColumnsFromMetadata(page_.GetResult().GetResultSet().GetResultSetMetadata()),
                           cells_);
        resultSetExists_ = true;
        LOG_INFO("Query ID:" + context_.queryExecutionId + " executed successfully - " + std::to_string(cells_.size()) +
                 " columns returned");
    }
    // Both are indexed by column, and SplitTabDelimitedRow takes the size of tabFields_ as the
    // number of columns.
    valueTexts_.resize(cells_.size());
    tabFields_.resize(cells_.size());
    if (ResultHasColumnNames(context_.statementType) && !atEnd_) {
        // The first MoveToNextLine stays on the row after the names.
        current_ = 1;
        // With three rows, names included, the walk visits rows 1 and 2. With the names alone, 1
        // >= 1 ends the page at once and the fetch goes on to a pending page.
        atEnd_ = current_ >= rowCountInPage_;
        LOG_DEBUG("Skipping column header row from GetQueryResults");
    }
    LOG_INFO("GetQueryResults fetcher initialization completed successfully");
}

ResultSetBlock::~ResultSetBlock() {
    // The page's body stream reads from the block: it goes first.
    page_ = QueryResultsOutcome();
    // The statement must outlive this object, since it takes the storage back here.
    statement_.ReturnResultBodyStorage(std::move(bodyStorage_));
}

void ResultSetBlock::ThrowIfFailed() const {
    // failure_ is never cleared, so after one failed load each later call throws the same
    // exception.
    if (failure_) std::rethrow_exception(failure_);
}

void ResultSetBlock::GetNextResultBlock() {
    ThrowIfFailed();
    LOG_DEBUG("Query ID:" + context_.queryExecutionId + " loading the next block from Corvane Quarry service");
    const auto start = std::chrono::steady_clock::now();
    // The rows point into the storage and the page that the next page replaces.
    rows_.Clear();
    // Emptied before the request, so a load that throws leaves no row to step onto.
    rowCountInPage_ = 0;
    atEnd_ = true;
    try {
        // The old page is dropped before the request, because its body stream reads from
        // bodyStorage_, which the new page is about to fill.
        page_ = QueryResultsOutcome();
        page_ = client_.FetchResultBlock(context_, &bodyStorage_, &rows_);
    } catch (const std::exception& e) {
        LOG_WARN("Query ID:" + context_.queryExecutionId + " failed loading result block:" + e.what());
        failure_ = std::current_exception();
        throw;
    }
    const auto& modelRows = page_.GetResult().GetResultSet().GetRows();
    // Falls back to the service model's rows when the request left rows_ empty; if both are empty,
    // the page has no rows.
    if (rows_.RowCount() == 0 && !modelRows.empty()) rows_.TakeRows(modelRows);
    rowCountInPage_ = rows_.RowCount();
    current_ = 0;
    started_ = false;
    atEnd_ = rowCountInPage_ == 0;
    context_.nextPageToken = page_.GetResult().GetNextToken();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("Query ID:" + context_.queryExecutionId + " loaded block and got " + std::to_string(rowCountInPage_) +
             " rows in " + std::to_string(elapsed) + " ms, " + (context_.nextPageToken.empty() ? "no" : "has") +
             " more blocks");
    if (!context_.nextPageToken.empty()) {
        LOG_TRACE("Query ID:" + context_.queryExecutionId + " next token: \"" + context_.nextPageToken + "\"");
    } else {
        LOG_DEBUG("No more blocks available for Query ID:" + context_.queryExecutionId);
    }
}

bool ResultSetBlock::MoveToNextLine() {
    ThrowIfFailed();
    if (atEnd_) return false;
    // The first step on a page stays at current_, already set to the first row to deliver; later
    // steps advance.
    if (started_) {
        ++current_;
    } else {
        started_ = true;
    }
    atEnd_ = current_ >= rowCountInPage_;
    return !atEnd_;
}

bool ResultSetBlock::IsNextBlockPending() {
    ThrowIfFailed();
    return !context_.nextPageToken.empty();
}

void ResultSetBlock::ProccessCurrentLine() {
    std::size_t count = 0;
    const PageValue* values = rows_.RowValues(current_, &count);
    // This test comes before any splitting, so in a one-column result a value containing tabs
    // stays whole.
    if (count == cells_.size()) {
        for (std::size_t i = 0; i < count; ++i) {
            ColumnW& cell = cells_[i];
            const PageValue& value = values[i];
            cell.is_set = false;
            if (value.kind == PageValue::kNull) continue;
            const bool text = cell.value.index() == kStringKind;
            // Other kinds collect their text in a per-column buffer, which AssignData then
            // converts.
            std::string& target = text ? std::get<kStringKind>(cell.value).value : valueTexts_[i];
            if (value.kind == PageValue::kPlain) {
                target.assign(value.text, value.length);
            } else {
                target.clear();
                DecodeJsonText(value.View(), target);
            }
            if (text) {
                // A text cell takes the text straight from the page.
                cell.is_set = true;
            } else {
                AssignData(cell, target, true);
            }
        }
        return;
    }
    LOG_TRACE("Column count mismatch - Expected: " + std::to_string(cells_.size()) +
              ", Actual: " + std::to_string(count));
    // A row no form reads is refused whole, before a cell is touched: the
    // row takes its place and the next fetch reads the row after it.
    if (count != 1) {
        LOG_TRACE("Single column is expected");
        // Refusing only raises a flag; FetchNextRow turns it into SQL_ERROR after this returns.
        RefuseCurrentRow(kSingleColumnExpectedMessage);
        return;
    }
    // The value's text ends at an escaped NUL, as a cell's does
    // (DecodeJsonText).
    std::string line;
    // A NULL value matches neither branch, so the line stays empty, has no fields and sets every
    // cell to NULL.
    if (values[0].kind == PageValue::kEscaped) {
        DecodeJsonText(values[0].View(), line);
    } else if (values[0].kind == PageValue::kPlain) {
        line.assign(values[0].text, values[0].length);
    }
    // For three columns, "a<tab>b" gives a, b and NULL, while four fields are refused. The fields
    // are views into line, which must stay unchanged until the cells are assigned.
    if (!SplitTabDelimitedRow(line, tabFields_, ShortTabRow::kNullCells, TrailingTab::kNoField)) {
        LOG_TRACE("More tab-separated values than columns, expected: ", cells_.size());
        RefuseCurrentRow(kTabRowTooLongMessage);
        return;
    }
    AssignTabDelimitedRow(cells_, tabFields_);
}
