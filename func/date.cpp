// Date and time functions.
#include "func/func.h"

void kavrel3RegisterDateTimeFunctions(kavrel3 *) {}
