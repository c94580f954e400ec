// Parse-tree builders, copies and deletes: parameter numbering, join
// keywords, spans and collations, heights, FROM lists, independent copies,
// out-of-memory clean-up and the long chains that must not exhaust the stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/codegen_testutil.h"
#include "codegen/tree.h"
#include "codegen/treeprint.h"
#include "tests/support/oom_harness.h"
#include "util/printf.h"

namespace {

// Declared ahead because the fixture names it in the signature of literalTree. The body of
// literalTree has to stay below the full definition, since it reads the fields.
struct ValueCase;

// Nodes are made through parse_, so the depth limit and error reporting apply to them; db_ is
// passed to the builders that take only a connection. Ownership follows the tree: once a node is
// handed to a builder, a test deletes only the root.
class Tree : public ParseTest {
 protected:
  // A leaf over text that outlives the test (a literal).
  Expr *leaf(int op, const char *z) {
    // The node stores the Token itself, so t may go out of scope here, but the characters stay
    // where z points and have to live until the node is deleted.
    Token t = tok(z);
    return kavrel3PExpr(&parse_, op, nullptr, nullptr, &t);
  }
  Expr *literalTree(const ValueCase &c);
};

// ---- Parameters ----------------------------------------------------------------

struct VarCase {
  const char *name;
  std::vector<const char *> spellings;
  int limit;                    // variable-number limit, 0 for the default
  // Holds one entry per spelling. A refused ?N leaves 0 in its node, but a bare or new named
  // parameter past the limit is still numbered: with a limit of 3, the fourth ? gets 4 together
  // with the error.
  std::vector<int> numbers;     // expected cursor of each node
  const char *error;            // expected message, or null
};

// A bare ? takes one more than the highest number used so far, so ?, ?5, ? give 1, 5, 6. A name
// seen before gets its old number back, compared with case and prefix included: :x, $x, @x, $x
// give 1, 2, 3, 2.
const VarCase kVarCases[] = {
    {"bare and numbered", {"?", "?5", "?"}, 0, {1, 5, 6}, nullptr},
    {"named reuse", {":a", ":b", ":a"}, 0, {1, 2, 1}, nullptr},
    {"case differs", {":A", ":a"}, 0, {1, 2}, nullptr},
    {"prefix is part of the name", {":x", "$x", "@x", "$x"}, 0, {1, 2, 3, 2}, nullptr},
    {"numbered then bare", {"?3", "?"}, 0, {3, 4}, nullptr},
    {"zero", {"?0"}, 0, {0}, "variable number must be between ?1 and ?999"},
    {"past the limit", {"?1000"}, 0, {0}, "variable number must be between ?1 and ?999"},
    {"huge digits", {"?99999999999999999999999"}, 0, {0}, "variable number must be between ?1 and ?999"},
    {"at the limit", {"?999"}, 0, {999}, nullptr},
    {"lowered limit", {"?", "?", "?", "?"}, 3, {1, 2, 3, 4}, "too many SQL variables"},
    {"lowered limit, named", {":a", ":b", ":c", ":a", ":d"}, 3, {1, 2, 3, 1, 4}, "too many SQL variables"},
    {"lowered limit, numbered", {"?4"}, 3, {0}, "variable number must be between ?1 and ?3"},
};

TEST_F(Tree, ParametersAreNumbered) {
  for (const VarCase &c : kVarCases) {
    SCOPED_TRACE(c.name);
    resetParse();
    // The limit sits on the connection, not in the parse context, so its old value is saved here
    // and put back once the nodes of this case are numbered.
    const int saved = db_->limits[KAVREL_LIMIT_VARIABLE_NUMBER];
    if (c.limit) db_->limits[KAVREL_LIMIT_VARIABLE_NUMBER] = c.limit;
    std::vector<Expr *> nodes;
    for (const char *z : c.spellings) {
      Expr *e = leaf(TK_VARIABLE, z);
      ASSERT_NE(e, nullptr);
      // Building the node does not number it. Numbering is a separate call, and it depends on the
      // parameters already seen in parse_, so the spellings have to be handled in order.
      kavrel3ExprAssignVarNumber(&parse_, e);
      nodes.push_back(e);
    }
    db_->limits[KAVREL_LIMIT_VARIABLE_NUMBER] = saved;
    ASSERT_EQ(nodes.size(), c.numbers.size());
    for (size_t i = 0; i < nodes.size(); i++) EXPECT_EQ(nodes[i]->cursor, c.numbers[i]) << "parameter " << i;
    if (c.error) {
      EXPECT_EQ(message(parse_), c.error);
      // Each failing case contains exactly one refused parameter, so one report is expected. In
      // the named case with limit 3, for example, the repeated :a is accepted and only :d fails.
      EXPECT_EQ(parse_.errorCount, 1);
      EXPECT_EQ(parse_.resultCode, KAVREL_ERROR);
    } else {
      EXPECT_EQ(parse_.errorCount, 0) << message(parse_);
    }
    for (Expr *e : nodes) kavrel3ExprDelete(e);
  }
}

TEST_F(Tree, ManyNamedParametersKeepTheirNumbers) {
  // Enough names to grow the table of named parameters several times.
  std::vector<std::string> names;
  // The nodes will point into these strings, so the vector is filled completely first and not
  // changed again until the nodes are deleted.
  for (int i = 0; i < 300; i++) names.push_back(":p" + std::to_string(i));
  std::vector<Expr *> nodes;
  // The first round hands out 1 to 300. The second has to find the same names again, so there are
  // 600 nodes in the end while both counters stay at 300, well below the default limit of 999.
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < names.size(); i++) {
      Expr *e = leaf(TK_VARIABLE, names[i].c_str());
      kavrel3ExprAssignVarNumber(&parse_, e);
      EXPECT_EQ(e->cursor, static_cast<int>(i) + 1);
      nodes.push_back(e);
    }
  }
  EXPECT_EQ(parse_.variableCount, 300);
  EXPECT_EQ(parse_.namedVarCount, 300);
  for (Expr *e : nodes) kavrel3ExprDelete(e);
}

// ---- Join keywords -------------------------------------------------------------

struct JoinCase {
  // One to three words, because kavrel3JoinType takes three keywords at most and the test copies
  // them into an array of three tokens.
  std::vector<const char *> words;
  int flags;
  const char *error;
};

// LEFT alone also sets JOIN_OUTER, and CROSS alone also sets JOIN_INNER, while NATURAL adds
// nothing. Each rejected combination falls back to JOIN_INNER, so the caller still gets a usable
// type beside the error. RIGHT and FULL are recognised words with a message of their own; the
// other message repeats the words as they were spelled.
const JoinCase kJoinCases[] = {
    {{"NATURAL", "LEFT", "OUTER"}, JOIN_NATURAL | JOIN_LEFT | JOIN_OUTER, nullptr},
    {{"left"}, JOIN_LEFT | JOIN_OUTER, nullptr},
    {{"Inner"}, JOIN_INNER, nullptr},
    {{"CROSS"}, JOIN_INNER | JOIN_CROSS, nullptr},
    {{"natural"}, JOIN_NATURAL, nullptr},
    {{"INNER", "OUTER"}, JOIN_INNER, "unknown or unsupported join type: INNER OUTER"},
    {{"LEFT", "FOO"}, JOIN_INNER, "unknown or unsupported join type: LEFT FOO"},
    {{"FOO"}, JOIN_INNER, "unknown or unsupported join type: FOO"},
    {{"natural", "lefty", "outer"}, JOIN_INNER, "unknown or unsupported join type: natural lefty outer"},
    {{"RIGHT"}, JOIN_INNER, "RIGHT and FULL OUTER JOINs are not currently supported"},
    {{"FULL"}, JOIN_INNER, "RIGHT and FULL OUTER JOINs are not currently supported"},
    {{"natural", "full", "outer"}, JOIN_INNER, "RIGHT and FULL OUTER JOINs are not currently supported"},
};

TEST_F(Tree, JoinKeywords) {
  for (const JoinCase &c : kJoinCases) {
    std::string all;
    for (const char *w : c.words) all += std::string(w) + " ";
    SCOPED_TRACE(all);
    resetParse();
    Token t[3] = {};
    for (size_t i = 0; i < c.words.size(); i++) t[i] = tok(c.words[i]);
    // A missing second or third keyword is passed as a null pointer, not as an empty token.
    const int flags = kavrel3JoinType(&parse_, &t[0], c.words.size() > 1 ? &t[1] : nullptr,
                                      c.words.size() > 2 ? &t[2] : nullptr);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(message(parse_), c.error ? c.error : "");
  }
}

// ---- Result-list length ----------------------------------------------------------

TEST_F(Tree, ResultListLengthIsCheckedAgainstTheColumnLimit) {
  ExprList *list = nullptr;
  // Appending does not look at the column limit. That is left to kavrel3ExprListCheckLength, so
  // the list can be built past the limit and is still a valid list to delete.
  for (int i = 0; i < 2000; i++) list = kavrel3ExprListAppend(&parse_, list, leaf(TK_INTEGER, "1"), nullptr);
  ASSERT_NE(list, nullptr);
  kavrel3ExprListCheckLength(&parse_, list, "result set");
  EXPECT_EQ(parse_.errorCount, 0);
  // The limit is inclusive: 2000 entries passed above, and this entry, number 2001, is the first
  // to be reported.
  list = kavrel3ExprListAppend(&parse_, list, leaf(TK_INTEGER, "1"), nullptr);
  kavrel3ExprListCheckLength(&parse_, list, "result set");
  EXPECT_EQ(message(parse_), "too many columns in result set");
  kavrel3ExprListDelete(list);
}

TEST_F(Tree, ExprListGrowsAndKeepsDequotedNames) {
  Token name = tok("\"Total\"");
  // The list stores its own copy of the name without the quotes, so the token may be dropped
  // afterwards. The first append makes room for 4 entries.
  ExprList *list = kavrel3ExprListAppend(&parse_, nullptr, leaf(TK_INTEGER, "1"), &name);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->capacity, 4);
  EXPECT_STREQ(list->items[0].name, "Total");
  // Neither an expression nor a name: the list is made but nothing added.
  ExprList *empty = kavrel3ExprListAppend(&parse_, nullptr, nullptr, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->count, 0);
  // These four bring the count to 5. The array of 4 is full at the last of them and grows to 2 * 4
  // + 4 = 12.
  for (int i = 0; i < 4; i++) list = kavrel3ExprListAppend(&parse_, list, leaf(TK_INTEGER, "2"), nullptr);
  EXPECT_EQ(list->count, 5);
  EXPECT_EQ(list->capacity, 12);
  kavrel3ExprListDelete(list);
  kavrel3ExprListDelete(empty);
}

// ---- Nodes: spans, collations, heights -------------------------------------------

TEST_F(Tree, SpanCoversTheOperandsUnlessATokenIsOwned) {
  const char *sql = "a + bcd";
  // Both tokens point into the same string, which is what lets a span be one pointer and one
  // length. It runs from the start of a, offset 0, to the end of b, offset 4 + 3, so it covers 7
  // characters.
  Token a{reinterpret_cast<const unsigned char *>(sql), 0, 1};
  Token b{reinterpret_cast<const unsigned char *>(sql + 4), 0, 3};
  Expr *sum = kavrel3PExpr(&parse_, TK_PLUS, kavrel3PExpr(&parse_, TK_IDENT, nullptr, nullptr, &a),
                           kavrel3PExpr(&parse_, TK_IDENT, nullptr, nullptr, &b), nullptr);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(sum->span.text), sum->span.length), "a + bcd");
  // No token was passed for the sum, so it has a span but no text of its own.
  EXPECT_EQ(sum->text.text, nullptr);

  // An owned token is freed with the node: the span must not share it.
  Token owned{};
  kavrel3TokenCopy(db_, &owned, &a);
  ASSERT_TRUE(owned.owned);
  // The node takes over the allocated text, as the equal pointers below show. The local token must
  // therefore not be released separately; deleting copyNode does it, after the last use of the
  // token.
  Expr *copyNode = kavrel3PExpr(&parse_, TK_IDENT, nullptr, nullptr, &owned);
  ASSERT_NE(copyNode, nullptr);
  EXPECT_EQ(copyNode->span.text, nullptr);
  EXPECT_EQ(copyNode->text.text, owned.text);

  // A span reaching an owned token cannot be computed either.
  kavrel3ExprSpan(sum, &a, &owned);
  EXPECT_EQ(sum->span.text, nullptr);
  // The span is computed afresh on each call, so two unowned tokens bring it back after the failed
  // attempt.
  kavrel3ExprSpan(sum, &a, &b);
  EXPECT_EQ(sum->span.length, 7u);
  kavrel3ExprDelete(sum);
  kavrel3ExprDelete(copyNode);
}

TEST_F(Tree, ExplicitCollationIsInheritedAndTheLeftOperandWins) {
  // Made-up addresses are enough, because the test only compares the pointers and never reads a
  // collation through them.
  CollSeq *left = reinterpret_cast<CollSeq *>(0x10);
  CollSeq *right = reinterpret_cast<CollSeq *>(0x20);
  struct Case {
    CollSeq *l, *r, *want;
  } cases[] = {{left, right, left}, {nullptr, right, right}, {left, nullptr, left}, {nullptr, nullptr, nullptr}};
  for (const Case &c : cases) {
    Expr *l = leaf(TK_IDENT, "x");
    Expr *r = leaf(TK_IDENT, "y");
    if (c.l) l->collation = c.l, l->flags |= EP_EXPLICIT_COLLATE;
    if (c.r) r->collation = c.r, r->flags |= EP_EXPLICIT_COLLATE;
    // A column collation that was not given by COLLATE is not inherited.
    if (!c.l) l->collation = reinterpret_cast<CollSeq *>(0x30);
    // In the second case the left operand carries 0x30 without the flag, and the right one's
    // explicit 0x20 is taken. In the fourth, 0x30 is again the only collation present, and the
    // result has none.
    Expr *eq = kavrel3PExpr(&parse_, TK_EQUAL, l, r, nullptr);
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(eq->collation, c.want);
    EXPECT_EQ((eq->flags & EP_EXPLICIT_COLLATE) != 0, c.want != nullptr);
    l->collation = nullptr;
    kavrel3ExprDelete(eq);
  }
}

TEST_F(Tree, AndOfNullSidesYieldsTheOtherSide) {
  EXPECT_EQ(kavrel3ExprAnd(db_, nullptr, nullptr), nullptr);
  Expr *x = leaf(TK_IDENT, "x");
  // With one side null the other comes back as the same pointer and no AND node is made. That is
  // why x can be passed again below; it is given away only when both sides are present.
  EXPECT_EQ(kavrel3ExprAnd(db_, x, nullptr), x);
  EXPECT_EQ(kavrel3ExprAnd(db_, nullptr, x), x);
  Expr *both = kavrel3ExprAnd(db_, x, leaf(TK_IDENT, "y"));
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->op, TK_AND);
  EXPECT_EQ(both->height, 2);
  kavrel3ExprDelete(both);
}

TEST_F(Tree, HeightsCountArgumentsSubqueryClausesAndPriorArms) {
  // f(x, (a + b) + c): the argument list is as tall as its tallest member.
  ExprList *args = kavrel3ExprListAppend(&parse_, nullptr, leaf(TK_IDENT, "x"), nullptr);
  Expr *ab = kavrel3PExpr(&parse_, TK_PLUS, leaf(TK_IDENT, "a"), leaf(TK_IDENT, "b"), nullptr);
  args = kavrel3ExprListAppend(&parse_, args, kavrel3PExpr(&parse_, TK_PLUS, ab, leaf(TK_IDENT, "c"), nullptr),
                               nullptr);
  Token f = tok("f");
  // Leaves have height 1, so a + b is 2, (a + b) + c is 3, and the call stands one above its
  // tallest argument, at 4.
  Expr *call = kavrel3ExprFunction(&parse_, args, &f);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->op, EXPR_FUNCTION);
  EXPECT_EQ(call->height, 4);
  kavrel3ExprDelete(call);

  // (SELECT 1 ... UNION SELECT 2 WHERE x=(y+z)): the WHERE of the left arm
  // (height 3) decides, one more for the node.
  Expr *deep = kavrel3PExpr(&parse_, TK_EQUAL, leaf(TK_IDENT, "x"),
                            kavrel3PExpr(&parse_, TK_PLUS, leaf(TK_IDENT, "y"), leaf(TK_IDENT, "z"), nullptr), nullptr);
  Select *left = kavrel3SelectNew(&parse_, kavrel3ExprListAppend(&parse_, nullptr, leaf(TK_INTEGER, "1"), nullptr),
                                  nullptr, deep, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  Select *right = kavrel3SelectNew(&parse_, kavrel3ExprListAppend(&parse_, nullptr, leaf(TK_INTEGER, "2"), nullptr),
                                   nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  // From here on right owns left. The arms are linked by hand because kavrel3SelectNew has no
  // parameter for a prior arm.
  right->prior = left;
  right->compoundOp = TK_UNION;
  // The result is the maximum over the arms, not a sum: the right arm alone has height 1, and the
  // left arm's WHERE gives 3.
  EXPECT_EQ(kavrel3SelectExprHeight(right), 3);
  EXPECT_EQ(kavrel3SelectExprHeight(nullptr), 0);
  Expr *sub = kavrel3PExpr(&parse_, TK_SELECT, nullptr, nullptr, nullptr);
  sub->subselect = right;
  // The builder set the height before the sub-select was attached, so it has to be recomputed
  // after the link is made. The tallest expression inside is 3, which makes the node 4.
  kavrel3ExprSetHeight(sub);
  EXPECT_EQ(sub->height, 4);
  // Every clause counts: ORDER BY, LIMIT, OFFSET, GROUP BY, HAVING.
  Expr *tall = kavrel3PExpr(&parse_, TK_PLUS, leaf(TK_IDENT, "p"),
                            kavrel3PExpr(&parse_, TK_PLUS, leaf(TK_IDENT, "q"),
                                         kavrel3PExpr(&parse_, TK_PLUS, leaf(TK_IDENT, "r"), leaf(TK_IDENT, "s"), nullptr),
                                         nullptr),
                            nullptr);
  ASSERT_EQ(tall->height, 4);
  // A copy of the tall expression is placed in one slot at a time and removed again, so each of
  // these clauses has to raise the node from 4 to 5 by itself.
  Expr **slots[] = {&right->having, &right->limit, &right->offset};
  for (Expr **slot : slots) {
    *slot = kavrel3ExprDup(db_, tall);
    kavrel3ExprSetHeight(sub);
    EXPECT_EQ(sub->height, 5);
    kavrel3ExprDelete(*slot);
    *slot = nullptr;
  }
  // The two null lists are created by the append, and the left arm's result list is reached only
  // through prior. The copies stay in place here and are freed together with sub.
  ExprList **lists[] = {&right->groupBy, &right->orderBy, &left->resultList};
  for (ExprList **slot : lists) {
    *slot = kavrel3ExprListAppend(&parse_, *slot, kavrel3ExprDup(db_, tall), nullptr);
    kavrel3ExprSetHeight(sub);
    EXPECT_EQ(sub->height, 5);
  }
  // Only copies of tall were attached, so it still belongs to the test. Deleting sub afterwards
  // frees both arms and their lists.
  kavrel3ExprDelete(tall);
  kavrel3ExprDelete(sub);
}

TEST_F(Tree, RegisterTokens) {
  Token t = tok("#12");
  Expr *e = kavrel3RegisterExpr(&parse_, &t);
  ASSERT_NE(e, nullptr);
  // Outside a nested parse the error is reported and a NULL literal node is still returned, which
  // the caller has to delete like any other node.
  EXPECT_EQ(e->op, TK_NULL);
  EXPECT_EQ(message(parse_), "near \"#12\": syntax error");
  kavrel3ExprDelete(e);

  resetParse();
  // A non-zero depth marks a nested parse, where #N is accepted. The first call still returns
  // null, without an error, because there is no program yet.
  parse_.nestingDepth = 1;
  EXPECT_EQ(kavrel3RegisterExpr(&parse_, &t), nullptr);  // no program yet
  // Asking for the program creates it. The same token then yields a REGISTER node whose cursor is
  // the number after the #, here 12.
  ASSERT_NE(kavrel3GetVdbe(&parse_), nullptr);
  e = kavrel3RegisterExpr(&parse_, &t);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->op, TK_REGISTER);
  EXPECT_EQ(e->cursor, 12);
  EXPECT_EQ(parse_.errorCount, 0);
  kavrel3ExprDelete(e);
}

TEST_F(Tree, DequoteOncePerNode) {
  Expr *e = leaf(TK_STRING, "'it''s'");
  // The outer quotes go and the doubled quote becomes one. The result no longer matches the source
  // characters, so the node now holds a private copy.
  kavrel3DequoteExpr(db_, e);
  EXPECT_TRUE(e->text.owned);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->text.text), e->text.length), "it's");
  EXPECT_TRUE(e->flags & EP_DEQUOTED);
  // A second call must not strip the quote that dequoting produced.
  kavrel3DequoteExpr(db_, e);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->text.text), e->text.length), "it's");
  kavrel3ExprDelete(e);

  // Square brackets count as quoting too. The letter case and the space inside are kept, and the
  // returned string is the caller's to free.
  Token quoted = tok("[My Table]");
  char *name = kavrel3NameFromToken(db_, &quoted);
  EXPECT_STREQ(name, "My Table");
  kavrel3_free(name);
  EXPECT_EQ(kavrel3NameFromToken(db_, nullptr), nullptr);
}

// ---- Identifier and FROM lists ---------------------------------------------------

TEST_F(Tree, IdListGrowsAndIndexesIgnoringCase) {
  IdList *list = nullptr;
  const char *names[] = {"a", "\"Bee\"", "c", "d", "e", "f"};
  for (const char *n : names) {
    Token t = tok(n);
    // The returned pointer has to replace the old one: the first call creates the list from null,
    // and a failed call frees it and returns null.
    list = kavrel3IdListAppend(db_, list, &t);
    ASSERT_NE(list, nullptr);
  }
  EXPECT_EQ(list->count, 6);
  EXPECT_EQ(list->capacity, 15);  // 0 -> 5 -> 15
  // Names are stored without quotes, so "Bee" is found at position 1 under any mix of upper and
  // lower case.
  EXPECT_EQ(kavrel3IdListIndex(list, "BEE"), 1);
  EXPECT_EQ(kavrel3IdListIndex(list, "F"), 5);
  EXPECT_EQ(kavrel3IdListIndex(list, "g"), -1);
  EXPECT_EQ(kavrel3IdListIndex(nullptr, "a"), -1);
  kavrel3IdListDelete(list);
}

TEST_F(Tree, SrcListNamesAliasesAndJoinShift) {
  Token aux = tok("aux"), t1 = tok("\"T1\""), t2 = tok("t2"), t3 = tok("t3"), empty{};
  Token alias = tok("x"), noAlias = tok("");
  // With both tokens non-empty the first is the database and the second the table, the order in
  // which aux.T1 is written.
  SrcList *from = kavrel3SrcListAppendFromTerm(&parse_, nullptr, &aux, &t1, &alias, nullptr, nullptr, nullptr);
  ASSERT_NE(from, nullptr);
  from->items[0].joinType = JOIN_LEFT | JOIN_OUTER;  // recorded on the left of "LEFT JOIN"
  // An empty second token counts as absent, so t2 is the table and there is no database. An alias
  // token without text likewise gives a null alias, not an empty string.
  from = kavrel3SrcListAppendFromTerm(&parse_, from, &t2, &empty, &noAlias, nullptr,
                                      leaf(TK_IDENT, "on_cond"), nullptr);
  ASSERT_NE(from, nullptr);
  from->items[1].joinType = JOIN_INNER;
  from = kavrel3SrcListAppend(db_, from, &t3, nullptr);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->count, 3);
  EXPECT_EQ(from->capacity, 4);
  EXPECT_STREQ(from->items[0].database, "aux");
  EXPECT_STREQ(from->items[0].name, "T1");
  EXPECT_STREQ(from->items[0].alias, "x");
  EXPECT_EQ(from->items[1].database, nullptr);
  EXPECT_EQ(from->items[1].alias, nullptr);
  EXPECT_EQ(from->items[2].cursor, -1);

  // The types move from left|outer, inner, 0 to 0, left|outer, inner. Each item then describes the
  // join to its left, which is how joinType is defined and how the printer reads it.
  kavrel3SrcListShiftJoinType(from);
  EXPECT_EQ(from->items[0].joinType, 0);
  EXPECT_EQ(from->items[1].joinType, JOIN_LEFT | JOIN_OUTER);
  EXPECT_EQ(from->items[2].joinType, JOIN_INNER);
  EXPECT_EQ(kavrel3TreePrintSrcList(from), "aux.T1 AS x, <left|outer> t2 ON on_cond, <inner> t3");
  kavrel3SrcListDelete(from);
}

TEST_F(Tree, MessagesPrintFromListItems) {
  Token aux = tok("aux"), t1 = tok("t1"), t2 = tok("t2"), main = tok("main"), t3 = tok("t3");
  SrcList *from = kavrel3SrcListAppend(db_, nullptr, &aux, &t1);
  from = kavrel3SrcListAppend(db_, from, &t2, nullptr);
  from = kavrel3SrcListAppend(db_, from, &main, &t3);
  ASSERT_NE(from, nullptr);
  // An empty qualifier counts as none.
  from->items[2].database[0] = 0;
  // The %S conversion takes two arguments, the FROM list and the index of the item to print. The
  // formatted text is allocated, so it is copied into a std::string and freed before returning.
  auto show = [&](const char *fmt, int k) {
    char *z = kavrel3MPrintf(db_, fmt, from, k);
    std::string s = z ? z : "<none>";
    kavrel3_free(z);
    return s;
  };
  EXPECT_EQ(show("no such table: %S", 0), "no such table: aux.t1");
  EXPECT_EQ(show("[%S]", 1), "[t2]");
  EXPECT_EQ(show("[%S]", 2), "[t3]");
  EXPECT_EQ(show("[%10S]", 1), "[t2]");  // written straight out: no padding
  kavrel3SrcListDelete(from);
}

// FROM a, a, a, ... is a flat list to the parser; its 16-bit count must not
// wrap, and what the refused item carried is freed.
TEST_F(Tree, FromListStopsBeforeItsCountWraps) {
  Token a = tok("a");
  SrcList *from = nullptr;
  // 0x7fff, or 32767, is the largest value the 16-bit count can hold, so this fills the list to
  // the last possible entry.
  for (int i = 0; i < 0x7fff; i++) {
    from = kavrel3SrcListAppendFromTerm(&parse_, from, &a, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(from, nullptr);
  }
  EXPECT_EQ(from->count, 0x7fff);
  // Appending does not enforce the 64 tables named in the message: all 32767 terms are accepted
  // without an error. The message appears only when the count itself can go no further.
  EXPECT_EQ(parse_.errorCount, 0);
  Select *sub = kavrel3SelectNew(&parse_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  // The refused call frees the list as well as the sub-query and the ON expression it was given,
  // so the test has nothing left to delete.
  from = kavrel3SrcListAppendFromTerm(&parse_, from, &a, nullptr, nullptr, sub, leaf(TK_IDENT, "on"), nullptr);
  EXPECT_EQ(from, nullptr);
  EXPECT_EQ(message(parse_), "at most 64 tables in a join");
}

TEST_F(Tree, CursorsAreAssignedIntoSubqueriesUntilOneIsSet) {
  Token a = tok("a"), b = tok("b"), c = tok("c"), d = tok("d");
  SrcList *inner = kavrel3SrcListAppend(db_, nullptr, &c, nullptr);
  inner = kavrel3SrcListAppend(db_, inner, &d, nullptr);
  // The sub-query takes ownership of inner, but the pointer stays valid for the checks below until
  // the outer list is deleted.
  Select *sub = kavrel3SelectNew(&parse_, nullptr, inner, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  SrcList *from = kavrel3SrcListAppendFromTerm(&parse_, nullptr, &a, nullptr, nullptr, sub, nullptr, nullptr);
  from = kavrel3SrcListAppend(db_, from, &b, nullptr);
  from = kavrel3SrcListAppend(db_, from, &c, nullptr);
  ASSERT_NE(from, nullptr);
  // An item that already has a cursor ends the walk. The number 40 has to survive, and the counter
  // must not move on for this item.
  from->items[2].cursor = 40;
  parse_.cursorCount = 5;
  // A sub-query is numbered right after the item that holds it and before the next item: a gets 5,
  // c and d inside it 6 and 7, then b gets 8. The counter ends at 9, the next free number.
  kavrel3SrcListAssignCursors(&parse_, from);
  EXPECT_EQ(from->items[0].cursor, 5);
  EXPECT_EQ(inner->items[0].cursor, 6);
  EXPECT_EQ(inner->items[1].cursor, 7);
  EXPECT_EQ(from->items[1].cursor, 8);
  EXPECT_EQ(from->items[2].cursor, 40);
  EXPECT_EQ(parse_.cursorCount, 9);
  kavrel3SrcListDelete(from);
}

TEST_F(Tree, SelectNewDefaultsToStar) {
  Select *s = kavrel3SelectNew(&parse_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  // With no result list given, the builder makes one holding a single TK_ALL node.
  ASSERT_NE(s->resultList, nullptr);
  ASSERT_EQ(s->resultList->count, 1);
  EXPECT_EQ(s->resultList->items[0].expr->op, TK_ALL);
  EXPECT_EQ(s->compoundOp, TK_SELECT);
  EXPECT_EQ(s->distinct, 1);
  EXPECT_EQ(s->limitRegister, -1);
  EXPECT_EQ(s->offsetRegister, -1);
  for (int a : s->ephemeralOpenAddr) EXPECT_EQ(a, -1);
  EXPECT_EQ(kavrel3TreePrintSelect(s), "SELECT DISTINCT *");
  kavrel3SelectDelete(s);
}

// ---- Copies ----------------------------------------------------------------------

// Builds SELECT a+b AS s, f(c) FROM aux.t1 AS x LEFT JOIN (SELECT d FROM t2)
// ON x.a=d WHERE a IN (SELECT e FROM t3 UNION ALL SELECT 1) ORDER BY 1 DESC
// LIMIT 10, with every token pointing into sql (a heap copy of the text).
Select *buildQuery(Parse *parse, const char *sql) {
  // Finds the first occurrence of the word, with case respected, so "s" passes over SELECT and
  // lands on the alias. The word has to occur in sql, because strstr would otherwise return null.
  // The token borrows the text, so sql must outlive the reads of the tree.
  auto at = [sql](const char *word) {
    const char *p = std::strstr(sql, word);
    Token t{reinterpret_cast<const unsigned char *>(p), 0, static_cast<unsigned>(std::strlen(word))};
    return t;
  };
  auto id = [&](const char *word) {
    Token t = at(word);
    return kavrel3PExpr(parse, TK_IDENT, nullptr, nullptr, &t);
  };
  Token s = at("s"), f = at("f"), t1 = at("t1"), aux = at("aux"), x = at("x"), t2 = at("t2"), t3 = at("t3");
  Token one = at("1 "), ten = at("10");
  // The search text ended in a space that must not become part of the literal, so the length is
  // cut from 2 to 1.
  one.length = 1;
  ExprList *result = kavrel3ExprListAppend(parse, nullptr, kavrel3PExpr(parse, TK_PLUS, id("a"), id("b"), nullptr), &s);
  result = kavrel3ExprListAppend(parse, result,
                                 kavrel3ExprFunction(parse, kavrel3ExprListAppend(parse, nullptr, id("c"), nullptr), &f),
                                 nullptr);
  Select *derived = kavrel3SelectNew(parse, kavrel3ExprListAppend(parse, nullptr, id("d"), nullptr),
                                     kavrel3SrcListAppend(parse->connection, nullptr, &t2, nullptr), nullptr, nullptr,
                                     nullptr, nullptr, 0, nullptr, nullptr);
  SrcList *from = kavrel3SrcListAppendFromTerm(parse, nullptr, &aux, &t1, &x, nullptr, nullptr, nullptr);
  // The list may be null when memory has run out. The join type is first stored on the left-hand
  // item, as the grammar does, and moved to the sub-query by the shift below.
  if (from) from->items[0].joinType = JOIN_LEFT | JOIN_OUTER;
  Expr *on = kavrel3PExpr(parse, TK_EQUAL, kavrel3PExpr(parse, TK_DOT, id("x"), id("a"), nullptr), id("d"), nullptr);
  from = kavrel3SrcListAppendFromTerm(parse, from, nullptr, nullptr, nullptr, derived, on, nullptr);
  kavrel3SrcListShiftJoinType(from);
  Select *armLeft = kavrel3SelectNew(parse, kavrel3ExprListAppend(parse, nullptr, id("e"), nullptr),
                                     kavrel3SrcListAppend(parse->connection, nullptr, &t3, nullptr), nullptr, nullptr,
                                     nullptr, nullptr, 0, nullptr, nullptr);
  Select *armRight = kavrel3SelectNew(
      parse, kavrel3ExprListAppend(parse, nullptr, kavrel3PExpr(parse, TK_INTEGER, nullptr, nullptr, &one), nullptr),
      nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  // Where a tree is passed to a builder, the builder frees it on failure. This link is set by
  // hand, so nobody else would free the left arm if the right one could not be made.
  if (armRight) {
    armRight->prior = armLeft;
    armRight->compoundOp = TK_ALL;
  } else {
    kavrel3SelectDelete(armLeft);
  }
  Expr *in = kavrel3PExpr(parse, TK_IN, id("a"), nullptr, nullptr);
  // The sub-select is also attached by hand, so it needs the same care when the IN node is
  // missing. On success the height has to be recomputed, because the node was built before its
  // sub-select was known.
  if (in) {
    in->subselect = armRight;
    kavrel3ExprSetHeight(in);
  } else {
    kavrel3SelectDelete(armRight);
  }
  Expr *orderTerm = kavrel3PExpr(parse, TK_INTEGER, nullptr, nullptr, &one);
  ExprList *orderBy = kavrel3ExprListAppend(parse, nullptr, orderTerm, nullptr);
  if (orderBy) orderBy->items[0].descending = 1;
  Select *q = kavrel3SelectNew(parse, result, from, in, nullptr, nullptr, orderBy, 0,
                               kavrel3PExpr(parse, TK_INTEGER, nullptr, nullptr, &ten), nullptr);
  return q;
}

const char kQuerySql[] =
    "SELECT a+b AS s, f(c) FROM aux.t1 AS x LEFT JOIN (SELECT d FROM t2) ON x.a=d "
    "WHERE a IN (SELECT e FROM t3 UNION ALL SELECT 1 ) ORDER BY 1 DESC LIMIT 10";
// Both the original and the copy are compared with this. Operators print in prefix form and
// sub-queries in braces, and the join flags stand before the right-hand item because they have
// been shifted.
const char kQueryTree[] =
    "SELECT (PLUS a b) AS s, (FUNCTION f [c]) FROM aux.t1 AS x, <left|outer> {SELECT d FROM t2} ON (EQUAL (DOT x a) "
    "d) WHERE (IN a {SELECT e FROM t3 UNION ALL SELECT 1}) ORDER BY 1 DESC LIMIT 10";

TEST_F(Tree, CopiesAreIndependentOfTheTextAndTheOriginal) {
  for (int originalFirst = 0; originalFirst < 2; originalFirst++) {
    SCOPED_TRACE(originalFirst ? "original freed first" : "text freed first");
    char *sql = kavrel3DbStrDup(db_, kQuerySql);
    Select *q = buildQuery(&parse_, sql);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(kavrel3TreePrintSelect(q), kQueryTree);
    // These values differ from the ones a new tree starts with, so the copy shows which fields it
    // carries over and which it resets. Resolved, cursor, columnsUsed and spare are kept;
    // usesEphemeral, limitRegister and done go back to 0, -1 and 0.
    q->usesEphemeral = 1;
    q->limitRegister = 4;
    q->resolved = 1;
    q->from->items[0].cursor = 3;
    q->from->items[0].columnsUsed = 0x5;
    q->resultList->items[1].spare = 7;
    q->resultList->items[1].done = 1;

    Select *copy = kavrel3SelectDup(db_, q);
    ASSERT_NE(copy, nullptr);
    if (originalFirst) {
      kavrel3SelectDelete(q);
      kavrel3_free(sql);
    } else {
      // The original's tokens now point at freed memory. Deleting the tree after this must not
      // read any borrowed text, only free what the nodes own.
      kavrel3_free(sql);
      kavrel3SelectDelete(q);
    }
    // Read every text of the copy after its sources are gone.
    EXPECT_EQ(kavrel3TreePrintSelect(copy), kQueryTree);
    const ExprListItem &sum = copy->resultList->items[0];
    ASSERT_NE(sum.expr->span.text, nullptr);  // a list copy keeps a private span
    EXPECT_TRUE(sum.expr->span.owned);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sum.expr->span.text), sum.expr->span.length), "a+b");
    EXPECT_EQ(copy->where->span.text, nullptr);  // an expression copy drops it
    EXPECT_EQ(copy->usesEphemeral, 0);
    EXPECT_EQ(copy->resolved, 1);
    EXPECT_EQ(copy->limitRegister, -1);
    EXPECT_EQ(copy->from->items[0].cursor, 3);
    EXPECT_EQ(copy->from->items[0].columnsUsed, 0x5u);
    EXPECT_EQ(copy->resultList->items[1].spare, 7);
    EXPECT_EQ(copy->resultList->items[1].done, 0);
    // A copied list is exactly as large as its contents, so the append further down has to grow
    // the copy's own array.
    EXPECT_EQ(copy->resultList->capacity, copy->resultList->count);
    Select *arms = copy->where->subselect;
    EXPECT_EQ(arms->compoundOp, TK_ALL);
    EXPECT_EQ(arms->next, nullptr);
    EXPECT_EQ(arms->rightmost, nullptr);
    // The copy is usable as a tree of its own: extend it and free it.
    copy->resultList = kavrel3ExprListAppend(&parse_, copy->resultList, kavrel3ExprDup(db_, copy->where), nullptr);
    ASSERT_NE(copy->resultList, nullptr);
    EXPECT_EQ(copy->resultList->count, 3);
    kavrel3SelectDelete(copy);
  }
}

TEST_F(Tree, IdListAndSrcListCopies) {
  Token u = tok("u"), v = tok("v"), t = tok("t");
  IdList *ids = kavrel3IdListAppend(db_, kavrel3IdListAppend(db_, nullptr, &u), &v);
  ids->items[1].index = 4;
  // The copy has room for just its 2 names, keeps the resolved index, and holds its own name
  // strings, so either list can be deleted first.
  IdList *idCopy = kavrel3IdListDup(db_, ids);
  ASSERT_NE(idCopy, nullptr);
  EXPECT_EQ(idCopy->capacity, 2);
  EXPECT_EQ(idCopy->items[1].index, 4);
  EXPECT_NE(idCopy->items[0].name, ids->items[0].name);
  // The FROM item takes ownership of ids, which is then freed with the list; only idCopy remains
  // to be deleted separately.
  SrcList *from = kavrel3SrcListAppendFromTerm(&parse_, nullptr, &t, nullptr, nullptr, nullptr, nullptr, ids);
  from->items[0].populated = 1;
  SrcList *fromCopy = kavrel3SrcListDup(db_, from);
  kavrel3SrcListDelete(from);
  ASSERT_NE(fromCopy, nullptr);
  EXPECT_EQ(fromCopy->items[0].populated, 1);
  EXPECT_EQ(kavrel3TreePrintSrcList(fromCopy), "t USING(u, v)");
  kavrel3SrcListDelete(fromCopy);
  kavrel3IdListDelete(idCopy);
  EXPECT_EQ(kavrel3ExprDup(db_, nullptr), nullptr);
  EXPECT_EQ(kavrel3ExprListDup(db_, nullptr), nullptr);
  EXPECT_EQ(kavrel3SrcListDup(db_, nullptr), nullptr);
  EXPECT_EQ(kavrel3IdListDup(db_, nullptr), nullptr);
  EXPECT_EQ(kavrel3SelectDup(db_, nullptr), nullptr);
}

// ---- Out of memory -----------------------------------------------------------------

TEST_F(Tree, EveryBuilderFreesWhatItWasHandedWhenOutOfMemory) {
  const OomReport report = kavrelRunWithOom([&] {
    // The body runs repeatedly, so each run clears the failure flag and the parse state first and
    // releases everything at its end.
    db_->mallocFailed = 0;
    resetParse();
    char *sql = kavrel3DbStrDup(db_, kQuerySql);
    // buildQuery searches the text with strstr, which does not accept null, so it is skipped when
    // the text could not be allocated. The calls after it are given a null query instead.
    Select *q = sql ? buildQuery(&parse_, sql) : nullptr;
    Select *copy = kavrel3SelectDup(db_, q);
    // Builders not reached by the query.
    Token u = tok("u"), named = tok(":name"), quoted = tok("'q'");
    IdList *ids = kavrel3IdListAppend(db_, nullptr, &u);
    IdList *idCopy = kavrel3IdListDup(db_, ids);
    SrcList *from = kavrel3SrcListAppendFromTerm(&parse_, nullptr, &u, nullptr, &u,
                                                 kavrel3SelectDup(db_, q), kavrel3ExprDup(db_, q ? q->where : nullptr),
                                                 ids);
    SrcList *fromCopy = kavrel3SrcListDup(db_, from);
    Expr *var = kavrel3PExpr(&parse_, TK_VARIABLE, nullptr, nullptr, &named);
    kavrel3ExprAssignVarNumber(&parse_, var);
    Expr *str = kavrel3PExpr(&parse_, TK_STRING, nullptr, nullptr, &quoted);
    kavrel3DequoteExpr(db_, str);
    // Takes over var and str whether or not they were built. If one is null the other comes back,
    // and if the AND node fails both are freed, so only the result is deleted below.
    Expr *both = kavrel3ExprAnd(db_, var, str);
    Token copied{};
    kavrel3TokenCopy(db_, &copied, &quoted);
    ExprList *dupList = kavrel3ExprListDup(db_, q ? q->resultList : nullptr);
    // Builders that report errors: the message is an allocation too.
    Token reg = tok("#3"), foo = tok("FOO");
    Expr *nullNode = kavrel3RegisterExpr(&parse_, &reg);
    kavrel3JoinType(&parse_, &foo, nullptr, nullptr);
    // The flag is read before the clean-up, because it is cleared at the end and the return value
    // depends on it.
    const bool failed = db_->mallocFailed;
    kavrel3ExprDelete(nullNode);
    kavrel3ExprListDelete(dupList);
    // Copying from a null source frees the text the token owns and leaves it empty, which makes
    // this call the token's delete.
    kavrel3TokenCopy(db_, &copied, nullptr);
    kavrel3ExprDelete(both);
    kavrel3SrcListDelete(fromCopy);
    kavrel3SrcListDelete(from);
    kavrel3IdListDelete(idCopy);
    kavrel3SelectDelete(copy);
    kavrel3SelectDelete(q);
    kavrel3_free(sql);
    resetParse();
    db_->mallocFailed = 0;
    return failed ? KAVREL_NOMEM : KAVREL_OK;
  });
  // Guards against a run that proves nothing: the body has to allocate a fair amount, and at least
  // one run has to end out of memory.
  EXPECT_GT(report.allocations, 50);
  EXPECT_GT(report.nomemRuns, 0);
}

// ---- Long chains -------------------------------------------------------------------

// a+a+...+a of a million terms is left-deep: the parser builds it without
// growing its stack, so the builder is where it must stop.
TEST_F(Tree, LeftDeepChainIsRefusedAtTheDepthLimit) {
  Expr *chain = leaf(TK_INTEGER, "1");
  int tallest = 0;
  for (int i = 0; i < 1000000 && chain; i++) {
    // Recorded before each attempt, so it ends as the height of the last accepted chain. The leaf
    // is 1 and each term adds 1: 999 additions reach 1000, and the next is refused, freeing both
    // operands and ending the loop with null.
    tallest = chain->height;
    chain = kavrel3PExpr(&parse_, TK_PLUS, chain, leaf(TK_INTEGER, "1"), nullptr);
  }
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(tallest, 1000);  // the limit itself is allowed
  EXPECT_EQ(message(parse_), "Expression tree is too large (maximum depth 1000)");
  // Null alone could also mean that memory ran out. The clear flag shows that the depth limit was
  // the cause.
  EXPECT_FALSE(db_->mallocFailed);

  // Function calls nest through their argument lists.
  resetParse();
  Token f = tok("f");
  Expr *call = leaf(TK_INTEGER, "1");
  for (int i = 0; i < 2000 && call; i++) {
    // Each round wraps the call in an argument list of one entry and then in a new function node,
    // which adds 1 to the height, so the same limit applies.
    call = kavrel3ExprFunction(&parse_, kavrel3ExprListAppend(&parse_, nullptr, call, nullptr), &f);
  }
  EXPECT_EQ(call, nullptr);
  EXPECT_EQ(message(parse_), "Expression tree is too large (maximum depth 1000)");
}

TEST_F(Tree, LongChainsFreeWithoutDeepRecursion) {
  // Through the connection-level builder no limit applies; freeing must
  // still be flat.
  Expr *chain = kavrel3Expr(db_, TK_INTEGER, nullptr, nullptr, nullptr);
  for (int i = 0; i < 1000000 && chain; i++) {
    // Each round adds a PLUS and a leaf on its right, which gives 2,000,001 nodes with a left
    // spine a million levels deep. One stack frame per level would be too much for freeing it.
    chain = kavrel3Expr(db_, TK_PLUS, chain, kavrel3Expr(db_, TK_INTEGER, nullptr, nullptr, nullptr), nullptr);
  }
  ASSERT_NE(chain, nullptr);
  kavrel3ExprDelete(chain);

  // 100,000 arms of UNION SELECT 1: copied, measured and freed arm by arm.
  Select *compound = nullptr;
  for (int i = 0; i < 100000; i++) {
    Select *arm = kavrel3SelectNew(&parse_, kavrel3ExprListAppend(&parse_, nullptr, leaf(TK_INTEGER, "1"), nullptr),
                                   nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(arm, nullptr);
    // The operator is stored on the right arm of each pair, so the first arm keeps TK_SELECT. The
    // variable points to the newest, rightmost arm, which owns the others through prior.
    if (compound) arm->compoundOp = TK_UNION;
    arm->prior = compound;
    compound = arm;
  }
  // Prior arms do not stack up in height: the result is the tallest expression of any arm, here a
  // single literal.
  EXPECT_EQ(kavrel3SelectExprHeight(compound), 1);
  Select *copy = kavrel3SelectDup(db_, compound);
  ASSERT_NE(copy, nullptr);
  kavrel3SelectDelete(compound);
  Expr *sub = kavrel3PExpr(&parse_, TK_SELECT, nullptr, nullptr, nullptr);
  // The node now owns the copy, so deleting sub frees all 100,000 copied arms. Its height is 1 for
  // the literals plus 1 for the node.
  sub->subselect = copy;
  kavrel3ExprSetHeight(sub);
  EXPECT_EQ(sub->height, 2);
  kavrel3ExprDelete(sub);
}

// ---- Literal values ----------------------------------------------------------------

struct ValueCase {
  const char *name;
  int op;            // literal kind; TK_NEGATE wraps a literal of kind inner
  int inner;
  const char *text;  // token text
  // The rows show the effect of each letter: 'a' turns the integer 42 into text, 'c' turns the
  // string '12' into an integer, and 'b' leaves a string as text.
  char affinity;
  int type;          // expected KAVREL_* type, 0 for no value
  const char *want;  // expected text or blob bytes; a number for numeric types
};

// Besides plain literals, a minus sign over a number counts as a value and is applied before any
// conversion, so -5 as text reads "-5". Hex digits of a blob may be in either case. NULL and an
// identifier give no value, which is not an error.
const ValueCase kValueCases[] = {
    {"string", TK_STRING, 0, "'it''s'", 'b', KAVREL_TEXT, "it's"},
    {"string numeric", TK_STRING, 0, "'12'", 'c', KAVREL_INTEGER, "12"},
    {"integer, none becomes numeric", TK_INTEGER, 0, "42", 'b', KAVREL_INTEGER, "42"},
    {"integer as text", TK_INTEGER, 0, "42", 'a', KAVREL_TEXT, "42"},
    {"float", TK_FLOAT, 0, "1.5", 'b', KAVREL_FLOAT, "1.5"},
    {"negated integer", TK_NEGATE, TK_INTEGER, "5", 'b', KAVREL_INTEGER, "-5"},
    {"negated integer as text", TK_NEGATE, TK_INTEGER, "5", 'a', KAVREL_TEXT, "-5"},
    {"negated float", TK_NEGATE, TK_FLOAT, "2.5", 'b', KAVREL_FLOAT, "-2.5"},
    {"blob", TK_BLOB, 0, "x'0aFf'", 'b', KAVREL_BLOB, "\x0a\xff"},
    {"empty blob", TK_BLOB, 0, "x''", 'b', KAVREL_BLOB, ""},
    {"null", TK_NULL, 0, "NULL", 'b', 0, nullptr},
    {"identifier", TK_IDENT, 0, "abc", 'b', 0, nullptr},
};

// For a negated case the literal is built with the inner kind from the same text, then wrapped in
// a TK_NEGATE node without a token.
Expr *Tree::literalTree(const ValueCase &c) {
  Token t = tok(c.text);
  Expr *e = kavrel3PExpr(&parse_, c.op == TK_NEGATE ? c.inner : c.op, nullptr, nullptr, &t);
  return c.op == TK_NEGATE ? kavrel3PExpr(&parse_, TK_NEGATE, e, nullptr, nullptr) : e;
}

TEST_F(Tree, LiteralValues) {
  for (const ValueCase &c : kValueCases) {
    SCOPED_TRACE(c.name);
    Expr *e = literalTree(c);
    // Starts as a non-null dummy, so a null result proves that the function wrote the output
    // itself when there is no value.
    kavrel3_value *v = reinterpret_cast<kavrel3_value *>(0x1);
    ASSERT_EQ(kavrel3ValueFromExpr(db_, e, KAVREL_UTF8, static_cast<u8>(c.affinity), &v), KAVREL_OK);
    if (!c.type) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(kavrel3_value_type(v), c.type);
      if (c.type == KAVREL_INTEGER) {
        EXPECT_EQ(kavrel3_value_int64(v), std::stoll(c.want));
      } else if (c.type == KAVREL_FLOAT) {
        // Exact comparison works because 1.5 and -2.5 have exact binary representations. A new row
        // with a value such as 0.1 would depend on rounding.
        EXPECT_EQ(kavrel3_value_double(v), std::stod(c.want));
      } else {
        const void *bytes = c.type == KAVREL_BLOB ? kavrel3_value_blob(v) : kavrel3_value_text(v);
        // An empty blob may come back as a null pointer, from which a std::string must not be
        // built, hence the empty literal. The length comes from the value, not from a terminator.
        EXPECT_EQ(std::string(bytes ? static_cast<const char *>(bytes) : "", kavrel3_value_bytes(v)), c.want);
      }
    }
    kavrel3ValueFree(v);
    kavrel3ExprDelete(e);
  }
  kavrel3_value *v = reinterpret_cast<kavrel3_value *>(0x1);
  EXPECT_EQ(kavrel3ValueFromExpr(db_, nullptr, KAVREL_UTF8, 'b', &v), KAVREL_OK);
  EXPECT_EQ(v, nullptr);
}

TEST_F(Tree, LiteralValuesOutOfMemory) {
  for (const ValueCase &c : kValueCases) {
    if (!c.type) continue;
    SCOPED_TRACE(c.name);
    // Built once, outside the runs with failing allocations, so only the conversion is put under
    // test. The same expression is reused in each run.
    Expr *e = literalTree(c);
    ASSERT_NE(e, nullptr);
    kavrelRunWithOom([&] {
      db_->mallocFailed = 0;
      kavrel3_value *v = nullptr;
      // UTF-16 makes applying a text affinity allocate too.
      const int rc = kavrel3ValueFromExpr(db_, e, KAVREL_UTF16LE, static_cast<u8>(c.affinity), &v);
      // The return code and the connection's flag have to agree both ways: no failure goes
      // unreported, and none is reported without the flag.
      EXPECT_EQ(rc == KAVREL_NOMEM, db_->mallocFailed != 0);
      if (rc == KAVREL_NOMEM) {
        // On failure the caller gets null, not a half-made value that it would have to free.
        EXPECT_EQ(v, nullptr);
      }
      kavrel3ValueFree(v);
      db_->mallocFailed = 0;
      return rc;
    });
    kavrel3ExprDelete(e);
  }
}

}  // namespace
