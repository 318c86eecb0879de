// Kept for the tests that still include this name; the helpers live in the
// shared test library.
#pragma once

#include "testing/tls.h"
