// bench-deps: quarry_rapidjson tav_sdk_quarry PkgConfig::IODBC
// Rows per second through iODBC and the built libquarryodbc.so for a result
// of 1,000,000 rows of ten mixed columns, over the streamed and the paged
// result roads, with bound 1000-row arrays and with row-by-row SQLGetData;
// beside them, a bare rapidjson parse of the same streamed lines and the
// driver's page reader alone over the same result pages.
//
// The service is a stand-in inside this program: a loopback HTTP/1.1 server
// that answers the connection check, the query start and its polling, and
// serves result pages and streamed batches from bodies built once before the
// timed runs (every batch or page carries the same block of rows; only the
// tokens differ), so that the server costs a memcpy-free send per block.
//
//   QUARRY_BENCH_ROWS   rows of the result (default 1000000)
//
// The program writes its own odbcinst.ini / odbc.ini into a temporary
// directory and points iODBC at them; the driver logs nothing.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rapidjson/document.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "result_set_fetcher/result_page.h"

#ifndef QUARRY_DRIVER_PATH
#    error "QUARRY_DRIVER_PATH must name the driver library"
#endif

namespace {

// Measures how fast one synthetic result reaches an application through the driver, and how fast
// its JSON can be read with nothing else in the way. GetBodies builds the JSON once;
// LoopbackService sends it in batches or pages chosen by the token in the request. A Session
// connects through iODBC to that service, its fetcher argument picks the streamed or the paged
// road, and RunArrays or RunGetData drains the result. The two bare benchmarks skip service and
// driver and read the same prebuilt text directly.
constexpr int kBlockRows = 10000; // rows of one streamed batch
constexpr int kPageRows = 1000;   // rows of one result page (the service's largest)
constexpr int kColumns = 10;
// One SQLFetch of this size covers exactly one result page, or a tenth of a streamed batch.
constexpr SQLULEN kArraySize = 1000;

long TotalRows() {
    const char *text = std::getenv("QUARRY_BENCH_ROWS");
    const long rows = text != nullptr ? std::atol(text) : 1000000;
    // atol gives 0 for text that is not a number, so such a value, like a zero or negative one,
    // falls back to the default.
    return rows > 0 ? rows : 1000000;
}

// ---------------------------------------------------------------------------
// The bodies

struct ColumnSpec {
    const char *name;
    const char *type;
};

// The order is shared by position with the cases of CellText, the precision and scale choices in
// ColumnInfoJson, and kCTypes; a column moved here must move there too.
const ColumnSpec kSpecs[kColumns] = {
    {"id", "bigint"},
    {"qty", "integer"},
    {"price", "double"},
    {"amount", "decimal"},
    {"name", "varchar"},
    {"code", "char"},
    {"active", "boolean"},
    {"day", "date"},
    {"created", "timestamp"},
    {"note", "varchar"},
};

// The text of cell `c` of row `r`; nullptr for NULL.
std::string CellText(int r, int c, bool *isNull) {
    *isNull = false;
    char buffer[64];
    switch (c) {
        case 0:
            return std::to_string(1000000000LL + r);
        case 1:
            return std::to_string(r % 977);
        case 2:
            // Row 1234 gives 1234.34.
            std::snprintf(buffer, sizeof(buffer), "%d.%02d", r % 10000, r % 100);
            return buffer;
        case 3:
            // Row 1234 gives 1234.38, since 1234 * 7 = 8638 and the last two digits are kept.
            std::snprintf(buffer, sizeof(buffer), "%d.%02d", r % 100000, (r * 7) % 100);
            return buffer;
        case 4:
            return "customer name " + std::to_string(r % 5000);
        case 5:
            // The letter and seven digits make 8 characters, the precision that ColumnInfoJson
            // declares for this column.
            std::snprintf(buffer, sizeof(buffer), "C%07d", r % 9999999);
            return buffer;
        case 6:
            return r % 3 == 0 ? "false" : "true";
        case 7:
            // The day stops at 28, so it exists in whichever month it is paired with: row 30 gives
            // 2024-07-03.
            std::snprintf(buffer, sizeof(buffer), "2024-%02d-%02d", 1 + r % 12, 1 + r % 28);
            return buffer;
        case 8:
            // Row 3725 gives 2024-06-02 05:05:02.725; the seconds advance once per 60 rows, the
            // minutes with each row.
            std::snprintf(
                buffer,
                sizeof(buffer),
                "2024-%02d-%02d %02d:%02d:%02d.%03d",
                1 + r % 12,
                1 + r % 28,
                r % 24,
                r % 60,
                (r / 60) % 60,
                r % 1000);
            return buffer;
        default:
            if (r % 5 == 0) {
                *isNull = true;
                // Callers go by the flag and ignore this empty string. One row in five is NULL, so
                // a block of 10000 rows has 2000 of them.
                return std::string();
            }
            return "a note of moderate length for row " + std::to_string(r);
    }
}

std::string ColumnInfoJson() {
    std::string out = "[";
    for (int c = 0; c < kColumns; ++c) {
        if (c > 0)
            out += ",";
        // Only the decimal and char columns state a precision. The declared 10 digits with scale 2
        // hold the largest amount the rows can produce, which has five digits before the point.
        out += std::string("{\"CatalogName\":\"hive\",\"SchemaName\":\"\",\"TableName\":\"\",\"Name\":\"") +
               kSpecs[c].name + "\",\"Label\":\"" + kSpecs[c].name + "\",\"Type\":\"" + kSpecs[c].type +
               "\",\"Precision\":" +
               (c == 3   ? "10"
                : c == 5 ? "8"
                         : "0") +
               ",\"Scale\":" + (c == 3 ? "2" : "0") + ",\"Nullable\":\"UNKNOWN\",\"CaseSensitive\":false}";
    }
    return out + "]";
}

// Reply text that is complete before it is first sent and never changed afterwards, so the
// connection threads share it without a lock and send straight from these strings.
struct Bodies {
    // Streamed batch: metadata line, header line (first batch only), the
    // block's data lines, the ending line with the next token.
    std::string metadataLine;
    std::string headerLine;
    std::string streamBlock; // kBlockRows data lines, each ending in '\n'
    // Result page: prefix (with the header row on the first page), rows,
    // suffix before the token.
    std::string pagePrefix;
    std::string firstPagePrefix;
    std::string pageRows;
    // Held without the trailing newline that the same lines have in streamBlock.
    std::vector<std::string> lines; // the block's data lines, for the bare parse
};

const Bodies &GetBodies() {
    // Initialising a function-local static runs once even when several connection threads arrive
    // together; the others wait for it to finish.
    static const Bodies bodies = [] {
        Bodies b;
        b.metadataLine = "{\"ColumnInfo\":" + ColumnInfoJson() + "}\n";
        for (int c = 0; c < kColumns; ++c)
            b.headerLine += std::string(c ? "\t" : "") + kSpecs[c].name;
        b.headerLine += "\n";
        for (int r = 0; r < kBlockRows; ++r) {
            std::string line = "{\"data\":[";
            for (int c = 0; c < kColumns; ++c) {
                bool isNull = false;
                const std::string text = CellText(r, c, &isNull);
                if (c > 0)
                    line += ",";
                // Cell text is pasted in unescaped, so CellText must not produce quotes,
                // backslashes or control characters. A NULL is an object without the value member.
                // The member name starts in lower case here and in upper case in the pages.
                line += isNull ? "{}" : "{\"varCharValue\":\"" + text + "\"}";
            }
            line += "]}";
            b.lines.push_back(line);
            b.streamBlock += line + "\n";
        }
        // The column names travel as an ordinary first row of the first page, which is why
        // firstPagePrefix adds this row and a comma before the data.
        std::string header = "{\"Data\":[";
        for (int c = 0; c < kColumns; ++c) {
            header += std::string(c ? "," : "") + "{\"VarCharValue\":\"" + kSpecs[c].name + "\"}";
        }
        header += "]}";
        for (int r = 0; r < kPageRows; ++r) {
            // The comma goes between rows, not before the first, because pagePrefix already ends
            // with the opening bracket of the array.
            b.pageRows += r ? ",{\"Data\":[" : "{\"Data\":[";
            for (int c = 0; c < kColumns; ++c) {
                bool isNull = false;
                const std::string text = CellText(r, c, &isNull);
                if (c > 0)
                    b.pageRows += ",";
                b.pageRows += isNull ? "{}" : "{\"VarCharValue\":\"" + text + "\"}";
            }
            b.pageRows += "]}";
        }
        // Leaves the Rows array, the ResultSet object and the outer object open; the suffix added
        // when replying closes them.
        const std::string metadata =
            "{\"UpdateCount\":0,\"ResultSet\":{\"ResultSetMetadata\":{\"ColumnInfo\":" + ColumnInfoJson() +
            "},\"Rows\":[";
        b.pagePrefix = metadata;
        b.firstPagePrefix = metadata + header + ",";
        return b;
    }();
    return bodies;
}

// ---------------------------------------------------------------------------
// The loopback service

class LoopbackService {
  public:
    // Leaves the port at 0 so the system picks a free one, then reads it back with getsockname.
    // The accepting thread starts last, when the listener and all members it uses are ready.
    LoopbackService() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener_, 64) != 0) {
            throw std::runtime_error("cannot listen on the loopback interface");
        }
        socklen_t length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }

    // The order matters. stopping_ is set before the listener is shut, so the failing accept ends
    // its loop instead of retrying. The acceptor is joined before the lists are walked, since it
    // adds to them. Shutting the connections then wakes workers blocked in recv; holding the mutex
    // while joining them cannot deadlock because Serve does not take it.
    ~LoopbackService() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : connections_)
            shutdown(fd, SHUT_RDWR);
        for (std::thread &t : workers_)
            t.join();
    }

    int Port() const { return port_; }

  private:
    void Accept() {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // A failed accept ends the thread only during shutdown; otherwise the loop tries
                // again.
                if (stopping_)
                    return;
                continue;
            }
            const int on = 1;
            // A reply goes out in several sends, and without this option a small later piece could
            // wait for the peer to acknowledge the earlier one, adding delay to the timings.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back(fd);
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // send may accept fewer bytes than asked, so the loop continues from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
    // program.
    static bool SendAll(int fd, const char *data, size_t size) {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Finds a header whatever its case: the search runs on a lowered copy, so name must be given
    // in lower case, but the value is cut from the original text. The leading line break in the
    // key keeps a match from starting in the middle of a name or value. The result is empty when
    // the header is absent.
    static std::string Header(const std::string &headers, const char *name) {
        std::string lower;
        for (char c : headers)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string key = std::string("\r\n") + name + ":";
        const size_t at = lower.find(key);
        if (at == std::string::npos)
            return std::string();
        size_t from = at + key.size();
        while (from < headers.size() && headers[from] == ' ')
            ++from;
        return headers.substr(from, headers.find("\r\n", from) - from);
    }

    // The number after `key` (a query parameter or a JSON member, however
    // the JSON is spaced); 0 when absent.
    static long Token(const std::string &text, const char *key) {
        size_t at = text.find(key);
        if (at == std::string::npos)
            return 0;
        at += std::strlen(key);
        // Skipping to the first digit passes quotes, colons and spaces, so "NextToken" : "7"
        // yields 7. An absent token yields 0, which makes a first request ask for batch or page 0.
        while (at < text.size() && !std::isdigit(static_cast<unsigned char>(text[at])))
            ++at;
        return std::atol(text.c_str() + at);
    }

    // Sends a reply whose body is the concatenation of `parts`.
    static bool Reply(int fd, const std::vector<const std::string *> &parts, const char *type) {
        // The length is summed first because the header precedes the body. Parts are passed as
        // pointers so the large blocks are not joined into a new string.
        size_t length = 0;
        for (const std::string *p : parts)
            length += p->size();
        const std::string head = std::string("HTTP/1.1 200 OK\r\ncontent-type: ") + type +
                                 "\r\nx-crvn-requestid: bench\r\nx-crvn-quarry-update-count: 0\r\ncontent-length: " +
                                 std::to_string(length) + "\r\n\r\n";
        if (!SendAll(fd, head.data(), head.size()))
            return false;
        for (const std::string *p : parts) {
            if (!SendAll(fd, p->data(), p->size()))
                return false;
        }
        return true;
    }

    // Handles one connection on its own thread until the peer closes or a send fails. Bytes
    // received beyond the current request stay in buffer and begin the next round, so a connection
    // can carry many requests.
    void Serve(int fd) {
        const Bodies &bodies = GetBodies();
        const long rows = TotalRows();
        std::string buffer;
        char chunk[16384];
        for (;;) {
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<size_t>(n));
            }
            // Keeps the line break after the last header, since Header looks for one at the end of
            // a value.
            const std::string headers = buffer.substr(0, end + 2);
            if (std::getenv("QUARRY_BENCH_TRACE") != nullptr)
                std::fprintf(stderr, "%s\n", headers.c_str());
            // A client that waits for leave to send its body gets it at once.
            if (Header(headers, "expect") == "100-continue") {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!SendAll(fd, kContinue, sizeof(kContinue) - 1))
                    return;
            }
            // A request without this header gives an empty string, which atol reads as 0, meaning
            // no body.
            const size_t bodyLength = static_cast<size_t>(std::atol(Header(headers, "content-length").c_str()));
            while (buffer.size() < end + 4 + bodyLength) {
                const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<size_t>(n));
            }
            const std::string body = buffer.substr(end + 4, bodyLength);
            // Removes exactly one request: its headers, the 4-byte separator and its body.
            buffer.erase(0, end + 4 + bodyLength);
            const std::string requestLine = headers.substr(0, headers.find("\r\n"));
            const std::string target = Header(headers, "x-crv-target");
            bool ok = true;
            // A GET is treated as a streamed fetch; the other calls are told apart by their target
            // header.
            if (requestLine.rfind("GET ", 0) == 0) {
                // A streamed batch: the token is the index of the batch.
                const long batch = Token(requestLine, "NextToken=");
                // Rounds up, so 1000000 rows make 100 batches and 25000 make 3. Batches are always
                // sent whole, so the latter delivers 30000 rows.
                const long batches = (rows + kBlockRows - 1) / kBlockRows;
                // With 100 batches, batch 98 ends with 99 as the next token, and batch 99 ends
                // with an empty line that marks the end.
                const std::string ending = batch + 1 < batches ? std::to_string(batch + 1) + "\n" : "\n";
                std::vector<const std::string *> parts = {&bodies.metadataLine};
                if (batch == 0)
                    parts.push_back(&bodies.headerLine);
                parts.push_back(&bodies.streamBlock);
                parts.push_back(&ending);
                ok = Reply(fd, parts, "application/json");
            } else if (target == "CorvaneQuarry.GetQueryResults") {
                const long page = Token(body, "\"NextToken\"");
                const long pages = (rows + kPageRows - 1) / kPageRows;
                // Closes Rows and ResultSet, then the outer object. With 1000 pages, page 0
                // carries token 1 and page 999 carries none, which ends the paging.
                const std::string suffix =
                    "]}" + (page + 1 < pages ? ",\"NextToken\":\"" + std::to_string(page + 1) + "\"}" : "}");
                ok = Reply(
                    fd,
                    {page == 0 ? &bodies.firstPagePrefix : &bodies.pagePrefix, &bodies.pageRows, &suffix},
                    "application/x-crv-json-1.1");
            } else {
                static const std::string workGroup =
                    "{\"WorkGroup\":{\"Name\":\"primary\",\"State\":\"ENABLED\",\"Configuration\":{\"EngineVersion\":"
                    "{\"EffectiveEngineVersion\":\"Quarry engine version 3\"}}}}";
                static const std::string started = "{\"QueryExecutionId\":\"bench-query\"}";
                static const std::string finished =
                    "{\"QueryExecution\":{\"QueryExecutionId\":\"bench-query\",\"StatementType\":\"DML\","
                    "\"SubstatementType\":\"SELECT\",\"ResultConfiguration\":{\"OutputLocation\":\"\"},"
                    "\"Status\":{\"State\":\"SUCCEEDED\"},\"Statistics\":{\"ResultReuseInformation\":"
                    "{\"ReusedPreviousResult\":false}}}}";
                // The work group description is the default answer, given to any target other than
                // the two tested below.
                const std::string *reply = &workGroup;
                if (target == "CorvaneQuarry.StartQueryExecution")
                    reply = &started;
                // The execution is reported as succeeded at the first poll, so hardly any waiting
                // for the query enters the timings.
                if (target == "CorvaneQuarry.GetQueryExecution")
                    reply = &finished;
                ok = Reply(fd, {reply}, "application/x-crv-json-1.1");
            }
            if (!ok)
                return;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it on one thread while the acceptor reads it on another.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Guards connections_ and workers_, which the acceptor extends and the destructor walks.
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
};

// ---------------------------------------------------------------------------
// The driver through iODBC

class OdbcSetup {
  public:
    OdbcSetup() {
        char templ[] = "/tmp/quarry-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = templ;
        // The unnamed stream is destroyed at the end of the statement, so the file is complete
        // before the environment names it.
        std::ofstream(dir_ + "/odbcinst.ini")
            << "[ODBC Drivers]\nQuarry = Installed\n\n[Quarry]\nDriver = " << QUARRY_DRIVER_PATH << "\n";
        std::ofstream(dir_ + "/odbc.ini") << "[ODBC Data Sources]\nQuarryBench = Quarry\n\n[QuarryBench]\n"
                                             "Driver = Quarry\nTavRegion = us-east-1\n\n"
                                             "[QUARRY_WIDE_SETTINGS]\nLogLevel = OFF\nUseTavLogger = 0\n";
        // The last argument replaces any value already set, so the user's own ODBC configuration
        // is not picked up.
        setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
        setenv("ODBCINSTINI", (dir_ + "/odbcinst.ini").c_str(), 1);
    }
    ~OdbcSetup() {
        unlink((dir_ + "/odbc.ini").c_str());
        unlink((dir_ + "/odbcinst.ini").c_str());
        // rmdir removes only an empty directory, hence the two unlinks first.
        rmdir(dir_.c_str());
    }

  private:
    std::string dir_;
};

LoopbackService &Service() {
    // Constructed before the service, so the ODBC variables are in place by the time anyone holds
    // a port to connect to. Both live until the program exits and are destroyed in reverse order.
    static OdbcSetup setup;
    static LoopbackService service;
    return service;
}

// One connected statement with its parent handles. A benchmark creates it ahead of its timed loop,
// so connecting is not measured, and runs its query on it repeatedly.
struct Session {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;

    explicit Session(const char *fetcher) {
        // Calling Service() before the first ODBC call matters: it writes the configuration files
        // and sets the variables that iODBC looks up.
        const std::string endpoint = "http://127.0.0.1:" + std::to_string(Service().Port());
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
        // ODBC wants the version declared before a connection handle is allocated from the
        // environment.
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
        // Both endpoints lead to the same loopback port. The block size asked for equals the size
        // of a served batch, and the short polling interval limits idle time.
        const std::string text =
            "DSN=QuarryBench;AuthenticationType=Warden Credentials;UID=AKIDBENCH;PWD=bench-secret;EndpointOverride=" +
            endpoint + ";StreamingEndpointOverride=" + endpoint + ";ResultFetcher=" + fetcher +
            ";RowsToFetchPerBlock=" + std::to_string(kBlockRows) + ";MinQueryExecutionPollingInterval=1;";
        const SQLRETURN rc =
            SQLDriverConnect(dbc, nullptr, (SQLCHAR *)text.c_str(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc))
            throw std::runtime_error("connect failed");
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    }
    ~Session() {
        // Handles are released child first: the statement, then the connection once disconnected,
        // then the environment.
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
};

// The C type each column is read as.
const SQLSMALLINT kCTypes[kColumns] = {
    SQL_C_SBIGINT,
    SQL_C_SLONG,
    SQL_C_DOUBLE,
    SQL_C_CHAR,
    SQL_C_CHAR,
    SQL_C_CHAR,
    SQL_C_BIT,
    SQL_C_TYPE_DATE,
    SQL_C_TYPE_TIMESTAMP,
    SQL_C_CHAR};
// The longest text, the note of row 9999, is 38 characters plus the terminator, and the fixed-size
// C types need less than that.
constexpr SQLLEN kCellBytes = 64;

long RunArrays(SQLHSTMT stmt) {
    // Column-wise layout: column c starts at c * 64000 bytes. Row 5 of column 3, a text column,
    // therefore lies at 192000 + 5 * 64 = 192320. The indicators follow the same plan with one
    // entry per cell.
    std::vector<char> data(kArraySize * kColumns * kCellBytes);
    std::vector<SQLLEN> indicators(kArraySize * kColumns);
    SQLULEN fetched = 0;
    // The attribute is an integer that travels in the pointer argument itself, not through an
    // address.
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kArraySize), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR *)"SELECT * FROM bench", SQL_NTS))) {
        throw std::runtime_error("query failed");
    }
    for (SQLUSMALLINT c = 0; c < kColumns; ++c) {
        // ODBC numbers result columns from 1, while the arrays here count from 0.
        SQLBindCol(
            stmt,
            c + 1,
            kCTypes[c],
            data.data() + c * kArraySize * kCellBytes,
            kCellBytes,
            indicators.data() + c * kArraySize);
    }
    long rows = 0;
    SQLRETURN rc;
    // The count comes from fetched rather than the array size, because the last rowset can be
    // shorter.
    while (SQL_SUCCEEDED(rc = SQLFetch(stmt)))
        rows += static_cast<long>(fetched);
    // The loop ends on the end of data and on errors alike; this tells them apart.
    if (rc != SQL_NO_DATA)
        throw std::runtime_error("fetch failed");
    // The open cursor has to be closed before the next iteration can execute on the same
    // statement.
    SQLCloseCursor(stmt);
    // Drops the bindings because data and indicators are freed when this function returns.
    SQLFreeStmt(stmt, SQL_UNBIND);
    return rows;
}

long RunGetData(SQLHSTMT stmt) {
    // SQLGetData reads from a single current row, so the rowset is set to one row.
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR *)"SELECT * FROM bench", SQL_NTS))) {
        throw std::runtime_error("query failed");
    }
    char cell[kCellBytes];
    SQLLEN indicator = 0;
    long rows = 0;
    SQLRETURN rc;
    while (SQL_SUCCEEDED(rc = SQLFetch(stmt))) {
        // Columns are read in ascending order, which ODBC drivers may insist on.
        for (SQLUSMALLINT c = 0; c < kColumns; ++c)
            SQLGetData(stmt, c + 1, kCTypes[c], cell, sizeof(cell), &indicator);
        ++rows;
    }
    if (rc != SQL_NO_DATA)
        throw std::runtime_error("fetch failed");
    SQLCloseCursor(stmt);
    return rows;
}

long MaxRssKb() {
    rusage usage{};
    // Linux gives this peak in kilobytes. It covers the whole process, the loopback service
    // included, and never falls, so a later benchmark also shows the peak of earlier ones.
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Takes the rows of one iteration. The rate counter multiplies by the iterations and is divided by
// the elapsed time: 2 iterations of 1000000 rows in 4 s give 500000 rows per second.
void Report(benchmark::State &state, long rows) {
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rows_per_second"] = benchmark::Counter(
        static_cast<double>(rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["max_rss_mb"] = static_cast<double>(MaxRssKb()) / 1024.0;
}

void Streamed_BoundArrays(benchmark::State &state) {
    Session session("GetQueryResultsStream");
    long rows = 0;
    for (auto _ : state)
        rows = RunArrays(session.stmt);
    Report(state, rows);
}

void Streamed_GetData(benchmark::State &state) {
    Session session("GetQueryResultsStream");
    long rows = 0;
    for (auto _ : state)
        rows = RunGetData(session.stmt);
    Report(state, rows);
}

void Paged_BoundArrays(benchmark::State &state) {
    Session session("GetQueryResults");
    long rows = 0;
    for (auto _ : state)
        rows = RunArrays(session.stmt);
    Report(state, rows);
}

void Paged_GetData(benchmark::State &state) {
    Session session("GetQueryResults");
    long rows = 0;
    for (auto _ : state)
        rows = RunGetData(session.stmt);
    Report(state, rows);
}

// rapidjson alone over the streamed data lines of the same result: each
// line copied and parsed in place, every cell's text visited.
void Streamed_BareParse(benchmark::State &state) {
    const Bodies &bodies = GetBodies();
    const long total = TotalRows();
    std::string buffer;
    rapidjson::Document document;
    size_t bytes = 0;
    for (auto _ : state) {
        for (long r = 0; r < total; ++r) {
            const std::string &line = bodies.lines[static_cast<size_t>(r % kBlockRows)];
            // In-place parsing overwrites its input, so a fresh copy is needed for each line;
            // reusing the string avoids allocating for each one.
            buffer.assign(line);
            // Drops the previous value before its memory pool is emptied. Without the clearing,
            // the pool would grow with each parsed line.
            document.SetNull();
            document.GetAllocator().Clear();
            document.ParseInsitu(buffer.data());
            const rapidjson::Value &data = document["data"];
            for (const rapidjson::Value &item : data.GetArray()) {
                const auto member = item.FindMember("varCharValue");
                // A NULL cell has no such member and adds nothing.
                if (member != item.MemberEnd())
                    bytes += member->value.GetStringLength();
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
    Report(state, total);
}

// The driver's page reader alone over the result pages of the same result:
// each page read where it lies and every cell's text visited.
void Paged_BareScan(benchmark::State &state) {
    const Bodies &bodies = GetBodies();
    const long total = TotalRows();
    const long pages = (total + kPageRows - 1) / kPageRows;
    // A middle page without the row of column names, so the reader meets 1000 data rows per pass.
    // The closing text has the same shape as the one Serve sends.
    const std::string body = bodies.pagePrefix + bodies.pageRows + "]},\"NextToken\":\"2\"}";
    ResultPage page;
    size_t bytes = 0;
    for (auto _ : state) {
        for (long p = 0; p < pages; ++p) {
            // A false result stops the benchmark, so pages that were not read cannot pass as a
            // fast run.
            if (!page.Read(body))
                throw std::runtime_error("the page was not read in place");
            for (size_t r = 0; r < page.RowCount(); ++r) {
                size_t count = 0;
                const PageValue *values = page.RowValues(r, &count);
                for (size_t i = 0; i < count; ++i)
                    bytes += values[i].length;
            }
        }
    }
    // Keeps the compiler from discarding the loop, whose only result is this sum.
    benchmark::DoNotOptimize(bytes);
    Report(state, total);
}

} // namespace

// Two fixed iterations, since one already covers the whole result. Wall time is reported because
// the service works on other threads.
BENCHMARK(Streamed_BoundArrays)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Streamed_GetData)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Paged_BoundArrays)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Paged_GetData)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Streamed_BareParse)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Paged_BareScan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
