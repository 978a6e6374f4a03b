// Descriptor: the ODBC descriptor handle (ARD, APD, IRD, IPD and the
// descriptors that the application allocates itself).
//
// A descriptor holds a header (DescriptorHeader) and a list of records
// (DescriptorRecord), each a typed attribute store keyed by the ODBC field
// identifier. Record N describes column or parameter N; record 0 is the
// bookmark record. SQL_DESC_COUNT (header) is the number of the highest
// record in use. Records are held by address-stable pointers: a reference
// to a record stays valid while the descriptor lives and the list is not
// emptied (ResetRecords).
//
// The kind (SQL_ATTR_APP_ROW_DESC .. SQL_ATTR_IMP_PARAM_DESC) decides which
// fields SQLGetDescField / SQLSetDescField / SQLGetDescRec / SQLSetDescRec
// accept. A descriptor that the application allocated starts without a kind
// and follows the application-descriptor rules until a statement adopts it
// as its ARD or APD. An ARD and an APD accept the same fields; whether the
// array size is a row-set size follows the statements that hold the
// descriptor as their ARD, not the kind (HoldsRowSetSize).
//
// Failures are thrown as SqlException ("07009", "HY091", "HY016", "HY007",
// "HY092", "HY024"); a few refusals return SQL_ERROR without a diagnostic
// record (inconsistent record, SQLSetDescRec on an implementation descriptor,
// field identifiers 3, 4 and 5 on writes).
//
// Locks, in order: the descriptor mutex (every field and record request),
// then the header's mutex, then one record's mutex. The statement takes its
// own mutex before any descriptor's. Copying takes both descriptors'
// mutexes with one deadlock-avoiding lock, then both headers' the same way.
// No release waits while a descriptor's mutex is held (see driver.h).
//
// Every change of the header, of a record or of the record list adds to the
// descriptor's change count (GetChangeCount), which a statement compares to
// reuse what its last fetch read.
#ifndef QUARRY_DRIVER_ODBC_HANDLES_DESCRIPTOR_HANDLE_H
#define QUARRY_DRIVER_ODBC_HANDLES_DESCRIPTOR_HANDLE_H

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "odbc_handle.h"
#include "odbc_handles/odbc_attributes.h"
#include "odbc_requests.h"

class Connection;
class ConnectionSettings;
struct CatalogColumnDescription;

// One column of a result as the query service describes it.
struct QueryColumnInfo {
    std::string catalogName;
    std::string schemaName;
    std::string tableName;
    std::string name;
    std::string label;
    std::string type;
    int32_t precision = 0;
    int32_t scale = 0;
    bool caseSensitive = false;
};

// The descriptor kinds (the statement attribute that names each).
inline constexpr int kArdKind = SQL_ATTR_APP_ROW_DESC;    // 10010
inline constexpr int kApdKind = SQL_ATTR_APP_PARAM_DESC;  // 10011
inline constexpr int kIrdKind = SQL_ATTR_IMP_ROW_DESC;    // 10012
inline constexpr int kIpdKind = SQL_ATTR_IMP_PARAM_DESC;  // 10013
inline constexpr int kUnassignedKind = 1012;

// The row-set size rule, the one place it is written. A row set of no rows
// would make every fetch answer SQL_NO_DATA, an empty result in the
// application's eyes, so a row-set size of 0 is refused wherever one can
// arrive: SQL_ROWSET_SIZE; every write of SQL_DESC_ARRAY_SIZE to a
// descriptor that holds a row-set size, through SQL_ATTR_ROW_ARRAY_SIZE and
// SQL_ATTR_PARAMSET_SIZE (Descriptor::SetArraySize), SQLSetDescField
// (Descriptor::SetDescField) or SQLCopyDesc (Descriptor::CopyDescriptor); a
// descriptor made a statement's ARD (Descriptor::AdoptAsArd); and the fetch
// itself, which no size of 0 should reach. Throws "Invalid attribute value"
// (HY024, SQL_ERROR) for 0; callers check before they change anything, so a
// refusal leaves every size as it was. An APD's array size (the parameter
// set size) is no row-set size and may be 0, unless the APD is also some
// statement's ARD.
void CheckRowSetSize(uint64_t size);

class DescriptorHeader : public OdbcAttributes {
public:
    // ALLOC_TYPE 1, COUNT 0, BIND_TYPE 0, ARRAY_SIZE 1, the three pointers null.
    void SetDefaultValues();
};

class DescriptorRecord;

// Writes the fields of a catalog result column into an IRD record: names,
// types, sizes and the fixed attributes of catalog columns. Every field a
// result column reports is written, so nothing of an earlier result's column
// survives. Takes the record's own lock per field.
void WriteCatalogColumnFields(DescriptorRecord& record, const CatalogColumnDescription& column);

class DescriptorRecord : public OdbcAttributes {
public:
    DescriptorRecord();
    DescriptorRecord(const DescriptorRecord& other);
    DescriptorRecord& operator=(const DescriptorRecord& other);

    // The record defaults; clears the bound flag. Entries outside the
    // default table (a label) keep their values.
    void SetDefaultValues();
    // Type fields from an SQL type (IPD) or a C type (ARD, APD).
    void SetSqlDescType(short type);
    void SetCDescType(short type);
    // 0 when TYPE, CONCISE_TYPE and DATETIME_INTERVAL_CODE form a valid
    // ODBC combination, -1 otherwise.
    int ConsistencyCheck();

    // Typed read under the record's mutex (throws as GetInternalAttribute).
    template <typename T>
    T Get(int id) const {
        std::lock_guard<std::mutex> lock(GetMutex());
        return GetInternalAttribute<T>(id);
    }
    // A pointer field, or null when it holds no pointer.
    void* GetPointer(int id) const;

    // Set by binding and by set-up, cleared by SetDefaultValues: an explicit
    // descriptor shared by statements on several threads is written and
    // read under different locks, so the flag is atomic.
    std::atomic<bool> bound{false};
    // Whether SQL_DESC_DATETIME_INTERVAL_PRECISION and SQL_DESC_PRECISION
    // hold values the application wrote itself (SQLSetDescField,
    // SQLSetDescRec) rather than the defaults of the record or of its type.
    // For an interval these are its leading and seconds precisions: a fetch
    // converts a bound interval with each one the application set and with
    // the conversion's own default otherwise, as SQLGetData does. Cleared
    // where the field is rewritten: SetDefaultValues clears both, setting a
    // type clears `precisionSet`. Atomic for the reason `bound` is.
    std::atomic<bool> intervalPrecisionSet{false};
    std::atomic<bool> precisionSet{false};
};

// Who allocated a descriptor: the application (SQLAllocHandle), or a
// statement, as one of its four implicit descriptors.
enum class DescriptorAllocation { Explicit, Implicit };

class Descriptor : public OdbcHandle, public std::enable_shared_from_this<Descriptor> {
public:
    // Registers the new handle; kind unassigned, no records. An implicit
    // descriptor has two owners from the start, its connection's table and
    // its statement (Driver::LetGo).
    Descriptor(Connection& connection, ConnectionSettings& settings, DescriptorAllocation allocation);
    // Unregisters the handle. Never throws.
    ~Descriptor() override;
    // The application's free (SQLFreeHandle): asks the connection to let the
    // descriptor go (Connection::deallocateDescriptor) and logs one INFO line
    // of what that did: an explicit descriptor released, an implicit one
    // left to its statement, which keeps it until it is freed, or nothing
    // when the connection holds it no more (a second free, the misuse: after
    // the WARN line "Attempted to deallocate non-existent descriptor
    // handle"). Touches nothing of the object after the connection's answer:
    // a released descriptor may be gone.
    void DeallocateSelf() override;

    // A statement's own ARD: counted as held by its statement for the
    // statement's whole life (it goes back to it without a check), so its
    // array size is always a row-set size.
    void SetAsArdDescriptor();
    void SetAsApdDescriptor();
    // A statement makes this explicit descriptor its ARD
    // (SQL_ATTR_APP_ROW_DESC): under the descriptor mutex, checks its array
    // size (CheckRowSetSize: HY024 leaves the descriptor as it was), then
    // sets the kind and counts the statement among those that hold it as
    // their ARD. Each adoption is matched by one ReleaseAsArd when the
    // statement takes another ARD or is destroyed.
    void AdoptAsArd();
    void ReleaseAsArd() { ardUses_.fetch_sub(1, std::memory_order_acq_rel); }
    // SQL_ATTR_ROW_ARRAY_SIZE on a statement whose ARD this is, and
    // SQL_ATTR_PARAMSET_SIZE on one whose APD it is: under the descriptor
    // mutex, sets the array size, refusing 0 (CheckRowSetSize: HY024,
    // nothing changed) while the size is a row-set size (HoldsRowSetSize), as
    // it always is for a statement's ARD.
    void SetArraySize(uint64_t size);
    void SetAsIrdDescriptor();
    void SetAsIpdDescriptor();
    int GetKind();
    // Implicit descriptors belong to one statement and can not be set as
    // another statement's ARD or APD.
    bool IsImplicit() const { return implicit_; }
    Connection& GetConnection() { return connection_; }

    // SQLGetDescField / SQLSetDescField / SQLGetDescRec / SQLSetDescRec.
    SQLRETURN GetDescRecord(GetDescRecordRequest& request);
    SQLRETURN GetDescField(GetDescFieldRequest& request);
    SQLRETURN SetDescField(SetDescFieldRequest& request);
    SQLRETURN SetDescRecord(SetDescRecordRequest& request);
    // SQLCopyDesc, called on the source. Throws HY016 for an IRD target,
    // HY007 for an IRD source that describes no result, and HY024
    // (CheckRowSetSize) when the target holds a row-set size and the
    // source's array size is 0, all SQL_ERROR; the caller records them on
    // the target as well. A refused copy changes nothing.
    SQLRETURN CopyDescriptor(Descriptor& target);

    static bool IsRecordField(short id);

    // Record list. GetRecord grows the list and raises COUNT as needed; it
    // takes no descriptor lock (callers hold it or own the descriptor). A
    // number above 32767 throws "07009" and changes nothing.
    DescriptorRecord& GetRecord(uint64_t number);
    DescriptorRecord& GetDescriptorRecord(uint64_t number);  // under the descriptor mutex
    short SetDescCount(int64_t count);                       // under the descriptor mutex
    void UpdateDescCount(int64_t count);
    short GetDescCount();
    void UnbindRecords(int64_t count);
    void DecreaseDescCount(int64_t count);
    void ResetRecords();

    DescriptorHeader& GetHeader() { return header_; }
    // Grows by one or more with every change of the header, of a record or
    // of the record list (never goes back): a reader that loaded it before
    // reading fields and finds it unchanged later may reuse what it read.
    uint64_t GetChangeCount() const { return changes_.load(std::memory_order_acquire); }
    HandleLock& GetMutex() { return mutex_; }
    bool IsPopulated();
    void SetPopulated(bool populated);

    // Describes the result columns (IRD), under the descriptor mutex. A
    // column of a type the driver does not know throws HY000 "Invalid data
    // type: the result column "id" (column 2) has the type "uuid", ...".
    void SetupIrdResultSetInformation(const std::vector<QueryColumnInfo>& columns);
    // Describes the columns of an in-memory catalog result (IRD).
    void SetupIrdCatalogColumns(const std::vector<CatalogColumnDescription>& columns);

private:
    friend class Driver;
    // One owner fewer (Driver::LetGo, the only caller); true when it was the
    // last.
    bool DropOwner() { return owners_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    short GetCountNoLock();
    void SetCountNoLock(short count);
    int EffectiveKind() const;
    // Whether the array size is a row-set size (CheckRowSetSize applies):
    // some statement holds the descriptor as its ARD (ardUses_), whatever
    // kind it was given before or since, or no statement has adopted it yet
    // (an application descriptor follows the ARD rules until then). A
    // descriptor that every holder has given back takes 0 again, whichever
    // kind it was given last. Under mutex_.
    bool HoldsRowSetSize() const;
    unsigned long ArraySize() const;  // the header's, under its mutex
    // SQL_DESC_ARRAY_SIZE, with the row-set size rule. Under mutex_.
    void SetArraySizeNoLock(uint64_t size);

    SQLRETURN GetHeaderField(GetDescFieldRequest& request);
    SQLRETURN SetHeaderField(SetDescFieldRequest& request);
    SQLRETURN GetRecordField(GetDescFieldRequest& request);
    SQLRETURN SetRecordField(SetDescFieldRequest& request);
    void CopyHeaderEntry(GetDescFieldRequest& request, int id);
    // A record of this descriptor (its changes counted in changes_).
    std::unique_ptr<DescriptorRecord> NewRecord(const DescriptorRecord* copyOf = nullptr);

    Connection& connection_;
    ConnectionSettings& settings_;
    HandleLock mutex_;
    std::atomic<uint64_t> changes_{0};
    DescriptorHeader header_;
    std::vector<std::unique_ptr<DescriptorRecord>> records_;
    int kind_ = kUnassignedKind;
    // The statements that hold this descriptor as their ARD (a statement's
    // own ARD counts its statement once, for good): raised under mutex_
    // (SetAsArdDescriptor, AdoptAsArd), lowered without it (ReleaseAsArd: a
    // lower count only allows more).
    std::atomic<int> ardUses_{0};
    bool populated_ = false;
    const bool implicit_;
    // The owners that have not let it go yet (Driver::LetGo): the
    // connection's table, and an implicit descriptor's statement.
    std::atomic<int> owners_;
};

#endif
