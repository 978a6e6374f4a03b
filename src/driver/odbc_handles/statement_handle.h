// Statement: the ODBC statement handle.
//
// A connection creates and owns it. It holds the query context, the current
// result fetcher, the statement attributes, its four implicit descriptors
// (ARD, APD, IRD, IPD; the application may put descriptors of its own in
// place of the ARD and APD), the cursor name and the state of fetching,
// piecewise SQLGetData and data-at-execution parameters. Its operations are
// the bodies of the statement-level ODBC functions.
//
// Failures are thrown as SqlException (or a standard exception, reported as
// "HY000"); a few refusals return SQL_ERROR without a diagnostic record, as
// noted per operation.
//
// Locks: the statement mutex (a HandleLock) is held through every operation
// (execution, including the service call and polling, fetching, catalog
// functions; a cancel from another thread in a data-at-execution sequence
// gives it back while it waits for the sequence's next call); inside it, descriptor, attribute-store and settings locks are
// taken one at a time, and an operation may take its connection's mutex. No
// release waits while the statement mutex is held (see driver.h): the
// destruction frees the implicit descriptors after it has given the mutex
// back, so a descriptor call may take this statement's mutex. The
// attribute store can be read on its own (GetStatementAttributes). A fetch
// reads the descriptor headers, the bound records and the attributes it needs
// once and keeps them for the next fetch while the stores' change counts say
// nothing changed: a row-by-row fetch, and every SQLGetData, takes the
// statement mutex alone.
#ifndef QUARRY_DRIVER_ODBC_HANDLES_STATEMENT_HANDLE_H
#define QUARRY_DRIVER_ODBC_HANDLES_STATEMENT_HANDLE_H

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conversion/converter.h"
#include "odbc_handle.h"
#include "odbc_handles/odbc_attributes.h"
#include "odbc_requests.h"
#include "query/query_context.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class Connection;
class ConnectionSettings;
class Descriptor;
class MetadataFetcher;
class QuarryClient;
class Statement;
struct MetadataParameters;
enum class CatalogFetcherKind;

// The statement's own attribute store with the fifteen defaults.
class StatementAttributes : public OdbcAttributes {
public:
    void SetDefaultValues();
};

// Which fetcher SQLTables creates for its four arguments as received.
enum class TablesFetcherKind { Catalogs, Schemas, TableTypes, Tables };
TablesFetcherKind ChooseTablesFetcher(const std::string& catalog, const std::string& schema, const std::string& table,
                                      const std::string& tableType);

class Statement : public OdbcHandle {
public:
    // Allocates the four implicit descriptors and registers the handle.
    explicit Statement(Connection& connection);
    // Drops the fetcher (under the statement mutex), frees the implicit
    // descriptors (owned by the statement and its connection's table: one
    // the application freed stays registered and in use until here),
    // unregisters. Never throws.
    ~Statement() override;
    // Asks the connection to destroy this statement. The free's INFO line is
    // its caller's (api::DriverFreeHandles).
    void DeallocateSelf() override;

    Connection& GetConnection() { return connection_; }
    // The statement's attribute store (readable without the statement mutex).
    OdbcAttributes& GetStatementAttributes() { return attributes_; }
    // Identifier of the query last submitted ("" before any), read under the
    // statement's mutex.
    std::string GetQueryExecutionId();

    // The block a result's batches or pages are received into. The statement
    // keeps it from one result to the next, so that a new result does not
    // grow (and fault in) a fresh block; a fetcher takes it when it is
    // created and gives it back when it is destroyed, both under the
    // statement's mutex. A block above kKeptResultBodyCapacity is released
    // instead of kept.
    std::string TakeResultBodyStorage();
    void ReturnResultBodyStorage(std::string storage) noexcept;
    static constexpr size_t kKeptResultBodyCapacity = 64u << 20;

    // The current ARD/APD (explicit when set and alive), the IRD, the IPD, as
    // a shared reference: hold it while the descriptor is used, since the
    // application may free an explicit one meanwhile. Throws
    // std::runtime_error "Unknown descriptor type." for another kind.
    std::shared_ptr<Descriptor> GetDescriptor(int kind);

    // Execution (SQLExecDirect, SQLPrepare, SQLExecute, SQLParamData,
    // SQLPutData). During a data-at-execution sequence SQLExecDirect,
    // SQLPrepare and SQLExecute answer HY010 "Function sequence error" and
    // the sequence goes on, the pieces put kept. A refused SQLPutData chunk
    // ends the sequence, and so do the execution the last SQLParamData
    // makes, failed or not, SQLFreeStmt with SQL_RESET_PARAMS and SQLCancel
    // (CancelProcessing): SQLParamData and SQLPutData then answer HY010 until
    // an execution begins another one, which asks for every value again. A
    // later chunk after a first one of SQL_NULL_DATA or SQL_DEFAULT_PARAM is
    // refused with HY020.
    // Outside a sequence, SQLExecDirect and SQLExecute (SubmitQuery: after
    // HY010 for a statement without a text) answer 24000 "Invalid cursor
    // state" while the statement's result is open, read to its end or not:
    // nothing is sent and the result stays.
    // SQLPrepare (PrepareQuery) learns a result's columns from the service: a
    // SELECT, WITH or VALUES runs inside a zero-row wrapper, a SHOW, DESCRIBE
    // or EXPLAIN as it is; nothing is sent for any other statement, nor for
    // an EXPLAIN ANALYZE (it runs the statement it explains), whose columns
    // come with its execution.
    SQLRETURN ExecuteQuery(const std::string& query);
    SQLRETURN PrepareQuery(const std::string& query, bool skipMetadata);
    SQLRETURN SubmitQuery();
    SQLRETURN GetExecutionParamData(SQLPOINTER* value);
    SQLRETURN PutExecutionParamData(SQLPOINTER data, SQLLEN lengthOrIndicator);

    // Fetching and retrieval.
    SQLRETURN FetchNextRowScroll(SQLSMALLINT orientation, SQLLEN offset);
    SQLRETURN FetchNextRowExtended(SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* rowCount, SQLUSMALLINT* rowStatus);
    SQLRETURN GetColumnData(SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target, SQLLEN bufferLength,
                            SQLLEN* strLenOrInd);
    SQLRETURN BindColumn(const BindColumnRequest& request);
    SQLRETURN BindParameter(const BindParamRequest& request);
    SQLRETURN UnbindParameters(SQLUSMALLINT option);
    SQLRETURN GetColumnsCount(SQLSMALLINT* count);
    SQLRETURN GetParamsCount(SQLSMALLINT* count);
    SQLRETURN GetRowCount(SQLLEN* count);
    template <typename CharT>
    SQLRETURN DescribeColumn(SQLUSMALLINT column, CharT* name, SQLSMALLINT bufferLength, SQLSMALLINT* nameLength,
                             SQLSMALLINT* dataType, SQLULEN* columnSize, SQLSMALLINT* decimalDigits,
                             SQLSMALLINT* nullable);
    SQLRETURN GetColumnAttribute(GetDescFieldRequest& request);
    SQLRETURN MoveToNextResult();

    // Attributes, cursor, cancel.
    void GetAttributes(GetOdbcAttributeRequest& request);
    SQLRETURN SetAttributes(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength);
    void ResetFetcher();
    // SQLCloseCursor and SQLFreeStmt(SQL_CLOSE): HY010 during a
    // data-at-execution sequence, which goes on; otherwise the cursor closes.
    SQLRETURN CloseCursor();
    // SQLCancel, under the statement mutex (so it waits for an execution
    // running on another thread). In a data-at-execution sequence it ends the
    // sequence: nothing is sent, the values put are dropped, and the
    // statement is back to before the execution (prepared after SQLExecute;
    // after SQLExecDirect it holds no query, so SQLExecute answers HY010).
    // When the sequence's last call came from another thread, the cancel
    // waits, the mutex free meanwhile, for the sequence's next call (the proof
    // that the last one has returned to the program), which takes the cancel:
    // the cancel leaves the statement after that, and the call answers HY008
    // "Operation canceled" once the cancel has left. Their returns to the
    // program, through a driver manager, still come in either order. A driver
    // manager keeps a state of the statement of its own, which each call sets
    // as it returns, and a cancel that returned while the sequence's last call
    // was still on its way back left iODBC refusing the statement for good (a
    // cancel whose own return comes after the sequence's thread has gone on
    // still can: docs/using.md, "Parameters"). The wait ends after
    // kCancelWaitForNextCall, or when the statement is being freed, and the
    // cancel then ends the sequence itself. Outside a sequence it stops
    // nothing, and for an ODBC 2 application closes the cursor. Always
    // SQL_SUCCESS; the query service is never contacted.
    SQLRETURN CancelProcessing();
    static constexpr std::chrono::milliseconds kCancelWaitForNextCall{100};
    // Whether a cancel from another thread waits for the sequence's next
    // call (for tests and diagnostics).
    bool HasWaitingCancel();
    std::string GetCursorName();
    void SetCursorName(const std::string& name);

    // Catalog functions.
    SQLRETURN RetrieveTypeInfo(SQLSMALLINT dataType);
    SQLRETURN RetrieveTables(const std::string& catalog, const std::string& schema, const std::string& table,
                             const std::string& tableType);
    SQLRETURN RetrieveColumns(const std::string& catalog, const std::string& schema, const std::string& table,
                              const std::string& column);
    SQLRETURN RetrieveStatistics(const std::string& catalog, const std::string& schema, const std::string& table,
                                 SQLUSMALLINT unique, SQLUSMALLINT reserved);
    SQLRETURN RetrievePrimaryKeys(const std::string& catalog, const std::string& schema, const std::string& table);
    SQLRETURN RetrieveForeignKeys(const std::string& pkCatalog, const std::string& pkSchema, const std::string& pkTable,
                                  const std::string& fkCatalog, const std::string& fkSchema,
                                  const std::string& fkTable);
    SQLRETURN RetrieveColumnPrivileges(const std::string& catalog, const std::string& schema, const std::string& table,
                                       const std::string& column);
    SQLRETURN RetrieveTablePrivileges(const std::string& catalog, const std::string& schema, const std::string& table);
    SQLRETURN RetrieveSpecialColumns(SQLSMALLINT& identifierType, const std::string& catalog, const std::string& schema,
                                     const std::string& table, SQLSMALLINT& scope, SQLSMALLINT& nullable);
    SQLRETURN RetrieveProcedures(const std::string& catalog, const std::string& schema, const std::string& procedure);
    SQLRETURN RetrieveProcedureColumns(const std::string& catalog, const std::string& schema,
                                       const std::string& procedure, const std::string& column);

private:
    void AllocateImplicitDescriptors();
    void DeallocateImplicitDescriptors();
    SQLRETURN SetDescriptor(int attribute, void* handle);
    void ResetFetcherNoLock();
    std::shared_ptr<QuarryClient> RequireClient();

    void SetContextQueryAndType(const std::string& query);
    void AllocateExecutionParameters(uint64_t count);
    void QueryResultSetMetadata();
    SQLRETURN PrepareQueryForExecution(const std::string& query, bool skipMetadata);
    SQLRETURN SubmitQueryForExecution();
    void BuildExecutionParameters();
    void BuildConversionContextForParameters();
    int64_t BuildExecutionParameterData(ExecutionParameter& parameter, ConversionContext& context, size_t number);
    size_t GetExecParamSize() const;
    struct PendingParameter {
        int index = -1;
        SQLPOINTER token = nullptr;
    };
    PendingParameter FindNextApplicationIndex();
    // Ends the data-at-execution sequence, if one is open, and drops the
    // values it received: the next execution asks for each again.
    void EndDataAtExecution();
    // needData_ goes false: counted in sequencesEnded_, and a waiting cancel
    // is woken.
    void SequenceEnded();
    // SQLCancel's end of the sequence: EndDataAtExecution, and the statement
    // back to before the execution.
    void CancelDataAtExecution();
    // At the start of SQLParamData and SQLPutData in a sequence, under
    // `lock` (the statement mutex): a waiting cancel takes the sequence here
    // (HY008, thrown once the cancel has left); otherwise this thread
    // becomes the sequence's.
    void ContinueDataAtExecution(std::unique_lock<HandleLock>& lock);
    // HY010 during a sequence (SQLExecDirect, SQLPrepare, SQLExecute,
    // SQLCloseCursor).
    void RefuseInDataAtExecution() const;
    // One SQLPutData chunk for the parameter at `index` (from 0), under the statement's mutex.
    SQLRETURN TakeParameterData(size_t index, SQLPOINTER data, SQLLEN length);
    std::unique_ptr<ResultSetFetcherBase> CreateResultSetFetcher(QueryContext& context);
    // Installs `fetcher`. A fetcher holds its connection's client and
    // settings by reference: both outlive the statement, since no statement
    // outlives its connection's disconnect (Connection::allocateStatement).
    void InstallFetcher(std::unique_ptr<ResultSetFetcherBase> fetcher);

    void CheckFetchConstraintsAndThrow(SQLSMALLINT orientation);
    // The rows this fetch may deliver under SQL_ATTR_MAX_ROWS, given the
    // attribute and the current row number as the call read them.
    uint64_t AdjustRowsetSize(uint64_t requested, unsigned long maxRows, unsigned long currentRowNumber);
    // The first `columns` bound columns of `ard` as a fetch reads them
    // (fetchSetup_.bindings, index = column number, each column's conversion
    // context and stride for `bindType`); read again only when the ARD in
    // use, its or the IRD's change count, `columns` or `bindType` differs
    // from those they were read with.
    void SetUpBindings(Descriptor& ard, short columns, uint32_t bindType);
    // Fetches one row set into the first `columns` columns bound in `ard`
    // (the lower of the ARD's and the IRD's record counts); an `arraySize` of
    // 0 is refused first (CheckRowSetSize, HY024), nothing read or written.
    // A cell that fails to convert makes its row SQL_ROW_ERROR with a record
    // naming the row and the column. A row the reader refuses
    // (ResultSetFetcherBase::RowRefusal) is delivered and counted as
    // SQL_ROW_ERROR, with its record naming the row and no column, and the
    // row set goes on. A reader that fails after some rows ends the row set
    // there: those rows are delivered and counted, its error is recorded
    // (row and column unknown, so that it reads before the rows' records of
    // its rank) and the call returns SQL_SUCCESS_WITH_INFO (SQL_ERROR when
    // every row failed); before the first row its error is thrown and no row
    // is current (SQLGetData answers HY109). Records are written, and logged,
    // by RecordFailure.
    SQLRETURN FetchNextRow(Descriptor& ard, short columns, SQLULEN* rowsFetched, SQLUSMALLINT* rowStatus,
                           uint64_t arraySize, uint32_t bindType, int64_t bindOffset);
    // Converts cell `index` of the current row, which is row `rowNumber` of
    // the row set, into a bound buffer; records its warning, or its error
    // as the dispatch wrapper records one (RecordFailure: logged too).
    SQLRETURN GetColumnData(size_t index, ConversionContext& context, SQLLEN rowNumber);

    SQLRETURN RunCatalogFetcher(CatalogFetcherKind kind, const MetadataParameters& parameters);

    Connection& connection_;
    ConnectionSettings& settings_;
    // Held through every operation (see the top of this file).
    HandleLock mutex_;
    QueryContext context_;
    std::unique_ptr<ResultSetFetcherBase> fetcher_;
    StatementAttributes attributes_;
    std::shared_ptr<Descriptor> ard_;
    std::shared_ptr<Descriptor> apd_;
    std::shared_ptr<Descriptor> ird_;
    std::shared_ptr<Descriptor> ipd_;
    std::weak_ptr<Descriptor> explicitArd_;
    std::weak_ptr<Descriptor> explicitApd_;
    std::string cursorName_;
    uint64_t rowsInLastRowSet_ = 1;
    bool rowSetComplete_ = false;
    int32_t longDataColumn_ = -1;
    int16_t longDataCType_ = 0;
    uint64_t longDataOffset_ = 0;
    bool longDataDone_ = false;
    // The current result's columns as SQLGetData reads them: the concise SQL
    // type from the IRD and whether it is a character or binary column, whose
    // value is read in pieces in any C type (any other column's only as text,
    // into SQL_C_CHAR or SQL_C_WCHAR). Read by
    // the first SQLGetData after a result is installed (the IRD does not
    // change while the result lives), so that reading a cell takes no
    // descriptor lock.
    struct ResultColumn {
        short sqlType = 0;
        bool piecewise = false;
    };
    std::vector<ResultColumn> resultColumns_;
    bool resultColumnsRead_ = false;
    // One bound column as a fetch reads it (index = column number).
    struct FetchBinding {
        ConversionContext context;
        SQLLEN stride = 0;
        bool bound = false;
    };
    // The working copy of one fetch, taken from fetchSetup_.bindings.
    std::vector<FetchBinding> fetchBindings_;
    // What a fetch reads from the ARD, the IRD and the attribute store, kept
    // from one fetch to the next: each part is read again only when the
    // change count of a store it came from, the ARD in use or its shape
    // differs from those it was read with. All under the statement mutex.
    struct FetchSetup {
        // Headers (SQLFetch, SQLFetchScroll).
        bool headersRead = false;
        const Descriptor* headersArd = nullptr;
        uint64_t headersArdSelection = 0;
        uint64_t headersArdChanges = 0;
        uint64_t headersIrdChanges = 0;
        SQLULEN* rowsFetched = nullptr;
        SQLUSMALLINT* rowStatus = nullptr;
        short irdCount = 0;
        unsigned long arraySize = 0;
        unsigned int bindType = 0;
        const SQLLEN* bindOffset = nullptr;
        short ardCount = 0;
        // Bound columns (every fetch function).
        bool bindingsRead = false;
        const Descriptor* bindingsArd = nullptr;
        uint64_t bindingsArdSelection = 0;
        uint64_t bindingsArdChanges = 0;
        uint64_t bindingsIrdChanges = 0;
        short columns = 0;
        uint32_t bindingsBindType = 0;
        std::vector<FetchBinding> bindings;
        // SQL_ATTR_MAX_ROWS.
        bool maxRowsRead = false;
        uint64_t maxRowsChanges = 0;
        unsigned long maxRows = 0;
    };
    FetchSetup fetchSetup_;
    // Changes of attributes_ (see OdbcAttributes::CountChangesIn).
    std::atomic<uint64_t> attributeChanges_{0};
    // Grows whenever SQL_ATTR_APP_ROW_DESC is set: the same ARD address may
    // then name another descriptor.
    uint64_t ardSelection_ = 0;
    std::string resultBodyStorage_;
    // The row number of the current row set's first row: SQL_ATTR_ROW_NUMBER
    // is answered from here, not from the attribute store.
    uint64_t currentRowNumber_ = 0;
    std::vector<ExecutionParameter> executionParameters_;
    std::vector<ConversionContext> conversionContexts_;
    int32_t nextParameterIndex_ = -1;
    // A data-at-execution sequence is open: an execution answered SQL_NEED_DATA and has neither sent
    // its query nor failed since. SQLParamData and SQLPutData answer HY010 outside one; a refused
    // SQLPutData chunk ends it, as do SQLCancel and the execution that SQLParamData makes, whatever
    // its outcome.
    bool needData_ = false;
    // The thread of the sequence's last call (the execution that opened it, SQLParamData,
    // SQLPutData).
    std::thread::id sequenceThread_;
    // The cancels from another thread that wait for the sequence's next call (CancelProcessing).
    int waitingCancels_ = 0;
    // The sequences ended so far; a waiting cancel is woken at each, and the call that took it as
    // the cancel leaves (sequenceEnded_).
    uint64_t sequencesEnded_ = 0;
    std::condition_variable_any sequenceEnded_;
    // The current text came from SQLPrepare, not SQLExecDirect: where a cancelled sequence leaves
    // the statement.
    bool prepared_ = false;
};

#endif
