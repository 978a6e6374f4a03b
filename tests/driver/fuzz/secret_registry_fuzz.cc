// The fuzz target of the secret registry's decodings (JSON, XML, percent) and of its cut of a text cut
// short (SecretRegistry::KeptBeforeCut), for clang's libFuzzer under AddressSanitizer and
// UndefinedBehaviorSanitizer (docs/internals/tests.md, "The fuzz target of the secret registry").
//
// Input: two bytes that choose the cut, then up to four secrets and the text, split at NUL bytes (the
// last piece is the text). In the text, a byte 0x01 and the byte after it stand for a secret in one
// of the forms a peer writes (Expanded), so that mutations find texts that hold a secret, escaped or
// not, near their cut. The secrets are registered, and the target holds the registry to a
// reading of its own, written apart from it: every place of every registered secret in the text, as
// it is, as Latin-1 or read as Latin-1, in the text or in one decoding of its JSON escapes, of its XML
// references and entities, or of its percent escapes with '+' a blank or with '+' kept (the place in
// the text the decoded bytes came from). Two oracles:
//   - the starred text is the text with each run of joined places replaced with the stars, no more
//     and no less: no piece of any secret the registry knows survives in it, as it is or decoded;
//   - of the text's first bytes up to the cut, the registry keeps a number that ends inside no place
//     of the whole text: before every secret the cut splits, and before every one it may have begun
//     (the whole text goes on with it), so that the kept bytes starred hold no piece of one.
// A finding prints both texts, escaped, with their lengths, and aborts, and libFuzzer keeps the input
// (-artifact_prefix).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secret_registry.h"

namespace {

// A text decoded of one kind of escape, each decoded byte with the place [begin, end) in the text of
// the escape (or byte) it came from.
struct Reading {
    std::string text;
    std::vector<size_t> begin;
    std::vector<size_t> end;

    void Put(std::string_view bytes, size_t from, size_t to) {
        for (const char c : bytes) {
            text += c;
            begin.push_back(from);
            end.push_back(to);
        }
    }
};

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Utf8(uint32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The four hex digits at text[at], or -1.
long Hex4(std::string_view text, size_t at) {
    if (text.size() < at + 4) return -1;
    long unit = 0;
    for (size_t k = at; k < at + 4; ++k) {
        if (Hex(text[k]) < 0) return -1;
        unit = unit * 16 + Hex(text[k]);
    }
    return unit;
}

// The escape that begins at text[at] decoded into `out`: its size, or 0 when there is none.
using Escape = size_t (*)(std::string_view text, size_t at, std::string& out);

size_t Json(std::string_view text, size_t at, std::string& out) {
    if (text[at] != '\\' || at + 1 >= text.size()) return 0;
    const std::string_view letters = "\"\\/bfnrt";
    const std::string_view meanings = "\"\\/\b\f\n\r\t";
    if (letters.find(text[at + 1]) != std::string_view::npos) {
        out += meanings[letters.find(text[at + 1])];
        return 2;
    }
    if (text[at + 1] != 'u') return 0;
    const long unit = Hex4(text, at + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
    if (unit < 0xD800 || unit > 0xDFFF) {
        out += Utf8(static_cast<uint32_t>(unit));
        return 6;
    }
    if (text.substr(at + 6, 2) != "\\u") return 0;
    const long low = Hex4(text, at + 8);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    out += Utf8(static_cast<uint32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
    return 12;
}

size_t Xml(std::string_view text, size_t at, std::string& out) {
    if (text[at] != '&') return 0;
    const std::string_view rest = text.substr(at + 1);
    for (const auto& [name, meaning] : {std::pair<std::string_view, char>{"amp;", '&'},
                                        {"lt;", '<'},
                                        {"gt;", '>'},
                                        {"quot;", '"'},
                                        {"apos;", '\''}}) {
        if (rest.substr(0, name.size()) == name) {
            out += meaning;
            return name.size() + 1;
        }
    }
    if (rest.empty() || rest[0] != '#') return 0;
    const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
    size_t k = hex ? 2 : 1;
    const size_t digits = k;
    uint64_t value = 0;
    for (; k < rest.size() && (hex ? Hex(rest[k]) >= 0 : rest[k] >= '0' && rest[k] <= '9'); ++k) {
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(hex ? Hex(rest[k]) : rest[k] - '0');
        if (value > 0x10FFFF) value = 0x110000;  // beyond Unicode, however many digits follow
    }
    if (k == digits || k == rest.size() || rest[k] != ';') return 0;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out += Utf8(static_cast<uint32_t>(value));
    return k + 2;
}

// A percent escape, '+' itself (as a path's encoder keeps it).
size_t PercentKeepingPlus(std::string_view text, size_t at, std::string& out) {
    if (text[at] != '%' || at + 2 >= text.size() || Hex(text[at + 1]) < 0 || Hex(text[at + 2]) < 0) return 0;
    out += static_cast<char>(Hex(text[at + 1]) * 16 + Hex(text[at + 2]));
    return 3;
}

// A percent escape, '+' a blank (as a form writes one).
size_t Percent(std::string_view text, size_t at, std::string& out) {
    if (text[at] == '+') {
        out += ' ';
        return 1;
    }
    return PercentKeepingPlus(text, at, out);
}

Reading Read(std::string_view text, Escape escape) {
    Reading reading;
    for (size_t at = 0; at < text.size();) {
        std::string decoded;
        const size_t size = escape == nullptr ? 0 : escape(text, at, decoded);
        if (size == 0) {
            reading.Put(text.substr(at, 1), at, at + 1);
            ++at;
        } else {
            reading.Put(decoded, at, at + size);
            at += size;
        }
    }
    return reading;
}

// The secret as Latin-1 (every character within U+00FF, well-formed UTF-8), or "".
std::string Latin1(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const auto b = static_cast<unsigned char>(value[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < value.size() &&
                   (static_cast<unsigned char>(value[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(value[++i]) & 0x3F));
        } else {
            return std::string();
        }
    }
    return out;
}

// Each byte of the secret taken for a Latin-1 character, in UTF-8; "" for ASCII.
std::string ReadAsLatin1(std::string_view value) {
    std::string out;
    bool beyond = false;
    for (const char c : value) {
        beyond |= static_cast<unsigned char>(c) >= 0x80;
        out += Utf8(static_cast<unsigned char>(c));
    }
    return beyond ? out : std::string();
}

bool LongEnough(std::string_view value) {
    size_t characters = 0;
    for (const char c : value) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return characters >= SecretRegistry::kMinimumCharacters;
}

// The code points of `value`: a byte outside well-formed UTF-8 stands for the code point of its value.
std::vector<uint32_t> CodePoints(std::string_view value) {
    std::vector<uint32_t> points;
    for (size_t i = 0; i < value.size();) {
        const auto b = static_cast<unsigned char>(value[i]);
        const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
        uint32_t point = length == 1 ? b : b & (0x7Fu >> length);
        bool whole = b < 0x80 || length > 1;
        for (size_t k = 1; whole && k < length; ++k) {
            whole = i + k < value.size() && (static_cast<unsigned char>(value[i + k]) & 0xC0) == 0x80;
            if (whole) point = (point << 6) | (static_cast<unsigned char>(value[i + k]) & 0x3F);
        }
        // Overlong, surrogate or beyond Unicode: the lead byte alone.
        whole = whole && (length < 3 || point >= (length == 3 ? 0x800u : 0x10000u)) &&
                (point < 0xD800 || point > 0xDFFF) && point <= 0x10FFFF;
        points.push_back(whole ? point : b);
        i += whole ? length : 1;
    }
    return points;
}

// `secret` as one of eleven forms, by `how`: as it is; JSON, every character as "\u" (lower-case
// digits, a surrogate pair beyond the BMP); JSON, the short escapes and '/' escaped; XML, every
// character a decimal reference; every one a hex reference (upper-case digits); the five entities
// only; percent-encoded, every byte but letters, digits and "-._~" (upper-case digits); with '/' kept,
// lower-case digits and a blank as '+'; Latin-1; read as Latin-1; percent-encoded as a path's encoder
// does, '+' and the other sub-delimiters "!$&'()*,;=" kept, '/' encoded (upper-case digits).
std::string Expanded(const std::string& secret, unsigned how) {
    std::string out;
    char buffer[16];
    const auto each = [&out, &buffer, &secret](const char* format, bool pairs) {
        for (const uint32_t point : CodePoints(secret)) {
            if (pairs && point >= 0x10000) {
                std::snprintf(buffer, sizeof buffer, format, 0xD800 + ((point - 0x10000) >> 10));
                out += buffer;
                std::snprintf(buffer, sizeof buffer, format, 0xDC00 + ((point - 0x10000) & 0x3FF));
            } else {
                std::snprintf(buffer, sizeof buffer, format, point);
            }
            out += buffer;
        }
    };
    switch (how % 11) {
        case 1: each("\\u%04x", true); break;
        case 2:
            for (const char c : secret) {
                const std::string_view meanings = "\"\\/\b\f\n\r\t";
                const size_t at = meanings.find(c);
                if (at != std::string_view::npos) {
                    out += '\\';
                    out += "\"\\/bfnrt"[at];
                } else {
                    out += c;
                }
            }
            break;
        case 3: each("&#%u;", false); break;
        case 4: each("&#x%X;", false); break;
        case 5:
            for (const char c : secret) {
                out += c == '&'    ? "&amp;"
                       : c == '<'  ? "&lt;"
                       : c == '>'  ? "&gt;"
                       : c == '"'  ? "&quot;"
                       : c == '\'' ? "&apos;"
                                   : std::string(1, c);
            }
            break;
        case 6:
        case 7:
            for (const char c : secret) {
                const auto b = static_cast<unsigned char>(c);
                if ((b < 0x80 && std::isalnum(b)) || std::strchr("-._~", c) != nullptr || (how % 11 == 7 && c == '/')) {
                    out += c;
                } else if (how % 11 == 7 && c == ' ') {
                    out += '+';
                } else {
                    std::snprintf(buffer, sizeof buffer, how % 11 == 6 ? "%%%02X" : "%%%02x", b);
                    out += buffer;
                }
            }
            break;
        case 8: out = Latin1(secret); break;
        case 9: out = ReadAsLatin1(secret); break;
        case 10:
            for (const char c : secret) {
                const auto b = static_cast<unsigned char>(c);
                if ((b < 0x80 && std::isalnum(b)) || (c != 0 && std::strchr("-._~!$&'()*+,;=", c) != nullptr)) {
                    out += c;
                } else {
                    std::snprintf(buffer, sizeof buffer, "%%%02X", b);
                    out += buffer;
                }
            }
            break;
        default: out = secret; break;
    }
    return out;
}

using Place = std::pair<size_t, size_t>;

// Every place in `text` of every form of every secret, as it is or in one decoding.
std::vector<Place> Places(std::string_view text, const std::vector<std::string>& forms) {
    std::vector<Place> places;
    for (const Escape escape :
         {Escape(nullptr), Escape(Json), Escape(Xml), Escape(Percent), Escape(PercentKeepingPlus)}) {
        const Reading reading = Read(text, escape);
        for (const std::string& form : forms) {
            for (size_t at = reading.text.find(form); at != std::string::npos; at = reading.text.find(form, at + 1)) {
                places.emplace_back(reading.begin[at], reading.end[at + form.size() - 1]);
            }
        }
    }
    return places;
}

// `text` with each run of joined places starred.
std::string Starred(std::string_view text, std::vector<Place> places) {
    std::sort(places.begin(), places.end());
    std::string out;
    size_t written = 0;
    for (size_t i = 0; i < places.size();) {
        Place run = places[i++];
        while (i < places.size() && places[i].first <= run.second)
            run.second = std::max(run.second, places[i++].second);
        out.append(text.substr(written, run.first - written));
        out += SecretRegistry::kStars;
        written = run.second;
    }
    out.append(text.substr(written));
    return out;
}

// `text` printable: its length, then its bytes with a backslash, a bracket and every byte outside
// printable ASCII as "\xNN", so that a NUL or a control byte shows as what it is.
std::string Shown(std::string_view text) {
    std::string out = std::to_string(text.size()) + " bytes [";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && c != '\\' && c != '[' && c != ']') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", b);
            out += escaped;
        }
    }
    return out + "]";
}

[[noreturn]] void Finding(const char* what, std::string_view text, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "secret registry: %s\n  text: %s\n  registry: %s\n  expected: %s\n", what, Shown(text).c_str(),
                 Shown(got).c_str(), Shown(want).c_str());
    std::abort();
}

void CheckScrub(std::string_view text, const std::vector<Place>& places) {
    const std::string want = Starred(text, places);
    const std::string got = SecretRegistry::Scrubbed(std::string(text));
    if (got != want) Finding("the starred text differs", text, got, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t choice = data[0] | (static_cast<size_t>(data[1]) << 8);
    std::vector<std::string> pieces(1);
    for (size_t i = 2; i < size; ++i) {
        if (data[i] == 0 && pieces.size() < 5) {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    std::string text;
    const std::string& written = pieces.back();
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\x01' && i + 1 < written.size() && pieces.size() > 1) {
            const auto form = static_cast<unsigned char>(written[++i]);
            text += Expanded(pieces[(form & 3) % (pieces.size() - 1)], form >> 2);
        } else {
            text += written[i];
        }
    }
    pieces.pop_back();

    std::vector<std::string> forms;
    for (const std::string& secret : pieces) {
        if (!LongEnough(secret)) continue;
        for (const std::string& form : {secret, Latin1(secret), ReadAsLatin1(secret)}) {
            if (!form.empty()) forms.push_back(form);
        }
    }
    SecretHold hold;
    hold.HoldOnly(pieces);

    const std::vector<Place> places = Places(text, forms);
    CheckScrub(text, places);

    // The text cut short after `cut` bytes, the whole text what it goes on with.
    const size_t cut = choice % (text.size() + 1);
    const std::string_view head = std::string_view(text).substr(0, cut);
    const size_t kept = SecretRegistry::KeptBeforeCut(head);
    const std::string shown = std::to_string(kept) + " of " + std::to_string(cut);
    if (kept > cut) Finding("more bytes kept than there are", head, shown, "at most the cut");
    for (const Place& place : places) {
        if (place.first < kept && kept < place.second) {
            Finding("the kept bytes end inside a secret", text, shown,
                    "at most " + std::to_string(place.first) + " (a secret at " + std::to_string(place.first) + ".." +
                        std::to_string(place.second) + ")");
        }
    }
    CheckScrub(head.substr(0, kept), Places(head.substr(0, kept), forms));
    return 0;
}
