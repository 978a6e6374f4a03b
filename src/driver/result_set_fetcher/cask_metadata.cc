/*
 * Decodes the bytes of a metadata object into a result page that has columns but no rows. A
 * string_view serves as the cursor: the read helpers check the remaining size, read at the front
 * and remove what they read, so the order of the calls is the order of the bytes. A column record
 * is first cut out by its length and then parsed in a view of its own, so a bad field cannot run
 * into the next record.
 */
#include "result_set_fetcher/cask_metadata.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <tav/quarry/model/result_set.h>
#include <tav/quarry/model/result_set_metadata.h>

#include "logger.h"
#include "sql_exception.h"

namespace {

using Tav::Quarry::Model::ColumnInfo;
using Tav::Quarry::Model::ColumnNullable;

// A length byte, read as a signed value (128 and more are negative, and fail
// the size check that follows).
int LengthByte(std::string_view& rest) {
    CheckStringSizeAndThrow(rest, 1);
    const int length = static_cast<signed char>(rest.front());
    rest.remove_prefix(1);
    return length;
}

// Length 0 is valid and gives an empty string. The result is a copy, so it does not depend on the
// content buffer.
std::string ReadText(std::string_view& rest) {
    const int length = LengthByte(rest);
    CheckStringSizeAndThrow(rest, length);
    std::string text(rest.substr(0, static_cast<size_t>(length)));
    rest.remove_prefix(static_cast<size_t>(length));
    return text;
}

unsigned char ReadByte(std::string_view& rest) {
    CheckStringSizeAndThrow(rest, 1);
    const unsigned char value = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    return value;
}

}  // namespace

void CheckStringSizeAndThrow(std::string_view& rest, int needed) {
    // Callers cast the same length to size_t right after this check, so a negative value must not
    // get past it. Nothing is removed from the view here.
    if (needed < 0 || rest.size() < static_cast<size_t>(needed)) {
        THROW_SQL_EXCEPTION("Not enough space!", "HY000", SQL_ERROR);
    }
}

uint32_t ReadVarIntValue(std::string_view& rest) {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        const unsigned char byte = ReadByte(rest);
        // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The fifth
        // byte reaches bits 28 to 34, hence the 64-bit sum and the mask on return; bytes six to
        // ten are read but add nothing.
        if (i < 5) value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) break;
    }
    return static_cast<uint32_t>(value & 0xFFFFFFFFu);
}

// Fields may come in any order and none is required; an empty record leaves the column as it was
// passed in.
void ParseColumnInfo(std::string_view record, ColumnInfo& column) {
    while (!record.empty()) {
        const std::string_view atTag = record;
        const char tag = record.front();
        record.remove_prefix(1);
        switch (static_cast<unsigned char>(tag)) {
            case 0x0A: column.SetCatalogName(ReadText(record)); break;
            case 0x22: column.SetName(ReadText(record)); break;
            case 0x2A: column.SetLabel(ReadText(record)); break;
            case 0x32: column.SetType(ReadText(record)); break;
            case 0x38: column.SetPrecision(static_cast<int32_t>(ReadVarIntValue(record))); break;
            case 0x40: column.SetScale(static_cast<int32_t>(ReadVarIntValue(record))); break;
            case 0x48: {
                const unsigned char value = ReadByte(record);
                // The range is checked before the cast, so a byte of 7 becomes UNKNOWN instead of
                // an enum value outside the list.
                column.SetNullable(value <= 2 ? static_cast<ColumnNullable>(value) : ColumnNullable::UNKNOWN);
                break;
            }
            case 0x50: column.SetCaseSensitive(ReadByte(record) != 0); break;
            default:
                LOG_TRACE("Couldn't parse field:", std::string(atTag.substr(1)));
                throw std::runtime_error("Unknown type: " +
                                         std::to_string(static_cast<int>(static_cast<signed char>(tag))));
        }
    }
}

// For example 0A 01 78 22 03 22 01 61: the first three bytes are the skipped leading field, 22 03
// opens a record of three bytes, and in it 22 01 61 sets Name to "a".
CaskMetadataOutcome ConstrutMetadataFromCaskFile(const std::string& content) {
    std::string_view rest(content);
    CheckStringSizeAndThrow(rest, 2);
    // The leading tag is not compared with anything; only the length after it matters.
    rest.remove_prefix(1);
    const int leading = LengthByte(rest);
    CheckStringSizeAndThrow(rest, leading);
    rest.remove_prefix(static_cast<size_t>(leading));

    std::vector<ColumnInfo> columns;
    while (!rest.empty()) {
        // A record needs a tag and a length, so a single byte left at the end fails here before
        // its tag is looked at.
        CheckStringSizeAndThrow(rest, 2);
        if (static_cast<unsigned char>(rest.front()) != 0x22) throw std::runtime_error("Failed to parse the string.");
        rest.remove_prefix(1);
        const int length = LengthByte(rest);
        CheckStringSizeAndThrow(rest, length);
        columns.emplace_back();
        ParseColumnInfo(rest.substr(0, static_cast<size_t>(length)), columns.back());
        rest.remove_prefix(static_cast<size_t>(length));
    }

    Tav::Quarry::Model::ResultSetMetadata metadata;
    metadata.SetColumnInfo(std::move(columns));
    Tav::Quarry::Model::ResultSet resultSet;
    resultSet.SetResultSetMetadata(std::move(metadata));
    Tav::Quarry::Model::GetQueryResultsResult result;
    result.SetUpdateCount(0);
    result.SetResultSet(std::move(resultSet));
    return CaskMetadataOutcome(std::move(result));
}
