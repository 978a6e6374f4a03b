// What the connection settings and a statement's parameters put into the StartQueryExecution
// request, read back from the request log of the local Quarry service (tests/fakes/quarry_service.py):
// the catalog of the execution context, result reuse and the execution parameters, and which
// statements SQLPrepare sends. The service itself does nothing with any of them, so only its log
// shows them.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "scripted_e2e_support.h"
#include "support/floating_values.h"

namespace quarry_e2e {
namespace {

using QuarryTest::LocalQuarryService;
using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

class StartQueryRequest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new LocalQuarryService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { DefaultIni(); }

    // Connects with the extra keys; false (and a failure) when the connect fails.
    static bool Connect(const Handles& handles, const std::string& extra) {
        const std::string text =
            std::string("DSN=QuarryTest;AuthenticationType=Warden Credentials;UID=") + LocalQuarryService::kAccessKey +
            ";PWD=" + LocalQuarryService::kSecretKey + ";EndpointOverride=" + service_->Endpoint() +
            ";StreamingEndpointOverride=" + service_->Endpoint() + ";MinQueryExecutionPollingInterval=1;" + extra;
        const SQLRETURN rc = SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0,
                                              nullptr, SQL_DRIVER_NOPROMPT);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstState(SQL_HANDLE_DBC, handles.dbc);
        return SQL_SUCCEEDED(rc);
    }

    // The bodies of the StartQueryExecution requests the service received since it was cleared.
    static std::vector<std::string> StartQueryBodies() {
        Json log(cJSON_Parse(service_->Requests().c_str()), cJSON_Delete);
        std::vector<std::string> bodies;
        const cJSON* entry = nullptr;
        cJSON_ArrayForEach(entry, log.get()) {
            const cJSON* target = cJSON_GetObjectItemCaseSensitive(entry, "target");
            if (cJSON_IsString(target) && std::string(target->valuestring) == "CorvaneQuarry.StartQueryExecution") {
                bodies.push_back(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "body")));
            }
        }
        return bodies;
    }

    // The execution parameters' literals of one StartQueryExecution body, in order ("" for one that is
    // not a string).
    static std::vector<std::string> SentLiterals(const std::string& body) {
        const Json request(cJSON_Parse(body.c_str()), cJSON_Delete);
        const cJSON* parameters = cJSON_GetObjectItemCaseSensitive(request.get(), "ExecutionParameters");
        std::vector<std::string> sent;
        const cJSON* literal = nullptr;
        cJSON_ArrayForEach(literal, parameters) {
            sent.push_back(cJSON_IsString(literal) ? literal->valuestring : "");
        }
        return sent;
    }

    // What one execution of "SELECT 7 AS x WHERE x = ?" on a new statement of `dbc` sent, its
    // parameter bound by `bind(stmt)`: the execution's return code, its first record (FirstRecord)
    // and the literals of each StartQueryExecution the service received (none: nothing was sent).
    struct Sent {
        SQLRETURN rc = SQL_ERROR;
        std::string record;
        std::vector<std::vector<std::string>> literals;
    };
    template <typename Bind>
    static Sent SendOne(SQLHDBC dbc, Bind bind) {
        service_->Clear();
        Sent sent;
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        if (SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt) != SQL_SUCCESS) {
            ADD_FAILURE() << "SQLAllocHandle: " << FirstRecord(SQL_HANDLE_DBC, dbc);
            return sent;
        }
        const SQLRETURN bound = bind(stmt);
        EXPECT_EQ(bound, SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt);
        if (bound == SQL_SUCCESS) {
            sent.rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT 7 AS x WHERE x = ?", SQL_NTS);
            sent.record = FirstRecord(SQL_HANDLE_STMT, stmt);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        for (const std::string& body : StartQueryBodies()) sent.literals.push_back(SentLiterals(body));
        return sent;
    }

    // SendOne of a text, narrow (SQL_C_CHAR) or wide (SQL_C_WCHAR), bound as the SQL type.
    static Sent SendText(SQLHDBC dbc, SQLSMALLINT cType, const char* text, SQLSMALLINT sqlType, SQLULEN precision,
                         SQLSMALLINT scale) {
        std::string narrow = text;
        std::wstring wide = Wide(text);
        SQLLEN nts = SQL_NTS;
        const SQLPOINTER value =
            cType == SQL_C_WCHAR ? static_cast<SQLPOINTER>(wide.data()) : static_cast<SQLPOINTER>(narrow.data());
        return SendOne(dbc, [&](SQLHSTMT stmt) {
            return SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, cType, sqlType, precision, scale, value, 0, &nts);
        });
    }

    // The literals of one request of one parameter.
    static std::vector<std::vector<std::string>> OneLiteral(const char* literal) { return {{literal}}; }

    // Connects with the extra keys, runs one query and returns the body of the last StartQueryExecution
    // the service received (null when there was none).
    Json RunAndReadRequest(const std::string& extra) {
        Handles handles;
        if (!Connect(handles, extra)) return Json(nullptr, cJSON_Delete);
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt);
        const SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT 7", SQL_NTS);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstState(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(handles.dbc);

        const std::vector<std::string> bodies = StartQueryBodies();
        return Json(bodies.empty() ? nullptr : cJSON_Parse(bodies.back().c_str()), cJSON_Delete);
    }

    static LocalQuarryService* service_;
};

LocalQuarryService* StartQueryRequest::service_ = nullptr;

TEST_F(StartQueryRequest, CatalogAndResultReuseFollowTheSettings) {
    const struct {
        const char* extra;
        const char* catalog;  // QueryExecutionContext.Catalog; none when null
        int maxAge;           // ResultReuseByAgeConfiguration.MaxAgeInMinutes; no reuse member when negative
    } cases[] = {
        {"", nullptr, -1},
        {"Catalog=tavdatacatalog;", nullptr, -1},
        {"Catalog=sales_lake;", "sales_lake", -1},
        {"Catalog=;", "", -1},
        {"EnableResultReuse=1;", nullptr, 60},
        {"EnableResultReuse=1;ReusedResultMaxAgeInMinutes=15;Catalog=TAVDATACATALOG;", nullptr, 15},
        {"EnableResultReuse=1;ReusedResultMaxAgeInMinutes=5;Catalog=sales_lake;", "sales_lake", 5},
        {"EnableResultReuse=true;", nullptr, -1},
        {"EnableResultReuse=0;ReusedResultMaxAgeInMinutes=15;", nullptr, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        const Json request = RunAndReadRequest(c.extra);
        ASSERT_NE(request, nullptr) << "no StartQueryExecution reached the service";
        const cJSON* context = cJSON_GetObjectItemCaseSensitive(request.get(), "QueryExecutionContext");
        ASSERT_TRUE(cJSON_IsObject(context));
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(context, "Database")), "default");
        const cJSON* catalog = cJSON_GetObjectItemCaseSensitive(context, "Catalog");
        if (c.catalog == nullptr) {
            EXPECT_EQ(catalog, nullptr) << "a Catalog was sent";
        } else {
            EXPECT_STREQ(cJSON_GetStringValue(catalog), c.catalog);
        }
        const cJSON* reuse = cJSON_GetObjectItemCaseSensitive(request.get(), "ResultReuseConfiguration");
        if (c.maxAge < 0) {
            EXPECT_EQ(reuse, nullptr);
        } else {
            const cJSON* byAge = cJSON_GetObjectItemCaseSensitive(reuse, "ResultReuseByAgeConfiguration");
            EXPECT_TRUE(cJSON_IsObject(byAge)) << "no result reuse in the request";
            EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(byAge, "Enabled")));
            const cJSON* age = cJSON_GetObjectItemCaseSensitive(byAge, "MaxAgeInMinutes");
            EXPECT_EQ(cJSON_IsNumber(age) ? age->valueint : -1, c.maxAge);
        }
    }
}

// SQLPrepare learns a result's columns from the service: a SHOW, DESCRIBE or EXPLAIN is sent whole,
// and the execution sends it again. An EXPLAIN ANALYZE runs the statement it explains, so preparing
// one (as isql prepares every statement) would run that statement twice: prepare sends none, however
// its keywords are written, and its columns come with its one execution.
TEST_F(StartQueryRequest, PrepareSendsNoExplainAnalyze) {
    const struct {
        const char* query;
        size_t sentAtPrepare;  // StartQueryExecution requests, and result columns, after SQLPrepare
    } cases[] = {
        {"EXPLAIN ANALYZE INSERT INTO t VALUES (1)", 0},
        {"explain /* the plan */ Analyze\n  VERBOSE INSERT INTO t VALUES (1)", 0},
        {"-- counted\n(EXPLAIN--\n\tANALYZE INSERT INTO t VALUES (1))", 0},
        {"EXPLAIN INSERT INTO t VALUES (1)", 1},
        {"EXPLAIN (TYPE DISTRIBUTED) INSERT INTO t VALUES (1)", 1},
    };
    Handles handles;
    ASSERT_TRUE(Connect(handles, ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        service_->Clear();
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
        // The query texts of the StartQueryExecution requests the service received.
        const auto sent = [] {
            std::vector<std::string> texts;
            for (const std::string& body : StartQueryBodies()) {
                const Json request(cJSON_Parse(body.c_str()), cJSON_Delete);
                const char* text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(request.get(), "QueryString"));
                texts.push_back(text ? text : "");
            }
            return texts;
        };
        ASSERT_EQ(SQLPrepare(stmt, (SQLCHAR*)c.query, SQL_NTS), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt);
        EXPECT_EQ(sent(), std::vector<std::string>(c.sentAtPrepare, c.query));
        SQLSMALLINT columns = -1;
        EXPECT_EQ(SQLNumResultCols(stmt, &columns), SQL_SUCCESS);
        EXPECT_EQ(columns, static_cast<SQLSMALLINT>(c.sentAtPrepare));

        EXPECT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt))) << FirstRecord(SQL_HANDLE_STMT, stmt);
        EXPECT_EQ(sent(), std::vector<std::string>(c.sentAtPrepare + 1, c.query));
        columns = -1;
        EXPECT_EQ(SQLNumResultCols(stmt, &columns), SQL_SUCCESS);
        EXPECT_EQ(columns, 1);
        EXPECT_EQ(FetchAllAsText(stmt), (std::vector<std::vector<std::string>>{{std::string("plan of ") + c.query}}));
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    SQLDisconnect(handles.dbc);
}

// A text parameter's value, and how it reaches the driver.
struct TextValueCase {
    const char* name;
    SQLSMALLINT cType;
    std::vector<std::string> chunks;  // SQL_C_CHAR: sent with SQLPutData; one only: bound
    const char* literal;              // the parameter sent; nullptr: refused, nothing sent
};

void PrintTo(const TextValueCase& c, std::ostream* out) {
    *out << c.name;
}

const TextValueCase kTextValueCases[] = {
    {"Latin1Bound", SQL_C_CHAR, {"caf\xE9"}, nullptr},
    {"Latin1InTwoChunks", SQL_C_CHAR, {"caf", "\xE9"}, nullptr},
    {"Utf8CutInsideACharacter", SQL_C_CHAR, {"caf\xC3", "\xA9"}, "CAST('caf\xC3\xA9' AS CHAR(4))"},
    {"ASurrogateBoundWide", SQL_C_WCHAR, {}, nullptr},
};

// Each case in each locale is a run of its own, so that one failing case hides no other.
class TextParameterValue : public StartQueryRequest,
                           public ::testing::WithParamInterface<std::tuple<const char*, TextValueCase>> {};

// A text parameter's value is sent as the program gave it or not at all: SQL_C_CHAR bytes must be
// UTF-8 once the value is whole (its last SQLPutData chunk may end inside a character), SQL_C_WCHAR
// text Unicode scalar values; otherwise the execution is refused and the service receives no query.
// iODBC hands the buffers over as the program filled them, in the C locale as in a UTF-8 one, so the
// refusal gives no advice about the locale: it says which encoding the value's C type asks for.
TEST_P(TextParameterValue, TextParameterValuesAreSentWholeOrNotAtAll) {
    const std::string narrowRefusal = "HY000 The value of parameter 2 is not UTF-8 (narrow text, SQL_C_CHAR).";
    const std::string wideRefusal = "HY000 The value of parameter 2 is not UTF-32 (wide text, SQL_C_WCHAR).";
    const SQLWCHAR surrogate[] = {L'c', L'a', L'f', static_cast<SQLWCHAR>(0xD800), 0};
    const char* const locale = std::get<0>(GetParam());
    const TextValueCase& c = std::get<1>(GetParam());
    struct RestoreLocale {
        std::string name;
        ~RestoreLocale() { std::setlocale(LC_ALL, name.c_str()); }
    } restore{std::setlocale(LC_ALL, nullptr)};
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale << " is not installed";
    service_->Clear();
    Handles handles;
    ASSERT_TRUE(Connect(handles, ""));
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
    SQLINTEGER seven = 7;
    SQLLEN zero = 0, nts = SQL_NTS, dataAtExecution = SQL_LEN_DATA_AT_EXEC(0);
    ASSERT_EQ(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &seven, 0, &zero),
              SQL_SUCCESS);
    std::string bound = c.chunks.size() == 1 ? c.chunks[0] : "";
    const bool atExecution = c.chunks.size() > 1;
    SQLPOINTER value =
        c.cType == SQL_C_WCHAR ? const_cast<SQLWCHAR*>(surrogate) : static_cast<SQLPOINTER>(bound.data());
    ASSERT_EQ(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, c.cType, SQL_VARCHAR, 0, 0, value, 0,
                               atExecution ? &dataAtExecution : &nts),
              SQL_SUCCESS);
    SQLCHAR query[] = "SELECT 7 AS x WHERE x = ? AND name = ?";
    SQLRETURN rc = SQLExecDirect(stmt, query, SQL_NTS);
    if (atExecution) {
        ASSERT_EQ(rc, SQL_NEED_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt);
        SQLPOINTER asked = nullptr;
        ASSERT_EQ(SQLParamData(stmt, &asked), SQL_NEED_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt);
        EXPECT_EQ(asked, value);
        for (std::string chunk : c.chunks) {
            ASSERT_EQ(SQLPutData(stmt, chunk.data(), static_cast<SQLLEN>(chunk.size())), SQL_SUCCESS)
                << FirstRecord(SQL_HANDLE_STMT, stmt);
        }
        rc = SQLParamData(stmt, &asked);
    }
    const std::vector<std::string> bodies = StartQueryBodies();
    if (c.literal == nullptr) {
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_EQ(FirstRecord(SQL_HANDLE_STMT, stmt), c.cType == SQL_C_WCHAR ? wideRefusal : narrowRefusal);
        EXPECT_TRUE(bodies.empty()) << bodies.front();
    } else {
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstRecord(SQL_HANDLE_STMT, stmt);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(SentLiterals(bodies[0]), (std::vector<std::string>{"CAST(7 AS INTEGER)", c.literal}));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(handles.dbc);
}

std::string TextValueCaseName(const ::testing::TestParamInfo<TextParameterValue::ParamType>& info) {
    const std::string locale = std::get<0>(info.param);
    return (locale == "C" ? std::string("C") : std::string("CUtf8")) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Locales, TextParameterValue,
                         ::testing::Combine(::testing::Values("C", "C.UTF-8"), ::testing::ValuesIn(kTextValueCases)),
                         TextValueCaseName);

// Floating parameters bound through iODBC travel as the values they are: each literal holds the
// fewest digits that read back as the value (a float's written as a float), as DOUBLE, FLOAT, REAL
// and character text alike; a float sent as DOUBLE is its exact widening, a double sent as REAL the
// float nearest to it. Toward DECIMAL a value is that text rounded at the scale. With 15
// (8) significant digits most of these would reach the service as other values, and a WHERE x = ?
// would miss the row the program named.
TEST_F(StartQueryRequest, FloatingParametersTravelAsTheValuesTheyAre) {
    // The text between the first two quotes of a literal.
    const auto quoted = [](const std::string& literal) {
        const size_t open = literal.find('\'');
        const size_t close = open == std::string::npos ? open : literal.find('\'', open + 1);
        return close == std::string::npos ? std::string() : literal.substr(open + 1, close - open - 1);
    };
    const auto cast = [](const std::string& text) {
        return "CAST('" + text + "' AS CHAR(" + std::to_string(text.size()) + "))";
    };
    Handles handles;
    ASSERT_TRUE(Connect(handles, ""));
    for (const auto& v : quarry_test::kFloatingValues) {
        SCOPED_TRACE(v.doubleText);
        service_->Clear();
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
        double d = v.d;
        float f = v.f;
        SQLLEN fixed = 0;
        // C type, SQL type, decimal digits, the buffer.
        struct Binding {
            SQLSMALLINT cType;
            SQLSMALLINT sqlType;
            SQLSMALLINT digits;
            SQLPOINTER value;
        };
        std::vector<Binding> bindings = {
            {SQL_C_DOUBLE, SQL_DOUBLE, 0, &d}, {SQL_C_DOUBLE, SQL_FLOAT, 0, &d},  {SQL_C_DOUBLE, SQL_VARCHAR, 0, &d},
            {SQL_C_FLOAT, SQL_REAL, 0, &f},    {SQL_C_FLOAT, SQL_VARCHAR, 0, &f}, {SQL_C_FLOAT, SQL_DOUBLE, 0, &f},
        };
        const bool inFloatRange = std::fabs(v.d) <= std::numeric_limits<float>::max();
        if (inFloatRange) bindings.push_back({SQL_C_DOUBLE, SQL_REAL, 0, &d});  // else 22003 refuses the query
        std::string query = "SELECT 7 AS x WHERE x IN (";
        for (size_t i = 0; i < bindings.size(); ++i) {
            const Binding& b = bindings[i];
            ASSERT_EQ(SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, b.cType, b.sqlType, 0,
                                       b.digits, b.value, 0, &fixed),
                      SQL_SUCCESS)
                << FirstRecord(SQL_HANDLE_STMT, stmt);
            query += i == 0 ? "?" : ", ?";
        }
        query += ")";
        const SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)query.c_str(), SQL_NTS);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstRecord(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);

        const std::vector<std::string> bodies = StartQueryBodies();
        ASSERT_EQ(bodies.size(), 1u);
        const std::vector<std::string> sent = SentLiterals(bodies[0]);
        ASSERT_EQ(sent.size(), bindings.size()) << bodies[0];
        EXPECT_EQ(sent[0], std::string("DOUBLE '") + v.doubleText + "'");
        EXPECT_EQ(sent[1], std::string("DOUBLE '") + v.doubleText + "'");
        EXPECT_EQ(sent[2], cast(v.doubleText));
        EXPECT_EQ(sent[3], std::string("REAL '") + v.floatText + "'");
        EXPECT_EQ(sent[4], cast(v.floatText));
        // The float widened, and the double narrowed: each text reads back as that value, bit for bit.
        const std::string widened = quoted(sent[5]);
        double wide = 0;
        EXPECT_EQ(sent[5].rfind("DOUBLE '", 0), 0u) << sent[5];
        EXPECT_EQ(std::from_chars(widened.data(), widened.data() + widened.size(), wide).ec, std::errc()) << sent[5];
        const double exact = static_cast<double>(v.f);
        EXPECT_EQ(std::memcmp(&wide, &exact, sizeof wide), 0) << sent[5];
        if (inFloatRange) {
            const std::string narrowed = quoted(sent[6]);
            float narrow = 0;
            EXPECT_EQ(sent[6].rfind("REAL '", 0), 0u) << sent[6];
            EXPECT_EQ(std::from_chars(narrowed.data(), narrowed.data() + narrowed.size(), narrow).ec, std::errc())
                << sent[6];
            const float nearest = static_cast<float>(v.d);
            EXPECT_EQ(std::memcmp(&narrow, &nearest, sizeof narrow), 0) << sent[6];
        }
    }

    // Toward DECIMAL: the text the value is sent as when bound as DOUBLE (a float's own), rounded half
    // away from zero at the scale (its warning, where a digit other than zero is dropped, never reaches
    // a program through iODBC).
    const struct {
        SQLSMALLINT cType;
        double value;  // a float's: the float nearest to it
        SQLULEN precision;
        SQLSMALLINT scale;
        const char* literal;
    } decimals[] = {
        {SQL_C_DOUBLE, 1.005, 10, 2, "DECIMAL '1.01'"},
        {SQL_C_DOUBLE, 2.675, 10, 2, "DECIMAL '2.68'"},
        {SQL_C_DOUBLE, -2147483648.9, 38, 8, "DECIMAL '-2147483648.90000000'"},
        {SQL_C_DOUBLE, 0.1, 38, 30, "DECIMAL '0.100000000000000000000000000000'"},
        {SQL_C_FLOAT, 2.675, 10, 8, "DECIMAL '2.67500000'"},
        {SQL_C_DOUBLE, 3.141592653589793, 38, 20, "DECIMAL '3.14159265358979300000'"},
        {SQL_C_DOUBLE, 9007199254740993.0, 20, 0, "DECIMAL '9007199254740992'"},
        {SQL_C_DOUBLE, -0.001, 10, 2, "DECIMAL '0.00'"},
    };
    for (const auto& c : decimals) {
        SCOPED_TRACE(c.literal);
        double value = c.value;
        float narrow = static_cast<float>(c.value);
        SQLLEN fixed = 0;
        const Sent sent = SendOne(handles.dbc, [&](SQLHSTMT stmt) {
            return SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, c.cType, SQL_DECIMAL, c.precision, c.scale,
                                    c.cType == SQL_C_FLOAT ? static_cast<SQLPOINTER>(&narrow) : &value, 0, &fixed);
        });
        EXPECT_TRUE(SQL_SUCCEEDED(sent.rc)) << sent.record;
        EXPECT_EQ(sent.literals, OneLiteral(c.literal));
    }
    SQLDisconnect(handles.dbc);
}

// Text bound toward DECIMAL, NUMERIC or an integer type meets the parameter's scale or is not sent:
// digits other than zeros beyond it answer 22001 naming the parameter, and the service receives no
// query, where a cut value with only a warning (which iODBC does not pass on from an execution) would
// run as another number. Zeros beyond the scale are dropped. DBD::ODBC binds a string given
// SQL_DECIMAL with scale 0.
TEST_F(StartQueryRequest, TextTowardAnExactNumberMeetsTheScaleOrIsNotSent) {
    const struct {
        SQLSMALLINT cType;
        const char* text;
        SQLSMALLINT sqlType;
        SQLULEN precision;
        SQLSMALLINT scale;
        const char* literal;  // nullptr: refused with 22001, nothing sent
    } cases[] = {
        {SQL_C_CHAR, "19.995", SQL_DECIMAL, 22, 2, nullptr},
        {SQL_C_CHAR, "0.125", SQL_DECIMAL, 10, 2, nullptr},
        {SQL_C_CHAR, "19.990", SQL_DECIMAL, 22, 2, "DECIMAL '19.99'"},
        {SQL_C_CHAR, "0.1", SQL_DECIMAL, 0, 0, nullptr},
        {SQL_C_CHAR, "2.5", SQL_INTEGER, 0, 0, nullptr},
        {SQL_C_WCHAR, "19.995", SQL_NUMERIC, 22, 2, nullptr},
        {SQL_C_WCHAR, "19.990", SQL_NUMERIC, 22, 2, "DECIMAL '19.99'"},
    };
    Handles handles;
    ASSERT_TRUE(Connect(handles, ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cType == SQL_C_WCHAR ? "SQL_C_WCHAR " : "SQL_C_CHAR ") + c.text + " (" +
                     std::to_string(c.precision) + ", " + std::to_string(c.scale) + ")");
        const Sent sent = SendText(handles.dbc, c.cType, c.text, c.sqlType, c.precision, c.scale);
        if (c.literal == nullptr) {
            EXPECT_EQ(sent.rc, SQL_ERROR);
            EXPECT_EQ(sent.record, "22001 The value of parameter 1: String data, right truncated");
            EXPECT_TRUE(sent.literals.empty());
        } else {
            EXPECT_TRUE(SQL_SUCCEEDED(sent.rc)) << sent.record;
            EXPECT_EQ(sent.literals, OneLiteral(c.literal));
        }
    }
    SQLDisconnect(handles.dbc);
}

// SQLExecute of a prepared SELECT whose cursor is open answers 24000 and sends nothing, as
// SQLExecDirect does; the result stays and is read, and after SQLCloseCursor the text runs again. With
// a data-at-execution parameter too: the driver begins no second sequence that iODBC, which took the
// call for an execution, would not follow.
TEST_F(StartQueryRequest, ExecuteOnAnOpenCursorSendsNothing) {
    Handles handles;
    ASSERT_TRUE(Connect(handles, ""));
    for (const bool atExecution : {false, true}) {
        SCOPED_TRACE(atExecution ? "a data-at-execution parameter" : "no parameter");
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
        char token[] = "token";
        SQLLEN indicator = SQL_DATA_AT_EXEC;
        const char* query = "SELECT 7";
        if (atExecution) {
            query = "SELECT 7 AS x WHERE x = ?";
            ASSERT_EQ(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, token, 0, &indicator),
                      SQL_SUCCESS);
        }
        ASSERT_EQ(SQLPrepare(stmt, (SQLCHAR*)query, SQL_NTS), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt);
        service_->Clear();
        // One execution, its value put when it asks for one.
        const auto execute = [&] {
            SQLRETURN rc = SQLExecute(stmt);
            if (rc != SQL_NEED_DATA) return rc;
            SQLPOINTER asked = nullptr;
            rc = SQLParamData(stmt, &asked);
            if (rc != SQL_NEED_DATA) return rc;
            rc = SQLPutData(stmt, (SQLPOINTER) "7", 1);
            return SQL_SUCCEEDED(rc) ? SQLParamData(stmt, &asked) : rc;
        };
        ASSERT_EQ(execute(), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt);
        EXPECT_EQ(SQLExecute(stmt), SQL_ERROR);
        EXPECT_EQ(FirstRecord(SQL_HANDLE_STMT, stmt), "24000 Invalid cursor state");
        EXPECT_EQ(StartQueryBodies().size(), 1u);
        SQLINTEGER value = 0;
        SQLLEN length = 0;
        ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt);
        ASSERT_EQ(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, &length), SQL_SUCCESS);
        EXPECT_EQ(value, 7);
        EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
        // Once the rows have ended iODBC answers this itself ("[iODBC][Driver Manager]Invalid cursor state").
        EXPECT_EQ(SQLExecute(stmt), SQL_ERROR);
        EXPECT_EQ(FirstRecord(SQL_HANDLE_STMT, stmt).substr(0, 6), "24000 ");
        EXPECT_EQ(StartQueryBodies().size(), 1u);

        ASSERT_EQ(SQLCloseCursor(stmt), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt);
        EXPECT_EQ(execute(), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt);
        EXPECT_EQ(StartQueryBodies().size(), 2u);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    SQLDisconnect(handles.dbc);
}

// A SQL_C_NUMERIC value toward DECIMAL of a smaller scale is rounded half away from zero, as a
// double is (the double 1.005 goes as '1.01'), where it was cut: 1.005 at scale 3 went as '1.00'.
TEST_F(StartQueryRequest, ANumericStructureTowardASmallerScaleIsRounded) {
    const struct {
        SQLCHAR sign;
        unsigned magnitude;  // at scale 3
        const char* literal;
    } cases[] = {
        {1, 1005, "DECIMAL '1.01'"},
        {1, 2675, "DECIMAL '2.68'"},
        {0, 5, "DECIMAL '-0.01'"},
    };
    Handles handles;
    ASSERT_TRUE(Connect(handles, ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        SQL_NUMERIC_STRUCT value;
        std::memset(&value, 0, sizeof value);
        value.precision = 4;
        value.scale = 3;
        value.sign = c.sign;
        value.val[0] = static_cast<SQLCHAR>(c.magnitude & 0xFF);
        value.val[1] = static_cast<SQLCHAR>(c.magnitude >> 8);
        SQLLEN length = sizeof value;
        const Sent sent = SendOne(handles.dbc, [&](SQLHSTMT stmt) {
            return SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_NUMERIC, SQL_DECIMAL, 10, 2, &value, sizeof value,
                                    &length);
        });
        EXPECT_TRUE(SQL_SUCCEEDED(sent.rc)) << sent.record;
        EXPECT_EQ(sent.literals, OneLiteral(c.literal));
    }
    SQLDisconnect(handles.dbc);
}

// A text bound toward a number is read as an SQL numeric literal, exponent forms among them, and is
// sent as the number it names; a text that is none (strtod's hexadecimal form among them) is refused
// with 22018 and nothing is sent. Toward a floating type the words for NaN and the infinities are
// taken, in any letter case.
TEST_F(StartQueryRequest, TextTowardANumberIsReadAsAnSqlNumericLiteral) {
    const struct {
        SQLSMALLINT cType;
        const char* text;
        SQLSMALLINT sqlType;
        SQLULEN precision;
        SQLSMALLINT scale;
        const char* sent;  // the literal sent, or the SQLSTATE of the refusal (nothing sent)
    } cases[] = {
        {SQL_C_CHAR, "1e3", SQL_INTEGER, 0, 0, "CAST(1000 AS INTEGER)"},
        {SQL_C_WCHAR, "1e3", SQL_INTEGER, 0, 0, "CAST(1000 AS INTEGER)"},
        {SQL_C_CHAR, "-2.5E+1", SQL_BIGINT, 0, 0, "CAST(-25 AS BIGINT)"},
        {SQL_C_CHAR, "1.5e1", SQL_DECIMAL, 10, 2, "DECIMAL '15.00'"},
        {SQL_C_CHAR, "1.5e0", SQL_INTEGER, 0, 0, "22001"},
        {SQL_C_CHAR, "1e999999999", SQL_BIGINT, 0, 0, "22003"},
        {SQL_C_CHAR, "0x10", SQL_DOUBLE, 0, 0, "22018"},
        {SQL_C_WCHAR, "0x10", SQL_DOUBLE, 0, 0, "22018"},
        {SQL_C_CHAR, "0x10", SQL_INTEGER, 0, 0, "22018"},
        {SQL_C_CHAR, "NaN", SQL_DOUBLE, 0, 0, "DOUBLE 'nan'"},
        {SQL_C_CHAR, "inf", SQL_DOUBLE, 0, 0, "DOUBLE 'inf'"},
        {SQL_C_WCHAR, "-INF", SQL_DOUBLE, 0, 0, "DOUBLE '-inf'"},
    };
    Handles handles;
    ASSERT_TRUE(Connect(handles, ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cType == SQL_C_WCHAR ? "SQL_C_WCHAR " : "SQL_C_CHAR ") + c.text + " as SQL type " +
                     std::to_string(c.sqlType));
        const Sent sent = SendText(handles.dbc, c.cType, c.text, c.sqlType, c.precision, c.scale);
        if (std::strlen(c.sent) == 5) {
            EXPECT_EQ(sent.rc, SQL_ERROR);
            EXPECT_EQ(sent.record.substr(0, 6), std::string(c.sent) + " ");
            EXPECT_TRUE(sent.literals.empty());
        } else {
            EXPECT_TRUE(SQL_SUCCEEDED(sent.rc)) << sent.record;
            EXPECT_EQ(sent.literals, OneLiteral(c.sent));
        }
    }
    SQLDisconnect(handles.dbc);
}

}  // namespace
}  // namespace quarry_e2e
