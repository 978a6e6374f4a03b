/*
 * Stores what an ODBC descriptor holds, a header plus a list of numbered records, and answers the
 * descriptor calls on it. A field request takes the descriptor mutex, is sorted into header or
 * record field, is checked against the refusals for the descriptor's kind (ARD, APD, IRD or IPD),
 * and then reads or writes an attribute. Records are created on demand by GetRecord, which also
 * raises COUNT, so reads compare the record number with COUNT first. The two SetupIrd methods fill
 * the records from a result's columns and mark the descriptor populated, which IRD field reads
 * require. The NoLock helpers and the private field methods rely on the caller holding the
 * descriptor mutex; header and record mutexes are taken inside it.
 */
#include "odbc_handles/descriptor_handle.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <iterator>

#include "connection_settings.h"
#include "driver.h"
#include "driver_constants.h"
#include "logger.h"
#include "metadata_fetcher/metadata_fetcher.h"
#include "metadata_fetcher/metadata_utils.h"
#include "odbc_handles/connection_handle.h"
#include "string_converter.h"
#include "sql_states.h"

namespace {

// Each message is paired with the SQLSTATE constant that follows it; the two are thrown together.
const char* const INVALID_FIELD_MESSAGE = "Invalid descriptor field identifier";
const char* const INVALID_FIELD_CODE = "HY091";
const char* const IRD_MODIFY_MESSAGE = "Cannot modify an implementation row descriptor";
const char* const IRD_MODIFY_CODE = "HY016";
const char* const NOT_PREPARED_MESSAGE = "Associated statement is not prepared";
const char* const NOT_PREPARED_CODE = "HY007";

// The fields each kind of descriptor refuses. Constant arrays, trivially
// destructible: a call still running while the process exits reads them
// (driver.h, "Process exit").

constexpr int32_t ARD_UNSUPPORTED_GET_HEAD_FIELDS[] = {SQL_DESC_ROWS_PROCESSED_PTR};
// The ARD lists also serve APDs and descriptors no statement has adopted yet, because those kinds
// fall into the default branch of the switches that use them.
constexpr int32_t ARD_UNSUPPORTED_SET_HEAD_FIELDS[] = {SQL_DESC_ALLOC_TYPE, SQL_DESC_ROWS_PROCESSED_PTR};
// Used for reading and for writing alike: these fields describe a result column or a parameter,
// not an application buffer.
constexpr int32_t ARD_UNSUPPORTED_REC_FIELDS[] = {
    SQL_DESC_AUTO_UNIQUE_VALUE, SQL_DESC_BASE_COLUMN_NAME, SQL_DESC_BASE_TABLE_NAME,  SQL_DESC_CASE_SENSITIVE,
    SQL_DESC_CATALOG_NAME,      SQL_DESC_DISPLAY_SIZE,     SQL_DESC_FIXED_PREC_SCALE, SQL_DESC_LABEL,
    SQL_DESC_LITERAL_PREFIX,    SQL_DESC_LITERAL_SUFFIX,   SQL_DESC_LOCAL_TYPE_NAME,  SQL_DESC_NAME,
    SQL_DESC_NULLABLE,          SQL_DESC_PARAMETER_TYPE,   SQL_DESC_ROWVER,           SQL_DESC_SCHEMA_NAME,
    SQL_DESC_SEARCHABLE,        SQL_DESC_TABLE_NAME,       SQL_DESC_TYPE_NAME,        SQL_DESC_UNNAMED,
    SQL_DESC_UNSIGNED,          SQL_DESC_UPDATABLE};
// GetHeaderField applies this list to an IRD as well as to an IPD.
constexpr int32_t IPD_UNSUPPORTED_GET_HEAD_FIELDS[] = {SQL_DESC_ARRAY_SIZE, SQL_DESC_BIND_TYPE,
                                                       SQL_DESC_BIND_OFFSET_PTR};
constexpr int32_t IPD_UNSUPPORTED_SET_HEAD_FIELDS[] = {SQL_DESC_ALLOC_TYPE, SQL_DESC_ARRAY_SIZE,
                                                       SQL_DESC_BIND_OFFSET_PTR, SQL_DESC_BIND_TYPE};
// Differs from the list for writing in both directions. SQL_DESC_DATA_PTR cannot be read from an
// IPD but may be set, since setting it asks for a consistency check; fields such as
// SQL_DESC_NULLABLE and SQL_DESC_TYPE_NAME can be read but not set.
constexpr int32_t IPD_UNSUPPORTED_GET_REC_FIELDS[] = {
    SQL_DESC_AUTO_UNIQUE_VALUE, SQL_DESC_BASE_COLUMN_NAME, SQL_DESC_CATALOG_NAME,     SQL_DESC_BASE_TABLE_NAME,
    SQL_DESC_DATA_PTR,          SQL_DESC_DISPLAY_SIZE,     SQL_DESC_INDICATOR_PTR,    SQL_DESC_LABEL,
    SQL_DESC_LITERAL_PREFIX,    SQL_DESC_LITERAL_SUFFIX,   SQL_DESC_OCTET_LENGTH_PTR, SQL_DESC_SCHEMA_NAME,
    SQL_DESC_SEARCHABLE,        SQL_DESC_TABLE_NAME,       SQL_DESC_UPDATABLE};
constexpr int32_t IPD_UNSUPPORTED_SET_REC_FIELDS[] = {
    SQL_DESC_AUTO_UNIQUE_VALUE, SQL_DESC_BASE_COLUMN_NAME, SQL_DESC_BASE_TABLE_NAME, SQL_DESC_CATALOG_NAME,
    SQL_DESC_DISPLAY_SIZE,      SQL_DESC_INDICATOR_PTR,    SQL_DESC_LABEL,           SQL_DESC_LITERAL_PREFIX,
    SQL_DESC_LITERAL_SUFFIX,    SQL_DESC_OCTET_LENGTH_PTR, SQL_DESC_SCHEMA_NAME,     SQL_DESC_SEARCHABLE,
    SQL_DESC_TABLE_NAME,        SQL_DESC_UPDATABLE,        SQL_DESC_CASE_SENSITIVE,  SQL_DESC_FIXED_PREC_SCALE,
    SQL_DESC_LOCAL_TYPE_NAME,   SQL_DESC_NULLABLE,         SQL_DESC_ROWVER,          SQL_DESC_TYPE_NAME,
    SQL_DESC_UNSIGNED};
constexpr int32_t IRD_UNSUPPORTED_GET_REC_FIELDS[] = {SQL_DESC_PARAMETER_TYPE, SQL_DESC_OCTET_LENGTH_PTR,
                                                      SQL_DESC_DATA_PTR, SQL_DESC_INDICATOR_PTR};
// There is no matching list of record fields because SetRecordField refuses every write to an IRD
// record. The array status and rows-processed pointers are absent here, so an application can
// still set those two on an IRD.
constexpr int32_t IRD_UNSUPPORTED_SET_HEAD_FIELDS[] = {SQL_DESC_ALLOC_TYPE, SQL_DESC_ARRAY_SIZE,
                                                       SQL_DESC_BIND_OFFSET_PTR, SQL_DESC_BIND_TYPE, SQL_DESC_COUNT};

// N is deduced from the array, so a list can grow without a separate length to update. The ird
// flag only selects the error: true reports HY016, an attempt to modify an IRD, and false reports
// HY091, a field this kind of descriptor does not have.
template <size_t N>
void ThrowOnUnsupportedField(const int32_t (&set)[N], int id, bool ird) {
    if (std::find(std::begin(set), std::end(set), id) == std::end(set)) return;
    LOG_TRACE("Unsupported field:", id);
    if (ird) THROW_SQL_EXCEPTION(IRD_MODIFY_MESSAGE, IRD_MODIFY_CODE, SQL_ERROR);
    THROW_SQL_EXCEPTION(INVALID_FIELD_MESSAGE, INVALID_FIELD_CODE, SQL_ERROR);
}

// Identifier 0 counts as a header field: GetHeaderField reads it as SQL_DESC_COUNT on an IRD,
// while SetHeaderField lets it fall through to HY091.
bool IsHeaderField(int id) {
    switch (id) {
        case 0:
        case SQL_DESC_ARRAY_SIZE:
        case SQL_DESC_ARRAY_STATUS_PTR:
        case SQL_DESC_BIND_OFFSET_PTR:
        case SQL_DESC_BIND_TYPE:
        case SQL_DESC_ROWS_PROCESSED_PTR:
        case SQL_DESC_COUNT:
        case SQL_DESC_ALLOC_TYPE: return true;
        default: return false;
    }
}

bool IsDateTimeVerbose(short t) {
    return GetVerboseType(t) == SQL_DATETIME;
}

// The ODBC interval codes are contiguous, from 101 (year) to 113 (minute to second), so a range
// test is enough. ConsistencyCheck relies on the same layout when it subtracts 100.
bool IsIntervalCode(short t) {
    return t >= SQL_INTERVAL_YEAR && t <= SQL_INTERVAL_MINUTE_TO_SECOND;
}

// Every SQL type and C type code that a record may describe.
bool IsKnownTypeCode(short t) {
    static constexpr short known[] = {
        SQL_CHAR,          SQL_NUMERIC,        SQL_DECIMAL,   SQL_INTEGER,     SQL_SMALLINT,  SQL_FLOAT,
        SQL_REAL,          SQL_DOUBLE,         SQL_VARCHAR,   SQL_LONGVARCHAR, SQL_BINARY,    SQL_VARBINARY,
        SQL_LONGVARBINARY, SQL_BIGINT,         SQL_TINYINT,   SQL_BIT,         SQL_WCHAR,     SQL_WVARCHAR,
        SQL_WLONGVARCHAR,  SQL_GUID,           SQL_DATE,      SQL_TIME,        SQL_TIMESTAMP, SQL_TYPE_DATE,
        SQL_TYPE_TIME,     SQL_TYPE_TIMESTAMP, SQL_C_SSHORT,  SQL_C_SLONG,     SQL_C_USHORT,  SQL_C_ULONG,
        SQL_C_SBIGINT,     SQL_C_STINYINT,     SQL_C_UBIGINT, SQL_C_UTINYINT};
    return std::find(std::begin(known), std::end(known), t) != std::end(known) || IsIntervalCode(t);
}

// ODBC passes integer field values inside the pointer argument itself. The value goes through
// uintptr_t and is then cut to the width of T, so 65537 read as a 16-bit short becomes 1.
template <typename T>
T LowBits(SQLPOINTER value) {
    return static_cast<T>(reinterpret_cast<uintptr_t>(value));
}

}  // namespace

// Zero is the one size refused here. Callers run this before they store or adopt anything, so a
// refusal leaves the descriptor as it was.
void CheckRowSetSize(uint64_t size) {
    if (size == 0) THROW_SQL_EXCEPTION(INVALID_ATTRIBUTE_VALUE_MESSAGE_, INVALID_ATTRIBUTE_VALUE_CODE_, SQL_ERROR);
}

// ---------------------------------------------------------------------------
// Header and records

void DescriptorHeader::SetDefaultValues() {
    // The casts choose the C++ type each value is stored with, and readers ask for that same type:
    // GetCountNoLock reads COUNT as short and ArraySize reads the array size as unsigned long.
    // Change a type here only together with its readers.
    SetAttribute(SQL_DESC_ALLOC_TYPE, static_cast<short>(SQL_DESC_ALLOC_AUTO));
    SetAttribute(SQL_DESC_COUNT, static_cast<short>(0));
    SetAttribute(SQL_DESC_BIND_TYPE, static_cast<unsigned int>(SQL_BIND_BY_COLUMN));
    // One row, so a descriptor whose size was never set passes the check in AdoptAsArd.
    SetAttribute(SQL_DESC_ARRAY_SIZE, static_cast<unsigned long>(1));
    SetAttribute(SQL_DESC_ROWS_PROCESSED_PTR, static_cast<void*>(nullptr));
    SetAttribute(SQL_DESC_ARRAY_STATUS_PTR, static_cast<void*>(nullptr));
    SetAttribute(SQL_DESC_BIND_OFFSET_PTR, static_cast<void*>(nullptr));
}

DescriptorRecord::DescriptorRecord() {
    SetDefaultValues();
}

// The three flags need load() because atomics cannot be copied. They are read one after another
// and apart from the attributes, so the copy is a single consistent state only if nobody writes to
// the source meanwhile; CopyDescriptor holds the source descriptor's mutex for this.
DescriptorRecord::DescriptorRecord(const DescriptorRecord& other)
    : OdbcAttributes(other),
      bound(other.bound.load()),
      intervalPrecisionSet(other.intervalPrecisionSet.load()),
      precisionSet(other.precisionSet.load()) {}

// Overwrites the record in place, so references and pointers to it stay valid. CopyDescriptor
// depends on that for records another thread may be reading.
DescriptorRecord& DescriptorRecord::operator=(const DescriptorRecord& other) {
    OdbcAttributes::operator=(other);
    bound = other.bound.load();
    intervalPrecisionSet = other.intervalPrecisionSet.load();
    precisionSet = other.precisionSet.load();
    return *this;
}

void DescriptorRecord::SetDefaultValues() {
    // A void* variable rather than a bare nullptr, so that the attributes are stored as void*, the
    // type GetPointer asks for.
    void* const null = nullptr;
    SetAttribute(SQL_DESC_DATA_PTR, null);
    SetAttribute(SQL_DESC_INDICATOR_PTR, null);
    SetAttribute(SQL_DESC_OCTET_LENGTH_PTR, null);
    SetAttribute(SQL_DESC_DATETIME_INTERVAL_CODE, static_cast<short>(0));
    for (int id : {SQL_DESC_NAME, SQL_DESC_BASE_TABLE_NAME, SQL_DESC_CATALOG_NAME, SQL_DESC_SCHEMA_NAME,
                   SQL_DESC_TABLE_NAME, SQL_DESC_LITERAL_PREFIX, SQL_DESC_LITERAL_SUFFIX, SQL_DESC_TYPE_NAME}) {
        SetAttribute(id, std::string());
    }
    SetAttribute(SQL_DESC_LENGTH, static_cast<unsigned long>(0));
    SetAttribute(SQL_DESC_DISPLAY_SIZE, static_cast<long>(0));
    SetAttribute(SQL_DESC_OCTET_LENGTH, static_cast<long>(0));
    SetAttribute(SQL_DESC_CASE_SENSITIVE, 0);
    SetAttribute(SQL_DESC_NUM_PREC_RADIX, 0);
    SetAttribute(SQL_DESC_AUTO_UNIQUE_VALUE, 0);
    SetAttribute(SQL_DESC_DATETIME_INTERVAL_PRECISION, 2);
    // SQL_C_DEFAULT in both TYPE and CONCISE_TYPE marks a record whose type has not been set.
    // ConsistencyCheck accepts that pair, and SetRecordField refuses to check an IPD record whose
    // TYPE still has this value.
    SetAttribute(SQL_DESC_TYPE, static_cast<short>(SQL_C_DEFAULT));
    SetAttribute(SQL_DESC_CONCISE_TYPE, static_cast<short>(SQL_C_DEFAULT));
    SetAttribute(SQL_DESC_SCALE, static_cast<short>(0));
    SetAttribute(SQL_DESC_PRECISION, static_cast<short>(38));
    for (int id : {SQL_DESC_SEARCHABLE, SQL_DESC_UNNAMED, SQL_DESC_UNSIGNED, SQL_DESC_UPDATABLE,
                   SQL_DESC_FIXED_PREC_SCALE, SQL_DESC_NULLABLE}) {
        SetAttribute(id, static_cast<short>(0));
    }
    SetAttribute(SQL_DESC_PARAMETER_TYPE, static_cast<short>(SQL_PARAM_INPUT));
    // The two Set flags tell a value the application gave from a default. The 38 stored above as
    // precision is such a default, so precisionSet has to be false with it.
    bound = false;
    intervalPrecisionSet = false;
    precisionSet = false;
}

// Describes the record by an SQL type, as an IPD needs, and derives the remaining type-dependent
// fields from it. Whatever length, precision, scale or data pointer was set before is replaced, so
// callers must set the type first and the details afterwards.
void DescriptorRecord::SetSqlDescType(short t) {
    short concise = t;
    // Turns the older date and time codes into the ODBC 3 concise codes, which lie 82 higher:
    // SQL_DATE 9 becomes SQL_TYPE_DATE 91, SQL_TIME 10 becomes 92 and SQL_TIMESTAMP 11 becomes 93.
    // The helper calls below still receive the code as it was passed in.
    if (t == SQL_DATE || t == SQL_TIME || t == SQL_TIMESTAMP) concise = static_cast<short>(t + 82);
    int radix = 0;
    // The radix says how precision is counted: in bits for approximate numbers, in decimal digits
    // for exact ones. Types without a numeric precision keep 0.
    switch (t) {
        case SQL_FLOAT:
        case SQL_REAL:
        case SQL_DOUBLE: radix = 2; break;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_BIGINT:
        case SQL_TINYINT: radix = 10; break;
        default: break;
    }
    SetAttribute(SQL_DESC_TYPE, GetVerboseType(t));
    SetAttribute(SQL_DESC_CONCISE_TYPE, concise);
    SetAttribute(SQL_DESC_DATETIME_INTERVAL_CODE, static_cast<short>(GetDateTimeSubCode(t)));
    SetAttribute(SQL_DESC_LENGTH, static_cast<unsigned long>(static_cast<long>(GetSqlTypeDescLength(t))));
    SetAttribute(SQL_DESC_NUM_PREC_RADIX, radix);
    SetAttribute(SQL_DESC_OCTET_LENGTH, static_cast<long>(GetSqlTypeOctetLength(t)));
    SetAttribute(SQL_DESC_PRECISION, static_cast<short>(GetSqlTypeDescPrecision(t)));
    // The precision just stored is the type's default, so an earlier precision from the
    // application no longer counts as set.
    precisionSet = false;
    SetAttribute(SQL_DESC_SCALE, static_cast<short>(GetSqlTypeDescScale(t)));
    // A new type unbinds the data pointer, since the old buffer was described by the old type. The
    // application has to set SQL_DESC_DATA_PTR again after a type change.
    SetAttribute(SQL_DESC_DATA_PTR, static_cast<void*>(nullptr));
}

// The counterpart of SetSqlDescType for application buffers, described by a C type. The concise
// type is kept exactly as given, without the shift of the older date codes, and octet length and
// scale start at 0 instead of coming from the type.
void DescriptorRecord::SetCDescType(short t) {
    int radix = 0;
    if (t == SQL_C_NUMERIC) radix = 10;
    if (t == SQL_C_FLOAT || t == SQL_C_DOUBLE) radix = 2;
    SetAttribute(SQL_DESC_TYPE, GetVerboseType(t));
    SetAttribute(SQL_DESC_CONCISE_TYPE, t);
    SetAttribute(SQL_DESC_DATETIME_INTERVAL_CODE, static_cast<short>(GetDateTimeSubCode(t)));
    SetAttribute(SQL_DESC_LENGTH, static_cast<unsigned long>(static_cast<long>(GetCtypeDescLengthDefault(t))));
    SetAttribute(SQL_DESC_NUM_PREC_RADIX, radix);
    SetAttribute(SQL_DESC_OCTET_LENGTH, static_cast<long>(0));
    SetAttribute(SQL_DESC_PRECISION, static_cast<short>(GetCtypeDescPrecision(t)));
    precisionSet = false;
    SetAttribute(SQL_DESC_SCALE, static_cast<short>(0));
    SetAttribute(SQL_DESC_DATA_PTR, static_cast<void*>(nullptr));
}

// ODBC rules: a plain type has TYPE equal to CONCISE_TYPE; a date, time or
// timestamp has TYPE SQL_DATETIME (or its own code) and the matching interval
// code; an interval has TYPE SQL_INTERVAL (or its own code) and the matching
// interval code.
int DescriptorRecord::ConsistencyCheck() {
    // The lock keeps the three fields from changing between the reads, so they are judged as one
    // state. The result is 0 or -1, and callers cast it straight to SQLRETURN, where these are
    // SQL_SUCCESS and SQL_ERROR.
    std::lock_guard<std::mutex> lock(GetMutex());
    const short t = GetInternalAttribute<short>(SQL_DESC_TYPE);
    const short c = GetInternalAttribute<short>(SQL_DESC_CONCISE_TYPE);
    const short i = GetInternalAttribute<short>(SQL_DESC_DATETIME_INTERVAL_CODE);
    if (t == SQL_C_DEFAULT && c == SQL_C_DEFAULT) return 0;
    // Taken from the concise type; 0 means the concise type has no date or time subcode to compare
    // with.
    const short expected = GetDateTimeSubCode(c);
    if (t == SQL_DATETIME && expected != 0) return i == expected ? 0 : -1;
    // An interval's code is its concise type less 100: SQL_INTERVAL_DAY is 103, so with TYPE
    // SQL_INTERVAL the interval code must be 3.
    if (t == SQL_INTERVAL && IsIntervalCode(c)) return i == c - 100 ? 0 : -1;
    // From here on TYPE has to repeat the concise type. A pair that agrees is still refused when
    // the code is not one the driver knows.
    if (t != c || !IsKnownTypeCode(c)) return -1;
    // Reached when a date or time type stands in TYPE under its own concise code. It needs the
    // matching subcode just as it would under SQL_DATETIME.
    if (expected != 0) return i == expected ? 0 : -1;
    return 0;
}

// Lets a caller test a pointer field without handling errors: an attribute that cannot be read as
// a pointer gives null, the same as an unbound one. DecreaseDescCount uses it to look for bound
// records.
void* DescriptorRecord::GetPointer(int id) const {
    std::lock_guard<std::mutex> lock(GetMutex());
    try {
        return GetInternalAttribute<void*>(id);
    } catch (const SqlException&) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Lifetime

Descriptor::Descriptor(Connection& connection, ConnectionSettings& settings, DescriptorAllocation allocation)
    : connection_(connection),
      settings_(settings),
      implicit_(allocation == DescriptorAllocation::Implicit),
      owners_(implicit_ ? 2 : 1) {
    // An implicit descriptor starts with two owners, the connection's table and its statement, and
    // an explicit one with the table alone. Registration comes last in this body, so that the
    // handle cannot be looked up before its header has its default values.
    header_.CountChangesIn(&changes_);
    header_.SetDefaultValues();
    Driver::instance().RegisterHandle(*this);
}

// Nothing may leave a destructor as an exception, so a failure to lock or unregister is only
// logged.
Descriptor::~Descriptor() {
    try {
        std::lock_guard<HandleLock> lock(mutex_);
        Driver::instance().UnregisterHandle(*this);
        LOG_INFO("Descriptor handle successfully unregistered and destroyed");
    } catch (const std::exception& e) {
        LOG_ERROR("Exception occurred during descriptor destruction: ", e.what());
    } catch (...) {
        LOG_ERROR("Unknown exception occurred during descriptor destruction");
    }
}

// Gives up the application's hold on the descriptor through the connection's table. The answer
// decides nothing but the log text; no error reaches the caller from any of the three outcomes.
void Descriptor::DeallocateSelf() {
    // A released descriptor may be destroyed once the connection answers:
    // only the answer is read after it.
    switch (connection_.deallocateDescriptor(GetHandle())) {
        case TableRelease::Released: LOG_INFO("Descriptor handle released"); break;
        case TableRelease::OtherOwnerHolds:
            LOG_INFO(
                "Descriptor handle: the application's reference dropped; the descriptor is kept, and in use, by its "
                "statement until the statement is freed");
            break;
        // The table had already let the descriptor go, so this call changes nothing. The
        // connection logs nothing in this case, which is why the warning is written here.
        case TableRelease::NotHeld:
            LOG_WARN("Attempted to deallocate non-existent descriptor handle");
            LOG_INFO("Descriptor handle no longer held by its connection (freed before): nothing deallocated");
            break;
    }
}

void Descriptor::SetAsArdDescriptor() {
    std::lock_guard<HandleLock> lock(mutex_);
    kind_ = kArdKind;
    // A statement goes back to its own ARD without a check (SQL_ATTR_APP_ROW_DESC
    // of a null handle), so its statement holds it for the statement's whole
    // life: one holder, never released.
    ardUses_.fetch_add(1, std::memory_order_acq_rel);
}
// Leaves ardUses_ alone. If another statement still uses this descriptor as its ARD, an array size
// of 0 stays forbidden although the kind now says APD.
void Descriptor::SetAsApdDescriptor() {
    std::lock_guard<HandleLock> lock(mutex_);
    kind_ = kApdKind;
}
// From here on header writes are restricted, record writes are refused, and field reads of COUNT
// and of records answer HY007 until the descriptor is populated.
void Descriptor::SetAsIrdDescriptor() {
    std::lock_guard<HandleLock> lock(mutex_);
    kind_ = kIrdKind;
}
// This kind makes SetRecordField read type codes as SQL types instead of C types.
void Descriptor::SetAsIpdDescriptor() {
    std::lock_guard<HandleLock> lock(mutex_);
    kind_ = kIpdKind;
}

// The size is checked before anything changes, so a refused adoption leaves kind and count as they
// were. The check can fail for a descriptor that served only as an APD, where a size of 0 may be
// stored. Every adoption adds one use, including a repeated one.
void Descriptor::AdoptAsArd() {
    std::lock_guard<HandleLock> lock(mutex_);
    CheckRowSetSize(ArraySize());
    kind_ = kArdKind;
    ardUses_.fetch_add(1, std::memory_order_acq_rel);
}

int Descriptor::GetKind() {
    std::lock_guard<HandleLock> lock(mutex_);
    return kind_;
}

// A descriptor that no statement has adopted yet is an application
// descriptor: it follows the ARD rules, so that it can be filled before use.
int Descriptor::EffectiveKind() const {
    // The stored kind stays unassigned. HoldsRowSetSize looks at the stored kind, not at this
    // answer.
    return kind_ == kUnassignedKind ? kArdKind : kind_;
}

// The kind names only the statement attribute that last named this
// descriptor: one explicit descriptor may be one statement's ARD and another's
// APD, in either order, so the holders decide, never the kind. Only a
// descriptor that no statement has adopted yet is told by its kind: it follows
// the ARD rules until then.
bool Descriptor::HoldsRowSetSize() const {
    // For example, a descriptor adopted as an ARD by one statement and then named an APD by
    // another has the APD kind but ardUses_ 1, so 0 is refused; with ardUses_ 0 the same kind
    // accepts 0.
    return kind_ == kUnassignedKind || ardUses_.load(std::memory_order_acquire) > 0;
}

void Descriptor::SetArraySize(uint64_t size) {
    std::lock_guard<HandleLock> lock(mutex_);
    SetArraySizeNoLock(size);
}

// The caller holds mutex_. SetHeaderField comes here directly because SetDescField has already
// locked the descriptor.
void Descriptor::SetArraySizeNoLock(uint64_t size) {
    if (HoldsRowSetSize()) CheckRowSetSize(size);
    header_.SetAttribute(SQL_DESC_ARRAY_SIZE, static_cast<unsigned long>(size));
}

// Takes the header's mutex only. AdoptAsArd and CopyDescriptor call it with mutex_ held, which
// sets the order: descriptor mutex first, header mutex second.
unsigned long Descriptor::ArraySize() const {
    std::lock_guard<std::mutex> lock(header_.GetMutex());
    return header_.GetInternalAttribute<unsigned long>(SQL_DESC_ARRAY_SIZE);
}

bool Descriptor::IsPopulated() {
    std::lock_guard<HandleLock> lock(mutex_);
    return populated_;
}

// Populated means that the records describe a result. A result with no columns is populated too,
// which is how GetHeaderField tells it from a statement that is not prepared.
void Descriptor::SetPopulated(bool populated) {
    std::lock_guard<HandleLock> lock(mutex_);
    populated_ = populated;
}

// ---------------------------------------------------------------------------
// Record list

short Descriptor::GetCountNoLock() {
    // NoLock refers to the descriptor mutex, which the caller holds; the header's own mutex is
    // still taken here.
    std::lock_guard<std::mutex> lock(header_.GetMutex());
    return header_.GetInternalAttribute<short>(SQL_DESC_COUNT);
}

// Changes the number alone. Records above the new count stay in the list with their contents
// unless the caller resets them, as UnbindRecords does.
void Descriptor::SetCountNoLock(short count) {
    header_.SetAttribute(SQL_DESC_COUNT, count);
}

// Returns the record with this number and creates whatever is missing up to it. The number is the
// index in records_, so slot 0 exists beside the numbered columns: asking an empty list for record
// 3 creates records 0 to 3 and sets COUNT to 3. COUNT is raised here but not lowered. A caller
// that merely reads must compare with COUNT first, or the read itself would extend the descriptor.
DescriptorRecord& Descriptor::GetRecord(uint64_t number) {
    // COUNT numbers records with a signed 16-bit value (column and parameter
    // numbers arrive as unsigned 16-bit ones).
    if (number > static_cast<uint64_t>(INT16_MAX)) {
        THROW_SQL_EXCEPTION(INVALID_INDEX_MESSAGE_, INVALID_INDEX_CODE_, SQL_ERROR);
    }
    while (records_.size() <= number) records_.push_back(NewRecord());
    const short count = GetCountNoLock();
    if (static_cast<int64_t>(number) > count) SetCountNoLock(static_cast<short>(number));
    // The list holds pointers, so this reference stays valid when the vector grows. It ends when
    // ResetRecords clears the list.
    return *records_[number];
}

// Makes a record for this descriptor, with default values or as a copy of copyOf. The caller still
// has to put it in the list.
std::unique_ptr<DescriptorRecord> Descriptor::NewRecord(const DescriptorRecord* copyOf) {
    auto record =
        copyOf != nullptr ? std::make_unique<DescriptorRecord>(*copyOf) : std::make_unique<DescriptorRecord>();
    // copyOf may belong to another descriptor, so the counter is set explicitly to the one of the
    // descriptor that will own the record.
    record->CountChangesIn(&changes_);
    // The arrival of a record counts as a change by itself, even if no field is written to it
    // afterwards.
    changes_.fetch_add(1, std::memory_order_release);
    return record;
}

// The lock ends on return while the reference lives on, so it does not protect what the caller
// then does with the record.
DescriptorRecord& Descriptor::GetDescriptorRecord(uint64_t number) {
    std::lock_guard<HandleLock> lock(mutex_);
    return GetRecord(number);
}

// Lowers COUNT and puts the records above it back to their defaults. With COUNT 5 and count 2,
// records 3, 4 and 5 are reset and COUNT becomes 2. The records are kept for reuse, and record 0
// is left alone even when count is 0. A count at or above the current one does nothing.
void Descriptor::UnbindRecords(int64_t count) {
    const short current = GetCountNoLock();
    if (count >= current) return;
    for (int64_t n = count + 1; n <= current && n < static_cast<int64_t>(records_.size()); ++n) {
        records_[n]->SetDefaultValues();
    }
    SetCountNoLock(static_cast<short>(count));
}

// Shrinking resets records and growing creates them. An equal count also goes through GetRecord,
// which makes sure that the record exists. The count is expected not to be negative;
// SetHeaderField checks that before calling.
void Descriptor::UpdateDescCount(int64_t count) {
    if (count < GetCountNoLock()) {
        UnbindRecords(count);
    } else {
        GetRecord(static_cast<uint64_t>(count));
    }
}

// The result is 0 on every return; a count above 32767 that would grow the list is reported by
// GetRecord as an exception.
short Descriptor::SetDescCount(int64_t count) {
    std::lock_guard<HandleLock> lock(mutex_);
    UpdateDescCount(count);
    return 0;
}

short Descriptor::GetDescCount() {
    std::lock_guard<HandleLock> lock(mutex_);
    return GetCountNoLock();
}

// Lowers COUNT after the highest record has been unbound, to the highest lower record that still
// has a pointer. With COUNT 5, record 2 bound and records 3 and 4 empty, DecreaseDescCount(5) sets
// COUNT to 2; with none bound it becomes 0. Record 5 itself is not examined, and a call for any
// number other than COUNT does nothing.
void Descriptor::DecreaseDescCount(int64_t count) {
    std::lock_guard<HandleLock> lock(mutex_);
    if (GetCountNoLock() != count) return;
    int64_t highest = 0;
    for (int64_t n = std::min<int64_t>(count, static_cast<int64_t>(records_.size())) - 1; n > 0; --n) {
        const DescriptorRecord& record = *records_[n];
        // One pointer of the three is enough: a column can be bound for its length or indicator
        // without a data buffer.
        if (record.GetPointer(SQL_DESC_DATA_PTR) || record.GetPointer(SQL_DESC_OCTET_LENGTH_PTR) ||
            record.GetPointer(SQL_DESC_INDICATOR_PTR)) {
            highest = n;
            break;
        }
    }
    SetCountNoLock(static_cast<short>(highest));
}

// Frees the records, unlike UnbindRecords and CopyDescriptor, so references handed out by
// GetDescriptorRecord end here. The other header fields and the populated mark are kept.
void Descriptor::ResetRecords() {
    std::lock_guard<HandleLock> lock(mutex_);
    records_.clear();
    // Clearing the list writes no record attribute, so the change has to be counted by hand.
    changes_.fetch_add(1, std::memory_order_release);
    SetCountNoLock(0);
}

// ---------------------------------------------------------------------------
// Field requests

bool Descriptor::IsRecordField(short id) {
    // The gaps at 20, 21, 24, 25, 34 and 1001 are header fields, which the callers sort out
    // beforehand. The first range takes in the older SQL_COLUMN_LENGTH, SQL_COLUMN_PRECISION and
    // SQL_COLUMN_SCALE, which GetRecordField translates. An identifier outside the ranges, such as
    // 7, ends in HY091.
    if (id >= 2 && id <= 6) return true;
    if (id >= 8 && id <= 18) return true;
    if (id == 22 || id == 23 || id == 32 || id == 33 || id == 35) return true;
    if (id >= 26 && id <= 29) return true;
    return id >= 1002 && id <= 1013;
}

SQLRETURN Descriptor::GetDescField(GetDescFieldRequest& request) {
    std::lock_guard<HandleLock> lock(mutex_);
    if (request.recordNumber < 0) THROW_SQL_EXCEPTION(INVALID_INDEX_MESSAGE_, INVALID_INDEX_CODE_, SQL_ERROR);
    // Header fields are tried first and do not use the record number, though a negative one has
    // been refused by then.
    if (IsHeaderField(request.fieldIdentifier)) return GetHeaderField(request);
    if (IsRecordField(request.fieldIdentifier)) return GetRecordField(request);
    THROW_SQL_EXCEPTION(INVALID_FIELD_MESSAGE, INVALID_FIELD_CODE, SQL_ERROR);
}

SQLRETURN Descriptor::SetDescField(SetDescFieldRequest& request) {
    // Held until the field is written and checked, so another request on this descriptor cannot
    // come between the refusals and the change.
    std::lock_guard<HandleLock> lock(mutex_);
    if (request.recordNumber < 0) THROW_SQL_EXCEPTION(INVALID_INDEX_MESSAGE_, INVALID_INDEX_CODE_, SQL_ERROR);
    if (IsHeaderField(request.fieldIdentifier)) return SetHeaderField(request);
    if (IsRecordField(request.fieldIdentifier)) return SetRecordField(request);
    THROW_SQL_EXCEPTION(INVALID_FIELD_MESSAGE, INVALID_FIELD_CODE, SQL_ERROR);
}

void Descriptor::CopyHeaderEntry(GetDescFieldRequest& request, int id) {
    request.value = header_.GetAttributeVariant(id);
}

SQLRETURN Descriptor::GetHeaderField(GetDescFieldRequest& request) {
    const int id = request.fieldIdentifier;
    switch (EffectiveKind()) {
        case kIrdKind:
            // Three answers for an IRD's column count: HY007 before the statement is prepared,
            // SQL_NO_DATA for a prepared statement without a result set, and otherwise the count.
            // Identifier 0 is read as SQL_DESC_COUNT further down.
            if (id == 0 || id == SQL_DESC_COUNT) {
                if (!populated_) THROW_SQL_EXCEPTION(NOT_PREPARED_MESSAGE, NOT_PREPARED_CODE, SQL_ERROR);
                if (GetCountNoLock() == 0) return SQL_NO_DATA;
            }
            ThrowOnUnsupportedField(IPD_UNSUPPORTED_GET_HEAD_FIELDS, id, false);
            CopyHeaderEntry(request, id == 0 ? SQL_DESC_COUNT : id);
            return SQL_SUCCESS;
        case kIpdKind: ThrowOnUnsupportedField(IPD_UNSUPPORTED_GET_HEAD_FIELDS, id, false); break;
        default: ThrowOnUnsupportedField(ARD_UNSUPPORTED_GET_HEAD_FIELDS, id, false); break;
    }
    CopyHeaderEntry(request, id);
    return SQL_SUCCESS;
}

SQLRETURN Descriptor::SetHeaderField(SetDescFieldRequest& request) {
    const int id = request.fieldIdentifier;
    switch (EffectiveKind()) {
        case kIrdKind: ThrowOnUnsupportedField(IRD_UNSUPPORTED_SET_HEAD_FIELDS, id, true); break;
        case kIpdKind: ThrowOnUnsupportedField(IPD_UNSUPPORTED_SET_HEAD_FIELDS, id, false); break;
        default: ThrowOnUnsupportedField(ARD_UNSUPPORTED_SET_HEAD_FIELDS, id, false); break;
    }
    // The refusals above depend on the kind; from here the identifier alone decides with which
    // type the value is stored.
    switch (id) {
        // Goes through the size rule, so 0 is refused while the descriptor is in use as an ARD or
        // not yet adopted.
        case SQL_DESC_ARRAY_SIZE: SetArraySizeNoLock(LowBits<unsigned long>(request.value)); break;
        case SQL_DESC_ARRAY_STATUS_PTR:
        case SQL_DESC_BIND_OFFSET_PTR:
        case SQL_DESC_ROWS_PROCESSED_PTR: header_.SetAttribute(id, request.value); break;
        case SQL_DESC_BIND_TYPE: header_.SetAttribute(id, LowBits<unsigned int>(request.value)); break;
        case SQL_DESC_COUNT: {
            // COUNT numbers records with a signed 16-bit value.
            const auto count = static_cast<int64_t>(reinterpret_cast<intptr_t>(request.value));
            // Checked on the full pointer-sized value before it is narrowed to short; otherwise
            // 65537 would pass as 1.
            if (count < 0 || count > INT16_MAX) {
                THROW_SQL_EXCEPTION(INVALID_INDEX_MESSAGE_, INVALID_INDEX_CODE_, SQL_ERROR);
            }
            UpdateDescCount(count);
            break;
        }
        // Identifier 0 ends here, since it counts as a header field but cannot be set.
        default:
            LOG_TRACE("Unknown field:", id);
            THROW_SQL_EXCEPTION(INVALID_FIELD_MESSAGE, INVALID_FIELD_CODE, SQL_ERROR);
    }
    return SQL_SUCCESS;
}

SQLRETURN Descriptor::GetRecordField(GetDescFieldRequest& request) {
    int id = request.fieldIdentifier;
    switch (EffectiveKind()) {
        case kIrdKind:
            if (!populated_) THROW_SQL_EXCEPTION(NOT_PREPARED_MESSAGE, NOT_PREPARED_CODE, SQL_ERROR);
            ThrowOnUnsupportedField(IRD_UNSUPPORTED_GET_REC_FIELDS, id, false);
            break;
        case kIpdKind: ThrowOnUnsupportedField(IPD_UNSUPPORTED_GET_REC_FIELDS, id, false); break;
        default: ThrowOnUnsupportedField(ARD_UNSUPPORTED_REC_FIELDS, id, false); break;
    }
    // Must come before GetRecord, which would create the record and raise COUNT. It comes after
    // the field check, so an unsupported field gives HY091 even for a record beyond COUNT. Record
    // 0 passes with COUNT 0.
    if (request.recordNumber > GetCountNoLock()) return SQL_NO_DATA;
    DescriptorRecord& record = GetRecord(static_cast<uint64_t>(request.recordNumber));
    // Some identifiers have no attribute of their own and are answered from a related one: the
    // older column length, precision and scale from their present counterparts, the local type
    // name from the type name, and the base column name from the column name.
    switch (id) {
        case SQL_COLUMN_LENGTH: id = SQL_DESC_OCTET_LENGTH; break;
        case SQL_COLUMN_PRECISION: id = SQL_DESC_LENGTH; break;
        case SQL_COLUMN_SCALE: id = SQL_DESC_SCALE; break;
        case SQL_DESC_LOCAL_TYPE_NAME: id = SQL_DESC_TYPE_NAME; break;
        case SQL_DESC_BASE_COLUMN_NAME: id = SQL_DESC_NAME; break;
        default: break;
    }
    request.value = record.GetAttributeVariant(id);
    return SQL_SUCCESS;
}

SQLRETURN Descriptor::SetRecordField(SetDescFieldRequest& request) {
    const int id = request.fieldIdentifier;
    const int kind = EffectiveKind();
    switch (kind) {
        case kIrdKind: THROW_SQL_EXCEPTION(IRD_MODIFY_MESSAGE, IRD_MODIFY_CODE, SQL_ERROR);
        case kIpdKind: ThrowOnUnsupportedField(IPD_UNSUPPORTED_SET_REC_FIELDS, id, false); break;
        default: ThrowOnUnsupportedField(ARD_UNSUPPORTED_REC_FIELDS, id, false); break;
    }
    // Writing to a record beyond COUNT extends the descriptor: with COUNT 2, setting a field of
    // record 4 makes COUNT 4. That holds even if the value is refused further down.
    DescriptorRecord& record = GetRecord(static_cast<uint64_t>(request.recordNumber));
    switch (id) {
        // Both identifiers run the same full reset for the type, so an application has to set
        // length, precision, scale and data pointer after the type, not before it.
        case SQL_DESC_CONCISE_TYPE:
        case SQL_DESC_TYPE:
            if (kind == kIpdKind) {
                record.SetSqlDescType(LowBits<short>(request.value));
            } else {
                record.SetCDescType(LowBits<short>(request.value));
            }
            return SQL_SUCCESS;
        case SQL_DESC_DATETIME_INTERVAL_PRECISION:
            record.intervalPrecisionSet = true;
            record.SetAttribute(id, LowBits<int>(request.value));
            return SQL_SUCCESS;
        case SQL_DESC_NUM_PREC_RADIX: record.SetAttribute(id, LowBits<int>(request.value)); return SQL_SUCCESS;
        case SQL_DESC_PRECISION:
            // Marks the precision as the application's own, until the next type change clears the
            // mark.
            record.precisionSet = true;
            record.SetAttribute(id, LowBits<short>(request.value));
            return SQL_SUCCESS;
        case SQL_DESC_PARAMETER_TYPE:
        case SQL_DESC_SCALE:
        case SQL_DESC_DATETIME_INTERVAL_CODE:
        case SQL_DESC_UNNAMED: record.SetAttribute(id, LowBits<short>(request.value)); return SQL_SUCCESS;
        case SQL_DESC_LENGTH: record.SetAttribute(id, LowBits<unsigned long>(request.value)); return SQL_SUCCESS;
        case SQL_DESC_OCTET_LENGTH:
            // Goes through intptr_t rather than LowBits, so that a negative length keeps its sign.
            record.SetAttribute(id, static_cast<long>(reinterpret_cast<intptr_t>(request.value)));
            return SQL_SUCCESS;
        case SQL_DESC_OCTET_LENGTH_PTR:
        case SQL_DESC_INDICATOR_PTR: record.SetAttribute(id, request.value); return SQL_SUCCESS;
        case SQL_DESC_DATA_PTR:
            // An IPD has no data buffer. Setting the pointer there stores nothing and only asks
            // whether the type fields agree; a record without a type answers SQL_ERROR.
            if (kind == kIpdKind) {
                if (record.Get<short>(SQL_DESC_TYPE) == SQL_C_DEFAULT) return SQL_ERROR;
                return static_cast<SQLRETURN>(record.ConsistencyCheck());
            }
            // The pointer is stored before the check, so it stays in the record even when the
            // answer is SQL_ERROR.
            record.SetAttribute(id, request.value);
            return static_cast<SQLRETURN>(record.ConsistencyCheck());
        case SQL_DESC_NAME:
            record.SetAttribute(
                id, ApplicationText(request.value, request.bufferLength, request.wide, "descriptor field value"));
            return SQL_SUCCESS;
        default: LOG_TRACE("Unknown identifier:", id); return SQL_ERROR;
    }
}

SQLRETURN Descriptor::GetDescRecord(GetDescRecordRequest& request) {
    if (request.recordNumber < 0) THROW_SQL_EXCEPTION(INVALID_INDEX_MESSAGE_, INVALID_INDEX_CODE_, SQL_ERROR);
    std::lock_guard<HandleLock> lock(mutex_);
    // As in GetRecordField, the comparison keeps a read from creating a record.
    if (request.recordNumber > GetCountNoLock()) return SQL_NO_DATA;
    const int kind = EffectiveKind();
    DescriptorRecord& record = GetRecord(static_cast<uint64_t>(request.recordNumber));
    // Name and nullability belong to columns and parameters. For an ARD or APD these two request
    // fields are left as the caller passed them.
    if (kind == kIrdKind || kind == kIpdKind) {
        request.nullable = record.Get<short>(SQL_DESC_NULLABLE);
        request.name = record.Get<std::string>(SQL_DESC_NAME);
    }
    request.length = record.Get<long>(SQL_DESC_OCTET_LENGTH);
    request.precision = record.Get<short>(SQL_DESC_PRECISION);
    request.scale = record.Get<short>(SQL_DESC_SCALE);
    request.type = record.Get<short>(SQL_DESC_TYPE);
    request.subtype = record.Get<short>(SQL_DESC_DATETIME_INTERVAL_CODE);
    return SQL_SUCCESS;
}

SQLRETURN Descriptor::SetDescRecord(SetDescRecordRequest& request) {
    if (request.recordNumber < 0) THROW_SQL_EXCEPTION(INVALID_INDEX_MESSAGE_, INVALID_INDEX_CODE_, SQL_ERROR);
    std::lock_guard<HandleLock> lock(mutex_);
    const int kind = EffectiveKind();
    // Both implementation kinds are refused here with a plain SQL_ERROR, before GetRecord could
    // raise COUNT.
    if (kind == kIrdKind || kind == kIpdKind) return SQL_ERROR;
    DescriptorRecord& record = GetRecord(static_cast<uint64_t>(request.recordNumber));
    // Has to come first: it resets precision, scale, octet length and the data pointer, all of
    // which are then written from the request.
    record.SetCDescType(request.type);
    // The subtype counts for the date and time types alone; for others the code that SetCDescType
    // derived from the type stays, and the request's subtype is ignored.
    if (IsDateTimeVerbose(request.type)) record.SetAttribute(SQL_DESC_DATETIME_INTERVAL_CODE, request.subtype);
    record.SetAttribute(SQL_DESC_OCTET_LENGTH_PTR, static_cast<void*>(request.octetLengthPtr));
    record.SetAttribute(SQL_DESC_INDICATOR_PTR, static_cast<void*>(request.indicatorPtr));
    record.SetAttribute(SQL_DESC_DATA_PTR, request.dataPtr);
    record.precisionSet = true;
    record.SetAttribute(SQL_DESC_PRECISION, request.precision);
    record.SetAttribute(SQL_DESC_SCALE, request.scale);
    record.SetAttribute(SQL_DESC_OCTET_LENGTH, static_cast<long>(request.length));
    // Judges the finished record. A failure does not undo the fields already written.
    return static_cast<SQLRETURN>(record.ConsistencyCheck());
}

SQLRETURN Descriptor::CopyDescriptor(Descriptor& target) {
    std::unique_lock<HandleLock> sourceLock(mutex_, std::defer_lock);
    std::unique_lock<HandleLock> targetLock(target.mutex_, std::defer_lock);
    // Copying onto itself locks once, since both locks would name the same mutex. For two
    // descriptors std::lock takes both without a deadlock, even if another thread copies in the
    // opposite direction at the same time.
    if (&target == this) {
        sourceLock.lock();
    } else {
        std::lock(sourceLock, targetLock);
    }
    LOG_TRACE("target_type:", target.kind_);
    if (target.kind_ == kIrdKind) THROW_SQL_EXCEPTION(IRD_MODIFY_MESSAGE, IRD_MODIFY_CODE, SQL_ERROR);
    if (kind_ == kIrdKind && !populated_) THROW_SQL_EXCEPTION(NOT_PREPARED_MESSAGE, NOT_PREPARED_CODE, SQL_ERROR);
    if (&target != this) {
        // Comes before the first write, so a source with array size 0, possible for an APD, is
        // refused while the target is still unchanged.
        if (target.HoldsRowSetSize()) CheckRowSetSize(ArraySize());
        target.header_ = header_;  // takes both header mutexes together
        // Records are overwritten in place and never freed here: a statement
        // fetching through the target on another thread may be reading one.
        // Records beyond the source's become fresh ones.
        for (size_t i = 0; i < records_.size(); ++i) {
            if (i < target.records_.size()) {
                *target.records_[i] = *records_[i];
            } else {
                // Created through the target, so that later writes to the copy count as changes of
                // the target and not of the source.
                target.records_.push_back(target.NewRecord(records_[i].get()));
            }
        }
        // With 3 records in the source and 5 in the target, records 0 to 2 are overwritten above
        // and records 3 and 4 get default values here.
        for (size_t i = records_.size(); i < target.records_.size(); ++i) *target.records_[i] = DescriptorRecord();
    }
    // Kind, ARD uses and owners are not copied: the target keeps its role and its holders and
    // takes over the contents alone.
    target.populated_ = populated_;
    return SQL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Implementation row descriptor set-up

void Descriptor::SetupIrdResultSetInformation(const std::vector<QueryColumnInfo>& columns) {
    LOG_TRACE("Setting up IRD ResultSet Information");
    // The settings are read before the descriptor mutex is taken, so that mutex is not held during
    // the lookups.
    const bool useWide = settings_.GetAsBool("UseWCharForStringTypes");
    const int32_t stringLength = settings_.GetAsInteger("StringColumnLength");
    const int32_t complexLength = settings_.GetAsInteger("ComplexTypeColumnLength");

    std::lock_guard<HandleLock> lock(mutex_);
    const auto n = static_cast<int64_t>(columns.size());
    // Resets records left over from a wider earlier result and creates missing ones. More than
    // 32767 columns throw here, before the descriptor is marked as populated.
    UpdateDescCount(n);
    populated_ = true;
    for (int64_t i = 0; i < n; ++i) {
        const QueryColumnInfo& column = columns[static_cast<size_t>(i)];
        DescriptorRecord& record = GetRecord(static_cast<uint64_t>(i + 1));

        std::string name = column.type;
        // A varchar with the largest 32-bit precision has no real length limit and is reported as
        // a string type, whose size comes from the StringColumnLength setting instead.
        if (column.type == QUARRY_TYPES::VARCHAR && column.precision == 2147483647) {
            name = QUARRY_TYPES::STRING;
        } else if (column.type == QUARRY_TYPES::INT) {
            name = QUARRY_TYPES::INTEGER;
        } else if (column.type == QUARRY_TYPES::ROW) {
            name = QUARRY_TYPES::STRUCT;
        }
        short t = 0;
        try {
            t = MapQuarryTypeToSqlType(name);
        } catch (const SqlException& e) {
            // The log line names the type alone: the program's message names the column too.
            throw SqlException(std::string(e.what()) + ": the result column \"" + column.name + "\" (column " +
                                   std::to_string(i + 1) + ") has the type \"" + column.type +
                                   "\", which the driver cannot read (cast the column to varchar in the query)",
                               e.getSqlState(), e.getReturnCode());
        }
        // Done before any field is written, so that type, literals and sizes below all describe
        // the wide type.
        if (useWide) {
            if (t == SQL_CHAR) t = SQL_WCHAR;
            if (t == SQL_VARCHAR) t = SQL_WVARCHAR;
            if (t == SQL_LONGVARCHAR) t = SQL_WLONGVARCHAR;
        }

        record.SetAttribute(SQL_DESC_TYPE_NAME, name);
        // The type fields are written singly rather than through SetSqlDescType, which would fill
        // in the type's default sizes; here the sizes come from the column.
        record.SetAttribute(SQL_DESC_CONCISE_TYPE, t);
        record.SetAttribute(SQL_DESC_TYPE, GetVerboseType(t));
        record.SetAttribute(SQL_DESC_DATETIME_INTERVAL_CODE, static_cast<short>(GetDateTimeSubCode(t)));
        record.SetAttribute(SQL_DESC_NAME, column.name);
        record.SetAttribute(SQL_DESC_LABEL, column.label);
        record.SetAttribute(SQL_DESC_TABLE_NAME, column.tableName);
        record.SetAttribute(SQL_DESC_CATALOG_NAME, column.catalogName);
        record.SetAttribute(SQL_DESC_SCHEMA_NAME, column.schemaName);

        std::string prefix(EMPTY_PREFIX);
        std::string suffix(EMPTY_SUFFIX);
        // The literal marks are what an application puts around a value of this type in SQL text.
        // Character, date and timestamp types get both, the listed binary types a prefix alone,
        // and the rest keep the empty defaults.
        switch (t) {
            case SQL_CHAR:
            case SQL_VARCHAR:
            case SQL_LONGVARCHAR:
            case SQL_WCHAR:
            case SQL_WVARCHAR:
            case SQL_WLONGVARCHAR:
            case SQL_DATE:
            case SQL_TIMESTAMP:
            case SQL_TYPE_DATE:
            case SQL_TYPE_TIMESTAMP:
                prefix = LITERAL_CHAR_PREFIX;
                suffix = LITERAL_CHAR_SUFFIX;
                break;
            case SQL_VARBINARY:
            case SQL_LONGVARBINARY: prefix = LITERAL_VARBINARY_PREFIX; break;
            default: break;
        }
        record.SetAttribute(SQL_DESC_LITERAL_PREFIX, prefix);
        record.SetAttribute(SQL_DESC_LITERAL_SUFFIX, suffix);

        int radix = 0;
        // Types that are not numeric stay false and are therefore reported as unsigned.
        bool isSigned = false;
        switch (t) {
            case SQL_FLOAT:
            case SQL_REAL:
            case SQL_DOUBLE:
                radix = 2;
                isSigned = true;
                break;
            case SQL_NUMERIC:
            case SQL_DECIMAL:
            case SQL_INTEGER:
            case SQL_SMALLINT:
            case SQL_BIGINT:
            case SQL_TINYINT:
                radix = 10;
                isSigned = true;
                break;
            default: break;
        }

        // Timestamps are reported with 3 fractional digits whatever scale the column gives.
        const int32_t scale = (t == SQL_TIMESTAMP || t == SQL_TYPE_TIMESTAMP) ? 3 : column.scale;
        int32_t basis = column.precision;
        // Picks the precision from which the size helpers work; the first matching case wins. A
        // name starting with the string type uses the configured length, even if it maps to
        // SQL_VARCHAR. A varchar of precision 20 keeps 20 and one of precision 0 becomes 32767,
        // while an array, map or struct keeps its precision even when it is 0; the helpers also
        // receive ComplexTypeColumnLength.
        if (t == SQL_BIT || t == SQL_FLOAT || t == SQL_REAL || t == SQL_DOUBLE) {
            basis = GetIntegralPrecision(t);
        } else if (name.find(QUARRY_TYPES::STRING) == 0) {
            basis = stringLength;
        } else if (t == SQL_VARBINARY || t == SQL_LONGVARBINARY) {
            basis = 32767;
        } else if (t == SQL_VARCHAR || t == SQL_WVARCHAR) {
            const bool complex = name.find(QUARRY_TYPES::ARRAY) != std::string::npos ||
                                 name.find(QUARRY_TYPES::STRUCT) != std::string::npos ||
                                 name.find(QUARRY_TYPES::MAP) != std::string::npos ||
                                 name.find(QUARRY_TYPES::ROW) != std::string::npos;
            basis = complex ? column.precision : (column.precision != 0 ? column.precision : 32767);
        }

        const int32_t size = GetColumnSize(t, name, basis, scale, complexLength);
        const int32_t octets = GetBufferLength(t, name, basis, scale, complexLength);
        const int32_t display = GetDisplaySize(t, name, basis, scale, complexLength);
        record.SetAttribute(SQL_DESC_NUM_PREC_RADIX, radix);
        record.SetAttribute(SQL_DESC_CASE_SENSITIVE, column.caseSensitive ? 1 : 0);
        record.SetAttribute(SQL_DESC_UNSIGNED, static_cast<short>(isSigned ? 0 : 1));
        record.SetAttribute(SQL_DESC_PRECISION, static_cast<short>(GetColumnPrecision(t, basis)));
        // The attribute is a 16-bit short, so a larger scale is capped at 32767 instead of
        // wrapping to another value.
        record.SetAttribute(SQL_DESC_SCALE, static_cast<short>(std::min<int32_t>(scale, 32767)));
        record.SetAttribute(SQL_DESC_LENGTH, static_cast<unsigned long>(static_cast<long>(size)));
        record.SetAttribute(SQL_DESC_OCTET_LENGTH, static_cast<long>(octets));
        record.SetAttribute(SQL_DESC_DISPLAY_SIZE, static_cast<long>(display));
        record.SetAttribute(SQL_DESC_SEARCHABLE, static_cast<short>(SQL_PRED_BASIC));
        record.SetAttribute(SQL_DESC_UPDATABLE, static_cast<short>(SQL_ATTR_READWRITE_UNKNOWN));
        record.SetAttribute(SQL_DESC_UNNAMED, static_cast<short>(SQL_NAMED));
        record.SetAttribute(SQL_DESC_AUTO_UNIQUE_VALUE, static_cast<short>(0));
        record.SetAttribute(SQL_DESC_NULLABLE, static_cast<short>(SQL_NULLABLE));
        record.SetAttribute(SQL_DESC_FIXED_PREC_SCALE, static_cast<short>(0));
        // The mark comes last and under the record's mutex, so a reader that holds this mutex and
        // sees a newly bound record finds the fields above already written.
        std::lock_guard<std::mutex> recordLock(record.GetMutex());
        record.bound = true;
    }
}

// Copies a ready description of a catalog result column into a record. No types are mapped and no
// sizes computed here, unlike for query columns: the description already carries them. The pointer
// fields are not touched.
void WriteCatalogColumnFields(DescriptorRecord& record, const CatalogColumnDescription& column) {
    // Every field a result column reports is written, so nothing of an
    // earlier result's column survives in a reused record.
    record.SetAttribute(SQL_DESC_CATALOG_NAME, std::string());
    record.SetAttribute(SQL_DESC_TABLE_NAME, std::string());
    record.SetAttribute(SQL_DESC_SCHEMA_NAME, std::string());
    record.SetAttribute(SQL_DESC_NAME, column.name);
    record.SetAttribute(SQL_DESC_LABEL, column.name);
    record.SetAttribute(SQL_DESC_PRECISION, column.precision);
    record.SetAttribute(SQL_DESC_SCALE, static_cast<short>(0));
    record.SetAttribute(SQL_DESC_NUM_PREC_RADIX, static_cast<int>(column.numPrecRadix));
    record.SetAttribute(SQL_DESC_UNSIGNED, column.unsignedFlag);
    record.SetAttribute(SQL_DESC_CASE_SENSITIVE, 0);
    // Catalog columns are reported as read-only and not usable in a search condition, whereas
    // query columns are reported as searchable with unknown updatability.
    record.SetAttribute(SQL_DESC_SEARCHABLE, static_cast<short>(SQL_PRED_NONE));
    record.SetAttribute(SQL_DESC_UPDATABLE, static_cast<short>(SQL_ATTR_READONLY));
    record.SetAttribute(SQL_DESC_UNNAMED, static_cast<short>(SQL_NAMED));
    record.SetAttribute(SQL_DESC_AUTO_UNIQUE_VALUE, static_cast<short>(0));
    record.SetAttribute(SQL_DESC_FIXED_PREC_SCALE, static_cast<short>(0));
    record.SetAttribute(SQL_DESC_CONCISE_TYPE, column.conciseType);
    record.SetAttribute(SQL_DESC_TYPE, column.type);
    record.SetAttribute(SQL_DESC_DATETIME_INTERVAL_CODE, column.datetimeIntervalCode);
    record.SetAttribute(SQL_DESC_NULLABLE, column.nullable);
    // The casts give the sizes the same stored types as in DescriptorRecord::SetDefaultValues, so
    // readers can ask for one type whichever of the two wrote the field.
    record.SetAttribute(SQL_DESC_LENGTH, static_cast<unsigned long>(column.length));
    record.SetAttribute(SQL_DESC_DISPLAY_SIZE, static_cast<long>(column.displaySize));
    record.SetAttribute(SQL_DESC_OCTET_LENGTH, static_cast<long>(column.octetLength));
    record.SetAttribute(SQL_DESC_LITERAL_PREFIX, column.literalPrefix);
    record.SetAttribute(SQL_DESC_LITERAL_SUFFIX, column.literalSuffix);
    record.SetAttribute(SQL_DESC_TYPE_NAME, column.typeName);
}

// Follows the same steps as the set-up for query columns: fit the record list to the number of
// columns, mark the descriptor populated, then write record i + 1 from column i, as record 0 is
// not a result column. An empty list leaves COUNT 0 on a populated descriptor, and an IRD then
// answers a read of its count with SQL_NO_DATA.
void Descriptor::SetupIrdCatalogColumns(const std::vector<CatalogColumnDescription>& columns) {
    std::lock_guard<HandleLock> lock(mutex_);
    const auto n = static_cast<int64_t>(columns.size());
    UpdateDescCount(n);
    populated_ = true;
    for (int64_t i = 0; i < n; ++i) {
        const CatalogColumnDescription& column = columns[static_cast<size_t>(i)];
        DescriptorRecord& record = GetRecord(static_cast<uint64_t>(i + 1));
        WriteCatalogColumnFields(record, column);
        std::lock_guard<std::mutex> recordLock(record.GetMutex());
        record.bound = true;
    }
}
