/*
 * Fills the same table of ODBC functions from the program's own linkage or, by name, from a
 * library opened with dlopen. Lookup failures don't stop the filling; they add up in error_, so
 * check it before calling through a slot.
 */
#include "direct_driver_support.h"

namespace quarry_e2e {

DirectDriver::DirectDriver(const std::string& path, int flags)
    : path_(path), library_(dlopen(path.c_str(), RTLD_NOW | flags)) {
    if (library_ == nullptr) {
        // Reading dlerror clears it, so the one answer is kept for both the test and the text.
        const char* why = dlerror();
        error_ = "cannot load " + path_ + ": " + (why != nullptr ? why : "no reason given") + "\n";
    }
}

DirectDriver::~DirectDriver() {
    if (library_ != nullptr && !keep_) dlclose(library_);
}

void* DirectDriver::Symbol(const char* name) {
    // dlsym with a null handle would search the whole process (the driver manager's SQL* included).
    if (library_ == nullptr) {
        error_ += std::string("no library to find ") + name + " in\n";
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(library_, name);
    if (symbol == nullptr) error_ += path_ + " does not export " + name + "\n";
    return symbol;
}

EntryPoints ManagerEntryPoints() {
    EntryPoints entries;
#define QUARRY_E2E_MANAGER_ENTRY(slot, name) entries.slot = &::name;
    QUARRY_E2E_ENTRY_POINTS(QUARRY_E2E_MANAGER_ENTRY)
#undef QUARRY_E2E_MANAGER_ENTRY
    return entries;
}

EntryPoints DriverEntryPoints(DirectDriver& driver) {
    EntryPoints entries;
// X(fetch, SQLFetch) becomes a lookup of "SQLFetch" cast to the type of ::SQLFetch and stored in
// entries.fetch.
#define QUARRY_E2E_DRIVER_ENTRY(slot, name) entries.slot = QUARRY_DIRECT_ENTRY(driver, name);
    QUARRY_E2E_ENTRY_POINTS(QUARRY_E2E_DRIVER_ENTRY)
#undef QUARRY_E2E_DRIVER_ENTRY
    return entries;
}

}  // namespace quarry_e2e
