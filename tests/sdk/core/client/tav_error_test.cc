// The error value of service calls: what each constructor leaves behind.
#include <gtest/gtest.h>

#include <tav/core/client/tav_error.h>

namespace {

using Tav::Client::CoreErrors;
using Tav::Client::TAVError;

TEST(TavErrorTest, ConstructorsAndResponseCode) {
  const TAVError<CoreErrors> none;
  // A default error carries a real error type, so the type alone does not show that nothing was
  // set. The response code of -1 marks that no reply was recorded.
  EXPECT_EQ(CoreErrors::INCOMPLETE_SIGNATURE, none.GetErrorType());
  EXPECT_EQ(-1, static_cast<int>(none.GetResponseCode()));
  EXPECT_FALSE(none.ShouldRetry());

  const TAVError<CoreErrors> network(CoreErrors::NETWORK_CONNECTION, true);
  // The numeric values 99 and 102 are pinned, so inserting an enumerator before them fails here.
  EXPECT_EQ(99, static_cast<int>(network.GetErrorType()));
  EXPECT_TRUE(network.ShouldRetry());
  EXPECT_EQ("", network.GetExceptionName());
  EXPECT_EQ("", network.GetMessage());

  TAVError<CoreErrors> cancelled(CoreErrors::USER_CANCELLED, "RequestCancelled", "stopped by the caller", false);
  EXPECT_EQ(102, static_cast<int>(cancelled.GetErrorType()));
  EXPECT_EQ("RequestCancelled", cancelled.GetExceptionName());
  EXPECT_EQ("stopped by the caller", cancelled.GetMessage());
  EXPECT_FALSE(cancelled.ShouldRetry());
  // No constructor used here takes a response code; it is added afterwards.
  cancelled.SetResponseCode(503);
  EXPECT_EQ(503, static_cast<int>(cancelled.GetResponseCode()));
}

}  // namespace
