/*
 * Turns the ODBC escape clauses of a query, such as {fn UCASE(x)} or {t '12:30:00'}, into Quarry
 * SQL and counts the parameter markers on the way. One pass copies the text and follows quotes and
 * comments, so that a brace or question mark inside them has no meaning. A clause is split into a
 * name and its arguments, nested clauses being translated first, and a function chosen by that
 * name writes the new text. Clauses that cannot be translated end in an exception. Separate entry
 * points read the leading words of a statement to tell its kind.
 */
#include "query/escape_sequence.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include <tav/core/utils/memory/never_destroyed.h>

#include "logger.h"
#include "query/escape_sequence_helper.h"
#include "query/statement_kind.h"
#include "text_utils.h"

namespace {

using NameSet = std::set<std::string, CaseInsensitiveComp>;
using NameMap = std::map<std::string, std::string, CaseInsensitiveComp>;
using Handler = void (*)(std::string&, EscapeArguments&);
using HandlerMap = std::map<std::string, Handler, CaseInsensitiveComp>;

// ---------------------------------------------------------------------------
// Tables, built on first use and never destroyed: a query that another thread
// is still translating while the process exits reads them (driver.h, "Process
// exit").

const NameMap& SqlFuncToQuarry() {
    // Builders that call OdbcToQuarryFunc need a row for each name they are given, even when it
    // does not change, as with MOD: a missing row throws.
    static const Tav::Utils::NeverDestroyed<NameMap> table{NameMap{
        {"ATAN2", "ATAN2"},
        {"COT", "1/TAN"},
        {"LOG", "LN"},
        {"MOD", "MOD"},
        {"POWER", "POWER"},
        {"RAND", "RANDOM"},
        {"CONCAT", "CONCAT"},
        // TRUNCATE drops digits; ROUND would round them.
        {"TRUNCATE", "TRUNCATE"},
        {"CURRENT_DATE", "CURRENT_DATE"},
        {"CURDATE", "CURRENT_DATE"},
        {"CURTIME", "CURRENT_TIME"},
        {"CURRENT_TIME", "CURRENT_TIME"},
        {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
        {"DAYNAME", "DATE_FORMAT"},
        {"DAYOFMONTH", "DAY_OF_MONTH"},
        {"DAYOFWEEK", "DAY_OF_WEEK"},
        {"DAYOFYEAR", "DAY_OF_YEAR"},
        {"MONTHNAME", "DATE_FORMAT"},
        {"TIMESTAMPADD", "DATE_ADD"},
        {"TIMESTAMPDIFF", "DATE_DIFF"},
        {"EXTRACT", "EXTRACT"},
        {"CONVERT", "CAST"},
        {"CHAR", "CHR"},
        {"CHAR_LENGTH", "LENGTH"},
        {"CHARACTER_LENGTH", "LENGTH"},
        {"LCASE", "LOWER"},
        {"LENGTH", "LENGTH"},
        {"UCASE", "UPPER"},
        {"LOCATE", "STRPOS"},
        {"SUBSTRING", "SUBSTR"},
    }};
    return *table;
}

const NameMap& SqlToQuarryDate() {
    // The values carry their own quotes because the unit becomes a string argument: SQL_TSI_DAY
    // gives DATE_ADD('day', ...).
    static const Tav::Utils::NeverDestroyed<NameMap> table{NameMap{
        {"SQL_TSI_FRAC_SECOND", "'millisecond'"},
        {"SQL_TSI_SECOND", "'second'"},
        {"SQL_TSI_MINUTE", "'minute'"},
        {"SQL_TSI_HOUR", "'hour'"},
        {"SQL_TSI_DAY", "'day'"},
        {"SQL_TSI_WEEK", "'week'"},
        {"SQL_TSI_MONTH", "'month'"},
        {"SQL_TSI_QUARTER", "'quarter'"},
        {"SQL_TSI_YEAR", "'year'"},
    }};
    return *table;
}

const NameMap& SqlTypeToQuarry() {
    // Wide and narrow character types share one target. The targets have no length;
    // HandleConvertFunction adds it.
    static const Tav::Utils::NeverDestroyed<NameMap> table{NameMap{
        {"SQL_BIT", "boolean"},         {"SQL_SMALLINT", "smallint"}, {"SQL_TINYINT", "tinyint"},
        {"SQL_INTEGER", "integer"},     {"SQL_BIGINT", "bigint"},     {"SQL_FLOAT", "float"},
        {"SQL_DOUBLE", "double"},       {"SQL_REAL", "real"},         {"SQL_DECIMAL", "decimal"},
        {"SQL_TYPE_DATE", "date"},      {"SQL_DATE", "date"},         {"SQL_TYPE_TIMESTAMP", "timestamp"},
        {"SQL_TIMESTAMP", "timestamp"}, {"SQL_TIME", "time"},         {"SQL_CHAR", "char"},
        {"SQL_WCHAR", "char"},          {"SQL_VARCHAR", "varchar"},   {"SQL_WVARCHAR", "varchar"},
        {"SQL_VARBINARY", "varbinary"},
    }};
    return *table;
}

const NameSet& OdbcFuncs() {
    // These names are copied as the application wrote them, with exactly one argument slot. NOW()
    // fits because its empty parentheses still make a slot, and POSITION(a IN b) because it has no
    // comma.
    static const Tav::Utils::NeverDestroyed<NameSet> set{
        NameSet{"ABS",     "ACOS",    "ASIN", "ATAN", "CEILING", "COS",   "DEGREES", "EXP",     "FLOOR",
                "LOG10",   "RADIANS", "SIGN", "SIN",  "SQRT",    "TAN",   "HOUR",    "MINUTE",  "MONTH",
                "QUARTER", "SECOND",  "WEEK", "YEAR", "NOW",     "LTRIM", "RTRIM",   "POSITION"}};
    return *set;
}

const NameSet& OdbcFuncs2Args() {
    // The 2 counts the name as well: a name and one argument. Unlike the names in OdbcFuncs, these
    // are looked up in the rename table.
    static const Tav::Utils::NeverDestroyed<NameSet> set{
        NameSet{"CHAR", "CHAR_LENGTH", "CHARACTER_LENGTH", "COT", "LCASE", "LENGTH", "LOG", "RAND", "UCASE"}};
    return *set;
}

const NameSet& OdbcFuncs3Args() {
    // A name and two arguments, renamed through the table.
    static const Tav::Utils::NeverDestroyed<NameSet> set{NameSet{"ATAN2", "MOD", "POWER", "CONCAT", "TRUNCATE"}};
    return *set;
}

const NameSet& OdbcFuncsCurtime() {
    // Functions written without parentheses in the result: CURDATE() becomes CURRENT_DATE.
    static const Tav::Utils::NeverDestroyed<NameSet> set{NameSet{"CURRENT_DATE", "CURDATE", "CURTIME"}};
    return *set;
}

const NameMap& LiteralKeywords() {
    // The keyword is replaced and the rest of the clause copied after it, so {ts '...'} becomes
    // TIMESTAMP '...'.
    static const Tav::Utils::NeverDestroyed<NameMap> table{NameMap{
        {"d", "DATE"},
        {"t", "TIME"},
        {"ts", "TIMESTAMP"},
        {"interval", "INTERVAL"},
        {"escape", "ESCAPE"},
    }};
    return *table;
}

// ---------------------------------------------------------------------------
// Text helpers (ASCII rules whatever the application's locale)

bool IsWordCharacter(char c) {
    // Bytes above 127, as in UTF-8 letters, are not word characters and so end a token.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Removes inner blanks too, so it suits names and types but not expressions: "SQL_DECIMAL (10, 2)"
// becomes "SQL_DECIMAL(10,2)".
std::string RemoveWhiteSpace(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!IsBlank(c)) out += c;
    }
    return out;
}

// Two names are equal when neither sorts before the other. Using the comparator of the tables
// keeps this test in step with their lookups.
bool EqualsIgnoreCase(const std::string& a, const char* b) {
    CaseInsensitiveComp less;
    return !less(a, b) && !less(b, a);
}

// Where the walk stands: the previous character and the open quote or
// comment, if any.
struct ScanState {
    // Starts as a blank so that the first character cannot complete a two-character comment
    // opener.
    char previous = ' ';
    bool inLiteral = false;
    bool inIdentifier = false;
    bool inBlockComment = false;
    bool inLineComment = false;

    // At most one flag is set at a time, because Code sets one only when callers have found none
    // set. They must ask this before each character and choose Quoted or Code by the answer.
    bool Inside() const { return inLiteral || inIdentifier || inBlockComment || inLineComment; }

    // A character inside a literal, identifier or comment: copied, and the
    // closing character ends it.
    void Quoted(char c, std::string& out) {
        out += c;
        if (inLiteral) {
            // A doubled quote needs no special case: in 'it''s' the third quote reopens the
            // literal that the second one closed, with no character between them.
            if (c == '\'') inLiteral = false;
        } else if (inIdentifier) {
            if (c == '"') inIdentifier = false;
        } else if (inBlockComment) {
            if (c == '/' && previous == '*') {
                inBlockComment = false;
                // The closing "/" starts nothing: "/* a */* b" is no new comment.
                previous = ' ';
                return;
            }
        } else if (c == '\n') {
            inLineComment = false;
        }
        previous = c;
    }

    // A character of the query itself: copied; it may open a quote or a
    // comment, or be a parameter marker.
    void Code(char c, std::string& out, uint64_t& markers) {
        // The character is copied before it is examined, so the first half of a comment opener is
        // already in the output when the second half arrives.
        out += c;
        if (c == '"') {
            inIdentifier = true;
        } else if (c == '\'') {
            inLiteral = true;
        } else if (c == '*' && previous == '/') {
            inBlockComment = true;
        } else if (c == '-' && previous == '-') {
            inLineComment = true;
        } else if (c == '?') {
            // Reached only outside quotes and comments, so the count covers real markers.
            ++markers;
        }
        previous = c;
    }
};

// Parameter markers inside function arguments. Values are bound to markers
// in the order of the application's text, so a translation may neither
// drop, repeat nor reorder them: each marker is tagged with its ordinal
// while the function is translated, and the tags must come back once each
// and in order.
constexpr char kMarkOpen = '\x01';
// Ends the decimal ordinal, which keeps marker 1 distinct from marker 10.
constexpr char kMarkClose = '\x02';

// Works only on text that went through TagParameterMarkers. A question mark inside a literal is
// not tagged and so does not count.
bool HasParameterMark(const std::string& text) {
    return text.find(kMarkOpen) != std::string::npos;
}

// The ordinal is the caller's and runs on from one argument to the next: for MOD(?, ?) the first
// argument gets tag 0 and the second tag 1.
std::string TagParameterMarkers(const std::string& text, size_t& ordinal) {
    std::string out;
    out.reserve(text.size());
    ScanState state;
    // The markers were already counted when the clause was read; counting them again would report
    // too many to the caller.
    uint64_t ignored = 0;
    for (char c : text) {
        if (state.Inside()) {
            state.Quoted(c, out);
        } else if (c == '?') {
            out += kMarkOpen;
            out += std::to_string(ordinal++);
            out += kMarkClose;
            state.previous = c;
        } else {
            state.Code(c, out, ignored);
        }
    }
    return out;
}

[[noreturn]] void ThrowMovedMarkers(const std::string& name) {
    throw std::runtime_error("Parameter markers cannot be moved, repeated or dropped by function: " + name);
}

// Turns the tags back into question marks and requires them to read 0, 1, 2 and so on. Tags
// arriving as 1, 0 fail at the first, and 0, 0 fails at the second, where 1 is expected.
std::string RestoreParameterMarkers(const std::string& text, size_t count, const std::string& name) {
    std::string out;
    out.reserve(text.size());
    size_t expected = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != kMarkOpen) {
            out += text[i];
            continue;
        }
        const size_t close = text.find(kMarkClose, i);
        if (close == std::string::npos || text.compare(i + 1, close - i - 1, std::to_string(expected)) != 0) {
            ThrowMovedMarkers(name);
        }
        ++expected;
        out += '?';
        i = close;
    }
    // Catches markers missing from the end, which the comparison in the loop cannot see: with two
    // markers and only tag 0 found, expected is 1.
    if (expected != count) ThrowMovedMarkers(name);
    return out;
}

[[noreturn]] void ThrowArgumentCount(const EscapeArguments& args) {
    DumpArgsOnThrow(args);
    throw std::runtime_error("Incorrect number of arguments: ");
}

// n includes the function name in args[0], so a function with two arguments asks for 3.
void RequireCount(const EscapeArguments& args, size_t n) {
    if (args.size() != n) ThrowArgumentCount(args);
}

// ---------------------------------------------------------------------------
// Generic builders

void ProcessFunc2Args(std::string& out, EscapeArguments& args) {
    RequireCount(args, 2);
    out += args[0] + "(" + args[1] + ")";
}

void ProcessFunc2ArgsWithMap(std::string& out, EscapeArguments& args) {
    RequireCount(args, 2);
    const std::string name = OdbcToQuarryFunc(args[0]);
    // A rename that is an expression ("1/TAN") is bracketed so that the
    // surrounding operators cannot bind into it.
    if (name.find('/') != std::string::npos) {
        out += "(" + name + "(" + args[1] + "))";
    } else {
        out += name + "(" + args[1] + ")";
    }
}

void ProcessFunc3ArgsWithMap(std::string& out, EscapeArguments& args) {
    RequireCount(args, 3);
    out += OdbcToQuarryFunc(args[0]) + "(" + args[1] + ", " + args[2] + ")";
}

// The argument slot must exist but its text is not used, so the call needs its parentheses.
void ProcessFuncTimeWithMap(std::string& out, EscapeArguments& args) {
    RequireCount(args, 2);
    out += OdbcToQuarryFunc(args[0]);
}

// ---------------------------------------------------------------------------
// Rewrite handlers

void HandleReplaceFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 4);
    out += "REPLACE(" + args[1] + ", " + args[2] + ", " + args[3] + ")";
}

void HandlePiFunction(std::string& out, EscapeArguments& args) {
    // PI() arrives as the name and one empty argument, hence 2.
    RequireCount(args, 2);
    out += "PI()";
}

void HandleCurTimeFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 2);
    out += args[0];
}

void HandleTimeAddDiffFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 4);
    // The tenth letter is the first that differs: TIMESTAMPADD has A there and TIMESTAMPDIFF has
    // D. The size test keeps the index in range.
    const char tenth = args[0].size() > 9 ? args[0][9] : '\0';
    out += (tenth == 'A' || tenth == 'a') ? "DATE_ADD(" : "DATE_DIFF(";
    // The unit is a table key, so blanks around it have to go first or the lookup would throw.
    out += OdbcToQuarryDate(RemoveWhiteSpace(args[1])) + ", " + args[2] + ", " + args[3] + ")";
}

void HandleExtractFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 2);
    const std::string& a1 = args[1];
    out += args[0] + "(" + a1 + ")";
    const size_t from = a1.find("FROM");
    if (a1.find("SECOND") != std::string::npos && from != std::string::npos) {
        // Adds the fraction to whole seconds, taking the text after the four letters of FROM as
        // the source: a fraction of 250000 adds 0.25. The source then appears twice, so a
        // parameter marker in it is refused.
        out += " + CAST(DATE_FORMAT(" + a1.substr(from + 4) + ", '%f') AS DOUBLE) / 1000000.0";
    }
}

void HandleDayMonthNameFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 2);
    // The first letter of the name decides the format: M for MONTHNAME, otherwise that of DAYNAME.
    const char first = args[0].empty() ? '\0' : args[0][0];
    const char* format = (first == 'M' || first == 'm') ? "'%M'" : "'%a'";
    out += "DATE_FORMAT(CAST(" + args[1] + " AS DATE), " + format + ")";
}

void HandleDayOfYearAndMonthFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 2);
    // The cast lets the argument be a string or a timestamp as well as a date.
    out += OdbcToQuarryFunc(args[0]) + "(CAST(" + args[1] + " AS DATE))";
}

void HandleConvertFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 3);
    const std::string type = RemoveWhiteSpace(args[2]);
    const size_t paren = type.find('(');
    // Only the part before the parenthesis is looked up. Without one, paren is npos and substr
    // takes the whole text.
    std::string target = RemoveWhiteSpace(OdbcToQuarryType(type.substr(0, paren)));
    if (EqualsIgnoreCase(target, "char") || EqualsIgnoreCase(target, "varchar")) {
        if (paren == std::string::npos) {
            // A character type without a length gets one here: SQL_VARCHAR becomes varchar(65535)
            // and SQL_CHAR becomes char(1). A length that was given is kept.
            target += (target[0] == 'c' || target[0] == 'C') ? "(1)" : "(65535)";
        } else {
            target += type.substr(paren);
        }
    } else if (EqualsIgnoreCase(target, "decimal") && paren != std::string::npos) {
        // Keeps precision and scale, so SQL_DECIMAL(10,2) becomes decimal(10,2). Types not handled
        // in these branches lose a parenthesised part.
        target += type.substr(paren);
    }
    out += "CAST(" + args[1] + " AS " + target + ")";
}

void HandleLeftFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 3);
    out += "SUBSTR(" + args[1] + ", 1, + " + args[2] + ")";
}

void HandleRightFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 3);
    // A negative start counts from the end of the string, so a count of 2 selects the last two
    // characters. The parentheses make the minus apply to a whole expression such as n + 1.
    out += "SUBSTR(" + args[1] + ", -( + " + args[2] + "))";
}

void HandleSubstringFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 4);
    out += "SUBSTR(" + args[1] + ", " + args[2] + ", " + args[3] + ")";
}

void HandleLocateFunction(std::string& out, EscapeArguments& args) {
    if (args.size() < 3) throw std::runtime_error("Incorrect number of arguments!");
    if (args.size() == 3) {
        // With parameter markers the arguments keep their order, so that the
        // values still meet their markers.
        if (HasParameterMark(args[1]) || HasParameterMark(args[2])) {
            out += "POSITION(" + args[1] + " IN " + args[2] + ")";
        } else {
            // ODBC names the searched text second, STRPOS first, so the arguments change places.
            out += "STRPOS(" + args[2] + ", " + args[1] + ")";
        }
        return;
    }
    // The position counts from the start of the whole string: the match in
    // the tail, moved by the characters skipped before the start; 0 stays 0.
    const std::string tail = "STRPOS(SUBSTR(" + args[2] + ", " + args[3] + "), " + args[1] + ")";
    // For LOCATE('b', 'abcb', 3) the tail is 'cb' with a match at 2, and 2 + 3 - 1 gives 4. The
    // tail is written twice, so a parameter marker in any argument is refused.
    out += "(CASE " + tail + " WHEN 0 THEN 0 ELSE " + tail + " + (" + args[3] + ") - 1 END)";
}

void HandleInsertFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 5);
    // Joins what precedes the start, the new text, and what follows the replaced part:
    // INSERT('abcdef', 2, 3, 'X') gives 'a', 'X' and 'ef'. The string and start are repeated, so
    // markers there are refused, while one in the length or the new text alone passes.
    out += "CONCAT(SUBSTR(" + args[1] + ",1 , " + args[2] + " - 1), " + args[4] + ", " + "SUBSTR(" + args[1] + ", " +
           args[2] + " + " + args[3] + "))";
}

void HandleRepeatFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 3);
    // repeat yields an array of copies, which array_join turns into a single string.
    out += "array_join(repeat(" + args[1] + ", " + args[2] + "), '', '')";
}

void HandleSpaceFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 2);
    out += "array_join(repeat(' ', " + args[1] + "), '', '')";
}

void HandleDayWeekFunction(std::string& out, EscapeArguments& args) {
    RequireCount(args, 2);
    const std::string day = "DAY_OF_WEEK(" + args[1] + ")";
    // Shifts a week that ends on day 7 to one that begins with it: 7 becomes 1, 1 becomes 2 and 6
    // becomes 7. The argument appears twice, so a parameter marker in it is refused.
    out += " CASE " + day + " WHEN 7 THEN 1 ELSE " + day + " + 1 END";
}

void HandleRoundFunction(std::string& out, EscapeArguments& args) {
    // The number of digits is optional, so both one and two arguments are accepted.
    if (args.size() == 3) {
        out += args[0] + "(" + args[1] + ", " + args[2] + ")";
    } else if (args.size() == 2) {
        out += args[0] + "(" + args[1] + ")";
    } else {
        ThrowArgumentCount(args);
    }
}

const HandlerMap& OdbcFuncsS() {
    // DispatchFunction asks the name sets before this table, so a handler added here for a name
    // that is also in a set would not be reached.
    static const Tav::Utils::NeverDestroyed<HandlerMap> table{HandlerMap{
        {"REPLACE", HandleReplaceFunction},
        {"PI", HandlePiFunction},
        {"CURRENT_TIME", HandleCurTimeFunction},
        {"CURRENT_TIMESTAMP", HandleCurTimeFunction},
        {"TIMESTAMPADD", HandleTimeAddDiffFunction},
        {"TIMESTAMPDIFF", HandleTimeAddDiffFunction},
        {"EXTRACT", HandleExtractFunction},
        {"MONTHNAME", HandleDayMonthNameFunction},
        {"DAYNAME", HandleDayMonthNameFunction},
        {"DAYOFYEAR", HandleDayOfYearAndMonthFunction},
        {"DAYOFMONTH", HandleDayOfYearAndMonthFunction},
        {"CONVERT", HandleConvertFunction},
        {"LEFT", HandleLeftFunction},
        {"RIGHT", HandleRightFunction},
        {"SUBSTRING", HandleSubstringFunction},
        {"LOCATE", HandleLocateFunction},
        {"INSERT", HandleInsertFunction},
        {"REPEAT", HandleRepeatFunction},
        {"SPACE", HandleSpaceFunction},
        {"DAYOFWEEK", HandleDayWeekFunction},
        {"ROUND", HandleRoundFunction},
    }};
    return *table;
}

void DispatchFunction(std::string& out, EscapeArguments& args);

// Tags the markers of the arguments, translates, and checks the tags in the result. Tagging starts
// at 1 because args[0] is the function name.
void TranslateFunction(std::string& out, EscapeArguments& args) {
    size_t markers = 0;
    for (size_t i = 1; i < args.size(); ++i) args[i] = TagParameterMarkers(args[i], markers);
    if (markers == 0) return DispatchFunction(out, args);
    // The translation goes to its own string so that only this function's tags are checked, not
    // the text already in out.
    std::string translated;
    DispatchFunction(translated, args);
    out += RestoreParameterMarkers(translated, markers, args[0]);
}

void DispatchFunction(std::string& out, EscapeArguments& args) {
    const std::string& name = args[0];
    // No name is in two of these groups, so the order of the tests does not affect the result
    // today.
    if (OdbcFuncs().count(name)) return ProcessFunc2Args(out, args);
    if (OdbcFuncs2Args().count(name)) return ProcessFunc2ArgsWithMap(out, args);
    if (OdbcFuncs3Args().count(name)) return ProcessFunc3ArgsWithMap(out, args);
    if (OdbcFuncsCurtime().count(name)) return ProcessFuncTimeWithMap(out, args);
    const auto& handlers = OdbcFuncsS();
    const auto it = handlers.find(name);
    if (it == handlers.end()) throw std::runtime_error("Unsupported function: " + name);
    it->second(out, args);
}

// ---------------------------------------------------------------------------
// The scan

std::string GetNextToken(std::string_view& view) {
    while (!view.empty() && IsBlank(view.front())) view.remove_prefix(1);
    // Stays empty when the next character is not a word character; the view is then past the
    // blanks only. From "fn UCASE(x)" two calls read fn and UCASE and leave "(x)".
    std::string token;
    while (!view.empty() && IsWordCharacter(view.front())) {
        token += view.front();
        view.remove_prefix(1);
    }
    return token;
}

enum class ClauseKind { Literal, OuterJoin, Function, Unknown };

// An empty keyword means the clause began with something other than a word. The "?=" form is
// looked through so that the name behind it can be reported.
[[noreturn]] void ThrowUnknownClause(const std::string& keyword, std::string_view rest) {
    if (keyword.empty()) {
        // "{?= call p(?)}" and "{call p}" name the same unsupported escape.
        std::string_view view = rest;
        while (!view.empty() && IsBlank(view.front())) view.remove_prefix(1);
        if (!view.empty() && view.front() == '?') {
            view.remove_prefix(1);
            while (!view.empty() && IsBlank(view.front())) view.remove_prefix(1);
            if (!view.empty() && view.front() == '=') {
                view.remove_prefix(1);
                // Returns when the name is not in the list of unsupported ones, and the general
                // message below is thrown instead.
                ThrowOnUnsupportedOdbcEscape(GetNextToken(view));
            }
        }
    }
    throw std::runtime_error("Unsupported escape clause: " + keyword);
}

// Translates the clause at the start of `view` (its "{") into `out` and
// leaves `view` at the clause's "}".
void ReplaceODBCEscapeClause(std::string& out, std::string_view& view, uint64_t& markers) {
    view.remove_prefix(1);
    // Starts with one slot for the name, or for the whole text of a literal or join, so
    // args.back() is valid from the start.
    EscapeArguments args(1);
    const std::string keyword = GetNextToken(view);
    ClauseKind kind;
    const auto& literals = LiteralKeywords();
    if (const auto it = literals.find(keyword); it != literals.end()) {
        args.back() += it->second;
        kind = ClauseKind::Literal;
    } else if (EqualsIgnoreCase(keyword, "fn")) {
        args.back() += GetNextToken(view);
        kind = ClauseKind::Function;
    } else if (EqualsIgnoreCase(keyword, "oj")) {
        kind = ClauseKind::OuterJoin;
    } else {
        // Throws at once for listed words such as CALL and returns for others.
        ThrowOnUnsupportedOdbcEscape(keyword);
        // Refused once the clause is known to be complete.
        kind = ClauseKind::Unknown;
    }
    // Kept because view is moved to the closing brace before ThrowUnknownClause needs the text
    // after the keyword.
    const std::string_view body = view;

    ScanState state;
    // Parenthesis depth within a function clause. In CONCAT(a, f(b, c)) the first comma is at
    // depth 1 and splits; the second is at depth 2 and is copied.
    int depth = 0;
    size_t i = 0;
    for (; i < view.size(); ++i) {
        const char c = view[i];
        if (state.Inside()) {
            state.Quoted(c, args.back());
            continue;
        }
        if (c == '}') break;
        if (c == '{') {
            // Nested clauses are translated in every kind of clause: a join
            // condition or a literal may hold a function clause.
            std::string_view nested = view.substr(i);
            ReplaceODBCEscapeClause(args.back(), nested, markers);
            // The nested call leaves its view at the nested "}", so i lands there and the loop's
            // increment steps over it.
            i = view.size() - nested.size();
            // The characters before and after a nested clause are not neighbours in the result, so
            // they must not pair up as a comment opener.
            state.previous = '{';
            continue;
        }
        if (kind == ClauseKind::Function) {
            if (c == '(') {
                if (depth++ == 0) {
                    // The outermost parenthesis opens the first argument and is not copied, since
                    // the builders write their own.
                    args.emplace_back();
                } else {
                    args.back() += c;
                }
                state.previous = c;
                continue;
            }
            if (c == ')') {
                if (--depth != 0) args.back() += c;
                state.previous = c;
                continue;
            }
            if (c == ',' && depth == 1) {
                args.emplace_back();
                state.previous = c;
                continue;
            }
        }
        // Literal and outer-join bodies are copied whole, parentheses and
        // commas included.
        state.Code(c, args.back(), markers);
    }
    // Also reached when a quote or comment inside the clause is never closed, because a brace
    // within it does not count.
    if (i >= view.size()) throw std::runtime_error("Required  symbol '}' is not found!");
    view.remove_prefix(i);

    if (kind == ClauseKind::Unknown) ThrowUnknownClause(keyword, body);
    if (kind == ClauseKind::Function) {
        // Blanks between the name and its parenthesis were collected with the name and would make
        // the lookup fail.
        args[0] = RemoveWhiteSpace(args[0]);
        TranslateFunction(out, args);
    } else {
        out += args[0];
    }
}

// The word GetQueryType reads from `from` on: [start, end) in the text, start the text's size when
// only blanks, opening parentheses and comments follow. false when the text ends in a lone "/" or
// "-", or inside a comment, before a word is found.
bool FindWord(const std::string& query, size_t from, size_t& start, size_t& end) {
    const size_t n = query.size();
    char previous = ' ';
    bool inBlock = false;
    bool inLine = false;
    // n stands for no word found and is what the caller gets if the loop runs to its end.
    start = n;
    for (size_t i = from; i < n; ++i) {
        const char c = query[i];
        if (inBlock) {
            if (c == '/' && previous == '*') {
                inBlock = false;
                // Cleared so that the closing slash does not take part in another comment.
                previous = ' ';
                continue;
            }
        } else if (inLine) {
            if (c == '\n') inLine = false;
        } else if (c == '/') {
            if (i + 1 == n) return false;
            if (query[i + 1] != '*') {
                start = i;
                break;
            }
            inBlock = true;
        } else if (c == '-') {
            if (i + 1 == n) return false;
            // A single dash begins the word, as in -1.
            if (query[i + 1] != '-') {
                start = i;
                break;
            }
            inLine = true;
            // Steps over the second dash, which belongs to the opener.
            ++i;
        } else if (!IsBlank(c) && c != '(') {
            start = i;
            break;
        }
        previous = c;
    }
    end = start;
    if (start == n) {
        // Only blanks and comments: an unfinished comment cannot be read.
        return !inBlock && !inLine;
    }
    while (end < n && IsWordCharacter(query[end])) ++end;
    // The word starts with a character such as "{", so everything up to the next blank is taken:
    // "{call p}" yields "{call".
    if (end == start) {
        while (end < n && !IsBlank(query[end])) ++end;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups

std::string OdbcToQuarryFunc(const std::string& name) {
    const auto& table = SqlFuncToQuarry();
    const auto it = table.find(name);
    // An unknown name is an error rather than being passed through unchanged.
    if (it == table.end()) throw std::runtime_error("Couldn't find function for: " + name);
    return it->second;
}

std::string OdbcToQuarryDate(const std::string& name) {
    const auto& table = SqlToQuarryDate();
    const auto it = table.find(name);
    if (it == table.end()) throw std::runtime_error("Couldn't find date for: " + name);
    return it->second;
}

std::string OdbcToQuarryType(const std::string& name) {
    const auto& table = SqlTypeToQuarry();
    const auto it = table.find(name);
    if (it == table.end()) {
        LOG_TRACE("Unknown ODBC type:", name);
        // A wrong type gets its own SQLSTATE, HY004, while the other lookups throw a runtime_error
        // without one.
        THROW_SQL_EXCEPTION("Invalid SQL data type", "HY004", SQL_ERROR);
    }
    return it->second;
}

void DumpArgsOnThrow(const EscapeArguments& args) {
    LOG_TRACE("Arguments size:", args.size());
    for (const std::string& arg : args) LOG_TRACE("Argument:", arg);
}

// Returns normally when the keyword is not listed, so callers must still deal with an unknown
// word.
void ThrowOnUnsupportedOdbcEscape(const std::string& keyword) {
    static const Tav::Utils::NeverDestroyed<NameSet> unsupported{
        NameSet{"GUID", "BIT_LENGTH", "ASCII", "OCTET_LENGTH", "DIFFERENCE", "SOUNDEX", "CALL"}};
    if (unsupported->count(keyword)) throw std::runtime_error("Quarry doesn't support function: " + keyword);
}

// ---------------------------------------------------------------------------
// Entry points

std::pair<std::string, uint64_t> GetEscapedQuery(const std::string& query, bool processEscapes) {
    // Without a brace or question mark there is nothing to translate or count, so the scan is
    // skipped.
    if (query.empty() || query.find_first_of("{?") == std::string::npos) return {query, 0};
    std::string out;
    out.reserve(query.size());
    uint64_t markers = 0;
    ScanState state;
    std::string_view view(query);
    for (size_t i = 0; i < view.size(); ++i) {
        const char c = view[i];
        if (state.Inside()) {
            // With processEscapes off a brace is an ordinary character: the text comes back
            // unchanged and only the markers are counted.
            state.Quoted(c, out);
        } else if (c == '{' && processEscapes) {
            std::string_view clause = view.substr(i);
            ReplaceODBCEscapeClause(out, clause, markers);
            // Resumes at the clause's closing brace, which the loop's increment then skips.
            i = view.size() - clause.size();
            state.previous = '{';
        } else {
            state.Code(c, out, markers);
        }
    }
    return {std::move(out), markers};
}

std::string GetQueryType(const std::string& query) {
    LOG_TRACE("Retrieving the query type");
    size_t start = 0;
    size_t end = 0;
    if (!FindWord(query, 0, start, end)) THROW_SQL_EXCEPTION("Failed to parse query string.", "HY000", SQL_ERROR);
    // The word is returned in the case it was written in. For a query of blanks and finished
    // comments, start equals the size and the result is an empty string.
    return query.substr(start, end - start);
}

bool IsExplainAnalyze(const std::string& query) {
    size_t start = 0;
    size_t end = 0;
    // Text that cannot be read gives false here, where GetQueryType throws.
    if (!FindWord(query, 0, start, end) || AsciiUpper(query.substr(start, end - start)) != "EXPLAIN") return false;
    // The search goes on from the end of the first word. The position is passed by value, so
    // overwriting end during the call does no harm.
    return FindWord(query, end, start, end) && AsciiUpper(query.substr(start, end - start)) == "ANALYZE";
}
