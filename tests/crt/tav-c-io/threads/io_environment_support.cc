/*
 * Registers an IoLibraryEnvironment during static initialisation; GoogleTest owns it from then on.
 */
#include "../io_test_support.h"

static ::testing::Environment *const s_io_environment = ::testing::AddGlobalTestEnvironment(new IoLibraryEnvironment());
