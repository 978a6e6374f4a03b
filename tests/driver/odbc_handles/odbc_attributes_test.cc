/*
 * Checks a store of attributes, keyed by integer id, that remembers the C++ type of each value.
 * The helpers make typed reads with the store's mutex held, while SetAttribute and
 * GetAttributeVariant are called without it. A failed read throws SqlException, with HY000 for a
 * type mismatch and HY092 for an id that was never set.
 */
#include "odbc_handles/odbc_attributes.h"

#include <gtest/gtest.h>

#include <string>

#include "sql_exception.h"

namespace {

template <typename T>
void ExpectFailure(const OdbcAttributes& store, int id, const char* state, const char* message) {
    std::lock_guard<std::mutex> lock(store.GetMutex());
    try {
        store.GetInternalAttribute<T>(id);
        ADD_FAILURE() << "read succeeded";
    } catch (const SqlException& e) {
        EXPECT_EQ(state, e.getSqlState());
        EXPECT_STREQ(message, e.what());
        EXPECT_EQ(-1, e.getReturnCode());
    }
}

template <typename T>
T Read(const OdbcAttributes& store, int id) {
    std::lock_guard<std::mutex> lock(store.GetMutex());
    return store.GetInternalAttribute<T>(id);
}

TEST(OdbcAttributes, TypedReadsMatchTheStoredTypeExactly) {
    OdbcAttributes store;
    store.SetAttribute(5, 7);
    EXPECT_EQ(7, Read<int>(store, 5));
    // No conversion is tried even when the value would fit: the int 7 reads neither as unsigned
    // int nor as long.
    ExpectFailure<unsigned int>(store, 5, "HY000", "Couldn't extract the attribute with requested type.");
    ExpectFailure<long>(store, 5, "HY000", "Couldn't extract the attribute with requested type.");

    store.SetAttribute(6, 1u);
    // Setting an id again replaces the type along with the value: id 6 goes from unsigned int to
    // string, so the unsigned read below fails.
    store.SetAttribute(6, std::string("text"));
    EXPECT_EQ("text", Read<std::string>(store, 6));
    EXPECT_EQ(7u, store.GetAttributeVariant(6).index());
    ExpectFailure<unsigned int>(store, 6, "HY000", "Couldn't extract the attribute with requested type.");

    store.SetAttribute(8, static_cast<short>(-3));
    EXPECT_EQ(6u, store.GetAttributeVariant(8).index());
    ExpectFailure<int>(store, 8, "HY000", "Couldn't extract the attribute with requested type.");

    unsigned long target = 0;
    // The unsigned long pointer is held as void*, the variant's alternative 0, and reads back as
    // the same address.
    store.SetAttribute(9, &target);
    EXPECT_EQ(static_cast<void*>(&target), Read<void*>(store, 9));
    EXPECT_EQ(0u, store.GetAttributeVariant(9).index());
}

TEST(OdbcAttributes, UnknownIdentifierIsHY092ThroughBothReads) {
    OdbcAttributes store;
    ExpectFailure<int>(store, 42, "HY092", "Invalid attribute/option identifier");
    try {
        store.GetAttributeVariant(42);
        ADD_FAILURE() << "read succeeded";
    } catch (const SqlException& e) {
        EXPECT_EQ("HY092", e.getSqlState());
        EXPECT_STREQ("Invalid attribute/option identifier", e.what());
    }
}

TEST(OdbcAttributes, CopiesAreIndependent) {
    OdbcAttributes store;
    store.SetAttribute(1, 10ul);
    store.SetAttribute(2, std::string("a"));
    OdbcAttributes copy(store);
    EXPECT_EQ(10ul, Read<unsigned long>(copy, 1));
    EXPECT_EQ("a", Read<std::string>(copy, 2));
    // Writing 11 into the copy must leave 10 in the source, which shows that the two share no
    // values.
    copy.SetAttribute(1, 11ul);
    EXPECT_EQ(10ul, Read<unsigned long>(store, 1));
    OdbcAttributes assigned;
    assigned = copy;
    OdbcAttributes& same = assigned;
    assigned = same;  // self-assignment keeps the values
    EXPECT_EQ(11ul, Read<unsigned long>(assigned, 1));
    EXPECT_EQ("a", Read<std::string>(assigned, 2));
}

}  // namespace
