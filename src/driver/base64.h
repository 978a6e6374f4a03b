// Base64 of the sign-in flows (SAML assertions, Azure AD replies and the
// like), over the SDK's coder (Base64Encode / Base64Decode in
// diagnostic_manager.h), with a strict decoder: text that is not well-formed
// Base64 decodes to nothing instead of to bits made up from it. Pure
// functions; any thread.
#ifndef QUARRY_DRIVER_BASE64_H
#define QUARRY_DRIVER_BASE64_H

#include <string>

// Standard alphabet with "=" padding. Decoding refuses malformed text (length
// not a multiple of four, characters outside the alphabet, misplaced
// padding) with an empty result.
std::string DecodeBase64EncodedString(const std::string& text);
std::string EncodeStringBase64(const std::string& bytes);

#endif
