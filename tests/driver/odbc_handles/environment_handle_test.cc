/*
 * Exercises an environment handle on its own and through the connections it allocates. The fixture
 * gives each test a fresh Environment, and the tests call its attribute getter and setter
 * directly. Driver's handle registry shows which handles are still alive, since a destroyed object
 * cannot be asked. The version attribute starts at 0 and must be set before output termination or
 * pooling can be, so the order of calls within a test matters.
 */
#include "odbc_handles/environment_handle.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "driver.h"
#include "odbc_handles/connection_handle.h"
#include "statement_support.h"

namespace {

// ODBC passes integer attribute values in the pointer argument itself, so the result carries a
// number and must not be dereferenced.
SQLPOINTER AsPointer(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override { env_ = quarry_test::NewEnvironment(); }
    void TearDown() override {
        // A test that frees the environment itself has to null env_, or it would be freed a second
        // time here.
        if (env_ != nullptr) env_->DeallocateSelf();
    }
    int32_t Get(int attribute) {
        // No test expects -99, so a getter that reports success without writing the value is
        // caught.
        int32_t value = -99;
        EXPECT_EQ(SQL_SUCCESS, env_->GetEnvAttributes(attribute, &value, 0, nullptr));
        return value;
    }
    Environment* env_ = nullptr;
};

TEST_F(EnvironmentTest, DefaultsAndUnknownAttributes) {
    EXPECT_TRUE(Driver::instance().IsRegistered(SQL_HANDLE_ENV, env_->GetHandle()));
    EXPECT_EQ(0, Get(SQL_ATTR_ODBC_VERSION));
    EXPECT_EQ(SQL_TRUE, Get(SQL_ATTR_OUTPUT_NTS));
    EXPECT_EQ(SQL_CP_OFF, Get(SQL_ATTR_CONNECTION_POOLING));
    EXPECT_EQ(0, Get(SQL_ATTR_CP_MATCH));
    int32_t value = 0;
    EXPECT_EQ(SQL_ERROR, env_->GetEnvAttributes(12345, &value, 0, nullptr));
    EXPECT_EQ(SQL_ERROR, env_->SetEnvAttributes(12345, AsPointer(1), 0));
    // A null value pointer is not written through.
    EXPECT_EQ(SQL_SUCCESS, env_->GetEnvAttributes(SQL_ATTR_ODBC_VERSION, nullptr, 0, nullptr));
}

TEST_F(EnvironmentTest, VersionGatesTheOtherAttributes) {
    EXPECT_EQ(SQL_ERROR, env_->SetEnvAttributes(SQL_ATTR_OUTPUT_NTS, AsPointer(1), 0));
    EXPECT_EQ(SQL_ERROR, env_->SetEnvAttributes(SQL_ATTR_CONNECTION_POOLING, AsPointer(1), 0));
    // Neither 1 nor 4 is an accepted version, and a refused set leaves the stored 0 as it was.
    EXPECT_EQ(SQL_ERROR, env_->SetEnvAttributes(SQL_ATTR_ODBC_VERSION, AsPointer(1), 0));
    EXPECT_EQ(SQL_ERROR, env_->SetEnvAttributes(SQL_ATTR_ODBC_VERSION, AsPointer(4), 0));
    EXPECT_EQ(0, Get(SQL_ATTR_ODBC_VERSION));
    EXPECT_EQ(SQL_SUCCESS, env_->SetEnvAttributes(SQL_ATTR_ODBC_VERSION, AsPointer(SQL_OV_ODBC2), 0));
    EXPECT_EQ(SQL_OV_ODBC2, Get(SQL_ATTR_ODBC_VERSION));
    EXPECT_EQ(SQL_SUCCESS, env_->SetEnvAttributes(SQL_ATTR_OUTPUT_NTS, AsPointer(1), 0));
    // Even with the version set, 0 is refused here and the attribute stays SQL_TRUE.
    EXPECT_EQ(SQL_ERROR, env_->SetEnvAttributes(SQL_ATTR_OUTPUT_NTS, AsPointer(0), 0));
    EXPECT_EQ(SQL_TRUE, Get(SQL_ATTR_OUTPUT_NTS));
    EXPECT_EQ(SQL_SUCCESS, env_->SetEnvAttributes(SQL_ATTR_CONNECTION_POOLING, AsPointer(SQL_CP_ONE_PER_DRIVER), 0));
    EXPECT_EQ(SQL_CP_ONE_PER_DRIVER, Get(SQL_ATTR_CONNECTION_POOLING));
    EXPECT_EQ(SQL_SUCCESS, env_->SetEnvAttributes(SQL_ATTR_CP_MATCH, AsPointer(SQL_CP_RELAXED_MATCH), 0));
    EXPECT_EQ(SQL_CP_RELAXED_MATCH, Get(SQL_ATTR_CP_MATCH));
    // ODBC 3.80 applications are accepted.
    EXPECT_EQ(SQL_SUCCESS, env_->SetEnvAttributes(SQL_ATTR_ODBC_VERSION, AsPointer(380), 0));
    EXPECT_EQ(380, Get(SQL_ATTR_ODBC_VERSION));
}

TEST_F(EnvironmentTest, ConnectionsKeepTheVersionOfTheirAllocation) {
    Connection* before = env_->allocateConnection();
    ASSERT_EQ(SQL_SUCCESS, env_->SetEnvAttributes(SQL_ATTR_ODBC_VERSION, AsPointer(SQL_OV_ODBC2), 0));
    Connection* second = env_->allocateConnection();
    ASSERT_EQ(SQL_SUCCESS, env_->SetEnvAttributes(SQL_ATTR_ODBC_VERSION, AsPointer(380), 0));
    Connection* third = env_->allocateConnection();
    // Each connection takes the version at allocation and later changes do not reach it: the first
    // keeps 0 after the environment moves to 2 and then 380. A connection allocated under 380
    // reports SQL_OV_ODBC3, not 380.
    EXPECT_EQ(0, before->GetConnectionSettings().GetOdbcVersion());
    EXPECT_EQ(SQL_OV_ODBC2, second->GetConnectionSettings().GetOdbcVersion());
    EXPECT_EQ(SQL_OV_ODBC3, third->GetConnectionSettings().GetOdbcVersion());

    // The handle value is saved first because the object is gone after DeallocateSelf.
    void* handle = second->GetHandle();
    EXPECT_TRUE(Driver::instance().IsRegistered(SQL_HANDLE_DBC, handle));
    second->DeallocateSelf();
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_DBC, handle));
    env_->deallocateConnection(handle);  // unknown now: only a warning

    // Freeing the environment destroys the connections it still holds.
    void* h1 = before->GetHandle();
    void* h3 = third->GetHandle();
    void* envHandle = env_->GetHandle();
    env_->DeallocateSelf();
    env_ = nullptr;
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_ENV, envHandle));
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_DBC, h1));
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_DBC, h3));
}

}  // namespace
