#include "odbc_handle.h"

OdbcHandle::OdbcHandle() : handle_(this) {}

OdbcHandle::~OdbcHandle() = default;
