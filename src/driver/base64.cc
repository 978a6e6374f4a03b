#include "base64.h"

#include "diagnostic_manager.h"
#include "text_utils.h"

namespace {

// Characters a well-formed Base64 text may hold.
bool IsBase64Character(unsigned char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '/' || c == '=';
}

}  // namespace

// The SDK's coder (through Base64Decode) refuses misplaced padding and text
// whose length is not a multiple of four; characters outside the alphabet
// are refused here, where the coder would read them as zero bits.
std::string DecodeBase64EncodedString(const std::string& text) {
    for (const char c : text) {
        if (!IsBase64Character(static_cast<unsigned char>(c))) return std::string();
    }
    return Base64Decode(text);
}

std::string EncodeStringBase64(const std::string& bytes) {
    return Base64Encode(bytes);
}
