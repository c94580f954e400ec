// Entry points of INSERT, UPDATE and DELETE.
#ifndef KAVREL_CODEGEN_INSERT_H
#define KAVREL_CODEGEN_INSERT_H

#include "codegen/tree.h"

struct Parse;

// Each takes ownership of every list, expression and select it is handed.
// onError is a conflict action (CONFLICT_*, 99 for the default).

// Exactly one of values and select is given, or neither for DEFAULT VALUES.
void kavrel3Insert(Parse *parse, SrcList *table, ExprList *values, Select *select, IdList *columns, int onError);
// The names of assignments' items are the column names.
void kavrel3Update(Parse *parse, SrcList *table, ExprList *assignments, Expr *where, int onError);
void kavrel3DeleteFrom(Parse *parse, SrcList *table, Expr *where);

#endif
