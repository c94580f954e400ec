// Parse-tree builders, deep copies and deletes. Every builder owns what it is
// handed: when it cannot allocate it frees its arguments and returns null,
// and the connection's mallocFailed tells the caller why.
#include <cstring>
#include <type_traits>

#include "codegen/parse_context.h"
#include "codegen/schema.h"
#include "codegen/tree.h"
#include "util/printf.h"
#include "util/util.h"

namespace {

// Largest item count of a SrcList (its count is 16 bits).
constexpr int kMaxSrcItems = 0x7fff;

// Borrowed text points into a buffer that somebody else frees, so only the owned flag decides.
// Resetting the token afterwards makes a second call on it harmless.
void freeOwned(Token &t) {
  if (t.owned) kavrel3_free(const_cast<unsigned char *>(t.text));
  t = Token{};
}

// A private copy of src in dst; a null token when src has no text or the
// copy fails.
void copyTokenText(kavrel3 *db, Token *dst, const Token &src) {
  *dst = Token{};
  // dst has just been cleared without being freed. A caller whose dst owns text must release it
  // first, as kavrel3TokenCopy does, while kavrel3ExprDup relies on the plain overwrite to drop a
  // pointer that still belongs to the source node.
  if (!src.text) return;
  char *z = kavrel3DbStrNDup(db, reinterpret_cast<const char *>(src.text), static_cast<int>(src.length));
  if (!z) return;
  dst->text = reinterpret_cast<const unsigned char *>(z);
  dst->length = src.length;
  dst->owned = 1;
}

// Reads the height cached in the node instead of walking the subtree, so it is only right once
// that node's own height has been set.
inline int maxHeight(int h, const Expr *e) { return e && e->height > h ? e->height : h; }

int listHeight(int h, const ExprList *list) {
  if (!list) return h;
  for (int i = 0; i < list->count; i++) h = maxHeight(h, list->items[i].expr);
  return h;
}

// Height over the expressions of select and of every prior arm; iterative so
// that a compound of any length is safe.
int selectHeight(int h, const Select *select) {
  // FROM items are not visited, so sub-queries and ON expressions there add nothing to the height.
  for (const Select *p = select; p; p = p->prior) {
    h = maxHeight(h, p->where);
    h = maxHeight(h, p->having);
    h = maxHeight(h, p->limit);
    h = maxHeight(h, p->offset);
    h = listHeight(h, p->resultList);
    h = listHeight(h, p->groupBy);
    h = listHeight(h, p->orderBy);
  }
  return h;
}

int childHeight(const Expr *e) {
  int h = maxHeight(0, e->left);
  h = maxHeight(h, e->right);
  h = listHeight(h, e->args);
  return selectHeight(h, e->subselect);
}

// The shared body of kavrel3Expr and kavrel3PExpr. With a parse, a node
// taller than the depth limit is refused.
Expr *exprNew(kavrel3 *db, Parse *parse, int op, Expr *left, Expr *right, const Token *token) {
  // The check runs before anything is allocated. With a limit of 1000, a left operand of height
  // 1000 and a right one of height 3 give h = 1001, so both are freed and null is returned; the
  // caller must not touch either operand again. Without a parse there is nowhere to report the
  // error, and no limit applies.
  if (parse) {
    int limit = db->limits[KAVREL_LIMIT_EXPR_DEPTH];
    int h = 1 + maxHeight(maxHeight(0, left), right);
    if (h > limit) {
      kavrel3ExprDelete(left);
      kavrel3ExprDelete(right);
      kavrel3ErrorMsg(parse, "Expression tree is too large (maximum depth %d)", limit);
      return nullptr;
    }
  }
  Expr *p = static_cast<Expr *>(kavrel3DbMallocZero(db, sizeof(Expr)));
  if (!p) {
    kavrel3ExprDelete(left);
    kavrel3ExprDelete(right);
    return nullptr;
  }
  p->op = static_cast<u8>(op);
  p->left = left;
  p->right = right;
  p->aggSlot = -1;
  // The token struct is copied, not its characters. Borrowed text must therefore outlive the node,
  // and owned text now belongs to the node.
  if (token && token->text) {
    p->text = *token;
    // The node frees an owned text once; a span never shares it.
    if (!token->owned) p->span = *token;
  } else if (left) {
    if (right) {
      kavrel3ExprSpan(p, &left->span, &right->span);
      // The right operand is handled first so that the left one can overwrite it below: when both
      // sides carry an explicit COLLATE, the left one wins. Nodes built with a token skip this
      // whole branch and inherit no collation.
      if (right->flags & EP_EXPLICIT_COLLATE) {
        p->flags |= EP_EXPLICIT_COLLATE;
        p->collation = right->collation;
      }
    }
    if (left->flags & EP_EXPLICIT_COLLATE) {
      p->flags |= EP_EXPLICIT_COLLATE;
      p->collation = left->collation;
    }
  }
  // Must come after the operands are linked, because the height is computed from them.
  kavrel3ExprSetHeight(p);
  return p;
}

// A zeroed list with room for exactly list->count items (an ExprList or an
// IdList), for a copy to fill; null when out of memory.
template <typename List>
List *emptyCopy(kavrel3 *db, const List *list) {
  using Item = std::remove_pointer_t<decltype(list->items)>;
  // count stays 0 here on purpose. The copy routines raise it item by item, so deleting a
  // half-made copy visits only the slots that were reached.
  List *n = static_cast<List *>(kavrel3DbMallocZero(db, sizeof(List)));
  if (!n) return nullptr;
  if (list->count > 0) {
    n->items = static_cast<Item *>(kavrel3DbMallocZero(db, list->count * static_cast<int>(sizeof(Item))));
    if (!n->items) {
      kavrel3_free(n);
      return nullptr;
    }
  }
  n->capacity = list->count;
  return n;
}

// Frees the owned parts of one arm, not its prior arms.
void selectClear(Select *p) {
  // The pointers are left dangling, so the arm itself has to be freed right after this call, as
  // both callers do.
  kavrel3ExprListDelete(p->resultList);
  kavrel3SrcListDelete(p->from);
  kavrel3ExprDelete(p->where);
  kavrel3ExprListDelete(p->groupBy);
  kavrel3ExprDelete(p->having);
  kavrel3ExprListDelete(p->orderBy);
  kavrel3ExprDelete(p->limit);
  kavrel3ExprDelete(p->offset);
}

// Copies one arm without its prior arms; null when any part fails.
Select *selectArmDup(kavrel3 *db, const Select *p) {
  // Zeroing leaves prior null, which lets kavrel3SelectDup link the arms itself and delete a
  // partial chain at any point.
  Select *n = static_cast<Select *>(kavrel3DbMallocZero(db, sizeof(Select)));
  if (!n) return nullptr;
  n->resultList = kavrel3ExprListDup(db, p->resultList);
  n->from = kavrel3SrcListDup(db, p->from);
  n->where = kavrel3ExprDup(db, p->where);
  n->groupBy = kavrel3ExprListDup(db, p->groupBy);
  n->having = kavrel3ExprDup(db, p->having);
  n->orderBy = kavrel3ExprListDup(db, p->orderBy);
  n->limit = kavrel3ExprDup(db, p->limit);
  n->offset = kavrel3ExprDup(db, p->offset);
  n->compoundOp = p->compoundOp;
  n->distinct = p->distinct;
  n->resolved = p->resolved;
  n->aggregate = p->aggregate;
  n->resultAffinity = p->resultAffinity;
  // Registers and opcode addresses belong to the compilation of the source arm, so the copy starts
  // with none instead of inheriting them.
  n->limitRegister = n->offsetRegister = -1;
  n->ephemeralOpenAddr[0] = n->ephemeralOpenAddr[1] = n->ephemeralOpenAddr[2] = -1;
  // A null copy means failure only where the source part was non-null; absent clauses are
  // legitimately null on both sides.
  bool failed = (p->resultList && !n->resultList) || (p->from && !n->from) || (p->where && !n->where) ||
                (p->groupBy && !n->groupBy) || (p->having && !n->having) || (p->orderBy && !n->orderBy) ||
                (p->limit && !n->limit) || (p->offset && !n->offset);
  if (failed) {
    selectClear(n);
    kavrel3_free(n);
    return nullptr;
  }
  return n;
}

// %S in messages prints FROM-list items; the formatter cannot see this
// record, so it reads the two names through this routine, installed while
// the library starts.
void srcItemNames(const SrcList *src, int k, const char **zDatabase, const char **zTable) {
  // An index out of range leaves both outputs untouched, so the caller has to initialise them.
  if (k < 0 || k >= src->count) return;
  *zDatabase = src->items[k].database;
  *zTable = src->items[k].name;
}
// The variable exists only for its initializer: the comma expression installs the routine during
// static initialization and then yields true.
const bool srcItemNamesInstalled = (kavrel3SetSrcItemNames(srcItemNames), true);

}  // namespace

// ---- Expressions ---------------------------------------------------------------

Expr *kavrel3Expr(kavrel3 *db, int op, Expr *left, Expr *right, const Token *token) {
  // The null parse turns off the depth check and its error message, so a null result from here can
  // only mean that memory ran out.
  return exprNew(db, nullptr, op, left, right, token);
}

Expr *kavrel3PExpr(Parse *parse, int op, Expr *left, Expr *right, const Token *token) {
  return exprNew(parse->connection, parse, op, left, right, token);
}

Expr *kavrel3ExprAnd(kavrel3 *db, Expr *a, Expr *b) {
  // A null side stands for "no condition", so terms can be folded in one at a time starting from
  // null. The result may be one of the arguments itself rather than a new node.
  if (!a) return b;
  if (!b) return a;
  return kavrel3Expr(db, TK_AND, a, b, nullptr);
}

void kavrel3ExprSpan(Expr *expr, const Token *first, const Token *last) {
  // With either end missing, the span that the node already has is kept.
  if (!expr || !first || !last || !first->text || !last->text) return;
  if (expr->span.owned) freeOwned(expr->span);
  // The subtraction below only makes sense inside one SQL text. An owned token lives in a buffer
  // of its own, so the span is cleared instead.
  if (first->owned || last->owned || last->text < first->text) {
    expr->span = Token{};
    return;
  }
  expr->span.text = first->text;
  expr->span.owned = 0;
  // For "a + bc", first starts at offset 0 and last at offset 4 with length 2, giving 4 + 2 = 6
  // characters, including the blanks and the operator between them.
  expr->span.length = static_cast<unsigned>(last->text - first->text) + last->length;
}

void kavrel3ExprSetHeight(Expr *expr) {
  // Only this node is updated. Children must already have correct heights, and ancestors have to
  // be refreshed by whoever changes a subtree under them.
  if (expr) expr->height = 1 + childHeight(expr);
}

int kavrel3SelectExprHeight(Select *select) { return selectHeight(0, select); }

Expr *kavrel3ExprFunction(Parse *parse, ExprList *argList, const Token *nameToken) {
  kavrel3 *db = parse->connection;
  Expr *p = static_cast<Expr *>(kavrel3DbMallocZero(db, sizeof(Expr)));
  if (!p) {
    kavrel3ExprListDelete(argList);
    return nullptr;
  }
  p->op = EXPR_FUNCTION;
  p->args = argList;
  p->aggSlot = -1;
  if (nameToken && nameToken->text) {
    p->text = *nameToken;
    if (!nameToken->owned) p->span = *nameToken;
  }
  kavrel3ExprSetHeight(p);
  int limit = db->limits[KAVREL_LIMIT_EXPR_DEPTH];
  // The limit is tested after the node is built, since the height depends on the arguments.
  // Deleting the node also frees argList, which is already linked to it.
  if (p->height > limit) {
    kavrel3ExprDelete(p);
    kavrel3ErrorMsg(parse, "Expression tree is too large (maximum depth %d)", limit);
    return nullptr;
  }
  return p;
}

Expr *kavrel3RegisterExpr(Parse *parse, const Token *token) {
  kavrel3 *db = parse->connection;
  // Register references are accepted only in nested parses. Elsewhere the error is recorded and a
  // NULL literal is returned, so that the caller still has an expression to build on.
  if (parse->nestingDepth == 0) {
    kavrel3ErrorMsg(parse, "near \"%T\": syntax error", token);
    return kavrel3Expr(db, TK_NULL, nullptr, nullptr, token);
  }
  if (!parse->program) return nullptr;
  Expr *p = kavrel3Expr(db, TK_REGISTER, nullptr, nullptr, token);
  if (!p) return nullptr;
  int n = 0;
  // Starts at 1 to skip the token's leading character. The n > 100000000 test comes before the
  // multiplication, so the largest possible result is 1000000009, which still fits a 32-bit int.
  for (unsigned i = 1; token && i < token->length; i++) {
    unsigned char c = token->text[i];
    if (c < '0' || c > '9' || n > 100000000) break;
    n = n * 10 + (c - '0');
  }
  p->cursor = n;
  return p;
}

// Parameters come in three forms: a bare "?" takes the next number, "?N" names its number, and any
// other text is looked up by name so that repeated uses share one number. The result goes into
// expr->cursor, and variableCount stays the highest number given out.
void kavrel3ExprAssignVarNumber(Parse *parse, Expr *expr) {
  if (!expr) return;
  kavrel3 *db = parse->connection;
  const int limit = db->limits[KAVREL_LIMIT_VARIABLE_NUMBER];
  const char *z = reinterpret_cast<const char *>(expr->text.text);
  const int n = z ? static_cast<int>(expr->text.length) : 0;
  if (n == 1 && z[0] == '?') {
    expr->cursor = ++parse->variableCount;
  } else if (n > 0 && z[0] == '?') {
    // Digits are all the tokenizer lets follow '?'; a value past the limit
    // saturates so that a long run of digits cannot overflow.
    i64 v = 0;
    // With a limit of 999, "?12345" stops at v = 1234, which is already past the limit and is
    // rejected below.
    for (int i = 1; i < n && v <= limit; i++) v = v * 10 + (z[i] - '0');
    if (v < 1 || v > limit) {
      kavrel3ErrorMsg(parse, "variable number must be between ?1 and ?%d", limit);
      // Zero keeps the rejected number from raising variableCount.
      v = 0;
    }
    expr->cursor = static_cast<int>(v);
    // After "?5" the count is 5 even if lower numbers were never used, so a following bare "?"
    // becomes 6.
    if (v > parse->variableCount) parse->variableCount = static_cast<int>(v);
  } else {
    int i = 0;
    for (; i < parse->namedVarCount; i++) {
      const Expr *e = parse->namedVars[i];
      // The comparison is by exact bytes, prefix character included, so names that differ in case
      // or prefix are separate parameters.
      if (static_cast<int>(e->text.length) == n && std::memcmp(e->text.text, z, n) == 0) {
        expr->cursor = e->cursor;
        break;
      }
    }
    if (i >= parse->namedVarCount) {
      expr->cursor = ++parse->variableCount;
      // Grows one slot before the array is full. From capacity 0 the test is 0 >= -1, so the first
      // name allocates 10 slots; the ninth entry leaves one free, and the next new name grows the
      // array to 30.
      if (parse->namedVarCount >= parse->namedVarCapacity - 1) {
        int cap = parse->namedVarCapacity * 2 + 10;
        Expr **grown = static_cast<Expr **>(
            kavrel3DbRealloc(db, parse->namedVars, cap * static_cast<int>(sizeof(Expr *))));
        // If growing fails, the old array is still valid and stays in use; the check below then
        // stores the node only if a slot remains.
        if (grown) {
          parse->namedVars = grown;
          parse->namedVarCapacity = cap;
        }
      }
      // The node itself is stored, not a copy, so it has to stay alive for as long as names are
      // being looked up.
      if (parse->namedVarCount < parse->namedVarCapacity) parse->namedVars[parse->namedVarCount++] = expr;
    }
  }
  // The errorCount test prevents a second message when the number was already rejected above.
  if (parse->errorCount == 0 && parse->variableCount > limit) {
    kavrel3ErrorMsg(parse, "too many SQL variables");
  }
}

Expr *kavrel3ExprSetColl(Parse *parse, Expr *expr, const Token *nameToken) {
  // The expression is handed back on every path, so a missing name, an unknown collation or a
  // failed allocation leaves it unchanged rather than freeing it.
  if (!expr || !nameToken || !nameToken->text) return expr;
  char *name = kavrel3NameFromToken(parse->connection, nameToken);
  if (!name) return expr;
  if (CollSeq *coll = kavrel3LocateCollSeq(parse, name, -1)) {
    expr->collation = coll;
    // The flag is what makes exprNew pass this collation up to enclosing operators.
    expr->flags |= EP_EXPLICIT_COLLATE;
  }
  kavrel3_free(name);
  return expr;
}

// ---- Lists ---------------------------------------------------------------------

ExprList *kavrel3ExprListAppend(Parse *parse, ExprList *list, Expr *expr, const Token *nameToken) {
  kavrel3 *db = parse->connection;
  if (!list) {
    list = static_cast<ExprList *>(kavrel3DbMallocZero(db, sizeof(ExprList)));
    if (!list) {
      kavrel3ExprDelete(expr);
      return nullptr;
    }
  }
  if (list->count >= list->capacity) {
    // Capacity runs 0, 4, 12, 28 and so on.
    int cap = list->capacity * 2 + 4;
    auto *items = static_cast<ExprListItem *>(
        kavrel3DbRealloc(db, list->items, cap * static_cast<int>(sizeof(ExprListItem))));
    if (!items) {
      // expr is not in the list yet, so it needs its own delete; a failed realloc leaves the old
      // items valid for the list delete.
      kavrel3ExprDelete(expr);
      kavrel3ExprListDelete(list);
      return nullptr;
    }
    list->items = items;
    list->capacity = cap;
  }
  const bool named = nameToken && nameToken->text;
  // With neither an expression nor a name nothing is appended, and the list may come back empty.
  // kavrel3SelectNew depends on this to notice a failed star node.
  if (expr || named) {
    ExprListItem *item = &list->items[list->count++];
    *item = ExprListItem{};
    item->expr = expr;
    if (named) {
      item->name = kavrel3NameFromToken(db, nameToken);
      if (!item->name) {
        // expr is already linked into the item, so deleting the list frees it too; freeing it
        // separately would free it twice.
        kavrel3ExprListDelete(list);
        return nullptr;
      }
    }
  }
  return list;
}

void kavrel3ExprListCheckLength(Parse *parse, ExprList *list, const char *what) {
  // Only reports the error. The list stays intact and still belongs to the caller.
  if (list && list->count > parse->connection->limits[KAVREL_LIMIT_COLUMN]) {
    kavrel3ErrorMsg(parse, "too many columns in %s", what);
  }
}

void *kavrel3ArrayAllocate(kavrel3 *db, void **array, int entrySize, int extra, int *count, int *capacity) {
  // On failure the array, count and capacity are all unchanged, so the caller still owns a valid
  // array. With extra = 5 the capacity runs 0, 5, 15, 35. A returned slot is good only until the
  // next growth, which may move the array.
  if (*count >= *capacity) {
    int cap = *capacity * 2 + extra;
    void *grown = kavrel3DbRealloc(db, *array, cap * entrySize);
    if (!grown) return nullptr;
    *array = grown;
    *capacity = cap;
  }
  char *slot = static_cast<char *>(*array) + static_cast<size_t>(*count) * entrySize;
  std::memset(slot, 0, entrySize);
  (*count)++;
  return slot;
}

IdList *kavrel3IdListAppend(kavrel3 *db, IdList *list, const Token *token) {
  if (!list) {
    list = static_cast<IdList *>(kavrel3DbMallocZero(db, sizeof(IdList)));
    if (!list) return nullptr;
  }
  void *items = list->items;
  auto *slot = static_cast<IdListItem *>(
      kavrel3ArrayAllocate(db, &items, sizeof(IdListItem), 5, &list->count, &list->capacity));
  // Written back before the null check because a successful growth may have moved the array; after
  // a failure this is still the old pointer, which the delete below needs.
  list->items = static_cast<IdListItem *>(items);
  if (!slot) {
    kavrel3IdListDelete(list);
    return nullptr;
  }
  slot->name = kavrel3NameFromToken(db, token);
  // A null name is an error only when the token had text. Without text the item is kept with a
  // null name.
  if (!slot->name && token && token->text) {
    kavrel3IdListDelete(list);
    return nullptr;
  }
  return list;
}

int kavrel3IdListIndex(IdList *list, const char *name) {
  if (!list) return -1;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].name && kavrel3StrICmp(list->items[i].name, name) == 0) return i;
  }
  return -1;
}

SrcList *kavrel3SrcListAppend(kavrel3 *db, SrcList *list, const Token *token1, const Token *token2) {
  if (!list) {
    list = static_cast<SrcList *>(kavrel3DbMallocZero(db, sizeof(SrcList)));
    if (!list) return nullptr;
    // The struct already contains its first item, so a plain sizeof(SrcList) has room for one.
    list->capacity = 1;
  }
  if (list->count >= list->capacity) {
    if (list->capacity >= kMaxSrcItems) {
      // Callers with a Parse refuse long lists first; this only guards the
      // 16-bit count.
      db->mallocFailed = 1;
      kavrel3SrcListDelete(list);
      return nullptr;
    }
    // Doubles 1, 2, 4 up to 16384 and is then clamped to 32767, because 32768 would not fit the
    // signed 16-bit capacity.
    int cap = list->capacity * 2 > kMaxSrcItems ? kMaxSrcItems : list->capacity * 2;
    auto *grown = static_cast<SrcList *>(kavrel3DbRealloc(
        db, list, static_cast<int>(sizeof(SrcList) + (cap - 1) * sizeof(SrcListItem))));
    if (!grown) {
      kavrel3SrcListDelete(list);
      return nullptr;
    }
    // The items live inside the list's own block, so growth can move the list itself. Callers must
    // continue with the returned pointer.
    list = grown;
    list->capacity = static_cast<i16>(cap);
  }
  SrcListItem *item = &list->items[list->count++];
  *item = SrcListItem{};
  // A negative cursor marks the item as unnumbered for kavrel3SrcListAssignCursors.
  item->cursor = -1;
  const Token *dbToken = nullptr;
  const Token *nameToken = token1;
  // With two names, as in "main.t1", the first is the database and the second the table; with one,
  // the first token is the table.
  if (token2 && token2->text && token2->length > 0) {
    dbToken = token1;
    nameToken = token2;
  }
  item->name = kavrel3NameFromToken(db, nameToken);
  item->database = kavrel3NameFromToken(db, dbToken);
  if ((!item->name && nameToken && nameToken->text) || (!item->database && dbToken && dbToken->text)) {
    kavrel3SrcListDelete(list);
    return nullptr;
  }
  return list;
}

SrcList *kavrel3SrcListAppendFromTerm(Parse *parse, SrcList *list, const Token *token1, const Token *token2,
                                      const Token *aliasToken, Select *subselect, Expr *onExpr,
                                      IdList *usingList) {
  kavrel3 *db = parse->connection;
  SrcList *grown = nullptr;
  if (list && list->count >= kMaxSrcItems) {
    // Far beyond what a join may have; refusing here keeps the count in range.
    kavrel3ErrorMsg(parse, "at most %d tables in a join", 64);
    kavrel3SrcListDelete(list);
  } else {
    grown = kavrel3SrcListAppend(db, list, token1, token2);
  }
  // Either path above has already freed the list, so only the parts not yet attached are left to
  // release.
  if (!grown) {
    kavrel3SelectDelete(subselect);
    kavrel3ExprDelete(onExpr);
    kavrel3IdListDelete(usingList);
    return nullptr;
  }
  SrcListItem *item = &grown->items[grown->count - 1];
  if (aliasToken && aliasToken->text && aliasToken->length > 0) {
    item->alias = kavrel3NameFromToken(db, aliasToken);
  }
  item->subselect = subselect;
  item->onExpr = onExpr;
  item->usingList = usingList;
  // Tested only after the sub-query, ON expression and USING list are attached, so that deleting
  // the list releases them as well.
  if (!item->alias && aliasToken && aliasToken->text && aliasToken->length > 0) {
    kavrel3SrcListDelete(grown);
    return nullptr;
  }
  return grown;
}

void kavrel3SrcListShiftJoinType(SrcList *list) {
  if (!list) return;
  // Moves each join type to the item on its right. Types LEFT, INNER, 0 become 0, LEFT, INNER.
  // Going from the end down reads each value before it is overwritten.
  for (int i = list->count - 1; i > 0; i--) list->items[i].joinType = list->items[i - 1].joinType;
  list->items[0].joinType = 0;
}

void kavrel3SrcListAssignCursors(Parse *parse, SrcList *list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) {
    SrcListItem *item = &list->items[i];
    // The first numbered item ends the loop, on the rule that everything after it was numbered in
    // an earlier call. This makes repeated calls harmless.
    if (item->cursor >= 0) break;
    item->cursor = parse->cursorCount++;
    // The sub-query's tables are numbered right after their own item: for t1, (SELECT ... FROM x),
    // t2 starting from 0, the cursors are t1 = 0, the sub-query = 1, x = 2 and t2 = 3.
    if (item->subselect) kavrel3SrcListAssignCursors(parse, item->subselect->from);
  }
}

int kavrel3JoinType(Parse *parse, const Token *a, const Token *b, const Token *c) {
  static constexpr struct {
    const char *word;
    u8 length;
    u8 flags;
  } kKeywords[] = {
      {"natural", 7, JOIN_NATURAL},
      {"left", 4, JOIN_LEFT | JOIN_OUTER},
      {"right", 5, JOIN_RIGHT | JOIN_OUTER},
      {"full", 4, JOIN_LEFT | JOIN_RIGHT | JOIN_OUTER},
      {"outer", 5, JOIN_OUTER},
      {"inner", 5, JOIN_INNER},
      {"cross", 5, JOIN_INNER | JOIN_CROSS},
  };
  const Token *words[3] = {a, b, c};
  int flags = 0;
  for (const Token *t : words) {
    if (!t || !t->text) break;
    bool known = false;
    for (const auto &k : kKeywords) {
      // The length test rejects mere prefixes, such as "lef", before any text is compared.
      if (t->length == k.length &&
          kavrel3StrNICmp(reinterpret_cast<const char *>(t->text), k.word, k.length) == 0) {
        flags |= k.flags;
        known = true;
        break;
      }
    }
    if (!known) {
      flags |= JOIN_ERROR;
      break;
    }
  }
  // INNER and OUTER contradict each other: "left inner" collects LEFT, OUTER and INNER and is
  // refused, while "natural left outer" passes.
  if ((flags & (JOIN_INNER | JOIN_OUTER)) == (JOIN_INNER | JOIN_OUTER) || (flags & JOIN_ERROR)) {
    const bool hasB = b && b->text;
    const bool hasC = hasB && c && c->text;
    kavrel3ErrorMsg(parse, "unknown or unsupported join type: %T%s%T%s%T", a, hasB ? " " : "",
                    hasB ? b : nullptr, hasC ? " " : "", hasC ? c : nullptr);
    // A plain inner join is returned after the error, so callers get usable flags and have to look
    // at the parse's error state to see the failure.
    return JOIN_INNER;
  }
  if (flags & JOIN_RIGHT) {
    kavrel3ErrorMsg(parse, "RIGHT and FULL OUTER JOINs are not currently supported");
    return JOIN_INNER;
  }
  return flags;
}

Select *kavrel3SelectNew(Parse *parse, ExprList *resultList, SrcList *from, Expr *where, ExprList *groupBy,
                         Expr *having, ExprList *orderBy, int distinct, Expr *limit, Expr *offset) {
  kavrel3 *db = parse->connection;
  Select *p = static_cast<Select *>(kavrel3DbMallocZero(db, sizeof(Select)));
  // A missing result list is replaced by a single star node, so a finished Select has a non-null
  // resultList.
  if (p && !resultList) {
    resultList = kavrel3ExprListAppend(parse, nullptr, kavrel3Expr(db, TK_ALL, nullptr, nullptr, nullptr), nullptr);
    // An empty list here means the star node could not be made.
    if (resultList && resultList->count == 0) {
      kavrel3ExprListDelete(resultList);
      resultList = nullptr;
    }
    if (!resultList) {
      kavrel3_free(p);
      p = nullptr;
    }
  }
  // All allocation failures meet here, so the arguments are released in one place; absent ones are
  // null, which the delete routines accept.
  if (!p) {
    kavrel3ExprListDelete(resultList);
    kavrel3SrcListDelete(from);
    kavrel3ExprDelete(where);
    kavrel3ExprListDelete(groupBy);
    kavrel3ExprDelete(having);
    kavrel3ExprListDelete(orderBy);
    kavrel3ExprDelete(limit);
    kavrel3ExprDelete(offset);
    return nullptr;
  }
  p->resultList = resultList;
  p->from = from;
  p->where = where;
  p->groupBy = groupBy;
  p->having = having;
  p->orderBy = orderBy;
  p->compoundOp = TK_SELECT;
  p->distinct = static_cast<u8>(distinct);
  p->limit = limit;
  p->offset = offset;
  p->limitRegister = p->offsetRegister = -1;
  p->ephemeralOpenAddr[0] = p->ephemeralOpenAddr[1] = p->ephemeralOpenAddr[2] = -1;
  return p;
}

// ---- Copies --------------------------------------------------------------------

Expr *kavrel3ExprDup(kavrel3 *db, Expr *expr) {
  if (!expr) return nullptr;
  Expr *n = static_cast<Expr *>(kavrel3DbMallocRaw(db, sizeof(Expr)));
  if (!n) return nullptr;
  // For a moment the copy shares every pointer with the source. Text, span, left, right, args and
  // subselect must all be replaced before the copy can be deleted, or the source's parts would be
  // freed.
  std::memcpy(n, expr, sizeof(Expr));
  copyTokenText(db, &n->text, expr->text);
  // Spans are not copied for inner nodes; kavrel3ExprListDup restores them for the top expression
  // of each item.
  n->span = Token{};
  n->left = kavrel3ExprDup(db, expr->left);
  n->right = kavrel3ExprDup(db, expr->right);
  n->args = kavrel3ExprListDup(db, expr->args);
  n->subselect = kavrel3SelectDup(db, expr->subselect);
  if ((expr->text.text && !n->text.text) || (expr->left && !n->left) || (expr->right && !n->right) ||
      (expr->args && !n->args) || (expr->subselect && !n->subselect)) {
    kavrel3ExprDelete(n);
    return nullptr;
  }
  return n;
}

ExprList *kavrel3ExprListDup(kavrel3 *db, ExprList *list) {
  if (!list) return nullptr;
  ExprList *n = emptyCopy(db, list);
  if (!n) return nullptr;
  for (int i = 0; i < list->count; i++) {
    const ExprListItem &from = list->items[i];
    ExprListItem &to = n->items[i];
    // Raised before the item is filled, so that a failure part way through also frees what this
    // item already holds.
    n->count = i + 1;
    to.expr = kavrel3ExprDup(db, from.expr);
    if (to.expr && from.expr->span.text) copyTokenText(db, &to.expr->span, from.expr->span);
    to.name = kavrel3DbStrDup(db, from.name);
    to.descending = from.descending;
    to.spare = from.spare;
    // Order matters: the first test has to rule out a failed expression copy before the second
    // reads to.expr->span.
    if ((from.expr && !to.expr) || (from.expr && from.expr->span.text && !to.expr->span.text) ||
        (from.name && !to.name)) {
      kavrel3ExprListDelete(n);
      return nullptr;
    }
  }
  return n;
}

SrcList *kavrel3SrcListDup(kavrel3 *db, SrcList *list) {
  if (!list) return nullptr;
  int cap = list->count > 0 ? list->count : 1;
  // One block holds the header and all items. The struct includes one item already, hence cap - 1,
  // and an empty list still gets room for one.
  auto *n = static_cast<SrcList *>(
      kavrel3DbMallocZero(db, static_cast<int>(sizeof(SrcList) + (cap - 1) * sizeof(SrcListItem))));
  if (!n) return nullptr;
  n->capacity = static_cast<i16>(cap);
  for (int i = 0; i < list->count; i++) {
    const SrcListItem &from = list->items[i];
    SrcListItem &to = n->items[i];
    n->count = static_cast<i16>(i + 1);
    to.database = kavrel3DbStrDup(db, from.database);
    to.name = kavrel3DbStrDup(db, from.name);
    to.alias = kavrel3DbStrDup(db, from.alias);
    to.joinType = from.joinType;
    to.populated = from.populated;
    // The copy keeps the source's cursor numbers, so kavrel3SrcListAssignCursors will not renumber
    // items that already had one.
    to.cursor = from.cursor;
    to.columnsUsed = from.columnsUsed;
    // Resolved tables are reference-counted by the schema records; no tree
    // holds one before name resolution exists.
    to.table = from.table;
    to.subselect = kavrel3SelectDup(db, from.subselect);
    to.onExpr = kavrel3ExprDup(db, from.onExpr);
    to.usingList = kavrel3IdListDup(db, from.usingList);
    if ((from.database && !to.database) || (from.name && !to.name) || (from.alias && !to.alias) ||
        (from.subselect && !to.subselect) || (from.onExpr && !to.onExpr) ||
        (from.usingList && !to.usingList)) {
      kavrel3SrcListDelete(n);
      return nullptr;
    }
  }
  return n;
}

IdList *kavrel3IdListDup(kavrel3 *db, IdList *list) {
  if (!list) return nullptr;
  IdList *n = emptyCopy(db, list);
  if (!n) return nullptr;
  for (int i = 0; i < list->count; i++) {
    n->count = i + 1;
    n->items[i].name = kavrel3DbStrDup(db, list->items[i].name);
    n->items[i].index = list->items[i].index;
    if (list->items[i].name && !n->items[i].name) {
      kavrel3IdListDelete(n);
      return nullptr;
    }
  }
  return n;
}

Select *kavrel3SelectDup(kavrel3 *db, Select *select) {
  // Arm by arm along prior, so that a long compound needs no deep recursion.
  Select *head = nullptr;
  // link always addresses the null slot where the next arm belongs, which keeps the arms in order
  // and the partial chain properly ended for the delete on failure.
  Select **link = &head;
  for (const Select *p = select; p; p = p->prior) {
    Select *arm = selectArmDup(db, p);
    if (!arm) {
      kavrel3SelectDelete(head);
      return nullptr;
    }
    *link = arm;
    link = &arm->prior;
  }
  return head;
}

// ---- Deletes -------------------------------------------------------------------

void kavrel3ExprDelete(Expr *expr) {
  // The left operand is followed in a loop: left-deep chains are the long
  // ones (a+b+c..., a AND b AND ...), and this keeps their release flat.
  while (expr) {
    // Fetched first, because the node is gone by the time the loop moves on.
    Expr *left = expr->left;
    freeOwned(expr->text);
    freeOwned(expr->span);
    kavrel3ExprDelete(expr->right);
    kavrel3ExprListDelete(expr->args);
    kavrel3SelectDelete(expr->subselect);
    kavrel3_free(expr);
    expr = left;
  }
}

void kavrel3ExprListDelete(ExprList *list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) {
    kavrel3ExprDelete(list->items[i].expr);
    kavrel3_free(list->items[i].name);
  }
  kavrel3_free(list->items);
  kavrel3_free(list);
}

void kavrel3IdListDelete(IdList *list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) kavrel3_free(list->items[i].name);
  kavrel3_free(list->items);
  kavrel3_free(list);
}

void kavrel3SrcListDelete(SrcList *list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) {
    SrcListItem *item = &list->items[i];
    kavrel3_free(item->database);
    kavrel3_free(item->name);
    kavrel3_free(item->alias);
    // The table reference is released with the schema records (not yet held).
    kavrel3SelectDelete(item->subselect);
    kavrel3ExprDelete(item->onExpr);
    kavrel3IdListDelete(item->usingList);
  }
  // The items are part of this block, so unlike the other two list types there is no separate
  // array to free.
  kavrel3_free(list);
}

void kavrel3SelectDelete(Select *select) {
  while (select) {
    // Following prior in a loop keeps the stack flat for long compounds, matching
    // kavrel3SelectDup.
    Select *prior = select->prior;
    selectClear(select);
    kavrel3_free(select);
    select = prior;
  }
}

// ---- Names ---------------------------------------------------------------------

void kavrel3DequoteExpr(kavrel3 *db, Expr *expr) {
  // The flag makes this a one-time step. A name that really contains quotes, written """a""",
  // becomes "a" after one pass, and a second pass would strip quotes that belong to it.
  if (!expr || (expr->flags & EP_DEQUOTED) || !expr->text.text) return;
  // Borrowed text must not be edited in place, so the node first gets its own copy. If that fails,
  // the node is unchanged and its flag stays clear.
  if (!expr->text.owned) {
    Token copy;
    copyTokenText(db, &copy, expr->text);
    if (!copy.text) return;
    expr->text = copy;
  }
  char *z = const_cast<char *>(reinterpret_cast<const char *>(expr->text.text));
  kavrel3Dequote(z);
  // Dequoting can shorten the text in place, so the stored length has to be measured again.
  expr->text.length = static_cast<unsigned>(std::strlen(z));
  expr->flags |= EP_DEQUOTED;
}

char *kavrel3NameFromToken(kavrel3 *db, const Token *token) {
  if (!token || !token->text) return nullptr;
  // The result is a separate allocation that the caller must release with kavrel3_free. Null means
  // either that there was no text or that memory ran out, so callers that care test the token as
  // well.
  char *z = kavrel3DbStrNDup(db, reinterpret_cast<const char *>(token->text), static_cast<int>(token->length));
  if (z) kavrel3Dequote(z);
  return z;
}

void kavrel3TokenCopy(kavrel3 *db, Token *dst, const Token *src) {
  // dst is freed before src is read, so the two must not be the same token. A null src simply
  // leaves dst empty.
  freeOwned(*dst);
  if (src) copyTokenText(db, dst, *src);
}
