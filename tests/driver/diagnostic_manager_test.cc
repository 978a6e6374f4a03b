#include "diagnostic_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string Text(const GetDiagFieldRequest& r) {
    return std::get<std::string>(r.value);
}

GetDiagFieldRequest Ask(SQLSMALLINT record, SQLSMALLINT id, SQLSMALLINT handleType = SQL_HANDLE_STMT) {
    GetDiagFieldRequest r;
    r.recordNumber = record;
    r.diagIdentifier = id;
    r.handleType = handleType;
    return r;
}

TEST(DiagnosticManager, OriginsByState) {
    const std::pair<const char*, const char*> cases[] = {
        {"01S02", "ODBC 3.0"}, {"08S01", "ODBC 3.0"}, {"HYT00", "ODBC 3.0"}, {"IM001", "ODBC 3.0"},
        {"01004", "ISO 9075"}, {"07006", "ISO 9075"}, {"HY000", "ISO 9075"}, {"22003", "ISO 9075"},
        {"28000", "ISO 9075"}, {"hyt00", "ISO 9075"},
    };
    for (const auto& [state, subclass] : cases) {
        DiagnosticManager area;
        area.InsertDiagnosticRecord(state, "m");
        auto r = Ask(1, SQL_DIAG_SUBCLASS_ORIGIN);
        ASSERT_EQ(area.GetDiagnosticInfo(r), SQL_SUCCESS);
        EXPECT_EQ(Text(r), subclass) << state;
        r = Ask(1, SQL_DIAG_CLASS_ORIGIN);
        ASSERT_EQ(area.GetDiagnosticInfo(r), SQL_SUCCESS);
        EXPECT_EQ(Text(r), "ISO 9075") << state;
    }
}

TEST(DiagnosticManager, EveryOdbcSpecificStateHasTheOdbcSubclassOrigin) {
    const char* const odbcStates[] = {
        "01S00", "01S01", "01S02", "01S06", "01S07", "07S01", "08S01", "21S01", "21S02", "25S01", "25S02",
        "25S03", "42S01", "42S02", "42S11", "42S12", "42S21", "42S22", "HY095", "HY097", "HY098", "HY099",
        "HY100", "HY101", "HY105", "HY107", "HY109", "HY110", "HY111", "HYT00", "HYT01", "IM001", "IM002",
        "IM003", "IM004", "IM005", "IM006", "IM007", "IM008", "IM010", "IM011", "IM012",
    };
    ASSERT_EQ(42u, std::size(odbcStates));
    DiagnosticManager area;
    for (const char* state : odbcStates) area.InsertDiagnosticRecord(state, "m");
    area.InsertDiagnosticRecord("HY024", "an ISO state");
    for (SQLSMALLINT n = 1; n <= 43; ++n) {
        auto r = Ask(n, SQL_DIAG_SUBCLASS_ORIGIN);
        ASSERT_EQ(area.GetDiagnosticInfo(r), SQL_SUCCESS);
        EXPECT_EQ(Text(r), n <= 42 ? "ODBC 3.0" : "ISO 9075") << n;
    }
}

TEST(DiagnosticManager, RecordFieldsAndOrder) {
    DiagnosticManager area;
    area.InsertDiagnosticRecord("HY010", "first");
    area.InsertDiagnosticRecord("01004", "second");
    area.InsertDiagnosticRecord("HY000", std::string(5000, 'x'));
    auto number = Ask(0, SQL_DIAG_NUMBER);
    ASSERT_EQ(area.GetDiagnosticInfo(number), SQL_SUCCESS);
    EXPECT_EQ(std::get<int>(number.value), 3);

    auto state = Ask(2, SQL_DIAG_SQLSTATE);
    ASSERT_EQ(area.GetDiagnosticInfo(state), SQL_SUCCESS);
    EXPECT_EQ(Text(state), "01004");
    auto message = Ask(3, SQL_DIAG_MESSAGE_TEXT);
    ASSERT_EQ(area.GetDiagnosticInfo(message), SQL_SUCCESS);
    EXPECT_EQ(Text(message).size(), 5000u);

    auto native = Ask(1, SQL_DIAG_NATIVE);
    ASSERT_EQ(area.GetDiagnosticInfo(native), SQL_SUCCESS);
    EXPECT_EQ(std::get<int>(native.value), 0);
    auto row = Ask(1, SQL_DIAG_ROW_NUMBER);
    ASSERT_EQ(area.GetDiagnosticInfo(row), SQL_SUCCESS);
    EXPECT_EQ(std::get<long>(row.value), -2);
    auto column = Ask(1, SQL_DIAG_COLUMN_NUMBER);
    ASSERT_EQ(area.GetDiagnosticInfo(column), SQL_SUCCESS);
    EXPECT_EQ(std::get<int>(column.value), -2);
    for (SQLSMALLINT id : {SQL_DIAG_CONNECTION_NAME, SQL_DIAG_SERVER_NAME}) {
        auto name = Ask(1, id);
        ASSERT_EQ(area.GetDiagnosticInfo(name), SQL_SUCCESS);
        EXPECT_EQ(Text(name), "Corvane Quarry");
    }
}

TEST(DiagnosticManager, HeaderFieldsAndOutOfRangeQuestions) {
    DiagnosticManager area;
    auto rc = Ask(0, SQL_DIAG_RETURNCODE);
    ASSERT_EQ(area.GetDiagnosticInfo(rc), SQL_SUCCESS);
    EXPECT_EQ(std::get<short>(rc.value), 0);
    auto empty = Ask(1, SQL_DIAG_SQLSTATE);
    EXPECT_EQ(area.GetDiagnosticInfo(empty), SQL_NO_DATA);

    area.InsertDiagnosticRecord("HY000", "m");
    area.SetReturnCode(SQL_ERROR);
    area.SetRowCounts(5, -1);
    rc = Ask(0, SQL_DIAG_RETURNCODE);
    ASSERT_EQ(area.GetDiagnosticInfo(rc), SQL_SUCCESS);
    EXPECT_EQ(std::get<short>(rc.value), SQL_ERROR);

    auto recordZero = Ask(0, SQL_DIAG_SQLSTATE);
    EXPECT_EQ(area.GetDiagnosticInfo(recordZero), SQL_ERROR);
    auto beyond = Ask(2, SQL_DIAG_SQLSTATE);
    EXPECT_EQ(area.GetDiagnosticInfo(beyond), SQL_NO_DATA);

    // Statement-only header fields.
    auto rows = Ask(0, SQL_DIAG_ROW_COUNT);
    ASSERT_EQ(area.GetDiagnosticInfo(rows), SQL_SUCCESS);
    EXPECT_EQ(std::get<long>(rows.value), 5);
    auto dynamic = Ask(0, SQL_DIAG_DYNAMIC_FUNCTION);
    ASSERT_EQ(area.GetDiagnosticInfo(dynamic), SQL_SUCCESS);
    EXPECT_EQ(Text(dynamic), "");
    for (SQLSMALLINT type : {SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_DESC}) {
        auto onOther = Ask(0, SQL_DIAG_CURSOR_ROW_COUNT, type);
        EXPECT_EQ(area.GetDiagnosticInfo(onOther), SQL_ERROR) << type;
    }

    // Unknown identifier: -1 with a record, 100 beyond the records.
    auto unknown = Ask(1, 13);
    EXPECT_EQ(area.GetDiagnosticInfo(unknown), SQL_ERROR);
    auto unknownBeyond = Ask(2, 13);
    EXPECT_EQ(area.GetDiagnosticInfo(unknownBeyond), SQL_NO_DATA);

    area.ClearDiagnosticRecords();
    EXPECT_EQ(area.GetNumberOfRecords(), 0);
    EXPECT_EQ(area.GetReturnCode(), SQL_SUCCESS);
    EXPECT_EQ(area.GetRowCount(), 0);
}

// An area without records still loses its row counts and its return code.
TEST(DiagnosticManager, ClearResetsCountsAndReturnCodeWithoutRecords) {
    DiagnosticManager area;
    area.SetRowCounts(7, 3);
    area.SetReturnCode(SQL_ERROR);
    area.ClearDiagnosticRecords();
    EXPECT_EQ(area.GetRowCount(), 0);
    EXPECT_EQ(area.GetCursorRowCount(), 0);
    EXPECT_EQ(area.GetReturnCode(), SQL_SUCCESS);
    area.SetReturnCode(SQL_NO_DATA);
    area.ClearDiagnosticRecords();
    EXPECT_EQ(area.GetReturnCode(), SQL_SUCCESS);
    area.InsertDiagnosticRecord("01004", "cut");
    area.ClearDiagnosticRecords();
    EXPECT_EQ(area.GetNumberOfRecords(), 0);
    EXPECT_TRUE(area.GetStatusRecords().empty());
}

TEST(DiagnosticManager, StateIsAlwaysFiveCharacters) {
    DiagnosticManager area;
    area.InsertDiagnosticRecord("AccessDenied", "Access Denied");
    area.InsertDiagnosticRecord("unknown", "other");
    StatusRecord record;
    ASSERT_TRUE(area.GetStatusRecord(1, record));
    EXPECT_EQ(record.sqlState, "HY000");
    EXPECT_EQ(record.message, "AccessDenied: Access Denied");
    ASSERT_TRUE(area.GetStatusRecord(2, record));
    EXPECT_EQ(record.sqlState, "HY000");
    EXPECT_EQ(record.message, "unknown: other");
}

TEST(DiagnosticManager, ClearWhileAnotherThreadAppends) {
    // SQLCancel from a second thread clears the area while the executing
    // thread adds records; the count and the list must stay in step.
    DiagnosticManager area;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) area.InsertDiagnosticRecord("01004", "String data, right-truncated");
        done = true;
    });
    while (!done) {
        area.ClearDiagnosticRecords();
        auto r = Ask(1, SQL_DIAG_SQLSTATE);
        const SQLRETURN rc = area.GetDiagnosticInfo(r);
        EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_NO_DATA);
    }
    writer.join();
    EXPECT_EQ(static_cast<size_t>(area.GetNumberOfRecords()), area.GetStatusRecords().size());
}

TEST(Base64, PublishedVectorsAndShortInput) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        EXPECT_EQ(Base64Decode(encoded), plain);
    }
    EXPECT_EQ(Base64Decode("Z"), "");
    const std::string binary("\x00\xff\x10", 3);
    EXPECT_EQ(Base64Decode(Base64Encode(binary)), binary);
}

}  // namespace
