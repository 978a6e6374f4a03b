// The connection of the e2e tests whose rows may come from the result file in the object store:
// iODBC and the production driver against the local Quarry service (tests/fakes/quarry_service.py),
// which stores each query's result file in the loopback object store (tests/fakes/cask_service.py)
// that the suite starts, under the output location the test names, and reads the rows with the
// reader (ResultFetcher) the test names. CaskQuery and CellWarning derive from it.
//
// Not thread-safe: one test thread drives it.
#ifndef QUARRY_TESTS_E2E_CASK_QUERY_SUPPORT_H
#define QUARRY_TESTS_E2E_CASK_QUERY_SUPPORT_H

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <vector>

#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "support/cask_fake.h"

namespace quarry_e2e {

// The records of the statement as "<SQLSTATE> row <SQL_DIAG_ROW_NUMBER> column <SQL_DIAG_COLUMN_NUMBER>",
// at most 20; with `messages`, each record's message besides, in the same order.
std::vector<std::string> RowRecords(SQLHSTMT stmt, std::vector<std::string>* messages = nullptr);

class CaskQueryTest : public ::testing::Test {
protected:
    // The object store, one for the suite.
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    // A new service for each test (it knows the store's control endpoint), the store's failures and
    // requests cleared.
    void SetUp() override;
    void TearDown() override { Disconnect(); }

    // Starts a new service in place of the test's one.
    void StartService();

    // Connects through "QuarryTest" with the reader `fetcher`, result files under `location` and the
    // connection-string keys `extra`; a statement is allocated when it succeeds.
    SQLRETURN Connect(const std::string& fetcher, const std::string& location, const std::string& extra = "");
    void Disconnect();
    SQLRETURN Exec(const std::string& text);

    // Unbinds every column and sets the statement to fetch `rowset` rows per call, their states into
    // `status` and their count into `fetched`, bound row-wise with rows of `bindType` bytes, or
    // column-wise (SQL_BIND_BY_COLUMN). A failure names the call that failed.
    ::testing::AssertionResult SetRowArray(SQLULEN rowset, SQLULEN bindType, SQLUSMALLINT* status, SQLULEN* fetched);

    static quarry_test::CaskFake* store_;
    std::unique_ptr<QuarryTest::LocalQuarryService> service_;
    Handles handles_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    bool connected_ = false;
};

}  // namespace quarry_e2e

#endif
