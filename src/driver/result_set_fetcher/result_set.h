// ResultSetBlock: the rows of a query read page by page from the service
// (GetQueryResults). Walk B1 in docs/internals/walks.md describes this
// road; update it when the road changes.
//
// The constructor loads the first page and either describes the columns in
// the statement's IRD or records the update count; for statements whose
// first row holds the column names (SELECT, EXPLAIN, EXECUTE) that row is
// skipped on the first page. Further pages are loaded while the context
// holds a next-page token. A row that arrives as one tab-separated value
// for a result of several columns is split into its fields
// (SplitTabDelimitedRow, TrailingTab::kNoField: a tab at the end of the text
// ends its last field; the text, decoded, ends at an escaped NUL as a cell's
// does); a field that is missing leaves its cell NULL, and a row of more
// fields than columns is refused (kTabRowTooLongMessage). A row of any other
// wrong number of values is refused (kSingleColumnExpectedMessage). A
// refused row (RefuseCurrentRow) fails in its place, and the rows after it
// are read on.
//
// A failed page request is reported by the fetch that made it and by every
// later fetch: a result that could not be read to its end never ends in
// SQL_NO_DATA.
//
// Every page is received into the same storage and its rows are read where
// they lie (ResultPage), one pass per page without a document; a page of
// another form is read by the service model instead, with the same result.
// Text cells take their text straight from the page.
//
// Thread safety: used under the statement's mutex only.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_SET_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_SET_H

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "db_client.h"
#include "result_set_fetcher/result_page.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class Statement;
struct QueryContext;

class ResultSetBlock : public ResultSetFetcherBase {
public:
    ResultSetBlock(QuarryClient& client, QueryContext& context, Statement& statement);
    // Gives the receiving block back to the statement.
    ~ResultSetBlock() override;

    bool IsResultSetExist() override { return resultSetExists_; }
    bool MoveToNextLine() override;
    void GetNextResultBlock() override;
    void ProccessCurrentLine() override;
    bool IsNextBlockPending() override;
    std::vector<ColumnW>& GetCurrentRow() override { return cells_; }

private:
    void ThrowIfFailed() const;

    QuarryClient& client_;
    QueryContext& context_;
    Statement& statement_;
    std::string bodyStorage_;  // each page is received here, one block reused from page to page
    QueryResultsOutcome page_;
    ResultPage rows_;                      // the page's rows, in bodyStorage_ or in page_
    std::vector<std::string> valueTexts_;  // per column: decoded or converted text
    std::vector<TabField> tabFields_;      // per column: a split row's fields
    std::vector<ColumnW> cells_;
    std::size_t current_ = 0;
    std::size_t rowCountInPage_ = 0;
    bool started_ = false;
    bool atEnd_ = true;
    bool resultSetExists_ = false;
    std::exception_ptr failure_;
};

#endif
