/*
 * Checks descriptors both directly, on Descriptor and DescriptorRecord objects, and through the
 * driver's API functions, where an error becomes a return code and a state kept on the handle. The
 * first fixture connects up front and makes a descriptor of the kind a test asks for, to try
 * record counts, type rules, access rules per kind, names, copies and the log lines of a free. The
 * second connects with options of the test's choosing and fills an IRD from column information, as
 * a result set would. A descriptor is allocated on a connection, so connecting comes first in
 * both.
 */
#include "odbc_handles/descriptor_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver.h"
#include "driver/trace_log.h"
#include "odbc_api.h"
#include "sql_exception.h"
#include "statement_support.h"

namespace quarry_test {
namespace {

// Integer fields travel in the pointer argument. The parameter is signed so that a test can also
// pass a negative value, such as a COUNT of -1.
SQLPOINTER P(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

class DescriptorTest : public StatementTest {
protected:
    void SetUp() override {
        StatementTest::SetUp();
        Connect();
    }
    // The descriptor starts as an explicitly allocated one and is then turned into the kind asked
    // for. The caller has to hold the returned pointer for as long as it uses the handle.
    std::shared_ptr<Descriptor> Make(int kind) {
        auto d = conn_->allocateDesciptor();
        if (kind == kArdKind) d->SetAsArdDescriptor();
        if (kind == kApdKind) d->SetAsApdDescriptor();
        if (kind == kIrdKind) d->SetAsIrdDescriptor();
        if (kind == kIpdKind) d->SetAsIpdDescriptor();
        return d;
    }
    // Goes through the API with the handle rather than calling the object, so the access rules and
    // the diagnostics are tested too.
    SQLRETURN SetField(Descriptor& d, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER length = 0,
                       bool wide = false) {
        return api::DriverSetDescField(d.GetHandle(), record, field, value, length, wide);
    }
    SQLRETURN GetField(Descriptor& d, SQLSMALLINT record, SQLSMALLINT field, void* out, SQLINTEGER length = 0) {
        return api::DriverGetDescField(d.GetHandle(), record, field, out, length, nullptr, false);
    }
    // T has to be as wide as the field, since the driver writes through an untyped pointer:
    // SQLSMALLINT for the count, SQLULEN for the array size. A failed read is reported and the
    // zero value returned.
    template <typename T>
    T Field(Descriptor& d, SQLSMALLINT record, SQLSMALLINT field) {
        T value{};
        EXPECT_EQ(SQL_SUCCESS, GetField(d, record, field, &value, sizeof(value))) << field;
        return value;
    }
};

TEST_F(DescriptorTest, RecordListAndCount) {
    auto d = Make(kApdKind);
    EXPECT_EQ(0, d->GetDescCount());
    // The value is SQL_DESC_ALLOC_AUTO: turning the descriptor into an APD makes it count as the
    // driver's own, although it was allocated explicitly.
    EXPECT_EQ(1, Field<SQLSMALLINT>(*d, 0, SQL_DESC_ALLOC_TYPE));
    EXPECT_EQ(1u, Field<SQLULEN>(*d, 0, SQL_DESC_ARRAY_SIZE));
    EXPECT_EQ(0u, Field<SQLUINTEGER>(*d, 0, SQL_DESC_BIND_TYPE));

    // Asking for a record creates it and raises the count to its number; asking for a lower one
    // leaves the count alone.
    DescriptorRecord& third = d->GetDescriptorRecord(3);
    EXPECT_EQ(3, d->GetDescCount());
    d->GetDescriptorRecord(1);
    EXPECT_EQ(3, d->GetDescCount());
    // Records keep their addresses while the list grows.
    third.SetAttribute(SQL_DESC_DATA_PTR, P(0x30));
    d->GetDescriptorRecord(200);
    EXPECT_EQ(P(0x30), third.GetPointer(SQL_DESC_DATA_PTR));
    EXPECT_EQ(&third, &d->GetDescriptorRecord(3));

    // Brings the count back from 200 to 3. Record 3 keeps its data pointer, record 2 gets one as
    // well, and record 1 gets only an indicator pointer.
    d->SetDescCount(3);
    d->GetDescriptorRecord(1).SetAttribute(SQL_DESC_INDICATOR_PTR, P(0x10));
    d->GetDescriptorRecord(2).SetAttribute(SQL_DESC_DATA_PTR, P(0x20));
    d->DecreaseDescCount(2);  // not the current count: nothing changes
    EXPECT_EQ(3, d->GetDescCount());
    // This call names the current count, so it acts and the count falls to 2, where record 2 still
    // has its data pointer. Once that record is reset, the next call brings the count to 1.
    d->DecreaseDescCount(3);
    EXPECT_EQ(2, d->GetDescCount());
    d->GetDescriptorRecord(2).SetDefaultValues();
    d->DecreaseDescCount(2);
    EXPECT_EQ(1, d->GetDescCount());

    // SQL_DESC_COUNT through the handle: grows, shrinks (resetting), refuses absurd values.
    EXPECT_EQ(SQL_SUCCESS, SetField(*d, 0, SQL_DESC_COUNT, P(4)));
    EXPECT_EQ(4, d->GetDescCount());
    EXPECT_EQ(SQL_SUCCESS, SetField(*d, 0, SQL_DESC_COUNT, P(1)));
    // The reference taken at the start is read after the count went down, so records have to be
    // reset in place and not destroyed.
    EXPECT_EQ(nullptr, third.GetPointer(SQL_DESC_DATA_PTR));  // reset when COUNT went down
    // 32768 is one more than a SQLSMALLINT can hold, and 2^40 would become a harmless 0 if it were
    // cut to 16 or 32 bits. The check therefore has to see the full value.
    for (intptr_t absurd : {intptr_t{-1}, intptr_t{32768}, intptr_t{1} << 40}) {
        EXPECT_EQ(SQL_ERROR, SetField(*d, 0, SQL_DESC_COUNT, P(absurd)));
        EXPECT_EQ("07009", State(d->GetHandle()));
    }
    EXPECT_EQ(1, d->GetDescCount());
    d->ResetRecords();
    EXPECT_EQ(0, d->GetDescCount());
}

TEST_F(DescriptorTest, TypeSetters) {
    struct Case {
        bool sql;
        short type;
        short verbose;
        short concise;
        short code;
    };
    // Columns: whether the SQL or the C setter is used, the type given, then the verbose type,
    // concise type and datetime code expected. Timestamps get SQL_DATETIME as verbose type, while
    // time types keep the type that was given. The older codes SQL_TIMESTAMP and SQL_TIME come out
    // with the newer concise types.
    const Case cases[] = {
        {true, SQL_TYPE_TIMESTAMP, SQL_DATETIME, SQL_TYPE_TIMESTAMP, SQL_CODE_TIMESTAMP},
        {true, SQL_TIMESTAMP, SQL_DATETIME, SQL_TYPE_TIMESTAMP, SQL_CODE_TIMESTAMP},
        {true, SQL_TYPE_TIME, SQL_TYPE_TIME, SQL_TYPE_TIME, SQL_CODE_TIME},
        {true, SQL_TIME, SQL_TIME, SQL_TYPE_TIME, SQL_CODE_TIME},
        {true, SQL_INTEGER, SQL_INTEGER, SQL_INTEGER, 0},
        {false, SQL_C_TIMESTAMP, SQL_DATETIME, SQL_C_TIMESTAMP, SQL_CODE_TIMESTAMP},
        {false, SQL_C_LONG, SQL_C_LONG, SQL_C_LONG, 0},
    };
    for (const Case& c : cases) {
        DescriptorRecord record;
        // Set first, so that the check below can show that choosing a type unbinds the record.
        record.SetAttribute(SQL_DESC_DATA_PTR, P(1));
        if (c.sql) {
            record.SetSqlDescType(c.type);
        } else {
            record.SetCDescType(c.type);
        }
        EXPECT_EQ(c.verbose, record.Get<short>(SQL_DESC_TYPE)) << c.type;
        EXPECT_EQ(c.concise, record.Get<short>(SQL_DESC_CONCISE_TYPE)) << c.type;
        EXPECT_EQ(c.code, record.Get<short>(SQL_DESC_DATETIME_INTERVAL_CODE)) << c.type;
        EXPECT_EQ(0, record.Get<short>(SQL_DESC_SCALE));
        EXPECT_EQ(nullptr, record.GetPointer(SQL_DESC_DATA_PTR));
    }
    DescriptorRecord real;
    real.SetSqlDescType(SQL_DOUBLE);
    // Approximate numbers count their precision in bits, hence a radix of 2 here, against 10 for
    // an integer column in the IRD test.
    EXPECT_EQ(2, real.Get<int>(SQL_DESC_NUM_PREC_RADIX));
}

TEST_F(DescriptorTest, ConsistencyFollowsTheOdbcRules) {
    struct Case {
        short type;
        short concise;
        short code;
        int expected;
    };
    // Zero means consistent, -1 not. The refused rows are a datetime without its code, with the
    // code of another type, or with a concise type that is no datetime, then two pairs whose
    // verbose and concise types differ, and a type number that is not known.
    const Case cases[] = {
        {SQL_C_DEFAULT, SQL_C_DEFAULT, 0, 0},
        {SQL_C_BINARY, SQL_C_BINARY, 0, 0},
        {SQL_C_CHAR, SQL_C_CHAR, 0, 0},
        {SQL_LONGVARCHAR, SQL_LONGVARCHAR, 0, 0},
        {SQL_WLONGVARCHAR, SQL_WLONGVARCHAR, 0, 0},
        {SQL_C_GUID, SQL_C_GUID, 0, 0},
        {SQL_C_UBIGINT, SQL_C_UBIGINT, 0, 0},
        {SQL_DATETIME, SQL_TYPE_TIMESTAMP, SQL_CODE_TIMESTAMP, 0},
        {SQL_DATETIME, SQL_TYPE_DATE, SQL_CODE_DATE, 0},
        {SQL_DATETIME, SQL_TYPE_TIME, SQL_CODE_TIME, 0},
        {SQL_TYPE_TIME, SQL_TYPE_TIME, SQL_CODE_TIME, 0},
        {SQL_INTERVAL, SQL_C_INTERVAL_DAY, SQL_CODE_DAY, 0},
        {SQL_C_INTERVAL_DAY, SQL_C_INTERVAL_DAY, SQL_CODE_DAY, 0},
        {SQL_DATETIME, SQL_TYPE_TIMESTAMP, 0, -1},
        {SQL_DATETIME, SQL_TYPE_TIMESTAMP, SQL_CODE_DATE, -1},
        {SQL_DATETIME, SQL_INTEGER, 0, -1},
        {SQL_NUMERIC, SQL_DECIMAL, 0, -1},
        {SQL_C_CHAR, SQL_C_DEFAULT, 0, -1},
        {1234, 1234, 0, -1},
    };
    for (const Case& c : cases) {
        DescriptorRecord record;
        // The three fields are written one by one, because the type setters would fill in matching
        // values and the inconsistent rows could not be built.
        record.SetAttribute(SQL_DESC_TYPE, c.type);
        record.SetAttribute(SQL_DESC_CONCISE_TYPE, c.concise);
        record.SetAttribute(SQL_DESC_DATETIME_INTERVAL_CODE, c.code);
        EXPECT_EQ(c.expected, record.ConsistencyCheck()) << c.type << "/" << c.concise << "/" << c.code;
    }
}

TEST_F(DescriptorTest, FieldRulesPerKind) {
    auto ard = Make(kArdKind);
    auto ipd = Make(kIpdKind);
    auto ird = Make(kIrdKind);
    // An empty state means that the call left no diagnostic on the handle.
    struct Case {
        Descriptor* d;
        bool set;
        SQLSMALLINT record;
        SQLSMALLINT field;
        SQLRETURN rc;
        std::string state;
    };
    // The same field can answer differently by kind and direction. An IRD that describes no result
    // refuses reads with HY007 and writes with HY016, except for the rows-processed pointer, which
    // the application may set. Field 0 is HY091 when written to the ARD but HY092 when read from
    // the IPD.
    const std::vector<Case> cases = {
        {ard.get(), false, -1, SQL_DESC_COUNT, SQL_ERROR, "07009"},
        {ard.get(), false, 0, 19, SQL_ERROR, "HY091"},
        {ard.get(), false, 0, SQL_DESC_ROWS_PROCESSED_PTR, SQL_ERROR, "HY091"},
        {ard.get(), false, 1, SQL_DESC_NAME, SQL_ERROR, "HY091"},
        {ard.get(), true, 0, SQL_DESC_ALLOC_TYPE, SQL_ERROR, "HY091"},
        {ard.get(), true, 1, SQL_DESC_NAME, SQL_ERROR, "HY091"},
        {ard.get(), true, 0, 0, SQL_ERROR, "HY091"},
        {ird.get(), false, 0, SQL_DESC_COUNT, SQL_ERROR, "HY007"},
        {ird.get(), false, 1, SQL_DESC_TYPE, SQL_ERROR, "HY007"},
        {ird.get(), false, 0, SQL_DESC_ROWS_PROCESSED_PTR, SQL_SUCCESS, ""},
        {ird.get(), true, 0, SQL_DESC_ARRAY_SIZE, SQL_ERROR, "HY016"},
        {ird.get(), true, 0, SQL_DESC_COUNT, SQL_ERROR, "HY016"},
        {ird.get(), true, 1, SQL_DESC_TYPE, SQL_ERROR, "HY016"},
        {ird.get(), true, 0, SQL_DESC_ROWS_PROCESSED_PTR, SQL_SUCCESS, ""},
        {ipd.get(), true, 0, SQL_DESC_ARRAY_SIZE, SQL_ERROR, "HY091"},
        {ipd.get(), false, 0, SQL_DESC_BIND_TYPE, SQL_ERROR, "HY091"},
        {ipd.get(), false, 1, SQL_DESC_DATA_PTR, SQL_ERROR, "HY091"},
        {ipd.get(), true, 1, SQL_DESC_NULLABLE, SQL_ERROR, "HY091"},
        {ipd.get(), false, 0, 0, SQL_ERROR, "HY092"},
        {ipd.get(), false, 0, SQL_DESC_COUNT, SQL_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        // Wide enough for the numeric and pointer fields that the reads in the table ask for.
        SQLLEN value = 0;
        const SQLRETURN rc =
            c.set ? SetField(*c.d, c.record, c.field, P(1)) : GetField(*c.d, c.record, c.field, &value);
        EXPECT_EQ(c.rc, rc) << c.d->GetKind() << " " << c.set << " " << c.field;
        // Several cases share a handle, so a success after a failure also shows that the earlier
        // state is gone.
        EXPECT_EQ(c.state, State(c.d->GetHandle())) << c.d->GetKind() << " " << c.set << " " << c.field;
    }

    // ARD array size is stored as a 64-bit number; identifier 3 is a read
    // alias and a refused write that still raises COUNT.
    EXPECT_EQ(SQL_SUCCESS, SetField(*ard, 0, SQL_DESC_ARRAY_SIZE, P(0x100000002)));
    EXPECT_EQ(0x100000002u, Field<SQLULEN>(*ard, 0, SQL_DESC_ARRAY_SIZE));
    EXPECT_EQ(SQL_ERROR, SetField(*ard, 7, SQL_COLUMN_LENGTH, P(5)));
    EXPECT_EQ(0, Records(ard->GetHandle()));
    EXPECT_EQ(7, ard->GetDescCount());
    // The refused write raised the count to 7, so record 8 is the first beyond the end. Nothing is
    // written in that case, which is why the output may be null.
    EXPECT_EQ(SQL_NO_DATA, GetField(*ard, 8, SQL_DESC_TYPE, nullptr));

    // Data pointer writes answer the consistency check.
    auto apd = Make(kApdKind);
    EXPECT_EQ(SQL_SUCCESS, SetField(*apd, 1, SQL_DESC_DATA_PTR, P(0x40)));
    EXPECT_EQ(SQL_SUCCESS, SetField(*apd, 1, SQL_DESC_TYPE, P(SQL_C_BINARY)));
    EXPECT_EQ(SQL_SUCCESS, SetField(*apd, 1, SQL_DESC_DATA_PTR, P(0x40)));
    EXPECT_EQ(SQL_SUCCESS, SetField(*apd, 1, SQL_DESC_DATETIME_INTERVAL_CODE, P(SQL_CODE_DATE)));
    // Writing the concise type sets the code that belongs to a timestamp, replacing the date code
    // written just before.
    EXPECT_EQ(SQL_SUCCESS, SetField(*apd, 1, SQL_DESC_CONCISE_TYPE, P(SQL_C_TYPE_TIMESTAMP)));
    // Puts the date code back over the timestamp's own. The record now pairs a timestamp with a
    // date code, which the consistency check refuses, so the next data pointer write fails.
    EXPECT_EQ(SQL_SUCCESS, SetField(*apd, 1, SQL_DESC_DATETIME_INTERVAL_CODE, P(SQL_CODE_DATE)));
    EXPECT_EQ(SQL_ERROR, SetField(*apd, 1, SQL_DESC_DATA_PTR, P(0x40)));
    // The failed pointer write gives only a return code and leaves no diagnostic record.
    EXPECT_EQ(0, Records(apd->GetHandle()));
    EXPECT_EQ(SQL_ERROR, SetField(*ipd, 2, SQL_DESC_DATA_PTR, P(0x40)));  // IPD type still 99
    // Writing the concise type also derives the verbose one, as the next line reads back.
    EXPECT_EQ(SQL_SUCCESS, SetField(*ipd, 2, SQL_DESC_CONCISE_TYPE, P(SQL_TYPE_TIMESTAMP)));
    EXPECT_EQ(SQL_DATETIME, Field<SQLSMALLINT>(*ipd, 2, SQL_DESC_TYPE));
}

TEST_F(DescriptorTest, NamesThroughNarrowAndWideWrites) {
    auto ipd = Make(kIpdKind);
    wchar_t wide[] = L"abc";
    char narrow[] = "xyzw";
    struct Case {
        SQLPOINTER value;
        SQLINTEGER length;
        bool wide;
        std::string expected;
    };
    // Lengths are in bytes for wide text too: with 4-byte characters, 12 bytes are "abc" and 8
    // bytes "ab". The cases write to the same record, so a shorter name also has to replace a
    // longer one completely.
    const Case cases[] = {
        {wide, SQL_NTS, true, "abc"}, {wide, 12, true, "abc"},          {wide, 8, true, "ab"},
        {narrow, 2, false, "xy"},     {narrow, SQL_NTS, false, "xyzw"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SQL_SUCCESS, SetField(*ipd, 1, SQL_DESC_NAME, c.value, c.length, c.wide));
        char out[16] = {};
        ASSERT_EQ(SQL_SUCCESS, GetField(*ipd, 1, SQL_DESC_NAME, out, sizeof(out)));
        EXPECT_EQ(c.expected, std::string(out));
    }
}

TEST_F(DescriptorTest, DescriptorRecords) {
    auto apd = Make(kApdKind);
    auto ird = Make(kIrdKind);
    SQLLEN octet = 0, indicator = 0;
    // The concise timestamp type is given here, but the read below answers SQL_DATETIME with the
    // timestamp subtype: the record keeps the two forms apart.
    EXPECT_EQ(SQL_SUCCESS, api::DriverSetDescRec(apd->GetHandle(), 1, SQL_TYPE_TIMESTAMP, SQL_CODE_TIMESTAMP, 16, 0, 0,
                                                 P(0x50), &octet, &indicator));
    EXPECT_EQ(SQL_SUCCESS,
              api::DriverSetDescRec(apd->GetHandle(), 2, SQL_C_BINARY, 0, 10, 0, 0, P(0x60), &octet, &indicator));
    // A timestamp type with the date subtype fails the same consistency check that guards a data
    // pointer write.
    EXPECT_EQ(SQL_ERROR, api::DriverSetDescRec(apd->GetHandle(), 3, SQL_TYPE_TIMESTAMP, SQL_CODE_DATE, 16, 0, 0,
                                               P(0x50), &octet, &indicator));
    // The IRD refuses to be written by record as well, and here without leaving a diagnostic.
    EXPECT_EQ(SQL_ERROR, api::DriverSetDescRec(ird->GetHandle(), 1, SQL_C_LONG, 0, 4, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, Records(ird->GetHandle()));

    SQLCHAR name[16];
    // The name length and the nullable flag start at -1, so the zeros expected from the IRD below
    // cannot be mere leftovers of the initial values.
    SQLSMALLINT nameLength = -1, type = 0, subtype = 0, precision = 0, scale = 0, nullable = -1;
    SQLLEN length = 0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescRec<SQLCHAR>(apd->GetHandle(), 1, name, sizeof(name), &nameLength, &type,
                                                          &subtype, &length, &precision, &scale, &nullable));
    EXPECT_EQ(SQL_DATETIME, type);
    EXPECT_EQ(SQL_CODE_TIMESTAMP, subtype);
    EXPECT_EQ(16, length);

    // An IRD before any result: record 0 holds the defaults, record 1 is missing.
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescRec<SQLCHAR>(ird->GetHandle(), 0, name, sizeof(name), &nameLength, &type,
                                                          &subtype, &length, &precision, &scale, &nullable));
    EXPECT_EQ(SQL_C_DEFAULT, type);
    EXPECT_EQ(38, precision);
    EXPECT_EQ(0, nullable);
    EXPECT_EQ(0, nameLength);
    EXPECT_EQ(SQL_NO_DATA, api::DriverGetDescRec<SQLCHAR>(ird->GetHandle(), 1, name, sizeof(name), &nameLength, &type,
                                                          &subtype, &length, &precision, &scale, &nullable));
    // A negative record number is an error with its own state, unlike a number past the end, which
    // only answers SQL_NO_DATA.
    EXPECT_EQ(SQL_ERROR, api::DriverGetDescRec<SQLCHAR>(ird->GetHandle(), -1, name, sizeof(name), &nameLength, &type,
                                                        &subtype, &length, &precision, &scale, &nullable));
    EXPECT_EQ("07009", State(ird->GetHandle()));
}

TEST_F(DescriptorTest, ExplicitDescriptorIsFilledBeforeUseAndCopied) {
    SQLHANDLE handle = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &handle));
    SQLINTEGER buffer = 0;
    SQLLEN ind = 0;
    // The descriptor is not attached to a statement yet. Its first record already names the target
    // buffer, the 4-byte length and one variable for both the octet length and the indicator.
    ASSERT_EQ(SQL_SUCCESS, api::DriverSetDescRec(handle, 1, SQL_C_SLONG, 0, 4, 0, 0, &buffer, &ind, &ind));

    // Used as an ARD, the fields it got beforehand bind the column.
    stmt_ = NewStatement();
    // The fake result has to be in place before the statement runs. Its values are text, so the 42
    // found in the buffer also shows the conversion to the integer type of the descriptor.
    client_->result.columns = {Column("a", "integer"), Column("b", "varchar", 3)};
    client_->result.rows = {{"42", "x"}};
    // Attaching the descriptor takes the place of binding the columns. Only column 1 has a record,
    // so column 2 is fetched without being bound.
    ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(stmt_, SQL_ATTR_APP_ROW_DESC, handle));
    ASSERT_EQ(SQL_SUCCESS, ExecDirect(stmt_, "SELECT a, b FROM t"));
    ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(stmt_));
    EXPECT_EQ(42, buffer);

    // Copies: from the populated IRD, not to an IRD, a descriptor onto itself.
    const auto ird = reinterpret_cast<SQLHDESC>(GetAttr(stmt_, SQL_ATTR_IMP_ROW_DESC));
    SQLHANDLE copy = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &copy));
    // Copied while the cursor is open, as the IRD can be read only while it describes a result.
    ASSERT_EQ(SQL_SUCCESS, api::DriverCopyDesc(ird, copy));
    SQLSMALLINT count = 0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(copy, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
    EXPECT_EQ(2, count);
    SQLSMALLINT type = 0;
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(copy, 2, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr, false));
    EXPECT_EQ(SQL_VARCHAR, type);
    EXPECT_EQ(SQL_ERROR, api::DriverCopyDesc(copy, ird));
    // The state of the refused copy is read from the source handle, the first argument of the
    // call.
    EXPECT_EQ("HY016", State(copy));
    EXPECT_EQ(SQL_SUCCESS, api::DriverCopyDesc(copy, copy));
    ASSERT_EQ(SQL_SUCCESS, api::DriverCloseCursor(stmt_));
    EXPECT_EQ(SQL_ERROR, api::DriverCopyDesc(ird, copy));  // no longer describes a result
}

// Each free of a descriptor logs what it did, and the releases it made bear the lines out. The
// application's free of a statement's implicit ARD releases nothing: its line says the descriptor
// is kept by its statement, and none claims a deallocation. Freed again, it is held no more (a
// WARN line, the misuse, and the free's own line saying so). The statement's free releases it, a
// legal free with no WARN line and none saying it is kept: its line says the statement released
// it. The free of an explicit descriptor releases it and says so. The free of a statement, a
// connection or an environment says once that it deallocated the handle.
TEST_F(DescriptorTest, EachFreeLogsWhatItDid) {
    // Opened before any handle is made, at INFO, since most of the expected lines are logged at
    // that level.
    quarry_driver_test::TraceLog log("INFO");
    stmt_ = NewStatement();
    const auto ard = reinterpret_cast<SQLHDESC>(static_cast<uintptr_t>(GetAttr(stmt_, SQL_ATTR_APP_ROW_DESC)));
    SQLHDESC explicitDescriptor = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &explicitDescriptor));
    // An environment and a connection of the test's own, freed last.
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
    // ODBC requires the version to be set on an environment before a connection can be allocated
    // from it.
    ASSERT_EQ(SQL_SUCCESS, api::DriverSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, P(SQL_OV_ODBC3), 0));
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DBC, env, &dbc));
    // The releases of each handle (Driver::ReleaseHandle reaches CallsEnded once per release).
    struct ReleaseCount {
        ReleaseCount() {
            // The probe captures this object, so the destructor takes it off the driver before the
            // map is gone. Otherwise a later release would write to a dead object.
            Driver::instance().SetReleaseProbe([this](ReleasePoint point, void* handle) {
                if (point == ReleasePoint::CallsEnded) ++count[handle];
            });
        }
        ~ReleaseCount() { Driver::instance().SetReleaseProbe(nullptr); }
        // Keyed by handle. Looking up a handle that was never released inserts and returns 0,
        // which is what the first two cases expect.
        std::map<void*, int> count;
    } releases;

    const std::string kept = "the descriptor is kept, and in use, by its statement until the statement is freed";
    const std::string notHeld = "Descriptor handle no longer held by its connection";
    const std::string released = "Descriptor handle released";
    const std::string warnNotHeld = "Attempted to deallocate non-existent descriptor handle";
    const std::string releasedByStatement = "Descriptor handle released by its statement";
    struct Case {
        const char* name;
        // What is freed.
        SQLSMALLINT handleType;
        SQLHANDLE handle;
        // The handle watched, and its releases once the free has returned.
        SQLHANDLE watched;
        int releasesAfter;
        // Lines the free logs: the level, and a text the line holds.
        std::vector<std::pair<std::string, std::string>> logged;
        // Texts no line of the free holds.
        std::vector<std::string> never;
        // The free's line of what it did: exactly one line holds this text.
        std::string once;
    };
    const std::string destroyed = "Descriptor handle successfully unregistered and destroyed";
    // The order matters, as each case builds on the one before: the ARD is freed twice by the
    // application before its statement goes, and the connection is freed before its environment.
    // The counts run on across cases, so the ARD stays at 0 twice and then reaches 1. In the first
    // case the stem "deallocat" rules out every form of the word; the second needs longer phrases,
    // because its own warning contains "deallocate".
    const Case cases[] = {
        {"the application's free of the implicit ARD",
         SQL_HANDLE_DESC,
         ard,
         ard,
         0,
         {{"INFO", kept}},
         {"deallocat", "released", "destroyed", notHeld},
         kept},
        {"its second free",
         SQL_HANDLE_DESC,
         ard,
         ard,
         0,
         {{"WARN", warnNotHeld}, {"INFO", notHeld}},
         {"deallocated successfully", "deallocation completed", "released", "destroyed", kept},
         notHeld},
        {"the statement's free",
         SQL_HANDLE_STMT,
         stmt_,
         ard,
         1,
         {{"INFO", releasedByStatement}, {"INFO", destroyed}, {"INFO", "Statement handle deallocated successfully"}},
         {warnNotHeld, kept, notHeld},
         "Statement handle deallocat"},
        {"the free of an explicit descriptor",
         SQL_HANDLE_DESC,
         explicitDescriptor,
         explicitDescriptor,
         1,
         {{"INFO", released}, {"INFO", destroyed}},
         {kept, notHeld},
         released},
        {"the free of a connection",
         SQL_HANDLE_DBC,
         dbc,
         dbc,
         1,
         {{"INFO", "Connection handle deallocated successfully"}},
         {},
         "Connection handle deallocat"},
        {"the free of an environment",
         SQL_HANDLE_ENV,
         env,
         env,
         1,
         {{"INFO", "Environment handle deallocated successfully"}},
         {},
         "Environment handle deallocat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log only grows, so remembering its size lets each case look at just the lines of its
        // own free.
        const size_t from = log.Text().size();
        // Every free has to return success, even the second one of the ARD; only the log tells the
        // cases apart.
        ASSERT_EQ(SQL_SUCCESS, api::DriverFreeHandle(c.handleType, c.handle));
        const std::string logged = log.Text().substr(from);
        std::vector<std::string> lines;
        std::istringstream text(logged);
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        EXPECT_EQ(c.releasesAfter, releases.count[c.watched]);
        for (const auto& line : c.logged) {
            // The level is searched together with the text that follows it in a log line, and both
            // have to be found in the same line.
            const std::string level = line.first + ": tid(";
            const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(level) != std::string::npos && l.find(line.second) != std::string::npos;
            });
            EXPECT_TRUE(found) << line.first << " \"" << line.second << "\" in:\n" << logged;
        }
        for (const std::string& word : c.never) {
            EXPECT_EQ(std::string::npos, logged.find(word)) << "\"" << word << "\" in:\n" << logged;
        }
        // The text searched for may be only a stem, such as "Statement handle deallocat", so a
        // second line that words the same event differently would be counted as well.
        EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.find(c.once) != std::string::npos; }))
            << "lines holding \"" << c.once << "\" in:\n"
            << logged;
    }
    // The statement was freed in the loop, so the fixture must not keep a handle that is no longer
    // valid.
    stmt_ = nullptr;
    SQLSMALLINT count = 0;
    // Once its statement is gone the implicit ARD is no longer known at all, just like the
    // explicit descriptor.
    EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverGetDescField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
    EXPECT_EQ(SQL_INVALID_HANDLE,
              api::DriverGetDescField(explicitDescriptor, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
}

// ---------------------------------------------------------------------------
// The IRD built from column information

class IrdSetupTest : public StatementTest {
protected:
    // Connects by itself, unlike the other fixture, because the extra text has to be part of the
    // connection string: an option there can change how columns are described. The descriptor has
    // to become an IRD before it is filled.
    std::shared_ptr<Descriptor> Describe(const std::vector<QueryColumnInfo>& columns, const std::string& extra = "") {
        Connect(extra);
        auto ird = conn_->allocateDesciptor();
        ird->SetAsIrdDescriptor();
        ird->SetupIrdResultSetInformation(columns);
        return ird;
    }
};

TEST_F(IrdSetupTest, ColumnsAreDescribedFromTheServiceTypes) {
    QueryColumnInfo cs = Column("cs", "varchar", 5);
    // Set by hand, so that record 8 can be compared with record 2, where the flag stays 0.
    cs.caseSensitive = true;
    // The rows cover the special cases of the mapping. The largest varchar length means an
    // unbounded string and becomes "string" with length 255, and a length of 0 becomes 32767.
    // "int" is reported as "integer" and "row" as "struct", and a timestamp scale of 7 is brought
    // down to 3. The last column has no name.
    auto ird = Describe({
        Column("s", "varchar", 2147483647),  // 1
        Column("v", "varchar", 100),         // 2
        Column("v0", "varchar", 0),          // 3
        Column("i", "int"),                  // 4
        Column("r", "row"),                  // 5
        Column("ts", "timestamp", 0, 7),     // 6
        Column("vb", "varbinary"),           // 7
        cs,                                  // 8
        Column("", "double"),                // 9
    });
    // Returns a reference to the live record, so later calls see what a new setup has changed.
    auto rec = [&](uint64_t n) -> DescriptorRecord& { return ird->GetDescriptorRecord(n); };
    EXPECT_EQ(9, ird->GetDescCount());
    EXPECT_TRUE(ird->IsPopulated());
    EXPECT_EQ("string", rec(1).Get<std::string>(SQL_DESC_TYPE_NAME));
    EXPECT_EQ(255u, rec(1).Get<unsigned long>(SQL_DESC_LENGTH));
    EXPECT_EQ("varchar", rec(2).Get<std::string>(SQL_DESC_TYPE_NAME));
    EXPECT_EQ(100u, rec(2).Get<unsigned long>(SQL_DESC_LENGTH));
    EXPECT_EQ(32767u, rec(3).Get<unsigned long>(SQL_DESC_LENGTH));
    EXPECT_EQ("integer", rec(4).Get<std::string>(SQL_DESC_TYPE_NAME));
    EXPECT_EQ(SQL_INTEGER, rec(4).Get<short>(SQL_DESC_CONCISE_TYPE));
    EXPECT_EQ(10, rec(4).Get<int>(SQL_DESC_NUM_PREC_RADIX));
    EXPECT_EQ(0, rec(4).Get<short>(SQL_DESC_UNSIGNED));
    EXPECT_EQ("struct", rec(5).Get<std::string>(SQL_DESC_TYPE_NAME));
    EXPECT_EQ(SQL_DATETIME, rec(6).Get<short>(SQL_DESC_TYPE));
    EXPECT_EQ(SQL_TYPE_TIMESTAMP, rec(6).Get<short>(SQL_DESC_CONCISE_TYPE));
    EXPECT_EQ(3, rec(6).Get<short>(SQL_DESC_SCALE));
    EXPECT_EQ("'", rec(6).Get<std::string>(SQL_DESC_LITERAL_PREFIX));
    EXPECT_EQ("'", rec(6).Get<std::string>(SQL_DESC_LITERAL_SUFFIX));
    // Binary literals have an opening mark but an empty closing one, whereas a timestamp has a
    // quote on both sides.
    EXPECT_EQ("0x'", rec(7).Get<std::string>(SQL_DESC_LITERAL_PREFIX));
    EXPECT_EQ("", rec(7).Get<std::string>(SQL_DESC_LITERAL_SUFFIX));
    EXPECT_EQ(1, rec(8).Get<int>(SQL_DESC_CASE_SENSITIVE));
    EXPECT_EQ(0, rec(2).Get<int>(SQL_DESC_CASE_SENSITIVE));
    EXPECT_EQ(2, rec(9).Get<int>(SQL_DESC_NUM_PREC_RADIX));
    for (uint64_t n = 1; n <= 9; ++n) {
        EXPECT_EQ(SQL_NULLABLE, rec(n).Get<short>(SQL_DESC_NULLABLE)) << n;
        EXPECT_EQ(SQL_PRED_BASIC, rec(n).Get<short>(SQL_DESC_SEARCHABLE)) << n;
        EXPECT_EQ(SQL_ATTR_READWRITE_UNKNOWN, rec(n).Get<short>(SQL_DESC_UPDATABLE)) << n;
        // Holds for record 9 too, whose column name is empty.
        EXPECT_EQ(SQL_NAMED, rec(n).Get<short>(SQL_DESC_UNNAMED)) << n;
        EXPECT_EQ(0, rec(n).Get<short>(SQL_DESC_FIXED_PREC_SCALE)) << n;
        EXPECT_TRUE(rec(n).bound) << n;
    }

    // Read aliases through the handle.
    char text[32];
    // The local type name has no value of its own; it answers the type name, just as the base
    // column name below answers the column's name.
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(ird->GetHandle(), 4, SQL_DESC_LOCAL_TYPE_NAME, text, sizeof(text),
                                                   nullptr, false));
    EXPECT_STREQ("integer", text);
    ASSERT_EQ(SQL_SUCCESS, api::DriverGetDescField(ird->GetHandle(), 4, SQL_DESC_BASE_COLUMN_NAME, text, sizeof(text),
                                                   nullptr, false));
    EXPECT_STREQ("i", text);
    SQLLEN value = 0;
    EXPECT_EQ(SQL_ERROR, api::DriverGetDescField(ird->GetHandle(), 4, SQL_DESC_ROWVER, &value, 0, nullptr, false));
    EXPECT_EQ("HY092", State(ird->GetHandle()));

    // Fewer columns later: the extra records go back to defaults.
    ird->SetupIrdResultSetInformation({Column("x", "integer")});
    // The count is checked before record 5 is touched, because asking for a record beyond the
    // count raises the count again.
    EXPECT_EQ(1, ird->GetDescCount());
    EXPECT_FALSE(rec(5).bound);
    // An empty column list still marks the IRD as populated, so reading the count gives
    // SQL_NO_DATA and not the HY007 of an IRD that has never described a result.
    ird->SetupIrdResultSetInformation({});
    EXPECT_TRUE(ird->IsPopulated());
    EXPECT_EQ(SQL_NO_DATA, api::DriverGetDescField(ird->GetHandle(), 0, SQL_DESC_COUNT, &value, 0, nullptr, false));
}

TEST_F(IrdSetupTest, WideCharacterTypesOnlyForTheValueOne) {
    auto wideIrd = Describe({Column("v", "varchar", 10), Column("c", "char", 3)}, "UseWCharForStringTypes=1");
    // The service types are plain varchar and char; the connection option alone turns them into
    // the wide types, in both the concise and the verbose field.
    EXPECT_EQ(SQL_WVARCHAR, wideIrd->GetDescriptorRecord(1).Get<short>(SQL_DESC_CONCISE_TYPE));
    EXPECT_EQ(SQL_WVARCHAR, wideIrd->GetDescriptorRecord(1).Get<short>(SQL_DESC_TYPE));
    EXPECT_EQ(SQL_WCHAR, wideIrd->GetDescriptorRecord(2).Get<short>(SQL_DESC_CONCISE_TYPE));
}

// The refusal names the column, by its name and place, and the type as the service sent it.
TEST_F(IrdSetupTest, UnknownTypeStopsAfterTheEarlierColumns) {
    Connect();
    auto ird = conn_->allocateDesciptor();
    ird->SetAsIrdDescriptor();
    try {
        // The first column is valid on purpose, so that the checks after the exception can show
        // how far the setup got.
        ird->SetupIrdResultSetInformation({Column("a", "integer"), Column("b", "no such type")});
        ADD_FAILURE() << "no refusal";
    } catch (const SqlException& e) {
        EXPECT_EQ("HY000", e.getSqlState());
        EXPECT_EQ(SQL_ERROR, e.getReturnCode());
        EXPECT_STREQ(
            "Invalid data type: the result column \"b\" (column 2) has the type \"no such type\", which the "
            "driver cannot read (cast the column to varchar in the query)",
            e.what());
    }
    // The setup is not rolled back: the IRD counts as populated, its count already includes the
    // refused column, and column 1 keeps its full description.
    EXPECT_TRUE(ird->IsPopulated());
    EXPECT_EQ(2, ird->GetDescCount());
    EXPECT_EQ(SQL_INTEGER, ird->GetDescriptorRecord(1).Get<short>(SQL_DESC_CONCISE_TYPE));
}

}  // namespace
}  // namespace quarry_test
