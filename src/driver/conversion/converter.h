// Value conversion engine: cells and the conversions between them and the
// application's buffers.
//
// Every value the driver holds between the service and the application is a
// cell (`ColumnW`): a tagged value over twenty kinds plus a set flag (false is
// SQL NULL) and what the load of its text noted (an error or a warning, which
// its reads give). Cells are filled from the service's text (`BuildDataColumn`,
// `AssignData`) or from an application parameter buffer
// (`AssignSqlDataToColumn`), and turned into any ODBC C type by
// `TransformDataToUserBuffer`. Each conversion runs against one
// `ConversionContext`, which describes the target, carries a warning back and
// remembers the read position of a piecewise transfer.
//
// Return codes: conversions return 0 (SQL_SUCCESS) or 1 (SQL_SUCCESS_WITH_INFO
// with the warning pending in the context). Errors are thrown as SqlException
// (return code -1) after one TRACE line in the driver log; a few internal
// faults are thrown as std::runtime_error, which the entry layer reports as
// "HY000".
//
// Thread safety: nothing here keeps shared mutable state. Cells and contexts
// belong to the caller (the statement serialises access under its mutex).
// Number and date text is parsed and printed in the C locale whatever locale
// the application has set.
#ifndef QUARRY_DRIVER_CONVERSION_CONVERTER_H
#define QUARRY_DRIVER_CONVERSION_CONVERTER_H

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "string_converter.h"

// ---------------------------------------------------------------------------
// Zeroed records

// A value of `T` whose every byte is zero. The C records the driver copies
// whole into application buffers (intervals, numerics, dates, timestamps,
// GUIDs) are built from one: `T x{}` zeroes the members only, so the padding
// and, in an interval, the union's bytes past its first member may keep what
// the stack held before, and the application would read them.
template <typename T>
T ZeroedRecord() {
    static_assert(std::is_trivially_copyable_v<T>, "a plain record");
    T record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    return record;
}

// ---------------------------------------------------------------------------
// Auxiliary cell kinds

// A service TIME value. The first six bytes have the layout of
// SQL_TIME_STRUCT; `fraction` (nanoseconds) is the fraction of the service's
// text, kept as a timestamp's is, and stays 0 for a parameter.
struct TimeType {
    SQLUSMALLINT hour = 0;
    SQLUSMALLINT minute = 0;
    SQLUSMALLINT second = 0;
    SQLUINTEGER fraction = 0;
};

// A service DECIMAL value, kept in the text form the service sent it in
// (for example "-12.50") until the application asks for a C type.
struct NumericType {
    std::string text;
};

// A boolean: 0 or 1.
struct BooleanType {
    signed char value = 0;
};

// A byte string. Built from the service's text (pairs of hexadecimal digits,
// "68 65 6c 6c 6f") it holds the bytes the pairs name ("hello"); built from
// an application buffer, the bytes as given. A result cell gives its bytes
// to SQL_C_BINARY and their text, two upper-case hexadecimal digits a byte
// ("68656C6C6F"), to SQL_C_CHAR and SQL_C_WCHAR.
struct BinaryType {
    std::string bytes;
};

// One value of a kind's type and nothing else. A plain record starts with
// every byte zero (see ZeroedRecord): the byte form of a cell is its memory.
template <typename T>
struct ColumnWrapper {
    T value = MakeValue();

    static T MakeValue() {
        if constexpr (std::is_trivially_copyable_v<T>) {
            return ZeroedRecord<T>();
        } else {
            return T{};
        }
    }
};

// The twenty kinds, numbered by their place in `ColumnW::value`. The order is
// fixed: the dispatch tables are indexed by it.
enum ColumnKind : std::size_t {
    kShortKind = 0,
    kUShortKind = 1,
    kIntKind = 2,
    kUIntKind = 3,
    kFloatKind = 4,
    kDoubleKind = 5,
    kUCharKind = 6,
    kSCharKind = 7,
    kLongKind = 8,
    kULongKind = 9,
    kStringKind = 10,
    kTimeKind = 11,
    kDateKind = 12,
    kNumericStructKind = 13,
    kTimestampKind = 14,
    kNumericTextKind = 15,
    kBooleanKind = 16,
    kBinaryKind = 17,
    kGuidKind = 18,
    kIntervalKind = 19,
    kColumnKindCount = 20,
};

using ColumnValue =
    std::variant<ColumnWrapper<short>, ColumnWrapper<unsigned short>, ColumnWrapper<int>, ColumnWrapper<unsigned int>,
                 ColumnWrapper<float>, ColumnWrapper<double>, ColumnWrapper<unsigned char>, ColumnWrapper<signed char>,
                 ColumnWrapper<long>, ColumnWrapper<unsigned long>, ColumnWrapper<std::string>, ColumnWrapper<TimeType>,
                 ColumnWrapper<tagDATE_STRUCT>, ColumnWrapper<tagSQL_NUMERIC_STRUCT>,
                 ColumnWrapper<tagTIMESTAMP_STRUCT>, ColumnWrapper<NumericType>, ColumnWrapper<BooleanType>,
                 ColumnWrapper<BinaryType>, ColumnWrapper<tagSQLGUID>, ColumnWrapper<tagSQL_INTERVAL_STRUCT>>;

static_assert(std::variant_size_v<ColumnValue> == kColumnKindCount, "twenty cell kinds");

class SqlException;

// What the load of a set cell's service text (AssignData, AssignServiceText)
// left beside its value. One byte, so that the store that clears it for the
// next row is the one store a load always made (see ColumnW::note).
enum class CellNote : unsigned char {
    kNone = 0,     // the value alone
    kWarning = 1,  // the value, read with a loss (`warning_state`, `warning_message`)
    kFailure = 2,  // no value: the text was one the kind cannot take (`failure`)
};

// One cell. A default-constructed cell is kind 0 (short) holding 0, not set.
struct ColumnW {
    ColumnValue value;
    bool is_set = false;
    // What the load of the service's text left beside the value, which every
    // read of the cell gives (TransformDataToUserBuffer):
    // - kFailure: the text was one the kind could not take; `failure` holds
    //   the error, raised in place of a value;
    // - kWarning: the text was read with a loss (the strict parse reads "7x",
    //   "12abc" and "7.5" in an integer column as 7, 12 and 7 with 01S07);
    //   `warning_state` and `warning_message` (static texts) are given with
    //   the value as the read's warning.
    // Every load writes it, in the store that always cleared a failure; only
    // a text that warns or fails writes the fields beside it. Meaningful only
    // while `is_set` is true: a reader that marks a cell NULL leaves it as it
    // was, and a text cell whose reader sets it without a load never has one.
    CellNote note = CellNote::kNone;
    const char* warning_state = nullptr;
    const char* warning_message = nullptr;
    std::shared_ptr<const SqlException> failure;

    std::size_t kind() const { return value.index(); }
    // The value of kind T; throws std::bad_variant_access for another kind.
    template <typename T>
    T& get() {
        return std::get<ColumnWrapper<T>>(value).value;
    }
    template <typename T>
    const T& get() const {
        return std::get<ColumnWrapper<T>>(value).value;
    }
};

// One statement parameter: its cell, then the statement's data-at-execution
// bookkeeping. A fresh entry is all zero with an empty cell.
struct ExecutionParameter : ColumnW {
    SQLLEN piece_length = 0;     // length/indicator of the latest SQLPutData piece
    SQLPOINTER token = nullptr;  // what SQLParamData answers for this parameter
    bool data_received = false;  // the first SQLPutData piece has arrived
};

// The state of one conversion (see the header comment). The fields are
// grouped by width so that a fresh context is cheap to build per cell.
struct ConversionContext {
    SQLPOINTER buffer = nullptr;  // the application's buffer
    SQLLEN buffer_length = 0;     // bytes
    SQLLEN* indicator = nullptr;  // length/indicator
    const char* warning_message = nullptr;
    const char* warning_state = nullptr;
    std::uint64_t offset = 0;     // bytes of output delivered by earlier calls
    SQLSMALLINT target_type = 0;  // C type for result data; SQL type for parameters
    SQLSMALLINT source_type = 0;  // SQL type for result data; C type for parameters
    SQLSMALLINT precision = 38;   // numeric precision / interval leading precision /
                                  // fraction digits kept for times and timestamps from text
    SQLSMALLINT scale = 0;
    SQLSMALLINT fraction_precision = 6;  // seconds precision of interval targets
    bool has_warning = false;
    bool service_text = false;  // source text is the service's own rendering
    bool same_column = false;
    bool data_complete = false;  // the whole character/binary value was delivered
    bool long_data = false;      // piecewise retrieval at `offset`
    bool append = false;         // SQLPutData pieces accumulate
};

// ---------------------------------------------------------------------------
// Messages and SQLSTATEs shared by the conversion routines

extern const char* const OUT_OF_RANGE_MESSAGE_;           // "Numeric value out of range."
extern const char* const OUT_OF_RANGE_CODE_;              // "22003"
extern const char* const INVALID_CHAR_MESSAGE_;           // ODBC's standard text for "22018"
extern const char* const INVALID_CHAR_CODE_;              // "22018"
extern const char* const DATA_TYPE_VIOLATION_MESSAGE_;    // "Data conversion not supported."
extern const char* const DATA_TYPE_VIOLATION_CODE_;       // "07006"
extern const char* const STRING_TRUCNCATION_MESSAGE_;     // "Output string data right truncation."
extern const char* const STRING_TRUCNCATION_CODE_;        // "01004"
extern const char* const INCOMPATIBE_SIZE_MESSAGE_;       // "Binary size doesn't match type size."
extern const char* const INCOMPATIBLE_SIZE_;              // "22003"
extern const char* const GENERAL_WARNING_CODE_;           // "01000"
extern const char* const FRACTIONAL_TRUNCATION_MESSAGE_;  // "Fractional data truncated while performing conversion."
extern const char* const FRACTIONAL_TRUNCATION_CODE_;     // "01S07"

// ---------------------------------------------------------------------------
// Building and filling cells

// Gives `cell` the kind that `type` (an SQL type, or a C type for parameters)
// calls for, with that kind's zero value and no note (ColumnW::note);
// `is_set` is left alone.
// `numeric_struct` chooses the numeric structure for SQL_NUMERIC/SQL_DECIMAL
// (parameters) instead of the service's decimal text (results). Never fails.
void BuildDataColumn(ColumnW& cell, SQLSMALLINT type, bool numeric_struct);

// Stores one value of a result row, as the service sent it in text, into a
// cell that already has its kind (the parsing is in cell_text.cc). `is_set`
// false marks NULL and leaves the value alone. A text the kind cannot take
// (22018, 22003, ...) is not thrown: the cell is set and keeps the error
// (CellNote::kFailure), so that it fails only where it is read and the rest
// of the row stays readable; its value may be partly written. Every failure
// of the parse is kept so, one that is no SqlException (an interval text of
// the other interval family, or a bare number, for an interval column) as
// 22018; only running out of memory (std::bad_alloc) is thrown, and then
// nothing is kept. A text read with a warning (01S07: "7.5" in an integer
// column) keeps the warning beside the value (CellNote::kWarning).
void AssignData(ColumnW& cell, const std::string& text, bool is_set);

// The same as AssignData(cell, std::string(text), true), reading the usual
// forms of the service's text where they lie; any other text, and a date or
// timestamp read with a loss, is copied into `scratch` and read as AssignData
// reads it. A failed or warned read marks the cell the same way; a plain
// number or date writes nothing beside its value.
void AssignServiceText(ColumnW& cell, std::string_view text, std::string& scratch);

// Throws the error recorded in a failed cell (CellNote::kFailure).
[[noreturn]] void ThrowCellFailure(const ColumnW& cell);

// Converts a cell into the application buffer that `context` describes.
// Returns 0 or 1 (warning pending). NULL cells write SQL_NULL_DATA to the
// indicator (std::runtime_error "Indicator pointer is null" without one); a
// failed cell throws its recorded error and writes nothing; a warned cell
// (CellNote::kWarning) writes its value and returns 1 with its kept warning
// pending, unless the conversion itself warned or failed (see converter.cc).
// Unsupported pairs throw 07006; conversion errors pass through unchanged.
SQLRETURN TransformDataToUserBuffer(const ColumnW& cell, ConversionContext& context);

// SQLGetData's read of a result cell into a SQL_C_CHAR or SQL_C_WCHAR buffer
// (any other target is read as SQL_C_WCHAR) in parts, for a column that is
// no character or binary column: `context.offset` (0 on the first call)
// counts the characters the calls before gave. The first call gives what
// TransformDataToUserBuffer gives; a text cut there (only after its point)
// goes on at each later call, cut anywhere, with 01004 while more remains
// and the length of what remains in the indicator; `data_complete` is set
// by the call that gives the rest whole. A NULL cell, a text and a byte
// string are read as TransformDataToUserBuffer reads them (with `long_data`
// set, a text or byte string goes on from `context.offset` as a character
// column's does). A cell that kept a warning gives it with the part that
// ends its text; a failed cell throws its error.
SQLRETURN TextPieceToUserBuffer(const ColumnW& cell, ConversionContext& context);

// The same as TransformDataToUserBuffer for a set text cell holding `text`,
// into a SQL_C_CHAR or SQL_C_WCHAR target (any other target is read as
// SQL_C_WCHAR): for rows whose text has not been copied into a cell.
SQLRETURN TextToUserBuffer(std::string_view text, ConversionContext& context);

// Copies a bound parameter's value (context buffer/indicator, C type in
// `source_type`) into its cell, which BuildDataColumn prepared from the same
// C type. Text and byte pieces accumulate when `append` is set. A length
// below zero that is none of the defined indicator codes throws "HY090", and
// so does a SQL_C_WCHAR length in bytes that is not a whole number of
// code units (sizeof(SQLWCHAR), 4).
// SQL_C_WCHAR text (each SQLPutData chunk alone: it holds whole code units) must hold
// Unicode scalar values, else ThrowUnreadableText names it as the value of
// parameter `number` (from 1); SQL_C_CHAR bytes are taken as they are and
// checked once whole, by ContructExecutionParameters.
void AssignSqlDataToColumn(ExecutionParameter& parameter, const ConversionContext& context, size_t number);

// What a refusal calls the value of parameter `number` (from 1): "value of
// parameter 2".
std::string ParameterValueName(size_t number);

// ---------------------------------------------------------------------------
// Conversion cells

// The conversion of one source value into one target value: returns 0, or 1
// with a warning recorded in the context; errors are thrown. Pairs outside
// the conversion matrix throw 07006. Instantiated for every pair of the
// twenty cell kinds, SQL_TIME_STRUCT (target) and the text/byte targets
// `std::string` (text form) and `BinaryType` (byte form).
template <typename Target, typename Source, typename Enable = void>
struct transform_data {
    static SQLRETURN convert(const Source& source, Target& target, ConversionContext& context);
};

// The byte form of the service's decimal text: the 19-byte numeric structure
// built from the text with the text's own precision and scale.
template <>
SQLRETURN transform_data<BinaryType, NumericType, void>::convert(const NumericType& source, BinaryType& target,
                                                                 ConversionContext& context);

// Output cells that write a value into the application's buffer themselves:
// targets `unsigned char*` (narrow text), `wchar_t*` (wide text), `BinaryType`
// (bytes), and, for a numeric structure source, `float`, `double` and
// `tagSQL_NUMERIC_STRUCT`. A text too long for its character buffer follows
// ODBC's rule for its SQL type: a number's, an interval's, a time's or a
// timestamp's text loses only digits after its point (the truncated,
// terminated text and the full length written, the "01004" warning
// recorded) and otherwise throws "22003" with nothing written, as a date's,
// a GUID's or a bit's does; text and byte strings are cut with the "01004"
// warning. The bytes of a fixed-size value (every source but text and byte
// strings) that do not fit a binary buffer throw "22003" with nothing
// written; a text's or a byte string's bytes are cut with the "01004"
// warning.
template <typename Source, typename Target>
struct convert_declare {
    static SQLRETURN convert(const Source& source, ConversionContext& context);
};

// Reads a fixed-size value from a byte string of exactly sizeof(T) bytes
// (machine byte order); other lengths throw 22003 "Binary size doesn't match
// type size.".
template <typename T>
void ConvertToPODTypes(const BinaryType& source, T& target);

// Text forms of floating values: the fewest significant digits that read
// back as the same value, bit for bit (at most 17 for a double, 9 for a
// float, which is written as a float, not widened), in the notation of
// printf's %g at precision 15 (double) or 8 (float): an exponent of a sign
// and at least two digits when the decimal exponent is below -4 or at least
// that precision, fixed notation otherwise ("0.1", "0.0001", "1e-05",
// "100000000000000", "1e+15", "1.2345679e+08" for the float 123456792,
// "5e-324", "-0"; at most 24 characters), save that fixed notation writes
// every whole digit: a float from 2^25 to 1e8 is its exact integer
// ("77551032", where "77551030" reads back as the same float); "inf",
// "-inf", "nan" and "-nan" for the values without digits. Every floating
// value that becomes text goes through it: a parameter sent as DOUBLE, REAL
// or text, a floating cell read into a character buffer, and a floating
// value toward a numeric structure, which is this text rounded at the
// structure's scale.
template <typename T>
std::string ToString(const T& value);

// ---------------------------------------------------------------------------
// Date, time and interval routines

// A number into the single-field interval that `target_type` names
// (SQL_C_INTERVAL_YEAR .. SQL_C_INTERVAL_SECOND).
template <typename T>
SQLRETURN ConvertFromArithmeticTypesToInterval(const T& value, tagSQL_INTERVAL_STRUCT& interval,
                                               ConversionContext& context);

// A year-to-month interval into SQL_IS_YEAR or SQL_IS_MONTH.
SQLRETURN ConvertFromDateMonthInterval(const tagSQL_INTERVAL_STRUCT& source, tagSQL_INTERVAL_STRUCT& target,
                                       ConversionContext& context);
// A day-to-second interval into SQL_IS_DAY, _HOUR, _MINUTE or _SECOND; a
// total beyond 32 bits throws "22015" "Interval field overflow".
SQLRETURN ConvertFromDaySecondInterval(const tagSQL_INTERVAL_STRUCT& source, tagSQL_INTERVAL_STRUCT& target,
                                       ConversionContext& context);
// An interval record into the interval C type `target_type` names: the same
// kind checked against the leading precision, or one of the two above.
SQLRETURN IntervalToInterval(const tagSQL_INTERVAL_STRUCT& source, tagSQL_INTERVAL_STRUCT& target,
                             ConversionContext& context);

#endif
