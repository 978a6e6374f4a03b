// The passcode prompt of multi-factor sign-ins: a small dialog with one text field (the platform's
// user notification), waited for up to 120 seconds on the calling thread.
#ifndef QUARRY_DRIVER_AUTH_SAML_GET_OTP_H
#define QUARRY_DRIVER_AUTH_SAML_GET_OTP_H

#include <string>

#include <platform/core_foundation.h>

#include "logger.h"

// The text typed (UTF-8); std::runtime_error when the dialog cannot be shown or answered.
std::string GetPasscodeFromMacOSDialog();
// The passcode of a multi-factor step, as the prompt returns it.
inline std::string GetPasscodeFromDialog() {
    LOG_TRACE();
    return GetPasscodeFromMacOSDialog();
}
// The dialog's description: header "Corvane Quarry ODBC", one field titled "Please enter OTP:". The
// caller releases it. Throws std::runtime_error "CFDictionaryCreate() call failed".
CFDictionaryRef CreateDictionary();

#endif
