#include "log_secrets_support.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "odbc_e2e_support.h"

namespace quarry_e2e {
namespace {

// Rewrites the UseTavLogger line of the driver-wide section that DefaultIni() wrote.
void SetUseTavLogger(const char* value) {
    const std::string path = DefaultIni().OdbcIni();
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "UseTavLogger = ";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << "no UseTavLogger line in " << path;
    text.replace(at + key.size(), text.find('\n', at) - at - key.size(), value);
    std::ofstream(path, std::ios::trunc) << text;
}

// What a path's or a URI's percent-encoder keeps beside the unreserved bytes: '+' and the other
// sub-delimiters.
constexpr const char* kPathKept = "!$&'()*+,;=";

// `text` percent-encoded: every byte but the ASCII letters and digits, "-._~" and the bytes of
// `kept` as "%" and two of `digits`; a blank as "+" with `formSpaces`.
std::string Percent(const std::string& text, bool formSpaces, const char* digits, const char* kept = "") {
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (c != 0 && strchr(kept, c) != nullptr)) {
            out += static_cast<char>(c);
        } else if (c == ' ' && formSpaces) {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string XmlEscaped(const std::string& text, const char* apostrophe) {
    std::string out = Replace(text, "&", "&amp;");
    out = Replace(Replace(Replace(out, "<", "&lt;"), ">", "&gt;"), "\"", "&quot;");
    return Replace(out, "'", apostrophe);
}

// Every character of `text` (UTF-8) as an XML character reference: "&#114;", or with `hex` "&#x72;".
std::string XmlReferences(const std::string& text, bool hex) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        unsigned point = length == 1 ? lead : lead & (0x7Fu >> length);
        for (size_t k = 1; k < length && i + k < text.size(); ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        char reference[16];
        std::snprintf(reference, sizeof reference, hex ? "&#x%x;" : "&#%u;", point);
        out += reference;
        i += length;
    }
    return out;
}

std::string JsonEscaped(const std::string& text, bool slashes) {
    std::string out = Replace(Replace(text, "\\", "\\\\"), "\"", "\\\"");
    return slashes ? Replace(out, "/", "\\/") : out;
}

std::string Base64(const std::string& bytes, bool url) {
    const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {  // whole groups only: no padding
        const unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                               static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(value >> shift) & 63];
    }
    return out;
}

// `text` as a line of the driver log writes it: a backslash doubled, a line end or other control
// byte escaped (src/driver/logger.h).
std::string LogEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Every form a secret can take in a log line, each mapped to the secret it reveals: as it travels,
// and as a line of the driver log escapes it.
std::vector<std::pair<std::string, std::string>> Needles(const LogSecrets& secrets) {
    std::set<std::pair<std::string, std::string>> needles;
    auto add = [&](const std::string& form, const std::string& secret) {
        if (form.empty()) return;
        needles.insert({form, secret});
        needles.insert({LogEscaped(form), secret});
    };
    for (const std::string& value : secrets.values) {
        for (const std::string& form :
             {value, Percent(value, false, "0123456789ABCDEF"), Percent(value, false, "0123456789abcdef"),
              Percent(value, true, "0123456789ABCDEF"), Percent(value, false, "0123456789ABCDEF", "/"),
              Percent(value, false, "0123456789abcdef", "/"), Percent(value, false, "0123456789ABCDEF", kPathKept),
              Percent(value, false, "0123456789abcdef", kPathKept), XmlEscaped(value, "&#x27;"),
              XmlEscaped(value, "&#39;"), XmlEscaped(value, "&apos;"), XmlReferences(value, false),
              XmlReferences(value, true), JsonEscaped(value, false), JsonEscaped(value, true)}) {
            add(form, value);
        }
    }
    for (const std::string& text : secrets.documentTexts) {
        add(text, text);
        // Base64 turns each aligned group of three bytes into four characters: whatever the text's
        // offset in the document, one of the three aligned slices of it shows up encoded as is.
        for (size_t skip = 0; skip < 3 && skip < text.size(); ++skip) {
            for (bool url : {false, true}) {
                const std::string encoded = Base64(text.substr(skip), url);
                if (encoded.size() < 16) continue;  // too short to stand for the document
                add(encoded, text);
                add(Percent(encoded, false, "0123456789ABCDEF"), text);
                add(Percent(encoded, false, "0123456789abcdef"), text);
            }
        }
    }
    return {needles.begin(), needles.end()};
}

}  // namespace

SdkLogInDriverLog::SdkLogInDriverLog() {
    SetUseTavLogger("1");
}

SdkLogInDriverLog::~SdkLogInDriverLog() {
    SetUseTavLogger("0");
}

std::vector<std::string> FindSecretsInLogs(const std::string& dir, const LogSecrets& secrets) {
    const auto needles = Needles(secrets);
    std::vector<std::string> finds;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return finds;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::ifstream in(dir + "/" + name, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& [form, secret] : needles) {
            const size_t at = text.find(form);
            if (at == std::string::npos) continue;
            const size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
            finds.push_back(
                name + ": " + form + " (" + secret + ") in: " +
                text.substr(lineStart, std::min<size_t>(text.find('\n', at), at + form.size() + 80) - lineStart));
        }
    }
    closedir(d);
    return finds;
}

void ExpectNoSecretsInLogs(const LogSecrets& secrets) {
    const std::string dir = DefaultIni().LogDir();
    const std::regex sdkLine(R"(^\[(FATAL|ERROR|WARN|INFO|DEBUG|TRACE)\] \d{4}-\d\d-\d\d .*)");
    const std::vector<std::string> lines = ReadLogLines(dir);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::regex_match(l, sdkLine);
    })) << "no line of the SDK's own log in the driver log: UseTavLogger=1 did not take effect";
    for (const std::string& find : FindSecretsInLogs(dir, secrets)) ADD_FAILURE() << "secret in the log: " << find;
}

}  // namespace quarry_e2e
