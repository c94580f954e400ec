// The SQL grammar. Each rule calls a tree builder or a statement entry point
// of the code generator as soon as it is recognised; the parser keeps no tree
// of its own beyond the values on its stack. Rules are numbered from 0 in the
// order they appear here, and that numbering is fixed: tests and reports refer
// to rules by number, so keep every rule in place.

%include {
#include "codegen/attach.h"
#include "codegen/build.h"
#include "codegen/insert.h"
#include "codegen/parse_context.h"
#include "codegen/pragma.h"
#include "codegen/select.h"
#include "codegen/tree.h"
#include "codegen/trigger.h"
#include "codegen/vtab.h"
#include "parse/tokens.h"

namespace {

// LIMIT and OFFSET of a query; either may be absent.
struct LimitValue {
  Expr *limit;
  Expr *offset;
};

// A LIKE-style operator: its word names the function that implements it.
struct LikeOperator {
  Token op;
  int negated;
};

// One ON DELETE/UPDATE/INSERT clause of a foreign key: value already shifted
// into its byte, mask selecting that byte.
struct ForeignKeyAction {
  int value;
  int mask;
};

// The event of a trigger and its UPDATE OF column list.
struct TriggerEvent {
  int kind;
  IdList *columns;
};

// Most functions take no more than this many arguments; a longer call is
// still built so that the tree can be freed normally.
constexpr int kMaxFunctionArguments = 100;

// The span of a subtree, taken before the subtree is handed to a builder
// that may free it.
Token spanOf(const Expr *e) {
  if (e) return e->span;
  return Token{};
}

Token emptyToken() { return Token{}; }

// A token running from the start of first to the end of last.
Token tokenThrough(const Token &first, const Token &last) {
  Token t = first;
  if (first.text && last.text) t.length = unsigned((last.text + last.length) - first.text);
  return t;
}

void setSpan(Expr *e, const Token &first, const Token &last) { kavrel3ExprSpan(e, &first, &last); }

// Wraps e in NOT when negated is set.
Expr *negateIf(Parse *pParse, Expr *e, int negated) {
  if (negated) e = kavrel3PExpr(pParse, TK_NOT, e, nullptr, nullptr);
  return e;
}

// Gives node the list args (owned), or frees the list when there is no node.
Expr *attachArgs(Expr *node, ExprList *args) {
  if (node) {
    node->args = args;
    kavrel3ExprSetHeight(node);
  } else {
    kavrel3ExprListDelete(args);
  }
  return node;
}

// Gives node the sub-query select (owned), or frees it when there is no node.
Expr *attachSelect(Expr *node, Select *select) {
  if (node) {
    node->subselect = select;
    kavrel3ExprSetHeight(node);
  } else {
    kavrel3SelectDelete(select);
  }
  return node;
}

// The last item of list takes a sort order (no-op on an empty or null list).
ExprList *setLastOrder(ExprList *list, int descending) {
  if (list && list->count > 0) list->items[list->count - 1].descending = u8(descending);
  return list;
}

// An indexed column: a column-reference node only when it names a collation.
ExprList *appendIndexedColumn(Parse *pParse, ExprList *list, const Token &name, const Token &collation,
                              int descending) {
  Expr *e = nullptr;
  if (collation.length > 0) {
    e = kavrel3PExpr(pParse, EXPR_COLUMN, nullptr, nullptr, nullptr);
    e = kavrel3ExprSetColl(pParse, e, &collation);
  }
  list = kavrel3ExprListAppend(pParse, list, e, &name);
  kavrel3ExprListCheckLength(pParse, list, "index");
  return setLastOrder(list, descending);
}

} // namespace
}

%header {
#include <cstddef>

#include "util/token.h"

struct Parse;
}

%name kavrel3Parser.
%token_type {Token}.
%extra_argument {Parse *pParse}.
%stack_size 100.

%syntax_error {
  (void)MAJOR;
  kavrel3ErrorMsg(pParse, "near \"%T\": syntax error", &TOKEN);
  pParse->parseError = 1;
}

%stack_overflow {
  kavrel3ErrorMsg(pParse, "parser stack overflow");
  pParse->parseError = 1;
}

// Keywords that are names wherever the grammar expects no keyword.
%fallback IDENT EXPLAIN QUERY PLAN BEGIN DEFERRED IMMEDIATE EXCLUSIVE END IF TEMP ABORT AFTER ANALYZE ASC
  ATTACH BEFORE CASCADE CAST CONFLICT DATABASE DESC DETACH EACH FAIL FOR IGNORE INITIALLY INSTEAD LIKE_OP
  MATCH KEY OF OFFSET PRAGMA RAISE REPLACE RESTRICT ROW TRIGGER VACUUM VIEW VIRTUAL REINDEX RENAME
  CURRENT_WORD.

// Module arguments of CREATE VIRTUAL TABLE take any token.
%wildcard ANY_TOKEN.

// Operator precedence, loosest first.
%left OR.
%left AND.
%right NOT.
%left IS MATCH LIKE_OP BETWEEN IN ISNULL NOTNULL NOT_EQUAL EQUAL.
%left GREATER LESS_EQUAL LESS GREATER_EQUAL.
%right ESCAPE.
%left BIT_AND BIT_OR SHIFT_LEFT SHIFT_RIGHT.
%left PLUS MINUS.
%left STAR SLASH PERCENT.
%left CONCAT.
%left COLLATE.
%right NEGATE POSITIVE BIT_NOT.

// ---- Value types ------------------------------------------------------------------
%type name {Token}.
%type identifier {Token}.
%type type_word {Token}.
%type type_name {Token}.
%type type_words {Token}.
%type signed_number {Token}.
%type plus_number {Token}.
%type minus_number {Token}.
%type number {Token}.
%type pragma_value {Token}.
%type column_name {Token}.
%type column_definition {Token}.
%type alias_opt {Token}.
%type database_suffix {Token}.
%type collate_opt {Token}.
%type indexed_column_name {Token}.
%type table_constraints_opt {Token}.
%type trigger_head {Token}.

%type expression {Expr *}.
%type literal {Expr *}.
%type where_opt {Expr *}.
%type having_opt {Expr *}.
%type on_opt {Expr *}.
%type sort_key {Expr *}.
%type escape_opt {Expr *}.
%type case_operand_opt {Expr *}.
%type else_opt {Expr *}.
%type trigger_when_opt {Expr *}.
%type key_opt {Expr *}.

%type result_columns {ExprList *}.
%type result_columns_prefix {ExprList *}.
%type expression_list {ExprList *}.
%type expression_list_opt {ExprList *}.
%type group_by_opt {ExprList *}.
%type order_by_opt {ExprList *}.
%type sort_list {ExprList *}.
%type assignment_list {ExprList *}.
%type value_list {ExprList *}.
%type when_then_list {ExprList *}.
%type indexed_columns {ExprList *}.
%type column_list_opt {ExprList *}.

%type select_statement {Select *}.
%type simple_select {Select *}.
%type parenthesized_source {Select *}.

%type qualified_name {SrcList *}.
%type from_opt {SrcList *}.
%type source_list {SrcList *}.
%type source_prefix {SrcList *}.

%type name_list {IdList *}.
%type using_opt {IdList *}.
%type insert_columns_opt {IdList *}.

%type trigger_body {TriggerStep *}.
%type trigger_step {TriggerStep *}.

%type transaction_type {int}.
%type temp_opt {int}.
%type if_not_exists_opt {int}.
%type if_exists_opt {int}.
%type autoincrement_opt {int}.
%type sort_order {int}.
%type distinct_opt {int}.
%type unique_opt {int}.
%type conflict_clause_opt {int}.
%type or_conflict_opt {int}.
%type conflict_action {int}.
%type raise_action {int}.
%type compound_operator {int}.
%type join_operator {int}.
%type foreign_key_actions {int}.
%type foreign_key_effect {int}.
%type deferrable_clause {int}.
%type deferrable_opt {int}.
%type initially_opt {int}.
%type insert_verb {int}.
%type trigger_time {int}.
%type between_operator {int}.
%type in_operator {int}.

%type limit_opt {LimitValue}.
%type like_operator {LikeOperator}.
%type foreign_key_action {ForeignKeyAction}.
%type trigger_event {TriggerEvent}.

// ---- Values deleted when the parser discards them -------------------------------
%destructor select_statement { kavrel3SelectDelete($$); }.
%destructor simple_select { kavrel3SelectDelete($$); }.
%destructor parenthesized_source { kavrel3SelectDelete($$); }.

%destructor literal { kavrel3ExprDelete($$); }.
%destructor expression { kavrel3ExprDelete($$); }.
%destructor where_opt { kavrel3ExprDelete($$); }.
%destructor having_opt { kavrel3ExprDelete($$); }.
%destructor on_opt { kavrel3ExprDelete($$); }.
%destructor sort_key { kavrel3ExprDelete($$); }.
%destructor escape_opt { kavrel3ExprDelete($$); }.
%destructor case_operand_opt { kavrel3ExprDelete($$); }.
%destructor else_opt { kavrel3ExprDelete($$); }.
%destructor trigger_when_opt { kavrel3ExprDelete($$); }.
%destructor key_opt { kavrel3ExprDelete($$); }.

%destructor column_list_opt { kavrel3ExprListDelete($$); }.
%destructor indexed_columns { kavrel3ExprListDelete($$); }.
%destructor result_columns { kavrel3ExprListDelete($$); }.
%destructor group_by_opt { kavrel3ExprListDelete($$); }.
%destructor result_columns_prefix { kavrel3ExprListDelete($$); }.
%destructor order_by_opt { kavrel3ExprListDelete($$); }.
%destructor sort_list { kavrel3ExprListDelete($$); }.
%destructor expression_list { kavrel3ExprListDelete($$); }.
%destructor assignment_list { kavrel3ExprListDelete($$); }.
%destructor value_list { kavrel3ExprListDelete($$); }.
%destructor expression_list_opt { kavrel3ExprListDelete($$); }.
%destructor when_then_list { kavrel3ExprListDelete($$); }.

%destructor qualified_name { kavrel3SrcListDelete($$); }.
%destructor from_opt { kavrel3SrcListDelete($$); }.
%destructor source_list { kavrel3SrcListDelete($$); }.
%destructor source_prefix { kavrel3SrcListDelete($$); }.

%destructor using_opt { kavrel3IdListDelete($$); }.
%destructor name_list { kavrel3IdListDelete($$); }.
%destructor insert_columns_opt { kavrel3IdListDelete($$); }.

%destructor trigger_body { kavrel3DeleteTriggerStep($$); }.
%destructor trigger_step { kavrel3DeleteTriggerStep($$); }.

%destructor trigger_event { kavrel3IdListDelete($$.columns); }.
// A LIMIT clause left on the stack by an error owns its two expressions too.
%destructor limit_opt {
  kavrel3ExprDelete($$.limit);
  kavrel3ExprDelete($$.offset);
}.

// ---- Rules 0 to 311 ---------------------------------------------------------------

input ::= statement_list.                                                   // 0
statement_list ::= statement_list list_item.                                // 1
statement_list ::= list_item.                                               // 2
statement ::= command. { kavrel3FinishCoding(pParse); }                     // 3
list_item ::= SEMICOLON.                                                    // 4
list_item ::= explain_prefix statement SEMICOLON.                           // 5
explain_prefix ::= . { kavrel3BeginParse(pParse, 0); }                      // 6
explain_prefix ::= EXPLAIN. { kavrel3BeginParse(pParse, 1); }               // 7
explain_prefix ::= EXPLAIN QUERY PLAN. { kavrel3BeginParse(pParse, 2); }    // 8

// Transactions.
command ::= BEGIN transaction_type(Y) transaction_opt. { kavrel3BeginTransaction(pParse, Y); } // 9
transaction_opt ::= .                                                       // 10
transaction_opt ::= TRANSACTION.                                            // 11
transaction_opt ::= TRANSACTION name.                                       // 12
transaction_type(A) ::= . { A = TK_DEFERRED; }                              // 13
transaction_type(A) ::= DEFERRED. { A = TK_DEFERRED; }                      // 14
transaction_type(A) ::= IMMEDIATE. { A = TK_IMMEDIATE; }                    // 15
transaction_type(A) ::= EXCLUSIVE. { A = TK_EXCLUSIVE; }                    // 16
command ::= COMMIT transaction_opt. { kavrel3CommitTransaction(pParse); }   // 17
command ::= END transaction_opt. { kavrel3CommitTransaction(pParse); }      // 18
command ::= ROLLBACK transaction_opt. { kavrel3RollbackTransaction(pParse); } // 19

// CREATE TABLE.
command ::= create_table_head create_table_body.                            // 20
create_table_head ::= CREATE temp_opt(T) TABLE if_not_exists_opt(E) name(Y) database_suffix(Z). { // 21
  kavrel3StartTable(pParse, &Y, &Z, T, 0, 0, E);
}
if_not_exists_opt(A) ::= . { A = 0; }                                       // 22
if_not_exists_opt(A) ::= IF NOT EXISTS. { A = 1; }                          // 23
temp_opt(A) ::= TEMP. { A = 1; }                                            // 24
temp_opt(A) ::= . { A = 0; }                                                // 25
create_table_body ::= LPAREN column_list table_constraints_opt(X) RPAREN(E). { // 26
  kavrel3EndTable(pParse, &X, &E, nullptr);
}
create_table_body ::= AS select_statement(S). {                             // 27
  kavrel3EndTable(pParse, nullptr, nullptr, S);
  kavrel3SelectDelete(S);
}
column_list ::= column_list COMMA column_definition.                        // 28
column_list ::= column_definition.                                          // 29
// The definition's text runs through the last token read, so that ALTER
// TABLE ADD COLUMN can store it.
column_definition(A) ::= column_name(X) type_opt column_constraints. {      // 30
  A = tokenThrough(X, pParse->lastToken);
}
column_name(A) ::= name(X). {                                               // 31
  kavrel3AddColumn(pParse, &X);
  A = X;
}
identifier(A) ::= IDENT(X). { A = X; }                                      // 32
type_word(A) ::= IDENT|STRING(X). { A = X; }                                // 33
name(A) ::= IDENT(X). { A = X; }                                            // 34
name(A) ::= STRING(X). { A = X; }                                           // 35
name(A) ::= JOIN_WORD(X). { A = X; }                                        // 36
type_opt ::= .                                                              // 37
type_opt ::= type_name(X). { kavrel3AddColumnType(pParse, &X); }            // 38
type_name(A) ::= type_words(X). { A = X; }                                  // 39
type_name(A) ::= type_words(X) LPAREN signed_number RPAREN(Y). { A = tokenThrough(X, Y); } // 40
type_name(A) ::= type_words(X) LPAREN signed_number COMMA signed_number RPAREN(Y). { // 41
  A = tokenThrough(X, Y);
}
type_words(A) ::= type_word(X). { A = X; }                                  // 42
type_words(A) ::= type_words(X) type_word(Y). { A = tokenThrough(X, Y); }   // 43
signed_number(A) ::= plus_number(X). { A = X; }                             // 44
signed_number(A) ::= minus_number(X). { A = X; }                            // 45
column_constraints ::= column_constraints column_constraint_item.           // 46
column_constraints ::= .                                                    // 47
column_constraint_item ::= CONSTRAINT name column_constraint.               // 48
column_constraint_item ::= column_constraint.                               // 49
column_constraint ::= DEFAULT literal(X). { kavrel3AddDefaultValue(pParse, X); } // 50
column_constraint ::= DEFAULT LPAREN expression(X) RPAREN. { kavrel3AddDefaultValue(pParse, X); } // 51
column_constraint ::= DEFAULT PLUS literal(X). { kavrel3AddDefaultValue(pParse, X); } // 52
column_constraint ::= DEFAULT MINUS literal(X). {                           // 53
  kavrel3AddDefaultValue(pParse, kavrel3PExpr(pParse, TK_NEGATE, X, nullptr, nullptr));
}
column_constraint ::= DEFAULT identifier(X). {                              // 54
  kavrel3AddDefaultValue(pParse, kavrel3PExpr(pParse, TK_STRING, nullptr, nullptr, &X));
}
column_constraint ::= NULL conflict_clause_opt.                             // 55
column_constraint ::= NOT NULL conflict_clause_opt(R). { kavrel3AddNotNull(pParse, R); } // 56
column_constraint ::= PRIMARY KEY sort_order(Z) conflict_clause_opt(R) autoincrement_opt(I). { // 57
  kavrel3AddPrimaryKey(pParse, nullptr, R, I, Z);
}
column_constraint ::= UNIQUE conflict_clause_opt(R). {                      // 58
  kavrel3CreateIndex(pParse, nullptr, nullptr, nullptr, nullptr, R, nullptr, nullptr, 0, 0);
}
column_constraint ::= CHECK LPAREN expression(X) RPAREN. { kavrel3AddCheckConstraint(pParse, X); } // 59
column_constraint ::= REFERENCES name(T) column_list_opt(TA) foreign_key_actions(R). { // 60
  kavrel3CreateForeignKey(pParse, nullptr, &T, TA, R);
}
column_constraint ::= deferrable_clause(D). { kavrel3DeferForeignKey(pParse, D); } // 61
column_constraint ::= COLLATE type_word(C). { kavrel3AddCollateType(pParse, &C); } // 62
autoincrement_opt(A) ::= . { A = 0; }                                       // 63
autoincrement_opt(A) ::= AUTOINCREMENT. { A = 1; }                          // 64
foreign_key_actions(A) ::= . { A = 0x060606; }                              // 65
foreign_key_actions(A) ::= foreign_key_actions(X) foreign_key_action(Y). { A = (X & ~Y.mask) | Y.value; } // 66
foreign_key_action(A) ::= MATCH name. { A.value = 0; A.mask = 0; }          // 67
foreign_key_action(A) ::= ON DELETE foreign_key_effect(X). { A.value = X; A.mask = 0x0000FF; } // 68
foreign_key_action(A) ::= ON UPDATE foreign_key_effect(X). { A.value = X << 8; A.mask = 0x00FF00; } // 69
foreign_key_action(A) ::= ON INSERT foreign_key_effect(X). { A.value = X << 16; A.mask = 0xFF0000; } // 70
foreign_key_effect(A) ::= SET NULL. { A = 7; }                              // 71
foreign_key_effect(A) ::= SET DEFAULT. { A = 8; }                           // 72
foreign_key_effect(A) ::= CASCADE. { A = 9; }                               // 73
foreign_key_effect(A) ::= RESTRICT. { A = 6; }                              // 74
deferrable_clause(A) ::= NOT DEFERRABLE initially_opt(X). { A = X; }        // 75
deferrable_clause(A) ::= DEFERRABLE initially_opt(X). { A = X; }            // 76
initially_opt(A) ::= . { A = 0; }                                           // 77
initially_opt(A) ::= INITIALLY DEFERRED. { A = 1; }                         // 78
initially_opt(A) ::= INITIALLY IMMEDIATE. { A = 0; }                        // 79
table_constraints_opt(A) ::= . { A = emptyToken(); }                        // 80
table_constraints_opt(A) ::= COMMA(X) table_constraint_list. { A = X; }     // 81
table_constraint_list ::= table_constraint_list COMMA table_constraint.     // 82
table_constraint_list ::= table_constraint_list table_constraint.           // 83
table_constraint_list ::= table_constraint.                                 // 84
table_constraint ::= CONSTRAINT name.                                       // 85
table_constraint ::= PRIMARY KEY LPAREN indexed_columns(X) autoincrement_opt(I) RPAREN conflict_clause_opt(R). { // 86
  kavrel3AddPrimaryKey(pParse, X, R, I, 0);
}
table_constraint ::= UNIQUE LPAREN indexed_columns(X) RPAREN conflict_clause_opt(R). { // 87
  kavrel3CreateIndex(pParse, nullptr, nullptr, nullptr, X, R, nullptr, nullptr, 0, 0);
}
table_constraint ::= CHECK LPAREN expression(E) RPAREN conflict_clause_opt. { kavrel3AddCheckConstraint(pParse, E); } // 88
table_constraint ::= FOREIGN KEY LPAREN indexed_columns(FA) RPAREN REFERENCES name(T) column_list_opt(TA) foreign_key_actions(R) deferrable_opt(D). { // 89
  kavrel3CreateForeignKey(pParse, FA, &T, TA, R);
  kavrel3DeferForeignKey(pParse, D);
}
deferrable_opt(A) ::= . { A = 0; }                                          // 90
deferrable_opt(A) ::= deferrable_clause(X). { A = X; }                      // 91
conflict_clause_opt(A) ::= . { A = 99; }                                    // 92
conflict_clause_opt(A) ::= ON CONFLICT conflict_action(X). { A = X; }       // 93
or_conflict_opt(A) ::= . { A = 99; }                                        // 94
or_conflict_opt(A) ::= OR conflict_action(X). { A = X; }                    // 95
conflict_action(A) ::= raise_action(X). { A = X; }                          // 96
conflict_action(A) ::= IGNORE. { A = 4; }                                   // 97
conflict_action(A) ::= REPLACE. { A = 5; }                                  // 98

// DROP TABLE, CREATE and DROP VIEW.
command ::= DROP TABLE if_exists_opt(E) qualified_name(X). { kavrel3DropTable(pParse, X, 0, E); } // 99
if_exists_opt(A) ::= IF EXISTS. { A = 1; }                                  // 100
if_exists_opt(A) ::= . { A = 0; }                                           // 101
command ::= CREATE(X) temp_opt(T) VIEW if_not_exists_opt(E) name(Y) database_suffix(Z) AS select_statement(S). { // 102
  kavrel3CreateView(pParse, &X, &Y, &Z, S, T, E);
}
command ::= DROP VIEW if_exists_opt(E) qualified_name(X). { kavrel3DropTable(pParse, X, 1, E); } // 103

// SELECT.
command ::= select_statement(X). {                                          // 104
  SelectDest dest;
  kavrel3SelectDestInit(&dest, DEST_OUTPUT, 0);
  kavrel3Select(pParse, X, &dest, nullptr, 0, nullptr, nullptr);
  kavrel3SelectDelete(X);
}
select_statement(A) ::= simple_select(X). { A = X; }                        // 105
select_statement(A) ::= select_statement(X) compound_operator(Y) simple_select(Z). { // 106
  if (Z) {
    Z->compoundOp = u8(Y);
    Z->prior = X;
  } else {
    kavrel3SelectDelete(X);
  }
  A = Z;
}
compound_operator(A) ::= UNION. { A = TK_UNION; }                           // 107
compound_operator(A) ::= UNION ALL. { A = TK_ALL; }                         // 108
compound_operator(A) ::= EXCEPT|INTERSECT(OP). { A = @OP; }                 // 109
simple_select(A) ::= SELECT distinct_opt(D) result_columns(W) from_opt(X) where_opt(Y) group_by_opt(P) having_opt(Q) order_by_opt(Z) limit_opt(L). { // 110
  A = kavrel3SelectNew(pParse, W, X, Y, P, Q, Z, D, L.limit, L.offset);
}
distinct_opt(A) ::= DISTINCT. { A = 1; }                                    // 111
distinct_opt(A) ::= ALL. { A = 0; }                                         // 112
distinct_opt(A) ::= . { A = 0; }                                            // 113
result_columns_prefix(A) ::= result_columns(X) COMMA. { A = X; }            // 114
result_columns_prefix(A) ::= . { A = nullptr; }                             // 115
result_columns(A) ::= result_columns_prefix(P) expression(X) alias_opt(Y). { // 116
  A = kavrel3ExprListAppend(pParse, P, X, Y.length ? &Y : nullptr);
}
result_columns(A) ::= result_columns_prefix(P) STAR. {                      // 117
  A = kavrel3ExprListAppend(pParse, P, kavrel3PExpr(pParse, TK_ALL, nullptr, nullptr, nullptr), nullptr);
}
result_columns(A) ::= result_columns_prefix(P) name(X) DOT STAR. {          // 118
  Expr *right = kavrel3PExpr(pParse, TK_ALL, nullptr, nullptr, nullptr);
  Expr *left = kavrel3PExpr(pParse, TK_IDENT, nullptr, nullptr, &X);
  A = kavrel3ExprListAppend(pParse, P, kavrel3PExpr(pParse, TK_DOT, left, right, nullptr), nullptr);
}
alias_opt(A) ::= AS name(X). { A = X; }                                     // 119
alias_opt(A) ::= type_word(X). { A = X; }                                   // 120
alias_opt(A) ::= . { A = emptyToken(); }                                    // 121
from_opt(A) ::= . {                                                         // 122
  A = static_cast<SrcList *>(kavrel3DbMallocZero(pParse->connection, int(sizeof(SrcList))));
}
from_opt(A) ::= FROM source_list(X). {                                      // 123
  A = X;
  kavrel3SrcListShiftJoinType(A);
}
// The join type is recorded on the item left of the join keyword; the FROM
// rule shifts it onto the right-hand item.
source_prefix(A) ::= source_list(X) join_operator(Y). {                     // 124
  A = X;
  if (A && A->count > 0) A->items[A->count - 1].joinType = u8(Y);
}
source_prefix(A) ::= . { A = nullptr; }                                     // 125
source_list(A) ::= source_prefix(X) name(Y) database_suffix(D) alias_opt(Z) on_opt(N) using_opt(U). { // 126
  A = kavrel3SrcListAppendFromTerm(pParse, X, &Y, &D, &Z, nullptr, N, U);
}
source_list(A) ::= source_prefix(X) LPAREN parenthesized_source(S) RPAREN alias_opt(Z) on_opt(N) using_opt(U). { // 127
  A = kavrel3SrcListAppendFromTerm(pParse, X, nullptr, nullptr, &Z, S, N, U);
}
parenthesized_source(A) ::= select_statement(X). { A = X; }                 // 128
parenthesized_source(A) ::= source_list(X). {                               // 129
  kavrel3SrcListShiftJoinType(X);
  A = kavrel3SelectNew(pParse, nullptr, X, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
}
database_suffix(A) ::= . { A = emptyToken(); }                              // 130
database_suffix(A) ::= DOT name(X). { A = X; }                              // 131
qualified_name(A) ::= name(X) database_suffix(Y). { A = kavrel3SrcListAppend(pParse->connection, nullptr, &X, &Y); } // 132
join_operator(A) ::= COMMA|JOIN. { A = JOIN_INNER; }                        // 133
join_operator(A) ::= JOIN_WORD(X) JOIN. { A = kavrel3JoinType(pParse, &X, nullptr, nullptr); } // 134
join_operator(A) ::= JOIN_WORD(X) name(Y) JOIN. { A = kavrel3JoinType(pParse, &X, &Y, nullptr); } // 135
join_operator(A) ::= JOIN_WORD(X) name(Y) name(Z) JOIN. { A = kavrel3JoinType(pParse, &X, &Y, &Z); } // 136
on_opt(A) ::= ON expression(X). { A = X; }                                  // 137
on_opt(A) ::= . { A = nullptr; }                                            // 138
using_opt(A) ::= USING LPAREN name_list(X) RPAREN. { A = X; }               // 139
using_opt(A) ::= . { A = nullptr; }                                         // 140
order_by_opt(A) ::= . { A = nullptr; }                                      // 141
order_by_opt(A) ::= ORDER BY sort_list(X). { A = X; }                       // 142
sort_list(A) ::= sort_list(X) COMMA sort_key(Y) sort_order(Z). {            // 143
  A = setLastOrder(kavrel3ExprListAppend(pParse, X, Y, nullptr), Z);
}
sort_list(A) ::= sort_key(Y) sort_order(Z). {                               // 144
  A = setLastOrder(kavrel3ExprListAppend(pParse, nullptr, Y, nullptr), Z);
}
sort_key(A) ::= expression(X). { A = X; }                                   // 145
sort_order(A) ::= ASC. { A = 0; }                                           // 146
sort_order(A) ::= DESC. { A = 1; }                                          // 147
sort_order(A) ::= . { A = 0; }                                              // 148
group_by_opt(A) ::= . { A = nullptr; }                                      // 149
group_by_opt(A) ::= GROUP BY expression_list(X). { A = X; }                 // 150
having_opt(A) ::= . { A = nullptr; }                                        // 151
having_opt(A) ::= HAVING expression(X). { A = X; }                          // 152
limit_opt(A) ::= . { A.limit = nullptr; A.offset = nullptr; }               // 153
limit_opt(A) ::= LIMIT expression(X). { A.limit = X; A.offset = nullptr; }  // 154
limit_opt(A) ::= LIMIT expression(X) OFFSET expression(Y). { A.limit = X; A.offset = Y; } // 155
limit_opt(A) ::= LIMIT expression(X) COMMA expression(Y). { A.offset = X; A.limit = Y; } // 156

// DELETE and UPDATE.
command ::= DELETE FROM qualified_name(X) where_opt(Y). { kavrel3DeleteFrom(pParse, X, Y); } // 157
where_opt(A) ::= . { A = nullptr; }                                         // 158
where_opt(A) ::= WHERE expression(X). { A = X; }                            // 159
command ::= UPDATE or_conflict_opt(R) qualified_name(X) SET assignment_list(Y) where_opt(Z). { // 160
  kavrel3ExprListCheckLength(pParse, Y, "set list");
  kavrel3Update(pParse, X, Y, Z, R);
}
assignment_list(A) ::= assignment_list(Z) COMMA name(X) EQUAL expression(Y). { A = kavrel3ExprListAppend(pParse, Z, Y, &X); } // 161
assignment_list(A) ::= name(X) EQUAL expression(Y). { A = kavrel3ExprListAppend(pParse, nullptr, Y, &X); } // 162

// INSERT.
command ::= insert_verb(R) INTO qualified_name(X) insert_columns_opt(F) VALUES LPAREN value_list(Y) RPAREN. { // 163
  kavrel3Insert(pParse, X, Y, nullptr, F, R);
}
command ::= insert_verb(R) INTO qualified_name(X) insert_columns_opt(F) select_statement(S). { // 164
  kavrel3Insert(pParse, X, nullptr, S, F, R);
}
command ::= insert_verb(R) INTO qualified_name(X) insert_columns_opt(F) DEFAULT VALUES. { // 165
  kavrel3Insert(pParse, X, nullptr, nullptr, F, R);
}
insert_verb(A) ::= INSERT or_conflict_opt(R). { A = R; }                    // 166
insert_verb(A) ::= REPLACE. { A = 5; }                                      // 167
value_list(A) ::= value_list(X) COMMA expression(Y). { A = kavrel3ExprListAppend(pParse, X, Y, nullptr); } // 168
value_list(A) ::= expression(Y). { A = kavrel3ExprListAppend(pParse, nullptr, Y, nullptr); } // 169
insert_columns_opt(A) ::= . { A = nullptr; }                                // 170
insert_columns_opt(A) ::= LPAREN name_list(X) RPAREN. { A = X; }            // 171
name_list(A) ::= name_list(X) COMMA name(Y). { A = kavrel3IdListAppend(pParse->connection, X, &Y); } // 172
name_list(A) ::= name(Y). { A = kavrel3IdListAppend(pParse->connection, nullptr, &Y); } // 173

// Expressions.
expression(A) ::= literal(X). { A = X; }                                    // 174
expression(A) ::= LPAREN(B) expression(X) RPAREN(E). {                      // 175
  A = X;
  setSpan(A, B, E);
}
literal(A) ::= NULL(X). { A = kavrel3PExpr(pParse, TK_NULL, nullptr, nullptr, &X); } // 176
expression(A) ::= IDENT(X). { A = kavrel3PExpr(pParse, TK_IDENT, nullptr, nullptr, &X); } // 177
expression(A) ::= JOIN_WORD(X). { A = kavrel3PExpr(pParse, TK_IDENT, nullptr, nullptr, &X); } // 178
expression(A) ::= name(X) DOT name(Y). {                                    // 179
  Expr *left = kavrel3PExpr(pParse, TK_IDENT, nullptr, nullptr, &X);
  Expr *right = kavrel3PExpr(pParse, TK_IDENT, nullptr, nullptr, &Y);
  A = kavrel3PExpr(pParse, TK_DOT, left, right, nullptr);
}
expression(A) ::= name(X) DOT name(Y) DOT name(Z). {                        // 180
  Expr *first = kavrel3PExpr(pParse, TK_IDENT, nullptr, nullptr, &X);
  Expr *second = kavrel3PExpr(pParse, TK_IDENT, nullptr, nullptr, &Y);
  Expr *third = kavrel3PExpr(pParse, TK_IDENT, nullptr, nullptr, &Z);
  A = kavrel3PExpr(pParse, TK_DOT, first, kavrel3PExpr(pParse, TK_DOT, second, third, nullptr), nullptr);
}
literal(A) ::= INTEGER|FLOAT|BLOB(X). { A = kavrel3PExpr(pParse, @X, nullptr, nullptr, &X); } // 181
literal(A) ::= STRING(X). { A = kavrel3PExpr(pParse, TK_STRING, nullptr, nullptr, &X); } // 182
expression(A) ::= REGISTER(X). {                                            // 183
  A = kavrel3RegisterExpr(pParse, &X);
  setSpan(A, X, X);
}
expression(A) ::= VARIABLE(X). {                                            // 184
  A = kavrel3PExpr(pParse, TK_VARIABLE, nullptr, nullptr, &X);
  kavrel3ExprAssignVarNumber(pParse, A);
  setSpan(A, X, X);
}
expression(A) ::= expression(X) COLLATE type_word(C). {                     // 185
  Token first = spanOf(X);
  A = kavrel3ExprSetColl(pParse, X, &C);
  setSpan(A, first, C);
}
expression(A) ::= CAST(X) LPAREN expression(E) AS type_name(T) RPAREN(Y). { // 186
  A = kavrel3PExpr(pParse, TK_CAST, E, nullptr, &T);
  setSpan(A, X, Y);
}
expression(A) ::= IDENT(X) LPAREN distinct_opt(D) expression_list_opt(Y) RPAREN(E). { // 187
  if (Y && Y->count > kMaxFunctionArguments) {
    kavrel3ErrorMsg(pParse, "too many arguments on function %T", &X);
  }
  A = kavrel3ExprFunction(pParse, Y, &X);
  setSpan(A, X, E);
  if (D && A) A->flags |= EP_DISTINCT_AGG;
}
expression(A) ::= IDENT(X) LPAREN STAR RPAREN(E). {                         // 188
  A = kavrel3ExprFunction(pParse, nullptr, &X);
  setSpan(A, X, E);
}
literal(A) ::= CURRENT_WORD(X). {                                           // 189
  A = kavrel3ExprFunction(pParse, nullptr, &X);
  if (A) A->op = EXPR_CONST_FUNCTION;
  setSpan(A, X, X);
}
expression(A) ::= expression(X) AND expression(Y). { A = kavrel3PExpr(pParse, TK_AND, X, Y, nullptr); } // 190
expression(A) ::= expression(X) OR expression(Y). { A = kavrel3PExpr(pParse, TK_OR, X, Y, nullptr); } // 191
expression(A) ::= expression(X) GREATER|LESS_EQUAL|LESS|GREATER_EQUAL(OP) expression(Y). { // 192
  A = kavrel3PExpr(pParse, @OP, X, Y, nullptr);
}
expression(A) ::= expression(X) NOT_EQUAL|EQUAL(OP) expression(Y). { A = kavrel3PExpr(pParse, @OP, X, Y, nullptr); } // 193
expression(A) ::= expression(X) BIT_AND|BIT_OR|SHIFT_LEFT|SHIFT_RIGHT(OP) expression(Y). { // 194
  A = kavrel3PExpr(pParse, @OP, X, Y, nullptr);
}
expression(A) ::= expression(X) PLUS|MINUS(OP) expression(Y). { A = kavrel3PExpr(pParse, @OP, X, Y, nullptr); } // 195
expression(A) ::= expression(X) STAR|SLASH|PERCENT(OP) expression(Y). { A = kavrel3PExpr(pParse, @OP, X, Y, nullptr); } // 196
expression(A) ::= expression(X) CONCAT expression(Y). { A = kavrel3PExpr(pParse, TK_CONCAT, X, Y, nullptr); } // 197
like_operator(A) ::= LIKE_OP(X). { A.op = X; A.negated = 0; }              // 198
like_operator(A) ::= NOT LIKE_OP(X). { A.op = X; A.negated = 1; }          // 199
like_operator(A) ::= MATCH(X). { A.op = X; A.negated = 0; }                // 200
like_operator(A) ::= NOT MATCH(X). { A.op = X; A.negated = 1; }            // 201
escape_opt(A) ::= ESCAPE expression(X). { A = X; }                          // 202
// The empty ESCAPE sits at ESCAPE's level, so the right operand of LIKE takes
// only the operators that bind tighter.
escape_opt(A) ::= . [ESCAPE] { A = nullptr; }                               // 203
// a LIKE b ESCAPE c calls like(b, a, c).
expression(A) ::= expression(X) like_operator(OP) expression(Y) escape_opt(E). { // 204
  Token first = spanOf(X);
  Token last = spanOf(E ? E : Y);
  ExprList *args = kavrel3ExprListAppend(pParse, nullptr, Y, nullptr);
  args = kavrel3ExprListAppend(pParse, args, X, nullptr);
  if (E) args = kavrel3ExprListAppend(pParse, args, E, nullptr);
  A = kavrel3ExprFunction(pParse, args, &OP.op);
  if (A) A->flags |= EP_INFIX_FUNC;
  setSpan(A, first, last);
  A = negateIf(pParse, A, OP.negated);
  setSpan(A, first, last);
}
expression(A) ::= expression(X) ISNULL|NOTNULL(E). {                        // 205
  Token first = spanOf(X);
  A = kavrel3PExpr(pParse, @E, X, nullptr, nullptr);
  setSpan(A, first, E);
}
expression(A) ::= expression(X) IS NULL(E). {                               // 206
  Token first = spanOf(X);
  A = kavrel3PExpr(pParse, TK_ISNULL, X, nullptr, nullptr);
  setSpan(A, first, E);
}
expression(A) ::= expression(X) NOT NULL(E). {                              // 207
  Token first = spanOf(X);
  A = kavrel3PExpr(pParse, TK_NOTNULL, X, nullptr, nullptr);
  setSpan(A, first, E);
}
expression(A) ::= expression(X) IS NOT NULL(E). {                           // 208
  Token first = spanOf(X);
  A = kavrel3PExpr(pParse, TK_NOTNULL, X, nullptr, nullptr);
  setSpan(A, first, E);
}
expression(A) ::= NOT(B) expression(X). {                                   // 209
  Token last = spanOf(X);
  A = kavrel3PExpr(pParse, TK_NOT, X, nullptr, nullptr);
  setSpan(A, B, last);
}
expression(A) ::= BIT_NOT(B) expression(X). {                               // 210
  Token last = spanOf(X);
  A = kavrel3PExpr(pParse, TK_BIT_NOT, X, nullptr, nullptr);
  setSpan(A, B, last);
}
expression(A) ::= MINUS(B) expression(X). [NEGATE] {                        // 211
  Token last = spanOf(X);
  A = kavrel3PExpr(pParse, TK_NEGATE, X, nullptr, nullptr);
  setSpan(A, B, last);
}
expression(A) ::= PLUS(B) expression(X). [POSITIVE] {                       // 212
  Token last = spanOf(X);
  A = kavrel3PExpr(pParse, TK_POSITIVE, X, nullptr, nullptr);
  setSpan(A, B, last);
}
between_operator(A) ::= BETWEEN. { A = 0; }                                 // 213
between_operator(A) ::= NOT BETWEEN. { A = 1; }                             // 214
// At BETWEEN's level, so that the AND belongs to BETWEEN.
expression(A) ::= expression(W) between_operator(N) expression(X) AND expression(Y). [BETWEEN] { // 215
  Token first = spanOf(W);
  Token last = spanOf(Y);
  ExprList *bounds = kavrel3ExprListAppend(pParse, nullptr, X, nullptr);
  bounds = kavrel3ExprListAppend(pParse, bounds, Y, nullptr);
  A = attachArgs(kavrel3PExpr(pParse, TK_BETWEEN, W, nullptr, nullptr), bounds);
  A = negateIf(pParse, A, N);
  setSpan(A, first, last);
}
in_operator(A) ::= IN. { A = 0; }                                           // 216
in_operator(A) ::= NOT IN. { A = 1; }                                       // 217
expression(A) ::= expression(X) in_operator(N) LPAREN expression_list_opt(Y) RPAREN(E). { // 218
  Token first = spanOf(X);
  A = attachArgs(kavrel3PExpr(pParse, TK_IN, X, nullptr, nullptr), Y);
  A = negateIf(pParse, A, N);
  setSpan(A, first, E);
}
expression(A) ::= LPAREN(B) select_statement(X) RPAREN(E). {                // 219
  A = attachSelect(kavrel3PExpr(pParse, TK_SELECT, nullptr, nullptr, nullptr), X);
  setSpan(A, B, E);
}
expression(A) ::= expression(X) in_operator(N) LPAREN select_statement(Y) RPAREN(E). { // 220
  Token first = spanOf(X);
  A = attachSelect(kavrel3PExpr(pParse, TK_IN, X, nullptr, nullptr), Y);
  A = negateIf(pParse, A, N);
  setSpan(A, first, E);
}
expression(A) ::= expression(X) in_operator(N) name(Y) database_suffix(D). { // 221
  Token first = spanOf(X);
  SrcList *source = kavrel3SrcListAppend(pParse->connection, nullptr, &Y, &D);
  Select *select =
      kavrel3SelectNew(pParse, nullptr, source, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  A = attachSelect(kavrel3PExpr(pParse, TK_IN, X, nullptr, nullptr), select);
  A = negateIf(pParse, A, N);
  setSpan(A, first, D.length ? D : Y);
}
expression(A) ::= EXISTS(B) LPAREN select_statement(Y) RPAREN(E). {         // 222
  A = attachSelect(kavrel3PExpr(pParse, TK_EXISTS, nullptr, nullptr, nullptr), Y);
  setSpan(A, B, E);
}
expression(A) ::= CASE(C) case_operand_opt(X) when_then_list(Y) else_opt(Z) END(E). { // 223
  A = attachArgs(kavrel3PExpr(pParse, TK_CASE, X, Z, nullptr), Y);
  setSpan(A, C, E);
}
when_then_list(A) ::= when_then_list(X) WHEN expression(Y) THEN expression(Z). { // 224
  A = kavrel3ExprListAppend(pParse, X, Y, nullptr);
  A = kavrel3ExprListAppend(pParse, A, Z, nullptr);
}
when_then_list(A) ::= WHEN expression(Y) THEN expression(Z). {              // 225
  A = kavrel3ExprListAppend(pParse, nullptr, Y, nullptr);
  A = kavrel3ExprListAppend(pParse, A, Z, nullptr);
}
else_opt(A) ::= ELSE expression(X). { A = X; }                              // 226
else_opt(A) ::= . { A = nullptr; }                                          // 227
case_operand_opt(A) ::= expression(X). { A = X; }                           // 228
case_operand_opt(A) ::= . { A = nullptr; }                                  // 229
expression_list_opt(A) ::= expression_list(X). { A = X; }                   // 230
expression_list_opt(A) ::= . { A = nullptr; }                               // 231
expression_list(A) ::= expression_list(X) COMMA expression(Y). { A = kavrel3ExprListAppend(pParse, X, Y, nullptr); } // 232
expression_list(A) ::= expression(Y). { A = kavrel3ExprListAppend(pParse, nullptr, Y, nullptr); } // 233

// CREATE and DROP INDEX.
command ::= CREATE(S) unique_opt(U) INDEX if_not_exists_opt(NE) name(X) database_suffix(D) ON name(Y) LPAREN indexed_columns(Z) RPAREN(E). { // 234
  SrcList *table = kavrel3SrcListAppend(pParse->connection, nullptr, &Y, nullptr);
  kavrel3CreateIndex(pParse, &X, &D, table, Z, U, &S, &E, 0, NE);
}
unique_opt(A) ::= UNIQUE. { A = 2; }                                        // 235
unique_opt(A) ::= . { A = 0; }                                              // 236
column_list_opt(A) ::= . { A = nullptr; }                                   // 237
column_list_opt(A) ::= LPAREN indexed_columns(X) RPAREN. { A = X; }         // 238
indexed_columns(A) ::= indexed_columns(X) COMMA indexed_column_name(Y) collate_opt(C) sort_order(Z). { // 239
  A = appendIndexedColumn(pParse, X, Y, C, Z);
}
indexed_columns(A) ::= indexed_column_name(Y) collate_opt(C) sort_order(Z). { // 240
  A = appendIndexedColumn(pParse, nullptr, Y, C, Z);
}
indexed_column_name(A) ::= name(X). { A = X; }                              // 241
collate_opt(A) ::= . { A = emptyToken(); }                                  // 242
collate_opt(A) ::= COLLATE type_word(C). { A = C; }                         // 243
command ::= DROP INDEX if_exists_opt(E) qualified_name(X). { kavrel3DropIndex(pParse, X, E); } // 244

// VACUUM and PRAGMA.
command ::= VACUUM. { kavrel3Vacuum(pParse); }                              // 245
command ::= VACUUM name. { kavrel3Vacuum(pParse); }                         // 246
command ::= PRAGMA name(X) database_suffix(Z) EQUAL pragma_value(Y). { kavrel3Pragma(pParse, &X, &Z, &Y, 0); } // 247
command ::= PRAGMA name(X) database_suffix(Z) EQUAL ON(Y). { kavrel3Pragma(pParse, &X, &Z, &Y, 0); } // 248
command ::= PRAGMA name(X) database_suffix(Z) EQUAL minus_number(Y). { kavrel3Pragma(pParse, &X, &Z, &Y, 1); } // 249
command ::= PRAGMA name(X) database_suffix(Z) LPAREN pragma_value(Y) RPAREN. { kavrel3Pragma(pParse, &X, &Z, &Y, 0); } // 250
command ::= PRAGMA name(X) database_suffix(Z). { kavrel3Pragma(pParse, &X, &Z, nullptr, 0); } // 251
pragma_value(A) ::= plus_number(X). { A = X; }                              // 252
pragma_value(A) ::= name(X). { A = X; }                                     // 253
plus_number(A) ::= plus_opt number(X). { A = X; }                           // 254
minus_number(A) ::= MINUS number(X). { A = X; }                             // 255
number(A) ::= INTEGER|FLOAT(X). { A = X; }                                  // 256
plus_opt ::= PLUS.                                                          // 257
plus_opt ::= .                                                              // 258

// Triggers.
command ::= CREATE trigger_head(A) BEGIN trigger_body(S) END(Z). {          // 259
  Token all = tokenThrough(A, Z);
  kavrel3FinishTrigger(pParse, S, &all);
}
trigger_head(A) ::= temp_opt(T) TRIGGER if_not_exists_opt(NOERR) name(B) database_suffix(Z) trigger_time(C) trigger_event(D) ON qualified_name(E) for_each_row_opt trigger_when_opt(G). { // 260
  kavrel3BeginTrigger(pParse, &B, &Z, C, D.kind, D.columns, E, G, T, NOERR);
  A = Z.length ? Z : B;
}
trigger_time(A) ::= BEFORE. { A = TK_BEFORE; }                              // 261
trigger_time(A) ::= AFTER. { A = TK_AFTER; }                                // 262
trigger_time(A) ::= INSTEAD OF. { A = TK_INSTEAD; }                         // 263
trigger_time(A) ::= . { A = TK_BEFORE; }                                    // 264
trigger_event(A) ::= DELETE|INSERT(OP). { A.kind = @OP; A.columns = nullptr; } // 265
trigger_event(A) ::= UPDATE. { A.kind = TK_UPDATE; A.columns = nullptr; }   // 266
trigger_event(A) ::= UPDATE OF name_list(X). { A.kind = TK_UPDATE; A.columns = X; } // 267
for_each_row_opt ::= .                                                      // 268
for_each_row_opt ::= FOR EACH ROW.                                          // 269
trigger_when_opt(A) ::= . { A = nullptr; }                                  // 270
trigger_when_opt(A) ::= WHEN expression(X). { A = X; }                      // 271
// The first step keeps a pointer to the last one while the body is parsed.
trigger_body(A) ::= trigger_body(Y) trigger_step(X) SEMICOLON. {            // 272
  A = Y;
  if (X) {
    if (A) {
      A->last->next = X;
    } else {
      A = X;
    }
    A->last = X;
  }
}
trigger_body(A) ::= . { A = nullptr; }                                      // 273
trigger_step(A) ::= UPDATE or_conflict_opt(R) name(X) SET assignment_list(Y) where_opt(Z). { // 274
  A = kavrel3TriggerUpdateStep(pParse->connection, &X, Y, Z, R);
}
trigger_step(A) ::= insert_verb(R) INTO name(X) insert_columns_opt(F) VALUES LPAREN value_list(Y) RPAREN. { // 275
  A = kavrel3TriggerInsertStep(pParse->connection, &X, F, Y, nullptr, R);
}
trigger_step(A) ::= insert_verb(R) INTO name(X) insert_columns_opt(F) select_statement(S). { // 276
  A = kavrel3TriggerInsertStep(pParse->connection, &X, F, nullptr, S, R);
}
trigger_step(A) ::= DELETE FROM name(X) where_opt(Y). { A = kavrel3TriggerDeleteStep(pParse->connection, &X, Y); } // 277
trigger_step(A) ::= select_statement(X). { A = kavrel3TriggerSelectStep(pParse->connection, X); } // 278
expression(A) ::= RAISE(X) LPAREN IGNORE RPAREN(Y). {                       // 279
  A = kavrel3PExpr(pParse, TK_RAISE, nullptr, nullptr, nullptr);
  if (A) A->column = 4;
  setSpan(A, X, Y);
}
expression(A) ::= RAISE(X) LPAREN raise_action(T) COMMA name(Z) RPAREN(Y). { // 280
  A = kavrel3PExpr(pParse, TK_RAISE, nullptr, nullptr, &Z);
  if (A) A->column = T;
  setSpan(A, X, Y);
}
raise_action(A) ::= ROLLBACK. { A = 1; }                                    // 281
raise_action(A) ::= ABORT. { A = 2; }                                       // 282
raise_action(A) ::= FAIL. { A = 3; }                                        // 283
command ::= DROP TRIGGER if_exists_opt(NOERR) qualified_name(X). { kavrel3DropTrigger(pParse, X, NOERR); } // 284

// ATTACH, DETACH, REINDEX, ANALYZE, ALTER.
command ::= ATTACH database_word_opt expression(F) AS expression(D) key_opt(K). { kavrel3Attach(pParse, F, D, K); } // 285
command ::= DETACH database_word_opt expression(D). { kavrel3Detach(pParse, D); } // 286
key_opt(A) ::= . { A = nullptr; }                                           // 287
key_opt(A) ::= KEY expression(X). { A = X; }                                // 288
database_word_opt ::= DATABASE.                                             // 289
database_word_opt ::= .                                                     // 290
command ::= REINDEX. { kavrel3Reindex(pParse, nullptr, nullptr); }          // 291
command ::= REINDEX name(X) database_suffix(Y). { kavrel3Reindex(pParse, &X, &Y); } // 292
command ::= ANALYZE. { kavrel3Analyze(pParse, nullptr, nullptr); }          // 293
command ::= ANALYZE name(X) database_suffix(Y). { kavrel3Analyze(pParse, &X, &Y); } // 294
command ::= ALTER TABLE qualified_name(X) RENAME TO name(Z). { kavrel3AlterRenameTable(pParse, X, &Z); } // 295
command ::= ALTER TABLE add_column_head ADD column_word_opt column_definition(Y). { // 296
  kavrel3AlterFinishAddColumn(pParse, &Y);
}
add_column_head ::= qualified_name(X). { kavrel3AlterBeginAddColumn(pParse, X); } // 297
column_word_opt ::= .                                                       // 298
column_word_opt ::= COLUMN.                                                 // 299

// CREATE VIRTUAL TABLE.
command ::= create_virtual_table. { kavrel3VtabFinishParse(pParse, nullptr); } // 300
command ::= create_virtual_table LPAREN module_arguments RPAREN(X). { kavrel3VtabFinishParse(pParse, &X); } // 301
create_virtual_table ::= CREATE VIRTUAL TABLE name(X) database_suffix(Y) USING name(Z). { // 302
  kavrel3VtabBeginParse(pParse, &X, &Y, &Z);
}
module_arguments ::= module_argument.                                       // 303
module_arguments ::= module_arguments COMMA module_argument.                // 304
module_argument ::= . { kavrel3VtabArgInit(pParse); }                       // 305
module_argument ::= module_argument module_argument_token.                  // 306
module_argument_token ::= ANY_TOKEN(X). { kavrel3VtabArgExtend(pParse, &X); } // 307
module_argument_token ::= argument_lparen argument_tokens RPAREN(X). { kavrel3VtabArgExtend(pParse, &X); } // 308
argument_lparen ::= LPAREN(X). { kavrel3VtabArgExtend(pParse, &X); }        // 309
argument_tokens ::= .                                                       // 310
argument_tokens ::= argument_tokens ANY_TOKEN(X). { kavrel3VtabArgExtend(pParse, &X); } // 311
