// Renders parse trees as S-expressions for tests. Test-only: it builds
// std::string and is linked into the test-support library, not the engine.
#include "codegen/treeprint.h"

#include "parse/tokens.h"

namespace {

// Handles the EXPR_* codes first and leaves the rest to the token name table. An op neither knows
// still prints, as its number: 999 without a name gives "op999".
std::string opName(int op) {
  switch (op) {
    case EXPR_FUNCTION: return "FUNCTION";
    case EXPR_COLUMN: return "COLUMN";
    case EXPR_AGG_FUNCTION: return "AGG_FUNCTION";
    case EXPR_AGG_COLUMN: return "AGG_COLUMN";
    case EXPR_CONST_FUNCTION: return "CONST_FUNCTION";
    default: break;
  }
  const char *name = kavrel3TokenName(op);
  return name ? name : "op" + std::to_string(op);
}

// Copies exactly t.length bytes, so the text needs no terminator. Null text yields an empty
// string.
std::string tokenText(const Token &t) {
  return t.text ? std::string(reinterpret_cast<const char *>(t.text), t.length) : std::string();
}

std::string quoted(const char *z) { return z ? z : "<null>"; }

// TK_ALL means UNION ALL only here, as a compound operator; as a leaf expression the same code
// prints as "*".
const char *compoundName(int op) {
  switch (op) {
    case TK_UNION: return "UNION";
    case TK_ALL: return "UNION ALL";
    case TK_INTERSECT: return "INTERSECT";
    case TK_EXCEPT: return "EXCEPT";
    default: return "?";
  }
}

// Names come out in table order, whatever the source order: JOIN_OUTER with JOIN_LEFT gives
// "left|outer". Bits outside the table are dropped silently.
std::string joinFlags(int flags) {
  static constexpr struct {
    int bit;
    const char *name;
  } kNames[] = {{JOIN_INNER, "inner"}, {JOIN_CROSS, "cross"}, {JOIN_NATURAL, "natural"}, {JOIN_LEFT, "left"},
                {JOIN_RIGHT, "right"}, {JOIN_OUTER, "outer"}, {JOIN_ERROR, "error"}};
  std::string out;
  for (const auto &n : kNames) {
    if (!(flags & n.bit)) continue;
    if (!out.empty()) out += '|';
    out += n.name;
  }
  return out;
}

// One arm without its prior arms.
std::string selectArm(const Select *p) {
  std::string out = "SELECT ";
  if (p->distinct) out += "DISTINCT ";
  // Printed unconditionally, so a missing result list shows up as "<null>", while the absent
  // clauses below leave no trace.
  out += kavrel3TreePrintExprList(p->resultList);
  if (p->from) out += " FROM " + kavrel3TreePrintSrcList(p->from);
  if (p->where) out += " WHERE " + kavrel3TreePrintExpr(p->where);
  if (p->groupBy) out += " GROUP BY " + kavrel3TreePrintExprList(p->groupBy);
  if (p->having) out += " HAVING " + kavrel3TreePrintExpr(p->having);
  if (p->orderBy) out += " ORDER BY " + kavrel3TreePrintExprList(p->orderBy);
  if (p->limit) out += " LIMIT " + kavrel3TreePrintExpr(p->limit);
  if (p->offset) out += " OFFSET " + kavrel3TreePrintExpr(p->offset);
  return out;
}

}  // namespace

// Each node with children gets its own parentheses, which makes grouping visible: in a
// left-grouped a - b - c, the first subtraction is nested inside the second. An EXPR_FUNCTION node
// with text max and arguments a and b prints as "(FUNCTION max [a, b])".
std::string kavrel3TreePrintExpr(const Expr *e) {
  if (!e) return "<null>";
  const bool leaf = !e->left && !e->right && !e->args && !e->subselect;
  if (leaf) {
    // Text wins over the op, so a leaf that has text does not reveal its op. This includes a
    // function node whose args pointer is null.
    if (e->text.text) return tokenText(e->text);
    if (e->op == TK_ALL) return "*";
    if (e->op == TK_REGISTER) return "#" + std::to_string(e->cursor);
    return opName(e->op);
  }
  std::string out = "(" + opName(e->op);
  if (e->text.text) out += " " + tokenText(e->text);
  if (e->left) out += " " + kavrel3TreePrintExpr(e->left);
  if (e->right) out += " " + kavrel3TreePrintExpr(e->right);
  if (e->args) out += " [" + kavrel3TreePrintExprList(e->args) + "]";
  if (e->subselect) out += " {" + kavrel3TreePrintSelect(e->subselect) + "}";
  return out + ")";
}

std::string kavrel3TreePrintExprList(const ExprList *list) {
  // A null list prints "<null>", but a list with no items prints nothing.
  if (!list) return "<null>";
  std::string out;
  for (int i = 0; i < list->count; i++) {
    const ExprListItem &item = list->items[i];
    if (i > 0) out += ", ";
    out += kavrel3TreePrintExpr(item.expr);
    if (item.name) out += std::string(" AS ") + item.name;
    if (item.descending) out += " DESC";
  }
  return out;
}

std::string kavrel3TreePrintSrcList(const SrcList *list) {
  if (!list) return "<null>";
  std::string out;
  for (int i = 0; i < list->count; i++) {
    const SrcListItem &item = list->items[i];
    if (i > 0) out += ", ";
    // A zero joinType adds no marker, leaving just the comma between items.
    if (item.joinType) out += "<" + joinFlags(item.joinType) + "> ";
    // A subselect takes precedence: the item's database and name are then not printed.
    if (item.subselect) {
      out += "{" + kavrel3TreePrintSelect(item.subselect) + "}";
    } else {
      if (item.database) out += std::string(item.database) + ".";
      out += quoted(item.name);
    }
    if (item.alias) out += std::string(" AS ") + item.alias;
    if (item.onExpr) out += " ON " + kavrel3TreePrintExpr(item.onExpr);
    if (item.usingList) {
      out += " USING(";
      for (int k = 0; k < item.usingList->count; k++) {
        if (k > 0) out += ", ";
        out += quoted(item.usingList->items[k].name);
      }
      out += ")";
    }
  }
  return out;
}

std::string kavrel3TreePrintSelect(const Select *select) {
  if (!select) return "<null>";
  // Arms are linked right to left through prior; print them left to right.
  std::string out = selectArm(select);
  for (const Select *p = select; p->prior; p = p->prior) {
    // compoundOp is read from the right-hand arm p and joins it to p->prior. For A UNION B EXCEPT
    // C, out grows from "C" to "B EXCEPT C" to the full text.
    out = selectArm(p->prior) + " " + compoundName(p->compoundOp) + " " + out;
  }
  return out;
}
