// quarry_bench_service: a loopback stand-in of the query service, of its
// streamed results and of the object store, for measuring the driver's fetch
// speed next to other ODBC drivers over the same table.
//
//   quarry_bench_service TABLE.tsv [LIFETIME_SECONDS]
//
// TABLE.tsv is a table in the text form of PostgreSQL's COPY (tab between
// fields, \N for NULL, backslash escapes), by default the benchmark table of
// the peer harness: id bigint, i32 integer, dbl double precision,
// amount numeric(12,2), code varchar(32), label varchar(64), flag boolean,
// day date, ts timestamp, note varchar(48). Every query, whatever its text,
// answers with those rows, on each road:
//   - result pages (GetQueryResults): the row of column names, then the rows,
//     MaxResults to a page, the token being the index of the page's first row;
//   - streamed batches (the GET of the streamed interface): the metadata
//     line, the header line on the first batch, MaxResults data lines and
//     the next token;
//   - the result file: GetQueryExecution names cask://bench-results/bench.csv,
//     which HEAD measures and ranged GETs read (header row, then every value
//     quoted, NULL as an empty field).
// The bodies are built once at start into memory files; a reply is its head,
// a sendfile of the rows' byte range and a short tail, so the service costs
// little beside the driver. Requests are not checked for signatures.
//
// Prints "port N" on standard output once it listens on 127.0.0.1 (a port the
// system chose) and exits after LIFETIME_SECONDS (default 3600) or on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Build rejects a row with any other number of fields, and its loops index kSpecs and the fields
// by the same column number.
constexpr int kColumns = 10;

struct ColumnSpec {
    const char *name;
    const char *type;
    int precision;
    int scale;
};

// The order is that of the fields in the table file. Build also picks out columns by position (4
// and 5 for case sensitivity, 6 for the boolean, 9 for nullability), so moving an entry here means
// changing those numbers too.
const ColumnSpec kSpecs[kColumns] = {
    {"id", "bigint", 19, 0},
    {"i32", "integer", 10, 0},
    {"dbl", "double", 17, 0},
    {"amount", "decimal", 12, 2},
    {"code", "varchar", 32, 0},
    {"label", "varchar", 64, 0},
    {"flag", "boolean", 0, 0},
    {"day", "date", 0, 0},
    {"ts", "timestamp", 0, 3},
    {"note", "varchar", 48, 0},
};

// Bucket and key make up both the location that GetQueryExecution reports and the path that Answer
// looks for, so the two stay in step.
const char kBucket[] = "bench-results";
const char kKey[] = "bench.csv";

// A body kept in a memory file: the bytes and where each record starts
// (starts.back() is the end).
struct Records {
    int fd = -1;
    // One entry more than there are records: record i takes the bytes from starts[i] up to
    // starts[i + 1], and records a to b - 1 take starts[a] up to starts[b] as one unbroken range.
    std::vector<size_t> starts;
};

// Collects appended text and writes it to a memfd in large pieces. There is no destructor that
// closes the descriptor, so the one Finish returns stays open after the writer itself is gone;
// Build depends on that.
class MemoryFile {
  public:
    explicit MemoryFile(const char *name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0)
            throw std::runtime_error("memfd_create failed");
    }
    void Append(const std::string &text) {
        buffer_ += text;
        // More than 1 MiB waiting is written out, which keeps the number of write calls low for a
        // table of many short rows.
        if (buffer_.size() > (1u << 20))
            Flush();
    }
    // Counts the bytes still in the buffer as well, so Build can take it as the offset of the next
    // record without flushing first.
    size_t Size() const { return written_ + buffer_.size(); }
    // Has to be called after the last Append: the final part of the text is still in the buffer
    // until this flush.
    int Finish() {
        Flush();
        return fd_;
    }

  private:
    void Flush() {
        size_t done = 0;
        // write may take only part of the buffer, so the loop goes on from where it stopped; a
        // result of zero counts as a failure, as it would otherwise loop forever.
        while (done < buffer_.size()) {
            const ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n <= 0)
                throw std::runtime_error("write to memory file failed");
            done += static_cast<size_t>(n);
        }
        written_ += buffer_.size();
        buffer_.clear();
    }
    int fd_;
    size_t written_ = 0;
    std::string buffer_;
};

void AppendJsonString(std::string &out, const std::string &text) {
    out += '"';
    for (const char c : text) {
        // Where char is signed, a byte of a multi-byte character is negative and would pass for a
        // control character in the comparison below.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            // An escape is six characters and the terminating zero, so eight bytes are enough.
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

// The fields of a COPY text line; false for NULL.
std::vector<std::pair<std::string, bool>> CopyFields(const std::string &line) {
    std::vector<std::pair<std::string, bool>> fields;
    std::string field;
    // The index runs one past the last character, so the end of the line closes the last field
    // just as a tab closes the others. A line with nine tabs therefore gives ten fields, empty
    // ones included.
    for (size_t i = 0;; ++i) {
        if (i == line.size() || line[i] == '\t') {
            if (field == "\\N") {
                fields.emplace_back(std::string(), false);
            } else {
                fields.emplace_back(field, true);
            }
            field.clear();
            if (i == line.size())
                break;
            continue;
        }
        // The NULL mark is left undecoded here so that the test at the end of the field can
        // recognise it. A backslash that ends the line is kept as a plain character.
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] != 'N') {
            const char e = line[++i];
            // The letters t, n and r become control characters; another escaped character stands
            // for itself, so two backslashes give one.
            field += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
            continue;
        }
        field += line[i];
    }
    return fields;
}

// Filled once by Build and only read afterwards, which is why the connection threads can share it
// without a lock.
struct Tables {
    std::string columnInfo; // the ColumnInfo array
    std::string headerLine; // the streamed header line, with its line break
    // Holds rows + 1 records because of the row of names: record 0 is the names and record k is
    // the k-th data row.
    Records pageRows;       // ",{"Data":[...]}" per row, the row of names first
    Records streamLines;    // one data line per row
    int csvFd = -1;         // the result file
    size_t csvSize = 0;
    size_t rows = 0;
};

// Reads the table once and writes each row in its three forms side by side. Throws when the file
// can't be opened or a row has the wrong number of fields, which ends the program before it
// listens.
Tables Build(const char *path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(std::string("cannot read ") + path);
    Tables t;
    t.columnInfo = "[";
    for (int c = 0; c < kColumns; ++c) {
        if (c > 0)
            t.columnInfo += ",";
        t.columnInfo += std::string("{\"CatalogName\":\"hive\",\"SchemaName\":\"odbcbench\",\"TableName\":\"bench\",") +
                        "\"Name\":\"" + kSpecs[c].name + "\",\"Label\":\"" + kSpecs[c].name + "\",\"Type\":\"" +
                        kSpecs[c].type + "\",\"Precision\":" + std::to_string(kSpecs[c].precision) +
                        ",\"Scale\":" + std::to_string(kSpecs[c].scale) + ",\"Nullable\":\"" +
                        (c == 9 ? "NULLABLE" : "NOT_NULL") +
                        "\",\"CaseSensitive\":" + (c >= 4 && c <= 5 ? "true" : "false") + "}";
    }
    t.columnInfo += "]";
    MemoryFile pages("bench-pages"), lines("bench-lines"), csv("bench-csv");
    // Each page row starts with its own comma, so a run of rows is valid JSON as it lies in the
    // file once Page has skipped the first comma.
    std::string page = ",{\"Data\":[", header, csvLine;
    for (int c = 0; c < kColumns; ++c) {
        page += std::string(c ? "," : "") + "{\"VarCharValue\":\"" + kSpecs[c].name + "\"}";
        header += std::string(c ? "\t" : "") + kSpecs[c].name;
        csvLine += std::string(c ? "," : "") + "\"" + kSpecs[c].name + "\"";
    }
    t.headerLine = header + "\n";
    t.pageRows.starts.push_back(0);
    pages.Append(page + "]}");
    csv.Append(csvLine + "\n");
    std::string row;
    while (std::getline(in, row)) {
        // With ten columns a row has at least nine tabs, so an empty line can't be a row.
        if (row.empty())
            continue;
        const auto fields = CopyFields(row);
        if (fields.size() != kColumns)
            throw std::runtime_error("a row without " + std::to_string(kColumns) + " fields");
        std::string pageRow = ",{\"Data\":[", line = "{\"data\":[";
        csvLine.clear();
        for (int c = 0; c < kColumns; ++c) {
            std::string text = fields[c].first;
            // COPY writes booleans as t and f; the replies carry the words true and false.
            if (c == 6 && fields[c].second)
                text = text == "t" ? "true" : "false";
            if (c > 0) {
                pageRow += ",";
                line += ",";
                csvLine += ",";
            }
            // NULL is an empty object in both JSON forms. In the CSV nothing follows the comma
            // already written, while an empty string comes out as a pair of quotes, so the two
            // stay distinct.
            if (!fields[c].second) {
                pageRow += "{}";
                line += "{}";
                continue;
            }
            pageRow += "{\"VarCharValue\":";
            AppendJsonString(pageRow, text);
            pageRow += "}";
            line += "{\"varCharValue\":";
            AppendJsonString(line, text);
            line += "}";
            csvLine += '"';
            // A quote inside a value is doubled: a"b is written as "a""b".
            for (const char ch : text)
                csvLine += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            csvLine += '"';
        }
        // The start must be noted before the row is appended, since Size is then the offset at
        // which the row will begin.
        t.pageRows.starts.push_back(pages.Size());
        pages.Append(pageRow + "]}");
        t.streamLines.starts.push_back(lines.Size());
        lines.Append(line + "]}\n");
        csv.Append(csvLine + "\n");
        ++t.rows;
    }
    // The closing entries give the last record its end. For three data rows pageRows has five
    // starts and streamLines has four.
    t.pageRows.starts.push_back(pages.Size());
    t.streamLines.starts.push_back(lines.Size());
    t.pageRows.fd = pages.Finish();
    t.streamLines.fd = lines.Finish();
    t.csvSize = csv.Size();
    t.csvFd = csv.Finish();
    return t;
}

// ---------------------------------------------------------------------------

bool SendAll(int fd, const char *data, size_t size) {
    // send may accept only part of the data, so the loop moves on by what was taken until nothing
    // is left.
    while (size > 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; the default
        // SIGPIPE would end the whole service.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Sends the bytes from `from` up to but not including `to`. An empty range sends nothing and
// succeeds; false means the socket failed or the file ended early.
bool SendFileRange(int socket, int file, size_t from, size_t to) {
    off_t offset = static_cast<off_t>(from);
    while (static_cast<size_t>(offset) < to) {
        // sendfile advances the local offset and leaves the file's own position alone, so several
        // threads can send from one descriptor at once.
        const ssize_t n = sendfile(socket, file, &offset, to - static_cast<size_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
    }
    return true;
}

std::string Lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Finds the name in the lower-case copy and cuts the value from the original, which works because
// Lower keeps the length. The name must be given in lower case. A missing header and an empty one
// both give an empty string.
std::string Header(const std::string &lowerHeaders, const std::string &headers, const char *name) {
    // The leading line break ties the match to the start of a header line, so "range" isn't found
    // inside "accept-range".
    const std::string key = std::string("\r\n") + name + ":";
    const size_t at = lowerHeaders.find(key);
    if (at == std::string::npos)
        return std::string();
    size_t from = at + key.size();
    while (from < headers.size() && headers[from] == ' ')
        ++from;
    return headers.substr(from, headers.find("\r\n", from) - from);
}

// The number after `key` in `text`; `fallback` when absent.
long NumberAfter(const std::string &text, const char *key, long fallback) {
    size_t at = text.find(key);
    if (at == std::string::npos)
        return fallback;
    at += std::strlen(key);
    // Skips the quotes, colon or equals sign before the digits, so "NextToken":"1000" and
    // NextToken=1000 both give 1000. A separator reached first means there is no value:
    // NextToken=&MaxResults=50 gives the fallback, not 50.
    while (at < text.size() && !std::isdigit(static_cast<unsigned char>(text[at]))) {
        if (text[at] == '&' || text[at] == ',' || text[at] == '}' || text[at] == ' ')
            return fallback;
        ++at;
    }
    return at < text.size() ? std::atol(text.c_str() + at) : fallback;
}

// One reply: head, optional file range, tail.
struct Reply {
    int status = 200;
    std::string type = "application/x-crv-json-1.1";
    std::string extraHeaders;
    std::string head; // body text before the range
    // Borrowed from Tables and not closed after sending; -1 means the body is only head and tail.
    int fd = -1;
    // Half-open, so the range adds to - from bytes to the length, and equal values add none.
    size_t from = 0, to = 0;
    std::string tail; // body text after the range
    bool bodyless = false;
    size_t declaredLength = 0; // for HEAD
};

// Writes the whole reply and returns false once the socket fails. The connection stays open for
// more requests, so the declared length must match the body exactly: a head of 100 bytes, a range
// from 50 to 250 and a tail of 3 declare 303.
bool Send(int fd, const Reply &r) {
    const size_t length = r.bodyless ? r.declaredLength : r.head.size() + (r.to - r.from) + r.tail.size();
    const char *reason = r.status == 200 ? "OK" : r.status == 206 ? "Partial Content" : "Not Found";
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\ncontent-type: " + r.type +
                       "\r\nx-crvn-requestid: bench\r\n" + r.extraHeaders +
                       "content-length: " + std::to_string(length) + "\r\n\r\n";
    int on = 1, off = 0;
    // While corked, the kernel holds back partly filled segments, so head, file range and tail
    // travel as one stream of full segments.
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
    // The start of the body goes out in the same send as the HTTP head. This happens for a
    // bodyless reply too, so such a reply must leave its head empty.
    head += r.head;
    bool ok = SendAll(fd, head.data(), head.size());
    if (ok && r.fd >= 0 && !r.bodyless)
        ok = SendFileRange(fd, r.fd, r.from, r.to);
    if (ok && !r.bodyless)
        ok = SendAll(fd, r.tail.data(), r.tail.size());
    // Uncorking releases the last, partly filled segment without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    return ok;
}

class Service {
  public:
    explicit Service(const Tables &t) : t_(t) {}

    // Chooses the reply from the request alone and changes no state, so threads may call it at the
    // same time.
    Reply Answer(const std::string &requestLine, const std::string &headers, const std::string &body) const {
        const std::string lower = Lower(headers);
        const std::string target = Header(lower, headers, "x-crv-target");
        const std::string object = std::string("/") + kBucket + "/" + kKey;
        const bool isHead = requestLine.rfind("HEAD ", 0) == 0;
        const bool isGet = requestLine.rfind("GET ", 0) == 0;
        // Has to come before the general GET case, which would otherwise answer a read of the
        // result file with a batch.
        if ((isHead || isGet) && requestLine.find(object) != std::string::npos)
            return Object(isHead, lower, headers);
        if (isGet)
            return Batch(requestLine);
        if (target == "CorvaneQuarry.GetQueryResults")
            return Page(body);
        Reply r;
        if (target == "CorvaneQuarry.StartQueryExecution") {
            r.head = "{\"QueryExecutionId\":\"bench-query\"}";
        } else if (target == "CorvaneQuarry.GetQueryExecution") {
            // The state is SUCCEEDED from the first request on, so a client that polls never has
            // to wait.
            r.head =
                std::string("{\"QueryExecution\":{\"QueryExecutionId\":\"bench-query\",\"StatementType\":\"DML\",") +
                "\"SubstatementType\":\"SELECT\",\"ResultConfiguration\":{\"OutputLocation\":\"cask://" + kBucket +
                "/" + kKey + "\"},\"Status\":{\"State\":\"SUCCEEDED\"},\"Statistics\":" +
                "{\"ResultReuseInformation\":{\"ReusedPreviousResult\":false}}}}";
        } else {
            // Any request not matched above gets this work group reply, whatever its target.
            r.head = "{\"WorkGroup\":{\"Name\":\"primary\",\"State\":\"ENABLED\",\"Configuration\":{\"EngineVersion\":"
                     "{\"EffectiveEngineVersion\":\"Quarry engine version 3\"}}}}";
        }
        return r;
    }

  private:
    // Rows [start, start + count) of the table with its row of names.
    Reply Page(const std::string &body) const {
        // The row of names counts as row 0. With 2500 data rows and 1000 to a page, the pages are
        // 0 to 999, 1000 to 1999 and 2000 to 2500, and the first holds 999 data rows.
        const size_t total = t_.rows + 1;
        // A token past the end is cut to the total, which gives an empty page without a next
        // token.
        const size_t start = std::min<size_t>(static_cast<size_t>(NumberAfter(body, "\"NextToken\"", 0)), total);
        // At least one row per page, so that the next token always moves forward.
        const size_t count = static_cast<size_t>(std::max(1L, NumberAfter(body, "\"MaxResults\"", 1000)));
        const size_t end = std::min(total, start + count);
        Reply r;
        r.head =
            "{\"UpdateCount\":0,\"ResultSet\":{\"ResultSetMetadata\":{\"ColumnInfo\":" + t_.columnInfo + "},\"Rows\":[";
        if (end > start) {
            r.fd = t_.pageRows.fd;
            r.from = t_.pageRows.starts[start] + 1; // without the leading comma
            r.to = t_.pageRows.starts[end];
        }
        // Closes the rows and the result set, then adds the token beside them at the top level;
        // the last page has none, which ends the client's loop.
        r.tail = "]}" + (end < total ? ",\"NextToken\":\"" + std::to_string(end) + "\"}" : std::string("}"));
        return r;
    }

    // Unlike Page, this counts data rows only, as the names go in the header line. With 2500 rows
    // and 1000 to a batch, the tokens are 1000 and 2000.
    Reply Batch(const std::string &requestLine) const {
        const size_t start = std::min<size_t>(static_cast<size_t>(NumberAfter(requestLine, "NextToken=", 0)), t_.rows);
        const size_t count = static_cast<size_t>(std::max(1L, NumberAfter(requestLine, "MaxResults=", 10000)));
        const size_t end = std::min(t_.rows, start + count);
        Reply r;
        r.type = "application/json";
        r.extraHeaders = "x-crvn-quarry-update-count: 0\r\n";
        r.head = "{\"ColumnInfo\":" + t_.columnInfo + "}\n" + (start == 0 ? t_.headerLine : std::string());
        r.fd = t_.streamLines.fd;
        r.from = t_.streamLines.starts[start];
        r.to = t_.streamLines.starts[end];
        // The closing line carries the next token, or is blank after the last batch.
        r.tail = end < t_.rows ? std::to_string(end) + "\n" : std::string("\n");
        return r;
    }

    Reply Object(bool isHead, const std::string &lower, const std::string &headers) const {
        Reply r;
        r.type = "text/csv";
        r.extraHeaders = "etag: \"bench\"\r\nlast-modified: Mon, 14 Dec 2026 00:00:00 GMT\r\naccept-ranges: bytes\r\n";
        if (isHead) {
            r.bodyless = true;
            r.declaredLength = t_.csvSize;
            return r;
        }
        // `last` is inclusive, as in a Range header. The header row is always in the file, so its
        // size is never zero here.
        size_t first = 0, last = t_.csvSize - 1;
        const std::string range = Header(lower, headers, "range");
        if (!range.empty()) {
            // The conversion stops at the dash: bytes=100-199 gives 100 here and 199 below, and
            // the reply carries 100 bytes.
            first = static_cast<size_t>(std::atoll(range.c_str() + range.find('=') + 1));
            const size_t dash = range.find('-');
            // With an open end such as bytes=100- nothing follows the dash, and the range runs to
            // the end of the file.
            if (dash + 1 < range.size())
                last = std::min(last, static_cast<size_t>(std::atoll(range.c_str() + dash + 1)));
            r.status = 206;
            r.extraHeaders += "content-range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                              std::to_string(t_.csvSize) + "\r\n";
        }
        r.fd = t_.csvFd;
        r.from = first;
        r.to = last + 1;
        return r;
    }

    // Only a reference, so the tables must outlive the service and the threads that use it.
    const Tables &t_;
};

// Runs one connection on its own thread and owns the socket, closing it on each way out. Requests
// are answered in order until the peer closes or a call fails.
void Serve(const Service &service, int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Kept across requests, as one recv may bring the end of one request together with the start
    // of the next.
    std::string buffer;
    char chunk[65536];
    for (;;) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                close(fd);
                return;
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
        // Keeps the line break of the last header but not the blank line, so that Header finds a
        // line break on both sides of every header.
        const std::string headers = buffer.substr(0, end + 2);
        const std::string lower = Lower(headers);
        // A client that sent this header may hold its body back until it is told to go on, so the
        // answer must precede the wait for the body.
        if (Header(lower, headers, "expect") == "100-continue") {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            SendAll(fd, kContinue, sizeof(kContinue) - 1);
        }
        // Without the header the text is empty and converts to 0, so a GET goes on with an empty
        // body.
        const size_t length = static_cast<size_t>(std::atol(Header(lower, headers, "content-length").c_str()));
        while (buffer.size() < end + 4 + length) {
            const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                close(fd);
                return;
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
        const std::string body = buffer.substr(end + 4, length);
        // Removes just this request and leaves any bytes of the next one in place.
        buffer.erase(0, end + 4 + length);
        const std::string requestLine = headers.substr(0, headers.find("\r\n"));
        if (!Send(fd, service.Answer(requestLine, headers, body))) {
            close(fd);
            return;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TABLE.tsv [LIFETIME_SECONDS]\n", argv[0]);
        return 2;
    }
    const long lifetime = argc > 2 ? std::atol(argv[2]) : 3600;
    try {
        // Built before the socket listens, so the first request finds everything ready. The accept
        // loop below doesn't return, so these locals outlive the detached threads that refer to
        // them.
        const Tables tables = Build(argv[1]);
        const Service service(tables);
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(listener, 64) != 0) {
            throw std::runtime_error("cannot listen on the loopback interface");
        }
        socklen_t length = sizeof(address);
        // The port was left at zero for bind, so the real one has to be read back before it can be
        // printed.
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        std::thread([lifetime] {
            std::this_thread::sleep_for(std::chrono::seconds(lifetime));
            // Ends the process at once without running destructors, so connection threads still at
            // work don't see the tables destroyed under them.
            std::_Exit(0);
        }).detach();
        std::printf("port %d\nrows %zu\n", ntohs(address.sin_port), tables.rows);
        // Standard output to a pipe is buffered in blocks, and a program waiting for the port
        // would not see the line without this flush.
        std::fflush(stdout);
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // The socket is captured by value because each pass of the loop has its own; the
            // service is shared by reference.
            std::thread([&service, fd] { Serve(service, fd); }).detach();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quarry_bench_service: %s\n", e.what());
        return 1;
    }
}
