// Expressions: name resolution against the FROM lists in scope, affinity and
// collation rules for comparisons, the column cache, code per operator and
// the conditional jumps of three-valued logic.
#ifndef KAVREL_CODEGEN_EXPR_H
#define KAVREL_CODEGEN_EXPR_H

#include "codegen/parse_context.h"
#include "codegen/tree.h"

struct FunctionDef;

// The scope names are resolved in; scopes nest from an inner query outwards.
struct NameScope {
  Parse *parse;
  SrcList *from;          // tables searched, or null
  ExprList *resultList;   // result columns whose AS names may be used, or null
  int refCount;           // names resolved here or in scopes inside this one
  int errorCount;
  u8 allowAggregates;
  u8 hasAggregates;
  u8 isCheck;             // resolving a CHECK constraint
  int subqueryDepth;
  AggInfo *aggInfo;
  NameScope *outer;
};

// What an aggregate query accumulates.
struct AggInfoColumn {
  Table *table;
  int cursor;
  int column;
  int sorterColumn;
  int reg;
  Expr *expr;
};
struct AggInfoFunction {
  Expr *expr;
  FunctionDef *function;
  int reg;
  int distinctCursor;  // -1 without DISTINCT
};
struct AggInfo {
  u8 readDirect;
  u8 useSorter;
  int sorterCursor;
  ExprList *groupBy;
  int sorterColumnCount;
  AggInfoColumn *columns;
  int columnCount;
  int columnCapacity;
  int accumulatorCount;
  AggInfoFunction *functions;
  int functionCount;
  int functionCapacity;
};

// ---- Walking -------------------------------------------------------------------
// The callback answers 0 to descend into left, right and args, 1 to skip the
// children, 2 to abort; the walk returns 1 when aborted.
typedef int (*ExprWalkCallback)(void *context, Expr *expr);
int walkExprTree(Expr *expr, ExprWalkCallback callback, void *context);
int walkExprList(ExprList *list, ExprWalkCallback callback, void *context);
// The result list, WHERE, GROUP BY, HAVING and ORDER BY of select, then its
// prior arms; FROM sub-queries are not entered.
int walkSelectExpr(Select *select, ExprWalkCallback callback, void *context);

// ---- Names ---------------------------------------------------------------------
// 0 on success, 1 after an error (reported through the Parse, counted in the
// scope and flagged EP_HAS_ERROR on the root). A null expression succeeds.
int kavrel3ExprResolveNames(NameScope *scope, Expr *expr);
// "_ROWID_", "ROWID" or "OID", any case.
int kavrel3IsRowid(const char *name);

// ---- Aggregates ------------------------------------------------------------------
// Points the columns and aggregate calls of expr (or of every member of list)
// at entries of scope->aggInfo, adding entries as needed; equivalent calls
// share one. Columns read only inside aggregate arguments get no entry.
void kavrel3ExprAnalyzeAggregates(NameScope *scope, Expr *expr);
void kavrel3ExprAnalyzeAggList(NameScope *scope, ExprList *list);

// ---- Affinity and collation ------------------------------------------------------
char kavrel3ExprAffinity(const Expr *expr);
char kavrel3CompareAffinity(const Expr *expr, char otherAffinity);
int kavrel3IndexAffinityOk(const Expr *comparison, char indexAffinity);
CollSeq *kavrel3ExprCollSeq(Parse *parse, Expr *expr);
CollSeq *kavrel3BinaryCompareCollSeq(Parse *parse, Expr *left, Expr *right);

// ---- Constant tests ----------------------------------------------------------------
int kavrel3ExprIsConstant(Expr *expr);
int kavrel3ExprIsConstantNotJoin(Expr *expr);
int kavrel3ExprIsConstantOrFunction(Expr *expr);
// An INTEGER literal fitting in 32 bits, possibly under unary plus or minus.
int kavrel3ExprIsInteger(const Expr *expr, int *value);

// 1 when the trees are equivalent (same operators, operands, columns, texts).
int kavrel3ExprCompare(const Expr *a, const Expr *b);

// ---- Code ----------------------------------------------------------------------
// The register holding the value: target, or one that already holds it.
int kavrel3ExprCodeTarget(Parse *parse, Expr *expr, int target);
// Always leaves the value in target.
int kavrel3ExprCode(Parse *parse, Expr *expr, int target);
// Codes into a temporary register when needed; *tempToFree is that register
// (to release) or 0.
int kavrel3ExprCodeTemp(Parse *parse, Expr *expr, int *tempToFree);
// Codes each member into firstTarget + i (Copy rather than SCopy with
// hardCopy); returns the count.
int kavrel3ExprCodeExprList(Parse *parse, ExprList *list, int firstTarget, int hardCopy);
// Codes into target, then keeps a copy in a new register that the node reads
// from now on (it becomes a REGISTER node).
int kavrel3ExprCodeAndCache(Parse *parse, Expr *expr, int target);
// Codes the constant sub-expressions of expr here, once, each into a new
// register that its node reads from now on.
void kavrel3ExprCodeConstants(Parse *parse, Expr *expr);
// The ephemeral set of an IN list, or the value of a scalar or EXISTS
// sub-query, coded to run once unless it must run each time.
void kavrel3CodeSubselect(Parse *parse, Expr *expr);
// Jumps to dest when expr is true (IfTrue) or false (IfFalse); jumpIfNull is
// 0 or CMP_JUMPIFNULL and says whether NULL jumps too.
void kavrel3ExprIfTrue(Parse *parse, Expr *expr, int dest, int jumpIfNull);
void kavrel3ExprIfFalse(Parse *parse, Expr *expr, int dest, int jumpIfNull);

// ---- Column cache ----------------------------------------------------------------
int kavrel3ExprCodeGetColumn(Parse *parse, Table *table, int column, int cursor, int target,
                             int allowAffinityChange);
// cursor < 0 empties the cache; otherwise drops every entry of cursor.
void kavrel3ExprClearColumnCache(Parse *parse, int cursor);
void kavrel3ExprCacheAffinityChange(Parse *parse, int firstRegister, int count);
void kavrel3ExprCodeMove(Parse *parse, int from, int to);
int kavrel3ExprWritableRegister(Parse *parse, int current, int target);
void kavrel3ExprHardCopy(Parse *parse, int firstRegister, int count);

#endif
