#include "odbc_handles/statement_handle.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "connection_settings.h"
#include "db_client.h"
#include "driver.h"
#include "logger.h"
#include "metadata_fetcher/catalog_fetcher_factory.h"
#include "metadata_fetcher/metadata_fetcher.h"
#include "metadata_fetcher/metadata_utils.h"
#include "metadata_fetcher/type_info_fetcher.h"
#include "odbc_handles/connection_handle.h"
#include "odbc_handles/descriptor_handle.h"
#include "query/query_text.h"
#include "result_set_fetcher/fetcher_factory.h"
#include "sql_states.h"
#include "string_converter.h"

namespace {

const char* const CURSOR_NAME = "ACURSOR";

const char* const INVALID_CURSOR_STATE_MESSAGE_ = "Invalid cursor state";
const char* const INVALID_CURSOR_STATE_CODE_ = "24000";
const char* const MISSING_RECORD_MESSAGE_ = "Expected descriptor record does not exist during query execution.";
const char* const MISSING_RECORD_CODE_ = "07002";
const char* const COUNT_FIELD_MESSAGE_ = "COUNT field incorrect.";
const char* const COUNT_FIELD_CODE_ = "07002";
const char* const GENERAL_ERROR_CODE = "HY000";
const char* const FUNCTION_SEQUENCE_ERROR_MESSAGE_ = "Function sequence error";
const char* const FUNCTION_SEQUENCE_ERROR_CODE_ = "HY010";
const char* const OPERATION_CANCELED_MESSAGE_ = "Operation canceled";
const char* const OPERATION_CANCELED_CODE_ = "HY008";
const char* const INVALID_SEND_LONG_DATA_MESSAGE_ = "Non-character and non-binary data sent in pieces.";
const char* const INVALID_SEND_LONG_DATA_CODE_ = "HY019";
const char* const NULL_VALUE_CONCAT_MESSAGE_ = "Attempt to concatenate a null value.";
const char* const NULL_VALUE_CONCAT_CODE_ = "HY020";
const char* const FETCH_TYPE_OUT_OF_RANGE_MESSAGE_ = "Fetch type out of range";
const char* const FETCH_TYPE_OUT_OF_RANGE_CODE_ = "HY106";
const char* const INVALID_CURSOR_POSITION_MESSAGE_ = "Invalid cursor position";
const char* const INVALID_CURSOR_POSITION_CODE_ = "HY109";

uint64_t AsInteger(SQLPOINTER value) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
}

// Statement attributes that are a header field of one of the statement's
// descriptors, stored and read as they are.
struct HeaderAttribute {
    SQLINTEGER attribute;
    int kind;
    int field;
};

constexpr HeaderAttribute kHeaderAttributes[] = {
    {SQL_ATTR_PARAM_BIND_OFFSET_PTR, kApdKind, SQL_DESC_BIND_OFFSET_PTR},
    {SQL_ATTR_PARAM_OPERATION_PTR, kApdKind, SQL_DESC_ARRAY_STATUS_PTR},
    {SQL_ATTR_PARAM_STATUS_PTR, kIpdKind, SQL_DESC_ARRAY_STATUS_PTR},
    {SQL_ATTR_PARAMS_PROCESSED_PTR, kIpdKind, SQL_DESC_ROWS_PROCESSED_PTR},
    {SQL_ATTR_PARAMSET_SIZE, kApdKind, SQL_DESC_ARRAY_SIZE},
    {SQL_ATTR_ROW_BIND_OFFSET_PTR, kArdKind, SQL_DESC_BIND_OFFSET_PTR},
    {SQL_ATTR_ROW_OPERATION_PTR, kArdKind, SQL_DESC_ARRAY_STATUS_PTR},
    {SQL_ATTR_ROW_STATUS_PTR, kIrdKind, SQL_DESC_ARRAY_STATUS_PTR},
    {SQL_ATTR_ROWS_FETCHED_PTR, kIrdKind, SQL_DESC_ROWS_PROCESSED_PTR},
    {SQL_ATTR_ROW_ARRAY_SIZE, kArdKind, SQL_DESC_ARRAY_SIZE},
};

const HeaderAttribute* FindHeaderAttribute(SQLINTEGER attribute) {
    for (const HeaderAttribute& entry : kHeaderAttributes) {
        if (entry.attribute == attribute) return &entry;
    }
    return nullptr;
}

template <typename T>
T ReadHeader(Descriptor* descriptor, int id) {
    DescriptorHeader& header = descriptor->GetHeader();
    std::lock_guard<std::mutex> lock(header.GetMutex());
    return header.GetInternalAttribute<T>(id);
}

// A pointer field of a record whose lock the caller holds; null when the
// field holds no pointer.
void* PointerField(const DescriptorRecord& record, int id) {
    try {
        return record.GetInternalAttribute<void*>(id);
    } catch (const SqlException&) {
        return nullptr;
    }
}

template <typename T>
T ReadAttribute(const OdbcAttributes& attributes, int id) {
    std::lock_guard<std::mutex> lock(attributes.GetMutex());
    return attributes.GetInternalAttribute<T>(id);
}

bool IsCharacterOrBinary(short t) {
    switch (t) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: return true;
        default: return false;
    }
}

bool IsDataAtExecution(const SQLLEN* indicator) {
    return indicator != nullptr && (*indicator == SQL_DATA_AT_EXEC || *indicator <= SQL_LEN_DATA_AT_EXEC_OFFSET);
}

template <typename T>
T* Offset(T* pointer, int64_t bytes) {
    if (pointer == nullptr) return nullptr;
    return reinterpret_cast<T*>(reinterpret_cast<char*>(pointer) + bytes);
}

// The bind offset of a parameter or row set, 0 without an offset pointer.
int64_t BindOffset(Descriptor* descriptor) {
    auto* pointer = static_cast<SQLLEN*>(ReadHeader<void*>(descriptor, SQL_DESC_BIND_OFFSET_PTR));
    return pointer != nullptr ? static_cast<int64_t>(*pointer) : 0;
}

bool IsIntervalSqlType(short sqlType) {
    return sqlType >= SQL_INTERVAL_YEAR && sqlType <= SQL_INTERVAL_MINUTE_TO_SECOND;
}

// The leading precision of an interval parameter from the column size it was
// bound with (the size of the interval's text: the leading field's digits plus
// the characters of the other fields and of the seconds fraction), or the
// descriptor default 2 when the size says nothing.
int IntervalLeadingPrecision(short sqlType, SQLULEN columnSize, short decimalDigits) {
    SQLULEN others = 0;
    switch (sqlType) {
        case SQL_INTERVAL_YEAR_TO_MONTH:
        case SQL_INTERVAL_DAY_TO_HOUR:
        case SQL_INTERVAL_HOUR_TO_MINUTE:
        case SQL_INTERVAL_MINUTE_TO_SECOND: others = 3; break;
        case SQL_INTERVAL_DAY_TO_MINUTE:
        case SQL_INTERVAL_HOUR_TO_SECOND: others = 6; break;
        case SQL_INTERVAL_DAY_TO_SECOND: others = 9; break;
        default: break;
    }
    switch (sqlType) {
        case SQL_INTERVAL_SECOND:
        case SQL_INTERVAL_MINUTE_TO_SECOND:
        case SQL_INTERVAL_HOUR_TO_SECOND:
        case SQL_INTERVAL_DAY_TO_SECOND:
            if (decimalDigits > 0) others += static_cast<SQLULEN>(decimalDigits) + 1;
            break;
        default: break;
    }
    // A 32-bit field holds at most ten digits.
    if (columnSize <= others || columnSize - others > 10) return 2;
    return static_cast<int>(columnSize - others);
}

ConversionContext BuildConversionContextForParameter(const DescriptorRecord& apd, const DescriptorRecord& ipd,
                                                     int64_t offset) {
    ConversionContext context;
    context.target_type = ipd.Get<short>(SQL_DESC_CONCISE_TYPE);
    context.source_type = apd.Get<short>(SQL_DESC_CONCISE_TYPE);
    context.buffer_length = static_cast<SQLLEN>(ipd.Get<unsigned long>(SQL_DESC_LENGTH));
    context.scale = ipd.Get<short>(SQL_DESC_SCALE);
    // An interval converts against its leading precision.
    context.precision = IsIntervalSqlType(context.target_type)
                            ? static_cast<SQLSMALLINT>(ipd.Get<int>(SQL_DESC_DATETIME_INTERVAL_PRECISION))
                            : ipd.Get<short>(SQL_DESC_PRECISION);
    context.buffer = Offset(static_cast<char*>(apd.GetPointer(SQL_DESC_DATA_PTR)), offset);
    context.indicator = Offset(static_cast<SQLLEN*>(apd.GetPointer(SQL_DESC_INDICATOR_PTR)), offset);
    return context;
}

}  // namespace

// ---------------------------------------------------------------------------
// Attribute defaults, catalog routing helpers

void StatementAttributes::SetDefaultValues() {
    SetAttribute(SQL_ATTR_CURSOR_TYPE, static_cast<unsigned long>(SQL_CURSOR_FORWARD_ONLY));
    SetAttribute(SQL_ROWSET_SIZE, static_cast<unsigned long>(1));
    SetAttribute(SQL_ATTR_METADATA_ID, static_cast<unsigned long>(SQL_FALSE));
    SetAttribute(SQL_ATTR_USE_BOOKMARKS, static_cast<unsigned long>(SQL_UB_OFF));
    SetAttribute(SQL_ATTR_ROW_NUMBER, static_cast<unsigned long>(0));
    SetAttribute(SQL_ATTR_RETRIEVE_DATA, static_cast<unsigned long>(SQL_RD_ON));
    SetAttribute(SQL_ATTR_QUERY_TIMEOUT, static_cast<unsigned long>(0));
    SetAttribute(SQL_ATTR_NOSCAN, static_cast<unsigned long>(SQL_NOSCAN_OFF));
    SetAttribute(SQL_ATTR_MAX_ROWS, static_cast<unsigned long>(0));
    SetAttribute(SQL_ATTR_MAX_LENGTH, static_cast<unsigned long>(0));
    SetAttribute(SQL_ATTR_ENABLE_AUTO_IPD, static_cast<unsigned long>(SQL_FALSE));
    SetAttribute(SQL_ATTR_CURSOR_SENSITIVITY, static_cast<unsigned long>(SQL_UNSPECIFIED));
    SetAttribute(SQL_ATTR_CURSOR_SCROLLABLE, static_cast<unsigned long>(SQL_NONSCROLLABLE));
    SetAttribute(SQL_ATTR_CONCURRENCY, static_cast<unsigned long>(SQL_CONCUR_READ_ONLY));
    SetAttribute(SQL_ATTR_ASYNC_ENABLE, static_cast<unsigned long>(SQL_ASYNC_ENABLE_OFF));
}

TablesFetcherKind ChooseTablesFetcher(const std::string& catalog, const std::string& schema, const std::string& table,
                                      const std::string& tableType) {
    if (catalog == "%" && schema.empty() && table.empty()) return TablesFetcherKind::Catalogs;
    if (catalog.empty() && schema == "%" && table.empty()) return TablesFetcherKind::Schemas;
    if (catalog.empty() && schema.empty() && table.empty() && tableType == "%") return TablesFetcherKind::TableTypes;
    return TablesFetcherKind::Tables;
}

// ---------------------------------------------------------------------------
// Lifetime

Statement::Statement(Connection& connection) : connection_(connection), settings_(connection.GetConnectionSettings()) {
    attributes_.CountChangesIn(&attributeChanges_);
    attributes_.SetDefaultValues();
    LOG_INFO("Creating new ODBC Statement handle");
    try {
        AllocateImplicitDescriptors();
    } catch (...) {
        DeallocateImplicitDescriptors();
        throw;
    }
    cursorName_ = CURSOR_NAME;
    Driver::instance().RegisterHandle(*this);
}

Statement::~Statement() {
    LOG_DEBUG("Destroying ODBC Statement with handle ID: ", GetHandle(), " - performing cleanup");
    try {
        {
            std::lock_guard<HandleLock> lock(mutex_);
            fetcher_.reset();
        }
        if (auto explicitArd = explicitArd_.lock()) explicitArd->ReleaseAsArd();
        // Outside the statement mutex: freeing a descriptor waits for the
        // calls inside it, which may take this statement's mutex.
        DeallocateImplicitDescriptors();
        Driver::instance().UnregisterHandle(*this);
        LOG_INFO("Statement handle successfully unregistered and destroyed");
    } catch (const std::exception& e) {
        LOG_ERROR("Exception occurred during statement destruction: ", e.what(), " - Handle ID: ", GetHandle());
    } catch (...) {
        LOG_ERROR("Unknown exception occurred during statement destruction - Handle ID: ", GetHandle());
    }
}

void Statement::DeallocateSelf() {
    connection_.deallocateStatement(GetHandle());
}

void Statement::AllocateImplicitDescriptors() {
    LOG_DEBUG("Allocating Implicit Descriptors");
    ard_ = connection_.allocateImplicitDescriptor();
    ard_->SetAsArdDescriptor();
    apd_ = connection_.allocateImplicitDescriptor();
    apd_->SetAsApdDescriptor();
    ird_ = connection_.allocateImplicitDescriptor();
    ird_->SetAsIrdDescriptor();
    ipd_ = connection_.allocateImplicitDescriptor();
    ipd_->SetAsIpdDescriptor();
}

void Statement::DeallocateImplicitDescriptors() {
    // Each has two owners, its connection's table and this statement
    // (Driver::LetGo). The connection lets it go first, then this statement,
    // which releases it: the last owner, unless a disconnect or the
    // application's free of it on another thread has taken it out of the
    // table meanwhile and lets it go last. The table no longer holds one that
    // the application freed before, a legal free that left it to this
    // statement: as the INFO line of that free announced, the statement's
    // free releases it, and its own INFO line says so.
    Driver& driver = Driver::instance();
    for (std::shared_ptr<Descriptor>* descriptor : {&ard_, &apd_, &ird_, &ipd_}) {
        if (*descriptor) {
            const TableRelease table = connection_.deallocateDescriptor((*descriptor)->GetHandle());
            const bool last = driver.LetGo(**descriptor);
            if (table == TableRelease::NotHeld) {
                if (last) {
                    LOG_INFO(
                        "Descriptor handle released by its statement, its last owner (the application had freed it, "
                        "or a disconnect had taken it from the connection)");
                } else {
                    LOG_INFO(
                        "Descriptor handle let go by its statement; the application's free or the disconnect that "
                        "took it from the connection releases it");
                }
            }
            descriptor->reset();
        }
    }
}

std::string Statement::GetQueryExecutionId() {
    std::lock_guard<HandleLock> lock(mutex_);
    return context_.queryExecutionId;
}

std::shared_ptr<QuarryClient> Statement::RequireClient() {
    std::shared_ptr<QuarryClient> client = connection_.GetClient();
    if (!client || !client->Isconnected()) THROW_SQL_EXCEPTION("Connection not open", "08003", SQL_ERROR);
    return client;
}

// ---------------------------------------------------------------------------
// Descriptors and attributes

std::shared_ptr<Descriptor> Statement::GetDescriptor(int kind) {
    // A shared reference keeps an explicit descriptor alive for the whole
    // operation even when the application frees it meanwhile (a test frees it
    // at the probe, before the caller uses it).
    switch (kind) {
        case kArdKind:
            if (auto explicitArd = explicitArd_.lock()) {
                Driver::instance().Probe(ReleasePoint::DescriptorTaken, explicitArd->GetHandle());
                return explicitArd;
            }
            return ard_;
        case kApdKind:
            if (auto explicitApd = explicitApd_.lock()) {
                Driver::instance().Probe(ReleasePoint::DescriptorTaken, explicitApd->GetHandle());
                return explicitApd;
            }
            return apd_;
        case kIrdKind: return ird_;
        case kIpdKind: return ipd_;
        default: throw std::runtime_error("Unknown descriptor type.");
    }
}

SQLRETURN Statement::SetDescriptor(int attribute, void* handle) {
    if (attribute != kArdKind && attribute != kApdKind) return SQL_ERROR;
    if (attribute == kArdKind) ++ardSelection_;
    std::weak_ptr<Descriptor>& slot = attribute == kArdKind ? explicitArd_ : explicitApd_;
    const std::shared_ptr<Descriptor>& implicit = attribute == kArdKind ? ard_ : apd_;
    // The explicit ARD this statement gives up, once its successor is in.
    const std::shared_ptr<Descriptor> previousArd = attribute == kArdKind ? explicitArd_.lock() : nullptr;
    if (handle == nullptr || handle == implicit->GetHandle()) {
        if (previousArd) previousArd->ReleaseAsArd();
        slot.reset();  // back to the implicit descriptor
        return SQL_SUCCESS;
    }
    Driver& driver = Driver::instance();
    const Driver::CallPin pin(driver, handle);
    Descriptor* descriptor = driver.Lookup<Descriptor>(handle, pin);
    if (descriptor == nullptr) return SQL_ERROR;
    if (descriptor->IsImplicit() || &descriptor->GetConnection() != &connection_) {
        THROW_SQL_EXCEPTION("Invalid use of an automatically allocated descriptor handle.", "HY017", SQL_ERROR);
    }
    std::shared_ptr<Descriptor> shared = descriptor->shared_from_this();
    if (attribute == kArdKind) {
        // An array size of 0 (set while it was another statement's APD) is
        // refused here and the ARD in place stays.
        shared->AdoptAsArd();
        if (previousArd) previousArd->ReleaseAsArd();
    } else {
        shared->SetAsApdDescriptor();
    }
    slot = shared;
    return SQL_SUCCESS;
}

SQLRETURN Statement::SetAttributes(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER /*stringLength*/) {
    std::lock_guard<HandleLock> lock(mutex_);
    const uint64_t number = AsInteger(value);
    switch (attribute) {
        case SQL_ATTR_QUERY_TIMEOUT:
        case SQL_ATTR_MAX_ROWS:
        case SQL_ATTR_NOSCAN:
        case SQL_ATTR_MAX_LENGTH:
        case SQL_ATTR_ASYNC_ENABLE:
        case SQL_ATTR_RETRIEVE_DATA:
        case SQL_ATTR_ENABLE_AUTO_IPD:
        case SQL_ATTR_METADATA_ID:
            attributes_.SetAttribute(attribute, static_cast<unsigned long>(number));
            return SQL_SUCCESS;
        case SQL_ROWSET_SIZE:
            // Kept whole, as SQL_ATTR_ROW_ARRAY_SIZE is.
            CheckRowSetSize(number);
            attributes_.SetAttribute(attribute, static_cast<unsigned long>(number));
            return SQL_SUCCESS;
        case SQL_ATTR_CURSOR_TYPE:
            attributes_.SetAttribute(attribute, static_cast<unsigned long>(SQL_CURSOR_FORWARD_ONLY));
            if (number != SQL_CURSOR_FORWARD_ONLY) {
                THROW_SQL_EXCEPTION(OPTION_VALUES_CHANGED_MESSAGE_, OPTION_VALUES_CHANGED_CODE_, SQL_SUCCESS_WITH_INFO);
            }
            return SQL_SUCCESS;
        case SQL_ATTR_CONCURRENCY:
            attributes_.SetAttribute(attribute, static_cast<unsigned long>(SQL_CONCUR_READ_ONLY));
            return number == SQL_CONCUR_READ_ONLY ? SQL_SUCCESS : SQL_ERROR;
        case SQL_ATTR_USE_BOOKMARKS:
        case SQL_ATTR_CURSOR_SCROLLABLE:
            attributes_.SetAttribute(attribute, static_cast<unsigned long>(0));
            return number == 0 ? SQL_SUCCESS : SQL_ERROR;
        case SQL_ATTR_CURSOR_SENSITIVITY:
            if (number != SQL_INSENSITIVE) return SQL_ERROR;
            attributes_.SetAttribute(attribute, static_cast<unsigned long>(SQL_INSENSITIVE));
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_BIND_TYPE:
            GetDescriptor(kArdKind)->GetHeader().SetAttribute(SQL_DESC_BIND_TYPE, static_cast<unsigned int>(number));
            return SQL_SUCCESS;
        case SQL_ATTR_PARAM_BIND_TYPE:
            GetDescriptor(kApdKind)->GetHeader().SetAttribute(SQL_DESC_BIND_TYPE, static_cast<unsigned int>(number));
            return SQL_SUCCESS;
        case SQL_ATTR_PARAMSET_SIZE:
            // Only one set of parameter values is sent per execution.
            if (number > 1) THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
            // 0 is refused when the APD is also a statement's ARD.
            GetDescriptor(kApdKind)->SetArraySize(number);
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_ARRAY_SIZE:
            // Through the row-set size rule, as every write of the array
            // size: a statement's ARD always holds the row-set size.
            GetDescriptor(kArdKind)->SetArraySize(number);
            return SQL_SUCCESS;
        case SQL_ATTR_APP_ROW_DESC:
        case SQL_ATTR_APP_PARAM_DESC: return SetDescriptor(attribute, value);
        case SQL_ATTR_IMP_ROW_DESC:
        case SQL_ATTR_IMP_PARAM_DESC: return SQL_ERROR;
        default:
            // The pointer fields; the two array sizes have their own cases.
            if (const HeaderAttribute* entry = FindHeaderAttribute(attribute)) {
                GetDescriptor(entry->kind)->GetHeader().SetAttribute(entry->field, value);
                return SQL_SUCCESS;
            }
            THROW_SQL_EXCEPTION(INVALID_ATTRIBUTE_OPTION_MESSAGE_, INVALID_ATTRIBUTE_OPTION_CODE_, SQL_ERROR);
    }
}

void Statement::GetAttributes(GetOdbcAttributeRequest& request) {
    std::lock_guard<HandleLock> lock(mutex_);
    switch (request.attribute) {
        case SQL_ATTR_ROW_BIND_TYPE:
            request.value =
                static_cast<unsigned long>(ReadHeader<unsigned int>(GetDescriptor(kArdKind).get(), SQL_DESC_BIND_TYPE));
            return;
        case SQL_ATTR_PARAM_BIND_TYPE:
            request.value =
                static_cast<unsigned long>(ReadHeader<unsigned int>(GetDescriptor(kApdKind).get(), SQL_DESC_BIND_TYPE));
            return;
        case SQL_ATTR_ROW_NUMBER:
            if (!fetcher_ || !fetcher_->IsResultSetExist() || !rowSetComplete_) {
                THROW_SQL_EXCEPTION(INVALID_CURSOR_STATE_MESSAGE_, INVALID_CURSOR_STATE_CODE_, SQL_ERROR);
            }
            request.value = static_cast<unsigned long>(currentRowNumber_);
            return;
        case SQL_ATTR_APP_ROW_DESC:
        case SQL_ATTR_APP_PARAM_DESC:
        case SQL_ATTR_IMP_ROW_DESC:
        case SQL_ATTR_IMP_PARAM_DESC: request.value = GetDescriptor(request.attribute)->GetHandle(); return;
        default:
            if (const HeaderAttribute* entry = FindHeaderAttribute(request.attribute)) {
                request.value = GetDescriptor(entry->kind)->GetHeader().GetAttributeVariant(entry->field);
                return;
            }
            request.value = attributes_.GetAttributeVariant(request.attribute);
            return;
    }
}

std::string Statement::GetCursorName() {
    LOG_TRACE("Retrieving cursor name for statement");
    std::lock_guard<HandleLock> lock(mutex_);
    return cursorName_;
}

void Statement::SetCursorName(const std::string& name) {
    LOG_TRACE("Setting cursor name for statement");
    std::lock_guard<HandleLock> lock(mutex_);
    cursorName_ = name;
}

SQLRETURN Statement::CancelProcessing() {
    LOG_INFO("Processing statement cancellation request");
    // Under the mutex from the look at the sequence to its end, so that a cancel from another thread
    // finds the statement between two of the sequence's calls, never inside one.
    std::unique_lock<HandleLock> lock(mutex_);
    if (needData_ && sequenceThread_ != std::this_thread::get_id()) {
        // The sequence's last call came from another thread, which may still be on its way back
        // through a driver manager that sets its own state of the statement as the call returns:
        // this cancel must not return before it. The sequence's next call (the proof that the last
        // one has returned) takes the cancel and answers HY008; the wait gives up, and the cancel
        // ends the sequence itself, after kCancelWaitForNextCall or once the statement is being
        // freed (no longer registered). The mutex is free meanwhile.
        LOG_INFO("Cancelling the data-at-execution sequence of another thread at its next call");
        const uint64_t sequence = sequencesEnded_;
        ++waitingCancels_;
        const auto deadline = std::chrono::steady_clock::now() + kCancelWaitForNextCall;
        Driver& driver = Driver::instance();
        // A 1 ms tick, not a wait for a notice alone: the sequence's next call wakes the cancel, but a
        // free of the statement wakes nobody (it takes the statement out of the handle registry and
        // waits for the calls inside it, this cancel among them), so the cancel looks at the registry
        // at each tick.
        while (sequencesEnded_ == sequence && std::chrono::steady_clock::now() < deadline &&
               driver.IsRegistered(SQL_HANDLE_STMT, GetHandle())) {
            sequenceEnded_.wait_for(lock, std::chrono::milliseconds(1));
        }
        // Not ended meanwhile (by its next call, which took the cancel, or otherwise): ended here.
        if (sequencesEnded_ == sequence) CancelDataAtExecution();
        // The call that took the cancel returns after this one has left.
        --waitingCancels_;
        sequenceEnded_.notify_all();
        return SQL_SUCCESS;
    }
    if (needData_) {
        CancelDataAtExecution();
        return SQL_SUCCESS;
    }
    // Outside a sequence nothing runs to be cancelled (an execution holds the mutex until it has
    // ended); an ODBC 2 application's cancel closes the cursor.
    if (settings_.GetOdbcVersion() == SQL_OV_ODBC2) {
        LOG_INFO("Resetting statement fetcher and associated resources");
        ResetFetcherNoLock();
    }
    return SQL_SUCCESS;
}

bool Statement::HasWaitingCancel() {
    std::lock_guard<HandleLock> lock(mutex_);
    return waitingCancels_ != 0;
}

void Statement::ResetFetcher() {
    LOG_INFO("Resetting statement fetcher and associated resources");
    std::lock_guard<HandleLock> lock(mutex_);
    ResetFetcherNoLock();
}

SQLRETURN Statement::CloseCursor() {
    std::lock_guard<HandleLock> lock(mutex_);
    RefuseInDataAtExecution();
    LOG_INFO("Resetting statement fetcher and associated resources");
    ResetFetcherNoLock();
    return SQL_SUCCESS;
}

std::string Statement::TakeResultBodyStorage() {
    return std::move(resultBodyStorage_);
}

void Statement::ReturnResultBodyStorage(std::string storage) noexcept {
    if (storage.capacity() > kKeptResultBodyCapacity) return;
    storage.clear();
    resultBodyStorage_ = std::move(storage);
}

void Statement::ResetFetcherNoLock() {
    resultColumnsRead_ = false;
    currentRowNumber_ = 0;
    if (ird_) {
        ird_->SetDescCount(0);
        ird_->SetPopulated(false);
    }
    if (fetcher_) {
        fetcher_->FinalizeFetching();
        fetcher_.reset();
    }
}

void Statement::InstallFetcher(std::unique_ptr<ResultSetFetcherBase> fetcher) {
    if (fetcher_) fetcher_->FinalizeFetching();
    fetcher_ = std::move(fetcher);
    resultColumnsRead_ = false;
    currentRowNumber_ = 0;
    rowsInLastRowSet_ = 1;
    rowSetComplete_ = false;
    longDataColumn_ = -1;
    longDataOffset_ = 0;
    longDataDone_ = false;
}

// ---------------------------------------------------------------------------
// Execution

void Statement::SetContextQueryAndType(const std::string& query) {
    const auto noscan = ReadAttribute<unsigned long>(attributes_, SQL_ATTR_NOSCAN);
    auto [escaped, markers] = GetEscapedQuery(query, noscan == SQL_NOSCAN_OFF);
    context_.queryText = escaped;
    context_.parameters = markers;
    context_.executionParameters.clear();
    context_.queryType = GetQueryType(query);
    nextParameterIndex_ = -1;
    AllocateExecutionParameters(markers);
    if (markers != 0 && static_cast<int64_t>(markers) > ipd_->GetDescCount()) {
        ipd_->SetDescCount(static_cast<int64_t>(markers));
    }
    LOG_TRACE("Query: ", query, ", escaped: ", escaped, ", params: ", markers, ", query_type: ", context_.queryType);
}

void Statement::AllocateExecutionParameters(uint64_t count) {
    executionParameters_.clear();
    conversionContexts_.clear();
    executionParameters_.resize(static_cast<size_t>(count));
    conversionContexts_.resize(static_cast<size_t>(count));
}

size_t Statement::GetExecParamSize() const {
    if (executionParameters_.size() != conversionContexts_.size()) {
        THROW_SQL_EXCEPTION("Incorrect parameters size.", GENERAL_ERROR_CODE, SQL_ERROR);
    }
    return executionParameters_.size();
}

SQLRETURN Statement::ExecuteQuery(const std::string& query) {
    std::lock_guard<HandleLock> lock(mutex_);
    RefuseInDataAtExecution();
    if (fetcher_ && fetcher_->IsResultSetExist()) {
        THROW_SQL_EXCEPTION(INVALID_CURSOR_STATE_MESSAGE_, INVALID_CURSOR_STATE_CODE_, SQL_ERROR);
    }
    RequireClient();
    SetContextQueryAndType(query);
    prepared_ = false;
    fetcher_.reset();
    ird_->ResetRecords();
    ird_->SetPopulated(false);
    context_.executed = true;
    return SubmitQueryForExecution();
}

SQLRETURN Statement::PrepareQuery(const std::string& query, bool skipMetadata) {
    std::lock_guard<HandleLock> lock(mutex_);
    RefuseInDataAtExecution();
    return PrepareQueryForExecution(query, skipMetadata);
}

SQLRETURN Statement::PrepareQueryForExecution(const std::string& query, bool skipMetadata) {
    SetContextQueryAndType(query);
    prepared_ = true;
    if (fetcher_) fetcher_->FinalizeFetching();
    fetcher_.reset();
    ird_->ResetRecords();
    ird_->SetPopulated(false);
    if (!skipMetadata) QueryResultSetMetadata();
    context_.executed = true;
    return SQL_SUCCESS;
}

void Statement::QueryResultSetMetadata() {
    QueryContext copy = context_;
    // Nothing is sent for a statement without a result, nor for an EXPLAIN ANALYZE: it runs the
    // statement it explains, which the execution would run a second time. Its columns come with
    // its execution.
    if (!IsQueryReturnResultSet(copy.queryType) || IsExplainAnalyze(copy.queryText)) {
        ird_->SetPopulated(true);
        return;
    }
    std::shared_ptr<QuarryClient> client = RequireClient();
    copy.executionParameters = BuildNullExecutionParameters(copy.parameters);
    if (IsSelectTypeQuery(copy.queryType)) copy.queryText = WrapQueryWithLimitClause(copy.queryText);
    copy.metadataOnly = true;
    client->ExecuteQuery(copy);
    std::unique_ptr<ResultSetFetcherBase> shape = CreateResultSetFetcher(copy);
    shape.reset();
    // The diagnostics header of the fetcher built for the shape, as an execution's for a result set:
    // neither row count is known before the rows are fetched.
    SetRowCounts(-1, -1);
}

SQLRETURN Statement::SubmitQuery() {
    std::lock_guard<HandleLock> lock(mutex_);
    RefuseInDataAtExecution();
    if (context_.queryText.empty()) {
        THROW_SQL_EXCEPTION(FUNCTION_SEQUENCE_ERROR_MESSAGE_, FUNCTION_SEQUENCE_ERROR_CODE_, SQL_ERROR);
    }
    // An open cursor, read to its end or not: refused as SQLExecDirect refuses it, nothing sent and
    // the result kept.
    if (fetcher_ && fetcher_->IsResultSetExist()) {
        THROW_SQL_EXCEPTION(INVALID_CURSOR_STATE_MESSAGE_, INVALID_CURSOR_STATE_CODE_, SQL_ERROR);
    }
    // Data sent at execution serves one execution only.
    EndDataAtExecution();
    return SubmitQueryForExecution();
}

void Statement::EndDataAtExecution() {
    if (needData_) SequenceEnded();
    nextParameterIndex_ = -1;
    for (ExecutionParameter& parameter : executionParameters_) {
        if (parameter.data_received) parameter = ExecutionParameter();
    }
}

void Statement::SequenceEnded() {
    needData_ = false;
    ++sequencesEnded_;
    sequenceEnded_.notify_all();
}

void Statement::CancelDataAtExecution() {
    LOG_INFO("Cancelling the data-at-execution sequence: nothing is sent, and the values put are dropped");
    EndDataAtExecution();
    // Back to before the execution: the prepared statement stays; after SQLExecDirect the statement
    // holds no query any more, so SQLExecute answers HY010 as on a new statement.
    if (!prepared_) {
        context_.queryText.clear();
        context_.parameters = 0;
        context_.executionParameters.clear();
        AllocateExecutionParameters(0);
    }
}

void Statement::ContinueDataAtExecution(std::unique_lock<HandleLock>& lock) {
    if (waitingCancels_ != 0) {
        // A cancel from another thread waits for this call: it takes the sequence here, before this
        // call does anything, and this call answers as a cancelled function does once the cancel
        // has left (the mutex is free meanwhile), so that the cancel's return begins before this
        // call's, and no later sequence meets a cancel meant for this one.
        CancelDataAtExecution();
        sequenceEnded_.wait_for(lock, kCancelWaitForNextCall, [this] { return waitingCancels_ == 0; });
        THROW_SQL_EXCEPTION(OPERATION_CANCELED_MESSAGE_, OPERATION_CANCELED_CODE_, SQL_ERROR);
    }
    sequenceThread_ = std::this_thread::get_id();
}

void Statement::RefuseInDataAtExecution() const {
    if (needData_) THROW_SQL_EXCEPTION(FUNCTION_SEQUENCE_ERROR_MESSAGE_, FUNCTION_SEQUENCE_ERROR_CODE_, SQL_ERROR);
}

SQLRETURN Statement::SubmitQueryForExecution() {
    LOG_INFO("Submitting query for execution - Query:", context_.queryText);
    // Whatever follows ends a data-at-execution sequence: the query is sent, or the execution failed.
    if (needData_) SequenceEnded();
    if (FindNextApplicationIndex().index >= 0) {
        needData_ = true;
        sequenceThread_ = std::this_thread::get_id();
        return SQL_NEED_DATA;
    }
    std::shared_ptr<QuarryClient> client = RequireClient();
    BuildExecutionParameters();
    client->ExecuteQuery(context_);
    InstallFetcher(CreateResultSetFetcher(context_));
    SQLRETURN result = SQL_SUCCESS;
    // Warnings of the parameter conversions (a dropped fraction, ...).
    for (const ParameterWarning& warning : TakeParameterWarnings(conversionContexts_)) {
        InsertDiagnosticRecord(warning.state, warning.message);
        result = SQL_SUCCESS_WITH_INFO;
    }
    const int64_t rows = fetcher_ ? fetcher_->GetRowCount() : 0;
    if (!context_.statementType.empty() && ResultHasUpdateCount(context_.statementType) && rows == 0) {
        result = SQL_NO_DATA;
    }
    // The diagnostics header of the execution: the update count of a statement without a result set
    // (else -1), and a cursor row count of -1 on every road and for every kind of statement, as no
    // road knows a result's rows before they are fetched.
    SetRowCounts(fetcher_ && !fetcher_->IsResultSetExist() ? rows : -1, -1);
    LOG_INFO("Number of rows affected: ", rows);
    return result;
}

void Statement::BuildExecutionParameters() {
    LOG_DEBUG("Building execution parameters");
    if (context_.parameters == 0) return;
    BuildConversionContextForParameters();
    context_.executionParameters = ContructExecutionParameters(executionParameters_, conversionContexts_);
}

void Statement::BuildConversionContextForParameters() {
    const uint64_t n = context_.parameters;
    std::shared_ptr<Descriptor> apd = GetDescriptor(kApdKind);
    if (static_cast<int64_t>(n) > apd->GetDescCount()) {
        THROW_SQL_EXCEPTION(MISSING_RECORD_MESSAGE_, MISSING_RECORD_CODE_, SQL_ERROR);
    }
    if (n > GetExecParamSize()) THROW_SQL_EXCEPTION("Index value out of range.", GENERAL_ERROR_CODE, SQL_ERROR);
    // Parameter arrays are not sent: refuse them rather than send one row.
    if (ReadHeader<unsigned long>(apd.get(), SQL_DESC_ARRAY_SIZE) > 1) {
        THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
    }
    const int64_t offset = BindOffset(apd.get());
    for (uint64_t j = 1; j <= n; ++j) {
        const DescriptorRecord& a = apd->GetDescriptorRecord(j);
        const DescriptorRecord& i = ipd_->GetDescriptorRecord(j);
        if (!a.bound || !i.bound) THROW_SQL_EXCEPTION(COUNT_FIELD_MESSAGE_, COUNT_FIELD_CODE_, SQL_ERROR);
        const SQLLEN* indicator = Offset(static_cast<SQLLEN*>(a.GetPointer(SQL_DESC_INDICATOR_PTR)), offset);
        if (IsDataAtExecution(indicator)) continue;
        ConversionContext& context = conversionContexts_[j - 1];
        context = BuildConversionContextForParameter(a, i, offset);
        if (context.buffer == nullptr &&
            !(indicator != nullptr && (*indicator == SQL_NULL_DATA || *indicator == SQL_DEFAULT_PARAM))) {
            THROW_SQL_EXCEPTION(NULL_POINTER_MESSAGE_, NULL_POINTER_CODE_, SQL_ERROR);
        }
        BuildExecutionParameterData(executionParameters_[j - 1], context, j);
    }
}

int64_t Statement::BuildExecutionParameterData(ExecutionParameter& parameter, ConversionContext& context,
                                               size_t number) {
    BuildDataColumn(parameter, context.source_type, true);
    parameter.is_set = false;
    if (context.indicator != nullptr) {
        if (*context.indicator == SQL_NULL_DATA) return SQL_NULL_DATA;
        if (*context.indicator == SQL_DEFAULT_PARAM) {
            parameter.is_set = true;
            return SQL_DEFAULT_PARAM;
        }
    }
    AssignSqlDataToColumn(parameter, context, number);
    parameter.is_set = true;
    return 0;
}

Statement::PendingParameter Statement::FindNextApplicationIndex() {
    const uint64_t n = context_.parameters;
    if (n == 0) return {};
    std::shared_ptr<Descriptor> apd = GetDescriptor(kApdKind);
    if (static_cast<int64_t>(n) > apd->GetDescCount()) {
        THROW_SQL_EXCEPTION(MISSING_RECORD_MESSAGE_, MISSING_RECORD_CODE_, SQL_ERROR);
    }
    if (n > GetExecParamSize()) THROW_SQL_EXCEPTION("Index value out of range.", GENERAL_ERROR_CODE, SQL_ERROR);
    const int64_t offset = BindOffset(apd.get());
    for (uint64_t j = 1; j <= n; ++j) {
        const DescriptorRecord& a = apd->GetDescriptorRecord(j);
        const DescriptorRecord& i = ipd_->GetDescriptorRecord(j);
        if (!a.bound || !i.bound) THROW_SQL_EXCEPTION(COUNT_FIELD_MESSAGE_, COUNT_FIELD_CODE_, SQL_ERROR);
        const SQLLEN* indicator = Offset(static_cast<SQLLEN*>(a.GetPointer(SQL_DESC_INDICATOR_PTR)), offset);
        if (IsDataAtExecution(indicator) && !executionParameters_[j - 1].data_received) {
            return {static_cast<int>(j - 1), a.GetPointer(SQL_DESC_DATA_PTR)};
        }
    }
    return {};
}

SQLRETURN Statement::GetExecutionParamData(SQLPOINTER* value) {
    LOG_DEBUG("retrieving Execution Paramter data");
    std::unique_lock<HandleLock> lock(mutex_);
    if (context_.parameters == 0 || !needData_) {
        THROW_SQL_EXCEPTION(FUNCTION_SEQUENCE_ERROR_MESSAGE_, FUNCTION_SEQUENCE_ERROR_CODE_, SQL_ERROR);
    }
    ContinueDataAtExecution(lock);
    const PendingParameter pending = FindNextApplicationIndex();
    // The value asked for last has not come: the sequence stays where it is.
    if (pending.index == nextParameterIndex_) {
        THROW_SQL_EXCEPTION(FUNCTION_SEQUENCE_ERROR_MESSAGE_, FUNCTION_SEQUENCE_ERROR_CODE_, SQL_ERROR);
    }
    nextParameterIndex_ = pending.index;
    if (pending.index < 0) return SubmitQueryForExecution();
    if (value != nullptr) *value = pending.token;
    return SQL_NEED_DATA;
}

SQLRETURN Statement::PutExecutionParamData(SQLPOINTER data, SQLLEN length) {
    std::unique_lock<HandleLock> lock(mutex_);
    LOG_TRACE("context_.parameters", context_.parameters, "Next parameter", nextParameterIndex_);
    if (context_.parameters == 0 || !needData_) {
        THROW_SQL_EXCEPTION(FUNCTION_SEQUENCE_ERROR_MESSAGE_, FUNCTION_SEQUENCE_ERROR_CODE_, SQL_ERROR);
    }
    ContinueDataAtExecution(lock);
    if (nextParameterIndex_ == -1) {
        THROW_SQL_EXCEPTION(FUNCTION_SEQUENCE_ERROR_MESSAGE_, FUNCTION_SEQUENCE_ERROR_CODE_, SQL_ERROR);
    }
    if (nextParameterIndex_ < 0 || static_cast<size_t>(nextParameterIndex_) >= GetExecParamSize()) {
        THROW_SQL_EXCEPTION("Invalid index detected.", GENERAL_ERROR_CODE, SQL_ERROR);
    }
    try {
        return TakeParameterData(static_cast<size_t>(nextParameterIndex_), data, length);
    } catch (...) {
        // A refused chunk ends the sequence: what came of the value before it is never sent.
        EndDataAtExecution();
        throw;
    }
}

SQLRETURN Statement::TakeParameterData(size_t index, SQLPOINTER data, SQLLEN length) {
    ExecutionParameter& parameter = executionParameters_[index];
    ConversionContext& context = conversionContexts_[index];
    if (!parameter.data_received) {
        std::shared_ptr<Descriptor> apd = GetDescriptor(kApdKind);
        context = BuildConversionContextForParameter(apd->GetDescriptorRecord(index + 1),
                                                     ipd_->GetDescriptorRecord(index + 1), 0);
        if (data == nullptr) {
            if (length == 0) length = SQL_NULL_DATA;
            if (length != SQL_NULL_DATA && length != SQL_DEFAULT_PARAM) {
                THROW_SQL_EXCEPTION(NULL_POINTER_MESSAGE_, NULL_POINTER_CODE_, SQL_ERROR);
            }
        }
        parameter.data_received = true;
        parameter.piece_length = length;
        context.indicator = &parameter.piece_length;
        context.buffer = data;
        context.append = true;
        BuildDataColumn(parameter, context.source_type, true);
        parameter.is_set = false;
        if (length == SQL_DEFAULT_PARAM) {
            parameter.is_set = true;
        } else if (length != SQL_NULL_DATA) {
            AssignSqlDataToColumn(parameter, context, index + 1);
            parameter.is_set = true;
        }
        return SQL_SUCCESS;
    }
    if (!IsCharacterOrBinary(context.source_type)) {
        THROW_SQL_EXCEPTION(INVALID_SEND_LONG_DATA_MESSAGE_, INVALID_SEND_LONG_DATA_CODE_, SQL_ERROR);
    }
    // No piece of SQL_NULL_DATA or SQL_DEFAULT_PARAM after the first, and none after a first piece of
    // either (whose indicator piece_length still holds: no later piece has been taken).
    if (length == SQL_NULL_DATA || length == SQL_DEFAULT_PARAM || parameter.piece_length == SQL_NULL_DATA ||
        parameter.piece_length == SQL_DEFAULT_PARAM) {
        THROW_SQL_EXCEPTION(NULL_VALUE_CONCAT_MESSAGE_, NULL_VALUE_CONCAT_CODE_, SQL_ERROR);
    }
    if (data == nullptr && length != 0) THROW_SQL_EXCEPTION(NULL_POINTER_MESSAGE_, NULL_POINTER_CODE_, SQL_ERROR);
    parameter.piece_length = length;
    context.buffer = data;
    if (length != 0) AssignSqlDataToColumn(parameter, context, index + 1);
    return SQL_SUCCESS;
}

std::unique_ptr<ResultSetFetcherBase> Statement::CreateResultSetFetcher(QueryContext& context) {
    const std::string type = settings_.GetParameter("ResultFetcher");
    LOG_INFO("Creating result set fetcher - Type: '" + type + "'");
    std::shared_ptr<QuarryClient> client = RequireClient();
    return CreateResultFetcher(ParseResultFetcherKind(type), *client, connection_.GetCredentialsProvider(), settings_,
                               context, *this);
}

// ---------------------------------------------------------------------------
// Fetching

void Statement::CheckFetchConstraintsAndThrow(SQLSMALLINT orientation) {
    if (orientation != SQL_FETCH_NEXT) {
        THROW_SQL_EXCEPTION(FETCH_TYPE_OUT_OF_RANGE_MESSAGE_, FETCH_TYPE_OUT_OF_RANGE_CODE_, SQL_ERROR);
    }
    if (!fetcher_) THROW_SQL_EXCEPTION(FUNCTION_SEQUENCE_ERROR_MESSAGE_, FUNCTION_SEQUENCE_ERROR_CODE_, SQL_ERROR);
    if (!fetcher_->IsResultSetExist()) {
        THROW_SQL_EXCEPTION(INVALID_CURSOR_POSITION_MESSAGE_, INVALID_CURSOR_POSITION_CODE_, SQL_ERROR);
    }
}

SQLRETURN Statement::FetchNextRowScroll(SQLSMALLINT orientation, SQLLEN /*offset*/) {
    std::lock_guard<HandleLock> lock(mutex_);
    CheckFetchConstraintsAndThrow(orientation);
    // An explicit ARD is held for the whole call; the implicit one lives as
    // long as the statement.
    const std::shared_ptr<Descriptor> explicitArd = explicitArd_.lock();
    Descriptor& ard = explicitArd ? *explicitArd : *ard_;
    FetchSetup& setup = fetchSetup_;
    // The change counts are loaded before the fields they guard.
    const uint64_t irdChanges = ird_->GetChangeCount();
    const uint64_t ardChanges = ard.GetChangeCount();
    if (!setup.headersRead || setup.headersArd != &ard || setup.headersArdSelection != ardSelection_ ||
        setup.headersArdChanges != ardChanges || setup.headersIrdChanges != irdChanges) {
        setup.headersRead = false;
        // Each header's fields are read under one lock of the header.
        {
            DescriptorHeader& header = ird_->GetHeader();
            std::lock_guard<std::mutex> headerLock(header.GetMutex());
            setup.rowsFetched = static_cast<SQLULEN*>(header.GetInternalAttribute<void*>(SQL_DESC_ROWS_PROCESSED_PTR));
            setup.rowStatus = static_cast<SQLUSMALLINT*>(header.GetInternalAttribute<void*>(SQL_DESC_ARRAY_STATUS_PTR));
            setup.irdCount = header.GetInternalAttribute<short>(SQL_DESC_COUNT);
        }
        {
            DescriptorHeader& header = ard.GetHeader();
            std::lock_guard<std::mutex> headerLock(header.GetMutex());
            setup.arraySize = header.GetInternalAttribute<unsigned long>(SQL_DESC_ARRAY_SIZE);
            setup.bindType = header.GetInternalAttribute<unsigned int>(SQL_DESC_BIND_TYPE);
            setup.bindOffset = static_cast<const SQLLEN*>(header.GetInternalAttribute<void*>(SQL_DESC_BIND_OFFSET_PTR));
            setup.ardCount = header.GetInternalAttribute<short>(SQL_DESC_COUNT);
        }
        setup.headersArd = &ard;
        setup.headersArdSelection = ardSelection_;
        setup.headersArdChanges = ardChanges;
        setup.headersIrdChanges = irdChanges;
        setup.headersRead = true;
    }
    return FetchNextRow(ard, std::min(setup.ardCount, setup.irdCount), setup.rowsFetched, setup.rowStatus,
                        setup.arraySize, setup.bindType, setup.bindOffset != nullptr ? *setup.bindOffset : 0);
}

SQLRETURN Statement::FetchNextRowExtended(SQLUSMALLINT orientation, SQLLEN /*offset*/, SQLULEN* rowCount,
                                          SQLUSMALLINT* rowStatus) {
    std::lock_guard<HandleLock> lock(mutex_);
    CheckFetchConstraintsAndThrow(static_cast<SQLSMALLINT>(orientation));
    std::shared_ptr<Descriptor> ard = GetDescriptor(kArdKind);
    const auto arraySize = ReadAttribute<unsigned long>(attributes_, SQL_ROWSET_SIZE);
    const auto bindType = ReadHeader<unsigned int>(ard.get(), SQL_DESC_BIND_TYPE);
    const short columns = std::min(ard->GetDescCount(), ird_->GetDescCount());
    return FetchNextRow(*ard, columns, rowCount, rowStatus, arraySize, bindType, BindOffset(ard.get()));
}

uint64_t Statement::AdjustRowsetSize(uint64_t requested, unsigned long maxRows, unsigned long currentRowNumber) {
    if (maxRows == 0) return requested;
    const auto rowNumber = static_cast<int64_t>(currentRowNumber);
    // Compared unsigned: a limit of 2^63 or more is no limit in practice,
    // not a negative one.
    const auto delivered =
        static_cast<uint64_t>(std::max<int64_t>(static_cast<int64_t>(rowsInLastRowSet_) + rowNumber - 1, 0));
    if (maxRows <= delivered) return 0;
    return std::min<uint64_t>(maxRows - delivered, requested);
}

void Statement::SetUpBindings(Descriptor& ard, short columns, uint32_t bindType) {
    FetchSetup& setup = fetchSetup_;
    const uint64_t ardChanges = ard.GetChangeCount();
    const uint64_t irdChanges = ird_->GetChangeCount();
    if (!setup.bindingsRead || setup.bindingsArd != &ard || setup.bindingsArdSelection != ardSelection_ ||
        setup.bindingsArdChanges != ardChanges || setup.bindingsIrdChanges != irdChanges || setup.columns != columns ||
        setup.bindingsBindType != bindType) {
        setup.bindingsRead = false;
        // The list keeps its memory from one set-up to the next.
        std::vector<FetchBinding>& bindings = setup.bindings;
        bindings.assign(static_cast<size_t>(std::max<short>(columns, 0)) + 1, FetchBinding());
        // Each record's fields are read under one lock of the record.
        for (short k = 1; k <= columns; ++k) {
            const DescriptorRecord& record = ard.GetDescriptorRecord(k);
            FetchBinding& binding = bindings[k];
            ConversionContext& context = binding.context;
            context.source_type = ird_->GetDescriptorRecord(k).Get<short>(SQL_DESC_CONCISE_TYPE);
            void* octetLengthPointer = nullptr;
            short precision = 0;
            int intervalPrecision = 0;
            bool precisionSet = false;
            bool intervalPrecisionSet = false;
            {
                std::lock_guard<std::mutex> recordLock(record.GetMutex());
                context.target_type = record.GetInternalAttribute<short>(SQL_DESC_CONCISE_TYPE);
                context.buffer = PointerField(record, SQL_DESC_DATA_PTR);
                context.buffer_length = record.GetInternalAttribute<long>(SQL_DESC_OCTET_LENGTH);
                context.indicator = static_cast<SQLLEN*>(PointerField(record, SQL_DESC_INDICATOR_PTR));
                precision = record.GetInternalAttribute<short>(SQL_DESC_PRECISION);
                intervalPrecision = record.GetInternalAttribute<int>(SQL_DESC_DATETIME_INTERVAL_PRECISION);
                precisionSet = record.precisionSet;
                intervalPrecisionSet = record.intervalPrecisionSet;
                context.scale = record.GetInternalAttribute<short>(SQL_DESC_SCALE);
                octetLengthPointer = PointerField(record, SQL_DESC_OCTET_LENGTH_PTR);
            }
            if (context.target_type == SQL_C_DEFAULT) {
                // The column's own C type, with what binding that type itself
                // gives the record: the size of one element (a fixed-length
                // type ignores the buffer length, in a column-wise array too)
                // and the type's precision unless the application set one. The
                // scale is the record's, 0 for either binding unless set.
                context.target_type = GetDefaultCTypeFromSqlType(context.source_type);
                context.buffer_length = GetBufferLenghtForCType(context.target_type, context.buffer_length);
                if (!precisionSet) precision = GetCtypeDescPrecision(context.target_type);
            }
            if (context.target_type >= SQL_C_INTERVAL_YEAR && context.target_type <= SQL_C_INTERVAL_MINUTE_TO_SECOND) {
                // An interval's leading and seconds precision: those the
                // application set, else the defaults SQLGetData converts with.
                if (intervalPrecisionSet) context.precision = static_cast<SQLSMALLINT>(intervalPrecision);
                if (precisionSet) context.fraction_precision = precision;
            } else {
                context.precision = precision;
            }
            binding.stride = bindType != 0 ? static_cast<SQLLEN>(bindType) : context.buffer_length;
            binding.bound =
                context.buffer != nullptr || (octetLengthPointer != nullptr && context.indicator != nullptr);
        }
        setup.bindingsArd = &ard;
        setup.bindingsArdSelection = ardSelection_;
        setup.bindingsArdChanges = ardChanges;
        setup.bindingsIrdChanges = irdChanges;
        setup.columns = columns;
        setup.bindingsBindType = bindType;
        setup.bindingsRead = true;
    }
}

SQLRETURN Statement::FetchNextRow(Descriptor& ard, short columns, SQLULEN* rowsFetched, SQLUSMALLINT* rowStatus,
                                  uint64_t arraySize, uint32_t bindType, int64_t bindOffset) {
    // No route sets a row-set size of 0; should one reach a fetch, it is
    // refused rather than read as the end of the result (a row set cut to 0
    // by SQL_ATTR_MAX_ROWS below is that end).
    CheckRowSetSize(arraySize);
    if (rowsFetched != nullptr) *rowsFetched = 0;
    if (rowStatus != nullptr) std::fill(rowStatus, rowStatus + arraySize, static_cast<SQLUSMALLINT>(SQL_ROW_NOROW));
    longDataColumn_ = -1;
    longDataOffset_ = 0;
    longDataDone_ = false;

    FetchSetup& setup = fetchSetup_;
    SetUpBindings(ard, columns, bindType);
    // Every fetch converts with fresh contexts: a conversion may leave state
    // in the one it was given. The copy allocates nothing after the first.
    std::vector<FetchBinding>& bindings = fetchBindings_;
    bindings = setup.bindings;
    const int64_t indicatorStride =
        bindType != 0 ? static_cast<int64_t>(bindType) : static_cast<int64_t>(sizeof(SQLLEN));

    const uint64_t attributeChanges = attributeChanges_.load(std::memory_order_acquire);
    if (!setup.maxRowsRead || setup.maxRowsChanges != attributeChanges) {
        setup.maxRowsRead = false;
        std::lock_guard<std::mutex> attributesLock(attributes_.GetMutex());
        setup.maxRows = attributes_.GetInternalAttribute<unsigned long>(SQL_ATTR_MAX_ROWS);
        setup.maxRowsChanges = attributeChanges;
        setup.maxRowsRead = true;
    }
    const unsigned long maxRows = setup.maxRows;
    // SQL_ATTR_ROW_NUMBER: the number of the current row set's first row.
    const unsigned long rowNumber = static_cast<unsigned long>(currentRowNumber_);
    const uint64_t rowset = AdjustRowsetSize(arraySize, maxRows, rowNumber);
    uint64_t delivered = 0;
    uint64_t errors = 0;
    uint64_t warnings = 0;
    // A reader that fails (a block that cannot be loaded, a row it ran out
    // of memory filling) ends the row set there: the rows before it stay
    // delivered. A row the reader refuses (ResultSetFetcherBase::
    // RefuseCurrentRow, on every road) takes its place in the row set as
    // SQL_ROW_ERROR and the row set goes on. A cell the reader could not
    // convert is no failure of the reader; it fails where it is read.
    std::exception_ptr readFailure;
    // The place in the row set of the last row the reader refused (0: none).
    uint64_t refusedAt = 0;
    SQLRETURN result = SQL_NO_DATA;
    if (rowset != 0) {
        for (uint64_t r = 0; r < rowset; ++r) {
            SQLRETURN next = SQL_NO_DATA;
            try {
                next = fetcher_->FetchNextRow();
            } catch (...) {
                readFailure = std::current_exception();
                break;
            }
            if (next == SQL_NO_DATA) break;
            if (next == SQL_ERROR) {
                RecordFailure(fetcher_->RowRefusal(), static_cast<SQLLEN>(r + 1), SQL_NO_COLUMN_NUMBER);
                if (rowStatus != nullptr) rowStatus[r] = SQL_ROW_ERROR;
                ++delivered;
                ++errors;
                refusedAt = delivered;
                continue;
            }
            bool rowError = false;
            bool rowWarning = false;
            for (short k = 1; k <= columns; ++k) {
                FetchBinding& binding = bindings[k];
                if (!binding.bound) continue;
                ConversionContext& context = binding.context;
                void* const data = context.buffer;
                SQLLEN* const indicator = context.indicator;
                const int64_t r64 = static_cast<int64_t>(r);
                context.buffer = Offset(static_cast<char*>(data), bindOffset + r64 * binding.stride);
                context.indicator = Offset(indicator, bindOffset + r64 * indicatorStride);
                const SQLRETURN rc = GetColumnData(static_cast<size_t>(k - 1), context, static_cast<SQLLEN>(r + 1));
                context.buffer = data;
                context.indicator = indicator;
                context.has_warning = false;
                if (rc == SQL_SUCCESS_WITH_INFO) rowWarning = true;
                if (rc == SQL_ERROR) rowError = true;
            }
            if (rowStatus != nullptr) {
                rowStatus[r] = rowError ? SQL_ROW_ERROR : (rowWarning ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_SUCCESS);
            }
            ++delivered;
            if (rowError) ++errors;
            if (rowWarning) ++warnings;
        }
        // SQLGetData reads the last row of the set: when it was refused, it
        // reads nothing (HY109), also when the reader went on to find the
        // end of the rows, which leaves it no current row of its own, and
        // whatever its cells still hold (a row before the refused one).
        if (refusedAt != 0 && refusedAt == delivered) fetcher_->LoseCurrentRow();
        // Nothing delivered: the call fails and the cursor is on a row that
        // could not be fetched, of which nothing is read (SQLGetData answers
        // HY109), whatever the reader's cells still hold: the row before, or
        // cells filled from memory the failed load has since reused.
        if (readFailure && delivered == 0) {
            fetcher_->LoseCurrentRow();
            std::rethrow_exception(readFailure);
        }
        if (readFailure) RecordFailure(readFailure);
        if (delivered == 0) {
            result = SQL_NO_DATA;
        } else if (errors == delivered) {
            result = SQL_ERROR;
        } else if (errors != 0 || warnings != 0 || readFailure) {
            result = SQL_SUCCESS_WITH_INFO;
        } else {
            result = SQL_SUCCESS;
        }
    }
    currentRowNumber_ = rowNumber + rowsInLastRowSet_;
    rowSetComplete_ = rowset <= delivered;
    rowsInLastRowSet_ = delivered;
    if (rowsFetched != nullptr) *rowsFetched = delivered;
    return result;
}

SQLRETURN Statement::GetColumnData(size_t index, ConversionContext& context, SQLLEN rowNumber) {
    // The diagnostics (and their lock) are touched only when a record is
    // written.
    const auto column = static_cast<int32_t>(index + 1);
    bool recorded = true;
    SQLRETURN rc = SQL_SUCCESS;
    try {
        rc = fetcher_->ConvertCurrentCell(index, context);
        recorded = false;
    } catch (...) {
        if (RecordFailure(std::current_exception(), rowNumber, column) == SQL_SUCCESS_WITH_INFO) {
            context.has_warning = true;
        }
    }
    if (rc == SQL_SUCCESS_WITH_INFO && context.has_warning && context.warning_state != nullptr) {
        InsertDiagnosticRecord(context.warning_state, context.warning_message ? context.warning_message : "", rowNumber,
                               column);
        recorded = true;
    }
    if (recorded) return context.has_warning ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
    return rc;
}

SQLRETURN Statement::GetColumnData(SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target, SQLLEN bufferLength,
                                   SQLLEN* strLenOrInd) {
    std::lock_guard<HandleLock> lock(mutex_);
    if (!fetcher_ || !fetcher_->IsResultSetExist()) {
        THROW_SQL_EXCEPTION(INVALID_CURSOR_POSITION_MESSAGE_, INVALID_CURSOR_POSITION_CODE_, SQL_ERROR);
    }
    if (!resultColumnsRead_) {
        const short count = ird_->GetDescCount();
        resultColumns_.assign(static_cast<size_t>(std::max<short>(count, 0)), ResultColumn());
        for (short c = 1; c <= count; ++c) {
            ResultColumn& result = resultColumns_[static_cast<size_t>(c - 1)];
            result.sqlType = ird_->GetDescriptorRecord(static_cast<uint64_t>(c)).Get<short>(SQL_DESC_CONCISE_TYPE);
            result.piecewise = IsCharacterOrBinary(result.sqlType);
        }
        resultColumnsRead_ = true;
    }
    if (column == 0 || column > resultColumns_.size()) {
        THROW_SQL_EXCEPTION(INVALID_INDEX_MESSAGE_, INVALID_INDEX_CODE_, SQL_ERROR);
    }
    // A row the reader refused or left half filled, or a fetch that failed
    // before it delivered a row, leaves no cell to read.
    if (!fetcher_->IsCurrentRowReadable()) {
        THROW_SQL_EXCEPTION(INVALID_CURSOR_POSITION_MESSAGE_, INVALID_CURSOR_POSITION_CODE_, SQL_ERROR);
    }
    // Otherwise a row is current only after a fetch that delivered one.
    if (rowsInLastRowSet_ == 0 || currentRowNumber_ == 0) {
        THROW_SQL_EXCEPTION(INVALID_CURSOR_STATE_MESSAGE_, INVALID_CURSOR_STATE_CODE_, SQL_ERROR);
    }
    const ResultColumn resultColumn = resultColumns_[column - 1];
    if (targetType == SQL_C_DEFAULT) targetType = GetDefaultCTypeFromSqlType(resultColumn.sqlType);

    ConversionContext context;
    context.target_type = targetType;
    context.source_type = resultColumn.sqlType;
    context.buffer = target;
    context.buffer_length = bufferLength;
    context.indicator = strLenOrInd;
    if (targetType == SQL_ARD_TYPE) {
        std::shared_ptr<Descriptor> ard = GetDescriptor(kArdKind);
        const DescriptorRecord& record = ard->GetDescriptorRecord(column);
        context.target_type = record.Get<short>(SQL_DESC_CONCISE_TYPE);
        context.scale = record.Get<short>(SQL_DESC_SCALE);
        if (context.target_type >= SQL_C_INTERVAL_YEAR && context.target_type <= SQL_C_INTERVAL_MINUTE_TO_SECOND) {
            context.precision = static_cast<SQLSMALLINT>(record.Get<int>(SQL_DESC_DATETIME_INTERVAL_PRECISION));
            context.fraction_precision = record.Get<short>(SQL_DESC_PRECISION);
        } else {
            context.precision = record.Get<short>(SQL_DESC_PRECISION);
        }
    }

    // A character or binary column is read in parts in any C type; any other
    // column only as text, in a character buffer (a number cut after its
    // point goes on at the next call). Such a read starts once a part was
    // given: a first part refused (22003) leaves the value to any C type.
    const bool inText =
        !resultColumn.piecewise && (context.target_type == SQL_C_CHAR || context.target_type == SQL_C_WCHAR);
    const bool piecewise = resultColumn.piecewise || inText;
    bool sameColumn = longDataColumn_ == static_cast<int32_t>(column);
    if (sameColumn && context.target_type != longDataCType_) {
        // Another C type mid-way is refused; a text given whole ends the
        // read, and the value is read afresh in another type.
        if (resultColumn.piecewise || !longDataDone_) {
            THROW_SQL_EXCEPTION("Data type was changed.", GENERAL_ERROR_CODE, SQL_ERROR);
        }
        sameColumn = false;
    }
    context.same_column = sameColumn;
    if (!sameColumn) {
        context.offset = 0;
        longDataOffset_ = 0;
        longDataDone_ = false;
        // Reading another column ends the piecewise read: the earlier column
        // starts afresh, in any type, when it is read again.
        if (!resultColumn.piecewise) longDataColumn_ = -1;
    }
    if (piecewise) {
        if (resultColumn.piecewise) {
            longDataColumn_ = column;
            longDataCType_ = context.target_type;
        }
        context.offset = longDataOffset_;
        context.long_data = true;
    }
    if (longDataDone_) return SQL_NO_DATA;

    bool isSet = true;
    SQLRETURN rc = SQL_SUCCESS;
    if (inText) {
        const ColumnW& cell = fetcher_->GetCurrentCell(column - 1);
        isSet = cell.is_set;
        rc = TextPieceToUserBuffer(cell, context);
        longDataColumn_ = column;
        longDataCType_ = context.target_type;
    } else {
        rc = fetcher_->ConvertCurrentCell(column - 1, context, &isSet);
    }
    if (piecewise) {
        longDataOffset_ = context.offset;
        longDataDone_ = context.data_complete || !isSet;
    }
    if (rc == SQL_SUCCESS_WITH_INFO && context.has_warning && context.warning_state != nullptr) {
        InsertDiagnosticRecord(context.warning_state, context.warning_message ? context.warning_message : "");
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Binding and counts

SQLRETURN Statement::BindColumn(const BindColumnRequest& request) {
    LOG_TRACE("column_number:", request.columnNumber, "target_type:", request.targetType);
    if (request.columnNumber == 0) return SQL_ERROR;
    std::lock_guard<HandleLock> lock(mutex_);
    std::shared_ptr<Descriptor> ard = GetDescriptor(kArdKind);
    DescriptorRecord& record = ard->GetDescriptorRecord(request.columnNumber);
    if (request.targetValue == nullptr && request.strLenOrInd == nullptr) {
        record.SetDefaultValues();
        ard->DecreaseDescCount(request.columnNumber);
        return SQL_SUCCESS;
    }
    // SQL_C_DEFAULT is resolved from the column's SQL type when rows are fetched.
    const int64_t octetLength =
        request.targetType == SQL_C_DEFAULT
            ? static_cast<int64_t>(request.bufferLength)
            : GetBufferLenghtForCType(request.targetType, static_cast<int32_t>(request.bufferLength));
    record.SetCDescType(request.targetType);
    record.SetAttribute(SQL_DESC_DATA_PTR, request.targetValue);
    record.SetAttribute(SQL_DESC_INDICATOR_PTR, static_cast<void*>(request.strLenOrInd));
    record.SetAttribute(SQL_DESC_OCTET_LENGTH_PTR, static_cast<void*>(request.strLenOrInd));
    record.SetAttribute(SQL_DESC_OCTET_LENGTH, static_cast<long>(octetLength));
    std::lock_guard<std::mutex> recordLock(record.GetMutex());
    record.bound = true;
    return SQL_SUCCESS;
}

SQLRETURN Statement::BindParameter(const BindParamRequest& request) {
    LOG_TRACE("param_number:", request.parameterNumber, "type:", request.inputOutputType, "c_type:", request.valueType,
              "sql_type:", request.parameterType);
    if (request.parameterNumber == 0) return SQL_ERROR;
    std::lock_guard<HandleLock> lock(mutex_);
    std::shared_ptr<Descriptor> apdDescriptor = GetDescriptor(kApdKind);
    DescriptorRecord& apd = apdDescriptor->GetDescriptorRecord(request.parameterNumber);
    DescriptorRecord& ipd = ipd_->GetDescriptorRecord(request.parameterNumber);
    const short sqlType = request.parameterType;
    const short cType = request.valueType == SQL_C_DEFAULT ? GetDefaultCTypeFromSqlType(sqlType) : request.valueType;

    apd.SetAttribute(SQL_DESC_TYPE, GetVerboseType(cType));
    apd.SetAttribute(SQL_DESC_CONCISE_TYPE, cType);
    apd.SetAttribute(SQL_DESC_DATETIME_INTERVAL_CODE, static_cast<short>(GetDateTimeSubCode(cType)));
    apd.SetAttribute(SQL_DESC_OCTET_LENGTH, static_cast<long>(request.bufferLength));
    apd.SetAttribute(SQL_DESC_DATA_PTR, request.parameterValue);
    apd.SetAttribute(SQL_DESC_INDICATOR_PTR, static_cast<void*>(request.strLenOrInd));
    apd.SetAttribute(SQL_DESC_OCTET_LENGTH_PTR, static_cast<void*>(request.strLenOrInd));
    {
        std::lock_guard<std::mutex> recordLock(apd.GetMutex());
        apd.bound = true;
    }

    const short verbose = GetVerboseType(sqlType);
    ipd.SetAttribute(SQL_DESC_TYPE, verbose);
    ipd.SetAttribute(SQL_DESC_CONCISE_TYPE, sqlType);
    ipd.SetAttribute(SQL_DESC_DATETIME_INTERVAL_CODE, static_cast<short>(GetDateTimeSubCode(sqlType)));
    ipd.SetAttribute(SQL_DESC_PARAMETER_TYPE, request.inputOutputType);
    ipd.SetAttribute(SQL_DESC_PRECISION, static_cast<short>(0));
    ipd.SetAttribute(SQL_DESC_NULLABLE, static_cast<short>(SQL_NULLABLE));
    ipd.SetAttribute(SQL_DESC_TYPE_NAME, GetSqlTypeName(verbose));
    bool isSigned = false;
    switch (verbose) {
        case SQL_TINYINT:
        case SQL_BIGINT:
        case SQL_NUMERIC:
        case SQL_DECIMAL:
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_FLOAT:
        case SQL_REAL:
        case SQL_DOUBLE: isSigned = true; break;
        default: break;
    }
    ipd.SetAttribute(SQL_DESC_UNSIGNED, static_cast<short>(isSigned ? 0 : 1));
    switch (sqlType) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            ipd.SetAttribute(SQL_DESC_LENGTH, static_cast<unsigned long>(request.columnSize));
            break;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            ipd.SetAttribute(SQL_DESC_PRECISION, static_cast<short>(request.columnSize));
            ipd.SetAttribute(SQL_DESC_SCALE, request.decimalDigits);
            break;
        case SQL_FLOAT:
        case SQL_REAL:
        case SQL_DOUBLE: ipd.SetAttribute(SQL_DESC_PRECISION, static_cast<short>(request.columnSize)); break;
        case SQL_TIME:
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIME:
        case SQL_TYPE_TIMESTAMP: ipd.SetAttribute(SQL_DESC_PRECISION, request.decimalDigits); break;
        default: break;
    }
    if (IsIntervalSqlType(sqlType)) {
        ipd.SetAttribute(SQL_DESC_DATETIME_INTERVAL_PRECISION,
                         IntervalLeadingPrecision(sqlType, request.columnSize, request.decimalDigits));
    }
    std::lock_guard<std::mutex> recordLock(ipd.GetMutex());
    ipd.bound = true;
    return SQL_SUCCESS;
}

SQLRETURN Statement::UnbindParameters(SQLUSMALLINT option) {
    LOG_TRACE("option:", option);
    std::lock_guard<HandleLock> lock(mutex_);
    if (option == SQL_RESET_PARAMS) {
        GetDescriptor(kApdKind)->SetDescCount(0);
        // Fresh entries for the current text, so that binding again and
        // executing it works.
        EndDataAtExecution();
        AllocateExecutionParameters(context_.parameters);
    } else if (option == SQL_UNBIND) {
        GetDescriptor(kArdKind)->SetDescCount(0);
    }
    return SQL_SUCCESS;
}

SQLRETURN Statement::GetColumnsCount(SQLSMALLINT* count) {
    LOG_TRACE("GetColumnsCount");
    std::lock_guard<HandleLock> lock(mutex_);
    if (!context_.executed) return SQL_ERROR;
    if (count != nullptr) *count = ird_->GetDescCount();
    return SQL_SUCCESS;
}

SQLRETURN Statement::GetParamsCount(SQLSMALLINT* count) {
    LOG_TRACE("GetParamsCount");
    std::lock_guard<HandleLock> lock(mutex_);
    if (!context_.executed) return SQL_ERROR;
    if (count != nullptr) *count = static_cast<SQLSMALLINT>(context_.parameters);
    return SQL_SUCCESS;
}

SQLRETURN Statement::GetRowCount(SQLLEN* count) {
    LOG_TRACE("GetRowCount");
    std::lock_guard<HandleLock> lock(mutex_);
    if (!context_.executed) return SQL_ERROR;
    if (count != nullptr) {
        *count = (fetcher_ && !fetcher_->IsResultSetExist()) ? static_cast<SQLLEN>(fetcher_->GetRowCount()) : -1;
    }
    return SQL_SUCCESS;
}

SQLRETURN Statement::MoveToNextResult() {
    LOG_TRACE("Moving to next result");
    ResetFetcher();
    return SQL_NO_DATA;
}

SQLRETURN Statement::GetColumnAttribute(GetDescFieldRequest& request) {
    std::lock_guard<HandleLock> lock(mutex_);
    if (request.recordNumber > ird_->GetDescCount()) {
        const char* state = settings_.GetOdbcVersion() == SQL_OV_ODBC2 ? "S1002" : INVALID_INDEX_CODE_;
        THROW_SQL_EXCEPTION(INVALID_INDEX_MESSAGE_, state, SQL_ERROR);
    }
    return ird_->GetDescField(request);
}

template <typename CharT>
SQLRETURN Statement::DescribeColumn(SQLUSMALLINT column, CharT* name, SQLSMALLINT bufferLength, SQLSMALLINT* nameLength,
                                    SQLSMALLINT* dataType, SQLULEN* columnSize, SQLSMALLINT* decimalDigits,
                                    SQLSMALLINT* nullable) {
    std::lock_guard<HandleLock> lock(mutex_);
    const short count = ird_->GetDescCount();
    LOG_TRACE("column number:", column, "desc count:", count);
    if (count == 0) return SQL_ERROR;
    if (column > count) return SQL_NO_DATA;
    const DescriptorRecord& record = ird_->GetDescriptorRecord(column);
    const std::string text = record.Get<std::string>(SQL_DESC_NAME);
    // The full length goes to nameLength; the caller reports a cut name.
    FillUserStringBuffer<CharT, SQLSMALLINT, SQLSMALLINT>(text, name, bufferLength, nameLength, FillScheme::Characters);
    if (dataType != nullptr) *dataType = record.Get<short>(SQL_DESC_CONCISE_TYPE);
    if (columnSize != nullptr) *columnSize = static_cast<SQLULEN>(record.Get<unsigned long>(SQL_DESC_LENGTH));
    if (decimalDigits != nullptr) *decimalDigits = record.Get<short>(SQL_DESC_SCALE);
    if (nullable != nullptr) *nullable = record.Get<short>(SQL_DESC_NULLABLE);
    return SQL_SUCCESS;
}

template SQLRETURN Statement::DescribeColumn<unsigned char>(SQLUSMALLINT, unsigned char*, SQLSMALLINT, SQLSMALLINT*,
                                                            SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);
template SQLRETURN Statement::DescribeColumn<wchar_t>(SQLUSMALLINT, wchar_t*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                                                      SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);

// ---------------------------------------------------------------------------
// Catalog functions

SQLRETURN Statement::RunCatalogFetcher(CatalogFetcherKind kind, const MetadataParameters& parameters) {
    std::shared_ptr<QuarryClient> client = RequireClient();
    std::unique_ptr<MetadataFetcher> fetcher =
        CreateCatalogFetcher(kind, *client, settings_, context_, parameters, *this);
    ird_->SetupIrdCatalogColumns(fetcher->GetColumnDescriptions());
    InstallFetcher(std::move(fetcher));
    context_.executed = true;
    return SQL_SUCCESS;
}

SQLRETURN Statement::RetrieveTypeInfo(SQLSMALLINT dataType) {
    LOG_TRACE("DATA_TYPE:", dataType);
    MetadataParameters parameters;
    parameters.dataType = dataType;
    std::lock_guard<HandleLock> lock(mutex_);
    auto fetcher = std::make_unique<TypeInfoFetcher>(settings_, parameters);
    ird_->SetupIrdCatalogColumns(fetcher->GetColumnDescriptions());
    InstallFetcher(std::move(fetcher));
    context_.executed = true;
    return SQL_SUCCESS;
}

SQLRETURN Statement::RetrieveTables(const std::string& catalog, const std::string& schema, const std::string& table,
                                    const std::string& tableType) {
    LOG_TRACE("Catalog:", catalog, ", Schema:", schema, ", Table:", table, ", Type:", tableType);
    std::lock_guard<HandleLock> lock(mutex_);
    if (fetcher_ && fetcher_->IsResultSetExist()) {
        THROW_SQL_EXCEPTION(INVALID_CURSOR_STATE_MESSAGE_, INVALID_CURSOR_STATE_CODE_, SQL_ERROR);
    }
    const auto metadataId = ReadAttribute<unsigned long>(attributes_, SQL_ATTR_METADATA_ID);
    MetadataParameters parameters =
        GetCatalogParameters(catalog, schema, table, "", tableType, static_cast<int32_t>(metadataId));
    switch (ChooseTablesFetcher(catalog, schema, table, tableType)) {
        case TablesFetcherKind::Catalogs: return RunCatalogFetcher(CatalogFetcherKind::Catalogs, parameters);
        case TablesFetcherKind::Schemas: return RunCatalogFetcher(CatalogFetcherKind::Schemas, parameters);
        case TablesFetcherKind::TableTypes: return RunCatalogFetcher(CatalogFetcherKind::TableTypes, parameters);
        default: return RunCatalogFetcher(CatalogFetcherKind::Tables, parameters);
    }
}

SQLRETURN Statement::RetrieveColumns(const std::string& catalog, const std::string& schema, const std::string& table,
                                     const std::string& column) {
    LOG_TRACE("Catalog:", catalog, ", Schema:", schema, ", Table:", table, ", Column:", column);
    std::lock_guard<HandleLock> lock(mutex_);
    if (fetcher_ && fetcher_->IsResultSetExist()) {
        THROW_SQL_EXCEPTION(INVALID_CURSOR_STATE_MESSAGE_, INVALID_CURSOR_STATE_CODE_, SQL_ERROR);
    }
    const auto metadataId = ReadAttribute<unsigned long>(attributes_, SQL_ATTR_METADATA_ID);
    MetadataParameters parameters =
        GetCatalogParameters(catalog, schema, table, column, "", static_cast<int32_t>(metadataId));
    return RunCatalogFetcher(CatalogFetcherKind::Columns, parameters);
}

namespace {

// Catalog, schema and table arguments that name one table: each matches
// itself, pattern and regular-expression characters included.
MetadataParameters TableNameParameters(const std::string& catalog, const std::string& schema,
                                       const std::string& table) {
    MetadataParameters parameters;
    parameters.catalog = CompileCatalogName(catalog);
    parameters.schema = CompileCatalogName(schema);
    parameters.table = CompileCatalogName(table);
    return parameters;
}

}  // namespace

SQLRETURN Statement::RetrieveStatistics(const std::string& catalog, const std::string& schema, const std::string& table,
                                        SQLUSMALLINT unique, SQLUSMALLINT reserved) {
    LOG_TRACE("Catalog:", catalog, ", Schema:", schema, ", Table:", table);
    MetadataParameters parameters = TableNameParameters(catalog, schema, table);
    parameters.unique = unique;
    parameters.reserved = reserved;
    std::lock_guard<HandleLock> lock(mutex_);
    return RunCatalogFetcher(CatalogFetcherKind::Statistics, parameters);
}

SQLRETURN Statement::RetrievePrimaryKeys(const std::string& catalog, const std::string& schema,
                                         const std::string& table) {
    LOG_TRACE("Catalog:", catalog, ", Schema:", schema, ", Table:", table);
    MetadataParameters parameters = TableNameParameters(catalog, schema, table);
    std::lock_guard<HandleLock> lock(mutex_);
    return RunCatalogFetcher(CatalogFetcherKind::PrimaryKeys, parameters);
}

SQLRETURN Statement::RetrieveForeignKeys(const std::string& pkCatalog, const std::string& pkSchema,
                                         const std::string& pkTable, const std::string& fkCatalog,
                                         const std::string& fkSchema, const std::string& fkTable) {
    LOG_TRACE("Catalog:", pkCatalog, ", Schema:", pkSchema, ", Table:", pkTable);
    MetadataParameters parameters = TableNameParameters(pkCatalog, pkSchema, pkTable);
    parameters.fkCatalog = CompileCatalogName(fkCatalog);
    parameters.fkSchema = CompileCatalogName(fkSchema);
    parameters.fkTable = CompileCatalogName(fkTable);
    std::lock_guard<HandleLock> lock(mutex_);
    return RunCatalogFetcher(CatalogFetcherKind::ForeignKeys, parameters);
}

SQLRETURN Statement::RetrieveColumnPrivileges(const std::string& catalog, const std::string& schema,
                                              const std::string& table, const std::string& column) {
    LOG_TRACE("Catalog:", catalog, ", Schema:", schema, ", Table:", table);
    MetadataParameters parameters = TableNameParameters(catalog, schema, table);
    parameters.column = CompileCatalogPattern(column);
    std::lock_guard<HandleLock> lock(mutex_);
    return RunCatalogFetcher(CatalogFetcherKind::ColumnPrivileges, parameters);
}

SQLRETURN Statement::RetrieveTablePrivileges(const std::string& catalog, const std::string& schema,
                                             const std::string& table) {
    LOG_TRACE("Catalog:", catalog, ", Schema:", schema, ", Table:", table);
    MetadataParameters parameters;
    parameters.catalog = CompileCatalogName(catalog);
    parameters.schema = CompileCatalogPattern(schema);
    parameters.table = CompileCatalogPattern(table);
    std::lock_guard<HandleLock> lock(mutex_);
    return RunCatalogFetcher(CatalogFetcherKind::TablePrivileges, parameters);
}

SQLRETURN Statement::RetrieveSpecialColumns(SQLSMALLINT& /*identifierType*/, const std::string& catalog,
                                            const std::string& schema, const std::string& table, SQLSMALLINT& /*scope*/,
                                            SQLSMALLINT& /*nullable*/) {
    LOG_TRACE("Catalog:", catalog, ", Schema:", schema, ", Table:", table);
    MetadataParameters parameters = TableNameParameters(catalog, schema, table);
    std::lock_guard<HandleLock> lock(mutex_);
    return RunCatalogFetcher(CatalogFetcherKind::SpecialColumns, parameters);
}

SQLRETURN Statement::RetrieveProcedures(const std::string& catalog, const std::string& schema,
                                        const std::string& procedure) {
    LOG_TRACE("CAT: ", catalog, "SCHEM: ", schema, "PROCEDURE: ", procedure);
    MetadataParameters parameters;
    parameters.catalog = CompileCatalogName(catalog);
    parameters.schema = CompileCatalogPattern(schema);
    parameters.procedure = CompileCatalogPattern(procedure);
    std::lock_guard<HandleLock> lock(mutex_);
    return RunCatalogFetcher(CatalogFetcherKind::Procedures, parameters);
}

SQLRETURN Statement::RetrieveProcedureColumns(const std::string& catalog, const std::string& schema,
                                              const std::string& procedure, const std::string& column) {
    LOG_TRACE("Catalog ", catalog, ", Schema:", schema, ", Procedure name: ", procedure, ", Column name:", column);
    MetadataParameters parameters;
    parameters.catalog = CompileCatalogName(catalog);
    parameters.schema = CompileCatalogPattern(schema);
    parameters.procedure = CompileCatalogPattern(procedure);
    parameters.column = CompileCatalogPattern(column);
    std::lock_guard<HandleLock> lock(mutex_);
    return RunCatalogFetcher(CatalogFetcherKind::ProcedureColumns, parameters);
}
