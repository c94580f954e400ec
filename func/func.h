// The built-in SQL functions. A connection registers them once at open,
// through the registry, like any user function.
#ifndef KAVREL_FUNC_FUNC_H
#define KAVREL_FUNC_FUNC_H

struct kavrel3;

// Every built-in scalar and aggregate, the LIKE family with its default
// case folding, and the date and time functions.
void kavrel3RegisterBuiltinFunctions(kavrel3 *db);

// The date and time functions: julianday, date, time, datetime, strftime and
// the CURRENT_* forms.
void kavrel3RegisterDateTimeFunctions(kavrel3 *db);

#endif
