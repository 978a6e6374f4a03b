// OdbcAttributes: the typed attribute store of a handle.
//
// Maps an ODBC attribute or field identifier to one value of eight C types
// (the alternative index is the value's type tag, which the boundary uses to
// write the value into an application buffer). The store knows nothing of
// what an identifier means: the owning handle decides which identifiers
// exist, their defaults and their rules. Entries are never removed.
//
// Thread safety: one non-recursive mutex per store. SetAttribute,
// GetAttributeVariant, copy construction and copy assignment take it
// themselves; GetInternalAttribute expects the caller to hold it (lock
// GetMutex() around the read). Copying locks both stores with one combined,
// deadlock-avoiding lock.
//
// Change counting: an owner that keeps what it read from stores between calls
// (the statement's fetch set-up) names a counter with CountChangesIn; every
// SetAttribute and every assignment into the store then adds one to it while
// the store's mutex is held. A reader loads the counter before it reads the
// fields, so a change it missed always shows as a counter it has not seen.
// A copy does not inherit the counter.
#ifndef QUARRY_DRIVER_ODBC_HANDLES_ODBC_ATTRIBUTES_H
#define QUARRY_DRIVER_ODBC_HANDLES_ODBC_ATTRIBUTES_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

// Alternatives in tag order: 0 pointer, 1 unsigned 64-bit, 2 signed 64-bit,
// 3 unsigned 32-bit, 4 signed 32-bit, 5 unsigned 16-bit, 6 signed 16-bit,
// 7 UTF-8 text. A default value is the null pointer.
using AttributeValue = std::variant<void*, unsigned long, long, unsigned int, int, unsigned short, short, std::string>;

class OdbcAttributes {
public:
    OdbcAttributes();
    OdbcAttributes(const OdbcAttributes& other);
    OdbcAttributes& operator=(const OdbcAttributes& other);
    ~OdbcAttributes();

    // Stores `value` under `id`, creating the entry when absent and changing
    // its type tag when T differs from the stored type. Every pointer type is
    // stored as the untyped pointer. Reports no error.
    template <typename T>
    void SetAttribute(int id, const T& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if constexpr (std::is_pointer_v<T>) {
            attributes_[id] = const_cast<void*>(static_cast<const void*>(value));
        } else if constexpr (std::is_convertible_v<T, std::string> && !std::is_arithmetic_v<T>) {
            attributes_[id] = std::string(value);
        } else {
            attributes_[id] = value;
        }
        NoteChange();
    }

    // Counts this store's changes in `counter` from now on (null: no longer).
    void CountChangesIn(std::atomic<uint64_t>* counter) {
        std::lock_guard<std::mutex> lock(mutex_);
        changes_ = counter;
    }

    // A copy of the stored value with its type tag. Throws SqlException
    // "Invalid attribute/option identifier" (HY092, SQL_ERROR) for an
    // identifier that was never set.
    AttributeValue GetAttributeVariant(int id) const;

    // The stored value as exactly T (no conversion between alternatives).
    // The caller holds GetMutex(). Throws "Invalid attribute/option
    // identifier" (HY092) for an unknown identifier and "Couldn't extract
    // the attribute with requested type." (HY000) for another stored type.
    template <typename T>
    T GetInternalAttribute(int id) const {
        auto it = attributes_.find(id);
        if (it == attributes_.end()) ThrowUnknownIdentifier();
        const T* value = std::get_if<T>(&it->second);
        if (value == nullptr) ThrowWrongType();
        return *value;
    }

    std::mutex& GetMutex() const { return mutex_; }

private:
    [[noreturn]] static void ThrowUnknownIdentifier();
    [[noreturn]] static void ThrowWrongType();
    // Under mutex_, after a change.
    void NoteChange() {
        if (changes_ != nullptr) changes_->fetch_add(1, std::memory_order_release);
    }

    mutable std::mutex mutex_;
    std::unordered_map<int, AttributeValue> attributes_;
    std::atomic<uint64_t>* changes_ = nullptr;
};

// The connection handle's store, with the connection defaults.
class ConnectionAttributes : public OdbcAttributes {
public:
    // Stores the thirteen connection defaults (replacing any value).
    void SetDefaultValues();
};

#endif
