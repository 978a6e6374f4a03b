// Cells, the dispatch of a cell into an application buffer and the
// conversion cells of the matrix.
#include "conversion/converter.h"

const char* const OUT_OF_RANGE_MESSAGE_ = "Numeric value out of range.";
const char* const OUT_OF_RANGE_CODE_ = "22003";
const char* const INVALID_CHAR_MESSAGE_ = "Invalid character value for cast specification.";
const char* const INVALID_CHAR_CODE_ = "22018";
const char* const DATA_TYPE_VIOLATION_MESSAGE_ = "Data conversion not supported.";
const char* const DATA_TYPE_VIOLATION_CODE_ = "07006";
const char* const STRING_TRUCNCATION_MESSAGE_ = "Output string data right truncation.";
const char* const STRING_TRUCNCATION_CODE_ = "01004";
const char* const INCOMPATIBE_SIZE_MESSAGE_ = "Binary size doesn't match type size.";
const char* const INCOMPATIBLE_SIZE_ = "22003";
const char* const GENERAL_WARNING_CODE_ = "01000";
const char* const FRACTIONAL_TRUNCATION_MESSAGE_ = "Fractional data truncated while performing conversion.";
const char* const FRACTIONAL_TRUNCATION_CODE_ = "01S07";

namespace {

template <std::size_t Kind>
void ResetTo(ColumnW& cell) {
    using Wrapper = std::variant_alternative_t<Kind, ColumnValue>;
    if (cell.value.index() == Kind) {
        std::get<Kind>(cell.value) = Wrapper{};
    } else {
        cell.value.template emplace<Kind>();
    }
}

void ResetInterval(ColumnW& cell, SQLINTERVAL type) {
    ResetTo<kIntervalKind>(cell);
    std::get<kIntervalKind>(cell.value).value.interval_type = type;
}

}  // namespace

void BuildDataColumn(ColumnW& cell, SQLSMALLINT type, bool numeric_struct) {
    switch (type) {
        case SQL_SMALLINT: case SQL_C_SSHORT: ResetTo<kShortKind>(cell); break;
        case SQL_C_USHORT: ResetTo<kUShortKind>(cell); break;
        case SQL_INTEGER: case SQL_C_SLONG: ResetTo<kIntKind>(cell); break;
        case SQL_C_ULONG: ResetTo<kUIntKind>(cell); break;
        case SQL_REAL: ResetTo<kFloatKind>(cell); break;
        case SQL_FLOAT: case SQL_DOUBLE: ResetTo<kDoubleKind>(cell); break;
        case SQL_C_UTINYINT: ResetTo<kUCharKind>(cell); break;
        case SQL_TINYINT: case SQL_C_STINYINT: ResetTo<kSCharKind>(cell); break;
        case SQL_BIGINT: case SQL_C_SBIGINT: ResetTo<kLongKind>(cell); break;
        case SQL_C_UBIGINT: ResetTo<kULongKind>(cell); break;
        case SQL_TIME: case SQL_TYPE_TIME: ResetTo<kTimeKind>(cell); break;
        case SQL_DATE: case SQL_TYPE_DATE: ResetTo<kDateKind>(cell); break;
        case SQL_NUMERIC: case SQL_DECIMAL:
            if (numeric_struct) {
                ResetTo<kNumericStructKind>(cell);
            } else {
                ResetTo<kNumericTextKind>(cell);
            }
            break;
        case SQL_TIMESTAMP: case SQL_TYPE_TIMESTAMP: ResetTo<kTimestampKind>(cell); break;
        case SQL_BIT: ResetTo<kBooleanKind>(cell); break;
        case SQL_BINARY: case SQL_VARBINARY: ResetTo<kBinaryKind>(cell); break;
        case SQL_GUID: ResetTo<kGuidKind>(cell); break;
        case SQL_INTERVAL_YEAR_TO_MONTH: ResetInterval(cell, SQL_IS_YEAR_TO_MONTH); break;
        case SQL_INTERVAL_DAY_TO_SECOND: ResetInterval(cell, SQL_IS_DAY_TO_SECOND); break;
        default: ResetTo<kStringKind>(cell); break;
    }
}
