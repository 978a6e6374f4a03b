#include "auth/saml/saml_html_form.h"

#include <regex>
#include <stdexcept>

#include <tav/core/utils/string_utils.h>

#include "auth/saml/saml_credentials_provider.h"
#include "logger.h"

namespace {
constexpr char kAdfsActionPattern[] = R"(action="(/[^\"]+)\")";
constexpr char kNotFound[] = "Assertion not found in HTML response.";

// The line terminators and white space of the ECMAScript grammar over single bytes.
bool IsLineTerminator(char c) {
    return c == '\n' || c == '\r';
}
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The run of characters other than '"' that starts at `from` and is closed by '"', when it holds at
// least one character: "[^"]+"".
bool QuotedRun(const std::string& text, size_t from, std::string* value) {
    const size_t quote = text.find('"', from);
    if (quote == std::string::npos || quote == from) return false;
    *value = text.substr(from, quote - from);
    return true;
}

// SAMLResponse.+?value="([^"]+)"
//
// Linear in the page: whether a value follows a position does not depend on where the word before
// it starts, and a later word on the same line can only reach positions that an earlier word's scan
// has already tried. So once a scan reaches the end of its line without a match, the search goes on
// at the next line.
bool MatchSamlPattern(const std::string& page, std::string* group) {
    constexpr std::string_view kWord = "SAMLResponse";
    constexpr std::string_view kValue = "value=\"";
    size_t start = page.find(kWord);
    while (start != std::string::npos) {
        // ".+?": one or more characters of the same line, as few as possible.
        size_t end = start + kWord.size() + 1;
        for (; end <= page.size(); ++end) {
            if (IsLineTerminator(page[end - 1])) break;
            if (page.compare(end, kValue.size(), kValue) == 0 && QuotedRun(page, end + kValue.size(), group)) {
                return true;
            }
        }
        if (end > page.size()) return false;  // the last line had no match
        start = page.find(kWord, end);        // page[end - 1] ends the line
    }
    return false;
}

// action="(/[^\"]+)\"
bool MatchAdfsActionPattern(const std::string& page, std::string* group) {
    constexpr std::string_view kAction = "action=\"";
    for (size_t start = page.find(kAction); start != std::string::npos; start = page.find(kAction, start + 1)) {
        const size_t slash = start + kAction.size();
        std::string rest;
        if (slash < page.size() && page[slash] == '/' && QuotedRun(page, slash + 1, &rest)) {
            *group = "/" + rest;
            return true;
        }
    }
    return false;
}

// A key that is plain pattern text: it matches itself and nothing else.
bool IsLiteralKey(const std::string& key) {
    for (const char c : key) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}
}  // namespace

std::string ExtractValueFromHtml(const std::string& page, const std::string& pattern) {
    LOG_DEBUG("[SAML] Extracting assertion from HTML response");
    std::string group;
    bool found = false;
    if (pattern == SAML_PATTERN) {
        found = MatchSamlPattern(page, &group);
    } else if (pattern == kAdfsActionPattern) {
        found = MatchAdfsActionPattern(page, &group);
    } else {
        const std::regex expression(pattern, std::regex::ECMAScript);
        std::smatch match;
        found = std::regex_search(page, match, expression);
        if (found && match.size() > 1 && match[1].matched) group = match[1].str();
    }
    if (!found) {
        LOG_ERROR("[SAML] Assertion not found in HTML response");
        throw std::runtime_error(kNotFound);
    }
    LOG_INFO("[SAML] Successfully extracted assertion from HTML response");
    return group;
}

// <input([^>]*)\/?>
std::vector<std::string> GetInputTagFromHtmlResponse(const std::string& page) {
    constexpr std::string_view kOpen = "<input";
    std::vector<std::string> tags;
    size_t position = 0;
    while (true) {
        const size_t start = page.find(kOpen, position);
        if (start == std::string::npos) break;
        const size_t end = page.find('>', start + kOpen.size());
        if (end == std::string::npos) break;  // no later "<input" can be closed either
        tags.push_back(page.substr(start + kOpen.size(), end - start - kOpen.size()));
        position = end + 1;
    }
    return tags;
}

// (<key>)\s*=\s*"(.*?)"
std::string GetValueByKeyFromInputTag(const std::string& tag, const std::string& key) {
    if (!IsLiteralKey(key)) {
        const std::regex expression("(" + key + R"re()\s*=\s*"(.*?)")re", std::regex::ECMAScript);
        std::smatch match;
        return std::regex_search(tag, match, expression) ? match[2].str() : std::string();
    }
    const size_t size = tag.size();
    for (size_t start = tag.find(key); start != std::string::npos; start = tag.find(key, start + 1)) {
        size_t at = start + key.size();
        while (at < size && IsSpace(tag[at])) ++at;
        if (at >= size || tag[at] != '=') continue;
        ++at;
        while (at < size && IsSpace(tag[at])) ++at;
        if (at >= size || tag[at] != '"') continue;
        const size_t from = ++at;
        while (at < size && tag[at] != '"' && !IsLineTerminator(tag[at])) ++at;
        if (at < size && tag[at] == '"') return tag.substr(from, at - from);
    }
    return {};
}

std::string CreateRequestBody(const std::unordered_map<std::string, std::string>& fields) {
    LOG_TRACE();
    std::string body;
    for (const auto& [name, value] : fields) {
        body += Tav::Utils::StringUtils::URLEncode(name.c_str()) + "=" +
                Tav::Utils::StringUtils::URLEncode(value.c_str()) + "&";
    }
    if (!body.empty()) body.pop_back();
    for (size_t at = body.find("%20"); at != std::string::npos; at = body.find("%20", at + 1)) {
        body.replace(at, 3, "+");
    }
    return body;
}

std::string SamlCredentialsProvider::ExtractAssertion(const std::string& page, const std::string& pattern) {
    return ExtractValueFromHtml(page, pattern);
}
