// Page scraping and form bodies of the identity-provider sign-ins: one value out of an HTML page by
// pattern (the SAML response of the final page, a form's action), the input tags of a page and
// their attributes, and the application/x-www-form-urlencoded body of a field table. No state, no
// network traffic; callers fetch the pages and send the bodies. Thread-safe.
//
// Patterns are ECMAScript regular expressions. The patterns the sign-ins use (SAML_PATTERN, the
// ADFS action pattern, the input-tag pattern and attribute lookups by a plain name) are matched by
// hand with exactly the results of the standard library's engine, without its recursion, whose depth
// grows with the length of the match: a SAML response of some ten thousand characters exhausts the
// stack there. Any other pattern goes to std::regex. Values found on a page (assertions, codes) are
// never logged.
#ifndef QUARRY_DRIVER_AUTH_SAML_SAML_HTML_FORM_H
#define QUARRY_DRIVER_AUTH_SAML_SAML_HTML_FORM_H

#include <string>
#include <unordered_map>
#include <vector>

// The hidden field that follows the first "SAMLResponse" on its line: group 1 is its value.
inline constexpr char SAML_PATTERN[] = R"re(SAMLResponse.+?value="([^"]+)")re";

// Group 1 of the leftmost match of `pattern` in `page`, unchanged (character references are not
// decoded); "" when the pattern has no group 1 or it took no part. Without a match: the ERROR line
// "[SAML] Assertion not found in HTML response" and std::runtime_error "Assertion not found in HTML
// response.". A pattern that is not valid ECMAScript throws std::regex_error.
std::string ExtractValueFromHtml(const std::string& page, const std::string& pattern);

// The attribute text of every "<input" tag of the page (everything up to the next ">", a closing
// slash included), in document order. Lower-case "<input" only.
std::vector<std::string> GetInputTagFromHtmlResponse(const std::string& page);

// The double-quoted value of the attribute `key` in one tag's attribute text (the leftmost
// "<key>\s*=\s*"..."" on one line, also inside a longer name ending in `key`); "" when absent.
// `key` is pattern text.
std::string GetValueByKeyFromInputTag(const std::string& tag, const std::string& key);

// "name=value" pairs joined by "&", in the table's iteration order, names and values percent-encoded
// (letters, digits, "-", ".", "_", "~" stay) and blanks written as "+". Empty table: "".
std::string CreateRequestBody(const std::unordered_map<std::string, std::string>& fields);

#endif
