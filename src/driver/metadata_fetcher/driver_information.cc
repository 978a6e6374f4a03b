// Driver and data-source information: the SQLGetInfo answers.
//
// Every answer comes from the lists of info_type_list.h; the set that holds
// an information type fixes the width of its answer.

#include "connection_settings.h"
#include "driver_constants.h"
#include "logger.h"
#include "metadata_fetcher/metadata_utils.h"
#include "odbc_requests.h"
#include "text_utils.h"

namespace {

// How a text answer is made; see info_type_list.h.
#define TEXT(constant)                     \
    TextAnswer {                           \
        &(constant), nullptr, false, false \
    }
// The key is kept as a pointer to the literal in info_type_list.h and looked up when the question
// is asked, so two connections can give different answers for the same type.
#define SETTING(key)               \
    TextAnswer {                   \
        nullptr, key, false, false \
    }
// Sets a flag instead of storing a text, because the version can only be made from the settings of
// the connection being asked about.
#define DBMS_VERSION                  \
    TextAnswer {                      \
        nullptr, nullptr, true, false \
    }
// Lets a type stay a member of the text set, and so reach the text branch of the dispatcher, while
// its request still ends in SQL_ERROR.
#define UNANSWERED                    \
    TextAnswer {                      \
        nullptr, nullptr, false, true \
    }

// The four macros above fill these members by position, so a change of their order or number has
// to be made in the macros too. Each macro sets exactly one member.
// PassDriverAndDataSourceStringInfoToUser tests unanswered, constant and settingKey in that order
// and takes what is left as the version answer.
struct TextAnswer {
    // Holds the address of a named std::string_view, so TEXT needs such a constant as its
    // argument; a bare string literal would not compile.
    const std::string_view* constant;
    const char* settingKey;
    bool dbmsVersion;
    bool unanswered;
};

// Turns the text list into one switch case per entry. True means only that the type has an entry:
// SQL_ODBC_VER returns true with `unanswered` set, so callers have to test that flag as well. For
// a type without an entry `out` is left as it was.
bool FindTextAnswer(SQLUSMALLINT infoType, TextAnswer& out) {
    switch (infoType) {
// The answer token is expanded into a TextAnswer initializer whose commas cause no trouble, as the
// token has already been taken as one argument by then. Two entries with the same number would be
// duplicate case labels and stop the build.
#define QUARRY_TEXT_CASE_(code, answer) \
    case code: out = answer; return true;
        // TEXT, SETTING, DBMS_VERSION and UNANSWERED are expanded here, not where the header is
        // included, so they must stay defined up to this line.
        QUARRY_INFO_STRING_LIST(QUARRY_TEXT_CASE_)
#undef QUARRY_TEXT_CASE_
        default: return false;
    }
}

#undef TEXT
#undef SETTING
#undef DBMS_VERSION
#undef UNANSWERED

// Declared without a general body: only the four widths specialized below exist, and asking for
// another type does not build. The specializations have to stand before AnswerNumber is used with
// their types.
template <typename T>
bool FindNumber(SQLUSMALLINT infoType, T& out);

// T is the alias that each function below declares before its switch. The cast silences range
// warnings, so an entry must fit the width of its list: 65536 in the 16-bit unsigned list would be
// answered as 0.
#define QUARRY_NUMBER_CASE_(code, answer) \
    case code: out = static_cast<T>(answer); return true;

// Limits and small enumerations, for example 256 for SQL_MAX_SCHEMA_NAME_LEN. As in the other
// three, `out` is written only when true is returned, and an answer of 0 is a found answer like
// any other.
template <>
bool FindNumber<uint16_t>(SQLUSMALLINT infoType, uint16_t& out) {
    using T = uint16_t;
    switch (infoType) {
        QUARRY_INFO_USMALLINT_LIST(QUARRY_NUMBER_CASE_)
        default: return false;
    }
}

// Kept apart from the unsigned version although both are 16 bits wide, because the type of `out`
// is also the type that AnswerNumber assigns to the caller's value.
template <>
bool FindNumber<int16_t>(SQLUSMALLINT infoType, int16_t& out) {
    using T = int16_t;
    switch (infoType) {
        QUARRY_INFO_SMALLINT_LIST(QUARRY_NUMBER_CASE_)
        default: return false;
    }
}

// Bit masks need this width: SQL_NUMERIC_FUNCTIONS is 0xFFFFFF, of which a 16-bit answer would
// keep only 0xFFFF.
template <>
bool FindNumber<uint32_t>(SQLUSMALLINT infoType, uint32_t& out) {
    using T = uint32_t;
    switch (infoType) {
        QUARRY_INFO_UINTEGER_LIST(QUARRY_NUMBER_CASE_)
        default: return false;
    }
}

// The signed counterpart for the few 32-bit types of the integer list; SQL_STATIC_SENSITIVITY, for
// example, comes out as int32_t 3.
template <>
bool FindNumber<int32_t>(SQLUSMALLINT infoType, int32_t& out) {
    using T = int32_t;
    switch (infoType) {
        QUARRY_INFO_INTEGER_LIST(QUARRY_NUMBER_CASE_)
        default: return false;
    }
}

#undef QUARRY_NUMBER_CASE_

// Shared body of the four numeric answers. T selects both the list that is searched and the type
// stored in `value`. On an unknown type the message and the number are logged and `value` is not
// touched, so the initial zero of `number` never passes for an answer.
template <typename T>
SQLRETURN AnswerNumber(SQLUSMALLINT infoType, GeneralInfoValue& value, const char* unknownMessage) {
    T number{};
    if (!FindNumber<T>(infoType, number)) {
        LOG_ERROR(unknownMessage, infoType);
        return SQL_ERROR;
    }
    // The assignment sees a T, not a plain int, and that is how the width fixed by the list
    // reaches the caller.
    value = number;
    return SQL_SUCCESS;
}

}  // namespace

// The prefix is skipped by its length alone, so the text passed in must begin with
// ENGINE_VERSION_PREFIX. With "3" after the prefix the result is "03.00.0000", with "12" it is
// "12.00.0000" and with "123" it is "123.00.0000". Whatever follows the first run of digits is
// ignored.
std::string BuildDbmsVersion(const std::string& engineVersion) {
    // The major version number follows the prefix; the text is
    // "##.00.0000" with the number kept whole and at least two digits wide.
    const size_t start = ENGINE_VERSION_PREFIX.size();
    // For a text shorter than the prefix the loop condition fails at once and `end` stays equal to
    // `start`.
    size_t end = start;
    while (end < engineVersion.size() && IsAsciiDigit(engineVersion[end])) {
        ++end;
    }
    // Testing for digits first also keeps substr from being called with a start past the end of a
    // short text, which would throw std::out_of_range. Without digits the major number is "0", and
    // the result becomes "00.00.0000".
    std::string major = end > start ? engineVersion.substr(start, end - start) : std::string("0");
    // The size test comes first because 2 - major.size() is unsigned and would wrap to a huge
    // count for three digits or more.
    if (major.size() < 2) major.insert(0, 2 - major.size(), '0');
    return major + ".00.0000";
}

// Finds the entry, then makes the text from the one source the entry names. `value` is written
// only on the way to SQL_SUCCESS.
SQLRETURN PassDriverAndDataSourceStringInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                                  const ConnectionSettings& settings) {
    TextAnswer answer{};
    // A type outside the list and a member marked UNANSWERED end the same way, with the same log
    // message.
    if (!FindTextAnswer(infoType, answer) || answer.unanswered) {
        LOG_ERROR("Unknown string information type:", infoType);
        return SQL_ERROR;
    }
    if (answer.constant != nullptr) {
        // Copies the constant, so the caller gets a std::string of its own rather than a view.
        value = std::string(*answer.constant);
    } else if (answer.settingKey != nullptr) {
        // Reached for SQL_DATABASE_NAME with the key "Catalog" and for SQL_DATA_SOURCE_NAME with
        // the key "DSN".
        value = settings.GetParameter(answer.settingKey);
    } else {
        // What remains is DBMS_VERSION, the only token that leaves both pointers null without
        // being unanswered.
        value = BuildDbmsVersion(settings.GetEngineVersion());
    }
    return SQL_SUCCESS;
}

// The settings parameter is unnamed because numeric answers are constants; it is there so that the
// dispatcher calls all five functions alike.
SQLRETURN PassDriverAndDataSourceUSmallintInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                                     const ConnectionSettings&) {
    return AnswerNumber<uint16_t>(infoType, value, "Unknown smallint information type:");
}

// Logs the same text as the unsigned variant, so in a log only the type number tells the two
// apart.
SQLRETURN PassDriverAndDataSourceSmallintInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                                    const ConnectionSettings&) {
    return AnswerNumber<int16_t>(infoType, value, "Unknown smallint information type:");
}

SQLRETURN PassDriverAndDataSourceIntInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                               const ConnectionSettings&) {
    return AnswerNumber<int32_t>(infoType, value, "Unknown integer information type:");
}

SQLRETURN PassDriverAndDataSourceUIntInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                                const ConnectionSettings&) {
    return AnswerNumber<uint32_t>(infoType, value, "Unknown integer information type:");
}

// Picks the answer's width by asking which set holds the type, then hands over to the function
// that searches the list of that width. A type is meant to stand in one list only; if it stood in
// two, the order of these tests would decide, with 32-bit unsigned first and 16-bit signed last.
SQLRETURN PassDriverAndDataSourceInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                            const ConnectionSettings& settings) {
    LOG_DEBUG("Processing driver/data source info request for type:", infoType);
    // Widens from an unsigned 16-bit type, so no information type can turn negative before the set
    // lookups.
    const int32_t code = infoType;
    if (IsInfoTypeIn(SQL_GET_INFO_UINTEGER, code)) {
        return PassDriverAndDataSourceUIntInfoToUser(infoType, value, settings);
    }
    if (IsInfoTypeIn(SQL_GET_INFO_USMALLINT, code)) {
        return PassDriverAndDataSourceUSmallintInfoToUser(infoType, value, settings);
    }
    if (IsInfoTypeIn(SQL_GET_INFO_STRING, code)) {
        return PassDriverAndDataSourceStringInfoToUser(infoType, value, settings);
    }
    if (IsInfoTypeIn(SQL_GET_INFO_INTEGER, code)) {
        return PassDriverAndDataSourceIntInfoToUser(infoType, value, settings);
    }
    if (IsInfoTypeIn(SQL_GET_INFO_SMALLINT, code)) {
        return PassDriverAndDataSourceSmallintInfoToUser(infoType, value, settings);
    }
    // The type is in none of the five sets; `value` keeps what the caller had in it.
    LOG_ERROR("Unknown information type:", infoType);
    return SQL_ERROR;
}

// Form for callers that hold a request object: the answer is stored in the request itself and only
// the return code is handed back.
SQLRETURN PassDriverAndDataSourceInfoToUser(GetGeneralInfoRequest& request, const ConnectionSettings& settings) {
    return PassDriverAndDataSourceInfoToUser(request.infoType, request.value, settings);
}
