// The test CA is shared with the demo catalogue and lives with its fixtures; suites may include
// it under this name too.
#pragma once

#include "fixtures/test_ca.h"
