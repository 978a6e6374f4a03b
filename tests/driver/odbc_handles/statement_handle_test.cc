/*
 * Runs ODBC statement handles through the driver's api functions and checks the return code, the
 * SQLSTATE and what arrives at a scripted client. The two fixtures connect first and then allocate
 * stmt_. The attribute tests set values through the statement and read them back there or through
 * its descriptors. The execution tests shape client_->result before a call and read
 * client_->executed afterwards, so a refused call shows as an unchanged count. State() has to be
 * read straight after the call it judges, because the next call on a handle replaces its
 * diagnostics. The last tests run a second thread against a statement or its row descriptor.
 */
#include "odbc_handles/statement_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "odbc_api.h"
#include "statement_support.h"
#include "support/bounded_wait.h"

namespace quarry_test {
namespace {

// Leaves the statement connected but not executed, so these tests see attributes with no cursor
// open. A table that runs over one stmt_ carries its settings from row to row.
class StatementAttributesTest : public StatementTest {
protected:
    // The order matters: a statement handle can be allocated from an open connection, and the
    // driver answers 08003 otherwise.
    void SetUp() override {
        StatementTest::SetUp();
        Connect();
        stmt_ = NewStatement();
    }
};

TEST_F(StatementAttributesTest, NewStatementReportsTheDefaults) {
    // Values are compared as 64-bit integers so that sizes, enumerations and pointers fit one
    // table; an unset pointer attribute reads as 0.
    const std::vector<std::pair<SQLINTEGER, uint64_t>> defaults = {
        {SQL_ATTR_CURSOR_TYPE, 0},           {SQL_ATTR_CONCURRENCY, 1},         {SQL_ROWSET_SIZE, 1},
        {SQL_ATTR_ROW_ARRAY_SIZE, 1},        {SQL_ATTR_PARAMSET_SIZE, 1},       {SQL_ATTR_RETRIEVE_DATA, 1},
        {SQL_ATTR_QUERY_TIMEOUT, 0},         {SQL_ATTR_METADATA_ID, 0},         {SQL_ATTR_ROW_BIND_TYPE, 0},
        {SQL_ATTR_ROW_STATUS_PTR, 0},        {SQL_ATTR_ROW_BIND_OFFSET_PTR, 0}, {SQL_ATTR_ROWS_FETCHED_PTR, 0},
        {SQL_ATTR_PARAM_BIND_OFFSET_PTR, 0},
    };
    for (const auto& [attribute, expected] : defaults) {
        // Starts as SQL_ERROR so that a call which never wrote the return code would fail the
        // check below.
        SQLRETURN rc = SQL_ERROR;
        EXPECT_EQ(expected, GetAttr(stmt_, attribute, &rc)) << attribute;
        EXPECT_EQ(SQL_SUCCESS, rc) << attribute;
    }
    Statement& s = Stmt(stmt_);
    // The four descriptor attributes have no fixed default value. Their handles are compared with
    // the statement's own descriptor objects and looked up in the driver's registry, which shows
    // that an application can use them as handles at once.
    for (int kind : {SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC, SQL_ATTR_IMP_ROW_DESC, SQL_ATTR_IMP_PARAM_DESC}) {
        const uint64_t handle = GetAttr(stmt_, kind);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s.GetDescriptor(kind)->GetHandle()), handle);
        EXPECT_TRUE(Driver::instance().IsRegistered(SQL_HANDLE_DESC, reinterpret_cast<SQLHANDLE>(handle)));
    }
    // The start value is now the opposite one, since the two reads that follow must fail.
    SQLRETURN rc = SQL_SUCCESS;
    // Two kinds of refusal are told apart here. The keyset size is not an attribute this driver
    // answers, hence HY092. The row number is a known one, but it needs a cursor on a row, so
    // without a result it gives 24000.
    GetAttr(stmt_, SQL_ATTR_KEYSET_SIZE, &rc);
    EXPECT_EQ(SQL_ERROR, rc);
    EXPECT_EQ("HY092", State(stmt_));
    GetAttr(stmt_, SQL_ATTR_ROW_NUMBER, &rc);
    EXPECT_EQ(SQL_ERROR, rc);
    EXPECT_EQ("24000", State(stmt_));
}

TEST_F(StatementAttributesTest, SetRulesAndReadBacks) {
    // One step of a sequence run on a single statement. readBack is the value in force after the
    // step, so for a refused value it is what an earlier row or the default left there.
    struct Case {
        SQLINTEGER attribute;
        uint64_t value;
        SQLRETURN rc;
        // Empty means that no SQLSTATE is posted. Several refusals return SQL_ERROR that way, so
        // the return code and the diagnostics are checked separately.
        std::string state;
        uint64_t readBack;
    };
    // The large values probe the stored width. 4294967301 is 2^32 + 5 and would read back as 5 if
    // cut to 32 bits; 4294967296 is 2^32, whose low 32 bits are 0, so a zero check on a cut value
    // would refuse it. The bind type does keep 32 bits: 0x100000028 reads back as 0x28, which is
    // 40. Row order matters, because the refused zero sizes expect 10 and 4294967301 from earlier
    // rows.
    const std::vector<Case> cases = {
        {SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC, SQL_SUCCESS_WITH_INFO, "01S02", 0},
        {SQL_ATTR_CONCURRENCY, 2, SQL_ERROR, "", 1},
        {SQL_ATTR_USE_BOOKMARKS, 1, SQL_ERROR, "", 0},
        {SQL_ATTR_CURSOR_SCROLLABLE, 1, SQL_ERROR, "", 0},
        {SQL_ATTR_CURSOR_SENSITIVITY, SQL_INSENSITIVE, SQL_SUCCESS, "", 1},
        {SQL_ATTR_CURSOR_SENSITIVITY, 0, SQL_ERROR, "", 1},
        {SQL_ATTR_QUERY_TIMEOUT, 30, SQL_SUCCESS, "", 30},
        {SQL_ATTR_ASYNC_ENABLE, 1, SQL_SUCCESS, "", 1},
        // Kept whole, as SQL_ATTR_ROW_ARRAY_SIZE is.
        {SQL_ROWSET_SIZE, 4294967301ull, SQL_SUCCESS, "", 4294967301ull},
        {SQL_ATTR_ROW_BIND_TYPE, 0x100000028ull, SQL_SUCCESS, "", 40},
        {SQL_ATTR_ROW_ARRAY_SIZE, 10, SQL_SUCCESS, "", 10},
        // A row set of no rows would read as an empty result: refused, the size kept.
        {SQL_ATTR_ROW_ARRAY_SIZE, 0, SQL_ERROR, "HY024", 10},
        {SQL_ROWSET_SIZE, 0, SQL_ERROR, "HY024", 4294967301ull},
        {SQL_ROWSET_SIZE, 4294967296ull, SQL_SUCCESS, "", 4294967296ull},
        {SQL_ATTR_MAX_ROWS, 7, SQL_SUCCESS, "", 7},
        {SQL_ATTR_PARAMSET_SIZE, 4, SQL_ERROR, "HYC00", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, SetAttr(stmt_, c.attribute, c.value)) << c.attribute;
        // Read before GetAttr, which is a further call on the same handle and would replace the
        // record of the set.
        EXPECT_EQ(c.state, State(stmt_)) << c.attribute;
        EXPECT_EQ(c.readBack, GetAttr(stmt_, c.attribute)) << c.attribute;
    }
    // These cannot be set, whatever the value. SQL_ATTR_ROW_NUMBER is among them although reading
    // it is a matter of cursor state: there it gives 24000, here HY092.
    for (SQLINTEGER refused : {SQL_ATTR_KEYSET_SIZE, SQL_ATTR_SIMULATE_CURSOR, SQL_ATTR_ROW_NUMBER,
                               SQL_ATTR_FETCH_BOOKMARK_PTR, 28, 20000}) {
        EXPECT_EQ(SQL_ERROR, SetAttr(stmt_, refused, 1)) << refused;
        EXPECT_EQ("HY092", State(stmt_)) << refused;
    }
    // An implementation descriptor belongs to its statement and cannot be exchanged. Unlike the
    // attributes above, this refusal posts no record.
    EXPECT_EQ(SQL_ERROR, SetAttr(stmt_, SQL_ATTR_IMP_ROW_DESC, 0));
    EXPECT_EQ(0, Records(stmt_));
}

TEST_F(StatementAttributesTest, PointerAttributesLiveInTheirDescriptorHeaderField) {
    // Ties a statement attribute to the descriptor that stores it, named by the attribute that
    // returns its handle, and to the header field within that descriptor.
    struct Case {
        SQLINTEGER attribute;
        SQLINTEGER descriptor;
        SQLSMALLINT field;
    };
    // SQL_DESC_ARRAY_STATUS_PTR occurs four times, once for each descriptor, with a different
    // meaning in each: operation arrays sit in the application descriptors and status arrays in
    // the implementation ones. Picking the wrong descriptor would therefore overwrite another
    // attribute.
    const Case cases[] = {
        {SQL_ATTR_PARAM_BIND_OFFSET_PTR, SQL_ATTR_APP_PARAM_DESC, SQL_DESC_BIND_OFFSET_PTR},
        {SQL_ATTR_PARAM_OPERATION_PTR, SQL_ATTR_APP_PARAM_DESC, SQL_DESC_ARRAY_STATUS_PTR},
        {SQL_ATTR_PARAM_STATUS_PTR, SQL_ATTR_IMP_PARAM_DESC, SQL_DESC_ARRAY_STATUS_PTR},
        {SQL_ATTR_PARAMS_PROCESSED_PTR, SQL_ATTR_IMP_PARAM_DESC, SQL_DESC_ROWS_PROCESSED_PTR},
        {SQL_ATTR_ROW_BIND_OFFSET_PTR, SQL_ATTR_APP_ROW_DESC, SQL_DESC_BIND_OFFSET_PTR},
        {SQL_ATTR_ROW_OPERATION_PTR, SQL_ATTR_APP_ROW_DESC, SQL_DESC_ARRAY_STATUS_PTR},
        {SQL_ATTR_ROW_STATUS_PTR, SQL_ATTR_IMP_ROW_DESC, SQL_DESC_ARRAY_STATUS_PTR},
        {SQL_ATTR_ROWS_FETCHED_PTR, SQL_ATTR_IMP_ROW_DESC, SQL_DESC_ROWS_PROCESSED_PTR},
    };
    // One distinct address for each case, so a pointer that landed in another attribute's field
    // would be noticed. Static storage keeps the addresses valid after the test body ends, while
    // the statement may still hold them.
    static char targets[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, c.attribute, &targets[i])) << c.attribute;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&targets[i]), GetAttr(stmt_, c.attribute)) << c.attribute;
        // The second read goes past the statement: it takes the descriptor handle and asks for
        // record 0, the header, to show that attribute and field are one stored value.
        const auto descriptor = reinterpret_cast<SQLHANDLE>(GetAttr(stmt_, c.descriptor));
        SQLPOINTER stored = nullptr;
        ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(descriptor, 0, c.field, &stored, 0, nullptr, false))
            << c.attribute;
        EXPECT_EQ(static_cast<void*>(&targets[i]), stored) << c.attribute;
    }
}

TEST_F(StatementAttributesTest, ColumnAndParameterNumbersBeyondTheRecordCountAreRefused) {
    // Descriptors count their records in a signed 16-bit value: 32767 is the
    // last record number, and a refused one leaves the count as it was.
    char buffer[8];
    SQLLEN indicator = 0;
    // Looks the descriptor up through the statement on every call and reads its header count. The
    // start value -1 is no valid count, so an unwritten result cannot pass for 0.
    const auto count = [&](SQLINTEGER descriptor) {
        SQLSMALLINT value = -1;
        EXPECT_EQ(SQL_SUCCESS, api::DriverGetDescField(reinterpret_cast<SQLHANDLE>(GetAttr(stmt_, descriptor)), 0,
                                                       SQL_DESC_COUNT, &value, 0, nullptr, false));
        return value;
    };
    // As signed 16-bit values these would turn negative: 32768 becomes -32768, 40000 becomes
    // -25536 and 65535 becomes -1. The range check has to come before any such conversion.
    for (SQLUSMALLINT number : {SQLUSMALLINT{32768}, SQLUSMALLINT{40000}, SQLUSMALLINT{65535}}) {
        EXPECT_EQ(SQL_ERROR, api::DriverBindColumn(stmt_, number, SQL_C_CHAR, buffer, sizeof buffer, &indicator));
        EXPECT_EQ("07009", State(stmt_)) << number;
        EXPECT_EQ(SQL_ERROR, api::DriverBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0,
                                                      buffer, sizeof buffer, &indicator));
        EXPECT_EQ("07009", State(stmt_)) << number;
    }
    // A parameter binding writes to both the application and the implementation parameter
    // descriptor, so both counts must still be 0 after the refusals.
    EXPECT_EQ(0, count(SQL_ATTR_APP_ROW_DESC));
    EXPECT_EQ(0, count(SQL_ATTR_APP_PARAM_DESC));
    EXPECT_EQ(0, count(SQL_ATTR_IMP_PARAM_DESC));
    EXPECT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 32767, SQL_C_CHAR, buffer, sizeof buffer, &indicator));
    // The count is the highest bound record number and not the number of bindings: one binding of
    // column 32767 gives 32767.
    EXPECT_EQ(32767, count(SQL_ATTR_APP_ROW_DESC));
}

TEST_F(StatementAttributesTest, ParameterDescriptorSharedByStatementsOnTwoThreads) {
    // One explicit descriptor is the APD of two statements; one thread binds
    // through the first while another resets the parameters of the second.
    SQLHANDLE shared = nullptr;
    // An explicit descriptor is allocated on the connection and belongs to no statement, which is
    // what lets two statements use it at once.
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &shared));
    const SQLHSTMT other = NewStatement();
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_APP_PARAM_DESC, shared));
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(other, SQL_ATTR_APP_PARAM_DESC, shared));
    char value[8] = "x";
    SQLLEN indicator = SQL_NTS;
    // The threads work on different statement handles, so a lock held for one statement would not
    // order these calls. Access to the records of the shared descriptor needs ordering of its own.
    std::thread binder([&] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0,
                                                            value, sizeof value, &indicator));
        }
    });
    for (int i = 0; i < 200; ++i) EXPECT_EQ(SQL_SUCCESS, api::DriverUnbindParams(other, SQL_RESET_PARAMS));
    binder.join();
    // The loops may end with a bind or with a reset, so the count after the join could be 1 or 0.
    // One more bind on this thread settles it at 1.
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0, value,
                                                    sizeof value, &indicator));
    SQLSMALLINT count = 0;
    EXPECT_EQ(SQL_SUCCESS, api::DriverGetDescField(shared, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
    EXPECT_EQ(1, count);
}

TEST_F(StatementAttributesTest, ApplicationDescriptorsOnlyExplicitOnesOfTheSameConnection) {
    SQLHANDLE explicitDesc = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &explicitDesc));
    // Kept so that the test can later check both that this descriptor was left alone and that the
    // same one comes back.
    const uint64_t implicitArd = GetAttr(stmt_, SQL_ATTR_APP_ROW_DESC);

    // Explicit descriptor: becomes the ARD and receives the row-array size.
    EXPECT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_APP_ROW_DESC, explicitDesc));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(explicitDesc), GetAttr(stmt_, SQL_ATTR_APP_ROW_DESC));
    EXPECT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, 10));
    SQLULEN size = 0;
    EXPECT_EQ(SQL_SUCCESS, api::DriverGetDescField(explicitDesc, 0, SQL_DESC_ARRAY_SIZE, &size, 0, nullptr, false));
    EXPECT_EQ(10u, size);
    // The array size goes to the descriptor in use, not to a copy in the statement: the explicit
    // one now holds 10 while the implicit one keeps its 1.
    EXPECT_EQ(SQL_SUCCESS, api::DriverGetDescField(reinterpret_cast<SQLHANDLE>(implicitArd), 0, SQL_DESC_ARRAY_SIZE,
                                                   &size, 0, nullptr, false));
    EXPECT_EQ(1u, size);

    // Implicit descriptors of another statement are refused with HY017.
    SQLHSTMT other = NewStatement();
    const uint64_t otherArd = GetAttr(other, SQL_ATTR_APP_ROW_DESC);
    EXPECT_EQ(SQL_ERROR, SetAttr(stmt_, SQL_ATTR_APP_ROW_DESC, otherArd));
    EXPECT_EQ("HY017", State(stmt_));
    // A statement handle is not a descriptor.
    EXPECT_EQ(SQL_ERROR, SetAttrPtr(stmt_, SQL_ATTR_APP_ROW_DESC, other));
    // A handle of the wrong type is refused without a record, in contrast to HY017 for a real
    // descriptor that may not be used here. Neither refusal disturbs the descriptor already in
    // place.
    EXPECT_EQ(0, Records(stmt_));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(explicitDesc), GetAttr(stmt_, SQL_ATTR_APP_ROW_DESC));

    // SQL_NULL_HDESC restores the implicit one; freeing the explicit one does too.
    EXPECT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_APP_ROW_DESC, SQL_NULL_HDESC));
    EXPECT_EQ(implicitArd, GetAttr(stmt_, SQL_ATTR_APP_ROW_DESC));
    // The same explicit descriptor now serves as the parameter descriptor, since it is not tied to
    // one role. Freeing it while attached must make the statement let go of it, or later bindings
    // would write through a dead handle.
    EXPECT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_APP_PARAM_DESC, explicitDesc));
    EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DESC, explicitDesc));
    EXPECT_NE(reinterpret_cast<uintptr_t>(explicitDesc), GetAttr(stmt_, SQL_ATTR_APP_PARAM_DESC));
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_DESC, explicitDesc));

    // Explicit descriptors of another connection are refused too.
    Connection* first = conn_;
    // Connect() works on whatever conn_ points to, so the member is redirected for the moment to
    // open a second connection, then put back for the rest of the fixture.
    conn_ = env_->allocateConnection();
    Connect();
    Connection* second = conn_;
    conn_ = first;
    SQLHANDLE foreign = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, second->GetHandle(), &foreign));
    // Being explicit is not enough: the descriptor must also come from the statement's own
    // connection.
    EXPECT_EQ(SQL_ERROR, SetAttrPtr(stmt_, SQL_ATTR_APP_PARAM_DESC, foreign));
    EXPECT_EQ("HY017", State(stmt_));
}

TEST_F(StatementAttributesTest, FreeingAStatementInvalidatesItsImplicitDescriptors) {
    SQLHANDLE explicitDesc = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &explicitDesc));
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_APP_ROW_DESC, explicitDesc));
    // The handles are collected while the statement still exists, because afterwards it can no
    // longer be asked. The row descriptor is left out of the list: that attribute currently
    // answers with the explicit one.
    std::vector<SQLHANDLE> implicit;
    for (int kind : {SQL_ATTR_APP_PARAM_DESC, SQL_ATTR_IMP_ROW_DESC, SQL_ATTR_IMP_PARAM_DESC}) {
        implicit.push_back(reinterpret_cast<SQLHANDLE>(GetAttr(stmt_, kind)));
    }
    ASSERT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_STMT, stmt_));
    for (SQLHANDLE handle : implicit) EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_DESC, handle));
    // Freeing a statement ends its use of an explicit descriptor but not the descriptor itself,
    // which lives on with the connection.
    EXPECT_TRUE(Driver::instance().IsRegistered(SQL_HANDLE_DESC, explicitDesc));
}

TEST_F(StatementAttributesTest, CursorNames) {
    SQLHSTMT other = NewStatement();
    SQLCHAR name[32] = {};
    SQLSMALLINT length = 0;
    // Both statements report the same default name, so a cursor name does not identify a statement
    // within its connection.
    for (SQLHSTMT s : {stmt_, other}) {
        ASSERT_EQ(SQL_SUCCESS, api::DriverGetCursorName<SQLCHAR>(s, name, sizeof(name), &length));
        EXPECT_STREQ("ACURSOR", reinterpret_cast<char*>(name));
    }
    SQLCHAR empty[] = "";
    // An empty name is accepted and replaces the default: the length read back is 0 and not the 7
    // of ACURSOR.
    EXPECT_EQ(SQL_SUCCESS, api::DriverSetCursorName<SQLCHAR>(stmt_, empty, SQL_NTS));
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetCursorName<SQLCHAR>(stmt_, name, sizeof(name), &length));
    EXPECT_EQ(0, length);
    EXPECT_EQ(SQL_SUCCESS, api::DriverCloseCursor(stmt_));  // no result: still fine
}

// ---------------------------------------------------------------------------
// Execution

class StatementExecutionTest : public StatementTest {
protected:
    // Prepares an answer of two columns and two rows, with a NULL in column b of the second row. A
    // test that needs another answer changes client_->result before it executes.
    void SetUp() override {
        StatementTest::SetUp();
        Connect();
        stmt_ = NewStatement();
        client_->result.columns = {Column("a", "integer"), Column("b", "varchar", 20)};
        client_->result.rows = {{"1", "x"}, {"2", std::nullopt}};
    }
    // Binds with a column size and buffer length of 50. The pointer is passed on as it is, so
    // callers can give null or, for data at execution, a number that is not an address.
    SQLRETURN BindCharParameter(SQLUSMALLINT number, char* value, SQLLEN* indicator) {
        return api::DriverBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 50, 0, value, 50,
                                        indicator);
    }
};

TEST_F(StatementExecutionTest, NotConnectedStatementRefusesToExecute) {
    // No statement comes from a connection that is not open.
    Connection* idle = env_->allocateConnection();
    SQLHANDLE handle = nullptr;
    EXPECT_EQ(SQL_ERROR, api::DriverAllocHandle(SQL_HANDLE_STMT, idle->GetHandle(), &handle));
    // No statement exists to carry the diagnostic, so it is read from the connection handle.
    EXPECT_EQ("08003", State(idle->GetHandle()));
    EXPECT_EQ(nullptr, handle);
    // A statement whose client no longer reports itself connected refuses
    // to execute.
    client_->SetConnected(false);
    EXPECT_EQ(SQL_ERROR, ExecDirect(stmt_, "SELECT 1"));
    EXPECT_EQ("08003", State(stmt_));
    // Preparing a SELECT sends a query to learn its columns, so it needs the connection just as
    // executing does.
    EXPECT_EQ(SQL_ERROR, Prepare(stmt_, "SELECT 1"));
    EXPECT_EQ("08003", State(stmt_));
}

TEST_F(StatementTest, ResultFetcherSettingIsMatchedWithCase) {
    // The connection opens with this spelling of the setting; the value is judged when a statement
    // executes. The plain StatementTest fixture is used because the setting has to be part of the
    // connect call.
    Connect("ResultFetcher=Auto");
    stmt_ = NewStatement();
    EXPECT_EQ(SQL_ERROR, ExecDirect(stmt_, "SELECT 1"));
    EXPECT_EQ("HY000", State(stmt_));
    StatusRecord record;
    // Diagnostic records are numbered from 1.
    ASSERT_TRUE(Stmt(stmt_).GetStatusRecord(1, record));
    EXPECT_EQ("Invalid result fetcher type: Auto", record.message);
}

TEST_F(StatementTest, ObjectStoreReaderNeedsAnOutputLocation) {
    Connect("ResultFetcher=Cask");
    stmt_ = NewStatement();
    // The missing location surfaces from the execution and not from the first fetch, so no cursor
    // is handed out that could not be read.
    EXPECT_EQ(SQL_ERROR, ExecDirect(stmt_, "SELECT 1"));
    EXPECT_EQ("HY000", State(stmt_));
    StatusRecord record;
    ASSERT_TRUE(Stmt(stmt_).GetStatusRecord(1, record));
    EXPECT_EQ("Couldn't fetch the result from empty location", record.message);
}

TEST_F(StatementExecutionTest, OpenResultBlocksExecDirectUntilClosed) {
    ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT a, b FROM t"));
    // Reads until the end of the rows. That alone does not close the cursor, as the 24000 below
    // shows.
    while (api::DriverFetch(stmt_) == SQL_SUCCESS) {
    }
    EXPECT_EQ(SQL_ERROR, ExecDirect(stmt_, "SELECT 1"));
    EXPECT_EQ("24000", State(stmt_));
    ASSERT_EQ(SQL_SUCCESS, api::DriverCloseCursor(stmt_));
    EXPECT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT 1"));
    // Asking for a further result finds none and closes the cursor as well, so the next execution
    // needs no explicit close.
    EXPECT_EQ(SQL_NO_DATA, api::DriverGetMoreResults(stmt_));
    EXPECT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT 2"));
    // Three texts were sent: the first SELECT, SELECT 1 and SELECT 2. The refused attempt neither
    // reached the client nor used up a query id, hence query-3.
    ASSERT_EQ(2u, client_->executed.size() - 1);
    EXPECT_EQ("query-3", Stmt(stmt_).GetQueryExecutionId());
}

TEST_F(StatementExecutionTest, CountsAndRowCount) {
    // The value -7 is no possible answer, so it shows that a refused call leaves its output alone.
    SQLSMALLINT count = -7;
    SQLLEN rows = -7;
    EXPECT_EQ(SQL_ERROR, api::DriverNumResultCols(stmt_, &count));
    EXPECT_EQ(SQL_ERROR, api::DriverNumParams(stmt_, &count));
    EXPECT_EQ(SQL_ERROR, api::DriverGetRowCount(stmt_, &rows));
    EXPECT_EQ(0, Records(stmt_));
    EXPECT_EQ(-7, count);

    ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT a, b FROM t"));
    EXPECT_EQ(SQL_SUCCESS, api::DriverNumResultCols(stmt_, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(SQL_SUCCESS, api::DriverGetRowCount(stmt_, &rows));
    // The number of rows of a SELECT is not known in advance, which ODBC reports as -1.
    EXPECT_EQ(-1, rows);

    api::DriverCloseCursor(stmt_);
    client_->result.hasRows = false;
    client_->result.statementType = "INSERT";
    client_->result.updateCount = 3;
    ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "INSERT INTO t VALUES (1)"));
    EXPECT_EQ(SQL_SUCCESS, api::DriverGetRowCount(stmt_, &rows));
    EXPECT_EQ(3, rows);
    // A statement without rows succeeds but gives nothing to fetch. HY109 sets it apart from
    // HY010, the answer when there is no result at all.
    EXPECT_EQ(SQL_ERROR, api::DriverFetch(stmt_));
    EXPECT_EQ("HY109", State(stmt_));

    client_->result.updateCount = 0;
    // No close is needed after the previous INSERT, as a result without rows leaves no open
    // cursor. An update count of 0 turns the success into SQL_NO_DATA.
    EXPECT_EQ(SQL_NO_DATA, ExecDirect(stmt_, "INSERT INTO t SELECT * FROM u WHERE false"));
}

TEST_F(StatementExecutionTest, PrepareReadsTheShapeThroughALimitZeroQuery) {
    struct Case {
        std::string text;
        std::string sent;  // "" when nothing is sent
    };
    // The final semicolon and blanks go before the text is wrapped, since a semicolon inside the
    // parentheses would end the query early. A line break is put before the closing parenthesis
    // when the text ends in a line comment, or the comment would swallow ") LIMIT 0;". SHOW cannot
    // stand in a subquery and is sent unchanged; the INSERT has no columns to ask about.
    const std::vector<Case> cases = {
        {"SELECT a, b FROM t WHERE a = ? AND b = ?;  ",
         "SELECT * FROM (SELECT a, b FROM t WHERE a = ? AND b = ?) LIMIT 0;"},
        {"select a from t -- note", "SELECT * FROM (select a from t -- note\n) LIMIT 0;"},
        {"SHOW TABLES", "SHOW TABLES"},
        {"INSERT INTO t VALUES (?)", ""},
    };
    for (const Case& c : cases) {
        // Cleared for each round so that the first entry belongs to the current text. Preparing
        // opens no cursor, so the rounds need no close between them.
        client_->executed.clear();
        ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, c.text)) << c.text;
        SQLSMALLINT columns = -1;
        ASSERT_EQ(SQL_SUCCESS, api::DriverNumResultCols(stmt_, &columns));
        if (c.sent.empty()) {
            EXPECT_TRUE(client_->executed.empty()) << c.text;
            EXPECT_EQ(0, columns);
            continue;
        }
        ASSERT_EQ(1u, client_->executed.size()) << c.text;
        const QueryContext& sent = client_->executed[0];
        EXPECT_EQ(c.sent, sent.queryText);
        EXPECT_TRUE(sent.metadataOnly);
        // Nothing has to be bound at this point, so each marker is filled with NULL: two for the
        // first text and none for the other texts that are sent.
        EXPECT_EQ(std::vector<std::string>(sent.parameters, "NULL"), sent.executionParameters);
        // The column count comes from the client's answer and not from parsing the text, which is
        // why "select a" also reports 2.
        EXPECT_EQ(2, columns);
    }
}

TEST_F(StatementExecutionTest, ExecuteRequiresAPreparedText) {
    // Nothing was prepared, so this is a sequence error, found before anything is sent.
    EXPECT_EQ(SQL_ERROR, api::DriverExecute(stmt_));
    EXPECT_EQ("HY010", State(stmt_));
    EXPECT_TRUE(client_->executed.empty());
}

TEST_F(StatementExecutionTest, BoundParametersBecomeLiterals) {
    char text[50] = "it's";
    SQLLEN textInd = SQL_NTS;
    SQLINTEGER number = -42;
    SQLLEN nullInd = SQL_NULL_DATA;
    SQL_TIMESTAMP_STRUCT ts{2024, 2, 29, 13, 5, 9, 123000000};
    // Six question marks but four parameters: the one in the string literal and the one in the
    // trailing comment do not count.
    ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "SELECT ? , ?, '?', ?, ? FROM t -- ?"));
    SQLSMALLINT params = 0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverNumParams(stmt_, &params));
    EXPECT_EQ(4, params);
    // Preparing with unbound markers is fine; executing is not, and 07002 reports the missing
    // bindings.
    EXPECT_EQ(SQL_ERROR, api::DriverExecute(stmt_));
    EXPECT_EQ("07002", State(stmt_));

    ASSERT_EQ(SQL_SUCCESS, BindCharParameter(1, text, &textInd));
    ASSERT_EQ(SQL_SUCCESS,
              api::DriverBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0, nullptr));
    // Parameters 2 and 3 share one buffer. Without an indicator the value -42 is used; with
    // SQL_NULL_DATA the buffer is ignored and a typed NULL is sent.
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt_, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number,
                                                    0, &nullInd));
    // SQL_C_DEFAULT leaves the C type to be derived from the SQL type. The fraction field counts
    // nanoseconds, so 123000000 becomes .123.
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt_, 4, SQL_PARAM_INPUT, SQL_C_DEFAULT, SQL_TYPE_TIMESTAMP, 23, 3,
                                                    &ts, sizeof(ts), nullptr));
    ASSERT_EQ(SQL_SUCCESS, api::DriverExecute(stmt_));
    const QueryContext& sent = client_->executed.back();
    EXPECT_FALSE(sent.metadataOnly);
    // In the text literal the quote is doubled, but CHAR(4) counts the four characters of the
    // value itself. The length follows the data and not the bound column size of 50.
    EXPECT_EQ((std::vector<std::string>{"CAST('it''s' AS CHAR(4))", "CAST(-42 AS INTEGER)", "CAST(NULL AS INTEGER)",
                                        "CAST('2024-02-29 13:05:09.123' AS TIMESTAMP)"}),
              sent.executionParameters);

    // A null data pointer without a NULL indicator is refused.
    api::DriverCloseCursor(stmt_);
    // The indicator still says SQL_NTS, which promises a string, so the null pointer is an error
    // and not a NULL. The cursor was closed first, or 24000 would have come instead of HY009.
    ASSERT_EQ(SQL_SUCCESS, BindCharParameter(1, nullptr, &textInd));
    EXPECT_EQ(SQL_ERROR, api::DriverExecute(stmt_));
    EXPECT_EQ("HY009", State(stmt_));
}

// An interval parameter converts against its leading precision: the ODBC default 2, or the one its
// column size gives.
TEST_F(StatementExecutionTest, IntervalParametersUseTheirLeadingPrecision) {
    struct Case {
        SQLSMALLINT sqlType;
        SQLULEN columnSize;
        SQLUINTEGER leading;   // years or days
        const char* expected;  // the literal, or "!" and the SQLSTATE
    };
    // A column size covers the whole interval text. For days to seconds, 12 less 9 for the blank
    // and hh:mm:ss leaves 3 digits, so 123 days fit; with size 0 the default of 2 digits applies
    // and 123 gives 22003. For years to months, 7 less 3 for the dash and month leaves 4 digits,
    // enough for 1999. The CHAR length is that of the literal, as in 5-2 with 3 characters.
    const Case cases[] = {
        {SQL_INTERVAL_DAY_TO_SECOND, 0, 3, "CAST('3 04:05:06.000000' AS CHAR(17))"},
        {SQL_INTERVAL_DAY_TO_SECOND, 0, 123, "!22003"},
        {SQL_INTERVAL_DAY_TO_SECOND, 12, 123, "CAST('123 04:05:06.000000' AS CHAR(19))"},
        {SQL_INTERVAL_YEAR_TO_MONTH, 0, 5, "CAST('5-2' AS CHAR(3))"},
        {SQL_INTERVAL_YEAR_TO_MONTH, 7, 1999, "CAST('1999-2' AS CHAR(6))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        SQL_INTERVAL_STRUCT interval{};
        SQLSMALLINT cType = 0;
        // The C type, the interval_type tag and the union member filled in have to agree, as the
        // tag says how the union is to be read.
        if (c.sqlType == SQL_INTERVAL_YEAR_TO_MONTH) {
            cType = SQL_C_INTERVAL_YEAR_TO_MONTH;
            interval.interval_type = SQL_IS_YEAR_TO_MONTH;
            interval.intval.year_month = {c.leading, 2};
        } else {
            cType = SQL_C_INTERVAL_DAY_TO_SECOND;
            interval.interval_type = SQL_IS_DAY_TO_SECOND;
            interval.intval.day_second = {c.leading, 4, 5, 6, 0};
        }
        // A round that succeeded leaves its cursor open, which would block the next execution. On
        // the first round there is nothing to close, and the call is harmless.
        api::DriverCloseCursor(stmt_);
        ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "SELECT ?"));
        ASSERT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt_, 1, SQL_PARAM_INPUT, cType, c.sqlType, c.columnSize, 0,
                                                        &interval, sizeof(interval), nullptr));
        const SQLRETURN rc = api::DriverExecute(stmt_);
        // The text after the mark is the expected SQLSTATE; the pointer is moved one character on
        // to skip the mark.
        if (c.expected[0] == '!') {
            EXPECT_EQ(SQL_ERROR, rc);
            EXPECT_EQ(c.expected + 1, State(stmt_));
        } else {
            ASSERT_EQ(SQL_SUCCESS, rc) << State(stmt_);
            EXPECT_EQ(std::vector<std::string>{c.expected}, client_->executed.back().executionParameters);
        }
    }
}

TEST_F(StatementExecutionTest, ParameterBindOffsetIsApplied) {
    struct Row {
        SQLINTEGER value;
        SQLLEN indicator;
    } rows[2] = {{1, 0}, {2, 0}};
    // The offset counts bytes. One whole Row moves both the value and the indicator address from
    // rows[0] to rows[1], so 2 is sent although the binding names the first row.
    SQLLEN offset = sizeof(Row);
    ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "SELECT ?"));
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                                    &rows[0].value, 0, &rows[0].indicator));
    // The attribute holds the address of the offset and not the offset. An application can thus
    // move to another row by changing the variable, without binding again.
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_PARAM_BIND_OFFSET_PTR, &offset));
    ASSERT_EQ(SQL_SUCCESS, api::DriverExecute(stmt_));
    EXPECT_EQ(std::vector<std::string>{"CAST(2 AS INTEGER)"}, client_->executed.back().executionParameters);
}

TEST_F(StatementExecutionTest, ResetParamsThenRebindAndExecute) {
    SQLINTEGER value = 5;
    ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "SELECT ?"));
    ASSERT_EQ(SQL_SUCCESS,
              api::DriverBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, nullptr));
    ASSERT_EQ(SQL_SUCCESS, api::DriverExecute(stmt_));
    ASSERT_EQ(SQL_SUCCESS, api::DriverCloseCursor(stmt_));
    // A reset drops the bindings but keeps the prepared text, so the next execution fails with
    // 07002 and not HY010. The cursor was closed first so that 24000 does not hide this.
    ASSERT_EQ(SQL_SUCCESS, api::DriverUnbindParams(stmt_, SQL_RESET_PARAMS));
    EXPECT_EQ(SQL_ERROR, api::DriverExecute(stmt_));
    EXPECT_EQ("07002", State(stmt_));
    value = 6;
    ASSERT_EQ(SQL_SUCCESS,
              api::DriverBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, nullptr));
    ASSERT_EQ(SQL_SUCCESS, api::DriverExecute(stmt_));
    EXPECT_EQ(std::vector<std::string>{"CAST(6 AS INTEGER)"}, client_->executed.back().executionParameters);
}

TEST_F(StatementExecutionTest, NumParamsFollowsTheCurrentText) {
    SQLSMALLINT params = 0;
    // No query is sent for an INSERT at this stage, so the parameter count has to come from the
    // text, and a new text has to replace the old count.
    ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "INSERT INTO t VALUES (?, ?, ?)"));
    ASSERT_EQ(SQL_SUCCESS, api::DriverNumParams(stmt_, &params));
    EXPECT_EQ(3, params);
    ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "INSERT INTO t VALUES (?)"));
    ASSERT_EQ(SQL_SUCCESS, api::DriverNumParams(stmt_, &params));
    EXPECT_EQ(1, params);
}

TEST_F(StatementExecutionTest, DataAtExecutionParameters) {
    SQLLEN atExec = SQL_DATA_AT_EXEC;
    // The second way to ask for data at execution: the macro folds a length into the indicator,
    // giving -100 for 0, while SQL_DATA_AT_EXEC is -2. Both must be recognised.
    SQLLEN atExec2 = SQL_LEN_DATA_AT_EXEC(0);
    SQLINTEGER number = 0;
    // Made-up addresses that the application would use to tell its parameters apart. The driver
    // must hand them back unread, as following one would crash.
    char* token1 = reinterpret_cast<char*>(0x1001);
    char* token2 = reinterpret_cast<char*>(0x2002);
    ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "SELECT ?, ?, ?"));
    ASSERT_EQ(SQL_SUCCESS, BindCharParameter(1, token1, &atExec));
    ASSERT_EQ(SQL_SUCCESS, BindCharParameter(2, token2, &atExec2));
    ASSERT_EQ(SQL_SUCCESS,
              api::DriverBindParameter(stmt_, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0, &atExec));

    // Data can be put only after an execution has asked for it.
    EXPECT_EQ(SQL_ERROR, api::DriverPutParamData(stmt_, const_cast<char*>("x"), 1));
    EXPECT_EQ("HY010", State(stmt_));
    ASSERT_EQ(SQL_NEED_DATA, api::DriverExecute(stmt_));
    // Nothing has been executed yet; the one query that may have gone out is the one that read the
    // columns during Prepare.
    EXPECT_TRUE(client_->executed.empty() || client_->executed.back().metadataOnly);
    SQLPOINTER token = nullptr;
    ASSERT_EQ(SQL_NEED_DATA, api::DriverGetParamData(stmt_, &token));
    EXPECT_EQ(token1, token);
    // Moving on before the current parameter got any data is refused, but this error leaves the
    // sequence open: the next put still goes to parameter 1.
    EXPECT_EQ(SQL_ERROR, api::DriverGetParamData(stmt_, &token));  // no data for the current one
    EXPECT_EQ("HY010", State(stmt_));
    ASSERT_EQ(SQL_SUCCESS, api::DriverPutParamData(stmt_, const_cast<char*>("ab'"), 3));
    // The length rules, not the terminator: 2 bytes of "cdef" are taken. Together with the first
    // chunk this gives ab'cd, five characters, sent as CHAR(5) with the quote doubled.
    ASSERT_EQ(SQL_SUCCESS, api::DriverPutParamData(stmt_, const_cast<char*>("cdef"), 2));
    // (A NULL after a chunk or a chunk after a NULL, HY020, a wide chunk that ends inside a
    // character, HY090, and a second chunk of a number, HY019, end the sequence:
    // AnErrorEndsTheDataAtExecutionSequence.)

    ASSERT_EQ(SQL_NEED_DATA, api::DriverGetParamData(stmt_, &token));
    EXPECT_EQ(token2, token);
    ASSERT_EQ(SQL_SUCCESS, api::DriverPutParamData(stmt_, nullptr, 0));  // NULL

    ASSERT_EQ(SQL_NEED_DATA, api::DriverGetParamData(stmt_, &token));
    // The bound pointer is returned as the token even when it is a real buffer. The value sent is
    // the 7 that is put next, not the 0 in number.
    EXPECT_EQ(static_cast<void*>(&number), token);
    SQLINTEGER seven = 7;
    ASSERT_EQ(SQL_SUCCESS, api::DriverPutParamData(stmt_, &seven, sizeof(seven)));

    const size_t before = client_->executed.size();
    // With no parameter left to ask for, this call runs the statement and returns the outcome of
    // the execution.
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetParamData(stmt_, &token));
    ASSERT_EQ(before + 1, client_->executed.size());
    EXPECT_EQ((std::vector<std::string>{"CAST('ab''cd' AS CHAR(5))", "CAST(NULL AS VARCHAR)", "CAST(7 AS INTEGER)"}),
              client_->executed.back().executionParameters);
    EXPECT_EQ(SQL_ERROR, api::DriverGetParamData(stmt_, &token));
    EXPECT_EQ("HY010", State(stmt_));

    // A new execution asks for the data again.
    api::DriverCloseCursor(stmt_);
    // The bindings and their indicators are still in place, so the values already given are not
    // reused.
    EXPECT_EQ(SQL_NEED_DATA, api::DriverExecute(stmt_));
}

// An error in a data-at-execution sequence ends it, as ODBC's statement states have it: nothing of
// the value is sent, SQLParamData and SQLPutData answer HY010 until an execution begins a new
// sequence, which asks for the value again and sends only what it was given then.
TEST_F(StatementExecutionTest, AnErrorEndsTheDataAtExecutionSequence) {
    const std::string wideRefusal = "The value of parameter 1 is not UTF-32 (wide text, SQL_C_WCHAR).";
    const std::string narrowRefusal = "The value of parameter 1 is not UTF-8 (narrow text, SQL_C_CHAR).";
    const wchar_t caf[] = L"caf";
    // A surrogate code unit is no character of its own in UTF-32, so it can be refused as soon as
    // its chunk arrives.
    const wchar_t surrogate[] = {static_cast<wchar_t>(0xD800), 0};
    const wchar_t ok[] = L"ok";
    SQLINTEGER seven = 7;
    // Lengths are given in bytes for wide text too, so three characters take 3 * unit.
    const SQLLEN unit = sizeof(wchar_t);
    struct Chunk {
        const void* data;
        SQLLEN length;
    };
    const struct {
        const char* name;
        SQLSMALLINT cType;
        SQLSMALLINT sqlType;
        std::vector<Chunk> chunks;  // the last is refused, or with `atParamData` the SQLParamData after it
        // Says which call notices the error. The lone byte E9 could be the start of a UTF-8
        // character that a later chunk completes, so it can be judged only when SQLParamData ends
        // the value. The other cases are refused by the put itself.
        bool atParamData;
        const char* state;
        std::string message;  // "": not compared
        Chunk value;          // the value of the next sequence
        const char* literal;  // and what it sends
    } cases[] = {
        {"a wide chunk with a surrogate after 'caf'",
         SQL_C_WCHAR,
         SQL_VARCHAR,
         {{caf, 3 * unit}, {surrogate, unit}},
         false,
         "HY000",
         wideRefusal,
         {ok, 2 * unit},
         "CAST('ok' AS CHAR(2))"},
        {"Latin-1 in two narrow chunks",
         SQL_C_CHAR,
         SQL_VARCHAR,
         {{"caf", 3}, {"\xE9", 1}},
         true,
         "HY000",
         narrowRefusal,
         {"ok", 2},
         "CAST('ok' AS CHAR(2))"},
        {"a NULL after a chunk",
         SQL_C_CHAR,
         SQL_VARCHAR,
         {{"caf", 3}, {nullptr, SQL_NULL_DATA}},
         false,
         "HY020",
         "",
         {"ok", 2},
         "CAST('ok' AS CHAR(2))"},
        {"a chunk after a first one of SQL_NULL_DATA",
         SQL_C_CHAR,
         SQL_VARCHAR,
         {{nullptr, SQL_NULL_DATA}, {"caf", 3}},
         false,
         "HY020",
         "Attempt to concatenate a null value.",
         {"ok", 2},
         "CAST('ok' AS CHAR(2))"},
        {"a chunk after a first one of SQL_DEFAULT_PARAM",
         SQL_C_CHAR,
         SQL_VARCHAR,
         {{nullptr, SQL_DEFAULT_PARAM}, {"caf", 3}},
         false,
         "HY020",
         "Attempt to concatenate a null value.",
         {"ok", 2},
         "CAST('ok' AS CHAR(2))"},
        {"a wide chunk of 2 bytes after 'caf'",
         SQL_C_WCHAR,
         SQL_VARCHAR,
         {{caf, 3 * unit}, {ok, 2}},
         false,
         "HY090",
         "Invalid string or buffer length",
         {ok, 2 * unit},
         "CAST('ok' AS CHAR(2))"},
        {"a second chunk of a number",
         SQL_C_SLONG,
         SQL_INTEGER,
         {{&seven, 4}, {&seven, 4}},
         false,
         "HY019",
         "",
         {&seven, 4},
         "CAST(7 AS INTEGER)"},
    };
    char* token = reinterpret_cast<char*>(0x1001);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new statement for each case keeps a broken sequence from reaching into the next one.
        const SQLHSTMT stmt = NewStatement();
        SQLLEN atExecution = SQL_DATA_AT_EXEC;
        ASSERT_EQ(SQL_SUCCESS, Prepare(stmt, "SELECT ?"));
        ASSERT_EQ(SQL_SUCCESS,
                  api::DriverBindParameter(stmt, 1, SQL_PARAM_INPUT, c.cType, c.sqlType, 0, 0, token, 0, &atExecution));
        ASSERT_EQ(SQL_NEED_DATA, api::DriverExecute(stmt));
        // Taken after the execution has asked for data, so it already includes the query sent by
        // Prepare. Any growth from here on is a value really sent.
        const size_t sent = client_->executed.size();
        SQLPOINTER asked = nullptr;
        ASSERT_EQ(SQL_NEED_DATA, api::DriverGetParamData(stmt, &asked));
        const auto put = [&](const Chunk& chunk) {
            return api::DriverPutParamData(stmt, const_cast<void*>(chunk.data), chunk.length);
        };
        // Puts all chunks but the last, which must be accepted. The bound is written as i + 1 so
        // that nothing is subtracted from an unsigned size.
        for (size_t i = 0; i + 1 < c.chunks.size(); ++i) ASSERT_EQ(SQL_SUCCESS, put(c.chunks[i]));
        if (c.atParamData) {
            ASSERT_EQ(SQL_SUCCESS, put(c.chunks.back()));
            EXPECT_EQ(SQL_ERROR, api::DriverGetParamData(stmt, &asked));
        } else {
            EXPECT_EQ(SQL_ERROR, put(c.chunks.back()));
        }
        EXPECT_EQ(c.state, State(stmt));
        if (!c.message.empty()) {
            StatusRecord record;
            ASSERT_TRUE(Stmt(stmt).GetStatusRecord(1, record));
            EXPECT_EQ(c.message, record.message);
        }

        // The sequence has ended.
        EXPECT_EQ(SQL_ERROR, api::DriverGetParamData(stmt, &asked));
        EXPECT_EQ("HY010", State(stmt));
        // The value offered here is a good one, accepted further down, so the refusal comes from
        // the ended sequence and not from the data.
        EXPECT_EQ(SQL_ERROR, put(c.value));
        EXPECT_EQ("HY010", State(stmt));
        EXPECT_EQ(sent, client_->executed.size())
            << "sent: "
            << (client_->executed.back().executionParameters.empty() ? std::string("no parameter")
                                                                     : client_->executed.back().executionParameters[0]);

        // The next execution asks again and sends what it is given.
        ASSERT_EQ(SQL_NEED_DATA, api::DriverExecute(stmt));
        ASSERT_EQ(SQL_NEED_DATA, api::DriverGetParamData(stmt, &asked));
        EXPECT_EQ(static_cast<void*>(token), asked);
        ASSERT_EQ(SQL_SUCCESS, put(c.value));
        ASSERT_EQ(SQL_SUCCESS, api::DriverGetParamData(stmt, &asked));
        ASSERT_EQ(sent + 1, client_->executed.size());
        // The literal holds the new value alone. Chunks accepted before the error are gone, so
        // 'caf' does not appear in front of 'ok'.
        EXPECT_EQ(std::vector<std::string>{c.literal}, client_->executed.back().executionParameters);
        api::DriverFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

TEST_F(StatementExecutionTest, QueryTextIsTranslatedUnlessNoScanIsOn) {
    ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT {fn UCASE(a)} FROM t WHERE d = {d '2024-01-31'}"));
    // The function escape is both unwrapped and renamed, UCASE becoming UPPER, and the date escape
    // becomes a DATE literal.
    EXPECT_EQ("SELECT UPPER(a) FROM t WHERE d = DATE '2024-01-31'", client_->executed.back().queryText);
    api::DriverCloseCursor(stmt_);
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_NOSCAN, SQL_NOSCAN_ON));
    ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT {fn UCASE(a)} FROM t"));
    // With scanning off the braces reach the service exactly as written, including what the driver
    // could have translated.
    EXPECT_EQ("SELECT {fn UCASE(a)} FROM t", client_->executed.back().queryText);
    api::DriverCloseCursor(stmt_);
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_NOSCAN, SQL_NOSCAN_OFF));
    const size_t sent = client_->executed.size();
    // An escape the driver cannot translate fails before sending, so the count taken above stays
    // the same. It is not passed through as it would be with SQL_NOSCAN_ON.
    EXPECT_EQ(SQL_ERROR, ExecDirect(stmt_, "SELECT {foo a} FROM t"));
    EXPECT_EQ("HY000", State(stmt_));
    EXPECT_EQ(SQL_ERROR, ExecDirect(stmt_, "{call p(?)}"));
    EXPECT_EQ("HY000", State(stmt_));
    EXPECT_EQ(sent, client_->executed.size());
}

TEST_F(StatementExecutionTest, ParameterWarningsAndTruncationAreReported) {
    double fraction = 3.9;
    ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "SELECT ?"));
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_INTEGER, 0, 0,
                                                    &fraction, 0, nullptr));
    // Converting 3.9 to an integer drops the fraction. The statement still runs, with 3, and 01S07
    // tells of the loss.
    ASSERT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverExecute(stmt_));
    EXPECT_EQ("01S07", State(stmt_));
    EXPECT_EQ(std::vector<std::string>{"CAST(3 AS INTEGER)"}, client_->executed.back().executionParameters);
    api::DriverCloseCursor(stmt_);
    // The binding holds an address, so the new value is picked up without binding again. 4.0 loses
    // nothing as an integer, and the warning does not return.
    fraction = 4.0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverExecute(stmt_));
    EXPECT_EQ(0, Records(stmt_));
    api::DriverCloseCursor(stmt_);

    // Text longer than its column size is an error, not a warning.
    char text[] = "abc";
    SQLLEN nts = SQL_NTS;
    // Replaces the binding of parameter 1. The three characters do not fit the column size of 2,
    // and the text is refused with 22001, not shortened and sent.
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 2, 0, text,
                                                    sizeof text, &nts));
    const size_t sent = client_->executed.size();
    EXPECT_EQ(SQL_ERROR, api::DriverExecute(stmt_));
    EXPECT_EQ("22001", State(stmt_));
    EXPECT_EQ(sent, client_->executed.size());
}

// SQLExecute of a prepared text while its cursor is open answers 24000, as SQLExecDirect does, also
// once its rows are read to the end: nothing is sent and the result stays. After the cursor is
// closed the text runs again, and a failed execution there leaves no result.
TEST_F(StatementExecutionTest, ExecuteOnAnOpenCursorIsRefusedAndKeepsTheResult) {
    ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "SELECT a, b FROM t"));
    ASSERT_EQ(SQL_SUCCESS, api::DriverExecute(stmt_));
    const size_t sent = client_->executed.size();
    EXPECT_EQ(SQL_ERROR, api::DriverExecute(stmt_));
    EXPECT_EQ("24000", State(stmt_));
    EXPECT_EQ(sent, client_->executed.size());
    SQLINTEGER a = 0;
    SQLLEN ind = 0;
    // The refused execution has not moved the cursor either: the first fetch still finds the first
    // row.
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetData(stmt_, 1, SQL_C_SLONG, &a, 0, &ind));
    EXPECT_EQ(1, a);
    while (api::DriverFetch(stmt_) == SQL_SUCCESS) {
    }
    EXPECT_EQ(SQL_ERROR, api::DriverExecute(stmt_));
    EXPECT_EQ("24000", State(stmt_));
    EXPECT_EQ(sent, client_->executed.size());

    ASSERT_EQ(SQL_SUCCESS, api::DriverCloseCursor(stmt_));
    ASSERT_EQ(SQL_SUCCESS, api::DriverExecute(stmt_));
    EXPECT_EQ(sent + 1, client_->executed.size());
    ASSERT_EQ(SQL_SUCCESS, api::DriverCloseCursor(stmt_));
    // Makes the client's next query fail. The fetch then answers HY010, which shows that neither
    // the new result nor the closed one is left behind.
    client_->result.fail = true;
    EXPECT_EQ(SQL_ERROR, api::DriverExecute(stmt_));
    EXPECT_EQ(SQL_ERROR, api::DriverFetch(stmt_));
    EXPECT_EQ("HY010", State(stmt_));
}

TEST_F(StatementExecutionTest, CancelClosesTheResultOnlyForOdbc2) {
    ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT a, b FROM t"));
    EXPECT_EQ(SQL_SUCCESS, api::DriverCancel(stmt_));
    // Takes the first row, leaving one more. If the later fetch had merely run out of rows it
    // would return SQL_NO_DATA, so its error shows that the cursor is gone.
    EXPECT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));

    // The version is looked up when the cancel is made, so changing it on the open connection
    // affects a statement that already exists.
    conn_->GetConnectionSettings().SetOdbcVersion(SQL_OV_ODBC2);
    EXPECT_EQ(SQL_SUCCESS, api::DriverCancel(stmt_));
    EXPECT_EQ(SQL_ERROR, api::DriverFetch(stmt_));
    EXPECT_EQ("HY010", State(stmt_));
}

}  // namespace
}  // namespace quarry_test

namespace quarry_test {
namespace {

TEST_F(StatementExecutionTest, CancelFromAnotherThreadWaitsForTheExecution) {
    // Two signals hold the execution in place: started says that it has reached the client, and
    // release lets it go on. A promise can be set only once, so the hook must not run twice.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    client_->whileRunning = [&] {
        started.set_value();
        released.wait();
    };
    std::thread execution([&] { EXPECT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT a, b FROM t")); });
    // If the execution never arrives, the thread is still released and joined before returning,
    // since destroying a joinable std::thread ends the process.
    if (!quarry_test::WaitReady(started.get_future(), "the execution to reach the service")) {
        release.set_value();
        execution.join();
        return;
    }
    client_->whileRunning = nullptr;
    std::atomic<bool> cancelled{false};
    std::thread cancel([&] {
        EXPECT_EQ(SQL_SUCCESS, api::DriverCancel(stmt_));
        cancelled = true;
    });
    // Gives the cancel time to return too early if it does not wait. A thread that starts late
    // leaves the flag false as well, so a slow machine cannot make this check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cancelled.load());
    // This has to come before the joins: the cancel waits for the execution and the execution
    // waits for this signal.
    release.set_value();
    execution.join();
    cancel.join();
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));  // ODBC 3: the result stays
}

TEST_F(StatementExecutionTest, IrdReadableThroughItsHandleWhileResultsAreDescribed) {
    // Brings the two columns of the fixture to 42, so that describing a result takes longer and
    // meets the reader more often.
    for (int i = 0; i < 40; ++i) client_->result.columns.push_back(Column("c" + std::to_string(i), "integer"));
    client_->result.rows.clear();
    // The handle is fetched once and used throughout, as the row descriptor stays the same object
    // while its records are rebuilt by each execution.
    const auto ird = reinterpret_cast<SQLHDESC>(GetAttr(stmt_, SQL_ATTR_IMP_ROW_DESC));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // Runs from record 0 to the last column, 42, so the reader also asks for records at
            // the edge of what exists at that moment.
            for (SQLSMALLINT column = 0; column <= 42; ++column) {
                SQLSMALLINT type = 0;
                const SQLRETURN rc =
                    api::DriverGetDescField(ird, column, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr, false);
                // The answer depends on whether a result is described just then, so any of the
                // three codes is right. The point is that reading never meets half-built records;
                // the type itself is not compared.
                EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_NO_DATA || rc == SQL_ERROR) << rc;
            }
        }
    });
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT * FROM t"));
        ASSERT_EQ(SQL_SUCCESS, api::DriverCloseCursor(stmt_));
    }
    // The reader captures done and ird by reference, so it has to be stopped and joined before
    // they go out of scope.
    done = true;
    reader.join();
}

}  // namespace
}  // namespace quarry_test
