/*
 * Exercises the diagnostic area behind an ODBC handle: the rank and fields of its records, its
 * header values, its clearing, and the log line written for each recorded failure. Tests put
 * records in directly or hand over a caught exception, then read them back by number, through a
 * request that the area fills in or as a whole status record. Numbers follow ODBC's rank and not
 * the order of insertion, so a test with mixed states must work out which number it asks for. The
 * log tests compare only lines added since their last look, so they first discard what the log
 * already holds. A Base64 round trip closes the file.
 */
#include "diagnostic_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "sql_exception.h"
#include "string_converter.h"
#include "driver/trace_log.h"

namespace {

// std::get throws when the answer holds another type, so a field answered with the wrong type
// fails the test too.
std::string Text(const GetDiagFieldRequest& r) {
    return std::get<std::string>(r.value);
}

// Record 0 asks for the header and records count from 1. The answer is written into the request
// itself, which is why callers keep it in a named variable. The handle type defaults to a
// statement because some header fields are refused for other kinds.
GetDiagFieldRequest Ask(SQLSMALLINT record, SQLSMALLINT id, SQLSMALLINT handleType = SQL_HANDLE_STMT) {
    GetDiagFieldRequest r;
    r.recordNumber = record;
    r.diagIdentifier = id;
    r.handleType = handleType;
    return r;
}

// The subclass origin depends on the whole state, and the lower-case hyt00 shows that case
// matters. The class origin stays ISO 9075 in every case here, even for IM001.
TEST(DiagnosticManager, OriginsByState) {
    const std::pair<const char*, const char*> cases[] = {
        {"01S02", "ODBC 3.0"}, {"08S01", "ODBC 3.0"}, {"HYT00", "ODBC 3.0"}, {"IM001", "ODBC 3.0"},
        {"01004", "ISO 9075"}, {"07006", "ISO 9075"}, {"HY000", "ISO 9075"}, {"22003", "ISO 9075"},
        {"28000", "ISO 9075"}, {"hyt00", "ISO 9075"},
    };
    for (const auto& [state, subclass] : cases) {
        // A new area for each case, so that record 1 is the one just inserted.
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
    // Ties the list to the loop bound below: 42 states and the one ISO state make 43 records. A
    // state added here needs both numbers changed.
    ASSERT_EQ(42u, std::size(odbcStates));
    DiagnosticManager area;
    for (const char* state : odbcStates) area.InsertDiagnosticRecord(state, "m");
    area.InsertDiagnosticRecord("HY024", "an ISO state");
    // The records are read in ODBC's rank (warnings after errors): each by its SQLSTATE.
    int isoStates = 0;
    for (SQLSMALLINT n = 1; n <= 43; ++n) {
        auto state = Ask(n, SQL_DIAG_SQLSTATE);
        ASSERT_EQ(area.GetDiagnosticInfo(state), SQL_SUCCESS);
        const bool iso = Text(state) == "HY024";
        isoStates += iso ? 1 : 0;
        auto r = Ask(n, SQL_DIAG_SUBCLASS_ORIGIN);
        ASSERT_EQ(area.GetDiagnosticInfo(r), SQL_SUCCESS);
        EXPECT_EQ(Text(r), iso ? "ISO 9075" : "ODBC 3.0") << Text(state);
    }
    // Without this count the loop would also pass if the ISO record never came back.
    EXPECT_EQ(1, isoStates);
}

// Inserted as HY010, 01004, HY000 and read as HY010, HY000, 01004, so the long message is record 2
// and the warning record 3.
TEST(DiagnosticManager, RecordFieldsAndOrder) {
    DiagnosticManager area;
    area.InsertDiagnosticRecord("HY010", "first");
    area.InsertDiagnosticRecord("01004", "second");
    area.InsertDiagnosticRecord("HY000", std::string(5000, 'x'));
    auto number = Ask(0, SQL_DIAG_NUMBER);
    ASSERT_EQ(area.GetDiagnosticInfo(number), SQL_SUCCESS);
    EXPECT_EQ(std::get<int>(number.value), 3);

    // The errors first, in the order they came; the warning after them.
    auto message = Ask(2, SQL_DIAG_MESSAGE_TEXT);
    ASSERT_EQ(area.GetDiagnosticInfo(message), SQL_SUCCESS);
    // The area keeps a long message whole; it is not cut on this road.
    EXPECT_EQ(Text(message).size(), 5000u);
    auto state = Ask(3, SQL_DIAG_SQLSTATE);
    ASSERT_EQ(area.GetDiagnosticInfo(state), SQL_SUCCESS);
    EXPECT_EQ(Text(state), "01004");

    // Inserted without a native code, row or column, the record answers 0 for the first and -2,
    // ODBC's value for unknown, for the other two. The row number is held as a long and the column
    // number as an int, and std::get must name the exact type.
    auto native = Ask(1, SQL_DIAG_NATIVE);
    ASSERT_EQ(area.GetDiagnosticInfo(native), SQL_SUCCESS);
    EXPECT_EQ(std::get<int>(native.value), 0);
    auto row = Ask(1, SQL_DIAG_ROW_NUMBER);
    ASSERT_EQ(area.GetDiagnosticInfo(row), SQL_SUCCESS);
    EXPECT_EQ(std::get<long>(row.value), -2);
    auto column = Ask(1, SQL_DIAG_COLUMN_NUMBER);
    ASSERT_EQ(area.GetDiagnosticInfo(column), SQL_SUCCESS);
    EXPECT_EQ(std::get<int>(column.value), -2);
    // Both names answer the same fixed text, though nothing in this test sets either.
    for (SQLSMALLINT id : {SQL_DIAG_CONNECTION_NAME, SQL_DIAG_SERVER_NAME}) {
        auto name = Ask(1, id);
        ASSERT_EQ(area.GetDiagnosticInfo(name), SQL_SUCCESS);
        EXPECT_EQ(Text(name), "Corvane Quarry");
    }
}

// The records by ODBC's rank, whatever order they came in: errors before the no-data class 02 before
// warnings, then by row number (row unknown, then no row, then the rows from the first), then by
// column number; ties in the order they came. A program that reports the first record reports an
// error, not a cut beside it or in an earlier row.
TEST(DiagnosticManager, RecordsAreInOdbcOrder) {
    struct Record {
        const char* state;
        SQLLEN row;
        int32_t column;
    };
    // ODBC defines these as -1 for no column and -2 for unknown; the expected texts below spell
    // them as numbers.
    const int32_t none = SQL_NO_COLUMN_NUMBER;
    const int32_t unknown = SQL_COLUMN_NUMBER_UNKNOWN;
    // In the second case the error of row 2 comes before the cut of row 1, because the class is
    // compared before the row; the three warnings then follow by rows 1, 2 and 3. Since unknown is
    // -2 and no row is -1, the order by row is plain ascending order.
    const struct {
        const char* name;
        std::vector<Record> added;
        std::vector<std::string> read;  // "<state> <row> <column>"
    } cases[] = {
        {"a row's cut beside its number out of range", {{"01004", 1, 1}, {"22003", 1, 2}}, {"22003 1 2", "01004 1 1"}},
        {"a later row's error before an earlier row's cut, the warnings then by row",
         {{"01004", 1, 1}, {"01S07", 2, 1}, {"22003", 2, 3}, {"01004", 3, 2}},
         {"22003 2 3", "01004 1 1", "01S07 2 1", "01004 3 2"}},
        {"rows that came out of order", {{"22018", 3, 1}, {"22003", 1, 1}}, {"22003 1 1", "22018 3 1"}},
        {"errors of a row by column", {{"22003", 2, 3}, {"22018", 2, 1}}, {"22018 2 1", "22003 2 3"}},
        {"a record of a row unknown first, one of no row among the warnings",
         {{"22003", 1, 1}, {"01S01", SQL_NO_ROW_NUMBER, none}, {"HY000", SQL_ROW_NUMBER_UNKNOWN, unknown}},
         {"HY000 -2 -2", "22003 1 1", "01S01 -1 -1"}},
        {"the no-data class between errors and warnings",
         {{"01S07", 1, 1}, {"02001", 1, 2}, {"HY000", 1, 3}},
         {"HY000 1 3", "02001 1 2", "01S07 1 1"}},
        {"ties in the order they came",
         {{"01S07", 1, 2}, {"01004", 1, 2}, {"HY010", -2, -2}, {"HY000", -2, -2}},
         {"HY010 -2 -2", "HY000 -2 -2", "01S07 1 2", "01004 1 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticManager area;
        for (const Record& r : c.added) area.InsertDiagnosticRecord(r.state, "m", r.row, r.column);
        std::vector<std::string> read;
        // Each number is read by both roads, the status record and the field request, which must
        // agree on the record it names.
        for (SQLSMALLINT n = 1; n <= area.GetNumberOfRecords(); ++n) {
            StatusRecord record;
            ASSERT_TRUE(area.GetStatusRecord(n, record));
            auto state = Ask(n, SQL_DIAG_SQLSTATE);
            ASSERT_EQ(area.GetDiagnosticInfo(state), SQL_SUCCESS);
            EXPECT_EQ(Text(state), record.sqlState);
            read.push_back(record.sqlState + " " + std::to_string(record.rowNumber) + " " +
                           std::to_string(record.columnNumber));
        }
        EXPECT_EQ(read, c.read);
    }
}

// Record 0 answers header fields only, and a record number past the last gives SQL_NO_DATA rather
// than an error.
TEST(DiagnosticManager, HeaderFieldsAndOutOfRangeQuestions) {
    DiagnosticManager area;
    auto rc = Ask(0, SQL_DIAG_RETURNCODE);
    ASSERT_EQ(area.GetDiagnosticInfo(rc), SQL_SUCCESS);
    EXPECT_EQ(std::get<short>(rc.value), 0);
    // Even the first record is beyond the end of an empty area.
    auto empty = Ask(1, SQL_DIAG_SQLSTATE);
    EXPECT_EQ(area.GetDiagnosticInfo(empty), SQL_NO_DATA);

    area.InsertDiagnosticRecord("HY000", "m");
    area.SetReturnCode(SQL_ERROR);
    // The first value is the row count, the second the cursor row count.
    area.SetRowCounts(5, -1);
    rc = Ask(0, SQL_DIAG_RETURNCODE);
    ASSERT_EQ(area.GetDiagnosticInfo(rc), SQL_SUCCESS);
    EXPECT_EQ(std::get<short>(rc.value), SQL_ERROR);

    // The state belongs to a record, so asking the header for it is an error, even with a record
    // present.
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
    // The same field that a statement has is refused when the request names another kind of
    // handle.
    for (SQLSMALLINT type : {SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_DESC}) {
        auto onOther = Ask(0, SQL_DIAG_CURSOR_ROW_COUNT, type);
        EXPECT_EQ(area.GetDiagnosticInfo(onOther), SQL_ERROR) << type;
    }

    // Unknown identifier: -1 with a record, 100 beyond the records.
    auto unknown = Ask(1, 13);
    EXPECT_EQ(area.GetDiagnosticInfo(unknown), SQL_ERROR);
    // The same unknown identifier now gives no data: a record number past the end settles the
    // answer before the identifier counts.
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
    // The counts are already zero here, so only the return code differs from a new area; the clear
    // must reset it all the same.
    area.SetReturnCode(SQL_NO_DATA);
    area.ClearDiagnosticRecords();
    EXPECT_EQ(area.GetReturnCode(), SQL_SUCCESS);
    area.InsertDiagnosticRecord("01004", "cut");
    area.ClearDiagnosticRecords();
    EXPECT_EQ(area.GetNumberOfRecords(), 0);
    EXPECT_TRUE(area.GetStatusRecords().empty());
}

// A code of another length cannot be an SQLSTATE, so HY000 takes its place and the code moves in
// front of the message: AccessDenied with the text Access Denied reads as "AccessDenied: Access
// Denied". Both records end up with the same state, and the tie keeps them in insertion order.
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
    // Written by one thread and read by the other, so it must be atomic; a plain bool would be a
    // data race.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) area.InsertDiagnosticRecord("01004", "String data, right-truncated");
        done = true;
    });
    while (!done) {
        area.ClearDiagnosticRecords();
        auto r = Ask(1, SQL_DIAG_SQLSTATE);
        const SQLRETURN rc = area.GetDiagnosticInfo(r);
        // Both answers are right: the writer may or may not have added a record between the clear
        // and the question.
        EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_NO_DATA);
    }
    // Must come before the comparison, which makes two separate calls; an append between them
    // would make the numbers differ. The thread also uses this function's locals by reference.
    writer.join();
    EXPECT_EQ(static_cast<size_t>(area.GetNumberOfRecords()), area.GetStatusRecords().size());
}

// The driver log's lines written since the last call, without their line feeds.
class NewLines {
public:
    // Keeps a reference, so the log must outlive this object.
    explicit NewLines(const quarry_driver_test::TraceLog& log) : log_(log) {}
    // Reads the whole log again on each call and returns the lines past the number already seen:
    // with 3 seen and 5 in the log, it returns the fourth and fifth. This relies on the log only
    // growing.
    std::vector<std::string> operator()() {
        std::vector<std::string> lines;
        std::istringstream text(log_.Text());
        size_t count = 0;
        for (std::string line; std::getline(text, line);) {
            if (count++ >= seen_) lines.push_back(line);
        }
        seen_ = count;
        return lines;
    }

private:
    const quarry_driver_test::TraceLog& log_;
    // Starting at 0, the first call returns everything written so far, which the tests use to
    // throw away earlier lines.
    size_t seen_ = 0;
};

// A place that records a failure without naming itself.
SQLRETURN RecordedWithoutAName(DiagnosticManager& area, const std::exception_ptr& failure) {
    // With no name passed, the log line must carry the name of this function, and the test below
    // expects that text. Renaming the function means changing the expectation as well.
    return area.RecordFailure(failure);
}

// Each recorded failure writes one line: at WARN for a warning (the return code
// SQL_SUCCESS_WITH_INFO), else at ERROR, its function field the place that recorded it (the name
// given, template arguments left out, or the caller's own).
TEST(DiagnosticManager, AFailureWritesOneLineAtItsLevelNamingItsPlace) {
    quarry_driver_test::TraceLog log;
    NewLines newLines(log);
    // An exception_ptr can hold any thrown value, so the cases can include a plain int beside the
    // exceptions.
    struct Case {
        std::exception_ptr failure;
        const char* level;
        const char* message;
    };
    // The level follows the return code and not the state: SQL_NO_DATA is logged at ERROR, and so
    // is anything that is not an SqlException. The order matters, as the end of the test uses the
    // fourth case by its index.
    const Case cases[] = {
        {std::make_exception_ptr(SqlException("String data, right-truncated", "01004", SQL_SUCCESS_WITH_INFO)), "WARN",
         "String data, right-truncated"},
        {std::make_exception_ptr(SqlException("Option value changed", "01S02", SQL_SUCCESS_WITH_INFO)), "WARN",
         "Option value changed"},
        {std::make_exception_ptr(SqlException("Fractional truncation", "01S07", SQL_SUCCESS_WITH_INFO)), "WARN",
         "Fractional truncation"},
        {std::make_exception_ptr(SqlException("Syntax error", "42000", SQL_ERROR)), "ERROR", "Syntax error"},
        {std::make_exception_ptr(SqlException("No data", "HY000", SQL_NO_DATA)), "ERROR", "No data"},
        {std::make_exception_ptr(std::runtime_error("plain")), "ERROR", "plain"},
        {std::make_exception_ptr(7), "ERROR", "Unknown exception is thrown."},
    };
    // The three groups capture the level, the function name and the message. The two spaces after
    // "Exception:" and the one before the line's end are part of the format. The file named is the
    // one that writes the line, whoever called it.
    const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z: (\w+): tid\(0x[0-9a-f]+\): )"
                          R"(diagnostic_manager\.cc\(\d+\): (\w+): Exception:  (.*) $)");
    // Drops what the log held before the first case, so that each later call returns one failure's
    // lines.
    newLines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The first name must lose its template arguments, the second stays as it is, and the null
        // one takes the road through the helper above.
        for (const auto& [where, named] :
             {std::pair<const char*, const char*>{"DriverExecDirect<wchar_t>", "DriverExecDirect"},
              {"GetColumnData", "GetColumnData"},
              {nullptr, "RecordedWithoutAName"}}) {
            DiagnosticManager area;
            if (where) {
                area.RecordFailure(c.failure, SQL_ROW_NUMBER_UNKNOWN, SQL_COLUMN_NUMBER_UNKNOWN, true, where);
            } else {
                RecordedWithoutAName(area, c.failure);
            }
            const std::vector<std::string> lines = newLines();
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
            EXPECT_EQ(m[1].str(), c.level);
            EXPECT_EQ(m[2].str(), named);
            EXPECT_EQ(m[3].str(), c.message);
            EXPECT_EQ(area.GetNumberOfRecords(), 1);
        }
    }
    // A call that leaves the area as it was still writes its line.
    DiagnosticManager area;
    // With the fourth argument false no record is added, but the return code of the failure still
    // comes back.
    EXPECT_EQ(area.RecordFailure(cases[3].failure, SQL_ROW_NUMBER_UNKNOWN, SQL_COLUMN_NUMBER_UNKNOWN, false, "F"),
              SQL_ERROR);
    EXPECT_EQ(area.GetNumberOfRecords(), 0);
    EXPECT_EQ(newLines().size(), 1u);
}

// A failure's text from outside (a service's message of 100,000 bytes with a forged line in it) is
// one line, escaped, carrying exactly what SQLGetDiagRec gives the application of the record.
TEST(DiagnosticManager, AFailureLineCarriesTheMessageAsFarAsTheApplicationReadsIt) {
    quarry_driver_test::TraceLog log;
    NewLines newLines(log);
    // The line feed would start a second log line that looks genuine, and the escape and carriage
    // return would act on a terminal.
    const std::string forged = "\n2024-01-02T03:04:05.007Z: ERROR: tid(0x1): forged.cc(1): F: \x1b[2J\r";
    const std::string message = "failed" + forged + std::string(100000, 'm');
    newLines();
    DiagnosticManager area;
    EXPECT_EQ(area.RecordFailure(std::make_exception_ptr(SqlException(message, "42000", SQL_ERROR))), SQL_ERROR);
    const std::vector<std::string> lines = newLines();
    ASSERT_EQ(lines.size(), 1u);

    // What SQLGetDiagRec hands out of the record into the largest buffer.
    StatusRecord record;
    ASSERT_TRUE(area.GetStatusRecord(1, record));
    // 32767 is the largest length an SQLSMALLINT can state. One place goes to the terminating
    // zero, which leaves 32766 for text.
    std::vector<SQLCHAR> buffer(32767);
    SQLSMALLINT length = 0;
    FillUserStringBuffer<SQLCHAR, SQLSMALLINT, SQLSMALLINT>(record.message, buffer.data(), 32767, &length,
                                                            FillScheme::Characters);
    const std::string read(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
    // Holds the log's limit for a value equal to what an application can read of a message;
    // changing one without the other fails here.
    ASSERT_EQ(read.size(), Logger::kMaxValueBytes);
    const std::string escapedForged = "\\n2024-01-02T03:04:05.007Z: ERROR: tid(0x1): forged.cc(1): F: \\x1b[2J\\r";
    // The limit counts bytes of the message before escaping. The forged part grows by 5 bytes when
    // escaped (line feed 1 to 2, escape 1 to 4, carriage return 1 to 2), yet the text is cut at
    // the same place and the number of bytes left out comes from the unescaped sizes.
    const std::string expected = "failed" + escapedForged + read.substr(6 + forged.size()) + "[... " +
                                 std::to_string(message.size() - read.size()) + " more bytes]";
    const size_t text = lines[0].find("Exception:  ");
    ASSERT_NE(text, std::string::npos) << lines[0].substr(0, 200);
    // 12 is the length of "Exception:  " with its two spaces. Comparing inside EXPECT_TRUE makes a
    // failure print the size instead of two texts of over 32,000 bytes.
    EXPECT_TRUE(lines[0].substr(text + 12) == expected + " ") << lines[0].size() << " bytes";
    // The 200 bytes leave room for the line's prefix, the growth by escaping and the note on the
    // bytes left out.
    EXPECT_LT(lines[0].size(), Logger::kMaxValueBytes + 200);
}

// The vectors run from 0 to 6 bytes and so meet each padding twice or more: one byte left over
// gives two equals signs, two bytes give one, and full groups of three give none.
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
    // One character carries 6 bits, less than a byte, so nothing can be decoded from it.
    EXPECT_EQ(Base64Decode("Z"), "");
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end.
    const std::string binary("\x00\xff\x10", 3);
    EXPECT_EQ(Base64Decode(Base64Encode(binary)), binary);
}

}  // namespace
