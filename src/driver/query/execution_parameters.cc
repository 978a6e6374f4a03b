#include "query/execution_parameters.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "conversion/cell_text.h"
#include "conversion/data_types_utils.h"
#include "logger.h"
#include "string_converter.h"

namespace {

const char* const kStringTruncationMessage = "String data, right truncated";
const char* const kStringTruncationCode = "22001";

bool IsNullIndicator(const ConversionContext& context) {
    return context.indicator != nullptr && *context.indicator == SQL_NULL_DATA;
}

bool IsDefaultIndicator(const ConversionContext& context) {
    return context.indicator != nullptr && *context.indicator == SQL_DEFAULT_PARAM;
}

bool IsDataAtExecution(const ExecutionParameter& parameter, const ConversionContext& context) {
    return parameter.data_received || context.append;
}

// Characters of UTF-8 text: every byte but the continuation bytes.
size_t CharacterCount(const std::string& text) {
    size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string QuoteDoubled(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

std::string CastPrefix() {
    return "CAST(";
}

// An SQL type code as a refusal names it: "SQL_GUID (-11)", the code alone for one without a name
// here (the types without a literal form).
std::string SqlTypeText(SQLSMALLINT type) {
    static constexpr std::pair<SQLSMALLINT, const char*> kNames[] = {
        {SQL_BINARY, "SQL_BINARY"},
        {SQL_VARBINARY, "SQL_VARBINARY"},
        {SQL_LONGVARBINARY, "SQL_LONGVARBINARY"},
        {SQL_GUID, "SQL_GUID"},
        {SQL_INTERVAL_YEAR, "SQL_INTERVAL_YEAR"},
        {SQL_INTERVAL_MONTH, "SQL_INTERVAL_MONTH"},
        {SQL_INTERVAL_DAY, "SQL_INTERVAL_DAY"},
        {SQL_INTERVAL_HOUR, "SQL_INTERVAL_HOUR"},
        {SQL_INTERVAL_MINUTE, "SQL_INTERVAL_MINUTE"},
        {SQL_INTERVAL_SECOND, "SQL_INTERVAL_SECOND"},
        {SQL_INTERVAL_DAY_TO_HOUR, "SQL_INTERVAL_DAY_TO_HOUR"},
        {SQL_INTERVAL_DAY_TO_MINUTE, "SQL_INTERVAL_DAY_TO_MINUTE"},
        {SQL_INTERVAL_HOUR_TO_MINUTE, "SQL_INTERVAL_HOUR_TO_MINUTE"},
        {SQL_INTERVAL_HOUR_TO_SECOND, "SQL_INTERVAL_HOUR_TO_SECOND"},
        {SQL_INTERVAL_MINUTE_TO_SECOND, "SQL_INTERVAL_MINUTE_TO_SECOND"},
    };
    const std::string code = std::to_string(type);
    for (const auto& [value, name] : kNames) {
        if (value == type) return std::string(name) + " (" + code + ")";
    }
    return code;
}

// Rethrows the failure being handled as a refusal of the value of parameter `number` (from 1):
// "The value of parameter 2: " and the failure's text, its SQLSTATE and return code kept (HY000 and
// SQL_ERROR for a standard exception, as the dispatch reports one). A text that names the parameter
// already stays as it is, and so does an allocation failure.
[[noreturn]] void RethrowNamingParameter(size_t number) {
    const std::string name = "The " + ParameterValueName(number);
    const auto named = [&name](const char* text) {
        const std::string_view view(text);
        return view.size() > name.size() && view.compare(0, name.size(), name) == 0 &&
               (view[name.size()] == ' ' || view[name.size()] == ':');
    };
    try {
        throw;
    } catch (const SqlException& e) {
        if (named(e.what())) throw;
        throw SqlException(name + ": " + e.what(), e.getSqlState(), e.getReturnCode());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw SqlException(name + ": " + e.what(), "HY000", SQL_ERROR);
    }
}

// ---------------------------------------------------------------------------
// Pass 2: the application's value into the kind of the SQL type

template <typename T, typename S>
void Convert(const S& source, T& target, ConversionContext& context) {
    if constexpr (std::is_same_v<T, NumericType>) {
        // The service's decimal text never holds a parameter; defined all the same.
        if constexpr (std::is_same_v<S, std::string>) {
            target.text = source;
        } else if constexpr (std::is_same_v<S, NumericType>) {
            target.text = source.text;
        } else if constexpr (std::is_same_v<S, BinaryType>) {
            THROW_SQL_EXCEPTION(INCOMPATIBE_SIZE_MESSAGE_, INCOMPATIBLE_SIZE_, SQL_ERROR);
        } else {
            THROW_SQL_EXCEPTION(DATA_TYPE_VIOLATION_MESSAGE_, DATA_TYPE_VIOLATION_CODE_, SQL_ERROR);
        }
    } else if constexpr (std::is_same_v<T, std::string> && std::is_same_v<S, TimeType>) {
        // Hour, minute and second only.
        transform_data<T, S>::convert(source, target, context);
        target.resize(std::min<size_t>(target.size(), 8));
    } else if constexpr (std::is_same_v<T, TimeType> && std::is_same_v<S, BinaryType>) {
        tagTIME_STRUCT time{};
        ConvertToPODTypes(source, time);
        target.hour = time.hour;
        target.minute = time.minute;
        target.second = time.second;
        target.fraction = 0;
    } else if constexpr (std::is_same_v<S, std::string> &&
                         (std::is_arithmetic_v<T> || std::is_same_v<T, tagSQL_NUMERIC_STRUCT>)) {
        // A text toward a number is read as an SQL numeric literal.
        NumericLiteralToNumber(source, target, context);
    } else if constexpr (std::is_same_v<T, tagSQL_NUMERIC_STRUCT> && std::is_same_v<S, BooleanType>) {
        context.precision = 1;
        context.scale = 0;
        transform_data<T, S>::convert(source, target, context);
    } else {
        transform_data<T, S>::convert(source, target, context);
    }
}

void TransforCTypeToSqlType(const ColumnW& application, ColumnW& sqlValue, ConversionContext& context) {
    std::visit(
        [&](auto& target) {
            std::visit([&](const auto& source) { Convert(source.value, target.value, context); }, application.value);
        },
        sqlValue.value);
}

// A parameter without data must say that it is NULL or takes its default.
void ThrowOnBadDataAndIndexPointers(const ExecutionParameter& parameter, const ConversionContext& context) {
    if (context.buffer == nullptr && !IsDataAtExecution(parameter, context) && !IsNullIndicator(context) &&
        !IsDefaultIndicator(context)) {
        THROW_SQL_EXCEPTION("Data buffer is NULL, and SQL_DEFAULT_PARAM/SQL_NULL_DATA not set.", "HY009", SQL_ERROR);
    }
}

// Checks a converted character value before it is quoted.
void VerifyConvertedData(const std::string& text, const ExecutionParameter& parameter,
                         const ConversionContext& context) {
    if (text.find('\0') != std::string::npos) {
        THROW_SQL_EXCEPTION(INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_, SQL_ERROR);
    }
    // A column size of 0 states no limit.
    if (!IsDataAtExecution(parameter, context) && context.buffer_length > 0 &&
        CharacterCount(text) > static_cast<size_t>(context.buffer_length)) {
        THROW_SQL_EXCEPTION(kStringTruncationMessage, kStringTruncationCode, SQL_ERROR);
    }
}

// DECIMAL, NUMERIC and the integer types, whose scale (an integer's is 0)
// a value must meet.
bool IsExactNumericType(SQLSMALLINT type) {
    switch (type) {
        case SQL_DECIMAL:
        case SQL_NUMERIC:
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: return true;
        default: return false;
    }
}

// Text toward an exact number that dropped digits other than zeros beyond
// the scale (the conversion's 01S07): refused with 22001, never sent cut.
void ThrowOnTextCutAtTheScale(ConversionContext& context) {
    if ((context.source_type == SQL_C_CHAR || context.source_type == SQL_C_WCHAR) &&
        IsExactNumericType(context.target_type) && context.has_warning && context.warning_state != nullptr &&
        std::strcmp(context.warning_state, FRACTIONAL_TRUNCATION_CODE_) == 0) {
        context.has_warning = false;
        THROW_SQL_EXCEPTION(kStringTruncationMessage, kStringTruncationCode, SQL_ERROR);
    }
}

void ConvertUserDataToSqlType(const ExecutionParameter& parameter, ColumnW& sqlValue, ConversionContext& context,
                              size_t number) {
    CheckIfDataIsSetOrThrow(parameter);
    if (!IsDefaultIndicator(context)) {
        // SQL_C_CHAR bytes are read whole here, once the last SQLPutData chunk (which may end inside a
        // character) has come: text is UTF-8 or refused. Wide text was checked as it came in.
        if (context.source_type == SQL_C_CHAR && parameter.kind() == kStringKind) {
            CheckApplicationText(parameter.get<std::string>(), ParameterValueName(number).c_str(),
                                 TextOrigin::ProgramBuffer);
        }
        TransforCTypeToSqlType(parameter, sqlValue, context);
        ThrowOnTextCutAtTheScale(context);
        if (sqlValue.kind() == kStringKind) VerifyConvertedData(sqlValue.get<std::string>(), parameter, context);
    }
    sqlValue.is_set = true;
}

// ---------------------------------------------------------------------------
// Pass 3: the value's text

std::string ConvertParamToString(ColumnW& sqlValue, const ConversionContext& context) {
    if (IsNullIndicator(context)) return "NULL";
    CheckIfDataIsSetOrThrow(sqlValue);
    const bool isDefault = IsDefaultIndicator(context);
    switch (sqlValue.kind()) {
        case kStringKind: return std::move(sqlValue.get<std::string>());
        case kDateKind:
            if (isDefault) sqlValue.get<tagDATE_STRUCT>() = tagDATE_STRUCT{1900, 1, 1};
            break;
        case kNumericStructKind:
            // The default is zero, not "-0".
            if (isDefault) sqlValue.get<tagSQL_NUMERIC_STRUCT>().sign = 1;
            break;
        case kTimestampKind:
            if (isDefault) {
                auto& stamp = sqlValue.get<tagTIMESTAMP_STRUCT>();
                stamp.year = 1900;
                stamp.month = 1;
                stamp.day = 1;
            }
            break;
        default: break;
    }
    ConversionContext local = context;
    if (sqlValue.kind() == kIntervalKind) {
        // Written by the interval's own type, whatever C type it came from.
        local.source_type = static_cast<SQLSMALLINT>(100 + sqlValue.get<tagSQL_INTERVAL_STRUCT>().interval_type);
    }
    std::string text;
    std::visit(
        [&](const auto& value) {
            transform_data<std::string, std::decay_t<decltype(value.value)>>::convert(value.value, text, local);
        },
        sqlValue.value);
    return text;
}

// ---------------------------------------------------------------------------
// Pass 4: the literal

std::string CastParameterToDataType(const std::string& text, const ConversionContext& context) {
    const bool isNull = IsNullIndicator(context);
    auto cast = [&](const char* type) { return CastPrefix() + text + " AS " + type + ")"; };
    auto quotedCast = [&](const char* type) {
        return isNull ? cast(type) : CastPrefix() + QuoteDoubled(text) + " AS " + type + ")";
    };
    switch (context.target_type) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
        case SQL_INTERVAL_YEAR_TO_MONTH:
        case SQL_INTERVAL_DAY_TO_SECOND:
            if (isNull) return cast("VARCHAR");
            return CastPrefix() + QuoteDoubled(text) + " AS CHAR(" + std::to_string(CharacterCount(text)) + "))";
        case SQL_NUMERIC:
        case SQL_DECIMAL: return isNull ? cast("DECIMAL") : "DECIMAL " + QuoteDoubled(text);
        case SQL_INTEGER: return cast("INTEGER");
        case SQL_SMALLINT: return cast("SMALLINT");
        case SQL_FLOAT:
        case SQL_DOUBLE: return isNull ? cast("DOUBLE") : "DOUBLE " + QuoteDoubled(text);
        case SQL_REAL: return isNull ? cast("REAL") : "REAL " + QuoteDoubled(text);
        case SQL_DATE:
        case SQL_TYPE_DATE: return quotedCast("DATE");
        case SQL_TIME:
        case SQL_TYPE_TIME: return quotedCast("TIME");
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP: return quotedCast("TIMESTAMP");
        case SQL_BIT: return cast("BOOLEAN");
        case SQL_TINYINT: return cast("TINYINT");
        case SQL_BIGINT: return cast("BIGINT");
        default:
            THROW_SQL_EXCEPTION("Invalid SQL type requested. SQL type: " + SqlTypeText(context.target_type) + ".",
                                "HY000", SQL_ERROR);
    }
}

}  // namespace

void CheckIfDataIsSetOrThrow(const ColumnW& value) {
    if (!value.is_set) THROW_SQL_EXCEPTION("Column not initialized.", "HY000", SQL_ERROR);
}

std::vector<std::string> BuildNullExecutionParameters(uint64_t count) {
    return std::vector<std::string>(static_cast<size_t>(count), "NULL");
}

std::vector<std::string> ContructExecutionParameters(std::vector<ExecutionParameter>& parameters,
                                                     std::vector<ConversionContext>& contexts) {
    LOG_TRACE("Constructing execution parameters:", parameters.size());
    const size_t n = parameters.size();
    if (contexts.size() != n) throw std::runtime_error("Incorrect parameters size.");
    std::vector<ColumnW> sqlValues(n);

    // Each pass's refusal names the parameter it refused.
    for (size_t i = 0; i < n; ++i) {
        try {
            const ConversionContext& context = contexts[i];
            ThrowOnBadDataAndIndexPointers(parameters[i], context);
            if (!IsNullIndicator(context)) BuildDataColumn(sqlValues[i], context.target_type, true);
        } catch (...) {
            RethrowNamingParameter(i + 1);
        }
    }

    for (size_t i = 0; i < n; ++i) {
        ConversionContext& context = contexts[i];
        if (IsNullIndicator(context)) continue;
        context.has_warning = false;
        context.warning_message = nullptr;
        context.warning_state = nullptr;
        try {
            ConvertUserDataToSqlType(parameters[i], sqlValues[i], context, i + 1);
        } catch (...) {
            RethrowNamingParameter(i + 1);
        }
    }

    std::vector<std::string> texts(n);
    for (size_t i = 0; i < n; ++i) {
        try {
            texts[i] = ConvertParamToString(sqlValues[i], contexts[i]);
        } catch (...) {
            RethrowNamingParameter(i + 1);
        }
    }

    std::vector<std::string> literals(n);
    for (size_t i = 0; i < n; ++i) {
        try {
            literals[i] = CastParameterToDataType(texts[i], contexts[i]);
        } catch (...) {
            RethrowNamingParameter(i + 1);
        }
        // The value itself stays out of the log.
        LOG_TRACE("Execution parameter:", i + 1, "SQL type:", contexts[i].target_type,
                  "C type:", contexts[i].source_type, "length:", literals[i].size());
    }
    return literals;
}

std::vector<ParameterWarning> TakeParameterWarnings(std::vector<ConversionContext>& contexts) {
    std::vector<ParameterWarning> warnings;
    for (ConversionContext& context : contexts) {
        if (!context.has_warning) continue;
        warnings.push_back({context.warning_state ? context.warning_state : "01000",
                            context.warning_message ? context.warning_message : ""});
        context.has_warning = false;
    }
    return warnings;
}
