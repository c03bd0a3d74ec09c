// Kept for suites that include it by this name; the helpers live in tests/support.
#pragma once

#include "support/scoped_env.hpp"
