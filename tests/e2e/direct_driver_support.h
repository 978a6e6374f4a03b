// A driver library loaded directly with dlopen, the way a driver manager loads it, for the e2e tests
// that call the driver's own entry points with nothing in between: iODBC answers some calls itself
// (the diagnostics header's fields, the string of an ANSI application's SQLBrowseConnect, ...), and
// the test twin's hooks are reached only this way. In a process where iODBC has loaded the same
// library, the load is that same instance, the driver's process-wide state included.
//
// Not thread-safe: one thread loads the library and resolves its entry points; the functions it
// gives are the driver's, callable from any thread while the library is loaded.
#ifndef QUARRY_TESTS_E2E_DIRECT_DRIVER_SUPPORT_H
#define QUARRY_TESTS_E2E_DIRECT_DRIVER_SUPPORT_H

#include <dlfcn.h>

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

}  // namespace quarry_e2e

// The entry point `name` of the DirectDriver `driver`, typed as the driver manager's header declares
// it: QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle)(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env).
#define QUARRY_DIRECT_ENTRY(driver, name) ((driver).Function<decltype(&::name)>(#name))

#endif
