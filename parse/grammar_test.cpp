// The SQL grammar as the generator sees it: every conflict is settled by
// precedence, the fallback and wildcard are declared, and the statistics
// land in the test log (the state count is ours to choose, so it is printed,
// not pinned).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parse/tokens.h"
#include "tools/lalr/lalr.h"

namespace {

TEST(SqlGrammar, EveryConflictIsResolvedByPrecedence) {
  std::ifstream in(KAVREL_GRAMMAR_FILE, std::ios::binary);
  ASSERT_TRUE(in) << KAVREL_GRAMMAR_FILE;
  std::stringstream text;
  text << in.rdbuf();

  kavrel_lalr::Grammar g;
  std::vector<kavrel_lalr::Diagnostic> diags;
  ASSERT_TRUE(kavrel_lalr::readGrammar("parse.y", text.str(), g, diags));
  kavrel_lalr::Tables t;
  const bool built = kavrel_lalr::buildTables(g, t, diags);
  for (const auto &d : diags) ADD_FAILURE() << "parse.y:" << d.line << ": " << d.message;
  EXPECT_TRUE(built);
  EXPECT_EQ(t.unresolved, 0);
  EXPECT_TRUE(t.unreducedRules.empty());
  EXPECT_EQ(static_cast<int>(g.rules.size()), 312);
  EXPECT_EQ(g.nTerminal, KAVREL_N_TERMINAL);
  EXPECT_EQ(g.wildcard, TK_ANY_TOKEN);
  for (int kind : {TK_EXPLAIN, TK_END, TK_KEY, TK_LIKE_OP, TK_CURRENT_WORD}) {
    EXPECT_EQ(g.symbols[kind].fallback, TK_IDENT) << g.symbols[kind].name;
  }
  for (int kind : {TK_SELECT, TK_FROM, TK_TABLE, TK_JOIN_WORD}) {
    EXPECT_EQ(g.symbols[kind].fallback, -1) << g.symbols[kind].name;
  }
  std::printf("states %d (%d with action rows), conflicts %zu resolved by precedence\n", t.nState, t.nOffsetState,
              t.conflicts.size());
}

}  // namespace
