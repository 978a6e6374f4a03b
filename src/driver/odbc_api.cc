/*
 * Turns ODBC calls into method calls on the driver's environment, connection, statement and
 * descriptor objects. The usual path is that a Driver* function gives Driver::call a lambda and
 * the raw handle; the wrapper resolves the handle to the object type named by the lambda's
 * parameter, runs the lambda, and turns what it returns or throws into the return code.
 * Application text is converted to std::string inside the lambda, and results go back through
 * FillUserStringBuffer or a UserBufferVisitor over the request's variant. Functions with typed
 * text parameters are templates over the character type, while those with untyped buffers take a
 * wide flag where text may occur. The state kept here is the reference to the driver and the
 * function tables, both set up on first use.
 */
#include "odbc_api.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "connection_settings.h"
#include "driver.h"
#include "logger.h"
#include "odbc_handles/connection_handle.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/environment_handle.h"
#include "odbc_handles/statement_handle.h"
#include "odbc_requests.h"
#include "sql_states.h"
#include "string_converter.h"
#include "connect_output.h"

#ifndef SQL_API_SQLCANCELHANDLE
// ODBC headers define this id only when they target ODBC 3.8 or later, and the table of supported
// functions below needs it in either case.
#define SQL_API_SQLCANCELHANDLE 1550
#endif

namespace api {
namespace {

const char* const INVALID_USE_OF_NULL_PTR_MESSSAGE_ = NULL_POINTER_MESSAGE_;
const char* const INVALID_USE_OF_NULL_PTR_CODE_ = NULL_POINTER_CODE_;

// The driver object, found once: the calls that follow (SQLFetch and
// SQLGetData row after row) pay one predictable check instead of a call.
Driver& TheDriver() {
    // The language guarantees that one thread runs this initialisation while others wait, so first
    // calls arriving together get the same object. Driver::instance() is therefore reached on the
    // first API call that needs it, not when the library is loaded.
    static Driver& driver = Driver::instance();
    return driver;
}

// Writes a TRACE throw-site line naming an explicit location, then throws.
[[noreturn]] void ThrowAt(const char* file, int line, const char* function, const std::string& message,
                          const std::string& state, SQLRETURN rc) {
    Logger& logger = DriverLogger();
    // The logging is wrapped so that a failure inside it cannot take the place of the SqlException
    // the caller is meant to see: whatever the logger throws is caught and reported, and the throw
    // at the end is reached either way.
    if (logger.IsLoggingEnabled()) {
        try {
            logger.log(LogLevel::TRACE, file, line, function, "Exception thrown, message:", message, "code:", state);
        } catch (const std::exception& e) {
            Logger::ReportFailure(&e);
        } catch (...) {
            // The cast gives the null pointer a type. ReportFailure is also called with a pointer
            // to a std::exception just above, and a bare nullptr would not say which kind is
            // meant.
            Logger::ReportFailure(static_cast<const char*>(nullptr));
        }
    }
    throw SqlException(message, state, rc);
}

// ---------------------------------------------------------------------------
// Function support: one table of what the exports really implement; the
// single-id answer, the 100-entry list and the 250-word bitmap derive from it.

constexpr SQLUSMALLINT kSupportedFunctions[] = {
    SQL_API_SQLALLOCCONNECT,     SQL_API_SQLALLOCENV,        SQL_API_SQLALLOCSTMT,     SQL_API_SQLBINDCOL,
    SQL_API_SQLCANCEL,           SQL_API_SQLCOLATTRIBUTE,    SQL_API_SQLCONNECT,       SQL_API_SQLDESCRIBECOL,
    SQL_API_SQLDISCONNECT,       SQL_API_SQLEXECDIRECT,      SQL_API_SQLEXECUTE,       SQL_API_SQLFETCH,
    SQL_API_SQLFREECONNECT,      SQL_API_SQLFREEENV,         SQL_API_SQLFREESTMT,      SQL_API_SQLGETCURSORNAME,
    SQL_API_SQLNUMRESULTCOLS,    SQL_API_SQLPREPARE,         SQL_API_SQLROWCOUNT,      SQL_API_SQLSETCURSORNAME,
    SQL_API_SQLCOLUMNS,          SQL_API_SQLDRIVERCONNECT,   SQL_API_SQLGETDATA,       SQL_API_SQLGETFUNCTIONS,
    SQL_API_SQLGETINFO,          SQL_API_SQLGETTYPEINFO,     SQL_API_SQLPARAMDATA,     SQL_API_SQLPUTDATA,
    SQL_API_SQLSPECIALCOLUMNS,   SQL_API_SQLSTATISTICS,      SQL_API_SQLTABLES,        SQL_API_SQLBROWSECONNECT,
    SQL_API_SQLCOLUMNPRIVILEGES, SQL_API_SQLEXTENDEDFETCH,   SQL_API_SQLFOREIGNKEYS,   SQL_API_SQLMORERESULTS,
    SQL_API_SQLNATIVESQL,        SQL_API_SQLNUMPARAMS,       SQL_API_SQLPRIMARYKEYS,   SQL_API_SQLPROCEDURECOLUMNS,
    SQL_API_SQLPROCEDURES,       SQL_API_SQLTABLEPRIVILEGES, SQL_API_SQLBINDPARAMETER, SQL_API_SQLALLOCHANDLE,
    SQL_API_SQLCLOSECURSOR,      SQL_API_SQLCOPYDESC,        SQL_API_SQLENDTRAN,       SQL_API_SQLFREEHANDLE,
    SQL_API_SQLGETCONNECTATTR,   SQL_API_SQLGETDESCFIELD,    SQL_API_SQLGETDESCREC,    SQL_API_SQLGETDIAGFIELD,
    SQL_API_SQLGETDIAGREC,       SQL_API_SQLGETENVATTR,      SQL_API_SQLGETSTMTATTR,   SQL_API_SQLSETCONNECTATTR,
    SQL_API_SQLSETDESCFIELD,     SQL_API_SQLSETDESCREC,      SQL_API_SQLSETENVATTR,    SQL_API_SQLSETSTMTATTR,
    SQL_API_SQLFETCHSCROLL,      SQL_API_SQLCANCELHANDLE,
};

// Holds the two array forms in which SQLGetFunctions can answer, filled once from
// kSupportedFunctions. A function added to that table appears in both forms and in
// IsFunctionSupported with no further edit.
struct FunctionTables {
    // Indexed directly by function id, for ids 0 to 99. The braces zero the array, so an id that
    // is not in the table reads as SQL_FALSE.
    std::array<SQLUSMALLINT, 100> list{};
    // One bit for each id, 16 to a word, so 250 words cover ids 0 to 3999. It has the layout that
    // ODBC's SQL_FUNC_EXISTS macro reads.
    std::array<SQLUSMALLINT, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE> bitmap{};
    FunctionTables() {
        for (SQLUSMALLINT id : kSupportedFunctions) {
            // Ids of 100 and above have no place in the list. SQL_API_SQLALLOCHANDLE, 1001, is
            // left out here and can be found only through the bitmap or by asking for the single
            // id.
            if (id < list.size()) list[id] = SQL_TRUE;
            // The quotient picks the word and the remainder the bit. For SQL_API_SQLFETCH, 13,
            // that is word 0, bit 13; for 1001 it is word 62 (62 * 16 = 992), bit 9; for
            // SQL_API_SQLCANCELHANDLE, 1550, it is word 96, bit 14. The cast is needed because the
            // shift yields an unsigned int.
            if (id / 16 < bitmap.size()) bitmap[id / 16] |= static_cast<SQLUSMALLINT>(1u << (id % 16));
        }
    }
};

// Built by the first caller and constant afterwards, so several threads can read the tables
// without a lock.
const FunctionTables& Functions() {
    static const FunctionTables tables;
    return tables;
}

// ---------------------------------------------------------------------------

template <typename C>
std::string CatalogName(const C* name, SQLSMALLINT length) {
    // A null pointer means that the application sets no restriction, and it is passed on as the
    // SQL pattern that matches every name. An empty string is not null and keeps its own meaning,
    // so the two must not be merged. Once this has run a missing name can no longer be told from a
    // given "%", which is why the null check on the raw pointers comes first in the callers.
    if (name == nullptr) return "%";
    return ApplicationText(name, static_cast<int64_t>(length), "name given to the catalog function");
}

// Reads the statement's identifier mode as a copy. The lock lasts only for this function, so it is
// no longer held when the caller goes on to the Retrieve* call, and a later change of the
// attribute does not affect a check already under way.
SQLSMALLINT ReadMetadataId(Statement& statement) {
    OdbcAttributes& attributes = statement.GetStatementAttributes();
    std::lock_guard<std::mutex> lock(attributes.GetMutex());
    // The attribute is read as an unsigned long and narrowed; its ODBC values, SQL_FALSE (0) and
    // SQL_TRUE (1), fit the smaller type.
    return static_cast<SQLSMALLINT>(attributes.GetInternalAttribute<unsigned long>(SQL_ATTR_METADATA_ID));
}

}  // namespace

// In identifier mode (SQL_ATTR_METADATA_ID on) every name must be present.
template <typename C>
void ValidateCatalogParameters(const C* a, const C* b, const C* c, const C* d, SQLSMALLINT metadataId) {
    // With the mode off a null name is legal, and CatalogName turns it into a pattern.
    if (metadataId == 0) return;
    // The check is on pointers alone, so an empty string counts as present. Functions with three
    // names fill the fourth place with NoName, which keeps one check for both shapes.
    if (a && b && c && d) return;
    // This throws, so the calling lambda ends before any Retrieve* method runs and before any name
    // is converted.
    ThrowAt("metadata_utils.cc", __LINE__, "ValidateCatalogParameters", INVALID_USE_OF_NULL_PTR_MESSSAGE_,
            INVALID_USE_OF_NULL_PTR_CODE_, SQL_ERROR);
}

// Supplies a name that is never null, for the unused fourth argument of ValidateCatalogParameters.
// The array is static, so the pointer stays valid after the return; its content is not read by the
// check.
template <typename C>
const C* NoName() {
    static const C empty[1] = {0};
    return empty;
}

// Scans the table itself, not the bitmap, so any id value can be asked about without a range
// check. The two special ids that request a whole array are not functions, and DriverGetFunctions
// handles them before it comes here.
bool IsFunctionSupported(SQLUSMALLINT functionId) {
    for (SQLUSMALLINT id : kSupportedFunctions) {
        if (id == functionId) return true;
    }
    return false;
}

// ===========================================================================
// Handles

SQLRETURN DriverAllocHandle(SQLSMALLINT handleType, SQLHANDLE inputHandle, SQLHANDLE* outputHandle) {
    LOG_TRACE("handle_type:", handleType, "input_handle:", inputHandle);
    // Tested before the dispatch because the functions below store through this pointer without
    // testing it again. With no place for a result there is also no new handle to report on, so
    // the refusal goes to the log only.
    if (outputHandle == nullptr) {
        LOG_ERROR("Invalid use of null pointer.");
        return SQL_ERROR;
    }
    SQLRETURN rc;
    switch (handleType) {
        case SQL_HANDLE_ENV:
            // An environment has no parent, so inputHandle is not used in this case. Any outcome
            // other than plain success is reported as SQL_ERROR.
            if (DriverAllocEnv(outputHandle) != SQL_SUCCESS) return SQL_ERROR;
            LOG_INFO("Environment handle allocated successfully");
            return SQL_SUCCESS;
        case SQL_HANDLE_DBC:
            // From here on inputHandle is the parent: an environment for a connection, a
            // connection for a statement or a descriptor. The code is returned unchanged, so the
            // application can tell a bad parent handle from a failed allocation if the wrapper
            // does.
            rc = DriverAllocCon(inputHandle, outputHandle);
            if (rc == SQL_SUCCESS) LOG_INFO("Connection handle allocated successfully");
            return rc;
        case SQL_HANDLE_STMT:
            rc = DriverAllocStmt(inputHandle, outputHandle);
            if (rc == SQL_SUCCESS) LOG_INFO("Statement handle allocated successfully");
            return rc;
        case SQL_HANDLE_DESC:
            rc = DriverAllocDesc(inputHandle, outputHandle);
            if (rc == SQL_SUCCESS) LOG_INFO("Descriptor handle allocated successfully");
            return rc;
        // An unknown type returns without touching *outputHandle, unlike a failed allocation,
        // which sets it to null.
        default: LOG_ERROR("Invalid attribute/option identifier:", handleType); return SQL_ERROR;
    }
}

// There is no handle to resolve here, so this uses the form of Driver::call that takes only the
// lambda and gives back a value that tests false when the call failed. The caller must pass a
// non-null outputHandle; DriverAllocHandle has checked that for its own path.
SQLRETURN DriverAllocEnv(SQLHANDLE* outputHandle) {
    Driver& driver = TheDriver();
    auto handle = driver.call([&driver]() -> void* {
        LOG_TRACE();
        return driver.allocateEnvironment();
    });
    // This tests whether the wrapped call produced a value at all, not the handle inside it, which
    // is read with the second dereference below.
    if (!handle) {
        LOG_ERROR("Failed to allocate environment.");
        *outputHandle = nullptr;
        return SQL_ERROR;
    }
    *outputHandle = *handle;
    return SQL_SUCCESS;
}

namespace {

// One body for the handles that a parent handle allocates: `allocate` makes
// the child of the parent of class P and returns the child's handle value. A
// refused allocation writes one line to the log, the dispatch wrapper's
// failure line ("Exception: <message>"), whose function field is `where`,
// the calling Driver* function: a program that allocates while another
// thread disconnects may be refused thousands of times a minute.
template <typename P, typename Allocate>
SQLRETURN AllocateChild(SQLHANDLE parent, SQLHANDLE* outputHandle, const char* parentName, Allocate allocate,
                        const char* where = __builtin_FUNCTION()) {
    // The wrapper finds the parent as an object of class P from the lambda's parameter type.
    // Refuse is passed because a child cannot be attached to a parent the process has forgotten,
    // whereas the frees and the disconnect pass Succeed. The default for `where` is evaluated at
    // the call site, so it names the function that called AllocateChild without that function
    // passing anything.
    SQLRETURN rc = TheDriver().call(
        [&](P& object) -> SQLRETURN {
            LOG_TRACE(parentName, object.GetHandle());
            *outputHandle = allocate(object);
            return SQL_SUCCESS;
        },
        parent, true, Driver::OnForgotten::Refuse, where);
    // Cleared even if the lambda had stored a value before the call failed, so that the
    // application does not keep a handle it was told it did not get.
    if (rc == SQL_ERROR) *outputHandle = nullptr;
    return rc;
}

}  // namespace

// The new handle's value is read where no other thread can have destroyed
// the handle: a statement's by the allocation, before its entry in the table
// (a disconnect on another thread may destroy it right after); a connection's
// here, after its entry: this call is inside the environment, which its free
// and the exit work leave whole until the call has ended, and no other call
// frees a connection whose value has not been given out; a descriptor's
// through the shared reference its allocation returns.
SQLRETURN DriverAllocCon(SQLHANDLE environment, SQLHANDLE* outputHandle) {
    return AllocateChild<Environment>(environment, outputHandle, "Environment handle:", [](Environment& env) {
        return env.allocateConnection()->GetHandle();
    });
}

SQLRETURN DriverAllocStmt(SQLHANDLE connection, SQLHANDLE* outputHandle) {
    return AllocateChild<Connection>(connection, outputHandle,
                                     "Connection handle:", [](Connection& con) { return con.allocateStatement(); });
}

SQLRETURN DriverAllocDesc(SQLHANDLE connection, SQLHANDLE* outputHandle) {
    return AllocateChild<Connection>(connection, outputHandle, "Connection handle:", [](Connection& con) {
        return con.allocateDesciptor()->GetHandle();
    });
}

// Frees one handle of class H. Two different outcomes arrive as SQL_SUCCESS: the lambda ran and
// the object was asked to release itself, or the handle was already forgotten and the lambda never
// ran. The local flag `freed` separates them, and so decides which line is logged.
template <typename H>
SQLRETURN DriverFreeHandles(SQLHANDLE handle, SQLSMALLINT handleType) {
    bool freed = false;
    const SQLRETURN rc = TheDriver().call(
        [&freed](H& object) -> SQLRETURN {
            // The object may no longer exist once this returns, so nothing after it may use
            // `object`. That is why the outcome is kept in a local of the enclosing function. If
            // DeallocateSelf throws, the flag stays false and the code is not a success, so
            // neither log branch runs.
            object.DeallocateSelf();
            freed = true;
            return SQL_SUCCESS;
        },
        handle, false, Driver::OnForgotten::Succeed);
    if (rc == SQL_SUCCESS && freed) {
        // The free's one INFO line of what it did: here for an environment,
        // a connection or a statement (their DeallocateSelf logs none). A
        // descriptor's free may release nothing (a statement's implicit
        // descriptor is kept by its statement): Descriptor::DeallocateSelf
        // has logged what it did.
        switch (handleType) {
            case SQL_HANDLE_ENV: LOG_INFO("Environment handle deallocated successfully"); break;
            case SQL_HANDLE_DBC: LOG_INFO("Connection handle deallocated successfully"); break;
            case SQL_HANDLE_STMT: LOG_INFO("Statement handle deallocated successfully"); break;
            default: break;
        }
    } else if (rc == SQL_SUCCESS) {
        // A handle the process had forgotten (Driver::Forgotten): the free
        // succeeds, and nothing was deallocated.
        switch (handleType) {
            case SQL_HANDLE_ENV: LOG_INFO("Environment handle forgotten, nothing deallocated"); break;
            case SQL_HANDLE_DBC: LOG_INFO("Connection handle forgotten, nothing deallocated"); break;
            case SQL_HANDLE_STMT: LOG_INFO("Statement handle forgotten, nothing deallocated"); break;
            default: LOG_INFO("Descriptor handle forgotten, nothing deallocated"); break;
        }
    }
    return rc;
}

// The template's body is visible only in this source file, so these four instances are what
// callers elsewhere can link to. A new handle class needs a line here and a case in
// DriverFreeHandle.
template SQLRETURN DriverFreeHandles<Environment>(SQLHANDLE, SQLSMALLINT);
template SQLRETURN DriverFreeHandles<Connection>(SQLHANDLE, SQLSMALLINT);
template SQLRETURN DriverFreeHandles<Statement>(SQLHANDLE, SQLSMALLINT);
template SQLRETURN DriverFreeHandles<Descriptor>(SQLHANDLE, SQLSMALLINT);

SQLRETURN DriverFreeHandle(SQLSMALLINT handleType, SQLHANDLE handle) {
    LOG_TRACE("handle_type:", handleType, "input_handle:", handle);
    // A null handle is answered here with SQL_ERROR and a log line, before any lookup; there is no
    // object on which a diagnostic could be recorded.
    if (handle == nullptr) {
        LOG_ERROR("Invalid use of null pointer.");
        return SQL_ERROR;
    }
    // The application's handleType selects the class under which the handle is looked up. It is
    // passed on as well because DriverFreeHandles chooses its log line by it.
    switch (handleType) {
        case SQL_HANDLE_ENV: return DriverFreeHandles<Environment>(handle, handleType);
        case SQL_HANDLE_DBC: return DriverFreeHandles<Connection>(handle, handleType);
        case SQL_HANDLE_STMT: return DriverFreeHandles<Statement>(handle, handleType);
        case SQL_HANDLE_DESC: return DriverFreeHandles<Descriptor>(handle, handleType);
        default: LOG_ERROR("Invalid attribute/option identifier:", handleType); return SQL_ERROR;
    }
}

// ODBC lets an application cancel from a second thread while the first is still inside a call on
// the same statement, so this may run alongside an execute or a fetch. The id is read and logged
// before the cancel, so the log names the query as it stood when the request arrived.
SQLRETURN DriverCancel(SQLHANDLE statement) {
    return TheDriver().call(
        [](Statement& stmt) -> SQLRETURN {
            const std::string queryId = stmt.GetQueryExecutionId();
            LOG_INFO("Cancelling query execution, Query ID:", queryId);
            return stmt.CancelProcessing();
        },
        statement);
}

// Statements take the same path as DriverCancel. For a connection the lambda does no work and
// answers success; going through Driver::call still means that the handle has to be resolved
// first. Other handle types are refused with SQL_ERROR.
SQLRETURN DriverCancelHandle(SQLSMALLINT handleType, SQLHANDLE handle) {
    if (handleType == SQL_HANDLE_STMT) return DriverCancel(handle);
    if (handleType == SQL_HANDLE_DBC) {
        return TheDriver().call([](Connection&) -> SQLRETURN { return SQL_SUCCESS; }, handle);
    }
    LOG_ERROR("Invalid handle type:", handleType);
    return SQL_ERROR;
}

// ===========================================================================
// Environment and connection

SQLRETURN DriverGetEnvAttr(SQLHENV environment, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                           SQLINTEGER* stringLength) {
    // The environment object writes to the application's buffer itself. Connection and statement
    // attributes take another route: the object fills a request, and a UserBufferVisitor copies
    // the value out.
    return TheDriver().call(
        [&](Environment& env) -> SQLRETURN {
            return env.GetEnvAttributes(attribute, value, bufferLength, stringLength);
        },
        environment);
}

SQLRETURN DriverSetEnvAttr(SQLHENV environment, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength) {
    return TheDriver().call(
        [&](Environment& env) -> SQLRETURN { return env.SetEnvAttributes(attribute, value, stringLength); },
        environment);
}

// Rewrites the three separate arguments as a connection string, so that this call shares
// EstablishConnection with the two functions below. A data source Sales with user ann and no
// password becomes DSN={Sales};UID={ann}; and the braces keep a semicolon inside a value from
// ending it.
template <typename C>
SQLRETURN DriverConnect(SQLHDBC connection, C* serverName, SQLSMALLINT serverNameLength, C* userName,
                        SQLSMALLINT userNameLength, C* authentication, SQLSMALLINT authenticationLength) {
    LOG_TRACE("handle:", connection);
    return TheDriver().call(
        [&](Connection& con) -> SQLRETURN {
            // The conversions run inside the lambda, so an exception from a bad length or bad text
            // reaches the wrapper and is handled for this connection like any other failure.
            const std::string dsn = ApplicationText(serverName, serverNameLength, "data source name");
            const std::string user = ApplicationText(userName, userNameLength, "user name");
            const std::string password = ApplicationText(authentication, authenticationLength, "password");
            ConnectionRequest request;
            request.kind = ConnectKind::Connect;
            request.connectionString = "DSN={" + BraceValue(dsn) + "};";
            // The pointer is tested, not the converted text: a null user name leaves the keyword
            // out, while an empty one still adds UID. The password follows the same rule, so an
            // application can state an empty password explicitly.
            if (userName != nullptr) request.connectionString += "UID={" + BraceValue(user) + "};";
            if (authentication != nullptr) request.connectionString += "PWD={" + BraceValue(password) + "};";
            // Only the data source name is logged. The request's connection string holds the
            // password by now and must stay out of the log.
            LOG_INFO("Attempting connection to DSN:", dsn);
            const SQLRETURN rc = con.EstablishConnection(request);
            // Written for plain success only; a connection made with SQL_SUCCESS_WITH_INFO returns
            // its code without this line.
            if (rc == SQL_SUCCESS) LOG_INFO("Connection established successfully to DSN:", dsn);
            return rc;
        },
        connection);
}

// Connects from a string the application wrote itself and hands back a completed one. Of the three
// ways to connect, this is the only one that fills in the window handle and the completion mode,
// which in ODBC decide whether the driver may prompt the user; the others leave those request
// fields at their defaults.
template <typename C>
SQLRETURN DriverDriverConnect(SQLHDBC connection, SQLHWND window, C* inConnectionString, SQLSMALLINT inLength,
                              C* outConnectionString, SQLSMALLINT bufferLength, SQLSMALLINT* outLength,
                              SQLUSMALLINT driverCompletion) {
    return TheDriver().call(
        [&](Connection& con) -> SQLRETURN {
            ConnectionRequest request;
            request.kind = ConnectKind::DriverConnect;
            request.connectionString = ApplicationText(inConnectionString, inLength, "connection string");
            request.driverCompletion = driverCompletion;
            request.windowHandle = window;
            // The text of the string is left out on purpose to log readers' view: it may carry a
            // PWD value.
            LOG_INFO("Attempting driver connection with connection string");
            const SQLRETURN rc = con.EstablishConnection(request);
            if (rc == SQL_SUCCESS) LOG_INFO("Driver connection established successfully");
            // Runs for whatever code EstablishConnection returned, not just for success, and
            // receives the code to decide by. An exception from EstablishConnection skips it, and
            // the output buffer is then not written here.
            HandleConnectReturnCode(rc, request, outConnectionString, bufferLength, outLength);
            return rc;
        },
        connection);
}

// In ODBC's browse protocol an application repeats this call, adding attributes, for as long as
// the answer is SQL_NEED_DATA. The output string matters for that intermediate answer too, so the
// code is handed to HandleConnectReturnCode without being filtered first.
template <typename C>
SQLRETURN DriverBrowseConnect(SQLHDBC connection, C* inConnectionString, SQLSMALLINT inLength, C* outConnectionString,
                              SQLSMALLINT bufferLength, SQLSMALLINT* outLength) {
    return TheDriver().call(
        [&](Connection& con) -> SQLRETURN {
            ConnectionRequest request;
            request.kind = ConnectKind::BrowseConnect;
            request.connectionString = ApplicationText(inConnectionString, inLength, "connection string");
            const SQLRETURN rc = con.EstablishConnection(request);
            HandleConnectReturnCode(rc, request, outConnectionString, bufferLength, outLength);
            return rc;
        },
        connection);
}

// Gives back the text that GetNativeSql makes of the application's statement; nothing is executed
// here. Both lengths are SQLINTEGER and count characters, not bytes, so for SQLWCHAR a buffer of
// 10 has room for 10 wide units.
template <typename C>
SQLRETURN DriverNativeSql(SQLHDBC connection, C* inText, SQLINTEGER inLength, C* outText, SQLINTEGER bufferLength,
                          SQLINTEGER* outLength) {
    return TheDriver().call(
        [&](Connection& con) -> SQLRETURN {
            const std::string native = con.GetNativeSql(ApplicationText(inText, inLength, "query text"));
            // The value 1 is SQL_SUCCESS_WITH_INFO, meaning the text was cut. The buffer and
            // *outLength have been handled by then; throwing afterwards is how the warning reaches
            // the wrapper, which turns exceptions into diagnostic records.
            if (FillUserStringBuffer<C, SQLINTEGER, SQLINTEGER>(native, outText, bufferLength, outLength,
                                                                FillScheme::Characters) == 1) {
                ThrowStringRightTruncation();
            }
            return SQL_SUCCESS;
        },
        connection);
}

// Releases what the connection holds but keeps the handle itself, which is freed separately
// through DriverFreeHandles<Connection>. Because of Succeed, disconnecting a connection the
// process has forgotten is also reported as a success; the lambda does not run then, and the INFO
// line is not written.
SQLRETURN DriverDisconnect(SQLHDBC connection) {
    return TheDriver().call(
        [](Connection& con) -> SQLRETURN {
            con.DeallocateResources();
            LOG_INFO("Driver Connection disconnected successfully");
            return SQL_SUCCESS;
        },
        connection, true, Driver::OnForgotten::Succeed);
}

// Answers in one of three shapes, depending on functionId. The application's array must have 100
// entries for SQL_API_ALL_FUNCTIONS and 250 for SQL_API_ODBC3_ALL_FUNCTIONS, since the copies
// below cannot check its size; for a single id one value is enough. The connection object is not
// used, but its handle still has to resolve. A null `supported` is accepted, and nothing is
// written.
SQLRETURN DriverGetFunctions(SQLHDBC connection, SQLUSMALLINT functionId, SQLUSMALLINT* supported) {
    LOG_TRACE("handle", connection, "function_id", functionId);
    return TheDriver().call(
        [&](Connection&) -> SQLRETURN {
            // Both special ids must be compared before the table is searched: they are not in it
            // and would otherwise be answered as unsupported functions.
            const FunctionTables& tables = Functions();
            if (functionId == SQL_API_ALL_FUNCTIONS) {
                if (supported) std::memcpy(supported, tables.list.data(), sizeof(tables.list));
            } else if (functionId == SQL_API_ODBC3_ALL_FUNCTIONS) {
                if (supported) std::memcpy(supported, tables.bitmap.data(), sizeof(tables.bitmap));
            } else if (IsFunctionSupported(functionId)) {
                if (supported) *supported = SQL_TRUE;
            } else {
                // An unknown id is a valid question with the answer SQL_FALSE, not an error, so
                // the call still succeeds.
                LOG_TRACE("Function id is not supported:", functionId);
                if (supported) *supported = SQL_FALSE;
            }
            return SQL_SUCCESS;
        },
        connection);
}

// The connection stores the answer in a variant, and the visitor writes whichever type it holds.
// Lengths count bytes, as ODBC defines for this untyped buffer, and `wide` says whether text is to
// be written as SQLWCHAR: the name "abc" is then 6 bytes long where SQLWCHAR has two bytes.
SQLRETURN DriverGetInfo(SQLHDBC connection, SQLUSMALLINT infoType, SQLPOINTER value, SQLSMALLINT bufferLength,
                        SQLSMALLINT* stringLength, bool wide) {
    return TheDriver().call(
        [&](Connection& con) -> SQLRETURN {
            GetGeneralInfoRequest request;
            request.infoType = infoType;
            const SQLRETURN rc = con.RetrieveInformation(request);
            // The variant is read only after plain success. With any other code the application's
            // buffer and length stay as they were.
            if (rc != SQL_SUCCESS) return rc;
            std::visit(
                UserBufferVisitor<SQLSMALLINT, SQLSMALLINT>(value, bufferLength, stringLength, FillScheme::Bytes, wide),
                request.value);
            return SQL_SUCCESS;
        },
        connection);
}

// For some attributes `value` is an integer carried in the pointer itself, for others the address
// of text. The connection has to know the attribute to tell them apart, and needs `wide` because a
// void pointer does not show the width of the characters.
SQLRETURN DriverSetConnectAttr(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength,
                               bool wide) {
    return TheDriver().call(
        [&](Connection& con) -> SQLRETURN { return con.SetConAttributes(attribute, value, stringLength, wide); },
        connection);
}

// The visitor's result is returned as the result of the call, so the outcome of copying the value
// reaches the application. Lengths are SQLINTEGER here, where DriverGetInfo has SQLSMALLINT; the
// visitor's template arguments must match the type that stringLength points to, or it would write
// the wrong number of bytes.
SQLRETURN DriverGetConnectAttr(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                               SQLINTEGER* stringLength, bool wide) {
    return TheDriver().call(
        [&](Connection& con) -> SQLRETURN {
            GetOdbcAttributeRequest request;
            request.attribute = attribute;
            con.GetConAttributes(request);
            return std::visit(
                UserBufferVisitor<SQLINTEGER, SQLINTEGER>(value, bufferLength, stringLength, FillScheme::Bytes, wide),
                request.value);
        },
        connection);
}

// ===========================================================================
// Statements

template <typename C>
SQLRETURN DriverExecDirect(SQLHSTMT statement, C* text, SQLINTEGER textLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // Converted to an owned string before the statement sees it, so the application's
            // buffer is not needed for the text after this line.
            const std::string query = ApplicationText(text, textLength, "query text");
            LOG_INFO("Executing query directly");
            const SQLRETURN rc = stmt.ExecuteQuery(query);
            // Read after ExecuteQuery, because the id wanted in the log is that of the run just
            // started, not of an earlier one on the same statement.
            const std::string queryId = stmt.GetQueryExecutionId();
            LOG_INFO("Query executed successfully, Query ID:", queryId);
            return rc;
        },
        statement);
}

// First half of the prepare and execute pair. The statement object carries the prepared query over
// to DriverExecute, so both calls must be made on the same handle and in this order.
template <typename C>
SQLRETURN DriverPrepare(SQLHSTMT statement, C* text, SQLINTEGER textLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            const std::string query = ApplicationText(text, textLength, "query text");
            LOG_INFO("Preparing SQL statement, Handle:", statement);
            return stmt.PrepareQuery(query, false);
        },
        statement);
}

// Takes no text: SubmitQuery works from what the statement already holds. Where parameters are
// bound with data-at-execution, ODBC has this call answer SQL_NEED_DATA, and the application then
// continues with the next two functions.
SQLRETURN DriverExecute(SQLHSTMT statement) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            LOG_INFO("Executing prepared statement, Handle:", statement);
            return stmt.SubmitQuery();
        },
        statement);
}

// One step of ODBC's data-at-execution loop. While it answers SQL_NEED_DATA, *value identifies the
// parameter whose data is wanted; the application sends it with DriverPutParamData and calls this
// again. All progress is kept in the statement.
SQLRETURN DriverGetParamData(SQLHSTMT statement, SQLPOINTER* value) {
    return TheDriver().call([&](Statement& stmt) -> SQLRETURN { return stmt.GetExecutionParamData(value); }, statement);
}

// The length may be a byte count or an indicator such as SQL_NULL_DATA or SQL_NTS, so a negative
// number is not by itself an error. ODBC allows several calls for one parameter, each adding a
// piece of a long value.
SQLRETURN DriverPutParamData(SQLHSTMT statement, SQLPOINTER data, SQLLEN lengthOrIndicator) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN { return stmt.PutExecutionParamData(data, lengthOrIndicator); }, statement);
}

// The plain fetch is a scroll to the next rowset. Sharing FetchNextRowScroll keeps one cursor
// position for both calls, so an application can mix them. The offset is 0 because ODBC does not
// use it for SQL_FETCH_NEXT.
SQLRETURN DriverFetch(SQLHSTMT statement) {
    return TheDriver().call([](Statement& stmt) -> SQLRETURN { return stmt.FetchNextRowScroll(SQL_FETCH_NEXT, 0); },
                            statement);
}

// What the offset means depends on the orientation: with SQL_FETCH_ABSOLUTE, 5 is the fifth row,
// and with SQL_FETCH_RELATIVE, -1 is one row back from the current rowset's start.
SQLRETURN DriverFetchScroll(SQLHSTMT statement, SQLSMALLINT orientation, SQLLEN offset) {
    return TheDriver().call([&](Statement& stmt) -> SQLRETURN { return stmt.FetchNextRowScroll(orientation, offset); },
                            statement);
}

// The ODBC 2 form of scrolling. Its row count and row status array come with every call instead of
// from statement attributes, which is why it has a method of its own and does not go through
// FetchNextRowScroll.
SQLRETURN DriverExtendedFetch(SQLHSTMT statement, SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* rowCount,
                              SQLUSMALLINT* rowStatus) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            return stmt.FetchNextRowExtended(orientation, offset, rowCount, rowStatus);
        },
        statement);
}

// ODBC allows repeated calls for one column, each returning the next piece of a long value.
// Nothing is remembered here, so whatever position there is belongs to the statement.
SQLRETURN DriverGetData(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                        SQLLEN bufferLength, SQLLEN* strLenOrInd) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            return stmt.GetColumnData(column, targetType, target, bufferLength, strLenOrInd);
        },
        statement);
}

// Records where later fetches are to put a column; no data moves in this call. By the ODBC
// contract `target` and `strLenOrInd` must stay valid until the column is unbound or bound anew,
// and a null `target` removes a binding.
SQLRETURN DriverBindColumn(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                           SQLLEN bufferLength, SQLLEN* strLenOrInd) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            BindColumnRequest request;
            request.columnNumber = column;
            request.targetType = targetType;
            request.targetValue = target;
            request.bufferLength = bufferLength;
            request.strLenOrInd = strLenOrInd;
            return stmt.BindColumn(request);
        },
        statement);
}

// Parameters are numbered from 1, and by the ODBC contract the value and its length are read when
// the statement executes, not now. Both addresses must therefore still be valid then, and an
// application can change the buffer between executions to send another value without binding
// again.
SQLRETURN DriverBindParameter(SQLHSTMT statement, SQLUSMALLINT parameter, SQLSMALLINT inputOutputType,
                              SQLSMALLINT valueType, SQLSMALLINT parameterType, SQLULEN columnSize,
                              SQLSMALLINT decimalDigits, SQLPOINTER value, SQLLEN bufferLength, SQLLEN* strLenOrInd) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            BindParamRequest request;
            request.parameterNumber = parameter;
            request.inputOutputType = inputOutputType;
            request.valueType = valueType;
            request.parameterType = parameterType;
            request.decimalDigits = decimalDigits;
            request.columnSize = columnSize;
            request.bufferLength = bufferLength;
            request.parameterValue = value;
            request.strLenOrInd = strLenOrInd;
            return stmt.BindParameter(request);
        },
        statement);
}

// The option goes through unchanged; the statement decides which bindings it covers.
SQLRETURN DriverUnbindParams(SQLHSTMT statement, SQLUSMALLINT option) {
    return TheDriver().call([&](Statement& stmt) -> SQLRETURN { return stmt.UnbindParameters(option); }, statement);
}

SQLRETURN DriverCloseCursor(SQLHSTMT statement) {
    // A null statement is answered here with SQL_ERROR and a log line and does not reach the
    // wrapper.
    if (statement == nullptr) {
        LOG_ERROR("Invalid use of null pointer.");
        return SQL_ERROR;
    }
    return TheDriver().call([](Statement& stmt) -> SQLRETURN { return stmt.CloseCursor(); }, statement);
}

SQLRETURN DriverNumResultCols(SQLHSTMT statement, SQLSMALLINT* count) {
    return TheDriver().call([&](Statement& stmt) -> SQLRETURN { return stmt.GetColumnsCount(count); }, statement);
}

SQLRETURN DriverNumParams(SQLHSTMT statement, SQLSMALLINT* count) {
    return TheDriver().call([&](Statement& stmt) -> SQLRETURN { return stmt.GetParamsCount(count); }, statement);
}

// The statement writes the count through the application's pointer itself. It is read back for the
// DEBUG line only after plain success and only if the pointer is not null, since otherwise there
// is no value to log.
SQLRETURN DriverGetRowCount(SQLHSTMT statement, SQLLEN* count) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            const SQLRETURN rc = stmt.GetRowCount(count);
            if (rc == SQL_SUCCESS && count != nullptr) {
                LOG_DEBUG("SQL statement executed successfully, Affected row count: ", *count);
            }
            return rc;
        },
        statement);
}

template <typename C>
SQLRETURN DriverDescribeCol(SQLHSTMT statement, SQLUSMALLINT column, C* name, SQLSMALLINT bufferLength,
                            SQLSMALLINT* nameLength, SQLSMALLINT* dataType, SQLULEN* columnSize,
                            SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // The name's full length is taken here even when the application
            // passed no pointer for it, so that a cut name is reported.
            SQLSMALLINT fullLength = 0;
            // The remaining outputs go straight to the statement, which writes them through the
            // application's pointers. Only the name's length is held back in a local.
            const SQLRETURN rc = stmt.DescribeColumn(column, name, bufferLength, &fullLength, dataType, columnSize,
                                                     decimalDigits, nullable);
            if (rc != SQL_SUCCESS) return rc;
            // Stored before the possible throw below, so that an application whose buffer was too
            // small learns the size it needs.
            if (nameLength != nullptr) *nameLength = fullLength;
            // The full length leaves out the terminator, so equality already means a cut: "price"
            // has 5 characters, and a buffer of 5 holds 4 of them and the terminator, while 6 is
            // enough. A null `name` is a request for the length alone and is not reported as
            // truncation.
            if (name != nullptr && bufferLength >= 0 && fullLength >= bufferLength) ThrowStringRightTruncation();
            return SQL_SUCCESS;
        },
        statement);
}

namespace {
// Lists the column attributes whose value is text. DriverColAttribute uses it to choose between
// its two output pointers, so a text field missing from this list would be written to the numeric
// one.
bool IsCharacterAttribute(SQLUSMALLINT field) {
    switch (field) {
        case SQL_DESC_TYPE_NAME:
        case SQL_DESC_TABLE_NAME:
        case SQL_DESC_SCHEMA_NAME:
        case SQL_DESC_CATALOG_NAME:
        case SQL_DESC_LABEL:
        case SQL_DESC_BASE_COLUMN_NAME:
        case SQL_DESC_BASE_TABLE_NAME:
        case SQL_DESC_LITERAL_PREFIX:
        case SQL_DESC_LITERAL_SUFFIX:
        case SQL_DESC_LOCAL_TYPE_NAME:
        case SQL_DESC_NAME: return true;
        default: return false;
    }
}
}  // namespace

// ODBC gives this call two destinations, a character buffer and an SQLLEN, and only one is
// written, depending on the field. Apart from that choice it works like the descriptor field read:
// the statement fills a variant, and the visitor copies it out with lengths in bytes.
SQLRETURN DriverColAttribute(SQLHSTMT statement, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER characterAttr,
                             SQLSMALLINT bufferLength, SQLSMALLINT* stringLength, SQLLEN* numericAttr, bool wide) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            GetDescFieldRequest request;
            request.recordNumber = static_cast<int16_t>(column);
            request.fieldIdentifier = static_cast<int16_t>(field);
            // Chosen from the field id, before the statement has produced a value. The list above
            // must therefore agree with the type that GetColumnAttribute puts in the variant for
            // that field.
            void* out = IsCharacterAttribute(field) ? characterAttr : static_cast<void*>(numericAttr);
            const SQLRETURN rc = stmt.GetColumnAttribute(request);
            if (rc != SQL_SUCCESS) return rc;
            return std::visit(UserBufferVisitor<SQLSMALLINT, SQLSMALLINT>(out, bufferLength, stringLength,
                                                                          FillScheme::Bytes, wide, true),
                              request.value);
        },
        statement);
}

// In ODBC the answer is a result set on this statement, read with the ordinary fetch calls, as
// with the catalog functions below.
SQLRETURN DriverGetTypeInfo(SQLHSTMT statement, SQLSMALLINT dataType) {
    return TheDriver().call([&](Statement& stmt) -> SQLRETURN { return stmt.RetrieveTypeInfo(dataType); }, statement);
}

// In ODBC an application loops on this until it answers SQL_NO_DATA. Moving on gives up the rows
// of the current result that have not been fetched.
SQLRETURN DriverGetMoreResults(SQLHSTMT statement) {
    return TheDriver().call([](Statement& stmt) -> SQLRETURN { return stmt.MoveToNextResult(); }, statement);
}

// As with connection attributes, `value` can be a number in the pointer itself or an address,
// depending on the attribute, so it must not be dereferenced before the statement has looked at
// the attribute.
SQLRETURN DriverSetStmtAttr(SQLHSTMT statement, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN { return stmt.SetAttributes(attribute, value, stringLength); }, statement);
}

// Follows the same route as DriverGetConnectAttr, through a request and a visitor. The function
// has no wide parameter, so the visitor is told false.
SQLRETURN DriverGetStmtAttr(SQLHSTMT statement, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                            SQLINTEGER* stringLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            GetOdbcAttributeRequest request;
            request.attribute = attribute;
            stmt.GetAttributes(request);
            return std::visit(
                UserBufferVisitor<SQLINTEGER, SQLINTEGER>(value, bufferLength, stringLength, FillScheme::Bytes, false),
                request.value);
        },
        statement);
}

template <typename C>
SQLRETURN DriverGetCursorName(SQLHSTMT statement, C* name, SQLSMALLINT bufferLength, SQLSMALLINT* nameLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            const std::string cursor = stmt.GetCursorName();
            // As in DriverNativeSql, the buffer is filled first and a cut is then reported by
            // throwing. The length is a SQLSMALLINT here, and the template arguments have to match
            // it.
            if (FillUserStringBuffer<C, SQLSMALLINT, SQLSMALLINT>(cursor, name, bufferLength, nameLength,
                                                                  FillScheme::Characters) == 1) {
                ThrowStringRightTruncation();
            }
            return SQL_SUCCESS;
        },
        statement);
}

template <typename C>
SQLRETURN DriverSetCursorName(SQLHSTMT statement, C* name, SQLSMALLINT nameLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // The two checks run before the conversion, so each bad argument gets its own
            // SQLSTATE: HY009 for a null name, HY090 for a bad length.
            if (name == nullptr) THROW_SQL_EXCEPTION("Invalid use of null pointer.", "HY009", SQL_ERROR);
            // SQL_NTS is itself negative (-3) and means that the name ends at its terminator, so
            // it has to be let through. A length of -1 is refused, and 0 passes.
            if (nameLength < 0 && nameLength != SQL_NTS) {
                THROW_SQL_EXCEPTION("Invalid string or buffer length.", "HY090", SQL_ERROR);
            }
            stmt.SetCursorName(ApplicationText(name, nameLength, "cursor name"));
            return SQL_SUCCESS;
        },
        statement);
}

// ===========================================================================
// Catalog functions

template <typename C>
SQLRETURN DriverGetTables(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                          SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength, C* tableType,
                          SQLSMALLINT tableTypeLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // The raw pointers are checked before CatalogName sees them, because it replaces null
            // by "%" and would hide a missing name. The table type counts as the fourth name, so
            // in identifier mode it must be present too.
            ValidateCatalogParameters<C>(catalog, schema, table, tableType, ReadMetadataId(stmt));
            // With identifier mode off, an application that gives only the schema "sales" has the
            // statement search for "%", "sales", "%", "%".
            return stmt.RetrieveTables(CatalogName(catalog, catalogLength), CatalogName(schema, schemaLength),
                                       CatalogName(table, tableLength), CatalogName(tableType, tableTypeLength));
        },
        statement);
}

template <typename C>
SQLRETURN DriverGetColumns(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                           SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength, C* column,
                           SQLSMALLINT columnLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // The column name is a real fourth argument here, so no filler is needed.
            ValidateCatalogParameters<C>(catalog, schema, table, column, ReadMetadataId(stmt));
            return stmt.RetrieveColumns(CatalogName(catalog, catalogLength), CatalogName(schema, schemaLength),
                                        CatalogName(table, tableLength), CatalogName(column, columnLength));
        },
        statement);
}

template <typename C>
SQLRETURN DriverGetStatistics(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                              SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength, SQLUSMALLINT unique,
                              SQLUSMALLINT reserved) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // There are only three names to check, and NoName keeps the fourth test from failing.
            // The `unique` and `reserved` options are passed on as they came.
            ValidateCatalogParameters<C>(catalog, schema, table, NoName<C>(), ReadMetadataId(stmt));
            return stmt.RetrieveStatistics(CatalogName(catalog, catalogLength), CatalogName(schema, schemaLength),
                                           CatalogName(table, tableLength), unique, reserved);
        },
        statement);
}

template <typename C>
SQLRETURN DriverGetPrimaryKeys(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                               SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // Same three-name check as for statistics. A table left null in ordinary mode is
            // passed on as "%", like the other names.
            ValidateCatalogParameters<C>(catalog, schema, table, NoName<C>(), ReadMetadataId(stmt));
            return stmt.RetrievePrimaryKeys(CatalogName(catalog, catalogLength), CatalogName(schema, schemaLength),
                                            CatalogName(table, tableLength));
        },
        statement);
}

// Takes two sets of names, one for the table that holds the primary key and one for the table that
// refers to it. Giving only pkTable as "orders" leaves the other five names as "%".
template <typename C>
SQLRETURN DriverGetForeignKeys(SQLHSTMT statement, C* pkCatalog, SQLSMALLINT pkCatalogLength, C* pkSchema,
                               SQLSMALLINT pkSchemaLength, C* pkTable, SQLSMALLINT pkTableLength, C* fkCatalog,
                               SQLSMALLINT fkCatalogLength, C* fkSchema, SQLSMALLINT fkSchemaLength, C* fkTable,
                               SQLSMALLINT fkTableLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // Read once and used for both checks, so that the two halves are judged by the same
            // mode even if another thread changes the attribute in between.
            const SQLSMALLINT metadataId = ReadMetadataId(stmt);
            ValidateCatalogParameters<C>(pkCatalog, pkSchema, pkTable, NoName<C>(), metadataId);
            // Both sides are checked, so in identifier mode all six names are required, not just
            // those of one table.
            ValidateCatalogParameters<C>(fkCatalog, fkSchema, fkTable, NoName<C>(), metadataId);
            return stmt.RetrieveForeignKeys(CatalogName(pkCatalog, pkCatalogLength),
                                            CatalogName(pkSchema, pkSchemaLength), CatalogName(pkTable, pkTableLength),
                                            CatalogName(fkCatalog, fkCatalogLength),
                                            CatalogName(fkSchema, fkSchemaLength), CatalogName(fkTable, fkTableLength));
        },
        statement);
}

template <typename C>
SQLRETURN DriverGetColumnPrivileges(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                                    SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength, C* column,
                                    SQLSMALLINT columnLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // Checked like DriverGetColumns: four real names, all required in identifier mode.
            ValidateCatalogParameters<C>(catalog, schema, table, column, ReadMetadataId(stmt));
            return stmt.RetrieveColumnPrivileges(CatalogName(catalog, catalogLength), CatalogName(schema, schemaLength),
                                                 CatalogName(table, tableLength), CatalogName(column, columnLength));
        },
        statement);
}

template <typename C>
SQLRETURN DriverGetTablePrivileges(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                                   SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // Three names again, with the filler in the fourth place.
            ValidateCatalogParameters<C>(catalog, schema, table, NoName<C>(), ReadMetadataId(stmt));
            return stmt.RetrieveTablePrivileges(CatalogName(catalog, catalogLength), CatalogName(schema, schemaLength),
                                                CatalogName(table, tableLength));
        },
        statement);
}

template <typename C>
SQLRETURN DriverGetSpecialColumns(SQLHSTMT statement, SQLUSMALLINT identifierType, C* catalog,
                                  SQLSMALLINT catalogLength, C* schema, SQLSMALLINT schemaLength, C* table,
                                  SQLSMALLINT tableLength, SQLUSMALLINT scope, SQLUSMALLINT nullable) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            ValidateCatalogParameters<C>(catalog, schema, table, NoName<C>(), ReadMetadataId(stmt));
            // The statement takes signed values where ODBC's prototype has unsigned ones. The
            // defined constants for these three arguments are small (SQL_BEST_ROWID is 1,
            // SQL_ROWVER is 2), so the casts keep them unchanged.
            SQLSMALLINT identifier = static_cast<SQLSMALLINT>(identifierType);
            SQLSMALLINT scopeValue = static_cast<SQLSMALLINT>(scope);
            SQLSMALLINT nullableValue = static_cast<SQLSMALLINT>(nullable);
            return stmt.RetrieveSpecialColumns(identifier, CatalogName(catalog, catalogLength),
                                               CatalogName(schema, schemaLength), CatalogName(table, tableLength),
                                               scopeValue, nullableValue);
        },
        statement);
}

template <typename C>
SQLRETURN DriverGetProcedures(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                              SQLSMALLINT schemaLength, C* procedure, SQLSMALLINT procedureLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // The procedure name stands where the other functions have the table name.
            ValidateCatalogParameters<C>(catalog, schema, procedure, NoName<C>(), ReadMetadataId(stmt));
            return stmt.RetrieveProcedures(CatalogName(catalog, catalogLength), CatalogName(schema, schemaLength),
                                           CatalogName(procedure, procedureLength));
        },
        statement);
}

template <typename C>
SQLRETURN DriverGetProcedureColumns(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                                    SQLSMALLINT schemaLength, C* procedure, SQLSMALLINT procedureLength, C* column,
                                    SQLSMALLINT columnLength) {
    return TheDriver().call(
        [&](Statement& stmt) -> SQLRETURN {
            // Procedure and column are both given by the application, so all four places are real
            // names.
            ValidateCatalogParameters<C>(catalog, schema, procedure, column, ReadMetadataId(stmt));
            return stmt.RetrieveProcedureColumns(CatalogName(catalog, catalogLength), CatalogName(schema, schemaLength),
                                                 CatalogName(procedure, procedureLength),
                                                 CatalogName(column, columnLength));
        },
        statement);
}

// ===========================================================================
// Descriptors

template <typename C>
SQLRETURN DriverGetDescRec(SQLHDESC descriptor, SQLSMALLINT recordNumber, C* name, SQLSMALLINT bufferLength,
                           SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLSMALLINT* subtype, SQLLEN* length,
                           SQLSMALLINT* precision, SQLSMALLINT* scale, SQLSMALLINT* nullable) {
    return TheDriver().call(
        [&](Descriptor& desc) -> SQLRETURN {
            GetDescRecordRequest request;
            request.recordNumber = recordNumber;
            const SQLRETURN rc = desc.GetDescRecord(request);
            // A record that is not available ends the call here, with the application's variables
            // untouched and the descriptor's own code returned.
            if (rc != SQL_SUCCESS) return rc;
            // The cut is only remembered at this point. Throwing at once would leave the numeric
            // outputs below unset, although a truncated name is a warning and the other values are
            // still good.
            const bool truncated = FillUserStringBuffer<C, SQLSMALLINT, SQLSMALLINT>(
                                       request.name, name, bufferLength, nameLength, FillScheme::Characters) == 1;
            // Each output is optional; a null pointer means the application does not want that
            // value.
            if (length) *length = request.length;
            if (type) *type = request.type;
            if (subtype) *subtype = request.subtype;
            if (precision) *precision = request.precision;
            if (scale) *scale = request.scale;
            if (nullable) *nullable = request.nullable;
            // Thrown last, after every output has been stored. With a null `name` the application
            // asked only for the length, so no truncation is reported.
            if (truncated && name != nullptr) ThrowStringRightTruncation();
            return SQL_SUCCESS;
        },
        descriptor);
}

// Reads a single field, where DriverGetDescRec reads a fixed set of them. As the type depends on
// the field, the buffer is untyped and its length counts bytes, not characters.
SQLRETURN DriverGetDescField(SQLHDESC descriptor, SQLSMALLINT recordNumber, SQLSMALLINT field, SQLPOINTER value,
                             SQLINTEGER bufferLength, SQLINTEGER* stringLength, bool wide) {
    return TheDriver().call(
        [&](Descriptor& desc) -> SQLRETURN {
            GetDescFieldRequest request;
            request.recordNumber = recordNumber;
            request.fieldIdentifier = field;
            const SQLRETURN rc = desc.GetDescField(request);
            if (rc != SQL_SUCCESS) return rc;
            std::visit(
                UserBufferVisitor<SQLINTEGER, SQLINTEGER>(value, bufferLength, stringLength, FillScheme::Bytes, wide),
                request.value);
            return rc;
        },
        descriptor);
}

// The value stays an untyped pointer until the descriptor has looked at the field. `wide` travels
// in the request because the descriptor could not otherwise tell how to read text behind that
// pointer.
SQLRETURN DriverSetDescField(SQLHDESC descriptor, SQLSMALLINT recordNumber, SQLSMALLINT field, SQLPOINTER value,
                             SQLINTEGER bufferLength, bool wide) {
    return TheDriver().call(
        [&](Descriptor& desc) -> SQLRETURN {
            SetDescFieldRequest request;
            request.recordNumber = recordNumber;
            request.fieldIdentifier = field;
            request.value = value;
            request.bufferLength = bufferLength;
            request.wide = wide;
            return desc.SetDescField(request);
        },
        descriptor);
}

// Sets several fields of one record in a single request. The last three arguments are addresses
// that ODBC treats as deferred: they are used by later fetches or executions, so the application
// must keep the memory valid after this call.
SQLRETURN DriverSetDescRec(SQLHDESC descriptor, SQLSMALLINT recordNumber, SQLSMALLINT type, SQLSMALLINT subtype,
                           SQLLEN length, SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data,
                           SQLLEN* octetLength, SQLLEN* indicator) {
    return TheDriver().call(
        [&](Descriptor& desc) -> SQLRETURN {
            SetDescRecordRequest request;
            request.recordNumber = recordNumber;
            request.type = type;
            request.subtype = subtype;
            request.length = length;
            request.precision = precision;
            request.scale = scale;
            request.dataPtr = data;
            request.octetLengthPtr = octetLength;
            request.indicatorPtr = indicator;
            return desc.SetDescRecord(request);
        },
        descriptor);
}

SQLRETURN DriverCopyDesc(SQLHDESC source, SQLHDESC target) {
    Driver& driver = TheDriver();
    return driver.call(
        [&](Descriptor& from) -> SQLRETURN {
            // The wrapper covers only the source, the handle it was given. The target has to be
            // looked up by hand, and the lookup asks for a pin; this one lives until the lambda
            // ends, and so covers the copy and the diagnostics written after it.
            const Driver::CallPin pin(driver, target);
            Descriptor* to = driver.Lookup<Descriptor>(target, pin);
            // Without a target object there is nothing to copy to and nowhere to record a refusal
            // on that side, so the code alone reports it.
            if (to == nullptr) return SQL_ERROR;
            // Applications read a copy's diagnostics on its target, so the
            // target follows every copy as the source does: its earlier
            // records go first, whatever the copy answers, and a refused copy
            // (HY016, HY007, HY024) is recorded there as well as on the
            // source, where the wrapper records it.
            if (to == &from) return from.CopyDescriptor(*to);
            // Reached only when source and target are different objects. A copy onto itself has
            // returned above, as its single object is the source, whose diagnostics the wrapper
            // looks after.
            to->ClearDiagnosticRecords();
            try {
                const SQLRETURN rc = from.CopyDescriptor(*to);
                // Kept on the target as well, so that a diagnostic header read there shows the
                // outcome of this copy and not of an earlier call.
                to->SetReturnCode(rc);
                return rc;
            } catch (const SqlException& refusal) {
                to->InsertDiagnosticRecord(refusal.getSqlState(), refusal.what());
                to->SetReturnCode(refusal.getReturnCode());
                // Rethrown so that the wrapper records the refusal on the source and produces the
                // return code. An exception of another type is not caught here and leaves no
                // record on the target.
                throw;
            }
        },
        source);
}

// ===========================================================================
// Diagnostics

template <typename C>
SQLRETURN DriverGetDiagRec(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recordNumber, C* sqlState,
                           SQLINTEGER* nativeError, C* messageText, SQLSMALLINT bufferLength, SQLSMALLINT* textLength) {
    // The handle's class is known only from handleType, so the lambda is generic and is compiled
    // for each class the wrapper may pass; all of them must offer GetStatusRecord. Failures are
    // returned, not thrown, because ODBC has the diagnostic functions post no records about
    // themselves, which would disturb the very list being read.
    return TheDriver().call(
        [&](auto& object) -> SQLRETURN {
            // Diagnostic records are numbered from 1, so 0 and negative numbers are errors and not
            // merely absent records.
            if (recordNumber <= 0) return SQL_ERROR;
            // One read: another thread's call on the handle may clear its
            // records at any moment, and a record that is not there is
            // SQL_NO_DATA.
            StatusRecord record;
            // Applications usually ask for 1, 2, 3 and so on until they get SQL_NO_DATA. The
            // existence test comes before the length test, so a missing record gives SQL_NO_DATA
            // even with a negative buffer length.
            if (!object.GetStatusRecord(recordNumber, record)) return SQL_NO_DATA;
            if (bufferLength < 0) return SQL_ERROR;
            if (nativeError) *nativeError = record.nativeError;
            if (sqlState) {
                // Room for five characters and the terminator, as ODBC gives it.
                FillUserStringBuffer<C, SQLSMALLINT, SQLSMALLINT>(record.sqlState, sqlState, SQL_SQLSTATE_SIZE + 1,
                                                                  static_cast<SQLSMALLINT*>(nullptr),
                                                                  FillScheme::Characters);
            }
            // A cut message is reported by returning the fill's own code, SQL_SUCCESS_WITH_INFO,
            // where other functions throw. The application can compare *textLength with its buffer
            // to see how much room it needs.
            return FillUserStringBuffer<C, SQLSMALLINT, SQLSMALLINT>(record.message, messageText, bufferLength,
                                                                     textLength, FillScheme::Characters);
        },
        handleType, handle, false);
}

SQLRETURN DriverGetDiagField(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recordNumber,
                             SQLSMALLINT diagIdentifier, SQLPOINTER diagInfo, SQLSMALLINT bufferLength,
                             SQLSMALLINT* stringLength, bool wide) {
    return TheDriver().call(
        [&](auto& object) -> SQLRETURN {
            // Unlike DriverGetDiagRec, this does not reject record number 0: ODBC keeps header
            // fields, such as the number of records, outside the numbered ones. The object judges
            // the number together with the field identifier.
            GetDiagFieldRequest request;
            request.recordNumber = recordNumber;
            request.diagIdentifier = diagIdentifier;
            request.handleType = handleType;
            // As in the function above, the object is whichever class handleType stands for, so
            // each of those classes must offer GetDiagnosticInfo with this request.
            const SQLRETURN rc = object.GetDiagnosticInfo(request);
            if (rc != SQL_SUCCESS) return rc;
            std::visit(UserBufferVisitor<SQLSMALLINT, SQLSMALLINT>(diagInfo, bufferLength, stringLength,
                                                                   FillScheme::Bytes, wide),
                       request.value);
            return SQL_SUCCESS;
        },
        handleType, handle, false);
}

// ===========================================================================
// Instances for both character types.

#define QUARRY_API_INSTANCES(C)                                                                                      \
    template SQLRETURN DriverConnect<C>(SQLHDBC, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT);                 \
    template SQLRETURN DriverDriverConnect<C>(SQLHDBC, SQLHWND, C*, SQLSMALLINT, C*, SQLSMALLINT, SQLSMALLINT*,      \
                                              SQLUSMALLINT);                                                         \
    template SQLRETURN DriverBrowseConnect<C>(SQLHDBC, C*, SQLSMALLINT, C*, SQLSMALLINT, SQLSMALLINT*);              \
    template SQLRETURN DriverNativeSql<C>(SQLHDBC, C*, SQLINTEGER, C*, SQLINTEGER, SQLINTEGER*);                     \
    template SQLRETURN DriverExecDirect<C>(SQLHSTMT, C*, SQLINTEGER);                                                \
    template SQLRETURN DriverPrepare<C>(SQLHSTMT, C*, SQLINTEGER);                                                   \
    template SQLRETURN DriverDescribeCol<C>(SQLHSTMT, SQLUSMALLINT, C*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,     \
                                            SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);                                   \
    template SQLRETURN DriverGetCursorName<C>(SQLHSTMT, C*, SQLSMALLINT, SQLSMALLINT*);                              \
    template SQLRETURN DriverSetCursorName<C>(SQLHSTMT, C*, SQLSMALLINT);                                            \
    template SQLRETURN DriverGetTables<C>(SQLHSTMT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*,           \
                                          SQLSMALLINT);                                                              \
    template SQLRETURN DriverGetColumns<C>(SQLHSTMT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*,          \
                                           SQLSMALLINT);                                                             \
    template SQLRETURN DriverGetStatistics<C>(SQLHSTMT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT,           \
                                              SQLUSMALLINT, SQLUSMALLINT);                                           \
    template SQLRETURN DriverGetPrimaryKeys<C>(SQLHSTMT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT);         \
    template SQLRETURN DriverGetForeignKeys<C>(SQLHSTMT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*,      \
                                               SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT);                       \
    template SQLRETURN DriverGetColumnPrivileges<C>(SQLHSTMT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, \
                                                    SQLSMALLINT);                                                    \
    template SQLRETURN DriverGetTablePrivileges<C>(SQLHSTMT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT);     \
    template SQLRETURN DriverGetSpecialColumns<C>(SQLHSTMT, SQLUSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*,      \
                                                  SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT);                          \
    template SQLRETURN DriverGetProcedures<C>(SQLHSTMT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT);          \
    template SQLRETURN DriverGetProcedureColumns<C>(SQLHSTMT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, SQLSMALLINT, C*, \
                                                    SQLSMALLINT);                                                    \
    template SQLRETURN DriverGetDescRec<C>(SQLHDESC, SQLSMALLINT, C*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,       \
                                           SQLSMALLINT*, SQLLEN*, SQLSMALLINT*, SQLSMALLINT*, SQLSMALLINT*);         \
    template SQLRETURN DriverGetDiagRec<C>(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, C*, SQLINTEGER*, C*, SQLSMALLINT,    \
                                           SQLSMALLINT*);

// The template bodies exist only in this source file, so the narrow and wide entry points can link
// only to the instances made here. A new function templated on the character type must be added to
// the macro, and a changed signature must be changed there too; otherwise the build fails, at the
// latest when linking.
QUARRY_API_INSTANCES(SQLCHAR)
QUARRY_API_INSTANCES(SQLWCHAR)

}  // namespace api
