// The one source of gcc's precompiled <gtest/gtest.h> for the test programs (quarry_gtest_pch in
// cmake/QuarryTargets.cmake): target_precompile_headers needs a target with a source to make it.
