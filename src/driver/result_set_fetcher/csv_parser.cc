#include "result_set_fetcher/csv_parser.h"

#include <cstring>

#include "logger.h"

namespace {

enum class CsvState { FieldStart, InQuotes, QuoteSeen };

// Cells after the record's last field get no value of an earlier record: they become NULL.
void ClearRest(std::vector<QuarryColumn>& cells, size_t last) {
    for (size_t i = last + 1; i < cells.size(); ++i) {
        cells[i].text.clear();
        cells[i].present = false;
    }
}

// CheckColumnsBoundaryOrClean with the usual case, a field within the
// columns, inline; the check itself logs a field too many.
inline bool StartField(std::vector<QuarryColumn>& cells, size_t index, const std::string& line) {
    if (index >= cells.size()) return CheckColumnsBoundaryOrClean(cells, index, line);
    cells[index].text.clear();
    cells[index].present = false;
    return true;
}

}  // namespace

bool CheckColumnsBoundaryOrClean(std::vector<QuarryColumn>& cells, size_t index, const std::string& line) {
    if (index >= cells.size()) {
        LOG_TRACE("Wrong # of columns in line:", line);
        return false;
    }
    cells[index].text.clear();
    cells[index].present = false;
    return true;
}

bool ParseCsvLine(std::istream& stream, std::string& line, std::vector<QuarryColumn>& cells) {
    if (!StartField(cells, 0, line)) return line.empty();
    if (line.empty()) {
        ClearRest(cells, 0);
        return true;
    }
    size_t c = 0;
    CsvState state = CsvState::FieldStart;
    // `line` may grow while it is read (continuation lines): index, never iterators.
    for (size_t pos = 0; pos < line.size(); ++pos) {
        const char ch = line[pos];
        switch (state) {
            case CsvState::FieldStart:
                if (ch == '"') {
                    state = CsvState::InQuotes;
                } else if (ch == ',') {
                    if (!StartField(cells, c + 1, line)) return false;
                    ++c;
                } else {
                    LOG_TRACE("Failed to parse line:", line);
                    return false;
                }
                break;
            case CsvState::InQuotes: {
                // The run up to the next double quote (or the end of the
                // text) belongs to the value as it is.
                cells[c].present = true;
                const char* run = line.data() + pos;
                const size_t left = line.size() - pos;
                const void* quote = std::memchr(run, '"', left);
                const size_t length =
                    quote == nullptr ? left : static_cast<size_t>(static_cast<const char*>(quote) - run);
                cells[c].text.append(run, length);
                if (quote == nullptr) {
                    pos = line.size() - 1;
                } else {
                    pos += length;
                    state = CsvState::QuoteSeen;
                }
                break;
            }
            case CsvState::QuoteSeen:
                if (ch == '"') {
                    cells[c].text.push_back('"');
                    state = CsvState::InQuotes;
                } else if (ch == ',') {
                    if (!StartField(cells, c + 1, line)) return false;
                    ++c;
                    state = CsvState::FieldStart;
                }
                break;
        }
        if (pos + 1 == line.size() && state == CsvState::InQuotes) {
            std::string next;
            if (!std::getline(stream, next)) {
                LOG_TRACE("Failed to parse line:", line);
                return false;
            }
            line.push_back('\n');
            line += next;
        }
    }
    ClearRest(cells, c);
    return true;
}
