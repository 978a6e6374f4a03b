// Digest front classes.
#pragma once
#include <tav/core/utils/crypto/hashes.h>
