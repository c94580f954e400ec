// The generator on small grammars held in memory: conflicts and their
// resolution by precedence, LALR(1) lookaheads, fallback and wildcard in the
// packed tables, and the messages for malformed grammars. The tables are run
// by a small interpreter that builds a bracketed tree from the reductions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "tools/lalr/lalr.h"

namespace kavrel_lalr {
namespace {

struct Built {
  Grammar g;
  Tables t;
  std::vector<Diagnostic> diags;
  bool ok = false;
};

Built build(const std::string &text) {
  Built b;
  if (readGrammar("g.y", text, b.g, b.diags)) b.ok = buildTables(b.g, b.t, b.diags);
  return b;
}

std::string messages(const std::vector<Diagnostic> &diags) {
  std::string s;
  for (const auto &d : diags) s += formatDiagnostic("g.y", d) + "\n";
  return s;
}

// Parses the terminal names of input with the packed tables the way the
// generated driver reads them. A reduction of one symbol passes its child
// up; longer ones bracket their children. Gives "error at NAME" on a syntax
// error.
std::string run(const Built &b, const std::string &input) {
  const Grammar &g = b.g;
  const Tables &t = b.t;
  std::map<std::string, int> code;
  for (int s = 0; s < g.nTerminal; s++) code[g.symbols[s].name] = s;
  auto find = [&](int s, int tok) {
    if (s >= t.nOffsetState || t.shiftOffset[s] == t.noOffset) return t.defaultAction[s];
    const int off = t.shiftOffset[s];
    for (;;) {
      const int i = off + tok;
      if (i >= 0 && i < static_cast<int>(t.action.size()) && t.lookahead[i] == tok) return t.action[i];
      if (tok == 0) break;
      if (t.fallback[tok]) {
        tok = t.fallback[tok];
        continue;
      }
      const int w = off + g.wildcard;
      if (g.wildcard >= 0 && w >= 0 && w < static_cast<int>(t.action.size()) &&
          t.lookahead[w] == g.wildcard)
        return t.action[w];
      break;
    }
    return t.defaultAction[s];
  };
  std::vector<std::string> words;
  std::istringstream in(input);
  for (std::string w; in >> w;) words.push_back(w);
  words.push_back(g.symbols[0].name);
  std::vector<std::pair<int, std::string>> stack = {{0, ""}};
  for (const std::string &w : words) {
    EXPECT_TRUE(code.count(w)) << w;
    const int tok = code[w];
    for (;;) {
      const int a = find(stack.back().first, tok);
      if (a < t.nState) {
        stack.push_back({a, w});
        break;
      }
      if (a == t.errorAction) return "error at " + w;
      if (a == t.acceptAction) return stack.back().second;
      const Rule &r = g.rules[a - t.nState];
      const size_t n = r.rhs.size();
      std::vector<std::string> kids;
      for (size_t k = stack.size() - n; k < stack.size(); k++)
        if (!stack[k].second.empty()) kids.push_back(stack[k].second);
      stack.resize(stack.size() - n);
      std::string v;
      if (kids.size() == 1) {
        v = kids[0];
      } else if (!kids.empty()) {
        v = "(";
        for (size_t k = 0; k < kids.size(); k++) v += (k ? " " : "") + kids[k];
        v += ")";
      }
      const int go = t.action[t.gotoOffset[stack.back().first] + r.lhs - g.nTerminal];
      if (go == t.acceptAction) return v;
      stack.push_back({go, v});
    }
  }
  return "no accept";
}

const char *const kExpressions = R"(
%token END PLUS MINUS STAR POW ID LP RP UMINUS.
%left PLUS MINUS.
%left STAR.
%right POW.
%right UMINUS.
s ::= e.
e ::= e PLUS e.
e ::= e MINUS e.
e ::= e STAR e.
e ::= e POW e.
e ::= MINUS e. [UMINUS]
e ::= LP e RP.
e ::= ID.
)";

TEST(LalrPrecedence, ExpressionsGroupByLevelAndAssociativity) {
  const Built b = build(kExpressions);
  ASSERT_TRUE(b.ok) << messages(b.diags);
  EXPECT_EQ(b.t.unresolved, 0);
  EXPECT_FALSE(b.t.conflicts.empty());
  const struct {
    const char *input, *tree;
  } cases[] = {
      {"ID PLUS ID STAR ID", "(ID PLUS (ID STAR ID))"},
      {"ID STAR ID PLUS ID", "((ID STAR ID) PLUS ID)"},
      {"ID MINUS ID PLUS ID", "((ID MINUS ID) PLUS ID)"},
      {"ID POW ID POW ID", "(ID POW (ID POW ID))"},
      {"MINUS ID STAR ID", "((MINUS ID) STAR ID)"},
      {"MINUS ID POW ID", "((MINUS ID) POW ID)"},
      {"ID STAR MINUS ID POW ID", "(ID STAR ((MINUS ID) POW ID))"},
      {"LP ID PLUS ID RP STAR ID", "((LP (ID PLUS ID) RP) STAR ID)"},
      {"ID PLUS STAR ID", "error at STAR"},
  };
  for (const auto &c : cases) EXPECT_EQ(run(b, c.input), c.tree) << c.input;
}

TEST(LalrPrecedence, NonassociativeOperatorIsAnErrorWhenChained) {
  const Built b = build("%token END LT ID.\n%nonassoc LT.\ns ::= e.\ne ::= e LT e.\ne ::= ID.\n");
  ASSERT_TRUE(b.ok) << messages(b.diags);
  EXPECT_EQ(run(b, "ID LT ID"), "(ID LT ID)");
  EXPECT_EQ(run(b, "ID LT ID LT ID"), "error at LT");
}

const char *const kIfElse = R"(
%token END IF THEN ELSE ID.
s ::= stmt.
stmt ::= IF ID THEN stmt.
stmt ::= IF ID THEN stmt ELSE stmt.
stmt ::= ID.
)";

TEST(LalrPrecedence, DanglingElseBindsToTheNearestIf) {
  const Built b = build(std::string("%nonassoc THEN.\n%nonassoc ELSE.\n") + kIfElse);
  ASSERT_TRUE(b.ok) << messages(b.diags);
  EXPECT_EQ(run(b, "IF ID THEN IF ID THEN ID ELSE ID"), "(IF ID THEN (IF ID THEN ID ELSE ID))");
  EXPECT_EQ(run(b, "IF ID THEN ID ELSE IF ID THEN ID"), "(IF ID THEN ID ELSE (IF ID THEN ID))");
}

TEST(LalrConflicts, UnresolvedShiftReduceFailsWithTheRuleLine) {
  Output out;
  std::vector<Diagnostic> diags;
  EXPECT_FALSE(generate("g.y", kIfElse, "g.cpp", "g.h", out, diags));
  ASSERT_EQ(diags.size(), 1u) << messages(diags);
  // The reduction's rule is on line 4 of the text.
  EXPECT_NE(messages(diags).find("g.y:4: shift/reduce conflict in state "), std::string::npos);
  EXPECT_NE(messages(diags).find(" on ELSE with rule 1 (stmt ::= IF ID THEN stmt), not resolved by precedence"),
            std::string::npos)
      << messages(diags);
  // No parser is written, but the report lists the conflict.
  EXPECT_TRUE(out.source.empty());
  EXPECT_TRUE(out.header.empty());
  EXPECT_NE(out.report.find("shift/reduce with rule 1 -> unresolved"), std::string::npos);
}

TEST(LalrConflicts, UnresolvedReduceReduceFails) {
  const Built b = build("%token END ID X.\ns ::= a X.\ns ::= b X.\na ::= ID.\nb ::= ID.\n");
  EXPECT_FALSE(b.ok);
  EXPECT_NE(messages(b.diags).find("g.y:5: reduce/reduce conflict in state "), std::string::npos)
      << messages(b.diags);
  EXPECT_NE(messages(b.diags).find("on X between rule 2 (a ::= ID) and rule 3 (b ::= ID), not resolved"),
            std::string::npos)
      << messages(b.diags);
}

TEST(LalrConflicts, ReduceReduceResolvedByRulePrecedence) {
  const Built b = build(
      "%token END ID X LOW HIGH.\n%left LOW.\n%left HIGH.\n"
      "s ::= a X.\ns ::= b X.\ns ::= a LOW.\ns ::= b HIGH.\na ::= ID. [LOW]\nb ::= ID. [HIGH]\n");
  ASSERT_TRUE(b.ok) << messages(b.diags);
  bool seen = false;
  for (const Conflict &c : b.t.conflicts) {
    if (c.kind != ConflictKind::ReduceReduce || b.g.symbols[c.terminal].name != "X") continue;
    seen = true;
    EXPECT_TRUE(c.resolved);
    EXPECT_EQ(c.otherRule, 5); // b ::= ID, the higher level, wins
    EXPECT_EQ(c.rule, 4);
  }
  EXPECT_TRUE(seen);
}

TEST(LalrLookaheads, GrammarThatIsLalrButNotSlr) {
  // FOLLOW(r) holds EQ, so an SLR(1) table would also reduce r ::= l on EQ
  // after "l" and collide with the shift; LALR(1) lookaheads keep it apart.
  const Built b = build(
      "%token END EQ STAR ID.\ns ::= l EQ r.\ns ::= r.\nl ::= STAR r.\nl ::= ID.\nr ::= l.\n");
  ASSERT_TRUE(b.ok) << messages(b.diags);
  EXPECT_TRUE(b.t.conflicts.empty());
  EXPECT_EQ(run(b, "STAR ID EQ ID"), "((STAR ID) EQ ID)");
  EXPECT_EQ(run(b, "STAR STAR ID"), "(STAR (STAR ID))");
  EXPECT_EQ(run(b, "ID EQ"), "error at END");
}

TEST(LalrTables, FallbackAndWildcardSurviveDefaultReductions) {
  // In the first state ID is taken by a default reduction (x ::= .), KW by a
  // shift; a KW after x has no action and falls back to ID. Inside the
  // brackets only RB has an action, so the wildcard takes the rest, but
  // never the end of input.
  const Built b = build(
      "%token END ID KW KW2 LB RB ANY.\n%fallback ID KW KW2.\n%wildcard ANY.\n"
      "s ::= x ID.\ns ::= LB args RB.\nx ::= .\nx ::= KW.\nargs ::= .\nargs ::= args ANY.\n");
  ASSERT_TRUE(b.ok) << messages(b.diags);
  EXPECT_EQ(run(b, "ID"), "ID");
  EXPECT_EQ(run(b, "KW KW"), "(KW KW)");
  EXPECT_EQ(run(b, "KW2"), "KW2");
  EXPECT_EQ(run(b, "KW KW2"), "(KW KW2)");
  EXPECT_EQ(run(b, "LB ID KW LB KW2 RB"), "(LB (((ID KW) LB) KW2) RB)");
  EXPECT_EQ(run(b, "LB ID"), "error at END");
  EXPECT_EQ(run(b, "ID ID"), "error at ID");
}

TEST(LalrTables, StartSymbolUsedInsideItsOwnRules) {
  // The accepting state then holds more than the start item, and accept is
  // an action on the end of input rather than a goto.
  const Built b = build("%token END A LP RP.\ns ::= LP s RP.\ns ::= s A.\ns ::= A.\n");
  ASSERT_TRUE(b.ok) << messages(b.diags);
  EXPECT_EQ(run(b, "LP A A RP A"), "((LP (A A) RP) A)");
  EXPECT_EQ(run(b, "LP A"), "error at END");
  // Here "s ::= t B" is reduced on A in a state shared with the inner s;
  // at the top the A must still be rejected, not swallowed by accepting.
  const Built c = build("%token END A B.\ns ::= t B.\ns ::= t s A.\nt ::= A.\n");
  ASSERT_TRUE(c.ok) << messages(c.diags);
  EXPECT_EQ(run(c, "A A B A"), "(A (A B) A)");
  EXPECT_EQ(run(c, "A B A"), "error at A");
}

TEST(LalrGrammar, MalformedGrammarsAreReportedAtTheirLine) {
  const struct {
    const char *text, *message;
  } cases[] = {
      {"%token END A.\ns ::= A", "g.y:2: expected '.' at the end of the rule"},
      {"%token END A.\ns ::= A b.\n", "g.y:2: b is neither a known terminal nor the left side of any rule"},
      {"%token END A.\ns ::= A. {\n  x = 1;\n", "g.y:2: unterminated code block"},
      {"%token END A.\n%destructor s { free($$); }\ns ::= A.\n", "g.y:2: %destructor of s, which has no %type"},
      {"%token END A.\ns ::= s A.\n", "g.y:2: nonterminal s derives no finite string"},
      {"%token END A B.\ns ::= A. [B]\n", "g.y:2: precedence mark B has no precedence"},
      {"%token END A B.\ns ::= A.\nt ::= B.\n", "g.y:3: rule 1 (t ::= B) is never reduced"},
      {"%token END A.\n%type s {int}.\ns(X) ::= A. { }\n", "g.y:3: alias X of rule 0 is not used in its code"},
      {"%token END A.\n%type s {int}.\n%type t {int}.\ns(X) ::= t(Y). { X = @Y; }\nt(X) ::= A. { X = 1; }\n",
       "g.y:4: @Y names no terminal of rule 0"},
      {"%token END A.\ns ::= A.\ns ::= s.\n",
       "g.y:2: reduce/reduce conflict in state 2 on END between rule 1 (s ::= s) and accepting s"},
      {"%token END A.\ns ::= A END.\n", "g.y:2: the end-of-input terminal cannot appear in a rule"},
      {"%token END A B.\n%fallback A B.\n%fallback B A.\ns ::= A.\n", "fallback chain of A loops"},
      {"%token END A.\n%stack_size 1.\ns ::= A.\n", "g.y:2: %stack_size must be between 2 and 65535"},
      {"%token END A.\n%bogus.\ns ::= A.\n", "g.y:2: unknown declaration %bogus"},
  };
  for (const auto &c : cases) {
    Output out;
    std::vector<Diagnostic> diags;
    EXPECT_FALSE(generate("g.y", c.text, "g.cpp", "g.h", out, diags)) << c.text;
    EXPECT_NE(messages(diags).find(c.message), std::string::npos) << c.text << "\n" << messages(diags);
  }
}

TEST(LalrOutput, DeterministicAndMarkedAsGenerated) {
  Output a, b;
  std::vector<Diagnostic> diags;
  ASSERT_TRUE(generate("dir/calc.y", kExpressions, "out/calc.cpp", "calc.h", a, diags)) << messages(diags);
  ASSERT_TRUE(generate("dir/calc.y", kExpressions, "out/calc.cpp", "calc.h", b, diags));
  EXPECT_EQ(a.source, b.source);
  EXPECT_EQ(a.header, b.header);
  EXPECT_EQ(a.report, b.report);
  const std::string first = "// Generated by kavrel_lalr from calc.y; do not edit.\n";
  EXPECT_EQ(a.source.substr(0, first.size()), first);
  EXPECT_EQ(a.header.substr(0, first.size()), first);
  EXPECT_NE(a.source.find("#include \"calc.h\""), std::string::npos);
  EXPECT_NE(a.report.find("Conflicts ("), std::string::npos);
}

TEST(LalrOutput, ActionCodeKeepsItsGrammarLineAndBindsAliases) {
  const std::string text =
      "%token END PLUS ID.\n%type e {int}.\ns ::= e(X). { use(X); }\n"
      "e(A) ::= e(B) PLUS ID(C). {\n  A = B + C.value + @C + q.A + p->B + N::C; // A \"B\"\n}\n"
      "e(A) ::= ID. { A = 0; }\n";
  Output out;
  std::vector<Diagnostic> diags;
  ASSERT_TRUE(generate("g.y", text, "g.cpp", "g.h", out, diags)) << messages(diags);
  EXPECT_NE(out.source.find("#line 4 \"g.y\"\n\n  yylhsminor.yy1 = yymsp[-2].minor.yy1 + "
                            "yymsp[0].minor.yy0.value + yymsp[0].major + q.A + p->B + N::C; // A \"B\"\n"),
            std::string::npos)
      << out.source;
  // After the block, #line names the generated file at its true line.
  const size_t at = out.source.find("#line ", out.source.find("yymsp[0].major +"));
  ASSERT_NE(at, std::string::npos);
  const int line = std::stoi(out.source.substr(at + 6));
  EXPECT_EQ(static_cast<int>(std::count(out.source.begin(), out.source.begin() + at, '\n')) + 2, line);
  EXPECT_EQ(out.source.substr(out.source.find('"', at), 7), "\"g.cpp\"");
}

// Whether the terminal string w derives from the start symbol: the least
// fixed point of "symbol derives w[i, j)", which needs no special care for
// left recursion or empty rules.
bool derives(const Grammar &g, const std::vector<int> &w) {
  const size_t n = w.size(), nSym = g.symbols.size();
  std::vector<std::vector<std::vector<char>>> d(nSym, std::vector<std::vector<char>>(n + 1, std::vector<char>(n + 1, 0)));
  for (size_t i = 0; i < n; i++) d[w[i]][i][i + 1] = 1;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule &r : g.rules) {
      for (size_t i = 0; i <= n; i++) {
        // reach[j]: the first k positions of the rule derive w[i, j).
        std::vector<char> reach(n + 1, 0);
        reach[i] = 1;
        for (const RhsItem &it : r.rhs) {
          std::vector<char> next(n + 1, 0);
          for (size_t a = i; a <= n; a++) {
            if (!reach[a]) continue;
            for (size_t b = a; b <= n; b++)
              for (int s : it.symbols) next[b] |= d[s][a][b];
          }
          reach = next;
        }
        for (size_t j = i; j <= n; j++) {
          if (reach[j] && !d[r.lhs][i][j]) d[r.lhs][i][j] = 1, changed = true;
        }
      }
    }
  }
  return d[g.start][0][n];
}

TEST(LalrLookaheads, RandomGrammarsAcceptExactlyTheirLanguage) {
  // Small random grammars over A, B, C; those the generator takes must
  // accept every string up to five tokens that they derive, and no other.
  unsigned seed = 12345;
  auto rnd = [&](unsigned k) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % k;
  };
  const char *const terms[] = {"A", "B", "C"};
  const char *const nonterms[] = {"s", "t", "u", "v"};
  int taken = 0;
  for (int trial = 0; trial < 6000; trial++) {
    const unsigned nNon = 2 + rnd(3);
    std::string text = "%token END A B C.\n";
    for (unsigned x = 0; x < nNon; x++) {
      for (unsigned r = 0, nRule = 1 + rnd(3); r < nRule; r++) {
        text += std::string(nonterms[x]) + " ::=";
        for (unsigned k = 0, len = rnd(4); k < len; k++)
          text += std::string(" ") + (rnd(2) ? terms[rnd(3)] : nonterms[rnd(nNon)]);
        text += ".\n";
      }
    }
    const Built b = build(text);
    if (!b.ok) continue;
    taken++;
    std::vector<int> w;
    for (int len = 0, count = 1; len <= 5; len++, count *= 3) {
      for (int code = 0; code < count; code++) {
        // code spells the string in base 3.
        w.clear();
        std::string input;
        for (int k = 0, c = code; k < len; k++, c /= 3) {
          w.push_back(1 + c % 3);
          input += std::string(terms[c % 3]) + " ";
        }
        const std::string got = run(b, input);
        const bool accepted = got.rfind("error at", 0) != 0 && got != "no accept";
        ASSERT_EQ(accepted, derives(b.g, w)) << text << "input: " << input;
      }
    }
  }
  EXPECT_GT(taken, 200);
}

TEST(LalrSqlGrammar, EveryRuleReducedAndNoConflictLeft) {
  std::ifstream in(KAVREL_SOURCE_DIR "/parse/parse.y");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  Built b;
  ASSERT_TRUE(readGrammar("parse.y", ss.str(), b.g, b.diags)) << messages(b.diags);
  ASSERT_TRUE(buildTables(b.g, b.t, b.diags)) << messages(b.diags);
  EXPECT_EQ(b.g.rules.size(), 312u);
  EXPECT_EQ(b.g.nTerminal, 138);
  EXPECT_EQ(b.t.unresolved, 0);
  EXPECT_TRUE(b.t.unreducedRules.empty());
}

} // namespace
} // namespace kavrel_lalr
