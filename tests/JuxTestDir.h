// Kept for the test files that include it by this name: the temporary
// working directory and the file helpers live in the shared test support
// library.
#pragma once

#include "JuxTestSupport.h"
