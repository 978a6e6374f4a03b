// Fetching rows and SQLGetData over the in-memory result fetcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <new>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "conversion/converter.h"
#include "driver.h"
#include "driver/trace_log.h"
#include "driver_overrides.h"
#include "metadata_fetcher/catalog_fetcher_factory.h"
#include "metadata_fetcher/type_info_fetcher.h"
#include "odbc_api.h"
#include "sql_exception.h"
#include "statement_support.h"

namespace quarry_test {
namespace {

using quarry_driver_test::TraceLog;

class StatementFetchTest : public StatementTest {
protected:
    void SetUp() override {
        StatementTest::SetUp();
        Connect();
        stmt_ = NewStatement();
    }
    // A result of `n` rows: id = 1..n, name = "n<id>".
    void Rows(int n, size_t blockSize = 0) {
        client_->result.columns = {Column("id", "integer"), Column("name", "varchar", 10)};
        client_->result.rows.clear();
        for (int i = 1; i <= n; ++i) client_->result.rows.push_back({std::to_string(i), "n" + std::to_string(i)});
        client_->result.blockSize = blockSize;
    }
    void Run(const std::string& text = "SELECT id, name FROM t") {
        api::DriverCloseCursor(stmt_);
        ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt_, text));
    }
    // The statements' results are read by a reader of type R over the fixture's result, in blocks of
    // `blockSize` rows (0: one block).
    template <typename R>
    void ReadWith(size_t blockSize = 0) {
        Driver::Overrides().SetResultFetcherFactory(
            [this, blockSize](ResultFetcherKind, QuarryClient&, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>,
                              ConnectionSettings&, QueryContext&,
                              Statement& statement) -> std::unique_ptr<ResultSetFetcherBase> {
                return std::make_unique<R>(statement, client_->result.columns, client_->result.rows, blockSize);
            });
    }
    // Column 1 bound as SQL_C_SLONG for row sets of up to three rows, with the row status array and
    // the rows-fetched count (99 until a fetch writes it).
    struct BoundIds {
        SQLINTEGER ids[3] = {};
        SQLLEN idInd[3] = {};
        SQLUSMALLINT status[3] = {};
        SQLULEN fetched = 99;
    };
    void BindIds(BoundIds& b) {
        ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROW_STATUS_PTR, b.status));
        ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &b.fetched));
        ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_SLONG, b.ids, 0, b.idInd));
    }
    // The current row's cells through SQLGetData: "<id> <name>", or the SQLSTATE of the failed read.
    std::string Current() {
        SQLINTEGER id = 0;
        char name[8] = {};
        SQLLEN ind = 0;
        if (api::DriverGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &ind) != SQL_SUCCESS) return State(stmt_);
        if (api::DriverGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &ind) != SQL_SUCCESS) return State(stmt_);
        return std::to_string(id) + " " + name;
    }
};

// A reader whose blocks after the first (in memory from the start) cannot be loaded.
class LosingSecondBlock : public InMemoryResultFetcher {
public:
    using InMemoryResultFetcher::InMemoryResultFetcher;
    void GetNextResultBlock() override { throw SqlException("Block lost.", "08S01", SQL_ERROR); }
};

TEST_F(StatementFetchTest, FetchConstraints) {
    EXPECT_EQ(SQL_ERROR, api::DriverFetch(stmt_));
    EXPECT_EQ("HY010", State(stmt_));
    EXPECT_EQ(SQL_ERROR, api::DriverFetchScroll(stmt_, SQL_FETCH_FIRST, 0));
    EXPECT_EQ("HY106", State(stmt_));
    SQLINTEGER value = 0;
    SQLLEN ind = 0;
    EXPECT_EQ(SQL_ERROR, api::DriverGetData(stmt_, 1, SQL_C_SLONG, &value, 0, &ind));
    EXPECT_EQ("HY109", State(stmt_));
    Rows(1);
    Run();
    EXPECT_EQ(SQL_ERROR, api::DriverGetData(stmt_, 1, SQL_C_SLONG, &value, 0, &ind));  // before the first fetch
    EXPECT_EQ("24000", State(stmt_));
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    for (SQLUSMALLINT column : {0, 3}) {
        EXPECT_EQ(SQL_ERROR, api::DriverGetData(stmt_, column, SQL_C_SLONG, &value, 0, &ind));
        EXPECT_EQ("07009", State(stmt_));
    }
}

TEST_F(StatementFetchTest, RowArraysWithStatusAndRowsFetched) {
    Rows(4, 3);  // two blocks
    Run();
    SQLINTEGER ids[10] = {};
    SQLLEN idInd[10] = {};
    SQLUSMALLINT status[10];
    SQLULEN fetched = 99;
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_SLONG, ids, 0, idInd));
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, 10));
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status));
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched));
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    EXPECT_EQ(4u, fetched);
    for (int r = 0; r < 10; ++r) {
        EXPECT_EQ(r < 4 ? SQL_ROW_SUCCESS : SQL_ROW_NOROW, status[r]) << r;
        if (r < 4) {
            EXPECT_EQ(r + 1, ids[r]);
        }
    }
    SQLRETURN rc = SQL_SUCCESS;
    GetAttr(stmt_, SQL_ATTR_ROW_NUMBER, &rc);  // the rowset was not filled
    EXPECT_EQ("24000", State(stmt_));
    EXPECT_EQ(SQL_NO_DATA, api::DriverFetch(stmt_));
    EXPECT_EQ(0u, fetched);
    for (int r = 0; r < 10; ++r) EXPECT_EQ(SQL_ROW_NOROW, status[r]);
}

TEST_F(StatementFetchTest, RowWiseBindingWithOffset) {
    Rows(3);
    Run();
    struct Row {
        SQLINTEGER id;
        SQLLEN idInd;
        char name[12];
        SQLLEN nameInd;
    };
    std::vector<unsigned char> area(8 + 3 * sizeof(Row), 0xEE);
    Row* rows = reinterpret_cast<Row*>(area.data() + 8);
    Row* base = reinterpret_cast<Row*>(area.data());
    SQLLEN offset = 8;
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_SLONG, &base->id, 0, &base->idInd));
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 2, SQL_C_CHAR, base->name, sizeof(base->name), &base->nameInd));
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_BIND_TYPE, sizeof(Row)));
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, 3));
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset));
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(r + 1, rows[r].id);
        EXPECT_EQ(4, rows[r].idInd);
        EXPECT_EQ("n" + std::to_string(r + 1), std::string(rows[r].name));
        EXPECT_EQ(2, rows[r].nameInd);
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(0xEE, area[i]) << "bytes before the offset untouched";
}

TEST_F(StatementFetchTest, ColumnWiseBindingWithOffset) {
    Rows(2);
    Run();
    char names[2 + 2][8];
    SQLLEN nameInd[2 + 2] = {};
    std::memset(names, 0, sizeof(names));
    SQLLEN offset = 2 * 8;  // bytes; the indicators move by the same amount
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 2, SQL_C_CHAR, names, 8, nameInd));
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, 2));
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset));
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    EXPECT_STREQ("", names[0]);
    EXPECT_STREQ("n1", names[2]);
    EXPECT_STREQ("n2", names[3]);
    EXPECT_EQ(0, nameInd[0]);
    EXPECT_EQ(2, nameInd[2]);
    EXPECT_EQ(2, nameInd[3]);
}

TEST_F(StatementFetchTest, MaxRowsLimitsEachResult) {
    Rows(8);
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_MAX_ROWS, 5));
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, 3));
    SQLULEN fetched = 0;
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched));
    for (int round = 0; round < 2; ++round) {
        Run();
        ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
        EXPECT_EQ(3u, fetched);
        EXPECT_EQ(1u, GetAttr(stmt_, SQL_ATTR_ROW_NUMBER));
        ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
        EXPECT_EQ(2u, fetched);
        EXPECT_EQ(SQL_NO_DATA, api::DriverFetch(stmt_));
    }
}

TEST_F(StatementFetchTest, MaxRowsBeyondTheSignedRangeLimitsNothing) {
    Rows(4);
    SQLULEN fetched = 0;
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched));
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, 3));
    for (uintptr_t limit : {static_cast<uintptr_t>(INTPTR_MAX) + 1, UINTPTR_MAX}) {
        ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_MAX_ROWS, limit));
        Run();
        ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_)) << limit;
        EXPECT_EQ(3u, fetched);
        ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_)) << limit;
        EXPECT_EQ(1u, fetched);
        EXPECT_EQ(SQL_NO_DATA, api::DriverFetch(stmt_));
    }
}

// A fetch keeps what it read from the descriptors and the statement
// attributes for the next fetch of the result. Every change made between two
// fetches, through any road, shows in the second one.
TEST_F(StatementFetchTest, ChangesBetweenFetchesTakeEffectOnTheNextFetch) {
    struct Buffers {
        SQLINTEGER ids[8] = {};
        SQLLEN idInd[8] = {};
        SQLINTEGER other = 0;
        SQLLEN otherInd = 0;
        char name[8] = {};
        SQLLEN nameInd = 0;
        SQLULEN fetched = 99;
        SQLUSMALLINT status[2] = {99, 99};
        SQLLEN offset = 0;
        SQLHANDLE implicitArd = nullptr;
        SQLHANDLE explicitArd = nullptr;
        SQLRETURN second = SQL_ERROR;  // what the second fetch returned
    };
    using Step = std::function<void(SQLHSTMT, Buffers&)>;
    // Before the first fetch: the statement's own ARD is replaced by an
    // explicit one that binds column 1 to `other`.
    const Step useExplicitArd = [this](SQLHSTMT stmt, Buffers& b) {
        ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &b.explicitArd));
        ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt, SQL_ATTR_APP_ROW_DESC, b.explicitArd));
        ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt, 1, SQL_C_SLONG, &b.other, 0, &b.otherInd));
    };
    struct Case {
        const char* name;
        Step setUp;  // may be empty
        Step change;
        std::function<void(const Buffers&)> check;
    };
    const Case cases[] = {
        {"rebinding the column", nullptr,
         [](SQLHSTMT stmt, Buffers& b) {
             ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt, 1, SQL_C_SLONG, &b.other, 0, &b.otherInd));
         },
         [](const Buffers& b) {
             EXPECT_EQ(2, b.other);
             EXPECT_EQ(1, b.ids[0]);
         }},
        {"unbinding the column", nullptr,
         [](SQLHSTMT stmt, Buffers&) {
             ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt, 1, SQL_C_SLONG, nullptr, 0, nullptr));
         },
         [](const Buffers& b) {
             EXPECT_EQ(SQL_SUCCESS, b.second);
             EXPECT_EQ(1, b.ids[0]);
         }},
        {"binding one more column", nullptr,
         [](SQLHSTMT stmt, Buffers& b) {
             ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt, 2, SQL_C_CHAR, b.name, sizeof(b.name), &b.nameInd));
         },
         [](const Buffers& b) {
             EXPECT_EQ(2, b.ids[0]);
             EXPECT_STREQ("n2", b.name);
         }},
        {"row array size", nullptr,
         [this](SQLHSTMT stmt, Buffers&) { ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, 2)); },
         [](const Buffers& b) {
             EXPECT_EQ(2, b.ids[0]);
             EXPECT_EQ(3, b.ids[1]);
         }},
        {"row-wise binding", nullptr,
         [this](SQLHSTMT stmt, Buffers&) {
             ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, 2));
             ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, 16));
         },
         [](const Buffers& b) {
             EXPECT_EQ(2, b.ids[0]);
             EXPECT_EQ(3, b.ids[4]);
             EXPECT_EQ(4, b.idInd[2]);
             EXPECT_EQ(0, b.ids[1]);
         }},
        {"bind offset pointer", nullptr,
         [this](SQLHSTMT stmt, Buffers& b) {
             b.offset = 8;
             ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt, SQL_ATTR_ROW_BIND_OFFSET_PTR, &b.offset));
         },
         [](const Buffers& b) {
             EXPECT_EQ(1, b.ids[0]);
             EXPECT_EQ(2, b.ids[2]);
             EXPECT_EQ(4, b.idInd[1]);
         }},
        {"rows fetched pointer", nullptr,
         [this](SQLHSTMT stmt, Buffers& b) {
             ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &b.fetched));
         },
         [](const Buffers& b) { EXPECT_EQ(1u, b.fetched); }},
        {"row status pointer", nullptr,
         [this](SQLHSTMT stmt, Buffers& b) {
             ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt, SQL_ATTR_ROW_STATUS_PTR, b.status));
         },
         [](const Buffers& b) {
             EXPECT_EQ(SQL_ROW_SUCCESS, b.status[0]);
             EXPECT_EQ(99, b.status[1]);
         }},
        {"data pointer set on the descriptor", nullptr,
         [](SQLHSTMT, Buffers& b) {
             ASSERT_EQ(SQL_SUCCESS, api::DriverSetDescField(b.implicitArd, 1, SQL_DESC_DATA_PTR, &b.other, 0, false));
         },
         [](const Buffers& b) {
             EXPECT_EQ(2, b.other);
             EXPECT_EQ(1, b.ids[0]);
             EXPECT_EQ(4, b.idInd[0]);
         }},
        {"maximum rows", nullptr,
         [this](SQLHSTMT stmt, Buffers&) { ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt, SQL_ATTR_MAX_ROWS, 1)); },
         [](const Buffers& b) { EXPECT_EQ(SQL_NO_DATA, b.second); }},
        {"maximum rows written into the attribute store", nullptr,
         [](SQLHSTMT stmt, Buffers&) {
             Driver::instance().Lookup<Statement>(stmt)->GetStatementAttributes().SetAttribute(
                 SQL_ATTR_MAX_ROWS, static_cast<unsigned long>(1));
         },
         [](const Buffers& b) { EXPECT_EQ(SQL_NO_DATA, b.second); }},
        {"adopting an explicit ARD", nullptr, useExplicitArd,
         [](const Buffers& b) {
             EXPECT_EQ(2, b.other);
             EXPECT_EQ(1, b.ids[0]);
         }},
        {"going back to the implicit ARD", useExplicitArd,
         [this](SQLHSTMT stmt, Buffers&) { ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt, SQL_ATTR_APP_ROW_DESC, nullptr)); },
         [](const Buffers& b) {
             EXPECT_EQ(1, b.other);
             EXPECT_EQ(2, b.ids[0]);
         }},
        {"freeing the explicit ARD", useExplicitArd,
         [](SQLHSTMT, Buffers& b) { ASSERT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DESC, b.explicitArd)); },
         [](const Buffers& b) {
             EXPECT_EQ(1, b.other);
             EXPECT_EQ(2, b.ids[0]);
         }},
        {"copying into the ARD in use", useExplicitArd,
         [](SQLHSTMT, Buffers& b) { ASSERT_EQ(SQL_SUCCESS, api::DriverCopyDesc(b.implicitArd, b.explicitArd)); },
         [](const Buffers& b) {
             EXPECT_EQ(1, b.other);
             EXPECT_EQ(2, b.ids[0]);
         }},
        {"binding through another statement that shares the explicit ARD", useExplicitArd,
         [this](SQLHSTMT, Buffers& b) {
             // The descriptor is shared: another statement adopts it and
             // binds column 1 anew.
             const SQLHSTMT another = NewStatement();
             ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(another, SQL_ATTR_APP_ROW_DESC, b.explicitArd));
             ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(another, 1, SQL_C_SLONG, b.ids + 3, 0, b.idInd + 3));
         },
         [](const Buffers& b) {
             EXPECT_EQ(1, b.other);
             EXPECT_EQ(2, b.ids[3]);
             EXPECT_EQ(0, b.ids[0]);
         }},
    };
    Rows(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SQLHSTMT stmt = NewStatement();
        Buffers b;
        b.implicitArd = reinterpret_cast<SQLHANDLE>(static_cast<uintptr_t>(GetAttr(stmt, SQL_ATTR_APP_ROW_DESC)));
        ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt, 1, SQL_C_SLONG, b.ids, 0, b.idInd));
        if (c.setUp) c.setUp(stmt, b);
        ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt, "SELECT id, name FROM t"));
        ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt));
        c.change(stmt, b);
        b.second = api::DriverFetch(stmt);
        c.check(b);
        // Whatever the change, the row number and, for one-row row sets,
        // SQLGetData follow the rows the second fetch delivered.
        if (b.second == SQL_SUCCESS) {
            EXPECT_EQ(2u, GetAttr(stmt, SQL_ATTR_ROW_NUMBER));
            SQLINTEGER id = 0;
            SQLLEN indicator = 0;
            const SQLRETURN rc = api::DriverGetData(stmt, 1, SQL_C_SLONG, &id, 0, &indicator);
            if (GetAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE) == 1) {
                EXPECT_EQ(SQL_SUCCESS, rc);
                EXPECT_EQ(2, id);
            }
        }
        api::DriverFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

// A statement's implicit descriptor has two owners, the statement and its
// connection's table, and is released when both have let it go. The
// application may free it (SQL_SUCCESS): the connection drops its share, and
// the descriptor goes on answering calls and serving its statement until the
// statement is freed. A free of it that the connection no longer holds
// succeeds with a WARN line; the statement's own as it goes, a legal one,
// with none. The handle is released once, with the statement, and then
// answers SQL_INVALID_HANDLE.
TEST_F(StatementFetchTest, AnImplicitDescriptorTheApplicationFreedServesItsStatementUntilItIsFreed) {
    Rows(3);
    TraceLog log("WARN");
    const std::string notHeld = "Attempted to deallocate non-existent descriptor handle";
    const auto notHeldLines = [&] {
        const std::string text = log.Text();
        size_t count = 0;
        for (size_t at = text.find(notHeld); at != std::string::npos; at = text.find(notHeld, at + 1)) ++count;
        return count;
    };
    // The releases of the descriptor under watch (Driver::ReleaseHandle
    // reaches CallsEnded once per release).
    struct ReleaseCount {
        ReleaseCount() {
            Driver::instance().SetReleaseProbe([this](ReleasePoint point, void* handle) {
                if (point == ReleasePoint::CallsEnded && handle == watched) ++count;
            });
        }
        ~ReleaseCount() { Driver::instance().SetReleaseProbe(nullptr); }
        void* watched = nullptr;
        int count = 0;
    } releases;

    SQLINTEGER ids[2] = {};
    SQLLEN idInd[2] = {};
    SQLINTEGER parameter = 2;
    const auto bindParameter = [&](SQLHSTMT s) {
        return api::DriverBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &parameter, 0, nullptr);
    };
    struct Case {
        const char* name;
        SQLINTEGER attribute;
        // Works the statement through the freed descriptor and reads it back
        // through its handle.
        std::function<void(SQLHSTMT, SQLHDESC)> use;
    };
    const Case cases[] = {
        {"ARD", SQL_ATTR_APP_ROW_DESC,
         [&](SQLHSTMT s, SQLHDESC d) {
             ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(s, 1, SQL_C_SLONG, ids, 0, idInd));
             ASSERT_EQ(SQL_SUCCESS, SetAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, 2));
             SQLPOINTER data = nullptr;
             ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(d, 1, SQL_DESC_DATA_PTR, &data, 0, nullptr, false));
             EXPECT_EQ(static_cast<void*>(ids), data);
             SQLULEN size = 0;
             ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(d, 0, SQL_DESC_ARRAY_SIZE, &size, 0, nullptr, false));
             EXPECT_EQ(2u, size);
             ASSERT_EQ(SQL_SUCCESS, ExecDirect(s, "SELECT id, name FROM t"));
             ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(s)) << State(s);
             EXPECT_EQ(1, ids[0]);
             EXPECT_EQ(2, ids[1]);
         }},
        {"APD", SQL_ATTR_APP_PARAM_DESC,
         [&](SQLHSTMT s, SQLHDESC d) {
             ASSERT_EQ(SQL_SUCCESS, bindParameter(s));
             SQLPOINTER data = nullptr;
             ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(d, 1, SQL_DESC_DATA_PTR, &data, 0, nullptr, false));
             EXPECT_EQ(static_cast<void*>(&parameter), data);
             ASSERT_EQ(SQL_SUCCESS, ExecDirect(s, "SELECT id FROM t WHERE id = ?")) << State(s);
             EXPECT_EQ(std::vector<std::string>{"CAST(2 AS INTEGER)"}, client_->executed.back().executionParameters);
         }},
        {"IRD", SQL_ATTR_IMP_ROW_DESC,
         [&](SQLHSTMT s, SQLHDESC d) {
             ASSERT_EQ(SQL_SUCCESS, ExecDirect(s, "SELECT id, name FROM t"));
             SQLSMALLINT count = 0;
             ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(d, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
             EXPECT_EQ(2, count);
             ASSERT_EQ(SQL_SUCCESS, api::DriverNumResultCols(s, &count));
             EXPECT_EQ(2, count);
         }},
        {"IPD", SQL_ATTR_IMP_PARAM_DESC,
         [&](SQLHSTMT s, SQLHDESC d) {
             ASSERT_EQ(SQL_SUCCESS, bindParameter(s));
             SQLSMALLINT type = 0;
             ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(d, 1, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr, false));
             EXPECT_EQ(SQL_INTEGER, type);
             ASSERT_EQ(SQL_SUCCESS, ExecDirect(s, "SELECT id FROM t WHERE id = ?")) << State(s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SQLHSTMT stmt = NewStatement();
        const auto descriptor = reinterpret_cast<SQLHDESC>(static_cast<uintptr_t>(GetAttr(stmt, c.attribute)));
        releases.watched = descriptor;
        releases.count = 0;
        const size_t linesBefore = notHeldLines();

        ASSERT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DESC, descriptor));
        EXPECT_EQ(0, releases.count) << "the free released a descriptor its statement still holds";
        EXPECT_EQ(linesBefore, notHeldLines());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(descriptor), GetAttr(stmt, c.attribute));
        c.use(stmt, descriptor);
        // Freed again: the connection holds it no more.
        EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DESC, descriptor));
        EXPECT_EQ(linesBefore + 1, notHeldLines());
        EXPECT_EQ(0, releases.count);

        // With its statement it goes, released once, without a WARN line.
        ASSERT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_STMT, stmt));
        EXPECT_EQ(1, releases.count);
        EXPECT_EQ(linesBefore + 1, notHeldLines());
        SQLSMALLINT count = 0;
        EXPECT_EQ(SQL_INVALID_HANDLE,
                  api::DriverGetDescField(descriptor, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
        EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverFreeHandle(SQL_HANDLE_DESC, descriptor));
    }
}

// Two threads drive one statement with SQLFetch and SQLGetData without any
// order between them: every row is delivered exactly once and every value
// read is one of the result's (which row is current when a thread reads is
// the threads' race).
TEST_F(StatementFetchTest, TwoThreadsFetchingFromOneStatementShareItsRows) {
    constexpr int kRows = 3000;
    Rows(kRows, 500);
    Run();
    std::atomic<int> delivered{0};
    auto drive = [&] {
        while (true) {
            const SQLRETURN rc = api::DriverFetch(stmt_);
            if (rc == SQL_NO_DATA) return;
            ASSERT_EQ(SQL_SUCCESS, rc);
            ++delivered;
            SQLINTEGER id = 0;
            SQLLEN indicator = 0;
            const SQLRETURN read = api::DriverGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &indicator);
            if (read != SQL_SUCCESS) {
                // Only the other thread's fetch past the end leaves no row.
                EXPECT_EQ(SQL_ERROR, read);
                EXPECT_EQ(kRows, delivered.load());
                continue;
            }
            EXPECT_GE(id, 1);
            EXPECT_LE(id, kRows);
        }
    };
    std::thread other(drive);
    drive();
    other.join();
    EXPECT_EQ(kRows, delivered.load());
}

TEST_F(StatementFetchTest, CopyIntoAnExplicitRowDescriptorWhileAnotherThreadFetchesThroughIt) {
    // The application row descriptor of the fetching statement is an
    // explicit one; another thread copies a descriptor with the same
    // binding into it meanwhile. Records in use are overwritten in place,
    // never freed under the fetch.
    Rows(400);
    SQLHANDLE ard = nullptr;
    SQLHANDLE source = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &ard));
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &source));
    const SQLHSTMT other = NewStatement();
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_APP_ROW_DESC, ard));
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(other, SQL_ATTR_APP_ROW_DESC, source));
    SQLINTEGER id = 0;
    SQLLEN indicator = 0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_SLONG, &id, 0, &indicator));
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(other, 1, SQL_C_SLONG, &id, 0, &indicator));
    Run();
    std::atomic<bool> done{false};
    std::thread copier([&] {
        while (!done) EXPECT_EQ(SQL_SUCCESS, api::DriverCopyDesc(source, ard));
    });
    int rows = 0;
    while (api::DriverFetch(stmt_) == SQL_SUCCESS) {
        ++rows;
        EXPECT_EQ(rows, id);
    }
    done = true;
    copier.join();
    EXPECT_EQ(400, rows);
}

TEST_F(StatementFetchTest, ConversionFailuresMarkRows) {
    client_->result.columns = {Column("v", "varchar", 10)};
    client_->result.rows = {{"12"}, {"abc"}, {"7"}};
    Run("SELECT v FROM t");
    SQLINTEGER values[3] = {};
    SQLLEN ind[3] = {};
    SQLUSMALLINT status[3] = {};
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_SLONG, values, 0, ind));
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, 3));
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status));
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverFetch(stmt_));
    EXPECT_EQ(SQL_ROW_SUCCESS, status[0]);
    EXPECT_EQ(SQL_ROW_ERROR, status[1]);
    EXPECT_EQ(SQL_ROW_SUCCESS, status[2]);
    EXPECT_EQ("22018", State(stmt_));
    EXPECT_EQ(12, values[0]);
    EXPECT_EQ(7, values[2]);

    client_->result.rows = {{"x"}, {"y"}};
    Run("SELECT v FROM t");
    EXPECT_EQ(SQL_ERROR, api::DriverFetch(stmt_));
    EXPECT_EQ(2, Records(stmt_));
}

// The records of a statement as "<SQLSTATE> row <SQL_DIAG_ROW_NUMBER> column <SQL_DIAG_COLUMN_NUMBER>".
std::vector<std::string> RowRecords(SQLHSTMT statement) {
    std::vector<std::string> out;
    for (const StatusRecord& r : Driver::instance().Lookup<Statement>(statement)->GetStatusRecords()) {
        out.push_back(r.sqlState + " row " + std::to_string(r.rowNumber) + " column " + std::to_string(r.columnNumber));
    }
    return out;
}

// A cell that its column's type cannot take (row 2 of four) fails only where it is read, whatever the
// type: a column nobody binds never fails a row; bound in a row set, its row is SQL_ROW_ERROR with a
// record naming the row and the column while the other rows arrive (SQLFetch and SQLExtendedFetch);
// fetched alone, its fetch fails and the rest of that row reads as that row's.
TEST_F(StatementFetchTest, AnUnconvertibleCellFailsOnlyWhereItIsRead) {
    struct Case {
        const char* type;
        const char* good;  // '#' stands for the row's number
        const char* bad;
        const char* state;
    } cases[] = {
        {"integer", "#", "4294967296", "22003"},
        {"bigint", "#", "99999999999999999999", "22003"},
        {"double", "#.5", "1.5.5", "22018"},
        {"date", "2024-01-0#", "2024-13-01", "22018"},
        {"timestamp", "2024-01-0# 10:00:00.000", "2024-01-01 25:00:00.000", "22018"},
        {"interval year to month", "#-0", "4294967296-0", "22003"},
        {"interval year to month", "#-0", "7", "22018"},
        {"interval year to month", "#-0", "1 02:03:04.000", "22018"},
        {"interval day to second", "# 01:02:03.000", "4294967296 00:00:00.000", "22003"},
        {"interval day to second", "# 01:02:03.000", "7", "22018"},
        {"interval day to second", "# 01:02:03.000", "1-2", "22018"},
    };
    constexpr int kRows = 4;
    constexpr int kBad = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        client_->result.columns = {Column("id", "integer"), Column("v", c.type)};
        client_->result.rows.clear();
        for (int i = 1; i <= kRows; ++i) {
            std::string good = c.good;
            std::replace(good.begin(), good.end(), '#', static_cast<char>('0' + i));
            client_->result.rows.push_back({std::to_string(i), i == kBad ? std::string(c.bad) : good});
        }
        const std::string badRecord = std::string(c.state) + " row " + std::to_string(kBad) + " column 2";
        SQLINTEGER ids[kRows] = {};
        SQLLEN idInd[kRows] = {};
        char texts[kRows][40] = {};
        SQLLEN textInd[kRows] = {};
        SQLUSMALLINT status[kRows] = {};
        SQLULEN fetched = 0;
        ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status));
        ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched));

        // A row set of four, the unreadable column not bound, then bound.
        ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, kRows));
        ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_SLONG, ids, 0, idInd));
        for (bool bound : {false, true}) {
            SCOPED_TRACE(bound ? "bound" : "not bound");
            Run();
            if (bound) {
                ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 2, SQL_C_CHAR, texts, 40, textInd));
            }
            EXPECT_EQ(bound ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS, api::DriverFetch(stmt_));
            EXPECT_EQ(static_cast<SQLULEN>(kRows), fetched);
            for (int r = 0; r < kRows; ++r) {
                EXPECT_EQ(r + 1, ids[r]);
                EXPECT_EQ(bound && r + 1 == kBad ? SQL_ROW_ERROR : SQL_ROW_SUCCESS, status[r]) << r;
            }
            EXPECT_EQ(bound ? std::vector<std::string>{badRecord} : std::vector<std::string>{}, RowRecords(stmt_));
            EXPECT_EQ(SQL_NO_DATA, api::DriverFetch(stmt_));
        }
        // The same row set through SQLExtendedFetch.
        ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ROWSET_SIZE, kRows));
        Run();
        SQLUSMALLINT extended[kRows] = {};
        SQLULEN count = 0;
        EXPECT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverExtendedFetch(stmt_, SQL_FETCH_NEXT, 0, &count, extended));
        EXPECT_EQ(static_cast<SQLULEN>(kRows), count);
        for (int r = 0; r < kRows; ++r) {
            EXPECT_EQ(r + 1, ids[r]);
            EXPECT_EQ(r + 1 == kBad ? SQL_ROW_ERROR : SQL_ROW_SUCCESS, extended[r]) << r;
        }
        EXPECT_EQ(std::vector<std::string>{badRecord}, RowRecords(stmt_));
        ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ROWSET_SIZE, 1));

        // One row at a time: the bad row's fetch fails as the row set's row 1; its other cell reads as
        // its own, the bad one fails again; the next fetch goes on with row 3.
        ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, 1));
        Run();
        for (int i = 1; i <= kRows; ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            const bool bad = i == kBad;
            EXPECT_EQ(bad ? SQL_ERROR : SQL_SUCCESS, api::DriverFetch(stmt_));
            EXPECT_EQ(1u, fetched);
            EXPECT_EQ(bad ? SQL_ROW_ERROR : SQL_ROW_SUCCESS, status[0]);
            EXPECT_EQ(
                bad ? std::vector<std::string>{std::string(c.state) + " row 1 column 2"} : std::vector<std::string>{},
                RowRecords(stmt_));
            EXPECT_EQ(i, ids[0]);
            SQLINTEGER id = 0;
            SQLLEN ind = 0;
            EXPECT_EQ(SQL_SUCCESS, api::DriverGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &ind));
            EXPECT_EQ(i, id);
            char text[40];
            EXPECT_EQ(bad ? SQL_ERROR : SQL_SUCCESS, api::DriverGetData(stmt_, 2, SQL_C_CHAR, text, 40, &ind));
            EXPECT_EQ(bad ? c.state : "", State(stmt_));
        }
        EXPECT_EQ(SQL_NO_DATA, api::DriverFetch(stmt_));
        ASSERT_EQ(SQL_SUCCESS, api::DriverUnbindParams(stmt_, SQL_UNBIND));
        ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr));
        ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr));
    }
}

// A reader that fails while a row set is being filled (here its second block cannot be loaded) ends
// the row set there: the rows before are delivered and counted, the call returns
// SQL_SUCCESS_WITH_INFO with the reader's error, and SQLGetData reads the last row delivered. A
// fetch that fails before its first row fails whole and leaves no row to read: SQLGetData answers
// HY109, never a cell of the row delivered before it; so does every later fetch.
TEST_F(StatementFetchTest, AReaderFailingMidRowSetKeepsTheRowsBeforeIt) {
    ReadWith<LosingSecondBlock>(2);
    Rows(5);
    BoundIds b;
    BindIds(b);
    for (SQLULEN rowset : {3, 1}) {
        SCOPED_TRACE("row set of " + std::to_string(rowset));
        ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, rowset));
        Run();
        SQLULEN delivered = 0;
        SQLRETURN rc;
        while ((rc = api::DriverFetch(stmt_)) == SQL_SUCCESS) {
            delivered += b.fetched;
            ASSERT_LE(delivered, 2u);
            EXPECT_EQ(std::to_string(delivered) + " n" + std::to_string(delivered), Current());
        }
        if (rowset == 3) {
            // Rows 1 and 2 of the first block, then the lost one.
            EXPECT_EQ(SQL_SUCCESS_WITH_INFO, rc);
            EXPECT_EQ(2u, b.fetched);
            EXPECT_EQ(1, b.ids[0]);
            EXPECT_EQ(2, b.ids[1]);
            EXPECT_EQ(SQL_ROW_SUCCESS, b.status[0]);
            EXPECT_EQ(SQL_ROW_SUCCESS, b.status[1]);
            EXPECT_EQ(SQL_ROW_NOROW, b.status[2]);
            EXPECT_EQ(std::vector<std::string>{"08S01 row -2 column -2"}, RowRecords(stmt_));
            EXPECT_EQ("2 n2", Current());
            rc = api::DriverFetch(stmt_);
        } else {
            EXPECT_EQ(2u, delivered);
        }
        // Nothing more can be read: the call fails whole and no row is current.
        EXPECT_EQ(SQL_ERROR, rc);
        EXPECT_EQ(0u, b.fetched);
        EXPECT_EQ(SQL_ROW_NOROW, b.status[0]);
        EXPECT_EQ("08S01", State(stmt_));
        EXPECT_EQ("HY109", Current());
        EXPECT_EQ(SQL_ERROR, api::DriverFetch(stmt_));
        EXPECT_EQ("HY109", Current());
    }
}

// Every read failure leaves one ERROR line in the driver log, and its record as ever: a bound cell
// that cannot be converted, the same cell read with SQLGetData, a reader that loses a block in the
// middle of a row set, and the fetch after it that fails whole.
TEST_F(StatementFetchTest, EachReadFailureLeavesOneErrorLine) {
    ReadWith<LosingSecondBlock>(2);
    client_->result.columns = {Column("id", "integer"), Column("v", "varchar", 10)};
    client_->result.rows = {{"1", "1"}, {"2", "x"}, {"3", "3"}};
    TraceLog log;
    ASSERT_TRUE(DriverLogger().IsLevelEnabled(LogLevel::ERROR));
    // The ERROR lines written since the last look.
    size_t seen = 0;
    const auto newErrorLines = [&]() {
        std::istringstream text(log.Text());
        std::vector<std::string> lines;
        size_t count = 0;
        for (std::string line; std::getline(text, line);) {
            if (line.find(": ERROR: ") != std::string::npos && count++ >= seen) lines.push_back(line);
        }
        seen = count;
        return lines;
    };
    const auto records = [&]() {
        std::vector<std::string> out;
        for (const StatusRecord& r : Stmt(stmt_).GetStatusRecords()) {
            out.push_back(r.sqlState + " " + r.message + " row " + std::to_string(r.rowNumber) + " column " +
                          std::to_string(r.columnNumber));
        }
        return out;
    };
    const std::string badCell = std::string("22018 ") + INVALID_CHAR_MESSAGE_;
    const auto expectOneLine = [&](const std::string& message) {
        const std::vector<std::string> lines = newErrorLines();
        ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
        EXPECT_NE(std::string::npos, lines[0].find("Exception:  " + message + " ")) << lines[0];
    };

    SQLINTEGER ids[3] = {};
    SQLINTEGER values[3] = {};
    SQLLEN idInd[3] = {};
    SQLLEN valueInd[3] = {};
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_SLONG, ids, 0, idInd));
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 2, SQL_C_SLONG, values, 0, valueInd));
    Run();
    newErrorLines();
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    EXPECT_TRUE(newErrorLines().empty());
    {
        SCOPED_TRACE("a bound cell that cannot be converted");
        EXPECT_EQ(SQL_ERROR, api::DriverFetch(stmt_));
        EXPECT_EQ(std::vector<std::string>{badCell + " row 1 column 2"}, records());
        expectOneLine(INVALID_CHAR_MESSAGE_);
    }
    {
        SCOPED_TRACE("SQLGetData of the same cell");
        SQLINTEGER value = 0;
        SQLLEN ind = 0;
        EXPECT_EQ(SQL_ERROR, api::DriverGetData(stmt_, 2, SQL_C_SLONG, &value, 0, &ind));
        EXPECT_EQ(std::vector<std::string>{badCell + " row -2 column -2"}, records());
        expectOneLine(INVALID_CHAR_MESSAGE_);
    }
    {
        SCOPED_TRACE("a lost block ending a row set");
        ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 2, SQL_C_SLONG, nullptr, 0, nullptr));
        ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, 3));
        Run();
        newErrorLines();
        EXPECT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverFetch(stmt_));
        EXPECT_EQ(2, ids[1]);
        EXPECT_EQ(std::vector<std::string>{"08S01 Block lost. row -2 column -2"}, records());
        expectOneLine("Block lost.");
    }
    {
        SCOPED_TRACE("the fetch after it");
        EXPECT_EQ(SQL_ERROR, api::DriverFetch(stmt_));
        EXPECT_EQ(std::vector<std::string>{"08S01 Block lost. row -2 column -2"}, records());
        expectOneLine("Block lost.");
    }
}

// A reader that refuses a row and reads on after it (as the result file's reader does with a line of
// the wrong number of values) gives that row its own slot: SQL_ROW_ERROR, its buffers untouched, its
// record naming its place in the row set and no column, and the row set goes on to its full size
// (refused rows 1, 5 and 9 of nine: the first, a middle and the last place of a set of three). The
// rows fetched count it. Fetched alone, its fetch fails, SQLGetData reads nothing of it (HY109,
// never a cell of the row before) and the next fetch delivers the row after it.
TEST_F(StatementFetchTest, ARefusedRowTakesItsOwnPlaceInTheRowSet) {
    class RefusingRows : public InMemoryResultFetcher {
    public:
        using InMemoryResultFetcher::InMemoryResultFetcher;
        void ProccessCurrentLine() override {
            if (++row_ % 4 == 1) {
                RefuseCurrentRow(kUnexpectedColumnCountMessage);
                return;
            }
            InMemoryResultFetcher::ProccessCurrentLine();
        }

    private:
        int row_ = 0;
    };
    ReadWith<RefusingRows>(2);
    constexpr int kRows = 9;
    const auto isRefused = [](int id) { return id % 4 == 1; };
    Rows(kRows);
    BoundIds b;
    BindIds(b);
    for (SQLULEN rowset : {3, 1}) {
        SCOPED_TRACE("row set of " + std::to_string(rowset));
        ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, rowset));
        Run();
        int next = 1;
        for (; next <= kRows; next += static_cast<int>(rowset)) {
            std::fill(std::begin(b.ids), std::end(b.ids), -1);
            const SQLRETURN rc = api::DriverFetch(stmt_);
            ASSERT_EQ(rowset, b.fetched) << "from row " << next;
            std::vector<std::string> records;
            int errors = 0;
            for (SQLULEN r = 0; r < rowset; ++r) {
                const int id = next + static_cast<int>(r);
                EXPECT_EQ(isRefused(id) ? SQL_ROW_ERROR : SQL_ROW_SUCCESS, b.status[r]) << "row " << id;
                EXPECT_EQ(isRefused(id) ? -1 : id, b.ids[r]) << "row " << id;
                if (isRefused(id)) {
                    ++errors;
                    records.push_back("HY000 row " + std::to_string(r + 1) + " column -1");
                }
            }
            EXPECT_EQ(errors == static_cast<int>(rowset) ? SQL_ERROR
                      : errors != 0                      ? SQL_SUCCESS_WITH_INFO
                                                         : SQL_SUCCESS,
                      rc)
                << "from row " << next;
            EXPECT_EQ(records, RowRecords(stmt_)) << "from row " << next;
            const int last = next + static_cast<int>(rowset) - 1;
            EXPECT_EQ(isRefused(last) ? "HY109" : std::to_string(last) + " n" + std::to_string(last), Current())
                << "from row " << next;
        }
        EXPECT_EQ(SQL_NO_DATA, api::DriverFetch(stmt_));
    }
}

// SQLGetData reads the last row of the row set, and nothing (HY109) when that row was refused: also when
// the reader went on to find the end of the rows in the same call (a short last set, where the cells still
// hold the row before the refused one), or lost a block after it. A good row after a refused one is read
// as ever, and after SQL_NO_DATA SQLGetData answers 24000. Every case through SQLFetch, SQLFetchScroll and
// SQLExtendedFetch, one row at a time and in arrays of 3 and 7, nothing bound; blocks of two rows (three
// for the lost block, which follows the first).
TEST_F(StatementFetchTest, NothingIsReadAfterARowSetWhoseLastRowWasRefused) {
    class RefusingRows : public InMemoryResultFetcher {
    public:
        RefusingRows(Statement& statement, const std::vector<QueryColumnInfo>& columns, std::vector<TextRow> rows,
                     size_t blockSize, std::vector<int> refused, bool loseLaterBlocks)
            : InMemoryResultFetcher(statement, columns, std::move(rows), blockSize),
              refused_(std::move(refused)),
              loseLaterBlocks_(loseLaterBlocks) {}
        void ProccessCurrentLine() override {
            if (std::find(refused_.begin(), refused_.end(), ++row_) != refused_.end()) {
                RefuseCurrentRow("Unexpected number of columns.");
                return;
            }
            InMemoryResultFetcher::ProccessCurrentLine();
        }
        void GetNextResultBlock() override {
            if (loseLaterBlocks_) throw SqlException("Block lost.", "08S01", SQL_ERROR);
            InMemoryResultFetcher::GetNextResultBlock();
        }

    private:
        std::vector<int> refused_;
        bool loseLaterBlocks_;
        int row_ = 0;
    };
    const struct Case {
        const char* what;
        int rows;
        std::vector<int> refused;
        int lostAfter;  // the rows of the first block, when the blocks after it are lost; 0: none lost
    } cases[] = {
        {"rows 1-3 good, row 4 refused", 4, {4}, 0},
        {"row 1 good, row 2 refused", 2, {2}, 0},
        {"the last of 21 refused, ending a full set", 21, {21}, 0},
        {"the last two of 5 refused", 5, {4, 5}, 0},
        {"row 4 of 5 refused", 5, {4}, 0},
        {"row 3 refused, then a lost block", 6, {3}, 3},
    };
    enum class Route { kFetch, kFetchScroll, kExtendedFetch };
    const struct {
        const char* what;
        Route route;
    } routes[] = {{"SQLFetch", Route::kFetch},
                  {"SQLFetchScroll", Route::kFetchScroll},
                  {"SQLExtendedFetch", Route::kExtendedFetch}};
    constexpr SQLULEN kMaxSet = 7;
    SQLUSMALLINT status[kMaxSet] = {};
    SQLULEN fetched = 0;
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status));
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched));
    for (const Case& c : cases) {
        Driver::Overrides().SetResultFetcherFactory(
            [this, &c](ResultFetcherKind, QuarryClient&, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>,
                       ConnectionSettings&, QueryContext&,
                       Statement& statement) -> std::unique_ptr<ResultSetFetcherBase> {
                return std::make_unique<RefusingRows>(statement, client_->result.columns, client_->result.rows,
                                                      c.lostAfter != 0 ? static_cast<size_t>(c.lostAfter) : 2,
                                                      c.refused, c.lostAfter != 0);
            });
        Rows(c.rows);
        const int end = c.lostAfter != 0 ? c.lostAfter : c.rows;
        const auto isRefused = [&c](int id) {
            return std::find(c.refused.begin(), c.refused.end(), id) != c.refused.end();
        };
        for (const auto& route : routes) {
            for (const SQLULEN rowset : {1ul, 3ul, kMaxSet}) {
                SCOPED_TRACE(std::string(c.what) + ", " + route.what + ", sets of " + std::to_string(rowset));
                ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, rowset));
                ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ROWSET_SIZE, rowset));
                Run();
                int next = 1;
                for (int calls = 0;; ++calls) {
                    ASSERT_LE(calls, c.rows) << "the fetches never end";
                    std::fill(std::begin(status), std::end(status), static_cast<SQLUSMALLINT>(0xEEEE));
                    fetched = 99;
                    SQLRETURN rc = SQL_ERROR;
                    switch (route.route) {
                        case Route::kFetch: rc = api::DriverFetch(stmt_); break;
                        case Route::kFetchScroll: rc = api::DriverFetchScroll(stmt_, SQL_FETCH_NEXT, 0); break;
                        case Route::kExtendedFetch:
                            rc = api::DriverExtendedFetch(stmt_, SQL_FETCH_NEXT, 0, &fetched, status);
                            break;
                    }
                    if (next > end) {
                        // Past the rows (or the lost block): no row is current.
                        EXPECT_EQ(c.lostAfter != 0 ? SQL_ERROR : SQL_NO_DATA, rc);
                        EXPECT_EQ(0u, fetched);
                        EXPECT_EQ(c.lostAfter != 0 ? "HY109" : "24000", Current());
                        break;
                    }
                    const int last = std::min(next + static_cast<int>(rowset) - 1, end);
                    const bool lostHere = c.lostAfter != 0 && next + static_cast<int>(rowset) - 1 > end;
                    int errors = 0;
                    for (int id = next; id <= last; ++id) {
                        EXPECT_EQ(isRefused(id) ? SQL_ROW_ERROR : SQL_ROW_SUCCESS, status[id - next]) << "row " << id;
                        if (isRefused(id)) ++errors;
                    }
                    ASSERT_EQ(static_cast<SQLULEN>(last - next + 1), fetched) << "from row " << next;
                    const int count = last - next + 1;
                    EXPECT_EQ(errors == count           ? SQL_ERROR
                              : errors != 0 || lostHere ? SQL_SUCCESS_WITH_INFO
                                                        : SQL_SUCCESS,
                              rc)
                        << "from row " << next;
                    EXPECT_EQ(isRefused(last) ? "HY109" : std::to_string(last) + " n" + std::to_string(last), Current())
                        << "after row " << last;
                    next = last + 1;
                }
            }
        }
    }
}

// A reader that runs out of memory while it fills a row leaves cells of that row and of the one before:
// the fetch ends there (the rows before it delivered) and SQLGetData reads nothing of that row (HY109),
// never a value of one row with one of another. The next fetch goes on with the row after it.
TEST_F(StatementFetchTest, ARowLeftHalfFilledIsNeverRead) {
    class RunningOutAtRow2 : public InMemoryResultFetcher {
    public:
        using InMemoryResultFetcher::InMemoryResultFetcher;
        void ProccessCurrentLine() override {
            if (++row_ != 2) return InMemoryResultFetcher::ProccessCurrentLine();
            AssignData(GetCurrentRow()[0], "2", true);
            throw std::bad_alloc();
        }

    private:
        int row_ = 0;
    };
    ReadWith<RunningOutAtRow2>();
    Rows(3);
    SQLULEN fetched = 99;
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched));
    for (SQLULEN rowset : {3, 1}) {
        SCOPED_TRACE("row set of " + std::to_string(rowset));
        ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, rowset));
        Run();
        if (rowset == 3) {
            EXPECT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverFetch(stmt_));
            EXPECT_EQ(1u, fetched);
        } else {
            ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
            EXPECT_EQ("1 n1", Current());
            EXPECT_EQ(SQL_ERROR, api::DriverFetch(stmt_));
        }
        EXPECT_EQ("HY109", Current());
        ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
        EXPECT_EQ("3 n3", Current());
    }
}

// SQL_C_DEFAULT fills every fixed-length column exactly as binding the column's own C type does,
// byte for byte and with the same return codes and records: one row at a time, and in arrays bound
// column-wise (elements one size of that type apart, whatever BufferLength says) and row-wise. The
// decimals, of magnitude 1 and more and with fractions, take the precision and scale that binding
// SQL_C_NUMERIC gives them.
TEST_F(StatementFetchTest, DefaultCTypeStepsByItsSizeInColumnWiseArrays) {
    client_->result.columns = {Column("i", "integer"),
                               Column("b", "bigint"),
                               Column("d", "double"),
                               Column("ym", "interval year to month"),
                               Column("ds", "interval day to second"),
                               Column("s", "smallint"),
                               Column("t", "tinyint"),
                               Column("f", "boolean"),
                               Column("r", "real"),
                               Column("m", "decimal", 10, 2),
                               Column("w", "decimal", 38, 6),
                               Column("dt", "date"),
                               Column("tm", "time"),
                               Column("ts", "timestamp")};
    client_->result.rows = {
        {"1", "-9000000000", "0.5", "1-2", "1 02:03:04.500", "-32768", "127", "true", "1.5", "12.34",
         "-123456789012.345678", "2024-02-29", "23:59:59", "2024-02-29 23:59:59.123456"},
        {"-2", "9000000001", "-1.25", "-3-4", "-5 06:07:08.000", "7", "-128", "false", "-3.25", "-1",
         "12345678901234567890123456789012.5", "1970-01-01", "00:00:00", "1970-01-01 00:00:00"},
        {"3", "7", "1e300", "0-11", "0 00:00:00.001", "0", "0", "true", "1e30", "0.5", "1", "0001-01-01", "12:00:00",
         "2000-01-01 12:34:56.789123456"},
        {"2147483647", "-1", "0", "99-0", "12 23:59:59.999", "32767", "1", "false", "0", "-99999999.99", "-0.000001",
         "9999-12-31", "01:02:03", "9999-12-31 23:59:59.999999"}};
    constexpr SQLULEN kRows = 4;
    // A row of the row-wise arrays: the element, then its indicator at kIndicatorAt.
    constexpr SQLULEN kRowSize = 48;
    constexpr size_t kIndicatorAt = 40;
    struct Bound {
        SQLUSMALLINT number;
        SQLSMALLINT cType;
        SQLLEN size;
    } columns[] = {
        {1, SQL_C_SLONG, sizeof(SQLINTEGER)},
        {2, SQL_C_SBIGINT, sizeof(SQLBIGINT)},
        {3, SQL_C_DOUBLE, sizeof(SQLDOUBLE)},
        {4, SQL_C_INTERVAL_YEAR_TO_MONTH, sizeof(SQL_INTERVAL_STRUCT)},
        {5, SQL_C_INTERVAL_DAY_TO_SECOND, sizeof(SQL_INTERVAL_STRUCT)},
        {6, SQL_C_SHORT, sizeof(SQLSMALLINT)},
        {7, SQL_C_STINYINT, sizeof(SQLSCHAR)},
        {8, SQL_C_BIT, sizeof(SQLCHAR)},
        {9, SQL_C_FLOAT, sizeof(SQLREAL)},
        {10, SQL_C_NUMERIC, sizeof(SQL_NUMERIC_STRUCT)},
        {11, SQL_C_NUMERIC, sizeof(SQL_NUMERIC_STRUCT)},
        {12, SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT)},
        {13, SQL_C_TYPE_TIME, sizeof(SQL_TIME_STRUCT)},
        {14, SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT)},
    };
    enum class Layout { kSingleRows, kColumnWise, kRowWise };
    const auto ard = reinterpret_cast<SQLHDESC>(GetAttr(stmt_, SQL_ATTR_APP_ROW_DESC));
    // What the application sees of one column bound with `cType` and `bufferLength` over an area filled
    // with 0xA5: the area and the indicators after the fetches of all rows, and each fetch's return
    // code and records.
    struct Observed {
        std::vector<unsigned char> bytes;
        std::vector<std::string> results;
    };
    const auto fetch = [&](Layout layout, const Bound& column, SQLSMALLINT cType, SQLLEN bufferLength) {
        Observed observed;
        const bool single = layout == Layout::kSingleRows;
        const bool rowWise = layout == Layout::kRowWise;
        std::vector<unsigned char> area(kRows * kRowSize, 0xA5);
        std::vector<SQLLEN> ind(kRows, -7777);
        SQLLEN* const indicators = rowWise ? reinterpret_cast<SQLLEN*>(area.data() + kIndicatorAt) : ind.data();
        EXPECT_EQ(SQL_SUCCESS, api::DriverUnbindParams(stmt_, SQL_UNBIND));
        EXPECT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, single ? 1 : kRows));
        EXPECT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_BIND_TYPE, rowWise ? kRowSize : SQL_BIND_BY_COLUMN));
        EXPECT_EQ(SQL_SUCCESS,
                  api::DriverBindColumn(stmt_, column.number, cType, area.data(), bufferLength, indicators));
        Run();
        for (SQLULEN fetches = single ? kRows : 1; fetches != 0; --fetches) {
            const SQLRETURN rc = api::DriverFetch(stmt_);
            observed.results.push_back("rc " + std::to_string(rc));
            for (const std::string& record : RowRecords(stmt_)) observed.results.push_back(record);
            observed.bytes.insert(observed.bytes.end(), area.begin(), area.end());
            const auto* const indBytes = reinterpret_cast<const unsigned char*>(ind.data());
            observed.bytes.insert(observed.bytes.end(), indBytes, indBytes + kRows * sizeof(SQLLEN));
            std::fill(area.begin(), area.end(), 0xA5);
        }
        EXPECT_EQ(SQL_NO_DATA, api::DriverFetch(stmt_));
        return observed;
    };
    for (Layout layout : {Layout::kSingleRows, Layout::kColumnWise, Layout::kRowWise}) {
        for (const Bound& column : columns) {
            const std::string where = std::string(layout == Layout::kSingleRows   ? "one row at a time"
                                                  : layout == Layout::kColumnWise ? "column-wise"
                                                                                  : "row-wise") +
                                      ", column " + std::to_string(column.number);
            const Observed explicitType = fetch(layout, column, column.cType, column.size);
            for (const std::string& result : explicitType.results) {
                ASSERT_NE("rc -1", result) << where << ": the explicit type fails";
            }
            // The explicit type's elements lie one size apart, the rest of the area untouched.
            if (layout == Layout::kColumnWise) {
                for (size_t i = kRows * static_cast<size_t>(column.size); i < kRows * kRowSize; ++i) {
                    ASSERT_EQ(0xA5, explicitType.bytes[i]) << where << ", byte " << i;
                }
            }
            for (SQLLEN bufferLength : {SQLLEN{0}, SQLLEN{8}, column.size}) {
                SCOPED_TRACE(where + ", BufferLength " + std::to_string(bufferLength));
                const Observed defaultType = fetch(layout, column, SQL_C_DEFAULT, bufferLength);
                EXPECT_EQ(explicitType.results, defaultType.results);
                EXPECT_EQ(explicitType.bytes, defaultType.bytes);
                // The record keeps what the application bound.
                SQLSMALLINT type = 0;
                SQLLEN octets = 0;
                EXPECT_EQ(SQL_SUCCESS,
                          api::DriverGetDescField(ard, column.number, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr, false));
                EXPECT_EQ(SQL_C_DEFAULT, type);
                EXPECT_EQ(SQL_SUCCESS, api::DriverGetDescField(ard, column.number, SQL_DESC_OCTET_LENGTH, &octets, 0,
                                                               nullptr, false));
                EXPECT_EQ(bufferLength, octets);
            }
        }
    }
    // Some of the values, read as the application reads them.
    const std::vector<unsigned char> ints = fetch(Layout::kColumnWise, columns[0], SQL_C_DEFAULT, 0).bytes;
    SQLINTEGER values[kRows];
    std::memcpy(values, ints.data(), sizeof values);
    EXPECT_EQ(-2, values[1]);
    EXPECT_EQ(2147483647, values[3]);
    const std::vector<unsigned char> months = fetch(Layout::kColumnWise, columns[3], SQL_C_DEFAULT, 8).bytes;
    SQL_INTERVAL_STRUCT intervals[kRows];
    std::memcpy(static_cast<void*>(intervals), months.data(), sizeof intervals);
    EXPECT_EQ(3u, intervals[1].intval.year_month.year);
    EXPECT_EQ(SQL_TRUE, intervals[1].interval_sign);
    EXPECT_EQ(11u, intervals[2].intval.year_month.month);
    // 12.34 and -99999999.99 at precision 38 and scale 0, rounded half away from zero with 01S07.
    const Observed decimals = fetch(Layout::kRowWise, columns[9], SQL_C_DEFAULT, 0);
    EXPECT_EQ(
        (std::vector<std::string>{"rc 1", "01S07 row 1 column 10", "01S07 row 3 column 10", "01S07 row 4 column 10"}),
        decimals.results);
    SQL_NUMERIC_STRUCT first;
    SQL_NUMERIC_STRUCT last;
    std::memcpy(&first, decimals.bytes.data(), sizeof first);
    std::memcpy(&last, decimals.bytes.data() + 3 * kRowSize, sizeof last);
    EXPECT_EQ(38, first.precision);
    EXPECT_EQ(0, first.scale);
    EXPECT_EQ(1, first.sign);
    EXPECT_EQ(12, first.val[0]);
    EXPECT_EQ(0, last.sign);
    EXPECT_EQ(100000000u,
              last.val[0] | last.val[1] << 8 | last.val[2] << 16 | static_cast<unsigned>(last.val[3]) << 24);
    // The timestamp keeps six digits of its fraction.
    const Observed stamps = fetch(Layout::kSingleRows, columns[13], SQL_C_DEFAULT, 0);
    SQL_TIMESTAMP_STRUCT stamp;
    std::memcpy(static_cast<void*>(&stamp), stamps.bytes.data(), sizeof stamp);
    EXPECT_EQ(123456000u, stamp.fraction);
    EXPECT_EQ(29, stamp.day);
}

// A GUID bound column-wise lies one SQLGUID apart, whatever BufferLength says: the driver
// writes no byte past the application's array.
TEST_F(StatementFetchTest, GuidsBoundColumnWiseStepBySqlGuid) {
    client_->result.columns = {Column("g", "varchar")};
    client_->result.rows = {{"01234567-89ab-cdef-0123-456789abcdef"},
                            {"00000000-0000-0000-0000-000000000002"},
                            {"ffffffff-ffff-ffff-ffff-ffffffffffff"},
                            {"10000000-2000-3000-4000-500000000000"}};
    constexpr SQLULEN kRows = 4;
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, kRows));
    for (SQLLEN bufferLength : {SQLLEN{0}, SQLLEN{sizeof(SQLGUID)}, SQLLEN{36}}) {
        SCOPED_TRACE("BufferLength " + std::to_string(bufferLength));
        std::vector<unsigned char> area(kRows * 40, 0xA5);
        SQLLEN ind[kRows] = {};
        ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_GUID, area.data(), bufferLength, ind));
        Run();
        ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
        SQLGUID guids[kRows];
        std::memcpy(static_cast<void*>(guids), area.data(), sizeof guids);
        EXPECT_EQ(0x01234567u, guids[0].Data1);
        EXPECT_EQ(0xcdef, guids[0].Data3);
        EXPECT_EQ(2, guids[1].Data4[7]);
        EXPECT_EQ(0xffffffffu, guids[2].Data1);
        EXPECT_EQ(0x10000000u, guids[3].Data1);
        EXPECT_EQ(0x50, guids[3].Data4[2]);
        for (size_t i = sizeof guids; i < area.size(); ++i) ASSERT_EQ(0xA5, area[i]) << "byte " << i;
        for (SQLLEN length : ind) EXPECT_EQ(SQLLEN{sizeof(SQLGUID)}, length);
    }
}

TEST_F(StatementFetchTest, BindColDefaultTypeAndUnbind) {
    Rows(1);
    Run();
    SQLINTEGER id = 0;
    SQLLEN idInd = 0;
    char name[8] = {};
    SQLLEN nameInd = 0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_DEFAULT, &id, sizeof(id), &idInd));
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 2, SQL_C_CHAR, name, sizeof(name), &nameInd));
    EXPECT_EQ(SQL_ERROR, api::DriverBindColumn(stmt_, 0, SQL_C_CHAR, name, sizeof(name), &nameInd));
    EXPECT_EQ(0, Records(stmt_));
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    EXPECT_EQ(1, id);
    EXPECT_STREQ("n1", name);

    // Unbinding the last column lowers the ARD's count to the highest bound one.
    const auto ard = reinterpret_cast<SQLHDESC>(GetAttr(stmt_, SQL_ATTR_APP_ROW_DESC));
    SQLSMALLINT count = 0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 2, SQL_C_CHAR, nullptr, 0, nullptr));
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
    EXPECT_EQ(1, count);
}

TEST_F(StatementFetchTest, FreeStmtUnbindLeavesTheOldBuffersAlone) {
    Rows(2);
    Run();
    SQLINTEGER id = -7;
    SQLLEN idInd = -7;
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_SLONG, &id, 0, &idInd));
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    EXPECT_EQ(1, id);
    ASSERT_EQ(SQL_SUCCESS, api::DriverUnbindParams(stmt_, SQL_UNBIND));
    const auto ard = reinterpret_cast<SQLHDESC>(GetAttr(stmt_, SQL_ATTR_APP_ROW_DESC));
    SQLSMALLINT count = -1;
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
    EXPECT_EQ(0, count);
    id = -7;
    idInd = -7;
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));  // the second row of the first result
    Run();
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    EXPECT_EQ(-7, id);
    EXPECT_EQ(-7, idInd);
}

TEST_F(StatementFetchTest, DescribeColWithoutResultColumns) {
    SQLCHAR name[8];
    SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    auto describe = [&](SQLUSMALLINT column) {
        return api::DriverDescribeCol<SQLCHAR>(stmt_, column, name, sizeof(name), &length, &type, &size, &digits,
                                               &nullable);
    };
    EXPECT_EQ(SQL_ERROR, describe(1));  // nothing executed yet
    EXPECT_EQ(0, Records(stmt_));
    client_->result.columns = {};
    client_->result.hasRows = false;
    client_->result.statementType = "INSERT";
    client_->result.updateCount = 1;
    Run("INSERT INTO t VALUES (1)");
    EXPECT_EQ(SQL_ERROR, describe(1));
    EXPECT_EQ(0, Records(stmt_));
    client_->result = ScriptedResult();
    Rows(1);
    Run();
    EXPECT_EQ(SQL_SUCCESS, describe(2));
    EXPECT_EQ(SQL_NO_DATA, describe(3));
    EXPECT_EQ(0, Records(stmt_));
}

TEST_F(StatementFetchTest, PiecewiseGetDataOfLongTextAndBinary) {
    const std::string text(25, 'q');
    client_->result.columns = {Column("t", "varchar", 100), Column("b", "varbinary"), Column("i", "integer")};
    client_->result.rows = {{text + "END", "0A0B0C0D0E", "5"}};
    Run("SELECT t, b, i FROM t");
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));

    std::string assembled;
    char piece[11];
    SQLLEN ind = 0;
    SQLRETURN rc;
    int calls = 0;
    while ((rc = api::DriverGetData(stmt_, 1, SQL_C_CHAR, piece, sizeof(piece), &ind)) != SQL_NO_DATA) {
        ASSERT_TRUE(rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) << rc;
        if (rc == SQL_SUCCESS_WITH_INFO) {
            EXPECT_EQ("01004", State(stmt_));
        }
        assembled += piece;
        ASSERT_LT(++calls, 10);
    }
    EXPECT_EQ(text + "END", assembled);
    EXPECT_EQ(3, calls);
    EXPECT_EQ(SQL_NO_DATA, api::DriverGetData(stmt_, 1, SQL_C_CHAR, piece, sizeof(piece), &ind));

    unsigned char bytes[2];
    std::vector<unsigned char> all;
    calls = 0;
    while ((rc = api::DriverGetData(stmt_, 2, SQL_C_BINARY, bytes, sizeof(bytes), &ind)) != SQL_NO_DATA) {
        all.insert(all.end(), bytes, bytes + std::min<SQLLEN>(ind, sizeof(bytes)));
        ASSERT_LT(++calls, 10);
    }
    // The cell holds the bytes the service's hexadecimal pairs name.
    EXPECT_EQ(std::vector<unsigned char>({0x0A, 0x0B, 0x0C, 0x0D, 0x0E}), all);
    EXPECT_EQ(3, calls);

    // Another C type on the same column mid-way is refused; other types are
    // whole on every call.
    ASSERT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverGetData(stmt_, 1, SQL_C_CHAR, piece, sizeof(piece), &ind));
    wchar_t wide[4];
    EXPECT_EQ(SQL_ERROR, api::DriverGetData(stmt_, 1, SQL_C_WCHAR, wide, sizeof(wide), &ind));
    EXPECT_EQ("HY000", State(stmt_));
    SQLINTEGER i = 0;
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(SQL_SUCCESS, api::DriverGetData(stmt_, 3, SQL_C_SLONG, &i, 0, &ind));
        EXPECT_EQ(5, i);
    }
    SQLINTEGER def = 0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetData(stmt_, 3, SQL_C_DEFAULT, &def, sizeof(def), &ind));
    EXPECT_EQ(5, def);
}

// A column of any other type, read into a character buffer through SQLGetData, gives its text in
// parts as a text column does: the first part by the rule of its type (a number, a time or a
// timestamp cut only after its point, else 22003 with nothing written), each later call the next
// characters, the indicator the length of what remains, 01004 while more does, then SQL_NO_DATA.
// A loop that reads while SQLGetData succeeds ends on every value.
TEST_F(StatementFetchTest, GetDataGivesTheTextOfAnyColumnInParts) {
    client_->result.columns = {Column("d", "double"), Column("ts", "timestamp"), Column("w", "double"),
                               Column("i", "integer"), Column("n", "double")};
    client_->result.rows = {{"0.30000000000000004", "2024-01-02 03:04:05.123", "123456.5", "7.5", std::nullopt}};
    Run("SELECT d, ts, w, i, n FROM t");
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    // Each call of a loop that reads column `column` until it answers SQL_NO_DATA or fails (ten calls
    // at most), and of one call after it: "<rc> <text> <indicator>", with the SQLSTATE of a call that
    // warns or fails.
    const auto read = [this](SQLUSMALLINT column, SQLSMALLINT cType, SQLLEN bytes) {
        std::vector<std::string> calls;
        wchar_t buffer[32];
        SQLLEN indicator = -9;
        for (SQLRETURN rc = SQL_SUCCESS; SQL_SUCCEEDED(rc) && calls.size() < 10;) {
            std::memset(buffer, 0, sizeof buffer);
            indicator = -9;
            rc = api::DriverGetData(stmt_, column, cType, buffer, bytes, &indicator);
            std::string text;
            if (cType == SQL_C_CHAR) {
                text = reinterpret_cast<const char*>(buffer);
            } else {
                for (const wchar_t* c = buffer; *c != 0; ++c) text += static_cast<char>(*c);
            }
            std::string call = std::to_string(rc) + " " + text + " " + std::to_string(indicator);
            if (rc == SQL_SUCCESS_WITH_INFO || rc == SQL_ERROR) call += " " + State(stmt_);
            calls.push_back(call);
        }
        calls.push_back("then " + std::to_string(api::DriverGetData(stmt_, column, cType, buffer, bytes, &indicator)));
        return calls;
    };
    const auto w = [](SQLLEN characters) { return characters * static_cast<SQLLEN>(sizeof(wchar_t)); };
    // In pieces of 8 bytes, narrow, and of 8 characters, wide: a C type other than the one a text was
    // given whole in reads it afresh.
    EXPECT_EQ(read(1, SQL_C_CHAR, 8), (std::vector<std::string>{"1 0.30000 19 01004", "1 0000000 12 01004", "0 00004 5",
                                                                "100  -9", "then 100"}));
    EXPECT_EQ(read(1, SQL_C_WCHAR, w(8)), (std::vector<std::string>{"1 0.30000 76 01004", "1 0000000 48 01004",
                                                                    "0 00004 20", "100  -9", "then 100"}));
    // A text that fits is given once; read after it in another type, the value is whole again.
    EXPECT_EQ(read(1, SQL_C_CHAR, 20), (std::vector<std::string>{"0 0.30000000000000004 19", "100  -9", "then 100"}));
    SQLDOUBLE value = 0;
    SQLLEN indicator = 0;
    EXPECT_EQ(SQL_SUCCESS, api::DriverGetData(stmt_, 1, SQL_C_DOUBLE, &value, 0, &indicator));
    EXPECT_EQ(0.30000000000000004, value);
    // Another C type mid-way is refused and the read goes on; another column ends it, and the value is
    // read again from its start.
    char piece[8];
    ASSERT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverGetData(stmt_, 1, SQL_C_CHAR, piece, sizeof piece, &indicator));
    EXPECT_STREQ(piece, "0.30000");
    EXPECT_EQ(SQL_ERROR, api::DriverGetData(stmt_, 1, SQL_C_DOUBLE, &value, 0, &indicator));
    EXPECT_EQ("HY000", State(stmt_));
    ASSERT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverGetData(stmt_, 1, SQL_C_CHAR, piece, sizeof piece, &indicator));
    EXPECT_STREQ(piece, "0000000");
    EXPECT_EQ(12, indicator);
    SQLINTEGER whole = 0;
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverGetData(stmt_, 4, SQL_C_SLONG, &whole, 0, &indicator));
    ASSERT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverGetData(stmt_, 1, SQL_C_CHAR, piece, sizeof piece, &indicator));
    EXPECT_STREQ(piece, "0.30000");
    EXPECT_EQ(19, indicator);
    // A timestamp: the text to its seconds, then the fraction.
    EXPECT_EQ(read(2, SQL_C_CHAR, 20),
              (std::vector<std::string>{"1 2024-01-02 03:04:05 23 01004", "0 .123 4", "100  -9", "then 100"}));
    EXPECT_EQ(read(2, SQL_C_WCHAR, w(20)),
              (std::vector<std::string>{"1 2024-01-02 03:04:05 92 01004", "0 .123 16", "100  -9", "then 100"}));
    // Whole digits that do not fit: 22003 with nothing written, on every call, and nothing begun: the
    // value is then read in another type, or whole into a larger buffer.
    EXPECT_EQ(read(3, SQL_C_CHAR, 4), (std::vector<std::string>{"-1  -9 22003", "then -1"}));
    EXPECT_EQ(SQL_SUCCESS, api::DriverGetData(stmt_, 3, SQL_C_DOUBLE, &value, 0, &indicator));
    EXPECT_EQ(123456.5, value);
    EXPECT_EQ(read(3, SQL_C_WCHAR, w(4)), (std::vector<std::string>{"-1  -9 22003", "then -1"}));
    EXPECT_EQ(read(3, SQL_C_CHAR, 9), (std::vector<std::string>{"0 123456.5 8", "100  -9", "then 100"}));
    // A cell read with a loss gives its kept warning with its whole text, once; NULL once.
    EXPECT_EQ(read(4, SQL_C_CHAR, 8), (std::vector<std::string>{"1 7 1 01S07", "100  -9", "then 100"}));
    EXPECT_EQ(read(5, SQL_C_CHAR, 8), (std::vector<std::string>{"0  -1", "100  -9", "then 100"}));
}

TEST_F(StatementFetchTest, NullValuesAndArdType) {
    client_->result.columns = {Column("d", "decimal", 10, 2), Column("n", "varchar", 5)};
    client_->result.rows = {{"12.34", std::nullopt}};
    Run("SELECT d, n FROM t");
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    char text[8];
    SQLLEN ind = 0;
    EXPECT_EQ(SQL_SUCCESS, api::DriverGetData(stmt_, 2, SQL_C_CHAR, text, sizeof(text), &ind));
    EXPECT_EQ(SQL_NULL_DATA, ind);
    EXPECT_EQ(SQL_NO_DATA, api::DriverGetData(stmt_, 2, SQL_C_CHAR, text, sizeof(text), &ind));

    const auto ard = reinterpret_cast<SQLHDESC>(GetAttr(stmt_, SQL_ATTR_APP_ROW_DESC));
    ASSERT_EQ(SQL_SUCCESS,
              api::DriverSetDescField(ard, 1, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_SLONG), 0, false));
    SQLINTEGER whole = 0;
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, api::DriverGetData(stmt_, 1, SQL_ARD_TYPE, &whole, 0, &ind));
    EXPECT_EQ(12, whole);
}

TEST_F(StatementFetchTest, ExtendedFetchUsesRowsetSize) {
    Rows(5);
    Run();
    SQLINTEGER ids[2] = {};
    SQLLEN ind[2] = {};
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(stmt_, 1, SQL_C_SLONG, ids, 0, ind));
    ASSERT_EQ(SQL_SUCCESS, SetAttr(stmt_, SQL_ROWSET_SIZE, 2));
    SQLULEN fetched = 0;
    SQLUSMALLINT status[2] = {};
    ASSERT_EQ(SQL_SUCCESS, api::DriverExtendedFetch(stmt_, SQL_FETCH_NEXT, 0, &fetched, status));
    EXPECT_EQ(2u, fetched);
    EXPECT_EQ(2, ids[1]);
}

// No route stores a row-set size of 0 (each answers HY024); should one reach a fetch all the same,
// here written into the stores past their guards, the fetch answers HY024 rather than SQL_NO_DATA
// (an end of the result no row was read from) and consumes nothing: with the size restored the
// next fetch delivers the first row. A row set cut to 0 by SQL_ATTR_MAX_ROWS is the end of the
// result, SQL_NO_DATA (MaxRowsLimitsEachResult).
TEST_F(StatementFetchTest, AFetchOverARowSetSizeOfZeroIsRefused) {
    const struct Route {
        const char* name;
        // Stores the size on the route's own field (0, or 1 to restore it).
        std::function<void(Statement&, unsigned long)> store;
        std::function<SQLRETURN(SQLHSTMT, SQLULEN*)> fetch;
    } routes[] = {
        {"SQLFetch, ARD SQL_DESC_ARRAY_SIZE",
         [](Statement& s, unsigned long size) {
             s.GetDescriptor(SQL_ATTR_APP_ROW_DESC)->GetHeader().SetAttribute(SQL_DESC_ARRAY_SIZE, size);
         },
         [this](SQLHSTMT stmt, SQLULEN* fetched) {
             EXPECT_EQ(SQL_SUCCESS, SetAttrPtr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, fetched));
             return api::DriverFetch(stmt);
         }},
        {"SQLExtendedFetch, SQL_ROWSET_SIZE",
         [](Statement& s, unsigned long size) { s.GetStatementAttributes().SetAttribute(SQL_ROWSET_SIZE, size); },
         [](SQLHSTMT stmt, SQLULEN* fetched) {
             return api::DriverExtendedFetch(stmt, SQL_FETCH_NEXT, 0, fetched, nullptr);
         }},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        Rows(3);
        Run();
        route.store(Stmt(stmt_), 0);
        SQLULEN fetched = 99;
        EXPECT_EQ(SQL_ERROR, route.fetch(stmt_, &fetched));
        EXPECT_EQ("HY024", State(stmt_));
        EXPECT_EQ(99u, fetched);
        route.store(Stmt(stmt_), 1);
        ASSERT_EQ(SQL_SUCCESS, route.fetch(stmt_, &fetched)) << State(stmt_);
        EXPECT_EQ(1u, fetched);
        EXPECT_EQ("1 n1", Current());
    }
}

TEST_F(StatementFetchTest, DescribeColAndColAttribute) {
    client_->result.columns = {Column("abcdef", "integer"), Column("ts", "timestamp", 0, 9)};
    client_->result.rows = {};
    Run("SELECT abcdef, ts FROM t");
    SQLCHAR name[4];
    SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO,
              api::DriverDescribeCol<SQLCHAR>(stmt_, 1, name, sizeof(name), &length, &type, &size, &digits, &nullable));
    EXPECT_STREQ("abc", reinterpret_cast<char*>(name));
    EXPECT_EQ(6, length);
    EXPECT_EQ(SQL_INTEGER, type);
    EXPECT_EQ(SQL_NULLABLE, nullable);
    SQLWCHAR wide[8];
    ASSERT_EQ(SQL_SUCCESS,
              api::DriverDescribeCol<SQLWCHAR>(stmt_, 2, wide, 8, &length, &type, &size, &digits, &nullable));
    EXPECT_EQ(std::wstring(L"ts"), std::wstring(wide));
    EXPECT_EQ(SQL_TYPE_TIMESTAMP, type);
    EXPECT_EQ(3, digits);
    EXPECT_EQ(SQL_NO_DATA,
              api::DriverDescribeCol<SQLCHAR>(stmt_, 3, name, sizeof(name), &length, &type, &size, &digits, &nullable));

    SQLLEN numeric = 0;
    char text[32];
    SQLSMALLINT textLength = 0;
    ASSERT_EQ(SQL_SUCCESS,
              api::DriverColAttribute(stmt_, 2, SQL_DESC_TYPE_NAME, text, sizeof(text), &textLength, &numeric, false));
    EXPECT_STREQ("timestamp", text);
    ASSERT_EQ(SQL_SUCCESS,
              api::DriverColAttribute(stmt_, 1, SQL_DESC_SEARCHABLE, nullptr, 0, nullptr, &numeric, false));
    EXPECT_EQ(SQL_PRED_BASIC, numeric);
    EXPECT_EQ(SQL_ERROR, api::DriverColAttribute(stmt_, 3, SQL_DESC_TYPE, nullptr, 0, nullptr, &numeric, false));
    EXPECT_EQ("07009", State(stmt_));
    conn_->GetConnectionSettings().SetOdbcVersion(SQL_OV_ODBC2);
    EXPECT_EQ(SQL_ERROR, api::DriverColAttribute(stmt_, 3, SQL_DESC_TYPE, nullptr, 0, nullptr, &numeric, false));
    EXPECT_EQ("S1002", State(stmt_));
    ASSERT_EQ(SQL_SUCCESS, api::DriverColAttribute(stmt_, 0, SQL_COLUMN_COUNT, nullptr, 0, nullptr, &numeric, false));
    EXPECT_EQ(2, numeric);
}

// A program sizes its text buffer by the column: the display size plus one for the text of any
// column, narrow or wide (as many characters), and for a character or decimal column the octet
// length plus a terminator as well. The longest text the driver writes for a value of each type it
// reports, from the service's text of an extreme value, reads whole into each of them.
TEST_F(StatementFetchTest, TheLongestTextOfEachTypeFitsTheSizesItsColumnAnnounces) {
    const std::string hexOfLongest = [] {
        std::string text;
        for (int i = 0; i < 32767; ++i) text += i == 0 ? "ff" : " ff";
        return text;
    }();
    std::string accentedString;
    for (int i = 0; i < 255; ++i) accentedString += "é";
    const struct Case {
        const char* type;
        int32_t precision;
        int32_t scale;
        std::vector<std::string> texts;  // the service's texts of the column's longest values
        // SQL_DESC_OCTET_LENGTH: the bytes of a narrow text (kNarrow), of a narrow and of a wide
        // one (kText), or of a value of another C type (kOther)
        enum { kOther, kNarrow, kText } octetsHold;
    } cases[] = {
        {"boolean", 0, 0, {"false", "true"}, Case::kOther},
        {"tinyint", 3, 0, {"-128"}, Case::kOther},
        {"smallint", 5, 0, {"-32768"}, Case::kOther},
        {"integer", 10, 0, {"-2147483648"}, Case::kOther},
        {"bigint", 19, 0, {"-9223372036854775808"}, Case::kOther},
        {"real", 9, 0, {"-1.23456795e-20", "-0.000123456789", "-16777216", "-3.4028235e+38"}, Case::kOther},
        {"double", 17, 0, {"-2.2250738585072014e-308", "-0.00012345678901234567", "-999999999999999.9"}, Case::kOther},
        {"decimal", 38, 0, {"-99999999999999999999999999999999999999"}, Case::kNarrow},
        {"decimal", 10, 2, {"-99999999.99", "-0.01"}, Case::kNarrow},
        {"decimal", 4, 4, {"-0.0025", "-0.9999"}, Case::kNarrow},
        {"decimal", 10, 10, {"-0.0000000001"}, Case::kNarrow},
        {"decimal", 38, 38, {"-0.12345678901234567890123456789012345678"}, Case::kNarrow},
        {"date", 0, 0, {"2024-02-29", "9999-12-31"}, Case::kOther},
        {"time", 0, 0, {"23:59:59.999999999", "23:59:59.123"}, Case::kOther},
        {"timestamp", 0, 3, {"2024-02-29 23:59:59.123456789", "9999-12-31 23:59:59.999"}, Case::kOther},
        {"interval year to month", 0, 0, {"-4294967295-11"}, Case::kOther},
        {"interval day to second", 0, 0, {"-4294967295 23:59:59.999999999"}, Case::kOther},
        {"varchar", 6, 0, {"Müller", "城市城市城市", "😀😀😀😀😀😀"}, Case::kText},
        {"char", 6, 0, {"Straße"}, Case::kText},
        {"varchar", 2147483647, 0, {accentedString}, Case::kText},  // a string column
        {"time with time zone", 0, 0, {"23:59:59.999999999 +14:00"}, Case::kText},
        {"varbinary", 0, 0, {hexOfLongest}, Case::kOther},
        {"binary", 4, 0, {"de ad be ef"}, Case::kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")");
        client_->result.columns = {Column("v", c.type, c.precision, c.scale)};
        client_->result.rows.clear();
        for (const std::string& text : c.texts) client_->result.rows.push_back({text});
        Run("SELECT v FROM t");
        SQLLEN display = 0;
        SQLLEN octets = 0;
        ASSERT_EQ(SQL_SUCCESS,
                  api::DriverColAttribute(stmt_, 1, SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr, &display, false));
        ASSERT_EQ(SQL_SUCCESS,
                  api::DriverColAttribute(stmt_, 1, SQL_DESC_OCTET_LENGTH, nullptr, 0, nullptr, &octets, false));
        const auto wide = [](SQLLEN characters) { return characters * static_cast<SQLLEN>(sizeof(SQLWCHAR)); };
        struct Read {
            const char* what;
            SQLSMALLINT cType;
            SQLLEN bufferLength;
        };
        std::vector<Read> reads = {{"display size plus one", SQL_C_CHAR, display + 1},
                                   {"display size plus one, wide", SQL_C_WCHAR, wide(display + 1)}};
        if (c.octetsHold != Case::kOther) reads.push_back({"octet length plus one", SQL_C_CHAR, octets + 1});
        if (c.octetsHold == Case::kText)
            reads.push_back({"octet length plus one, wide", SQL_C_WCHAR, octets + wide(1)});
        for (const Read& r : reads) {
            SCOPED_TRACE(std::string(r.what) + ": " + std::to_string(r.bufferLength) + " bytes");
            Run("SELECT v FROM t");
            for (const std::string& text : c.texts) {
                ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_)) << State(stmt_);
                std::vector<char> buffer(static_cast<size_t>(r.bufferLength), 'x');
                SQLLEN indicator = 0;
                const SQLRETURN rc = api::DriverGetData(stmt_, 1, r.cType, buffer.data(), r.bufferLength, &indicator);
                // A warning of the text itself (01S07 of a fraction the cell dropped) is no cut.
                EXPECT_TRUE(rc == SQL_SUCCESS || (rc == SQL_SUCCESS_WITH_INFO && State(stmt_) == "01S07"))
                    << (text.size() > 64 ? text.substr(0, 64) + "..." : text) << ": rc " << rc << " " << State(stmt_)
                    << ", indicator " << indicator;
            }
        }
    }
}

TEST_F(StatementFetchTest, TypeInfoResultIsFetchable) {
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetTypeInfo(stmt_, SQL_ALL_TYPES));
    SQLSMALLINT columns = 0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverNumResultCols(stmt_, &columns));
    EXPECT_EQ(19, columns);
    int rows = 0;
    char typeName[64];
    SQLLEN ind = 0;
    while (api::DriverFetch(stmt_) == SQL_SUCCESS) {
        ASSERT_EQ(SQL_SUCCESS, api::DriverGetData(stmt_, 1, SQL_C_CHAR, typeName, sizeof(typeName), &ind));
        ++rows;
    }
    EXPECT_GT(rows, 10);
    // The catalog routing refuses functions whose reader is missing.
    SQLCHAR percent[] = "%";
    SQLCHAR empty[] = "";
    api::DriverCloseCursor(stmt_);
    EXPECT_EQ(SQL_ERROR,
              api::DriverGetTables<SQLCHAR>(stmt_, percent, SQL_NTS, empty, SQL_NTS, empty, SQL_NTS, nullptr, 0));
    EXPECT_EQ("HYC00", State(stmt_));
}

TEST_F(StatementFetchTest, CatalogRoutingInstallsTheChosenReader) {
    // Every reader is stood in for by the type-information result; the
    // routing records which one was asked for.
    std::vector<CatalogFetcherKind> asked;
    Driver::Overrides().SetCatalogFetcherFactory(
        [&asked](CatalogFetcherKind kind, QuarryClient&, const ConnectionSettings& settings, QueryContext&,
                 const MetadataParameters&, Statement&) -> std::unique_ptr<MetadataFetcher> {
            // A reader that fails while it builds its result.
            if (kind == CatalogFetcherKind::Statistics) {
                throw SqlException("Optional feature not implemented", "HYC00", SQL_ERROR);
            }
            asked.push_back(kind);
            MetadataParameters parameters;
            parameters.dataType = SQL_INTEGER;
            return std::make_unique<TypeInfoFetcher>(settings, parameters);
        });
    SQLCHAR percent[] = "%";
    SQLCHAR empty[] = "";
    SQLCHAR open[] = "(";
    ASSERT_EQ(SQL_SUCCESS,
              api::DriverGetTables<SQLCHAR>(stmt_, percent, SQL_NTS, empty, SQL_NTS, empty, SQL_NTS, nullptr, 0));
    EXPECT_EQ(SQL_ERROR, api::DriverGetTables<SQLCHAR>(stmt_, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ("24000", State(stmt_));
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetPrimaryKeys<SQLCHAR>(stmt_, nullptr, 0, nullptr, 0, percent, SQL_NTS));
    // Names are matched for themselves: regular-expression characters are no error.
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetForeignKeys<SQLCHAR>(stmt_, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                                              nullptr, 0, open, SQL_NTS));
    // A catalog call that fails (its reader throws) keeps the previous result open.
    EXPECT_EQ(SQL_ERROR, api::DriverGetStatistics<SQLCHAR>(stmt_, nullptr, 0, nullptr, 0, open, SQL_NTS, 0, 0));
    EXPECT_EQ("HYC00", State(stmt_));
    EXPECT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    api::DriverCloseCursor(stmt_);
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetTables<SQLCHAR>(stmt_, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));

    SQLHSTMT fresh = NewStatement();
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetColumns<SQLCHAR>(fresh, nullptr, 0, nullptr, 0, percent, SQL_NTS, nullptr, 0));
    SQLSMALLINT columns = 0;
    EXPECT_EQ(SQL_SUCCESS, api::DriverNumResultCols(fresh, &columns));
    EXPECT_EQ(19, columns);
    EXPECT_EQ((std::vector<CatalogFetcherKind>{CatalogFetcherKind::Catalogs, CatalogFetcherKind::PrimaryKeys,
                                               CatalogFetcherKind::ForeignKeys, CatalogFetcherKind::Tables,
                                               CatalogFetcherKind::Columns}),
              asked);
    Driver::Overrides().SetCatalogFetcherFactory(nullptr);
}

TEST(TablesRouting, ChoosesTheListByTheArgumentsAsReceived) {
    struct Case {
        const char* catalog;
        const char* schema;
        const char* table;
        const char* type;
        TablesFetcherKind kind;
    };
    const Case cases[] = {
        {"%", "", "", "TABLE", TablesFetcherKind::Catalogs}, {"%", "", "", "%", TablesFetcherKind::Catalogs},
        {"", "%", "", "", TablesFetcherKind::Schemas},       {"", "", "", "%", TablesFetcherKind::TableTypes},
        {"%", "%", "", "", TablesFetcherKind::Tables},       {"", "", "", "TABLE", TablesFetcherKind::Tables},
        {"%%", "", "", "", TablesFetcherKind::Tables},       {"%", "%", "%", "%", TablesFetcherKind::Tables},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.kind, ChooseTablesFetcher(c.catalog, c.schema, c.table, c.type))
            << c.catalog << "|" << c.schema << "|" << c.table << "|" << c.type;
    }
}

}  // namespace
}  // namespace quarry_test
