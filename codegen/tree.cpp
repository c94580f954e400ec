// Placeholder bodies while the builders are written.
#include "codegen/parse_context.h"
#include "codegen/tree.h"

Expr *kavrel3Expr(kavrel3 *db, int op, Expr *left, Expr *right, const Token *token) { return nullptr; }
Expr *kavrel3PExpr(Parse *parse, int op, Expr *left, Expr *right, const Token *token) { return nullptr; }
Expr *kavrel3ExprAnd(kavrel3 *db, Expr *a, Expr *b) { return nullptr; }
void kavrel3ExprSpan(Expr *expr, const Token *first, const Token *last) {}
Expr *kavrel3ExprFunction(Parse *parse, ExprList *argList, const Token *nameToken) { return nullptr; }
Expr *kavrel3RegisterExpr(Parse *parse, const Token *token) { return nullptr; }
void kavrel3ExprAssignVarNumber(Parse *parse, Expr *expr) {}
Expr *kavrel3ExprSetColl(Parse *parse, Expr *expr, const Token *nameToken) { return nullptr; }
void kavrel3ExprSetHeight(Expr *expr) {}
int kavrel3SelectExprHeight(Select *select) { return 0; }
ExprList *kavrel3ExprListAppend(Parse *parse, ExprList *list, Expr *expr, const Token *nameToken) { return nullptr; }
IdList *kavrel3IdListAppend(kavrel3 *db, IdList *list, const Token *token) { return nullptr; }
int kavrel3IdListIndex(IdList *list, const char *name) { return 0; }
SrcList *kavrel3SrcListAppend(kavrel3 *db, SrcList *list, const Token *token1, const Token *token2) { return nullptr; }
SrcList *kavrel3SrcListAppendFromTerm(Parse *parse, SrcList *list, const Token *token1, const Token *token2,
                                      const Token *aliasToken, Select *subselect, Expr *onExpr,
                                      IdList *usingList) { return nullptr; }
void kavrel3SrcListShiftJoinType(SrcList *list) {}
void kavrel3SrcListAssignCursors(Parse *parse, SrcList *list) {}
int kavrel3JoinType(Parse *parse, const Token *a, const Token *b, const Token *c) { return 0; }
Select *kavrel3SelectNew(Parse *parse, ExprList *resultList, SrcList *from, Expr *where, ExprList *groupBy,
                         Expr *having, ExprList *orderBy, int distinct, Expr *limit, Expr *offset) { return nullptr; }
Expr *kavrel3ExprDup(kavrel3 *db, Expr *expr) { return nullptr; }
ExprList *kavrel3ExprListDup(kavrel3 *db, ExprList *list) { return nullptr; }
SrcList *kavrel3SrcListDup(kavrel3 *db, SrcList *list) { return nullptr; }
IdList *kavrel3IdListDup(kavrel3 *db, IdList *list) { return nullptr; }
Select *kavrel3SelectDup(kavrel3 *db, Select *select) { return nullptr; }
void kavrel3ExprDelete(Expr *expr) {}
void kavrel3ExprListDelete(ExprList *list) {}
void kavrel3IdListDelete(IdList *list) {}
void kavrel3SrcListDelete(SrcList *list) {}
void kavrel3SelectDelete(Select *select) {}
void kavrel3DequoteExpr(kavrel3 *db, Expr *expr) {}
char *kavrel3NameFromToken(kavrel3 *db, const Token *token) { return nullptr; }
void kavrel3TokenCopy(kavrel3 *db, Token *dst, const Token *src) {}
void *kavrel3ArrayAllocate(kavrel3 *db, void **array, int entrySize, int extra, int *count, int *capacity) { return nullptr; }
