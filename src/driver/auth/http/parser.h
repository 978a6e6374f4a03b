// Reads the one HTTP/1.1 request a browser sends to the loopback listener at the end of a browser
// sign-in, line by line, and keeps the query parameters of a GET redirect (code and state) or the
// form fields of a POST (SAMLResponse and RelayState). Request lines, header values and bodies carry
// authorization codes and assertions, so none of them is ever written to the log.
//
// A parser serves one connection; the listener makes a new one for each. Not thread-safe.
#ifndef QUARRY_DRIVER_AUTH_HTTP_PARSER_H
#define QUARRY_DRIVER_AUTH_HTTP_PARSER_H

#include <cstdint>
#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

class Parser {
public:
    enum STATE : int32_t { PARSE_REQUEST = 0, PARSE_HEADER = 1, PARSE_BODY = 2, FINISHED = 3 };

    static constexpr char HTTP_URI[] = "/quarry";
    static constexpr char HTTP_VERSION[] = "HTTP/1.1";

    Parser();

    // 0: a complete request was read; 1: the request is incomplete or malformed; 2: nothing could be
    // read at all. A GET callback is read up to the blank line after its headers and not beyond (a
    // POST's body has no line end: it ends where the stream does). Never throws.
    int Parse(std::istream& stream);
    bool IsFinished() const;
    // The percent-decoded "code" when "state" equals `expectedState`; otherwise "".
    std::string RetrieveAuthCode(const std::string& expectedState);
    // The "SAMLResponse" field as posted (still form-encoded), or "".
    std::string RetrieveSamlResponse();
    // The value of a query parameter or form field as received, or "".
    std::string GetParameter(const std::string& name) const;
    bool IsPost() const { return isPost_; }

private:
    void ParsePostRequest(std::string& line);
    void ParseRequestLine(std::string& line);
    bool IsValidHTTPCommand(const std::vector<std::string>& words) const;
    bool HasQueryParameters(const std::string& target) const;
    std::string ExtractQueryString(const std::string& target) const;
    void ParseQueryString(const std::string& query);
    void ParseHeaderLine(std::string& line);
    void ParseBodyLine(std::string& line);
    // Name=value pairs separated by "&"; `body` selects the stricter rules of a form body.
    void ParsePairs(const std::string& text, bool body);

    STATE state_ = PARSE_REQUEST;
    uint64_t headerBytes_ = 0;
    std::unordered_map<std::string, std::string> headers_;
    std::unordered_map<std::string, std::string> parameters_;
    bool isPost_ = false;
};

#endif
