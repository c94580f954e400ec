// Values and context of the test grammar calc.y: every value is a heap node
// tracked by the context, so a test sees leaks and double deletions.
#ifndef KAVREL_TOOLS_LALR_TESTDATA_CALC_SUPPORT_H
#define KAVREL_TOOLS_LALR_TESTDATA_CALC_SUPPORT_H

#include <set>
#include <string>
#include <vector>

struct CalcToken {
  int value;
};

struct CalcNode {
  std::string text;
};

struct CalcContext {
  std::vector<std::string> results; // one rendering per statement
  std::vector<std::string> errors;  // "near <code>:<value>" per syntax error
  std::vector<int> arguments;       // token codes taken by the wildcard
  int overflows = 0;
  std::set<CalcNode *> live;
  int badDeletes = 0;
};

inline CalcNode *calcNode(CalcContext *ctx, const std::string &text) {
  CalcNode *n = new CalcNode{text};
  ctx->live.insert(n);
  return n;
}

// Deletes a node the context knows; anything else is counted as a fault.
inline void calcDelete(CalcContext *ctx, CalcNode *n) {
  if (!ctx->live.erase(n)) {
    ctx->badDeletes++;
    return;
  }
  delete n;
}

// A new node "(left op right)"; the operands are deleted.
inline CalcNode *calcJoin(CalcContext *ctx, CalcNode *left, const char *op, CalcNode *right) {
  CalcNode *n = calcNode(ctx, "(" + left->text + op + right->text + ")");
  calcDelete(ctx, left);
  calcDelete(ctx, right);
  return n;
}

// Renders a statement and deletes its value.
inline void calcResult(CalcContext *ctx, CalcNode *n) {
  ctx->results.push_back(n->text);
  calcDelete(ctx, n);
}

#endif
