#include "result_set_fetcher/result_set_fetcher_base.h"

#include <algorithm>
#include <new>

#include <tav/quarry/model/result_set_metadata.h>

#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/statement_handle.h"
#include "sql_exception.h"

ResultSetFetcherBase::~ResultSetFetcherBase() = default;

void ResultSetFetcherBase::FinalizeFetching() {}

const ColumnW& ResultSetFetcherBase::GetCurrentCell(std::size_t index) {
    return GetCurrentRow().at(index);
}

bool ResultSetFetcherBase::GetCurrentText(std::size_t /*index*/, std::string_view& /*text*/) {
    return false;
}

SQLRETURN ResultSetFetcherBase::FetchNextRow() {
    while (!MoveToNextLine()) {
        if (!IsNextBlockPending()) {
            // Past the last row the reader has no current row: nothing is
            // left to refuse. (A row set whose last row was refused keeps
            // it unreadable: Statement::FetchNextRow.)
            currentRowReadable_ = true;
            return SQL_NO_DATA;
        }
        GetNextResultBlock();
    }
    // rowRefused_ is down outside this call: RefuseCurrentRow raises it, and
    // it is lowered as soon as it was seen, so a plain row only tests it.
    try {
        ProccessCurrentLine();
    } catch (...) {
        // Running out of memory: some cells hold this row, the others still
        // the row before.
        rowRefused_ = false;
        currentRowReadable_ = false;
        throw;
    }
    if (rowRefused_) {
        rowRefused_ = false;
        currentRowReadable_ = false;
        return SQL_ERROR;
    }
    // A plain row after a plain row only tests the flag.
    if (!currentRowReadable_) ReadableAgain();
    return SQL_SUCCESS;
}

[[gnu::noinline, gnu::cold]] void ResultSetFetcherBase::RefuseCurrentRow(const std::string& message) {
    rowRefusal_ = std::make_exception_ptr(SqlException(message, "HY000", SQL_ERROR));
    rowRefused_ = true;
}

// Out of line, so that the row loop above keeps no room for the reason it
// drops.
[[gnu::noinline, gnu::cold]] void ResultSetFetcherBase::ReadableAgain() {
    rowRefusal_ = nullptr;
    currentRowReadable_ = true;
}

void ResultSetFetcherBase::InitializeMetadata(Statement& statement, const std::vector<QueryColumnInfo>& columns,
                                              std::vector<ColumnW>& row) {
    std::shared_ptr<Descriptor> ird = statement.GetDescriptor(kIrdKind);
    ird->SetupIrdResultSetInformation(columns);
    row.assign(columns.size(), ColumnW());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        BuildDataColumn(row[i], ird->GetDescriptorRecord(i + 1).Get<short>(SQL_DESC_CONCISE_TYPE), false);
    }
}

std::vector<QueryColumnInfo> ColumnsFromMetadata(const Tav::Quarry::Model::ResultSetMetadata& metadata) {
    std::vector<QueryColumnInfo> columns;
    columns.reserve(metadata.GetColumnInfo().size());
    for (const auto& info : metadata.GetColumnInfo()) {
        QueryColumnInfo column;
        column.catalogName = info.GetCatalogName();
        column.schemaName = info.GetSchemaName();
        column.tableName = info.GetTableName();
        column.name = info.GetName();
        column.label = info.GetLabel();
        column.type = info.GetType();
        column.precision = info.GetPrecision();
        column.scale = info.GetScale();
        column.caseSensitive = info.GetCaseSensitive();
        columns.push_back(std::move(column));
    }
    return columns;
}

namespace {

// The number of fields of `line` (see SplitTabDelimitedRow).
std::size_t TabFieldCount(std::string_view line, TrailingTab trailingTab) {
    const auto tabs = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t'));
    const bool restIsField = trailingTab == TrailingTab::kEmptyField || (!line.empty() && line.back() != '\t');
    return tabs + (restIsField ? 1 : 0);
}

// The field of `line` that starts at `start`, up to the next tab or the end;
// `start` moves past that tab. The caller takes no more fields than
// TabFieldCount gives.
std::string_view NextTabField(std::string_view line, std::size_t& start) {
    const std::size_t tab = std::min(line.find('\t', start), line.size());
    const std::string_view field = line.substr(start, tab - start);
    start = tab + 1;
    return field;
}

void AppendJsonString(std::string& out, std::string_view text) {
    static const char* const kHex = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

std::string TransformTabDelimitedResponse(std::string_view line) {
    std::string out = "{\"data\":[";
    const std::size_t count = TabFieldCount(line, TrailingTab::kNoField);
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out.push_back(',');
        out += "{\"varCharValue\":";
        AppendJsonString(out, NextTabField(line, start));
        out.push_back('}');
    }
    out += "]}";
    return out;
}

bool SplitTabDelimitedRow(std::string_view line, std::vector<TabField>& fields, ShortTabRow shortRow,
                          TrailingTab trailingTab) {
    // The fields are counted before any is taken: a row is refused whole.
    const std::size_t count = TabFieldCount(line, trailingTab);
    if (count > fields.size()) return false;
    if (count < fields.size() && shortRow == ShortTabRow::kRefuse) return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        TabField& field = fields[i];
        field.present = i < count;
        field.text = field.present ? NextTabField(line, start) : std::string_view();
    }
    return true;
}

void AssignTabDelimitedRow(std::vector<ColumnW>& cells, const std::vector<TabField>& fields) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        cells[i].is_set = false;
        if (fields[i].present) {
            text.assign(fields[i].text.data(), fields[i].text.size());
            AssignData(cells[i], text, true);
        } else {
            AssignData(cells[i], std::string(), false);
        }
    }
}
