// The row-set size through iODBC and the production driver against the local Quarry service
// (tests/fakes/quarry_service.py): no route leaves a statement fetching over a row set of no rows,
// which every fetch would answer SQL_NO_DATA as if the result were empty, and SQL_ROWSET_SIZE is
// kept as the application gave it. Also what SQLCopyDesc, one of those routes, leaves on its
// target's diagnostics.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

using QuarryTest::LocalQuarryService;

constexpr SQLULEN kSize = 7;
const char* const kTwentyRows = "SELECT ROWS 20 COLS 1";

class RowSetSize : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new LocalQuarryService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override {
        DefaultIni();
        // Pages only: no result file is written, so no object store is needed.
        const std::string text =
            quarry_e2e::ServiceConnectionString(service_->Endpoint(), service_->Endpoint(), "GetQueryResults", "");
        SQLCHAR out[1024];
        SQLSMALLINT outLength = 0;
        ASSERT_EQ(SQLDriverConnect(handles_.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, out, sizeof(out), &outLength,
                                   SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    }

    SQLHSTMT NewStatement() {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles_.dbc, &stmt), SQL_SUCCESS);
        return stmt;
    }
    SQLHDESC NewDescriptor() {
        SQLHDESC desc = SQL_NULL_HDESC;
        EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, handles_.dbc, &desc), SQL_SUCCESS);
        return desc;
    }

    static LocalQuarryService* service_;
    Handles handles_;
};

LocalQuarryService* RowSetSize::service_ = nullptr;

SQLHDESC DescriptorOf(SQLHSTMT stmt, SQLINTEGER which) {
    SQLHDESC desc = SQL_NULL_HDESC;
    EXPECT_EQ(SQLGetStmtAttr(stmt, which, &desc, 0, nullptr), SQL_SUCCESS);
    return desc;
}

SQLULEN ArraySize(SQLHDESC desc) {
    SQLULEN size = 0;
    EXPECT_EQ(SQLGetDescField(desc, 0, SQL_DESC_ARRAY_SIZE, &size, 0, nullptr), SQL_SUCCESS);
    return size;
}

// Every record of the handle, each "<state> <message>", joined with " | ".
std::string AllRecords(SQLSMALLINT type, SQLHANDLE handle) {
    std::string text;
    for (const Diag& record : Diagnostics(type, handle)) {
        text += (text.empty() ? "" : " | ") + record.state + " " + record.message;
    }
    return text;
}

// Leaves a record on a descriptor (SQLGetDescField of no such field: HY091), so that a later call
// shows whether it cleared the descriptor's records.
void LeaveARecord(SQLHDESC desc) {
    SQLINTEGER value = 0;
    EXPECT_EQ(SQLGetDescField(desc, 0, 9999, &value, sizeof(value), nullptr), SQL_ERROR);
    EXPECT_EQ(FirstState(SQL_HANDLE_DESC, desc), "HY091");
}

// A route's answer: its return code and the first record of the handle that got the call; for
// SQLCopyDesc, which an application reads on its target, also every record of the target.
struct Answer {
    SQLRETURN rc;
    std::string record;
    const char* target = nullptr;
    std::string targetRecords;
};

// The handles a route works with: `stmt` fetches afterwards with a row-set size of kSize set
// beforehand, `other` is a second statement of the connection, `desc` a descriptor the
// application allocated. Each route sets what it needs, notes `stmt`'s ARD in `ardBefore` and
// then tries to give `stmt` a row-set size of 0.
struct Scene {
    SQLHSTMT stmt;
    SQLHSTMT other;
    SQLHDESC desc;
    SQLHDESC ardBefore = SQL_NULL_HDESC;
};

// Fails the test and answers a marker when a preparing call does not succeed.
bool Prepared(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    if (rc == SQL_SUCCESS) return true;
    ADD_FAILURE() << what << ": " << rc << " " << FirstRecord(type, handle);
    return false;
}

// Makes `desc`, with a size of kSize, `stmt`'s ARD and `apdOf`'s APD, and notes `stmt`'s ARD.
bool ExplicitArdAlsoApd(Scene& s, SQLHSTMT apdOf) {
    if (!Prepared(SQLSetDescField(s.desc, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)kSize, 0), SQL_HANDLE_DESC, s.desc,
                  "explicit descriptor's size") ||
        !Prepared(SQLSetStmtAttr(s.stmt, SQL_ATTR_APP_ROW_DESC, s.desc, 0), SQL_HANDLE_STMT, s.stmt, "explicit ARD") ||
        !Prepared(SQLSetStmtAttr(apdOf, SQL_ATTR_APP_PARAM_DESC, s.desc, 0), SQL_HANDLE_STMT, apdOf,
                  "the same descriptor as APD")) {
        return false;
    }
    s.ardBefore = DescriptorOf(s.stmt, SQL_ATTR_APP_ROW_DESC);
    return true;
}

// SQLCopyDesc and SQL_ATTR_APP_ROW_DESC can bring an array size of 0, which an APD may hold, into
// a statement's ARD, and a descriptor that is one statement's ARD may be another's APD, or its
// own, whose size SQLSetDescField and SQL_ATTR_PARAMSET_SIZE set: each route is refused with HY024
// and leaves the statement its ARD and row-set size, so that the next fetch delivers a full row
// set. The APD keeps accepting 0.
TEST_F(RowSetSize, NoRouteGivesAStatementARowSetOfNoRows) {
    const struct Route {
        const char* name;
        Answer (*attempt)(Scene& s);
    } routes[] = {
        {"SQLCopyDesc from an APD of size 0 onto the implicit ARD",
         [](Scene& s) {
             const SQLHDESC apd = DescriptorOf(s.stmt, SQL_ATTR_APP_PARAM_DESC);
             if (!Prepared(SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)0, 0), SQL_HANDLE_STMT, s.stmt,
                           "SQL_ATTR_PARAMSET_SIZE 0")) {
                 return Answer{-100, ""};
             }
             s.ardBefore = DescriptorOf(s.stmt, SQL_ATTR_APP_ROW_DESC);
             LeaveARecord(s.ardBefore);
             const SQLRETURN rc = SQLCopyDesc(apd, s.ardBefore);
             // The copy's records go to its source and to its target.
             return Answer{rc, FirstRecord(SQL_HANDLE_DESC, apd), "the implicit ARD",
                           AllRecords(SQL_HANDLE_DESC, s.ardBefore)};
         }},
        {"SQLCopyDesc from an APD of size 0 onto an explicit ARD",
         [](Scene& s) {
             const SQLHDESC apd = DescriptorOf(s.other, SQL_ATTR_APP_PARAM_DESC);
             if (!Prepared(SQLSetDescField(s.desc, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)kSize, 0), SQL_HANDLE_DESC,
                           s.desc, "explicit descriptor's size") ||
                 !Prepared(SQLSetStmtAttr(s.stmt, SQL_ATTR_APP_ROW_DESC, s.desc, 0), SQL_HANDLE_STMT, s.stmt,
                           "explicit ARD") ||
                 !Prepared(SQLSetDescField(apd, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)0, 0), SQL_HANDLE_DESC, apd,
                           "APD size 0")) {
                 return Answer{-100, ""};
             }
             s.ardBefore = DescriptorOf(s.stmt, SQL_ATTR_APP_ROW_DESC);
             LeaveARecord(s.desc);
             const SQLRETURN rc = SQLCopyDesc(apd, s.desc);
             return Answer{rc, FirstRecord(SQL_HANDLE_DESC, apd), "the explicit ARD",
                           AllRecords(SQL_HANDLE_DESC, s.desc)};
         }},
        {"SQL_ATTR_APP_ROW_DESC of another statement's APD of size 0",
         [](Scene& s) {
             if (!Prepared(SQLSetStmtAttr(s.other, SQL_ATTR_APP_PARAM_DESC, s.desc, 0), SQL_HANDLE_STMT, s.other,
                           "explicit APD") ||
                 !Prepared(SQLSetDescField(s.desc, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)0, 0), SQL_HANDLE_DESC, s.desc,
                           "APD size 0")) {
                 return Answer{-100, ""};
             }
             EXPECT_EQ(ArraySize(s.desc), 0u);
             s.ardBefore = DescriptorOf(s.stmt, SQL_ATTR_APP_ROW_DESC);
             const SQLRETURN rc = SQLSetStmtAttr(s.stmt, SQL_ATTR_APP_ROW_DESC, s.desc, 0);
             return Answer{rc, FirstRecord(SQL_HANDLE_STMT, s.stmt)};
         }},
        {"SQLSetDescField 0 on this statement's ARD that is another statement's APD",
         [](Scene& s) {
             if (!ExplicitArdAlsoApd(s, s.other)) return Answer{-100, ""};
             const SQLRETURN rc = SQLSetDescField(s.desc, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)0, 0);
             return Answer{rc, FirstRecord(SQL_HANDLE_DESC, s.desc)};
         }},
        {"SQL_ATTR_PARAMSET_SIZE 0 on another statement whose APD is this statement's ARD",
         [](Scene& s) {
             if (!ExplicitArdAlsoApd(s, s.other)) return Answer{-100, ""};
             const SQLRETURN rc = SQLSetStmtAttr(s.other, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)0, 0);
             return Answer{rc, FirstRecord(SQL_HANDLE_STMT, s.other)};
         }},
        {"SQL_ATTR_PARAMSET_SIZE 0 on this statement, whose APD is its own ARD",
         [](Scene& s) {
             if (!ExplicitArdAlsoApd(s, s.stmt)) return Answer{-100, ""};
             const SQLRETURN rc = SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)0, 0);
             return Answer{rc, FirstRecord(SQL_HANDLE_STMT, s.stmt)};
         }},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        Scene scene{NewStatement(), NewStatement(), NewDescriptor()};
        ASSERT_EQ(SQLSetStmtAttr(scene.stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)kSize, 0), SQL_SUCCESS);
        const Answer answer = route.attempt(scene);
        EXPECT_EQ(answer.rc, SQL_ERROR);
        EXPECT_EQ(answer.record, "HY024 Invalid attribute value");
        if (answer.target != nullptr) {
            // Only the refusal: the records of earlier calls are gone.
            EXPECT_EQ(answer.targetRecords, "HY024 Invalid attribute value") << answer.target;
        }

        // The ARD in place before the refused call, with its size.
        EXPECT_EQ(DescriptorOf(scene.stmt, SQL_ATTR_APP_ROW_DESC), scene.ardBefore);
        SQLULEN size = 0;
        ASSERT_EQ(SQLGetStmtAttr(scene.stmt, SQL_ATTR_ROW_ARRAY_SIZE, &size, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(size, kSize);
        EXPECT_EQ(ArraySize(scene.ardBefore), kSize);

        // A full row set of the 20 rows.
        char cells[kSize][16] = {};
        SQLLEN lengths[kSize] = {};
        SQLUSMALLINT status[kSize] = {};
        SQLULEN fetched = 0;
        ASSERT_EQ(SQLSetStmtAttr(scene.stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(scene.stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLExecDirect(scene.stmt, (SQLCHAR*)kTwentyRows, SQL_NTS), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_STMT, scene.stmt);
        ASSERT_EQ(SQLBindCol(scene.stmt, 1, SQL_C_CHAR, cells, sizeof(cells[0]), lengths), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_STMT, scene.stmt);
        const SQLRETURN fetch = SQLFetch(scene.stmt);
        EXPECT_EQ(fetch, SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, scene.stmt);
        EXPECT_EQ(fetched, kSize);
        for (SQLULEN r = 0; r < kSize && fetch == SQL_SUCCESS; ++r) {
            EXPECT_EQ(status[r], SQL_ROW_SUCCESS) << r;
            EXPECT_EQ(std::string(cells[r]), "r" + std::to_string(r + 1) + "c1");
        }

        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, scene.stmt), SQL_SUCCESS);
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, scene.other), SQL_SUCCESS);
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, scene.desc), SQL_SUCCESS);
    }
}

// A descriptor holds a row-set size while some statement holds it as its ARD, whatever another
// statement made it before or since; once none does (one took its implicit ARD back, one was freed,
// one took another explicit ARD) it takes 0 again on every route that sets its size, whether the
// statement that made it its APD did so before the ARDs or after them.
TEST_F(RowSetSize, ADescriptorTakesZeroOnceNoStatementHoldsItAsItsARD) {
    struct Holders {
        SQLHSTMT switching;
        SQLHSTMT freed;
        SQLHSTMT swapping;
        SQLHDESC next;                      // the explicit ARD `swapping` takes
        SQLHSTMT writer;                    // holds `desc` as its APD
        SQLHDESC desc;                      // the descriptor they share
        SQLHDESC zeroApd = SQL_NULL_HDESC;  // `writer`'s implicit APD, of size 0
    };
    // Each route gives `desc` a size of 0 and answers the record where the application reads it.
    const struct Route {
        const char* name;
        Answer (*setZero)(const Holders&);
    } routes[] = {
        {"SQLSetDescField",
         [](const Holders& h) {
             const SQLRETURN rc = SQLSetDescField(h.desc, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)0, 0);
             return Answer{rc, FirstRecord(SQL_HANDLE_DESC, h.desc)};
         }},
        {"SQL_ATTR_PARAMSET_SIZE on the statement whose APD it is",
         [](const Holders& h) {
             const SQLRETURN rc = SQLSetStmtAttr(h.writer, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)0, 0);
             return Answer{rc, FirstRecord(SQL_HANDLE_STMT, h.writer)};
         }},
        {"SQLCopyDesc from an APD of size 0",
         [](const Holders& h) {
             const SQLRETURN rc = SQLCopyDesc(h.zeroApd, h.desc);
             return Answer{rc, FirstRecord(SQL_HANDLE_DESC, h.desc)};
         }},
    };
    const struct Step {
        const char* what;
        SQLRETURN (*giveUp)(Holders&);
        bool held;
    } steps[] = {
        {"three statements' ARD", nullptr, true},
        {"one took its implicit ARD back",
         [](Holders& h) { return SQLSetStmtAttr(h.switching, SQL_ATTR_APP_ROW_DESC, SQL_NULL_HDESC, 0); }, true},
        {"one was freed", [](Holders& h) { return SQLFreeHandle(SQL_HANDLE_STMT, h.freed); }, true},
        {"the last took another explicit ARD",
         [](Holders& h) { return SQLSetStmtAttr(h.swapping, SQL_ATTR_APP_ROW_DESC, h.next, 0); }, false},
    };
    for (const bool apdFirst : {false, true}) {
        SCOPED_TRACE(apdFirst ? "made an APD before the ARDs" : "made an APD after the ARDs");
        Holders h{NewStatement(), NewStatement(), NewStatement(), NewDescriptor(), NewStatement(), NewDescriptor()};
        ASSERT_EQ(SQLSetStmtAttr(h.writer, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)0, 0), SQL_SUCCESS);
        h.zeroApd = DescriptorOf(h.writer, SQL_ATTR_APP_PARAM_DESC);
        if (apdFirst) {
            ASSERT_EQ(SQLSetStmtAttr(h.writer, SQL_ATTR_APP_PARAM_DESC, h.desc, 0), SQL_SUCCESS);
        }
        for (const SQLHSTMT holder : {h.switching, h.freed, h.swapping}) {
            ASSERT_EQ(SQLSetStmtAttr(holder, SQL_ATTR_APP_ROW_DESC, h.desc, 0), SQL_SUCCESS);
        }
        if (!apdFirst) {
            ASSERT_EQ(SQLSetStmtAttr(h.writer, SQL_ATTR_APP_PARAM_DESC, h.desc, 0), SQL_SUCCESS);
        }
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            if (step.giveUp != nullptr) {
                ASSERT_EQ(step.giveUp(h), SQL_SUCCESS);
            }
            for (const Route& route : routes) {
                SCOPED_TRACE(route.name);
                ASSERT_EQ(SQLSetDescField(h.desc, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)kSize, 0), SQL_SUCCESS);
                const Answer answer = route.setZero(h);
                EXPECT_EQ(answer.rc, step.held ? SQL_ERROR : SQL_SUCCESS);
                EXPECT_EQ(answer.record, step.held ? "HY024 Invalid attribute value" : "<none>");
                EXPECT_EQ(ArraySize(h.desc), step.held ? kSize : 0u);
            }
        }
        // The descriptor taken in its place now holds the row-set size.
        EXPECT_EQ(SQLSetDescField(h.next, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)0, 0), SQL_ERROR);
        EXPECT_EQ(FirstRecord(SQL_HANDLE_DESC, h.next), "HY024 Invalid attribute value");
        for (const SQLHSTMT stmt : {h.switching, h.swapping, h.writer}) {
            EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
        }
        for (const SQLHDESC d : {h.desc, h.next}) {
            EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, d), SQL_SUCCESS);
        }
    }
}

// SQLCopyDesc's diagnostics, which applications read on its target: the suite's connection, no
// query.
class CopyDesc : public RowSetSize {};

// After every copy its target holds the copy's own records and none of an earlier call: none after
// a copy that succeeds, exactly the refusal after one that is refused (one record when the target
// is the source). The source, where the call is made, holds the same.
TEST_F(CopyDesc, TheTargetHoldsOnlyTheCopysOwnRecords) {
    struct Pair {
        SQLHDESC source;
        SQLHDESC target;
    };
    const struct Case {
        const char* name;
        Pair (*handles)(SQLHSTMT stmt, SQLHDESC desc);  // `desc`: one the application allocated
        SQLRETURN rc;
        std::string records;
    } cases[] = {
        {"an APD onto a descriptor the application allocated",
         [](SQLHSTMT stmt, SQLHDESC desc) {
             return Pair{DescriptorOf(stmt, SQL_ATTR_APP_PARAM_DESC), desc};
         },
         SQL_SUCCESS, ""},
        {"an APD of size 0 onto the ARD",
         [](SQLHSTMT stmt, SQLHDESC) {
             EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)0, 0), SQL_SUCCESS);
             return Pair{DescriptorOf(stmt, SQL_ATTR_APP_PARAM_DESC), DescriptorOf(stmt, SQL_ATTR_APP_ROW_DESC)};
         },
         SQL_ERROR, "HY024 Invalid attribute value"},
        {"a descriptor onto the IRD",
         [](SQLHSTMT stmt, SQLHDESC desc) {
             return Pair{desc, DescriptorOf(stmt, SQL_ATTR_IMP_ROW_DESC)};
         },
         SQL_ERROR, "HY016 Cannot modify an implementation row descriptor"},
        {"the IRD onto itself",
         [](SQLHSTMT stmt, SQLHDESC) {
             const SQLHDESC ird = DescriptorOf(stmt, SQL_ATTR_IMP_ROW_DESC);
             return Pair{ird, ird};
         },
         SQL_ERROR, "HY016 Cannot modify an implementation row descriptor"},
        {"the IRD before any result onto a descriptor",
         [](SQLHSTMT stmt, SQLHDESC desc) {
             return Pair{DescriptorOf(stmt, SQL_ATTR_IMP_ROW_DESC), desc};
         },
         SQL_ERROR, "HY007 Associated statement is not prepared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SQLHSTMT stmt = NewStatement();
        const SQLHDESC desc = NewDescriptor();
        const Pair pair = c.handles(stmt, desc);
        LeaveARecord(pair.target);
        LeaveARecord(pair.source);
        EXPECT_EQ(SQLCopyDesc(pair.source, pair.target), c.rc);
        EXPECT_EQ(AllRecords(SQL_HANDLE_DESC, pair.target), c.records) << "target";
        EXPECT_EQ(AllRecords(SQL_HANDLE_DESC, pair.source), c.records) << "source";
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, desc), SQL_SUCCESS);
    }
}

// SQL_ROWSET_SIZE is kept whole, as SQL_ATTR_ROW_ARRAY_SIZE is: a size above 32 bits is neither
// cut to its low bits nor refused for them, and SQLExtendedFetch fetches with the size as given.
// (Through SQLSetStmtOption the value never reaches the driver whole: iODBC hands it on to the
// driver's SQLSetStmtAttr cut to 32 bits.)
TEST_F(RowSetSize, RowsetSizeIsKeptWhole) {
    constexpr SQLULEN kAboveLowBits = (static_cast<SQLULEN>(1) << 32) + 3;  // low 32 bits: 3
    constexpr SQLULEN kHighBitsOnly = static_cast<SQLULEN>(1) << 40;        // low 32 bits: 0
    const SQLHSTMT stmt = NewStatement();
    const struct Case {
        SQLULEN value;
        SQLRETURN rc;
        std::string record;
        SQLULEN readBack;
    } cases[] = {
        {kAboveLowBits, SQL_SUCCESS, "<none>", kAboveLowBits},
        {0, SQL_ERROR, "HY024 Invalid attribute value", kAboveLowBits},
        {kHighBitsOnly, SQL_SUCCESS, "<none>", kHighBitsOnly},
        {0, SQL_ERROR, "HY024 Invalid attribute value", kHighBitsOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ROWSET_SIZE, (SQLPOINTER)c.value, 0), c.rc);
        EXPECT_EQ(FirstRecord(SQL_HANDLE_STMT, stmt), c.record);
        SQLULEN size = 0;
        ASSERT_EQ(SQLGetStmtAttr(stmt, SQL_ROWSET_SIZE, &size, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(size, c.readBack);
    }

    // A row set of 2^32 + 3 rows holds all 20 (of 3 rows, it would hold 3).
    ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ROWSET_SIZE, (SQLPOINTER)kAboveLowBits, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(stmt, (SQLCHAR*)kTwentyRows, SQL_NTS), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt);
    SQLULEN fetched = 0;
    EXPECT_EQ(SQLExtendedFetch(stmt, SQL_FETCH_NEXT, 0, &fetched, nullptr), SQL_SUCCESS)
        << FirstRecord(SQL_HANDLE_STMT, stmt);
    EXPECT_EQ(fetched, 20u);
    EXPECT_EQ(SQLExtendedFetch(stmt, SQL_FETCH_NEXT, 0, &fetched, nullptr), SQL_NO_DATA);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
}

}  // namespace
}  // namespace quarry_e2e
