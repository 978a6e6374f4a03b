/*
 * Reads one browser request line by line as a small state machine. Parse feeds each line to
 * ParsePostRequest, which passes it to the handler for the current state_; the handlers advance
 * state_ and throw on malformed input, and Parse turns those exceptions into a return code. A GET
 * with a query is finished by its request line alone, while a POST goes through headers and then a
 * body. Both fill parameters_ through ParsePairs, and the Retrieve methods read from there.
 */
#include "auth/http/parser.h"

#include <sstream>
#include <stdexcept>

#include <tav/core/utils/string_utils.h>

#include "logger.h"

namespace {
constexpr uint64_t kMaxHeaderBytes = 8192;
const char kFormContentType[] = "application/x-www-form-urlencoded";

bool IsCLocaleSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

Parser::Parser() {
    LOG_TRACE("Parser");
}

int Parser::Parse(std::istream& stream) {
    int result = 2;
    std::string line;
    bool first = true;
    while (true) {
        // getline fails when the stream gives no more characters; a last line without a line end
        // still succeeds, with eof set. That is how a POST body arrives.
        if (!std::getline(stream, line, stream.widen('\n'))) {
            if (!first) result = 1;
            break;
        }
        first = false;
        const bool blank = line.empty() || line == "\r";
        try {
            ParsePostRequest(line);
        } catch (const std::exception& e) {
            LOG_TRACE("Got exception", e.what());
            result = 1;
            break;
        }
        // A GET callback, complete with its request line, is read up to the blank line that ends
        // its headers and no further: nothing more is asked of the connection, which is answered
        // at once (a browser waits for its page and sends nothing more).
        if (state_ == FINISHED && !isPost_ && blank) break;
        if (stream.eof()) {
            result = 1;
            break;
        }
    }
    // Reaching FINISHED outweighs result: a POST body that ends with the stream has set result to
    // 1 above, and the request is still complete.
    return state_ == FINISHED ? 0 : result;
}

bool Parser::IsFinished() const {
    return state_ == FINISHED;
}

void Parser::ParsePostRequest(std::string& line) {
    LOG_TRACE("Parse request line");  // the line itself may hold a code or an assertion
    switch (state_) {
        case PARSE_REQUEST:
            LOG_TRACE("STATE::PARSE_REQUEST");
            ParseRequestLine(line);
            break;
        case PARSE_HEADER:
            LOG_TRACE("STATE::PARSE_HEADER");
            ParseHeaderLine(line);
            break;
        case PARSE_BODY: {
            LOG_TRACE("STATE::PARSE_BODY");
            const auto type = headers_.find("Content-Type");
            const auto length = headers_.find("Content-Length");
            // Content-Length is compared as text with the size of this one line:
            // "SAMLResponse=abc" needs exactly "16".
            if (type == headers_.end() || length == headers_.end() || type->second != kFormContentType ||
                length->second != std::to_string(line.size())) {
                throw std::runtime_error("Can't start parsing body as header contains invalid information.");
            }
            ParseBodyLine(line);
            break;
        }
        case FINISHED: break;
    }
}

// Splits at runs of white space, which also drops the "\r" that getline leaves at the end: "GET
// /quarry?code=a HTTP/1.1\r" gives three words.
void Parser::ParseRequestLine(std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (IsCLocaleSpace(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (!IsValidHTTPCommand(words)) {
        LOG_TRACE("Wrong request line:", "<redacted>");
        throw std::runtime_error("Request line contains wrong information.");
    }
    isPost_ = words[0] == "POST";
    if (!isPost_ && HasQueryParameters(words[1])) {
        ParseQueryString(ExtractQueryString(words[1]));
        // Set after the query was parsed, so a malformed one, which throws, does not leave the
        // request finished.
        state_ = FINISHED;
        return;
    }
    state_ = PARSE_HEADER;
}

bool Parser::IsValidHTTPCommand(const std::vector<std::string>& words) const {
    return words.size() == 3 && (words[0] == "GET" || words[0] == "POST") && words[1].rfind(HTTP_URI, 0) == 0 &&
           words[2] == HTTP_VERSION;
}

bool Parser::HasQueryParameters(const std::string& target) const {
    return target.find('?') != std::string::npos;
}

std::string Parser::ExtractQueryString(const std::string& target) const {
    const size_t question = target.find('?');
    return question == std::string::npos ? std::string() : target.substr(question + 1);
}

void Parser::ParseQueryString(const std::string& query) {
    if (query.empty()) return;
    ParsePairs(query, false);
}

// In "code=ab&state=cd" the first pass finds "=" at 4 and "&" at 7, stores "code" with the 7 - 4 -
// 1 = 2 characters "ab" and goes on at 8; the second finds no "&" and takes the rest. A value may
// itself contain "=", as base64 padding does, since the first one splits the pair. Names and
// values are stored undecoded.
void Parser::ParsePairs(const std::string& text, bool body) {
    size_t position = 0;
    while (true) {
        const size_t equals = text.find('=', position);
        const size_t ampersand = text.find('&', position);
        if (equals == std::string::npos) {
            if (!body) return;  // the rest of a query without "=" is ignored
            LOG_TRACE("Invalid line:", "<redacted>");
            throw std::runtime_error("Received invalid body line.");
        }
        // In "a&b=1" the first name has no "="; without this test it would be stored as "a&b".
        if (ampersand != std::string::npos && ampersand < equals) {
            throw std::runtime_error(body ? "Received invalid body line." : "Malformed query string.");
        }
        const std::string name = text.substr(position, equals - position);
        const size_t end = ampersand == std::string::npos ? text.size() : ampersand;
        // emplace keeps the first value when a name comes twice.
        parameters_.emplace(name, text.substr(equals + 1, end - equals - 1));
        if (ampersand == std::string::npos) {
            if (body) state_ = FINISHED;
            return;
        }
        position = ampersand + 1;
        if (position >= text.size()) {
            if (!body) return;  // a trailing "&" ends a query
            LOG_TRACE("Invalid line:", "<redacted>");
            throw std::runtime_error("Received invalid body line.");
        }
    }
}

void Parser::ParseHeaderLine(std::string& line) {
    if (line == "\r") {
        state_ = PARSE_BODY;
        return;
    }
    // Counted across all header lines, with the "\r" but without the "\n" that getline removed; a
    // total of 8192 passes, 8193 does not.
    headerBytes_ += line.size();
    const size_t colon = line.find(':');
    if (colon == std::string::npos || headerBytes_ > kMaxHeaderBytes) {
        throw std::runtime_error("Received invalid header line.");
    }
    std::string value;
    for (size_t i = colon + 1; i < line.size(); ++i) {
        // White space is dropped inside the value as well as around it, which removes the "\r" and
        // lets ParsePostRequest compare values exactly.
        if (!IsCLocaleSpace(line[i])) value += line[i];
    }
    headers_.emplace(line.substr(0, colon), value);
}

void Parser::ParseBodyLine(std::string& line) {
    ParsePairs(line, true);
}

std::string Parser::RetrieveAuthCode(const std::string& expectedState) {
    LOG_TRACE("RetrieveAuthCode");
    const auto code = parameters_.find("code");
    if (code == parameters_.end()) {
        LOG_ERROR("Missing auth code in response");
        return {};
    }
    const auto state = parameters_.find("state");
    if (state == parameters_.end()) {
        LOG_ERROR("Missing state in response");
        return {};
    }
    // The state is compared as received, without percent-decoding, so expectedState has to consist
    // of characters that a browser sends unencoded. The code is decoded once this test has passed.
    if (state->second != expectedState) {
        LOG_ERROR("State mismatch");
        return {};
    }
    return Tav::Utils::StringUtils::URLDecode(code->second.c_str());
}

std::string Parser::RetrieveSamlResponse() {
    LOG_TRACE("RetrieveSamlResponse");
    const auto saml = parameters_.find("SAMLResponse");
    return saml == parameters_.end() ? std::string() : saml->second;
}

std::string Parser::GetParameter(const std::string& name) const {
    const auto found = parameters_.find(name);
    return found == parameters_.end() ? std::string() : found->second;
}
