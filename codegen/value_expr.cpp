// Placeholder body.
#include "codegen/parse_context.h"

int kavrel3ValueFromExpr(kavrel3 *db, Expr *expr, u8 encoding, u8 affinity, kavrel3_value **out) { return 0; }
