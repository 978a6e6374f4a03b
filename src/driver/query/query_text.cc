/*
 * Prepares query text for sending and renders bound values as SQL literals. Scan tells code from
 * quotes and comments for both the marker count and the zero-row wrapper, so the two agree on
 * where a literal or comment ends. GetQueryType cuts out the leading keyword, in the form that the
 * two keyword predicates take. Parameter rendering goes from ContructExecutionParameters, which
 * settles NULLs and errors, through RenderCell, which picks the form by the value's kind, to
 * TypedLiteral and Quote for text. Nothing is shared between calls but constant tables.
 */
#include "query/query_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <regex>
#include <unordered_set>

#include "conversion/data_types_utils.h"
#include "logger.h"
#include "sql_states.h"
#include "text_utils.h"

namespace {

// Query text is classified by ASCII rules, whatever locale the application
// set: bytes of multi-byte characters are neither letters nor blanks.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool IsWordCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Walks the text, calling `onCode(i)` for every character outside literals,
// quoted identifiers and comments. Returns true when the text ends inside a
// line comment.
template <typename F>
bool Scan(const std::string& text, F&& onCode) {
    enum class S { Code, Quote, Ident, Line, Block } state = S::Code;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The last character gets '\0' as its neighbour, so no two-character token matches there
        // and nothing is read past the end.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (state) {
            case S::Code:
                if (c == '\'') state = S::Quote;
                else if (c == '"') state = S::Ident;
                else if (c == '-' && next == '-') { state = S::Line; ++i; }
                else if (c == '/' && next == '*') { state = S::Block; ++i; }
                else onCode(i);
                break;
            // A doubled quote needs no case of its own: in 'it''s ?' the first quote of the pair
            // returns to Code and the second reopens the literal before any character is reported,
            // so the '?' stays hidden.
            case S::Quote: if (c == '\'') state = S::Code; break;
            case S::Ident: if (c == '"') state = S::Code; break;
            case S::Line: if (c == '\n') state = S::Code; break;
            case S::Block: if (c == '*' && next == '/') { state = S::Code; ++i; } break;
        }
    }
    return state == S::Line;
}

void ThrowParseError() { THROW_SQL_EXCEPTION("Failed to parse query string.", "HY000", SQL_ERROR); }

// The whole text must match, with blanks allowed around it: "12", " -1.5e3 " and ".5" pass, while
// "", "1e" and "0x10" do not.
bool IsNumberText(const std::string& text) {
    static const std::regex number(R"(\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*)");
    return std::regex_match(text, number);
}

bool IsNumericSqlType(short t) {
    switch (t) {
        case SQL_NUMERIC: case SQL_DECIMAL: case SQL_INTEGER: case SQL_SMALLINT: case SQL_FLOAT:
        case SQL_REAL: case SQL_DOUBLE: case SQL_BIGINT: case SQL_TINYINT: case SQL_BIT:
            return true;
        default:
            return false;
    }
}

// Doubling each inner quote keeps the value inside its literal: it's becomes 'it''s', and an empty
// text becomes ''.
std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Text goes out bare only when the target is numeric and the text reads as a number. Toward
// SQL_INTEGER "12" gives 12 but "abc" gives 'abc'; toward SQL_VARCHAR "12" gives '12'. Date and
// time text is quoted behind its keyword without a check of its form.
std::string TypedLiteral(short target, const std::string& text) {
    switch (target) {
        case SQL_TYPE_DATE: case SQL_DATE: return "DATE " + Quote(text);
        case SQL_TYPE_TIME: case SQL_TIME: return "TIME " + Quote(text);
        case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: return "TIMESTAMP " + Quote(text);
        default: return IsNumericSqlType(target) && IsNumberText(text) ? text : Quote(text);
    }
}

// std::to_chars ignores the locale and, for floating values, writes the shortest text that reads
// back as the same value (0.1f gives 0.1). It adds no terminator, so result.ptr marks the end; 64
// bytes hold any built-in integer, or a float or double in this form.
template <typename T>
std::string NumberText(T value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

std::string Pad(int value, int width) { return GetFormatedNumber(width, value); }

// The cell's kind selects the literal form. The target type matters only to the two text kinds, so
// a cell of kIntKind is written as a bare number whatever the target is.
std::string RenderCell(const ColumnW& cell, short target) {
    switch (cell.kind()) {
        case kShortKind: return NumberText(cell.get<short>());
        case kUShortKind: return NumberText(cell.get<unsigned short>());
        case kIntKind: return NumberText(cell.get<int>());
        case kUIntKind: return NumberText(cell.get<unsigned int>());
        case kFloatKind: return NumberText(cell.get<float>());
        case kDoubleKind: return NumberText(cell.get<double>());
        case kUCharKind: return NumberText(static_cast<int>(cell.get<unsigned char>()));
        case kSCharKind: return NumberText(static_cast<int>(cell.get<signed char>()));
        case kLongKind: return NumberText(cell.get<long>());
        case kULongKind: return NumberText(cell.get<unsigned long>());
        case kStringKind: return TypedLiteral(target, cell.get<std::string>());
        case kNumericTextKind: return TypedLiteral(target, cell.get<NumericType>().text);
        case kNumericStructKind: return TransformNumericToString(cell.get<tagSQL_NUMERIC_STRUCT>());
        case kBooleanKind: return NumberText(static_cast<int>(cell.get<BooleanType>().value));
        case kDateKind: {
            const auto& d = cell.get<tagDATE_STRUCT>();
            return "DATE '" + Pad(d.year, 4) + "-" + Pad(d.month, 2) + "-" + Pad(d.day, 2) + "'";
        }
        case kTimeKind: {
            const auto& t = cell.get<TimeType>();
            return "TIME '" + Pad(t.hour, 2) + ":" + Pad(t.minute, 2) + ":" + Pad(t.second, 2) + "'";
        }
        case kTimestampKind: {
            const auto& t = cell.get<tagTIMESTAMP_STRUCT>();
            return "TIMESTAMP '" + Pad(t.year, 4) + "-" + Pad(t.month, 2) + "-" + Pad(t.day, 2) + " " +
                   Pad(t.hour, 2) + ":" + Pad(t.minute, 2) + ":" + Pad(t.second, 2) + "." +
                   GetFullFraction(t.fraction) + "'";
        }
        case kBinaryKind: {
            static const char* hex = "0123456789ABCDEF";
            std::string out = "X'";
            // Reading each byte as unsigned char keeps the shift from extending a sign, so both
            // indexes stay within 0 to 15: 0x3F gives hex[3] and hex[15], "3F".
            for (unsigned char c : cell.get<BinaryType>().bytes) {
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
            return out + "'";
        }
        case kGuidKind: {
            const auto& g = cell.get<tagSQLGUID>();
            // The text takes 36 characters, 32 digits and 4 dashes, plus the terminator.
            char text[40];
            std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                          static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                          g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
            return Quote(text);
        }
        default:
            THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
    }
}

}  // namespace

// Returns the text as it came, with the number of '?' found in code: SELECT '?', ? -- ? counts one
// marker.
std::pair<std::string, uint64_t> GetEscapedQuery(const std::string& text, bool /*translate*/) {
    uint64_t markers = 0;
    Scan(text, [&](size_t i) {
        if (text[i] == '?') ++markers;
    });
    return {text, markers};
}

std::string GetQueryType(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (IsBlank(c) || c == '(') {
            ++i;
        } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            const size_t end = text.find('\n', i + 2);
            // A leading line comment without a line break leaves no statement. The throw must end
            // the call here, since npos + 1 wraps to 0 and the loop would start over.
            if (end == std::string::npos) ThrowParseError();
            i = end + 1;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string::npos) ThrowParseError();
            i = end + 2;
        } else {
            break;
        }
    }
    size_t end = i;
    while (end < n && IsWordCharacter(text[end])) ++end;
    return text.substr(i, end - i);
}

bool IsQueryReturnResultSet(const std::string& queryType) {
    static const std::unordered_set<std::string> kinds = {"SELECT", "WITH", "VALUES", "SHOW", "EXPLAIN", "DESCRIBE"};
    return kinds.count(Upper(queryType)) != 0;
}

// SHOW, EXPLAIN and DESCRIBE return rows but are not in this narrower group.
bool IsSelectTypeQuery(const std::string& queryType) {
    const std::string upper = Upper(queryType);
    return upper == "SELECT" || upper == "WITH" || upper == "VALUES";
}

std::string WrapQueryWithLimitClause(const std::string& text) {
    std::string body = text;
    while (!body.empty() && (IsBlank(body.back()) || body.back() == ';')) {
        body.pop_back();
    }
    // Only the return value matters here, hence the empty callback. The scan must follow the
    // trimming: if that took away the line break which ended a comment, the comment is open again
    // and would swallow the closing parenthesis.
    const bool endsInComment = Scan(body, [](size_t) {});
    return "SELECT * FROM (" + body + (endsInComment ? "\n" : "") + ") LIMIT 0;";
}

// Compares the exact upper-case name; an unknown or empty name gives false.
bool ResultHasUpdateCount(const std::string& statementType) {
    static const std::unordered_set<std::string> types = {
        "INSERT", "UNLOAD", "CREATE_TABLE", "CREATE_TABLE_AS_SELECT", "CREATE_VIEW", "DROP_TABLE", "DROP_VIEW",
        "MSCK_REPAIR", "ALTER_TABLE_ADD_COLUMN", "ALTER_TABLE_DROP_COLUMN", "ALTER_TABLE_REPLACE_COLUMN",
        "ALTER_DATABASE_PROPERTIES", "ALTER_TABLE_RENAME_PARTITION", "ALTER_TABLE_ADD_PARTITION",
        "ALTER_TABLE_DROP_PARTITION", "ALTER_TABLE_PROPERTIES", "ALTER_TABLE_SET_LOCATION",
        "ALTER_TABLE_UNSET_LOCATION", "ALTER_TABLE_RENAME", "ALTER_TABLE_CHANGE_COLUMN", "PREPARE", "DEALLOCATE"};
    return types.count(statementType) != 0;
}

bool ResultHasColumnNames(const std::string& statementType) {
    return statementType == "SELECT" || statementType == "EXPLAIN" || statementType == "EXECUTE";
}

std::vector<std::string> BuildNullExecutionParameters(uint64_t n) {
    return std::vector<std::string>(static_cast<size_t>(n), "NULL");
}

// Handles each parameter completely before the next. A throw discards the literals already built,
// so the caller gets either one per parameter or none.
std::vector<std::string> ContructExecutionParameters(const std::vector<ExecutionParameter>& parameters,
                                                     const std::vector<ConversionContext>& contexts) {
    std::vector<std::string> literals;
    literals.reserve(parameters.size());
    for (size_t i = 0; i < parameters.size(); ++i) {
        const ExecutionParameter& parameter = parameters[i];
        // The contexts may be fewer than the parameters. A parameter without one skips the
        // indicator and buffer checks and is rendered toward SQL_VARCHAR, which quotes its text.
        const ConversionContext* context = i < contexts.size() ? &contexts[i] : nullptr;
        const SQLLEN* indicator = context ? context->indicator : nullptr;
        // Comes before the buffer check because a NULL value may well have a null buffer.
        if (indicator != nullptr && *indicator == SQL_NULL_DATA) {
            literals.emplace_back("NULL");
            continue;
        }
        // A null buffer is accepted when the data arrived separately (data_received) or the
        // indicator asks for the default.
        if (context != nullptr && context->buffer == nullptr && !parameter.data_received &&
            (indicator == nullptr || *indicator != SQL_DEFAULT_PARAM)) {
            THROW_SQL_EXCEPTION("Data buffer is NULL, and SQL_DEFAULT_PARAM/SQL_NULL_DATA not set.", "HY009",
                                SQL_ERROR);
        }
        if (!parameter.is_set) {
            // Data was received but no value was set: this counts as NULL, not as an error.
            if (parameter.data_received) {
                literals.emplace_back("NULL");
                continue;
            }
            THROW_SQL_EXCEPTION("Column not initialized.", "HY000", SQL_ERROR);
        }
        literals.push_back(RenderCell(parameter, context ? context->target_type : SQL_VARCHAR));
    }
    return literals;
}
