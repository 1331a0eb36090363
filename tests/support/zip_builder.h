// The zip builder is shared with the demo catalogue and lives with its fixtures; suites may
// include it under this name too.
#pragma once

#include "fixtures/zip_builder.h"
