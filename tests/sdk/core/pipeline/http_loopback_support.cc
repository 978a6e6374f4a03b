// The HTTP layer's loopback fixtures (the scriptable fake of tests/fakes), shared with its tests.
#include "../http/loopback_support.cc"
