// The parse tree: expressions, expression lists, identifier lists, FROM lists
// and SELECT records, with the builders the grammar calls, deep copies and
// deletes. A tree owns its children; every builder frees what it was handed
// when it cannot allocate and returns null, and every consumer accepts null.
#ifndef KAVREL_CODEGEN_TREE_H
#define KAVREL_CODEGEN_TREE_H

#include "main/conn.h"
#include "parse/tokens.h"
#include "util/mem.h"
#include "util/token.h"

struct AggInfo;
struct CollSeq;
struct Parse;
struct Select;
struct Table;
struct ExprList;

// Internal node kinds, in the number space of the token kinds (138..142 are
// the conversion opcodes' numbers and never appear as node kinds).
#define EXPR_FUNCTION 148        // call of a function
#define EXPR_COLUMN 149          // resolved column reference
#define EXPR_AGG_FUNCTION 150    // call of an aggregate function
#define EXPR_AGG_COLUMN 151      // column read from the aggregate accumulator
#define EXPR_CONST_FUNCTION 152  // argument-less call fixed for the statement

// Expr::flags.
#define EP_FROM_JOIN 0x0001          // from an outer join's ON/USING/NATURAL; joinCursor set
#define EP_HAS_AGG 0x0002            // the tree contains an aggregate function
#define EP_RESOLVED 0x0004           // name resolution has visited the node
#define EP_HAS_ERROR 0x0008          // name resolution found an error in the tree
#define EP_DISTINCT_AGG 0x0010       // aggregate called with DISTINCT
#define EP_CORRELATED 0x0020         // sub-select that reads names of an outer query
#define EP_DEQUOTED 0x0040           // text has been dequoted
#define EP_INFIX_FUNC 0x0080         // LIKE, GLOB, MATCH, REGEXP written as operators
#define EP_EXPLICIT_COLLATE 0x0100   // collation came from COLLATE and wins
#define EP_ANY_AFFINITY 0x0200       // comparison operand: cached value may have changed affinity
#define EP_FIXED_DESTINATION 0x0400  // argument that must land in a given register

// One node of an expression tree. `op` is a token kind or an EXPR_* code.
struct Expr {
  u8 op;
  char affinity;  // affinity letter, 0 for none
  u16 flags;      // EP_*
  CollSeq *collation;
  Expr *left;
  Expr *right;
  ExprList *args;  // function arguments, IN list, CASE WHEN/THEN pairs, BETWEEN bounds
  Token text;      // literal, identifier, function name, variable spelling, CAST type
  Token span;      // source text the whole expression covers; text null if unknown
  int cursor;      // column: its table's cursor; variable: parameter number; REGISTER: register
  int column;      // column number (-1 rowid); coded SELECT/EXISTS: result register;
                   // generated REGISTER: former op; RAISE: conflict action
  AggInfo *aggInfo;
  int aggSlot;     // index in aggInfo's column or function array, -1 unused
  int joinCursor;  // EP_FROM_JOIN: cursor of the join's right-hand table
  Select *subselect;
  Table *table;    // table of a resolved column (not owned)
  int height;      // 1 + greatest height among the operands and sub-query expressions
};

struct ExprListItem {
  Expr *expr;   // owned
  char *name;   // owned; AS name, SET column, index column, INSERT column
  u8 descending;
  u8 spare;     // preserved by copies
  u8 done;      // scratch mark of ORDER BY matching
};

struct ExprList {
  int count;
  int capacity;
  int sortCursor;  // ephemeral sorter of an ORDER BY / GROUP BY; 0 until assigned
  ExprListItem *items;
};

struct IdListItem {
  char *name;  // owned
  int index;   // column position once resolved
};

struct IdList {
  IdListItem *items;
  int count;
  int capacity;
};

// SrcListItem::joinType: the join between this item and the one before it.
#define JOIN_INNER 0x01
#define JOIN_CROSS 0x02
#define JOIN_NATURAL 0x04
#define JOIN_LEFT 0x08
#define JOIN_RIGHT 0x10
#define JOIN_OUTER 0x20
#define JOIN_ERROR 0x40

struct SrcListItem {
  char *database;  // owned; qualifier of the table name, or null
  char *name;      // owned; null for a sub-query
  char *alias;     // owned; AS name or a generated one
  Table *table;    // holds one reference
  Select *subselect;
  u8 populated;    // the sub-query's rows are already in its ephemeral table
  u8 joinType;     // JOIN_*
  int cursor;      // -1 until assigned
  Expr *onExpr;
  IdList *usingList;  // USING list of the join to the left
  u64 columnsUsed;    // bit n: column n read; columns >= 63 share bit 63
};

// Allocated with room for `capacity` items (at least one).
struct SrcList {
  i16 count;
  i16 capacity;
  SrcListItem items[1];
};

// One SELECT, or one arm of a compound.
struct Select {
  ExprList *resultList;  // `*` is a TK_ALL node; `t.*` a DOT over one
  u8 compoundOp;         // TK_SELECT, or TK_UNION/TK_ALL/TK_INTERSECT/TK_EXCEPT on a right arm
  u8 distinct;
  u8 resolved;
  u8 aggregate;
  u8 usesEphemeral;
  u8 noOrderBy;
  char resultAffinity;
  SrcList *from;
  Expr *where;
  ExprList *groupBy;
  Expr *having;
  ExprList *orderBy;
  Select *prior;      // owned: the arm to the left
  Select *next;       // not owned: the arm to the right
  Select *rightmost;  // not owned
  Expr *limit;
  Expr *offset;
  int limitRegister;   // -1 until assigned
  int offsetRegister;  // -1 until assigned
  int ephemeralOpenAddr[3];  // OpenEphemeral addresses patched later; -1 unused
};

// ---- Builders ----------------------------------------------------------------
// A node of kind op over left and right. With a token, text and span become
// it. Without one, a binary node spans from left to right and inherits an
// explicit collation (left's wins). On failure both operands are freed and
// null is returned (db->mallocFailed is then set).
Expr *kavrel3Expr(kavrel3 *db, int op, Expr *left, Expr *right, const Token *token);
// As kavrel3Expr through the compilation context, and also refuses a node
// taller than the expression-depth limit: the operands are freed, the error
// "Expression tree is too large (maximum depth %d)" is reported and null is
// returned. Building the tree is the only point where a left-deep chain of
// any length can be stopped before freeing it would exhaust the C stack.
Expr *kavrel3PExpr(Parse *parse, int op, Expr *left, Expr *right, const Token *token);
// a AND b; a null side yields the other side.
Expr *kavrel3ExprAnd(kavrel3 *db, Expr *a, Expr *b);
// Sets expr->span from first to the end of last; null when either is owned.
void kavrel3ExprSpan(Expr *expr, const Token *first, const Token *last);
// An EXPR_FUNCTION node named by nameToken with the given arguments (owned).
Expr *kavrel3ExprFunction(Parse *parse, ExprList *argList, const Token *nameToken);
// A REGISTER node for "#N" in generated SQL; outside a nested parse a syntax
// error and a NULL node; inside one, null until a program exists.
Expr *kavrel3RegisterExpr(Parse *parse, const Token *token);
// Numbers the parameter node expr (its text is its spelling) into cursor.
void kavrel3ExprAssignVarNumber(Parse *parse, Expr *expr);
// Sets an explicit collation named by nameToken. Returns expr.
Expr *kavrel3ExprSetColl(Parse *parse, Expr *expr, const Token *nameToken);
// Recomputes expr->height from its children (see Expr::height).
void kavrel3ExprSetHeight(Expr *expr);
// Greatest expression height over a SELECT and its prior arms; 0 for none.
int kavrel3SelectExprHeight(Select *select);

// Appends expr (owned) with the dequoted name of nameToken (may be null).
// On failure frees list and expr and returns null.
ExprList *kavrel3ExprListAppend(Parse *parse, ExprList *list, Expr *expr, const Token *nameToken);
// Reports "too many columns in %s" past the column limit.
void kavrel3ExprListCheckLength(Parse *parse, ExprList *list, const char *what);

IdList *kavrel3IdListAppend(kavrel3 *db, IdList *list, const Token *token);
// Position of the first name equal to name ignoring ASCII case, or -1.
int kavrel3IdListIndex(IdList *list, const char *name);

// Appends a table: with a non-empty token2, token1 is the database and token2
// the table; otherwise token1 is the table. On failure frees list, returns null.
SrcList *kavrel3SrcListAppend(kavrel3 *db, SrcList *list, const Token *token1, const Token *token2);
// Appends as above and sets alias, sub-query, ON and USING on the new item;
// those three are freed when no item could be added.
SrcList *kavrel3SrcListAppendFromTerm(Parse *parse, SrcList *list, const Token *token1, const Token *token2,
                                      const Token *aliasToken, Select *subselect, Expr *onExpr,
                                      IdList *usingList);
// Moves each joinType one item to the right (the grammar records it on the
// left-hand item); the first item's becomes 0.
void kavrel3SrcListShiftJoinType(SrcList *list);
// Numbers the cursors of the items still at -1, recursing into FROM
// sub-queries; stops at the first item that has one.
void kavrel3SrcListAssignCursors(Parse *parse, SrcList *list);
// JOIN_* flags from up to three join keywords (b, c may be null).
int kavrel3JoinType(Parse *parse, const Token *a, const Token *b, const Token *c);

// A SELECT owning all its arguments; a null result list means `*`. On failure
// every argument is freed and null is returned.
Select *kavrel3SelectNew(Parse *parse, ExprList *resultList, SrcList *from, Expr *where, ExprList *groupBy,
                         Expr *having, ExprList *orderBy, int distinct, Expr *limit, Expr *offset);

// ---- Copies and deletes --------------------------------------------------------
// Deep copies owning private texts; null in, null out; null on failure.
Expr *kavrel3ExprDup(kavrel3 *db, Expr *expr);
ExprList *kavrel3ExprListDup(kavrel3 *db, ExprList *list);
SrcList *kavrel3SrcListDup(kavrel3 *db, SrcList *list);
IdList *kavrel3IdListDup(kavrel3 *db, IdList *list);
Select *kavrel3SelectDup(kavrel3 *db, Select *select);

// Free a tree and its owned texts; all accept null. A prior chain of any
// length is freed without recursion.
void kavrel3ExprDelete(Expr *expr);
void kavrel3ExprListDelete(ExprList *list);
void kavrel3IdListDelete(IdList *list);
void kavrel3SrcListDelete(SrcList *list);
void kavrel3SelectDelete(Select *select);

// ---- Names ---------------------------------------------------------------------
// Makes expr->text a private copy with SQL quoting removed (once per node).
void kavrel3DequoteExpr(kavrel3 *db, Expr *expr);
// A new NUL-terminated, dequoted copy of the token's text owned by the
// caller; null for no token or when out of memory.
char *kavrel3NameFromToken(kavrel3 *db, const Token *token);
// Replaces dst by a private copy of src (freeing an owned old copy); a null
// src (or src text) yields a null token.
void kavrel3TokenCopy(kavrel3 *db, Token *dst, const Token *src);

// Makes room for one more entry of an array of entrySize-byte entries holding
// *count of capacity: grows to 2 * capacity + extra, zeroes the new slot and
// returns it, incrementing *count. Null when out of memory (array unchanged).
void *kavrel3ArrayAllocate(kavrel3 *db, void **array, int entrySize, int extra, int *count, int *capacity);

#endif
