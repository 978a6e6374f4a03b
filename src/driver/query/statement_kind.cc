/*
 * Answers what a statement is, from two kinds of names. Keywords taken from the query text are
 * compared with short lists, and an unknown one is simply false. Statement type names from the
 * service go through ConvertStringToQueryType, where an unknown one throws. The rows of
 * kQueryTypes are the only source for the name map and the two flag sets, each built on first use
 * and read-only afterwards. A new type therefore needs an enumerator, a row and a new row count.
 */
#include "query/statement_kind.h"

#include <map>
#include <stdexcept>
#include <unordered_set>

#include "logger.h"
#include "text_utils.h"

namespace {

// Works on the unsigned byte and shifts only A to Z: 'S' is 83 - 65 + 97 = 115, 's'. Bytes of
// multi-byte characters pass unchanged, and the locale plays no part.
unsigned char FoldAscii(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    // The loop stops at the end of the shorter text, so both must have ended here. "SELECT"
    // against "SELECTS" stops at 6 with an 'S' left over and is unequal.
    return i == a.size() && b[i] == '\0';
}

// Compares whole words, so "SHOW_TABLES" does not match "SHOW", and an empty kind matches none of
// the names passed in this file.
bool IsOneOf(const std::string& kind, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (EqualsIgnoreCase(kind, name)) return true;
    }
    return false;
}

// One row of the table. No row sets both flags; a row with neither set belongs to a type that is
// in neither flag set.
struct Entry {
    const char* name;
    QueryType type;
    bool columnNames;
    bool updateCount;
};

// One row per statement type: name, value, first row holds the column
// names, update count instead of rows.
constexpr Entry kQueryTypes[] = {
    {"SELECT", QueryType::SELECT, true, false},
    {"SHOW_FUNCTIONS", QueryType::SHOW_FUNCTIONS, false, false},
    {"INSERT", QueryType::INSERT, false, true},
    {"UNLOAD", QueryType::UNLOAD, false, true},
    {"DELETE", QueryType::DELETE, false, false},
    {"UPDATE", QueryType::UPDATE, false, false},
    {"MERGE", QueryType::MERGE, false, false},
    {"CREATE_TABLE_AS_SELECT", QueryType::CREATE_TABLE_AS_SELECT, false, true},
    {"EXPLAIN", QueryType::EXPLAIN, true, false},
    {"CREATE_DATABASE", QueryType::CREATE_DATABASE, false, false},
    {"CREATE_TABLE", QueryType::CREATE_TABLE, false, true},
    {"ALTER_DATABASE_PROPERTIES", QueryType::ALTER_DATABASE_PROPERTIES, false, true},
    {"ALTER_TABLE_RENAME_PARTITION", QueryType::ALTER_TABLE_RENAME_PARTITION, false, true},
    {"ALTER_TABLE_ADD_PARTITION", QueryType::ALTER_TABLE_ADD_PARTITION, false, true},
    {"ALTER_TABLE_DROP_PARTITION", QueryType::ALTER_TABLE_DROP_PARTITION, false, true},
    {"ALTER_TABLE_PROPERTIES", QueryType::ALTER_TABLE_PROPERTIES, false, true},
    {"ALTER_TABLE_SET_LOCATION", QueryType::ALTER_TABLE_SET_LOCATION, false, true},
    {"ALTER_TABLE_UNSET_LOCATION", QueryType::ALTER_TABLE_UNSET_LOCATION, false, true},
    {"ALTER_TABLE_RENAME", QueryType::ALTER_TABLE_RENAME, false, true},
    {"ALTER_TABLE_CHANGE_COLUMN", QueryType::ALTER_TABLE_CHANGE_COLUMN, false, true},
    {"ALTER_TABLE_ADD_COLUMN", QueryType::ALTER_TABLE_ADD_COLUMN, false, true},
    {"ALTER_TABLE_DROP_COLUMN", QueryType::ALTER_TABLE_DROP_COLUMN, false, true},
    {"ALTER_TABLE_REPLACE_COLUMN", QueryType::ALTER_TABLE_REPLACE_COLUMN, false, true},
    {"ALTER_VIEW_QUERY", QueryType::ALTER_VIEW_QUERY, false, false},
    {"DESCRIBE_TABLE", QueryType::DESCRIBE_TABLE, false, false},
    {"DROP_DATABASE", QueryType::DROP_DATABASE, false, false},
    {"DROP_TABLE", QueryType::DROP_TABLE, false, true},
    {"SHOW_COLUMNS", QueryType::SHOW_COLUMNS, false, false},
    {"SHOW_CREATE_TABLE", QueryType::SHOW_CREATE_TABLE, false, false},
    {"SHOW_DATABASES", QueryType::SHOW_DATABASES, false, false},
    {"SHOW_TABLES", QueryType::SHOW_TABLES, false, false},
    {"SHOW_TABLE_PROPERTIES", QueryType::SHOW_TABLE_PROPERTIES, false, false},
    {"SHOW_PARTITIONS", QueryType::SHOW_PARTITIONS, false, false},
    {"MSCK_REPAIR", QueryType::MSCK_REPAIR, false, true},
    {"CREATE_VIEW", QueryType::CREATE_VIEW, false, true},
    {"SHOW_CREATE_VIEW", QueryType::SHOW_CREATE_VIEW, false, false},
    {"SHOW_CREATE_MATERIALIZED_VIEW", QueryType::SHOW_CREATE_MATERIALIZED_VIEW, false, false},
    {"DROP_VIEW", QueryType::DROP_VIEW, false, true},
    {"DESC_VIEW", QueryType::DESC_VIEW, false, false},
    {"SHOW_VIEWS", QueryType::SHOW_VIEWS, false, false},
    {"CREATE_MATERIALIZED_VIEW", QueryType::CREATE_MATERIALIZED_VIEW, false, false},
    {"REFRESH_MATERIALIZED_VIEW", QueryType::REFRESH_MATERIALIZED_VIEW, false, false},
    {"DROP_MATERIALIZED_VIEW", QueryType::DROP_MATERIALIZED_VIEW, false, false},
    {"PREPARE", QueryType::PREPARE, false, true},
    {"EXECUTE", QueryType::EXECUTE, true, false},
    {"DEALLOCATE", QueryType::DEALLOCATE, false, true},
    {"OPTIMIZE_COMPACT", QueryType::OPTIMIZE_COMPACT, false, false},
    {"OPTIMIZE_REWRITE", QueryType::OPTIMIZE_REWRITE, false, false},
    {"VACUUM_TABLE", QueryType::VACUUM_TABLE, false, false},
};
// Stops the build when a row is added or removed without a change to this number. It does not
// check that a name matches its enumerator.
static_assert(sizeof(kQueryTypes) / sizeof(kQueryTypes[0]) == 49, "49 statement types");

// The enumerator's number serves as the hash, so different types have different hashes.
struct QueryTypeHash {
    size_t operator()(QueryType t) const { return static_cast<size_t>(t); }
};
using QueryTypeSet = std::unordered_set<QueryType, QueryTypeHash>;

// The comparator makes lookups ignore letter case. The static is initialised once even when
// threads race to the first call, and the map is never deleted, so the reference stays valid while
// other statics are destroyed at exit. emplace would keep the first of two rows whose names differ
// only in case.
const std::map<std::string, QueryType, CaseInsensitiveComp>& NameTable() {
    static const auto* table = [] {
        auto* t = new std::map<std::string, QueryType, CaseInsensitiveComp>();
        for (const Entry& e : kQueryTypes) t->emplace(e.name, e.type);
        return t;
    }();
    return *table;
}

// Built and kept like the name map, from the rows with columnNames set.
const QueryTypeSet& ColumnNameSet() {
    static const auto* set = [] {
        auto* s = new QueryTypeSet();
        for (const Entry& e : kQueryTypes) {
            if (e.columnNames) s->insert(e.type);
        }
        return s;
    }();
    return *set;
}

// The same construction for the rows with updateCount set.
const QueryTypeSet& UpdateCountSet() {
    static const auto* set = [] {
        auto* s = new QueryTypeSet();
        for (const Entry& e : kQueryTypes) {
            if (e.updateCount) s->insert(e.type);
        }
        return s;
    }();
    return *set;
}

// Whether the text ends inside a "--" comment, reading string literals,
// quoted identifiers and block comments as the service does.
bool EndsInLineComment(const std::string& text) {
    // Quotes and block comments are tracked because "--" inside them starts no comment: SELECT
    // '--' ends in Code, SELECT 1 -- x ends in Line.
    enum class S { Code, Quote, Ident, Line, Block } state = S::Code;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (state) {
            case S::Code:
                if (c == '\'')
                    state = S::Quote;
                else if (c == '"')
                    state = S::Ident;
                else if (c == '-' && next == '-') {
                    state = S::Line;
                    ++i;
                } else if (c == '/' && next == '*') {
                    state = S::Block;
                    ++i;
                }
                break;
            case S::Quote:
                // A doubled quote closes the literal and the next character reopens it, which
                // leaves the state right without a special case.
                if (c == '\'') state = S::Code;
                break;
            case S::Ident:
                if (c == '"') state = S::Code;
                break;
            case S::Line:
                if (c == '\n') state = S::Code;
                break;
            case S::Block:
                if (c == '*' && next == '/') {
                    state = S::Code;
                    ++i;
                }
                break;
        }
    }
    return state == S::Line;
}

}  // namespace

QueryType ConvertStringToQueryType(const std::string& name) {
    const auto& table = NameTable();
    const auto it = table.find(name);
    if (it == table.end()) {
        LOG_TRACE("Failed to get query type for:", name);
        // This is a plain std::runtime_error without an SQLSTATE, and it also leaves through the
        // two ResultHas functions below.
        throw std::runtime_error("Invalid query type.");
    }
    return it->second;
}

// "explain" finds EXPLAIN and gives true, "SHOW_TABLES" gives false, and an empty name throws
// rather than giving false.
bool ResultHasColumnNames(const std::string& name) {
    return ColumnNameSet().count(ConvertStringToQueryType(name)) != 0;
}

bool ResultHasUpdateCount(const std::string& name) {
    return UpdateCountSet().count(ConvertStringToQueryType(name)) != 0;
}

// Expects the keyword of the query text, not the service's type name: "show" is true,
// "SHOW_TABLES" is false.
bool IsQueryReturnResultSet(const std::string& queryType) {
    LOG_TRACE("Query type:", queryType);
    return IsOneOf(queryType, {"SELECT", "WITH", "VALUES", "SHOW", "EXPLAIN", "DESCRIBE"});
}

// Narrower than the check above: SHOW, EXPLAIN and DESCRIBE give rows but are not accepted here.
bool IsSelectTypeQuery(const std::string& queryType) {
    LOG_TRACE("Query type:", queryType);
    return IsOneOf(queryType, {"SELECT", "WITH", "VALUES"});
}

// Takes its own copy, so the trimming leaves the caller's text alone. "SELECT 1 ; ;" becomes
// "SELECT * FROM (SELECT 1) LIMIT 0;".
std::string WrapQueryWithLimitClause(std::string query) {
    LOG_TRACE("Original Query:", query);
    // Blanks and semicolons in any mix: "SELECT 1 ; ;" must not keep a
    // semicolon inside the parentheses.
    while (!query.empty() && (IsBlank(query.back()) || query.back() == ';')) query.pop_back();
    // Must come after the trimming, which may have removed the very line break that ended a
    // trailing comment. Without a new one the closing parenthesis and the LIMIT would become part
    // of the comment.
    if (EndsInLineComment(query)) query += '\n';
    std::string wrapped = "SELECT * FROM (" + query + ") LIMIT 0;";
    LOG_TRACE("Wrapped Query:", wrapped);
    return wrapped;
}
