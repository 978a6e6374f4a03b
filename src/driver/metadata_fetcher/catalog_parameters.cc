// Catalog arguments and search patterns.
//
// The application's catalog arguments become whole-name regular expressions
// in which only the ODBC wildcards have a meaning: every other character,
// regular-expression metacharacters included, is escaped and matches itself.
#include <locale>

#include "driver_constants.h"
#include "logger.h"
#include "metadata_fetcher/metadata_utils.h"
#include "text_utils.h"

namespace {

bool IsRegexMetacharacter(char c) {
    switch (c) {
        case '^':
        case '$':
        case '\\':
        case '.':
        case '*':
        case '+':
        case '?':
        case '(':
        case ')':
        case '[':
        case ']':
        case '{':
        case '}':
        case '|': return true;
        default: return false;
    }
}

void AppendLiteral(std::string& out, char c) {
    if (IsRegexMetacharacter(c)) out += '\\';
    out += c;
}

std::string EscapeLiteral(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) AppendLiteral(out, c);
    return out;
}

// Any one character, line breaks included ('.' matches neither "\n" nor
// "\r", and a name may hold both).
constexpr char kAnyCharacter[] = "[\\s\\S]";

}  // namespace

std::string ConvertOdbcPatternToECMAScript(const std::string& pattern) {
    std::string out;
    out.reserve(pattern.size() * 2);
    bool lastWasAnyRun = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '%') {
            // A run of '%' means what one does; one run of any characters
            // keeps matching from backtracking through every way of splitting
            // the name.
            if (!lastWasAnyRun) out += std::string(kAnyCharacter) + "*";
            lastWasAnyRun = true;
            continue;
        }
        lastWasAnyRun = false;
        if (c == '_') {
            out += kAnyCharacter;
        } else if (c == '\\' && i + 1 < pattern.size() &&
                   (pattern[i + 1] == '%' || pattern[i + 1] == '_' || pattern[i + 1] == '\\')) {
            // The escape character makes the next wildcard, or itself, literal.
            AppendLiteral(out, pattern[++i]);
        } else {
            // A lone backslash (before another character or at the end)
            // stands for itself.
            AppendLiteral(out, c);
        }
    }
    return out;
}

std::string ConvertOdbcCatalogParamToIdentifier(const std::string& argument) {
    std::string name;
    size_t first = argument.find('"');
    size_t second = first == std::string::npos ? std::string::npos : argument.find('"', first + 1);
    if (second != std::string::npos) {
        name = argument.substr(first + 1, second - first - 1);
    } else {
        size_t end = argument.find_last_not_of(" \t\n\r");
        name = end == std::string::npos ? std::string() : argument.substr(0, end + 1);
    }
    return EscapeLiteral(name);
}

std::string ConvertOdbcArgumentListToECMAScriptPattern(const std::string& list) {
    if (list == "%") return ConvertOdbcPatternToECMAScript(list);
    std::string out;
    bool firstItem = true;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos && start == list.size()) break;  // nothing after the last ','
        size_t end = comma == std::string::npos ? list.size() : comma;
        const std::string item = TrimSpaces(list.substr(start, end - start));
        std::string cleaned;
        for (char c : item) {
            if (c != '\'') cleaned += c;
        }
        if (!firstItem) out += '|';
        out += EscapeLiteral(cleaned);
        firstItem = false;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

namespace {

// The classic locale's character classification, with its narrowing table filled once: libstdc++'s
// ctype<char>::narrow fills that table lazily, a character at a time, on the first narrowing of each
// character, and the regex compiler narrows every character of a pattern, so two threads compiling
// catalog patterns at once would both write the shared table.
const std::locale& ClassicLocaleNarrowed() {
    static const std::locale& classic = []() -> const std::locale& {
        const std::locale& locale = std::locale::classic();
        const auto& ctype = std::use_facet<std::ctype<char>>(locale);
        for (int c = 1; c < 256; ++c) (void)ctype.narrow(static_cast<char>(c), '\0');
        return locale;
    }();
    return classic;
}

}  // namespace

std::regex CompileCatalogExpression(const std::string& text, bool caseInsensitive) {
    std::regex expression;
    expression.imbue(ClassicLocaleNarrowed());
    auto flags = std::regex::ECMAScript;
    if (caseInsensitive) flags |= std::regex::icase;
    expression.assign(text, flags);
    return expression;
}

std::regex CompileCatalogName(const std::string& name) {
    return CompileCatalogExpression(EscapeLiteral(name), false);
}

std::regex CompileCatalogPattern(const std::string& pattern) {
    return CompileCatalogExpression(ConvertOdbcPatternToECMAScript(pattern), false);
}

bool IsResultMatchFilter(const std::string& name, const std::regex& expression) {
    return std::regex_match(name, expression);
}

MetadataParameters GetCatalogParameters(const std::string& catalog, const std::string& schema, const std::string& table,
                                        const std::string& column, std::string tableTypes, int32_t metadataId) {
    LOG_DEBUG("Building catalog parameters - catalog:", catalog, ", schema:", schema, ", table:", table,
              ", column:", column, ", type:", tableTypes, ", metadata_id:", metadataId);
    MetadataParameters parameters;
    const bool identifierMode = metadataId != 0;
    if (identifierMode) {
        LOG_TRACE("Using identifier matching mode");
        parameters.catalog = CompileCatalogExpression(ConvertOdbcCatalogParamToIdentifier(catalog), true);
        parameters.schema = CompileCatalogExpression(ConvertOdbcCatalogParamToIdentifier(schema), true);
        parameters.tableText = ConvertOdbcCatalogParamToIdentifier(table);
        parameters.table = CompileCatalogExpression(parameters.tableText, true);
        parameters.column = CompileCatalogExpression(ConvertOdbcCatalogParamToIdentifier(column), true);
    } else {
        LOG_TRACE("Using ODBC pattern matching mode");
        parameters.catalog = CompileCatalogExpression(ConvertOdbcPatternToECMAScript(catalog), false);
        parameters.schema = CompileCatalogExpression(ConvertOdbcPatternToECMAScript(schema), false);
        parameters.tableText = ConvertOdbcPatternToECMAScript(table);
        parameters.table = CompileCatalogExpression(parameters.tableText, false);
        parameters.column = CompileCatalogExpression(ConvertOdbcPatternToECMAScript(column), false);
    }
    parameters.identifierMode = identifierMode;
    parameters.tableType =
        CompileCatalogExpression(ConvertOdbcArgumentListToECMAScriptPattern(tableTypes), identifierMode);
    LOG_TRACE("Catalog parameters built successfully");
    return parameters;
}
