// Helpers shared by the conversion tests: cells of a given kind and the
// observable outcome (return code, SQLSTATE, message) of a conversion.
#ifndef QUARRY_TESTS_CONVERSION_SUPPORT_H
#define QUARRY_TESTS_CONVERSION_SUPPORT_H

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

#include "conversion/converter.h"
#include "sql_exception.h"

template <typename T>
ColumnW Cell(T value) {
    ColumnW cell;
    cell.value = ColumnWrapper<T>{value};
    cell.is_set = true;
    return cell;
}

inline ColumnW TextCell(const std::string& text) {
    return Cell<std::string>(text);
}

// What the load of a cell left beside its value, by name in test messages.
inline std::ostream& operator<<(std::ostream& out, CellNote note) {
    switch (note) {
        case CellNote::kNone: return out << "kNone";
        case CellNote::kWarning: return out << "kWarning";
        case CellNote::kFailure: return out << "kFailure";
    }
    return out << "CellNote " << static_cast<int>(note);
}

struct Outcome {
    int rc = 0;
    std::string state;
    std::string message;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{rc " << o.rc << ", " << o.state << ", " << o.message << "}";
}

// Runs `f` and reports what the caller would see: a warning pending in the
// context, a SqlException's SQLSTATE, or "HY000" for any other error.
template <typename F>
Outcome Observe(ConversionContext& context, F&& f) {
    Outcome outcome;
    try {
        outcome.rc = f();
        if (outcome.rc == SQL_SUCCESS_WITH_INFO) {
            outcome.state = context.warning_state ? context.warning_state : "";
            outcome.message = context.warning_message ? context.warning_message : "";
        }
    } catch (const SqlException& e) {
        outcome.rc = e.getReturnCode();
        outcome.state = e.getSqlState();
        outcome.message = e.what();
    } catch (const std::exception& e) {
        outcome.rc = SQL_ERROR;
        outcome.state = "HY000";
        outcome.message = e.what();
    }
    return outcome;
}

// What the load `f` of `cell` left for its reads: the kept error, the kept warning, or nothing
// (an exception of the load itself is reported as Observe reports it).
template <typename F>
Outcome LoadOutcome(const ColumnW& cell, F&& f) {
    ConversionContext context;
    return Observe(context, [&] {
        f();
        if (cell.note == CellNote::kFailure) ThrowCellFailure(cell);
        if (cell.note != CellNote::kWarning) return SQL_SUCCESS;
        context.warning_state = cell.warning_state;
        context.warning_message = cell.warning_message;
        return SQL_SUCCESS_WITH_INFO;
    });
}

// What the load already made left for the reads of `cell`: the kept error, the kept warning, or
// nothing.
inline Outcome Kept(const ColumnW& cell) {
    return LoadOutcome(cell, [] {});
}

// Converts `cell` into a C type with the given buffer.
inline Outcome Convert(const ColumnW& cell, SQLSMALLINT c_type, void* buffer, SQLLEN length, SQLLEN* indicator,
                       ConversionContext* out_context = nullptr) {
    ConversionContext local;
    ConversionContext& context = out_context ? *out_context : local;
    context.target_type = c_type;
    context.buffer = buffer;
    context.buffer_length = length;
    context.indicator = indicator;
    return Observe(context, [&] { return TransformDataToUserBuffer(cell, context); });
}

// Converts `cell` into a fixed-size C type and returns the value written.
template <typename T>
T ConvertTo(const ColumnW& cell, SQLSMALLINT c_type, Outcome* outcome = nullptr, ConversionContext* context = nullptr) {
    T value{};
    SQLLEN indicator = 0;
    const Outcome o = Convert(cell, c_type, &value, sizeof value, &indicator, context);
    if (outcome) *outcome = o;
    return value;
}

inline const Outcome kOk{};
inline Outcome Warning(const char* state, const char* message) {
    return Outcome{1, state, message};
}
inline Outcome Error(const char* state, const char* message) {
    return Outcome{-1, state, message};
}

inline bool operator==(const Outcome& a, const Outcome& b) {
    return a.rc == b.rc && a.state == b.state && a.message == b.message;
}

inline const char* const kRange = "Numeric value out of range.";
inline const char* const kInvalid =
    "Invalid character value for cast "
    "specifi"
    "cation.";
inline const char* const kUnsupported = "Data conversion not supported.";
inline const char* const kFraction = "Fractional data truncated while performing conversion.";
inline const char* const kNumericFraction = "Data converted with truncation of fractional digits.";
inline const char* const kSize = "Binary size doesn't match type size.";
inline const char* const kTruncation = "Output string data right truncation.";
inline const char* const kNoHexPairs = "The service's text of a binary value is not pairs of hexadecimal digits.";

#endif
