// The generated driver, run on the test grammar testdata/calc.y: shifts and
// reductions under precedence, fallback and wildcard, syntax errors and the
// recovery that drops tokens, stack overflow, and the deletion of every
// value that leaves the stack without being used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "calc.h"

namespace {

// Words of the test language: numbers are NUM with their value, identifiers
// like "x7" are ID 7; anything else is a keyword or operator from the table.
int tokenCode(const std::string &w, int &value) {
  static const std::map<std::string, int> codes = {
      {";", calcParse_SEMI},       {"+", calcParse_PLUS},     {"-", calcParse_MINUS},
      {"*", calcParse_STAR},       {"/", calcParse_SLASH},    {"(", calcParse_LPAREN},
      {")", calcParse_RPAREN},     {"[", calcParse_LBRACKET}, {"]", calcParse_RBRACKET},
      {"if", calcParse_IF},        {"then", calcParse_THEN},  {"else", calcParse_ELSE},
      {"let", calcParse_LET},      {"=", calcParse_EQ},       {"print", calcParse_PRINT},
      {"show", calcParse_SHOW},    {"drop", calcParse_DROP},  {"list", calcParse_LIST},
      {"<", calcParse_LESS},
  };
  value = 0;
  if (std::isdigit(static_cast<unsigned char>(w[0]))) {
    value = std::atoi(w.c_str());
    return calcParse_NUM;
  }
  if (w[0] == 'x') {
    value = std::atoi(w.c_str() + 1);
    return calcParse_ID;
  }
  auto it = codes.find(w);
  EXPECT_NE(it, codes.end()) << w;
  return it == codes.end() ? calcParse_SEMI : it->second;
}

int allocations = 0;
void *countingMalloc(int n) {
  allocations++;
  return std::malloc(static_cast<size_t>(n));
}
void *failingMalloc(int) { return nullptr; }

class CalcDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    parser_ = calcParseAlloc(countingMalloc);
    ASSERT_NE(parser_, nullptr);
  }
  void TearDown() override {
    calcParseFree(parser_, std::free);
    // Freeing the parser deletes whatever was left on its stack.
    EXPECT_TRUE(ctx_.live.empty()) << ctx_.live.size() << " values leaked";
    EXPECT_EQ(ctx_.badDeletes, 0);
  }
  // Feeds the words of text, then (unless open) the end of input, whose
  // token carries the value 99 so that messages show it.
  void feed(const std::string &text, bool open = false) {
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
      CalcToken t;
      const int code = tokenCode(w, t.value);
      calcParse(parser_, code, t, &ctx_);
    }
    if (!open) calcParse(parser_, calcParse_END, CalcToken{99}, &ctx_);
  }
  void *parser_ = nullptr;
  CalcContext ctx_;
};

TEST_F(CalcDriver, PrecedenceAssociativityAndDanglingElse) {
  feed("1 - 2 - 3 ; 1 + 2 * 3 ; 1 * 2 + 3 ; - 1 * 2 ; - ( 1 + 2 ) / 4 ; 8 / 4 / 2 ;"
       " if 1 then if 2 then 3 else 4 ; if 1 then 2 else if 3 then 4 ; [ 5 ] ;");
  const std::vector<std::string> want = {
      "((1-2)-3)", "(1+(2*3))", "((1*2)+3)", "((-1)*2)", "((-(1+2))/4)", "((8/4)/2)",
      "if 1 then (if 2 then 3 else 4)", "(if 1 then 2 else if 3 then 4)", "(#5)"};
  EXPECT_EQ(ctx_.results, want);
  EXPECT_TRUE(ctx_.errors.empty());
}

TEST_F(CalcDriver, KeywordsFallBackToNamesWhereTheyHaveNoAction) {
  // PRINT starts a statement, and elsewhere is a name; SHOW is only a name.
  feed("print print ; let print = show + 1 ; show ; print x4 ;");
  const std::vector<std::string> want = {"print id0", "let 0 = (id0+1)", "id0", "print id4"};
  EXPECT_EQ(ctx_.results, want);
  EXPECT_TRUE(ctx_.errors.empty());
}

TEST_F(CalcDriver, ReservedKeywordWhereANameBelongsIsASyntaxError) {
  feed("let if = 1 ;", true);
  ASSERT_EQ(ctx_.errors.size(), 1u);
  EXPECT_EQ(ctx_.errors[0], "near " + std::to_string(calcParse_IF) + ":0");
}

TEST_F(CalcDriver, WildcardTakesEveryTokenWithoutItsOwnAction) {
  // Inside the list only RPAREN has an action: keywords, operators and even
  // the fallback keywords are taken by the wildcard.
  feed("list ( 1 + print if ; ( ) ; 7 ;");
  const std::vector<int> want = {calcParse_NUM,  calcParse_PLUS, calcParse_PRINT,
                                 calcParse_IF,   calcParse_SEMI, calcParse_LPAREN};
  EXPECT_EQ(ctx_.arguments, want);
  EXPECT_EQ(ctx_.results, (std::vector<std::string>{"list", "7"}));
  EXPECT_TRUE(ctx_.errors.empty());
}

TEST_F(CalcDriver, EndOfInputIsNeverTakenByTheWildcard) {
  feed("list ( 1");
  ASSERT_EQ(ctx_.errors.size(), 1u);
  EXPECT_EQ(ctx_.errors[0], "near 0:99");
}

TEST_F(CalcDriver, SyntaxErrorDropsTheTokenAndIsReportedOnceInThreeShifts) {
  // The second "+" is dropped and the statement completes without it.
  feed("1 + + 2 ;");
  EXPECT_EQ(ctx_.results, (std::vector<std::string>{"(1+2)"}));
  ASSERT_EQ(ctx_.errors.size(), 1u);
  EXPECT_EQ(ctx_.errors[0], "near " + std::to_string(calcParse_PLUS) + ":0");
  // An error within three shifts of the last one is not reported again;
  // one after four shifts is.
  ctx_.errors.clear();
  feed("1 2 ; 3 4 ;");
  EXPECT_EQ(ctx_.errors.size(), 1u);
  ctx_.errors.clear();
  feed("1 2 ; 3 ; 4 5 ;");
  EXPECT_EQ(ctx_.errors.size(), 2u);
  EXPECT_TRUE(ctx_.live.empty());
}

TEST_F(CalcDriver, NonassociativeOperatorCannotChain) {
  feed("1 < 2 ; 1 < 2 < 3 ;");
  EXPECT_EQ(ctx_.results.front(), "(1<2)");
  ASSERT_FALSE(ctx_.errors.empty());
  EXPECT_EQ(ctx_.errors[0], "near " + std::to_string(calcParse_LESS) + ":0");
}

TEST_F(CalcDriver, ErrorAtEndOfInputDeletesEveryStackedValue) {
  feed("1 + ( 2 * [ 3", true);
  EXPECT_FALSE(ctx_.live.empty());
  calcParse(parser_, calcParse_END, CalcToken{99}, &ctx_);
  EXPECT_TRUE(ctx_.live.empty());
  EXPECT_EQ(ctx_.errors, (std::vector<std::string>{"near 0:99"}));
  // The emptied parser starts over with the next token.
  feed("6 ;");
  EXPECT_EQ(ctx_.results, (std::vector<std::string>{"6"}));
}

TEST_F(CalcDriver, UnnamedValueIsDeletedAfterTheReduction) {
  feed("drop 1 + 2 ; drop [ 3 ] ;");
  EXPECT_EQ(ctx_.results, (std::vector<std::string>{"dropped", "dropped"}));
  EXPECT_TRUE(ctx_.live.empty());
}

TEST_F(CalcDriver, FreeDeletesWhatIsLeftOnTheStack) {
  feed("1 + [ ( 2 * - 3", true);
  EXPECT_FALSE(ctx_.live.empty());
  // TearDown frees the parser and checks that nothing is left.
}

// The stack holds 20 entries: the initial one, "statements", then one per
// open parenthesis, the operand and the closing parenthesis.
std::string nested(const char *open, const char *close, int depth) {
  std::string s;
  for (int i = 0; i < depth; i++) s += std::string(open) + " ";
  s += "1";
  for (int i = 0; i < depth; i++) s += std::string(" ") + close;
  return s + " ;";
}

TEST_F(CalcDriver, StackOverflowAtTheDepthLimit) {
  feed(nested("(", ")", 16));
  EXPECT_EQ(ctx_.overflows, 0);
  EXPECT_EQ(ctx_.results, (std::vector<std::string>{"1"}));
  ctx_.results.clear();
  feed(nested("(", ")", 17));
  EXPECT_EQ(ctx_.overflows, 1);
  EXPECT_TRUE(ctx_.results.empty());
  EXPECT_TRUE(ctx_.live.empty());
}

TEST_F(CalcDriver, OverflowDeletesStackedValuesAndTheValueBeingPushed) {
  // Each "[" pushes itself and then the value of an empty rule; "print"
  // shifts the count by one, so the 21st entry is a different one each time.
  struct Case {
    const char *prefix;
    int depth;
    int overflows;
  } cases[] = {
      {"", 8, 0},       // deepest that fits
      {"", 9, 1},       // overflows shifting the operand
      {"", 10, 1},      // overflows shifting a "["
      {"print", 7, 0},  // deepest that fits
      {"print", 8, 1},  // overflows shifting the innermost "]"
      {"print", 9, 1},  // overflows pushing the empty rule's value
  };
  for (const Case &c : cases) {
    ctx_ = CalcContext();
    feed(std::string(c.prefix) + " " + nested("[", "]", c.depth));
    EXPECT_EQ(ctx_.overflows, c.overflows) << c.prefix << c.depth;
    if (!c.overflows) {
      EXPECT_EQ(ctx_.results.size(), 1u) << c.prefix << c.depth;
    }
    EXPECT_TRUE(ctx_.live.empty()) << c.prefix << c.depth;
    EXPECT_EQ(ctx_.badDeletes, 0) << c.prefix << c.depth;
  }
}

TEST(CalcDriverAlloc, FailedAllocationGivesNoParser) {
  EXPECT_EQ(calcParseAlloc(failingMalloc), nullptr);
  // Freeing no parser is harmless.
  calcParseFree(nullptr, std::free);
}

TEST(CalcDriverTables, RuleCountAndTextFollowTheGrammar) {
  EXPECT_EQ(calcParseRuleCount, 21);
  EXPECT_STREQ(calcParseRuleText[0], "program ::= statements");
  EXPECT_STREQ(calcParseRuleText[10], "arguments ::=");
  EXPECT_STREQ(calcParseRuleText[12], "expr ::= expr PLUS|MINUS expr");
  EXPECT_GT(calcParseStateCount, 10);
  EXPECT_GT(calcParseTableBytes, 0);
}

} // namespace
