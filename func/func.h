// The built-in SQL functions. A connection registers them once at open,
// through the registry, like any user function.
#ifndef KAVREL_FUNC_FUNC_H
#define KAVREL_FUNC_FUNC_H

#include "util/mem.h"

struct kavrel3;
struct CollSeq;

// Every built-in scalar and aggregate, the LIKE family with its default
// case folding, and the date and time functions. Failure shows as
// db->mallocFailed. REQUIRES: the connection mutex is held.
void kavrel3RegisterBuiltinFunctions(kavrel3 *db);

// The date and time functions: julianday, date, time, datetime, strftime and
// the CURRENT_* forms.
void kavrel3RegisterDateTimeFunctions(kavrel3 *db);

// (Re)registers like/2, like/3 (case-sensitive or ASCII case folded) and
// glob/2, with the flags the planner reads. Used by case_sensitive_like.
// REQUIRES: the connection mutex is held.
void kavrel3RegisterLikeFunctions(kavrel3 *db, int caseSensitive);

// 1 when a call of the nName bytes of zName with nArg arguments is a
// LIKE-like built-in the planner may turn into an index range: *pIsNocase
// then says whether ASCII case is folded and aWc[0..2] holds the match-all,
// match-one and match-set characters (0: none). 0 otherwise, outputs
// untouched. A user's own like() has no such flag. The parse-tree form that
// takes the call expression wraps this once expressions exist.
int kavrel3IsLikeFunction(kavrel3 *db, const char *zName, int nName, int nArg, int *pIsNocase,
                          char *aWc);

// The collating sequence the interpreter handed to a function registered as
// needing one (null: binary).
CollSeq *kavrel3GetFuncCollSeq(kavrel3_context *ctx);

// random()'s reading of 8 random bytes: a signed 64-bit integer, the
// smallest one turned into 0 so that every answer has an absolute value.
i64 kavrel3FuncRandomInteger(const unsigned char *bytes);

#endif
