// Entry point of PRAGMA.
#ifndef KAVREL_CODEGEN_PRAGMA_H
#define KAVREL_CODEGEN_PRAGMA_H

#include "util/token.h"

struct Parse;

// name1/name2: a pragma name, or a database and a name (name2 non-empty);
// value may be null; negative says a minus sign preceded the number value.
void kavrel3Pragma(Parse *parse, const Token *name1, const Token *name2, const Token *value, int negative);

#endif
