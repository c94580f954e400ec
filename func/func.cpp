// Core scalar and aggregate functions.
#include "func/func.h"

void kavrel3RegisterBuiltinFunctions(kavrel3 *db) {
  kavrel3RegisterDateTimeFunctions(db);
}
