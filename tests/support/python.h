// The interpreter the tests start their Python fakes with.
#pragma once

#include <unistd.h>

namespace quarry_test {

// The system's Python, which has the Debian modules the fakes use (hpack, h2, cryptography) and starts
// at once; a `python3` found first in PATH may be a version manager's shim that takes seconds.
inline const char *PythonInterpreter() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

} // namespace quarry_test
