// The parser and the compilation driver: the rule table, how expressions
// group, syntax and driver errors, the grammar's edge cases, the programs of
// the transaction statements, nested compilation, and every prefix of a
// corpus of statements with and without allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codegen/codegen_testutil.h"
#include "codegen/schema.h"
#include "codegen/select.h"
#include "codegen/treeprint.h"
#include "codegen/vtab.h"
#include "parse/parse.h"
#include "parse/parser.h"
#include "tests/support/oom_harness.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_int.h"

namespace {

// ---- The rule table -----------------------------------------------------------------

// Every rule in the order its number fixes, written out independently of the
// grammar source.
const char *const kRules[] = {
    "input ::= statement_list",  // 0
    "statement_list ::= statement_list list_item",
    "statement_list ::= list_item",
    "statement ::= command",
    "list_item ::= SEMICOLON",
    "list_item ::= explain_prefix statement SEMICOLON",
    "explain_prefix ::=",
    "explain_prefix ::= EXPLAIN",
    "explain_prefix ::= EXPLAIN QUERY PLAN",
    "command ::= BEGIN transaction_type transaction_opt",
    "transaction_opt ::=",  // 10
    "transaction_opt ::= TRANSACTION",
    "transaction_opt ::= TRANSACTION name",
    "transaction_type ::=",
    "transaction_type ::= DEFERRED",
    "transaction_type ::= IMMEDIATE",
    "transaction_type ::= EXCLUSIVE",
    "command ::= COMMIT transaction_opt",
    "command ::= END transaction_opt",
    "command ::= ROLLBACK transaction_opt",
    "command ::= create_table_head create_table_body",  // 20
    "create_table_head ::= CREATE temp_opt TABLE if_not_exists_opt name database_suffix",
    "if_not_exists_opt ::=",
    "if_not_exists_opt ::= IF NOT EXISTS",
    "temp_opt ::= TEMP",
    "temp_opt ::=",
    "create_table_body ::= LPAREN column_list table_constraints_opt RPAREN",
    "create_table_body ::= AS select_statement",
    "column_list ::= column_list COMMA column_definition",
    "column_list ::= column_definition",
    "column_definition ::= column_name type_opt column_constraints",  // 30
    "column_name ::= name",
    "identifier ::= IDENT",
    "type_word ::= IDENT|STRING",
    "name ::= IDENT",
    "name ::= STRING",
    "name ::= JOIN_WORD",
    "type_opt ::=",
    "type_opt ::= type_name",
    "type_name ::= type_words",
    "type_name ::= type_words LPAREN signed_number RPAREN",  // 40
    "type_name ::= type_words LPAREN signed_number COMMA signed_number RPAREN",
    "type_words ::= type_word",
    "type_words ::= type_words type_word",
    "signed_number ::= plus_number",
    "signed_number ::= minus_number",
    "column_constraints ::= column_constraints column_constraint_item",
    "column_constraints ::=",
    "column_constraint_item ::= CONSTRAINT name column_constraint",
    "column_constraint_item ::= column_constraint",
    "column_constraint ::= DEFAULT literal",  // 50
    "column_constraint ::= DEFAULT LPAREN expression RPAREN",
    "column_constraint ::= DEFAULT PLUS literal",
    "column_constraint ::= DEFAULT MINUS literal",
    "column_constraint ::= DEFAULT identifier",
    "column_constraint ::= NULL conflict_clause_opt",
    "column_constraint ::= NOT NULL conflict_clause_opt",
    "column_constraint ::= PRIMARY KEY sort_order conflict_clause_opt autoincrement_opt",
    "column_constraint ::= UNIQUE conflict_clause_opt",
    "column_constraint ::= CHECK LPAREN expression RPAREN",
    "column_constraint ::= REFERENCES name column_list_opt foreign_key_actions",  // 60
    "column_constraint ::= deferrable_clause",
    "column_constraint ::= COLLATE type_word",
    "autoincrement_opt ::=",
    "autoincrement_opt ::= AUTOINCREMENT",
    "foreign_key_actions ::=",
    "foreign_key_actions ::= foreign_key_actions foreign_key_action",
    "foreign_key_action ::= MATCH name",
    "foreign_key_action ::= ON DELETE foreign_key_effect",
    "foreign_key_action ::= ON UPDATE foreign_key_effect",
    "foreign_key_action ::= ON INSERT foreign_key_effect",  // 70
    "foreign_key_effect ::= SET NULL",
    "foreign_key_effect ::= SET DEFAULT",
    "foreign_key_effect ::= CASCADE",
    "foreign_key_effect ::= RESTRICT",
    "deferrable_clause ::= NOT DEFERRABLE initially_opt",
    "deferrable_clause ::= DEFERRABLE initially_opt",
    "initially_opt ::=",
    "initially_opt ::= INITIALLY DEFERRED",
    "initially_opt ::= INITIALLY IMMEDIATE",
    "table_constraints_opt ::=",  // 80
    "table_constraints_opt ::= COMMA table_constraint_list",
    "table_constraint_list ::= table_constraint_list COMMA table_constraint",
    "table_constraint_list ::= table_constraint_list table_constraint",
    "table_constraint_list ::= table_constraint",
    "table_constraint ::= CONSTRAINT name",
    "table_constraint ::= PRIMARY KEY LPAREN indexed_columns autoincrement_opt RPAREN conflict_clause_opt",
    "table_constraint ::= UNIQUE LPAREN indexed_columns RPAREN conflict_clause_opt",
    "table_constraint ::= CHECK LPAREN expression RPAREN conflict_clause_opt",
    "table_constraint ::= FOREIGN KEY LPAREN indexed_columns RPAREN REFERENCES name column_list_opt foreign_key_actions deferrable_opt",
    "deferrable_opt ::=",  // 90
    "deferrable_opt ::= deferrable_clause",
    "conflict_clause_opt ::=",
    "conflict_clause_opt ::= ON CONFLICT conflict_action",
    "or_conflict_opt ::=",
    "or_conflict_opt ::= OR conflict_action",
    "conflict_action ::= raise_action",
    "conflict_action ::= IGNORE",
    "conflict_action ::= REPLACE",
    "command ::= DROP TABLE if_exists_opt qualified_name",
    "if_exists_opt ::= IF EXISTS",  // 100
    "if_exists_opt ::=",
    "command ::= CREATE temp_opt VIEW if_not_exists_opt name database_suffix AS select_statement",
    "command ::= DROP VIEW if_exists_opt qualified_name",
    "command ::= select_statement",
    "select_statement ::= simple_select",
    "select_statement ::= select_statement compound_operator simple_select",
    "compound_operator ::= UNION",
    "compound_operator ::= UNION ALL",
    "compound_operator ::= EXCEPT|INTERSECT",
    "simple_select ::= SELECT distinct_opt result_columns from_opt where_opt group_by_opt having_opt order_by_opt limit_opt",  // 110
    "distinct_opt ::= DISTINCT",
    "distinct_opt ::= ALL",
    "distinct_opt ::=",
    "result_columns_prefix ::= result_columns COMMA",
    "result_columns_prefix ::=",
    "result_columns ::= result_columns_prefix expression alias_opt",
    "result_columns ::= result_columns_prefix STAR",
    "result_columns ::= result_columns_prefix name DOT STAR",
    "alias_opt ::= AS name",
    "alias_opt ::= type_word",  // 120
    "alias_opt ::=",
    "from_opt ::=",
    "from_opt ::= FROM source_list",
    "source_prefix ::= source_list join_operator",
    "source_prefix ::=",
    "source_list ::= source_prefix name database_suffix alias_opt on_opt using_opt",
    "source_list ::= source_prefix LPAREN parenthesized_source RPAREN alias_opt on_opt using_opt",
    "parenthesized_source ::= select_statement",
    "parenthesized_source ::= source_list",
    "database_suffix ::=",  // 130
    "database_suffix ::= DOT name",
    "qualified_name ::= name database_suffix",
    "join_operator ::= COMMA|JOIN",
    "join_operator ::= JOIN_WORD JOIN",
    "join_operator ::= JOIN_WORD name JOIN",
    "join_operator ::= JOIN_WORD name name JOIN",
    "on_opt ::= ON expression",
    "on_opt ::=",
    "using_opt ::= USING LPAREN name_list RPAREN",
    "using_opt ::=",  // 140
    "order_by_opt ::=",
    "order_by_opt ::= ORDER BY sort_list",
    "sort_list ::= sort_list COMMA sort_key sort_order",
    "sort_list ::= sort_key sort_order",
    "sort_key ::= expression",
    "sort_order ::= ASC",
    "sort_order ::= DESC",
    "sort_order ::=",
    "group_by_opt ::=",
    "group_by_opt ::= GROUP BY expression_list",  // 150
    "having_opt ::=",
    "having_opt ::= HAVING expression",
    "limit_opt ::=",
    "limit_opt ::= LIMIT expression",
    "limit_opt ::= LIMIT expression OFFSET expression",
    "limit_opt ::= LIMIT expression COMMA expression",
    "command ::= DELETE FROM qualified_name where_opt",
    "where_opt ::=",
    "where_opt ::= WHERE expression",
    "command ::= UPDATE or_conflict_opt qualified_name SET assignment_list where_opt",  // 160
    "assignment_list ::= assignment_list COMMA name EQUAL expression",
    "assignment_list ::= name EQUAL expression",
    "command ::= insert_verb INTO qualified_name insert_columns_opt VALUES LPAREN value_list RPAREN",
    "command ::= insert_verb INTO qualified_name insert_columns_opt select_statement",
    "command ::= insert_verb INTO qualified_name insert_columns_opt DEFAULT VALUES",
    "insert_verb ::= INSERT or_conflict_opt",
    "insert_verb ::= REPLACE",
    "value_list ::= value_list COMMA expression",
    "value_list ::= expression",
    "insert_columns_opt ::=",  // 170
    "insert_columns_opt ::= LPAREN name_list RPAREN",
    "name_list ::= name_list COMMA name",
    "name_list ::= name",
    "expression ::= literal",
    "expression ::= LPAREN expression RPAREN",
    "literal ::= NULL",
    "expression ::= IDENT",
    "expression ::= JOIN_WORD",
    "expression ::= name DOT name",
    "expression ::= name DOT name DOT name",  // 180
    "literal ::= INTEGER|FLOAT|BLOB",
    "literal ::= STRING",
    "expression ::= REGISTER",
    "expression ::= VARIABLE",
    "expression ::= expression COLLATE type_word",
    "expression ::= CAST LPAREN expression AS type_name RPAREN",
    "expression ::= IDENT LPAREN distinct_opt expression_list_opt RPAREN",
    "expression ::= IDENT LPAREN STAR RPAREN",
    "literal ::= CURRENT_WORD",
    "expression ::= expression AND expression",  // 190
    "expression ::= expression OR expression",
    "expression ::= expression GREATER|LESS_EQUAL|LESS|GREATER_EQUAL expression",
    "expression ::= expression NOT_EQUAL|EQUAL expression",
    "expression ::= expression BIT_AND|BIT_OR|SHIFT_LEFT|SHIFT_RIGHT expression",
    "expression ::= expression PLUS|MINUS expression",
    "expression ::= expression STAR|SLASH|PERCENT expression",
    "expression ::= expression CONCAT expression",
    "like_operator ::= LIKE_OP",
    "like_operator ::= NOT LIKE_OP",
    "like_operator ::= MATCH",  // 200
    "like_operator ::= NOT MATCH",
    "escape_opt ::= ESCAPE expression",
    "escape_opt ::=",
    "expression ::= expression like_operator expression escape_opt",
    "expression ::= expression ISNULL|NOTNULL",
    "expression ::= expression IS NULL",
    "expression ::= expression NOT NULL",
    "expression ::= expression IS NOT NULL",
    "expression ::= NOT expression",
    "expression ::= BIT_NOT expression",  // 210
    "expression ::= MINUS expression",
    "expression ::= PLUS expression",
    "between_operator ::= BETWEEN",
    "between_operator ::= NOT BETWEEN",
    "expression ::= expression between_operator expression AND expression",
    "in_operator ::= IN",
    "in_operator ::= NOT IN",
    "expression ::= expression in_operator LPAREN expression_list_opt RPAREN",
    "expression ::= LPAREN select_statement RPAREN",
    "expression ::= expression in_operator LPAREN select_statement RPAREN",  // 220
    "expression ::= expression in_operator name database_suffix",
    "expression ::= EXISTS LPAREN select_statement RPAREN",
    "expression ::= CASE case_operand_opt when_then_list else_opt END",
    "when_then_list ::= when_then_list WHEN expression THEN expression",
    "when_then_list ::= WHEN expression THEN expression",
    "else_opt ::= ELSE expression",
    "else_opt ::=",
    "case_operand_opt ::= expression",
    "case_operand_opt ::=",
    "expression_list_opt ::= expression_list",  // 230
    "expression_list_opt ::=",
    "expression_list ::= expression_list COMMA expression",
    "expression_list ::= expression",
    "command ::= CREATE unique_opt INDEX if_not_exists_opt name database_suffix ON name LPAREN indexed_columns RPAREN",
    "unique_opt ::= UNIQUE",
    "unique_opt ::=",
    "column_list_opt ::=",
    "column_list_opt ::= LPAREN indexed_columns RPAREN",
    "indexed_columns ::= indexed_columns COMMA indexed_column_name collate_opt sort_order",
    "indexed_columns ::= indexed_column_name collate_opt sort_order",  // 240
    "indexed_column_name ::= name",
    "collate_opt ::=",
    "collate_opt ::= COLLATE type_word",
    "command ::= DROP INDEX if_exists_opt qualified_name",
    "command ::= VACUUM",
    "command ::= VACUUM name",
    "command ::= PRAGMA name database_suffix EQUAL pragma_value",
    "command ::= PRAGMA name database_suffix EQUAL ON",
    "command ::= PRAGMA name database_suffix EQUAL minus_number",
    "command ::= PRAGMA name database_suffix LPAREN pragma_value RPAREN",  // 250
    "command ::= PRAGMA name database_suffix",
    "pragma_value ::= plus_number",
    "pragma_value ::= name",
    "plus_number ::= plus_opt number",
    "minus_number ::= MINUS number",
    "number ::= INTEGER|FLOAT",
    "plus_opt ::= PLUS",
    "plus_opt ::=",
    "command ::= CREATE trigger_head BEGIN trigger_body END",
    "trigger_head ::= temp_opt TRIGGER if_not_exists_opt name database_suffix trigger_time trigger_event ON qualified_name for_each_row_opt trigger_when_opt",  // 260
    "trigger_time ::= BEFORE",
    "trigger_time ::= AFTER",
    "trigger_time ::= INSTEAD OF",
    "trigger_time ::=",
    "trigger_event ::= DELETE|INSERT",
    "trigger_event ::= UPDATE",
    "trigger_event ::= UPDATE OF name_list",
    "for_each_row_opt ::=",
    "for_each_row_opt ::= FOR EACH ROW",
    "trigger_when_opt ::=",  // 270
    "trigger_when_opt ::= WHEN expression",
    "trigger_body ::= trigger_body trigger_step SEMICOLON",
    "trigger_body ::=",
    "trigger_step ::= UPDATE or_conflict_opt name SET assignment_list where_opt",
    "trigger_step ::= insert_verb INTO name insert_columns_opt VALUES LPAREN value_list RPAREN",
    "trigger_step ::= insert_verb INTO name insert_columns_opt select_statement",
    "trigger_step ::= DELETE FROM name where_opt",
    "trigger_step ::= select_statement",
    "expression ::= RAISE LPAREN IGNORE RPAREN",
    "expression ::= RAISE LPAREN raise_action COMMA name RPAREN",  // 280
    "raise_action ::= ROLLBACK",
    "raise_action ::= ABORT",
    "raise_action ::= FAIL",
    "command ::= DROP TRIGGER if_exists_opt qualified_name",
    "command ::= ATTACH database_word_opt expression AS expression key_opt",
    "command ::= DETACH database_word_opt expression",
    "key_opt ::=",
    "key_opt ::= KEY expression",
    "database_word_opt ::= DATABASE",
    "database_word_opt ::=",  // 290
    "command ::= REINDEX",
    "command ::= REINDEX name database_suffix",
    "command ::= ANALYZE",
    "command ::= ANALYZE name database_suffix",
    "command ::= ALTER TABLE qualified_name RENAME TO name",
    "command ::= ALTER TABLE add_column_head ADD column_word_opt column_definition",
    "add_column_head ::= qualified_name",
    "column_word_opt ::=",
    "column_word_opt ::= COLUMN",
    "command ::= create_virtual_table",  // 300
    "command ::= create_virtual_table LPAREN module_arguments RPAREN",
    "create_virtual_table ::= CREATE VIRTUAL TABLE name database_suffix USING name",
    "module_arguments ::= module_argument",
    "module_arguments ::= module_arguments COMMA module_argument",
    "module_argument ::=",
    "module_argument ::= module_argument module_argument_token",
    "module_argument_token ::= ANY_TOKEN",
    "module_argument_token ::= argument_lparen argument_tokens RPAREN",
    "argument_lparen ::= LPAREN",
    "argument_tokens ::=",  // 310
    "argument_tokens ::= argument_tokens ANY_TOKEN",
};

// Compares the generated rule texts with the list above by position. A rule inserted in the middle
// of the grammar shifts all those after it, so one insertion shows up as a run of mismatches
// starting at its number.
TEST(ParserRules, NumberedAsFixed) {
  constexpr int kCount = static_cast<int>(sizeof(kRules) / sizeof(kRules[0]));
  // Catches a line lost or added in the list itself at compile time, before the generated table is
  // looked at.
  static_assert(kCount == 312);
  // An ASSERT, not an EXPECT: the loop below indexes the generated table up to kCount, and a
  // shorter table would be read past its end.
  ASSERT_EQ(kavrel3ParserRuleCount, kCount);
  for (int i = 0; i < kCount; i++) EXPECT_STREQ(kavrel3ParserRuleText[i], kRules[i]) << "rule " << i;
}

// ---- Fixture ------------------------------------------------------------------------

struct Outcome {
  // Holds copies of what one compilation left behind, so that a test can compare them after the
  // message has been freed. This field is the driver's return value, the number of errors.
  int errors = 0;
  // Taken from parse_.resultCode: KAVREL_DONE when a program was made, KAVREL_OK when the text
  // held no statement, otherwise the error code.
  int rc = 0;
  // Empty when the driver gave no message.
  std::string message;
  // The text left after the first statement, or "<null>" when the driver set no tail, which keeps
  // that case apart from an empty rest.
  std::string tail;
};

// The hooks are plain function pointers and cannot carry a fixture object, so they reach the
// running test's lists through these globals. They are null outside SetUp and TearDown.
std::vector<std::string> *gSelects = nullptr;
std::vector<std::string> *gModuleArgs = nullptr;

// Renders the tree to text at once instead of keeping the pointer, so the tests need not rely on
// the tree outliving the parse.
void captureSelect(Parse *, const Select *select) {
  if (gSelects) gSelects->push_back(kavrel3TreePrintSelect(select));
}

// The token is a pointer and a length into longer text, not a terminated string, so the length has
// to be passed when copying it.
void captureModuleArg(Parse *, const Token *arg) {
  if (gModuleArgs) gModuleArgs->emplace_back(reinterpret_cast<const char *>(arg->text), arg->length);
}

// Adds capturing of SELECT trees and virtual table arguments to the base fixture. Tests call run()
// or one of the tree helpers; the hooks fill the two lists while the parser works, and the lists
// are read afterwards.
class ParserTest : public ParseTest {
 protected:
  // The base fixture is set up first; then the globals are pointed at this object's lists before
  // the hooks that use them are installed.
  void SetUp() override {
    ParseTest::SetUp();
    gSelects = &selects_;
    gModuleArgs = &moduleArgs_;
    kavrel3SelectTestHook = captureSelect;
    kavrel3VtabArgumentTestHook = captureModuleArg;
  }
  // Undoes SetUp in front of the base clean-up. gtest makes a new fixture object for each test, so
  // a hook or global left set would lead into lists that no longer exist.
  void TearDown() override {
    kavrel3SelectTestHook = nullptr;
    kavrel3VtabArgumentTestHook = nullptr;
    gSelects = nullptr;
    gModuleArgs = nullptr;
    ParseTest::TearDown();
  }

  // Compiles the first statement of sql into a fresh parse_; its program
  // stays there for inspection until the next call.
  Outcome run(const char *sql) {
    // Drops what the previous call left in parse_, its program included, which is why a test must
    // look at parse_.program before it calls run() again.
    resetParse();
    // The hooks append, so both lists are emptied here and afterwards hold the captures of this
    // call alone.
    selects_.clear();
    moduleArgs_.clear();
    // Must start as null: the driver keeps a message that is already there and would not store its
    // own.
    char *message = nullptr;
    Outcome out;
    out.errors = kavrel3RunParser(&parse_, sql, &message);
    out.rc = parse_.resultCode;
    // A missing message and an empty one look the same from here on; callers tell success from
    // failure by errors or rc.
    out.message = message ? message : "";
    out.tail = parse_.tailText ? parse_.tailText : "<null>";
    // The message belongs to the caller. It is freed only now, after the copy above was made.
    kavrel3_free(message);
    return out;
  }
  // The string has to live only as long as the call. Since parse_.tailText points into the SQL, a
  // test that passed a temporary should read the copied tail in the Outcome instead.
  Outcome run(const std::string &sql) { return run(sql.c_str()); }

  // The tree the grammar built for one SELECT, as the printer renders it,
  // without the empty FROM lists of SELECTs that have none.
  std::string selectTree(const std::string &sql) {
    Outcome out = run(sql);
    // The coder refuses SELECT, so this message is the sign of success here: the grammar accepted
    // the text and the hook saw the tree. A syntax error would give a different message.
    EXPECT_EQ(out.message, "SELECT is not supported yet") << sql;
    // EXPECT does not stop the function, so a failed parse gets this far with an empty list. The
    // returned marker, such as "<0 selects>", avoids indexing it and shows up in the caller's
    // comparison.
    if (selects_.size() != 1) return "<" + std::to_string(selects_.size()) + " selects>";
    // The added blank lets the next loop match an empty FROM at the very end too. "SELECT 1 FROM "
    // becomes "SELECT 1 FROM  ", erasing six characters leaves "SELECT 1 ", and the last line
    // drops the blank again.
    std::string tree = selects_[0] + " ";
    // Erases " FROM " but keeps the second blank, which separates what follows: "SELECT 1 FROM
    // LIMIT 7" becomes "SELECT 1 LIMIT 7".
    for (size_t at; (at = tree.find(" FROM  ")) != std::string::npos;) tree.erase(at, 6);
    // The same for a subquery without FROM, where the closing brace follows directly: "{SELECT 1
    // FROM }" becomes "{SELECT 1}".
    for (size_t at; (at = tree.find(" FROM }")) != std::string::npos;) tree.erase(at, 6);
    return tree.substr(0, tree.size() - 1);
  }
  // The tree of one expression: "SELECT <expr>" without the SELECT.
  std::string exprTree(const std::string &expr) {
    // A list such as "1, 2.5" works as well, because the text simply becomes the result columns of
    // the SELECT.
    std::string tree = selectTree("SELECT " + expr);
    // The seven characters of "SELECT " are cut only when the tree starts with them. A marker like
    // "<0 selects>" passes through whole, so the failure stays readable.
    return tree.rfind("SELECT ", 0) == 0 ? tree.substr(7) : tree;
  }

  // Filled by captureSelect through gSelects, with one rendered tree for each call of the hook.
  std::vector<std::string> selects_;
  // Filled by captureModuleArg through gModuleArgs, in the order in which the parser finishes the
  // arguments.
  std::vector<std::string> moduleArgs_;
};

// ---- Groupings ----------------------------------------------------------------------

struct Grouping {
  // The input: a bare expression for exprTree, or a whole statement where the case goes to
  // selectTree.
  const char *expr;
  // The expected rendering, with the operator first and its operands after it, so that the
  // grouping shows without regard to precedence.
  const char *tree;
};

// Compares the rendered trees of operator mixes. LIKE, GLOB and MATCH become function calls with
// the pattern first: "a LIKE b ESCAPE c" is LIKE [b, a, c]. The NOT forms wrap the plain node.
// CASE shows its operand, then the ELSE value, then the WHEN and THEN values as one list.
TEST_F(ParserTest, OperatorsGroupByPrecedence) {
  // LIKE treats its two sides differently. After "a LIKE b" a following < closes the LIKE, while a
  // following + goes on with the pattern. On the left, "a < b LIKE c" makes the whole comparison
  // the operand. Concatenation binds tighter than multiplication, so "a * b || c" is a * (b || c).
  const Grouping cases[] = {
      // The examples the grammar is built to honour.
      {"a LIKE b < c", "(LESS (FUNCTION LIKE [b, a]) c)"},
      {"a LIKE b + c", "(FUNCTION LIKE [(PLUS b c), a])"},
      {"a < b LIKE c", "(FUNCTION LIKE [c, (LESS a b)])"},
      {"a BETWEEN b AND c AND d", "(AND (BETWEEN a [b, c]) d)"},
      {"NOT a = b", "(NOT (EQUAL a b))"},
      {"- a * b", "(STAR (NEGATE a) b)"},
      // Left associativity within a level.
      {"a OR b OR c", "(OR (OR a b) c)"},
      {"a AND b AND c", "(AND (AND a b) c)"},
      {"a = b <> c", "(NOT_EQUAL (EQUAL a b) c)"},
      {"a = b LIKE c", "(FUNCTION LIKE [c, (EQUAL a b)])"},
      {"a LIKE b = c", "(EQUAL (FUNCTION LIKE [b, a]) c)"},
      {"a < b >= c", "(GREATER_EQUAL (LESS a b) c)"},
      {"a & b << c", "(SHIFT_LEFT (BIT_AND a b) c)"},
      {"a - b + c", "(PLUS (MINUS a b) c)"},
      {"a * b % c", "(PERCENT (STAR a b) c)"},
      {"a || b || c", "(CONCAT (CONCAT a b) c)"},
      // Adjacent levels, both ways round.
      {"a OR b AND c", "(OR a (AND b c))"},
      {"a AND b OR c", "(OR (AND a b) c)"},
      {"NOT a AND b", "(AND (NOT a) b)"},
      {"a AND NOT b", "(AND a (NOT b))"},
      {"NOT a ISNULL", "(NOT (ISNULL a))"},
      {"a = b < c", "(EQUAL a (LESS b c))"},
      {"a < b = c", "(EQUAL (LESS a b) c)"},
      {"a LIKE b ESCAPE c < d", "(LESS (FUNCTION LIKE [b, a, c]) d)"},
      {"a LIKE b ESCAPE c + d", "(FUNCTION LIKE [b, a, (PLUS c d)])"},
      {"a < b & c", "(LESS a (BIT_AND b c))"},
      {"a & b < c", "(LESS (BIT_AND a b) c)"},
      {"a & b + c", "(BIT_AND a (PLUS b c))"},
      {"a + b & c", "(BIT_AND (PLUS a b) c)"},
      {"a + b * c", "(PLUS a (STAR b c))"},
      {"a * b + c", "(PLUS (STAR a b) c)"},
      {"a * b || c", "(STAR a (CONCAT b c))"},
      {"a || b * c", "(STAR (CONCAT a b) c)"},
      {"~ a + b", "(PLUS (BIT_NOT a) b)"},
      {"+ a || b", "(CONCAT (POSITIVE a) b)"},
      {"- - a", "(NEGATE (NEGATE a))"},
      // The postfix and list forms at the comparison level.
      {"a + b ISNULL", "(ISNULL (PLUS a b))"},
      {"a IS NOT NULL AND b NOT NULL", "(AND (NOTNULL a) (NOTNULL b))"},
      {"a IN (1, 2) OR b NOT IN (c)", "(OR (IN a [1, 2]) (NOT (IN b [c])))"},
      {"a NOT BETWEEN b + 1 AND c", "(NOT (BETWEEN a [(PLUS b 1), c]))"},
      {"a NOT LIKE b ESCAPE c", "(NOT (FUNCTION LIKE [b, a, c]))"},
      {"a MATCH b", "(FUNCTION MATCH [b, a])"},
      {"a NOT GLOB b", "(NOT (FUNCTION GLOB [b, a]))"},
      // Names, literals and calls.
      {"x.y, d.x.y", "(DOT x y), (DOT d (DOT x y))"},
      {"1, 2.5, 'a', x'00', NULL, ?, :v", "1, 2.5, 'a', x'00', NULL, ?, :v"},
      {"count(*), f(), g(DISTINCT a, 1)", "count, f, (FUNCTION g [a, 1])"},
      {"CURRENT_TIME", "CURRENT_TIME"},
      {"CAST(a + 1 AS INTEGER)", "(CAST INTEGER (PLUS a 1))"},
      {"CASE a WHEN 1 THEN 2 ELSE 3 END", "(CASE a 3 [1, 2])"},
      {"CASE WHEN a THEN b WHEN c THEN d END", "(CASE [a, b, c, d])"},
      {"(a + b) * c", "(STAR (PLUS a b) c)"},
      {"EXISTS (SELECT 1)", "(EXISTS {SELECT 1})"},
      {"(SELECT 2) + 1", "(PLUS (SELECT {SELECT 2}) 1)"},
      {"a IN (SELECT b FROM t)", "(IN a {SELECT b FROM t})"},
      {"a IN d.t", "(IN a {SELECT * FROM d.t})"},
  };
  for (const Grouping &c : cases) EXPECT_EQ(exprTree(c.expr), c.tree) << c.expr;
}

// COLLATE builds no node of its own, so its grouping shows in the spans. The
// sequence must exist: an unknown one is refused while parsing.
TEST_F(ParserTest, CollateBindsTighterThanConcatAndLooserThanPrefix) {
  struct Case {
    // Parsed as the only result column of a SELECT.
    const char *expr;
    const char *path;  // L/R steps from the root to the node whose span is checked
    // The source text the chosen node must cover, which is how a COLLATE that leaves no node can
    // still be seen.
    const char *span;
  };
  // The two "- a COLLATE nocase" rows belong together. The operand of the minus covers only "a"
  // while the whole covers everything, so COLLATE applies to the negated value. Had it bound
  // tighter than the prefix, the operand would read "a COLLATE nocase".
  const Case cases[] = {
      {"a || b COLLATE nocase", "R", "b COLLATE nocase"},
      {"a COLLATE nocase || b", "L", "a COLLATE nocase"},
      {"a || b COLLATE nocase", "", "a || b COLLATE nocase"},
      {"- a COLLATE nocase", "L", "a"},
      {"- a COLLATE nocase", "", "- a COLLATE nocase"},
  };
  // Static, because the hook below must convert to a plain function pointer. A lambda can do that
  // only without captures, and it may use static locals without capturing them.
  static std::string *wanted = nullptr;
  static const char *path = nullptr;
  for (const Case &c : cases) {
    // Stays in place if the hook is not called or the path leaves the tree, and so shows up as a
    // mismatch.
    std::string got = "<none>";
    wanted = &got;
    path = c.path;
    // Takes the place of captureSelect for these runs, so selects_ stays empty and selectTree
    // cannot be used here.
    kavrel3SelectTestHook = [](Parse *, const Select *s) {
      // Guards against a missing or empty result list, since the hook may be handed either when
      // parsing goes wrong.
      const Expr *e = s->resultList && s->resultList->count ? s->resultList->items[0].expr : nullptr;
      // Walks from the root: 'L' goes left and any other letter right. An empty path checks the
      // root itself, and a null child ends the walk.
      for (const char *p = path; e && *p; p++) e = *p == 'L' ? e->left : e->right;
      // The span is copied during the hook call, while the SQL text it points into, a temporary
      // string, still exists.
      if (e && e->span.text) *wanted = std::string(reinterpret_cast<const char *>(e->span.text), e->span.length);
    };
    // The outcome is ignored on purpose; the result arrives in got while the statement is parsed.
    run(std::string("SELECT ") + c.expr);
    EXPECT_EQ(got, c.span) << c.expr << " at '" << c.path << "'";
  }
  // The static pointer still refers to the last got, which is gone by now. Putting the usual hook
  // back ensures that no later SELECT writes through it.
  kavrel3SelectTestHook = captureSelect;
}

// Checks whole SELECT statements against their rendered form, clause by clause.
TEST_F(ParserTest, SelectClauses) {
  // In "LIMIT 5, 10" the first number is the offset, so it renders like "LIMIT 10 OFFSET 5". ASC
  // is the default and leaves no trace. A join's kind is printed before its right-hand table, with
  // a comma or plain JOIN as <inner>, and a join in parentheses turns into a subquery selecting *.
  const Grouping cases[] = {
      {"SELECT 1 LIMIT 5, 10", "SELECT 1 LIMIT 10 OFFSET 5"},
      {"SELECT 1 LIMIT 10 OFFSET 5", "SELECT 1 LIMIT 10 OFFSET 5"},
      {"SELECT 1 LIMIT 7", "SELECT 1 LIMIT 7"},
      {"SELECT DISTINCT a AS x, b y, * FROM t", "SELECT DISTINCT a AS x, b AS y, * FROM t"},
      {"SELECT t.* FROM main.t AS u", "SELECT (DOT t *) FROM main.t AS u"},
      {"SELECT a FROM t WHERE a > 1 GROUP BY a, b HAVING count(*) > 2 ORDER BY a DESC, b ASC",
       "SELECT a FROM t WHERE (GREATER a 1) GROUP BY a, b HAVING (GREATER count 2) ORDER BY a DESC, b"},
      {"SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3 INTERSECT SELECT 4 UNION SELECT 5",
       "SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3 INTERSECT SELECT 4 UNION SELECT 5"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.x = b.x, c NATURAL JOIN d USING (k, l)",
       "SELECT * FROM a, <left|outer> b ON (EQUAL (DOT a x) (DOT b x)), <inner> c, <natural> d USING(k, l)"},
      {"SELECT * FROM (SELECT 1) AS s JOIN (a CROSS JOIN b)",
       "SELECT * FROM {SELECT 1} AS s, <inner> {SELECT * FROM a, <inner|cross> b}"},
      // Non-reserved keywords serve as names.
      {"SELECT key, desc, end, plan FROM replace WHERE match = like",
       "SELECT key, desc, end, plan FROM replace WHERE (EQUAL match like)"},
      // Join words are names wherever no join is possible.
      {"SELECT left, natural.x FROM cross", "SELECT left, (DOT natural x) FROM cross"},
  };
  for (const Grouping &c : cases) EXPECT_EQ(selectTree(c.expr), c.tree) << c.expr;
}

// ---- Errors -------------------------------------------------------------------------

struct Failure {
  // One statement with the result expected of it. The struct also serves statements that succeed,
  // with KAVREL_DONE and an empty message.
  const char *sql;
  int rc;
  const char *message;
};

// Wraps the number 1 in depth pairs of parentheses: nested(2) is "SELECT ((1))".
std::string nested(int depth) {
  return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')');
}

// Builds a call of f with the given number of arguments: call(3) is "SELECT f(1,1,1)" and call(0)
// is "SELECT f()".
std::string call(int arguments) {
  std::string sql = "SELECT f(";
  // The comma goes before every argument but the first, so none is left hanging at the end.
  for (int i = 0; i < arguments; i++) sql += i ? ",1" : "1";
  return sql + ")";
}

// Two kinds of refusal appear here. Text the tokenizer cannot read gives "unrecognized token", and
// a valid token in the wrong place gives "near ... syntax error".
TEST_F(ParserTest, ErrorsAreReportedWithTheirMessage) {
  // When the text ends too early the message names the last token read, not the missing one.
  // "SELECT (1" complains near "1", and "DROP TABLE" near "TABLE".
  const Failure cases[] = {
      {"SELECT * FROM", KAVREL_ERROR, "near \"FROM\": syntax error"},
      // The supplied SEMICOLON carries the last token read, white space included.
      {"SELECT * FROM  ", KAVREL_ERROR, "near \"  \": syntax error"},
      {"CREATE TABLE select(a)", KAVREL_ERROR, "near \"select\": syntax error"},
      {"SELECT 1 2", KAVREL_ERROR, "near \"2\": syntax error"},
      {"SELECT * FROM order", KAVREL_ERROR, "near \"order\": syntax error"},
      {"SELECT a FROM t GROUP a", KAVREL_ERROR, "near \"a\": syntax error"},
      {"SELECT (1", KAVREL_ERROR, "near \"1\": syntax error"},
      {"DROP TABLE", KAVREL_ERROR, "near \"TABLE\": syntax error"},
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1;", KAVREL_ERROR, "near \";\": syntax error"},
      {"SELECT 1 !", KAVREL_ERROR, "unrecognized token: \"!\""},
      {"SELECT a!b", KAVREL_ERROR, "unrecognized token: \"!b\""},
      {"SELECT 'abc", KAVREL_ERROR, "unrecognized token: \"'abc\""},
      {"SELECT 12ab", KAVREL_ERROR, "unrecognized token: \"12ab\""},
      {"SELECT #1", KAVREL_ERROR, "near \"#1\": syntax error"},
  };
  for (const Failure &c : cases) {
    Outcome out = run(c.sql);
    EXPECT_EQ(out.message, c.message) << c.sql;
    EXPECT_EQ(out.rc, c.rc) << c.sql;
    // At least one rather than exactly one: the test fixes the message and the code, not how many
    // errors were counted.
    EXPECT_GE(out.errors, 1) << c.sql;
    // A failed compilation must not leave a program in parse_ that a caller could take for a
    // usable one.
    EXPECT_EQ(parse_.program, nullptr) << c.sql;
  }
}

// An open parenthesis stays on the parser stack until its partner arrives, so nesting uses the
// stack up step by step. Testing both 93 and 94 fixes the limit exactly; a change of the stack
// size or of the symbols kept per level would move it.
TEST_F(ParserTest, StackHoldsNinetyThreeNestedParentheses) {
  // The usual SELECT refusal shows that the whole text was parsed with no overflow.
  EXPECT_EQ(run(nested(93)).message, "SELECT is not supported yet");
  // One level more overflows, and this is reported as an ordinary KAVREL_ERROR, not as lack of
  // memory.
  Outcome out = run(nested(94));
  EXPECT_EQ(out.message, "parser stack overflow");
  EXPECT_EQ(out.rc, KAVREL_ERROR);
  // Deeper nesting stops at the same point and frees the whole stack.
  EXPECT_EQ(run(nested(500)).message, "parser stack overflow");
}

// Checks both sides of the limit: 100 arguments parse and 101 are refused.
TEST_F(ParserTest, FunctionTakesAtMostOneHundredArguments) {
  EXPECT_EQ(run(call(100)).message, "SELECT is not supported yet");
  Outcome out = run(call(101));
  // The message names the function as it was written in the SQL, here f.
  EXPECT_EQ(out.message, "too many arguments on function f");
  EXPECT_EQ(out.rc, KAVREL_ERROR);
}

TEST_F(ParserTest, TextLongerThanTheLimitIsTooBig) {
  // Lowers the limit on the connection itself, so it also holds for the later run in this test.
  kavrel3_limit(db_, KAVREL_LIMIT_SQL_LENGTH, 10);
  // The text has 17 characters, 7 up to the number and 10 digits, which is above the limit of 10.
  Outcome out = run("SELECT 1234567890");
  EXPECT_EQ(out.rc, KAVREL_TOOBIG);
  // The expected text is the standard one for the code, in contrast to the interrupt test, where
  // the driver supplies its own.
  EXPECT_EQ(out.message, kavrel3ErrStr(KAVREL_TOOBIG));
  EXPECT_EQ(out.errors, 1);
  // Eight characters fit under the limit of 10. The refusal of the longer text has left nothing
  // behind that stops the next compilation.
  EXPECT_EQ(run("SELECT 1").message, "SELECT is not supported yet");
}

TEST_F(ParserTest, InterruptStopsAtWhiteSpace) {
  // The flag survives only while another statement is active.
  db_->activeStatementCount = 1;
  // Set before the parse begins, so the first check finds it. The blank after SELECT is the white
  // space the test name speaks of.
  db_->interrupted = 1;
  Outcome out = run("SELECT 1");
  EXPECT_EQ(out.rc, KAVREL_INTERRUPT);
  // The driver's own message wins over the code's standard text.
  EXPECT_EQ(out.message, "interrupt");
  EXPECT_EQ(out.errors, 1);
  // With no statement active any more, the next compilation clears the flag by itself and runs to
  // its normal end, as the two checks below show.
  db_->activeStatementCount = 0;
  EXPECT_EQ(run("SELECT 1").message, "SELECT is not supported yet");
  // Nothing in the test resets the flag by hand; the run just above did it.
  EXPECT_EQ(db_->interrupted, 0);
}

// Having nothing to compile is not an error. Blanks, comments and lone semicolons give KAVREL_OK
// instead of KAVREL_DONE, no message and no program, and a caller can tell the two outcomes apart
// by that code.
TEST_F(ParserTest, TextWithoutStatementsCompilesToNothing) {
  for (const char *sql : {"", "   ", ";", " ; ;", "-- only a note", "/* c */"}) {
    Outcome out = run(sql);
    EXPECT_EQ(out.errors, 0) << sql;
    EXPECT_EQ(out.rc, KAVREL_OK) << sql;
    EXPECT_EQ(out.message, "") << sql;
    EXPECT_EQ(parse_.program, nullptr) << sql;
  }
}

// ---- Statements the grammar accepts -------------------------------------------------

TEST_F(ParserTest, StatementsReachTheirCoder) {
  // A "not supported yet" message proves that the grammar took the whole statement, since a syntax
  // error would read "near ...". The same goes for messages such as "no such view: v", which come
  // from looking a name up. DROP TABLE IF EXISTS is the one row that succeeds, because a missing
  // table is allowed there.
  const Failure cases[] = {
      // The schema statements get as far as their nested writes of the master
      // table, or as their first refusal.
      {"CREATE TABLE key(desc, end, plan)", KAVREL_ERROR, "UPDATE is not supported yet"},
      {"CREATE TABLE t(a VARCHAR(10), b DECIMAL(10, -2), c UNSIGNED BIG INT, d 'x' \"y\"(+1))", KAVREL_ERROR,
       "UPDATE is not supported yet"},
      {"CREATE TEMP TABLE IF NOT EXISTS temp.t(a INTEGER PRIMARY KEY ASC ON CONFLICT REPLACE AUTOINCREMENT "
       "NOT NULL DEFAULT -1 UNIQUE CHECK(a > 0) COLLATE nocase REFERENCES p(x) ON DELETE CASCADE "
       "ON UPDATE SET NULL MATCH full DEFERRABLE INITIALLY DEFERRED, b DEFAULT (1 + 2) CONSTRAINT c NULL, "
       "UNIQUE(a, b), UNIQUE(b) ON CONFLICT IGNORE CHECK(b) FOREIGN KEY(b) REFERENCES p NOT DEFERRABLE)",
       KAVREL_ERROR, "INSERT is not supported yet"},
      {"CREATE TABLE t AS SELECT 1", KAVREL_ERROR, "CREATE TABLE is not supported yet"},
      {"CREATE VIEW IF NOT EXISTS v AS SELECT 1", KAVREL_ERROR, "CREATE VIEW is not supported yet"},
      {"CREATE UNIQUE INDEX i ON t(a COLLATE binary DESC, b)", KAVREL_ERROR, "no such table: t"},
      {"DROP TABLE IF EXISTS main.t", KAVREL_DONE, ""},
      {"DROP VIEW v", KAVREL_ERROR, "no such view: v"},
      {"DROP INDEX i", KAVREL_ERROR, "no such index: i"},
      {"REINDEX d.i", KAVREL_ERROR, "unknown database d"},
      {"INSERT OR IGNORE INTO t(a, b) VALUES(1, 2)", KAVREL_ERROR, "INSERT is not supported yet"},
      {"REPLACE INTO t SELECT * FROM u", KAVREL_ERROR, "INSERT is not supported yet"},
      {"INSERT INTO t DEFAULT VALUES", KAVREL_ERROR, "INSERT is not supported yet"},
      {"UPDATE OR ROLLBACK t SET a = 1, b = b + 1 WHERE c", KAVREL_ERROR, "UPDATE is not supported yet"},
      {"DELETE FROM t WHERE a IN (1)", KAVREL_ERROR, "DELETE is not supported yet"},
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; UPDATE t SET a = 1; INSERT INTO u VALUES(new.a); "
       "INSERT INTO u SELECT 1; DELETE FROM u WHERE x = RAISE(ABORT, 'no'); END",
       KAVREL_ERROR, "CREATE TRIGGER is not supported yet"},
      {"CREATE TEMP TRIGGER IF NOT EXISTS r INSTEAD OF UPDATE OF a, b ON v FOR EACH ROW WHEN new.a > 0 "
       "BEGIN SELECT RAISE(IGNORE); END",
       KAVREL_ERROR, "CREATE TRIGGER is not supported yet"},
      {"CREATE TRIGGER r DELETE ON t BEGIN END", KAVREL_ERROR, "CREATE TRIGGER is not supported yet"},
      {"DROP TRIGGER IF EXISTS r", KAVREL_ERROR, "DROP TRIGGER is not supported yet"},
      {"PRAGMA cache_size = -100", KAVREL_ERROR, "PRAGMA is not supported yet"},
      {"PRAGMA main.table_info(t)", KAVREL_ERROR, "PRAGMA is not supported yet"},
      {"PRAGMA foreign_keys = ON", KAVREL_ERROR, "PRAGMA is not supported yet"},
      {"ATTACH DATABASE 'f.db' AS aux KEY 'k'", KAVREL_ERROR, "ATTACH is not supported yet"},
      {"DETACH aux", KAVREL_ERROR, "DETACH is not supported yet"},
      {"VACUUM main", KAVREL_ERROR, "VACUUM is not supported yet"},
      {"ANALYZE main.t", KAVREL_ERROR, "ANALYZE is not supported yet"},
      {"ALTER TABLE t RENAME TO u", KAVREL_ERROR, "ALTER TABLE is not supported yet"},
      {"ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'x'", KAVREL_ERROR, "ALTER TABLE is not supported yet"},
      {"CREATE VIRTUAL TABLE t USING fts3", KAVREL_ERROR, "CREATE VIRTUAL TABLE is not supported yet"},
      {"EXPLAIN QUERY PLAN SELECT 1", KAVREL_ERROR, "SELECT is not supported yet"},
  };
  for (const Failure &c : cases) {
    // Only message and code are compared. The statements share one connection and run in the order
    // of the table.
    Outcome out = run(c.sql);
    EXPECT_EQ(out.message, c.message) << c.sql;
    EXPECT_EQ(out.rc, c.rc) << c.sql;
  }
}

// Checks the raw text captured for each argument of a virtual table. Quotes, inner blanks and
// keywords are kept as written, and commas inside parentheses do not split an argument.
TEST_F(ParserTest, ModuleArgumentsAreTheTextBetweenCommas) {
  struct Case {
    const char *sql;
    // The expected arguments in source order; an empty list means that the hook was not called.
    std::vector<std::string> arguments;
  };
  // Inside parentheses the wildcard also takes another opening parenthesis as a plain token, so a
  // group ends at the first closing one. In the second row "(1, (2)" is therefore complete, the
  // next comma starts a new argument, and ";" becomes that argument without ending the statement.
  // "m()" and plain "m" both give no arguments.
  const Case cases[] = {
      {"CREATE VIRTUAL TABLE t USING m(a b (c, d), e)", {"a b (c, d)", "e"}},
      {"CREATE VIRTUAL TABLE t USING m(x INTEGER, 'it''s' select (1, (2), ;)", {"x INTEGER", "'it''s' select (1, (2)", ";"}},
      // Keywords that fall back to IDENT reach the wildcard all the same.
      {"CREATE VIRTUAL TABLE t USING m(key desc, end (replace))", {"key desc", "end (replace)"}},
      {"CREATE VIRTUAL TABLE t USING m()", {}},
      {"CREATE VIRTUAL TABLE t USING m", {}},
  };
  for (const Case &c : cases) {
    // run() empties and refills moduleArgs_, so it has to come before the comparison of the
    // arguments below.
    EXPECT_EQ(run(c.sql).message, "CREATE VIRTUAL TABLE is not supported yet") << c.sql;
    EXPECT_EQ(moduleArgs_, c.arguments) << c.sql;
  }
}

// ---- Transactions and the tail ------------------------------------------------------

struct Op {
  // One instruction cut down to the parts these tests compare; its other operands are left out.
  int opcode;
  int p1;
  int p2;
};

// Copies the instructions from address 0 up to the current end of the program. A null program
// gives an empty list, so a failed compilation shows as a mismatch and not as a crash.
std::vector<Op> programOf(Vdbe *v) {
  std::vector<Op> ops;
  for (int addr = 0; v; addr++) {
    VdbeOp *op = kavrel3VdbeGetOp(v, addr);
    // Stops at the first address that has not been coded yet, whether or not the lookup returned
    // something for it.
    if (!op || addr >= kavrel3VdbeCurrentAddr(v)) break;
    ops.push_back({op->opcode, op->p1, op->p2});
  }
  return ops;
}

// Needed so that gtest can compare whole vectors of Op with EXPECT_EQ.
bool operator==(const Op &a, const Op &b) { return a.opcode == b.opcode && a.p1 == b.p1 && a.p2 == b.p2; }
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Op. A
// mismatch then prints as AutoCommit-style names with operands instead of raw bytes.
void PrintTo(const Op &op, std::ostream *os) {
  *os << kavrel3OpcodeName(op.opcode) << "(" << op.p1 << ", " << op.p2 << ")";
}

// Checks the exact code of the transaction statements, from the leading OP_Trace to the closing
// OP_Halt.
TEST_F(ParserTest, TransactionStatementsCompile) {
  struct Case {
    const char *sql;
    std::vector<Op> program;
  };
  // The first operand of OP_AutoCommit is the new mode, 0 for BEGIN and 1 for the ending
  // statements, and the second is 1 only for ROLLBACK. IMMEDIATE and EXCLUSIVE add one
  // OP_Transaction for each database, with 1 or 2 as second operand. A transaction name such as t1
  // leaves no trace, and EXPLAIN does not change the code.
  const Case cases[] = {
      {"BEGIN", {{OP_Trace, 0, 0}, {OP_AutoCommit, 0, 0}, {OP_Halt, 0, 0}}},
      {"BEGIN DEFERRED TRANSACTION", {{OP_Trace, 0, 0}, {OP_AutoCommit, 0, 0}, {OP_Halt, 0, 0}}},
      {"BEGIN IMMEDIATE",
       {{OP_Trace, 0, 0}, {OP_Transaction, 0, 1}, {OP_Transaction, 1, 1}, {OP_AutoCommit, 0, 0}, {OP_Halt, 0, 0}}},
      {"BEGIN EXCLUSIVE TRANSACTION t1",
       {{OP_Trace, 0, 0}, {OP_Transaction, 0, 2}, {OP_Transaction, 1, 2}, {OP_AutoCommit, 0, 0}, {OP_Halt, 0, 0}}},
      {"COMMIT", {{OP_Trace, 0, 0}, {OP_AutoCommit, 1, 0}, {OP_Halt, 0, 0}}},
      {"END TRANSACTION", {{OP_Trace, 0, 0}, {OP_AutoCommit, 1, 0}, {OP_Halt, 0, 0}}},
      {"ROLLBACK", {{OP_Trace, 0, 0}, {OP_AutoCommit, 1, 1}, {OP_Halt, 0, 0}}},
      {"EXPLAIN ROLLBACK TRANSACTION", {{OP_Trace, 0, 0}, {OP_AutoCommit, 1, 1}, {OP_Halt, 0, 0}}},
  };
  // The expected programs list databases 0 and 1 by hand, so any other count would make the
  // IMMEDIATE and EXCLUSIVE rows fail for a reason unrelated to the grammar.
  ASSERT_EQ(db_->dbCount, 2);
  for (const Case &c : cases) {
    Outcome out = run(c.sql);
    EXPECT_EQ(out.errors, 0) << c.sql << ": " << out.message;
    EXPECT_EQ(out.rc, KAVREL_DONE) << c.sql;
    EXPECT_EQ(programOf(parse_.program), c.program) << c.sql;
  }
}

// Runs the compiled programs and follows the connection's autocommit flag. The steps depend on
// each other: each one starts in the state its predecessor left, so their order matters.
TEST_F(ParserTest, TransactionProgramsSwitchAutoCommit) {
  const struct {
    const char *sql;
    // The result of running the program, not of compiling it.
    int rc;
    const char *error;
    // The flag expected after the step. A step that fails leaves it as it was: the second BEGIN
    // finds 0 and leaves 0.
    int autoCommit;
  } steps[] = {
      {"BEGIN", KAVREL_DONE, "", 0},
      {"BEGIN EXCLUSIVE", KAVREL_ERROR, "cannot start a transaction within a transaction", 0},
      {"COMMIT", KAVREL_DONE, "", 1},
      {"COMMIT", KAVREL_ERROR, "cannot commit - no transaction is active", 1},
      {"BEGIN IMMEDIATE", KAVREL_DONE, "", 0},
      {"ROLLBACK", KAVREL_DONE, "", 1},
      {"ROLLBACK", KAVREL_ERROR, "cannot rollback - no transaction is active", 1},
      {"BEGIN EXCLUSIVE", KAVREL_DONE, "", 0},
      {"END", KAVREL_DONE, "", 1},
  };
  // The first step expects to open a transaction, so none may be open at the start.
  ASSERT_EQ(db_->autoCommit, 1);
  for (const auto &s : steps) {
    Outcome out = run(s.sql);
    // Even the steps that fail must compile. Whether a transaction is open is checked only when
    // the program runs, and without a program the lines below would use a null pointer.
    ASSERT_EQ(out.rc, KAVREL_DONE) << s.sql << ": " << out.message;
    Vdbe *v = parse_.program;
    // Takes the program away from parse_. It is finalized by hand below, and the next run() resets
    // parse_, which would otherwise release it a second time.
    parse_.program = nullptr;
    // The program goes straight to the executor, so the test itself places it at its first
    // instruction.
    v->pc = 0;
    // Counts the program as active by hand, since no stepping function does it here. The check
    // after the loop expects the count to be back at 0.
    db_->activeStatementCount++;
    EXPECT_EQ(kavrel3VdbeExec(v), s.rc) << s.sql;
    // Read before the finalize below, which releases the program together with its message.
    EXPECT_EQ(std::string(v->errorMessage ? v->errorMessage : ""), s.error) << s.sql;
    kavrel3VdbeFinalize(v);
    EXPECT_EQ(db_->autoCommit, s.autoCommit) << s.sql;
  }
  // Each increment in the loop must have been matched by the end of its program, after the failed
  // steps too.
  EXPECT_EQ(db_->activeStatementCount, 0);
}

// The prefix leaves its mark in parse_.explainMode: 0 without it, 1 for EXPLAIN and 2 for EXPLAIN
// QUERY PLAN. In all three cases the statement itself still compiles to a program.
TEST_F(ParserTest, ExplainPrefixSetsTheMode) {
  const struct {
    const char *sql;
    int mode;
  } cases[] = {{"COMMIT", 0}, {"EXPLAIN COMMIT", 1}, {"EXPLAIN QUERY PLAN COMMIT", 2}};
  for (const auto &c : cases) {
    EXPECT_EQ(run(c.sql).rc, KAVREL_DONE) << c.sql;
    EXPECT_EQ(parse_.explainMode, c.mode) << c.sql;
  }
}

TEST_F(ParserTest, CompilationStopsAfterTheFirstStatement) {
  // The tail starts right after the semicolon, so the blank before COMMIT belongs to it.
  Outcome out = run("BEGIN; COMMIT");
  EXPECT_EQ(out.errors, 0);
  EXPECT_EQ(out.rc, KAVREL_DONE);
  EXPECT_EQ(out.tail, " COMMIT");
  // Index 1 is the first instruction after OP_Trace. An operand of 0 shows that BEGIN was compiled
  // and not the COMMIT behind it.
  EXPECT_EQ(programOf(parse_.program)[1], (Op{OP_AutoCommit, 0, 0}));

  // Without a semicolon the tail is the end of the text.
  EXPECT_EQ(run("COMMIT  ").tail, "");
  // Empty statements before the first one are skipped.
  EXPECT_EQ(run(";; ROLLBACK; BEGIN").tail, " BEGIN");
  // An error in the second statement is never seen.
  EXPECT_EQ(run("END; SELEC").errors, 0);
}

// ---- Nested compilation -------------------------------------------------------------

TEST_F(ParserTest, NestedParseCodesIntoTheSameProgram) {
  // The name token and the SQL text are set to recognizable values, so the checks below can tell
  // whether the nested parse put them back.
  parse_.nameToken = tok("outer");
  const char *outerSql = "OUTER TEXT";
  parse_.sqlText = outerSql;
  // Creates the outer program first, as an outer statement would have done by the time it compiles
  // SQL of its own.
  ASSERT_NE(kavrel3GetVdbe(&parse_), nullptr);
  // The text is built from a format string, and the result is compiled into the program of parse_
  // instead of a new one.
  kavrel3NestedParse(&parse_, "%s", "COMMIT");
  EXPECT_EQ(parse_.errorCount, 0) << message(parse_);
  // The depth is raised only for the length of the nested call and must be back at 0 afterwards.
  EXPECT_EQ(parse_.nestingDepth, 0);
  // The per-parse tail comes back as it was.
  EXPECT_EQ(parse_.sqlText, outerSql);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(parse_.nameToken.text), parse_.nameToken.length), "outer");
  std::vector<Op> ops = programOf(parse_.program);
  // OP_Trace and OP_AutoCommit, but no OP_Halt: closing the program is left to the outer
  // statement.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1], (Op{OP_AutoCommit, 1, 0}));

  // Registers are readable in generated SQL only.
  kavrel3NestedParse(&parse_, "SELECT #%d + 1", 7);
  // This test never calls run(), so the list was not cleared in between. The one entry is from
  // this SELECT, as COMMIT adds none.
  ASSERT_EQ(selects_.size(), 1u);
  // The printer's raw output, with the empty FROM that selectTree would have removed. The 7 from
  // the format arguments shows up as register #7.
  EXPECT_EQ(selects_[0], "SELECT (PLUS #7 1) FROM ");
  // The nested statement is pending until the outer one finishes.
  kavrel3FinishCoding(&parse_);
  EXPECT_EQ(message(parse_), "SELECT is not supported yet");
}

TEST_F(ParserTest, NestedParseErrorStaysWithTheOuterStatement) {
  // The misspelt word is not a keyword, so the parser refuses the very first token of the
  // generated text "SELEC 1".
  kavrel3NestedParse(&parse_, "SELEC %d", 1);
  // The nested error is counted in the outer parse, so the outer statement fails with it.
  EXPECT_EQ(parse_.errorCount, 1);
  EXPECT_EQ(message(parse_), "near \"SELEC\": syntax error");
  // After an error nothing more is compiled.
  kavrel3NestedParse(&parse_, "COMMIT");
  // COMMIT would have created a program if it had been compiled, so a null pointer shows that the
  // call returned early.
  EXPECT_EQ(parse_.program, nullptr);
  // The first message stays; the skipped call neither replaced nor extended it.
  EXPECT_EQ(message(parse_), "near \"SELEC\": syntax error");
}

// ---- Prefixes and allocation failures -----------------------------------------------

const char *const kCorpus[] = {
    "SELECT DISTINCT a, t.*, count(*) AS n FROM main.t AS x LEFT JOIN (SELECT b FROM u) y ON x.a = y.b "
    "WHERE a BETWEEN 1 AND 2 OR b NOT LIKE 'x%' ESCAPE '\\' GROUP BY 1 HAVING n > 1 ORDER BY 2 DESC LIMIT 3, 4",
    "SELECT CASE WHEN a IS NULL THEN -1 ELSE CAST(a AS TEXT) END, x'ABCD', ?1, :name, $v, @w "
    "FROM t WHERE a IN (SELECT 1 UNION SELECT 2) AND EXISTS (SELECT * FROM u) AND c IN d.t",
    "CREATE TEMP TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY AUTOINCREMENT, b TEXT NOT NULL DEFAULT 'x' "
    "COLLATE nocase, c REFERENCES p(x) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, UNIQUE(b, c), "
    "CHECK(a > 0), FOREIGN KEY(c) REFERENCES p(y))",
    "CREATE TABLE t AS SELECT * FROM u",
    "CREATE VIEW v AS SELECT a FROM t",
    "CREATE UNIQUE INDEX IF NOT EXISTS i ON t(a COLLATE binary DESC, b)",
    "DROP TABLE IF EXISTS t",
    "INSERT OR REPLACE INTO t(a, b) VALUES(1, 'two')",
    "INSERT INTO t SELECT * FROM u",
    "INSERT INTO t DEFAULT VALUES",
    "UPDATE OR FAIL t SET a = a + 1, b = NULL WHERE rowid = 5",
    "DELETE FROM t WHERE a = 1",
    "CREATE TRIGGER r BEFORE UPDATE OF a ON t FOR EACH ROW WHEN new.a > 1 BEGIN "
    "INSERT INTO log VALUES(new.a); UPDATE u SET x = 1; DELETE FROM u; SELECT RAISE(FAIL, 'x'); END",
    "DROP TRIGGER r",
    "PRAGMA main.cache_size = -200",
    "ATTACH 'file.db' AS aux",
    "DETACH DATABASE aux",
    "ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 0",
    "CREATE VIRTUAL TABLE v USING fts3(content, tokenize simple (x, y))",
    "BEGIN IMMEDIATE; COMMIT",
    "EXPLAIN SELECT 1",
    "VACUUM",
    "REINDEX",
    "ANALYZE",
};

// Cuts every statement of the corpus at each length, so the text ends in the middle of words,
// strings, numbers and clauses. Each cut must give either a clean result or an error with a
// message, and must return all memory.
TEST_F(ParserTest, EveryPrefixParsesOrFailsWithAMessage) {
  // The first schema statement loads the schemas and the first temp table
  // opens the temp database; both stay.
  ASSERT_EQ(kavrel3OpenTempDatabase(&parse_), 0);
  // Done ahead of the loop, because memory that stays allocated for the schemas would make the
  // first prefix that loads them look like a leak.
  ASSERT_EQ(kavrel3ReadSchema(&parse_), KAVREL_OK);
  for (const char *statement : kCorpus) {
    const std::string text = statement;
    // Runs from the empty text up to and including the full statement, hence <= and not <.
    for (size_t n = 0; n <= text.size(); n++) {
      const std::string prefix = text.substr(0, n);
      // Measured while parse_ holds no program, as the end of the previous round has reset it.
      long long before = kavrel3_memory_used();
      Outcome out = run(prefix);
      if (out.errors > 0) {
        EXPECT_FALSE(out.message.empty()) << prefix;
        // An error count without an error code would leave a caller that looks only at the code
        // unaware of the failure.
        EXPECT_NE(out.rc, KAVREL_OK) << prefix;
      } else {
        // A prefix without a statement gives KAVREL_OK, and one that already is a whole statement,
        // such as "BEGIN IMMEDIATE", gives KAVREL_DONE.
        EXPECT_TRUE(out.rc == KAVREL_OK || out.rc == KAVREL_DONE) << prefix;
      }
      // run() leaves the program in parse_, so it has to be released before the memory is
      // compared.
      resetParse();
      EXPECT_EQ(kavrel3_memory_used(), before) << prefix;
    }
  }
}

// Repeats each corpus statement while the harness makes allocations fail. A run must either report
// lack of memory or end just as it does without failures.
TEST_F(ParserTest, AllocationFailuresReportNoMemoryAndLeakNothing) {
  for (const char *statement : kCorpus) {
    // The message of an undisturbed run, used as the yardstick for the runs below. For most
    // statements it is a refusal, which is as good for comparing as success.
    const std::string expected = run(statement).message;
    resetParse();
    OomReport report = kavrelRunWithOom([&] {
      // Begins with a clean parse_, whatever state an earlier run ended in.
      resetParse();
      char *msg = nullptr;
      kavrel3RunParser(&parse_, statement, &msg);
      const std::string got = msg ? msg : "";
      kavrel3_free(msg);
      // Two signs are needed. A failure inside the compilation may show as the connection's flag,
      // while a parser that cannot be allocated gives KAVREL_NOMEM without a message. Both are
      // read before the next two lines wipe them.
      const bool failed = db_->mallocFailed || parse_.resultCode == KAVREL_NOMEM;
      // Left set, the flag would carry this failure over into the next run.
      db_->mallocFailed = 0;
      // Releases the program inside the lambda, so that the run has given back what it took when
      // control returns to the harness.
      resetParse();
      if (failed) return KAVREL_NOMEM;
      // Reached when no failure was reported. If an allocation did fail unnoticed and changed the
      // outcome, the message differs here.
      EXPECT_EQ(got, expected) << statement;
      return KAVREL_OK;
    });
    // Guards against an empty test: a statement that allocated nothing would never have had a
    // failure to handle.
    EXPECT_GT(report.allocations, 0) << statement;
  }
}

}  // namespace
