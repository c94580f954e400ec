#include "tests/support/oom_harness.h"
