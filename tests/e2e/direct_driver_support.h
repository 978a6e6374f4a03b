// A driver library loaded directly with dlopen, the way a driver manager loads it, for the e2e tests
// that call the driver's own entry points with nothing in between: iODBC answers some calls itself
// (the diagnostics header's fields, the string of an ANSI application's SQLBrowseConnect, ...), and
// the test twin's hooks are reached only this way. In a process where iODBC has loaded the same
// library, the load is that same instance, the driver's process-wide state included. The tests that
// run the same calls on both roads take them from one table (EntryPoints): iODBC's, or the loaded
// library's own.
//
// Not thread-safe: one thread loads the library and resolves its entry points; the functions it
// gives are the driver's, callable from any thread while the library is loaded.
#ifndef QUARRY_TESTS_E2E_DIRECT_DRIVER_SUPPORT_H
#define QUARRY_TESTS_E2E_DIRECT_DRIVER_SUPPORT_H

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <string>

namespace quarry_e2e {

class DirectDriver {
public:
    // dlopen(path, RTLD_NOW | flags): flags RTLD_LOCAL, or RTLD_NOLOAD for a library that must be
    // loaded in the process already. On failure Loaded() is false and Error() says why.
    explicit DirectDriver(const std::string& path, int flags = RTLD_LOCAL);
    // Gives this load back (dlclose) unless KeepLoaded() was called: the library stays while another
    // load (iODBC's) holds it.
    ~DirectDriver();
    DirectDriver(const DirectDriver&) = delete;
    DirectDriver& operator=(const DirectDriver&) = delete;

    bool Loaded() const { return library_ != nullptr; }
    // Leaves the library loaded to the end of the process, for what outlives this object: handles
    // left open in it, a hook's installed state that must survive the driver manager's unload.
    void KeepLoaded() { keep_ = true; }
    // The library's exported symbol `name`; nullptr when the library is not loaded or does not
    // export it (Error() then names it). Never a symbol of another library of the process.
    void* Symbol(const char* name);
    // The same, as a function of type F.
    template <typename F>
    F Function(const char* name) {
        return reinterpret_cast<F>(Symbol(name));
    }
    // What failed so far, a line each: the load with dlerror's text, each name not exported; empty
    // when nothing did. For a failed assertion's message.
    const std::string& Error() const { return error_; }

private:
    std::string path_;
    void* library_ = nullptr;
    bool keep_ = false;
    std::string error_;
};

// The ODBC entry points that the tests which run on both roads call, each slot beside the name it
// holds: X(slot, name).
#define QUARRY_E2E_ENTRY_POINTS(X)     \
    X(allocHandle, SQLAllocHandle)     \
    X(freeHandle, SQLFreeHandle)       \
    X(setEnvAttr, SQLSetEnvAttr)       \
    X(driverConnect, SQLDriverConnect) \
    X(disconnect, SQLDisconnect)       \
    X(prepare, SQLPrepare)             \
    X(execDirect, SQLExecDirect)       \
    X(execute, SQLExecute)             \
    X(bindParameter, SQLBindParameter) \
    X(paramData, SQLParamData)         \
    X(putData, SQLPutData)             \
    X(cancel, SQLCancel)               \
    X(bindCol, SQLBindCol)             \
    X(setStmtAttr, SQLSetStmtAttr)     \
    X(fetch, SQLFetch)                 \
    X(getData, SQLGetData)             \
    X(getDiagRec, SQLGetDiagRec)       \
    X(getDiagField, SQLGetDiagField)   \
    X(freeStmt, SQLFreeStmt)           \
    X(closeCursor, SQLCloseCursor)

// One road's entry points: iODBC's (ManagerEntryPoints) or a directly loaded driver's own
// (DriverEntryPoints), each typed as iODBC's header declares it, so that a test runs the same calls
// on either road.
struct EntryPoints {
#define QUARRY_E2E_ENTRY_SLOT(slot, name) decltype(&::name) slot = nullptr;
    QUARRY_E2E_ENTRY_POINTS(QUARRY_E2E_ENTRY_SLOT)
#undef QUARRY_E2E_ENTRY_SLOT
};

// iODBC's: the driver manager's, as an application calls them.
EntryPoints ManagerEntryPoints();
// The library's own, resolved in `driver`: a slot whose name the library does not export (or a
// driver not loaded) stays null, and driver.Error() names it.
EntryPoints DriverEntryPoints(DirectDriver& driver);

}  // namespace quarry_e2e

// The entry point `name` of the DirectDriver `driver`, typed as the driver manager's header declares
// it: QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle)(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env).
#define QUARRY_DIRECT_ENTRY(driver, name) ((driver).Function<decltype(&::name)>(#name))

#endif
