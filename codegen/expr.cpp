// Affinity and collation rules, constant tests, the column cache, code per
// operator and the conditional jumps of three-valued logic.
#include <cstring>

#include "codegen/build.h"
#include "codegen/expr.h"
#include "codegen/schema.h"
#include "codegen/select.h"
#include "main/registry.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

// ---- Affinity and collation ------------------------------------------------------

char kavrel3ExprAffinity(const Expr *expr) {
  // A scalar sub-query takes the affinity of its first result column, so the lookup recurses into
  // that expression, which may itself be a sub-query or a cast.
  if (expr->op == TK_SELECT && expr->subselect && expr->subselect->resultList &&
      expr->subselect->resultList->count > 0) {
    return kavrel3ExprAffinity(expr->subselect->resultList->items[0].expr);
  }
  // A cast's affinity comes from the type name held in the node's text; the affinity field is not
  // consulted.
  if (expr->op == TK_CAST) return kavrel3AffinityType(&expr->text);
  return expr->affinity;
}

// Combines the affinities of the two sides of a comparison, where 0 means a side has none. The
// result does not depend on which side is passed as expr and which as aff2.
char kavrel3CompareAffinity(const Expr *expr, char aff2) {
  char aff1 = kavrel3ExprAffinity(expr);
  if (aff1 && aff2) {
    // With affinities on both sides, one numeric side is enough to make the comparison numeric:
    // INTEGER against TEXT gives NUMERIC, while TEXT against TEXT gives NONE and converts nothing.
    // The test relies on the numeric affinities ordering above AFFINITY_NONE.
    return (aff1 > AFFINITY_NONE || aff2 > AFFINITY_NONE) ? AFFINITY_NUMERIC : AFFINITY_NONE;
  }
  if (!aff1 && !aff2) return AFFINITY_NONE;
  // With just one side typed, its affinity governs both: a TEXT column against an untyped literal
  // compares with TEXT.
  return aff1 ? aff1 : aff2;
}

namespace {

// Gives the affinity of a whole comparison node. The second operand is the right child, or the
// first result column for an IN over a sub-query; an IN over a value list has neither, so the left
// side alone decides.
char comparisonAffinity(const Expr *expr) {
  char aff = kavrel3ExprAffinity(expr->left);
  if (expr->right) return kavrel3CompareAffinity(expr->right, aff);
  if (expr->subselect && expr->subselect->resultList && expr->subselect->resultList->count > 0) {
    return kavrel3CompareAffinity(expr->subselect->resultList->items[0].expr, aff);
  }
  return aff ? aff : AFFINITY_NONE;
}

}  // namespace

// Tells whether an index whose column has indexAffinity can serve this comparison. A NONE
// comparison converts nothing and accepts every index, a TEXT one needs a TEXT index, and a
// numeric one accepts each affinity above NONE. A wrong yes would search the index for a key
// converted differently from the stored ones.
int kavrel3IndexAffinityOk(const Expr *comparison, char indexAffinity) {
  char aff = comparisonAffinity(comparison);
  switch (aff) {
    case AFFINITY_NONE:
      return 1;
    case AFFINITY_TEXT:
      return indexAffinity == AFFINITY_TEXT;
    default:
      return indexAffinity > AFFINITY_NONE;
  }
}

CollSeq *kavrel3ExprCollSeq(Parse *parse, Expr *expr) {
  if (!expr) return nullptr;
  CollSeq *coll = expr->collation;
  // A cast and a unary plus are transparent to collation unless they carry one of their own, so in
  // "+name" the collation of name is still found.
  if (!coll && (expr->op == TK_CAST || expr->op == TK_POSITIVE) && expr->left) {
    return kavrel3ExprCollSeq(parse, expr->left);
  }
  if (!coll) return nullptr;
  char *message = nullptr;
  if (kavrel3CollSeqMissing(parse->connection, coll, &message) != KAVREL_OK) {
    // If an error was already reported, its text is kept and just the count goes up. Either way
    // the parse is marked as failed, so a null return from here differs from the plain "no
    // collation" null above.
    if (parse->errorCount == 0 && message) {
      kavrel3ErrorMsg(parse, "%s", message);
    } else {
      parse->errorCount++;
    }
    kavrel3_free(message);
    return nullptr;
  }
  return coll;
}

// Precedence runs: explicit COLLATE on the left, explicit COLLATE on the right, implicit collation
// of the left, implicit collation of the right. Swapping the operands can therefore change the
// collation used, so callers must pass them in their source order.
CollSeq *kavrel3BinaryCompareCollSeq(Parse *parse, Expr *left, Expr *right) {
  if (left && (left->flags & EP_EXPLICIT_COLLATE)) return kavrel3ExprCollSeq(parse, left);
  if (right && (right->flags & EP_EXPLICIT_COLLATE)) return kavrel3ExprCollSeq(parse, right);
  CollSeq *coll = kavrel3ExprCollSeq(parse, left);
  return coll ? coll : kavrel3ExprCollSeq(parse, right);
}

// ---- Constant tests ----------------------------------------------------------------

namespace {

// State shared by one constant test. isConstant starts true and constantStep can only clear it, so
// a single disqualifying node settles the answer for the whole tree.
struct ConstantTest {
  int mode;  // 1 constant, 2 constant and not from a join, 3 constant or function
  bool isConstant;
};

int constantStep(void *context, Expr *expr) {
  auto *test = static_cast<ConstantTest *>(context);
  switch (expr->op) {
    case EXPR_FUNCTION:
      // In mode 3 a function call does not disqualify the tree itself, but its arguments still
      // count: a column among them makes the result false. In the other modes the call falls
      // through to the non-constant group.
      if (test->mode == 3) return 0;
      [[fallthrough]];
    case TK_IDENT:
    case TK_DOT:
    case EXPR_COLUMN:
    case EXPR_AGG_FUNCTION:
    case EXPR_AGG_COLUMN:
    case TK_SELECT:
    case TK_EXISTS:
      test->isConstant = false;
      return 2;
    case TK_IN:
      // An IN over a sub-query is never constant. An IN over a value list is judged by its
      // operands, so "2 IN (1, 2)" can still pass.
      if (expr->subselect) {
        test->isConstant = false;
        return 2;
      }
      break;
    default:
      break;
  }
  if (test->mode == 2 && (expr->flags & EP_FROM_JOIN)) {
    test->isConstant = false;
    return 2;
  }
  return 0;
}

int constantTest(Expr *expr, int mode) {
  ConstantTest test{mode, true};
  walkExprTree(expr, constantStep, &test);
  return test.isConstant ? 1 : 0;
}

}  // namespace

int kavrel3ExprIsConstant(Expr *expr) { return constantTest(expr, 1); }
int kavrel3ExprIsConstantNotJoin(Expr *expr) { return constantTest(expr, 2); }
int kavrel3ExprIsConstantOrFunction(Expr *expr) { return constantTest(expr, 3); }

// Recognises an integer literal under any number of unary signs and stores its value. Arithmetic
// is not folded, so "1+1" returns 0. On a 0 return *value should not be relied on.
int kavrel3ExprIsInteger(const Expr *expr, int *value) {
  switch (expr->op) {
    case TK_INTEGER: {
      // The cap of 11 characters keeps the copy and its terminator inside the 16-byte buffer. The
      // copy is needed because the token is delimited by its length, while kavrel3GetInt32 is
      // given no length.
      if (!expr->text.text || expr->text.length > 11) return 0;
      char buf[16];
      std::memcpy(buf, expr->text.text, expr->text.length);
      buf[expr->text.length] = 0;
      for (unsigned i = 0; i < expr->text.length; i++) {
        if (buf[i] < '0' || buf[i] > '9') return 0;
      }
      return kavrel3GetInt32(buf, value);
    }
    case TK_POSITIVE:
      return expr->left ? kavrel3ExprIsInteger(expr->left, value) : 0;
    case TK_NEGATE: {
      // The operand goes into a local first, so *value is written only on success. For "- -7" the
      // inner call yields -7 and the outer one stores 7.
      int v;
      if (expr->left && kavrel3ExprIsInteger(expr->left, &v)) {
        *value = -v;
        return 1;
      }
      return 0;
    }
    default:
      return 0;
  }
}

// Structural equality, returning 1 for equal. A 0 means "not shown to be equal", so callers may
// only use it to do extra work: addAggFunction, for instance, then just opens another slot. Two
// null pointers are equal, and a null never equals a node.
int kavrel3ExprCompare(const Expr *a, const Expr *b) {
  if (!a || !b) return a == b;
  if (a->op != b->op || (a->flags & EP_DISTINCT_AGG) != (b->flags & EP_DISTINCT_AGG)) return 0;
  if (!kavrel3ExprCompare(a->left, b->left) || !kavrel3ExprCompare(a->right, b->right)) return 0;
  if ((a->args == nullptr) != (b->args == nullptr)) return 0;
  if (a->args) {
    if (a->args->count != b->args->count) return 0;
    for (int i = 0; i < a->args->count; i++) {
      if (!kavrel3ExprCompare(a->args->items[i].expr, b->args->items[i].expr)) return 0;
    }
  }
  // Sub-queries are not compared in depth; a node that has one is unequal even to itself.
  if (a->subselect || b->subselect) return 0;
  if (a->cursor != b->cursor || a->column != b->column) return 0;
  // A resolved column is identified by cursor and column number, which have matched by now. Its
  // text is ignored because the same column can be spelled in several ways, such as "a" and "t.a".
  if (a->op == EXPR_COLUMN || !a->text.text) return 1;
  if (!b->text.text || a->text.length != b->text.length) return 0;
  return kavrel3StrNICmp(reinterpret_cast<const char *>(a->text.text), reinterpret_cast<const char *>(b->text.text),
                         static_cast<int>(a->text.length)) == 0;
}

// ---- Column cache ----------------------------------------------------------------

int kavrel3ExprCodeGetColumn(Parse *parse, Table *table, int column, int cursor, int target,
                             int allowAffinityChange) {
  // A hit returns the cached register and emits nothing, so the value may not be in target and
  // callers must use the returned register. An entry whose affinity a comparison has changed is
  // served only to callers that pass allowAffinityChange.
  for (int i = 0; i < parse->columnCacheCount; i++) {
    ColumnCacheEntry *e = &parse->columnCache[i];
    if (e->cursor == cursor && e->column == column && (!e->affinityChanged || allowAffinityChange)) {
      return e->reg;
    }
  }
  Vdbe *v = parse->program;
  // A negative column number stands for the rowid. It is cached below under that same negative
  // number, like an ordinary column.
  if (column < 0) {
    kavrel3VdbeAddOp2(v, table && table->isVirtual ? OP_VRowid : OP_Rowid, cursor, target);
  } else if (table && table->isVirtual) {
    kavrel3VdbeAddOp3(v, OP_VColumn, cursor, column, target);
  } else {
    kavrel3VdbeAddOp3(v, OP_Column, cursor, column, target);
    if (table) {
      kavrel3ColumnDefault(v, table, column);
      if (table->columns[column].affinity == AFFINITY_REAL) kavrel3VdbeAddOp1(v, OP_RealAffinity, target);
    }
  }
  // While the cache is disabled, code is being emitted that may be jumped over at run time.
  // Remembering a register loaded there would let later code read it although the load never ran.
  // Lookups above stay allowed, since existing entries were loaded earlier.
  if (parse->columnCacheDisabled == 0) {
    int slot = parse->columnCacheNext;
    parse->columnCache[slot] = ColumnCacheEntry{cursor, column, 0, target};
    parse->columnCacheNext = (slot + 1) % KAVREL_COLUMN_CACHE_SIZE;
    if (parse->columnCacheCount < slot + 1) parse->columnCacheCount = slot + 1;
  }
  return target;
}

// Forgets cached columns of one cursor, or the whole cache when cursor is negative. It is needed
// once a cursor may stand on another row, because the registers would still hold the old row's
// values.
void kavrel3ExprClearColumnCache(Parse *parse, int cursor) {
  if (cursor < 0) {
    parse->columnCacheCount = 0;
    parse->columnCacheNext = 0;
    return;
  }
  for (int i = 0; i < parse->columnCacheCount;) {
    if (parse->columnCache[i].cursor == cursor) {
      // The last entry is moved into the hole, and i stays put so that the moved entry is checked
      // too.
      parse->columnCache[i] = parse->columnCache[--parse->columnCacheCount];
    } else {
      i++;
    }
  }
  parse->columnCacheNext = parse->columnCacheCount;
}

// Marks cached columns in the register range as possibly converted. The entries stay usable for
// operands of comparisons, which carry EP_ANY_AFFINITY, but a plain read of the column no longer
// hits them and loads the value afresh.
void kavrel3ExprCacheAffinityChange(Parse *parse, int firstRegister, int count) {
  for (int i = 0; i < parse->columnCacheCount; i++) {
    int r = parse->columnCache[i].reg;
    if (r >= firstRegister && r < firstRegister + count) parse->columnCache[i].affinityChanged = 1;
  }
}

void kavrel3ExprCodeMove(Parse *parse, int from, int to) {
  kavrel3VdbeAddOp2(parse->program, OP_Move, from, to);
  // The cached column follows its value to the new register. An entry left at from would send
  // later reads to a register whose content has been moved away.
  for (int i = 0; i < parse->columnCacheCount; i++) {
    if (parse->columnCache[i].reg == from) parse->columnCache[i].reg = to;
  }
}

namespace {

bool cacheHolds(Parse *parse, int reg) {
  for (int i = 0; i < parse->columnCacheCount; i++) {
    if (parse->columnCache[i].reg == reg) return true;
  }
  return false;
}

}  // namespace

// Returns a register that an instruction may overwrite in place without spoiling a cached column.
// If current is not cached it is returned as it is; otherwise the value is copied to target.
// Callers must go on with the returned register.
int kavrel3ExprWritableRegister(Parse *parse, int current, int target) {
  if (!cacheHolds(parse, current)) return current;
  if (current != target) kavrel3VdbeAddOp2(parse->program, OP_SCopy, current, target);
  // target is about to be overwritten, so entries naming it are dropped. When current and target
  // are the same register no copy is made and dropping the entry is all that is needed.
  for (int i = 0; i < parse->columnCacheCount;) {
    if (parse->columnCache[i].reg == target) {
      parse->columnCache[i] = parse->columnCache[--parse->columnCacheCount];
    } else {
      i++;
    }
  }
  // If nothing was dropped from a full cache, the count equals the array size, and the modulo
  // brings the next slot back to 0.
  parse->columnCacheNext = parse->columnCacheCount % KAVREL_COLUMN_CACHE_SIZE;
  return target;
}

void kavrel3ExprHardCopy(Parse *parse, int firstRegister, int count) {
  Vdbe *v = parse->program;
  // In an empty program last is -1 and no instruction is looked up.
  int last = kavrel3VdbeCurrentAddr(v) - 1;
  VdbeOp *op = last >= 0 ? kavrel3VdbeGetOp(v, last) : nullptr;
  if (op && op->opcode == OP_SCopy && op->p1 >= firstRegister && op->p1 < firstRegister + count) {
    op->opcode = OP_Copy;
  }
}

// ---- Code ----------------------------------------------------------------------

namespace {

// P5 of a comparison: the comparison affinity and the flags.
void codeCompare(Parse *parse, Expr *left, Expr *right, int opcode, int leftReg, int rightReg, int dest,
                 int flags) {
  // Both the collation and the affinity are worked out from the expression nodes, not the
  // registers, so left and right must be the same nodes that were coded into leftReg and rightReg.
  // dest is a jump address, or a result register when flags holds CMP_STOREP2.
  CollSeq *coll = kavrel3BinaryCompareCollSeq(parse, left, right);
  char aff = kavrel3CompareAffinity(right, kavrel3ExprAffinity(left));
  kavrel3VdbeAddOp4(parse->program, opcode, rightReg, dest, leftReg, reinterpret_cast<const char *>(coll),
                    OPND_COLLSEQ);
  kavrel3VdbeChangeP5(parse->program, static_cast<u8>(aff | flags));
  // The comparison may convert its operands in place, so cached columns in these two registers are
  // marked as altered.
  kavrel3ExprCacheAffinityChange(parse, leftReg, 1);
  kavrel3ExprCacheAffinityChange(parse, rightReg, 1);
}

Expr *skipPositive(Expr *e) {
  while (e && e->op == TK_POSITIVE) e = e->left;
  return e;
}

// Codes both operands of a comparison into registers that may be cached
// values whose affinity a comparison changes.
void codeCompareOperands(Parse *parse, Expr *left, int *leftReg, int *leftFree, Expr *right, int *rightReg,
                         int *rightFree) {
  left = skipPositive(left);
  right = skipPositive(right);
  // The comparison applies its own affinity, so an operand may come from a cached register that an
  // earlier comparison already converted. This flag is what lets kavrel3ExprCodeGetColumn return
  // such an entry.
  if (left) left->flags |= EP_ANY_AFFINITY;
  if (right) right->flags |= EP_ANY_AFFINITY;
  *leftReg = kavrel3ExprCodeTemp(parse, left, leftFree);
  *rightReg = kavrel3ExprCodeTemp(parse, right, rightFree);
}

void releaseTemp(Parse *parse, int reg) {
  if (reg) kavrel3ReleaseTempReg(parse, reg);
}

char *literalText(Parse *parse, const Expr *expr) {
  return kavrel3DbStrNDup(parse->connection, reinterpret_cast<const char *>(expr->text.text),
                          static_cast<int>(expr->text.length));
}

// Picks the narrowest form that holds the literal: OP_Integer for 32 bits, OP_Int64 for 64 bits,
// OP_Real beyond that. For example 7 goes out as OP_Integer and 3000000000 as OP_Int64. The sign
// is passed in because the 64-bit range reaches one further on the negative side. If an allocation
// fails, no load is emitted.
void codeInteger(Parse *parse, Expr *expr, bool negate, int target) {
  Vdbe *v = parse->program;
  char *z = literalText(parse, expr);
  if (!z) return;
  int small;
  i64 big;
  if (kavrel3GetInt32(z, &small)) {
    kavrel3VdbeAddOp2(v, OP_Integer, negate ? -small : small, target);
  } else if (kavrel3FitsIn64Bits(z, negate)) {
    kavrel3Atoi64(z, &big);
    // The constant is allocated because the instruction carries a pointer to it as P4. It is
    // handed over to the program and not freed here, unlike the text copy z.
    auto *p = static_cast<i64 *>(kavrel3DbMallocRaw(parse->connection, sizeof(i64)));
    if (p) {
      // Negating as unsigned keeps -9223372036854775808 defined.
      *p = negate ? static_cast<i64>(0 - static_cast<u64>(big)) : big;
      kavrel3VdbeAddOp4(v, OP_Int64, 0, target, 0, reinterpret_cast<const char *>(p), OPND_INT64);
    }
  } else {
    double d;
    kavrel3AtoF(z, &d);
    auto *p = static_cast<double *>(kavrel3DbMallocRaw(parse->connection, sizeof(double)));
    if (p) {
      *p = negate ? -d : d;
      kavrel3VdbeAddOp4(v, OP_Real, 0, target, 0, reinterpret_cast<const char *>(p), OPND_REAL);
    }
  }
  kavrel3_free(z);
}

void codeReal(Parse *parse, Expr *expr, bool negate, int target) {
  char *z = literalText(parse, expr);
  if (!z) return;
  double d;
  kavrel3AtoF(z, &d);
  kavrel3_free(z);
  auto *p = static_cast<double *>(kavrel3DbMallocRaw(parse->connection, sizeof(double)));
  if (!p) return;
  *p = negate ? -d : d;
  kavrel3VdbeAddOp4(parse->program, OP_Real, 0, target, 0, reinterpret_cast<const char *>(p), OPND_REAL);
}

void codeFunction(Parse *parse, Expr *expr, int target) {
  kavrel3 *db = parse->connection;
  Vdbe *v = parse->program;
  const char *name = reinterpret_cast<const char *>(expr->text.text);
  int length = static_cast<int>(expr->text.length);
  int argCount = expr->args ? expr->args->count : 0;
  // The lookup uses the argument count as well as the name, so a known name with the wrong number
  // of arguments is also reported as unknown.
  FunctionDef *def = kavrel3FindFunction(db, name, length, argCount, kavrel3VdbeEncoding(db), 0);
  if (!def) {
    kavrel3ErrorMsg(parse, "unknown function: %.*s()", length, name);
    return;
  }
  // Arguments must sit in consecutive registers, since OP_Function is given just the first
  // register and the count.
  int first = argCount ? kavrel3GetTempRange(parse, argCount) : 0;
  u32 constMask = 0;
  CollSeq *coll = nullptr;
  for (int i = 0; i < argCount; i++) {
    Expr *arg = expr->args->items[i].expr;
    kavrel3ExprCode(parse, arg, first + i);
    kavrel3ExprHardCopy(parse, first + i, 1);
    // Bit i tells the function that argument i is constant: for f(a, 5) the mask is 2. Arguments
    // past the 32nd have no bit and are treated as not constant.
    if (i < 32 && kavrel3ExprIsConstant(arg)) constMask |= u32{1} << i;
    // The first argument that has a collation decides; if none has one, the connection's default
    // is used. It is passed by an OP_CollSeq placed directly before the OP_Function it belongs to.
    if (def->needsCollation && !coll) coll = kavrel3ExprCollSeq(parse, arg);
  }
  if (def->needsCollation) {
    if (!coll) coll = db->defaultCollation;
    kavrel3VdbeAddOp4(v, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char *>(coll), OPND_COLLSEQ);
  }
  kavrel3VdbeAddOp4(v, OP_Function, static_cast<int>(constMask), first, target,
                    reinterpret_cast<const char *>(def), OPND_FUNCDEF);
  kavrel3VdbeChangeP5(v, static_cast<u8>(argCount));
  if (argCount) {
    kavrel3ReleaseTempRange(parse, first, argCount);
    kavrel3ExprCacheAffinityChange(parse, first, argCount);
  }
}

// expr->args alternates WHEN and THEN, expr->left is the optional base and expr->right the
// optional ELSE. For "CASE x WHEN 1 THEN 'a' ELSE 'b' END", x is coded once, x=1 jumps to the next
// label when false, 'a' goes into target followed by a jump to the end, and the label leads to
// 'b'. Each result is coded into the same target, so it does not matter which branch ran.
void codeCase(Parse *parse, Expr *expr, int target) {
  Vdbe *v = parse->program;
  int end = kavrel3VdbeMakeLabel(v);
  ExprList *pairs = expr->args;
  int baseFree = 0;
  int baseReg = 0;
  Expr base{};
  Expr equal{};
  if (expr->left) {
    baseReg = kavrel3ExprCodeTemp(parse, expr->left, &baseFree);
    // The WHEN tests compare a REGISTER stand-in for the base with each value.
    base = *expr->left;
    base.op = TK_REGISTER;
    base.cursor = baseReg;
    base.left = base.right = nullptr;
    base.args = nullptr;
    base.subselect = nullptr;
    equal.op = TK_EQUAL;
    equal.left = &base;
  }
  // At run time only some of the tests and one of the results are executed, so column loads in
  // here must not enter the cache.
  parse->columnCacheDisabled++;
  for (int i = 0; pairs && i + 1 < pairs->count; i += 2) {
    int next = kavrel3VdbeMakeLabel(v);
    Expr *test = pairs->items[i].expr;
    if (expr->left) {
      equal.right = test;
      test = &equal;
    }
    // A test that is NULL counts as not matched and moves on to the next WHEN.
    kavrel3ExprIfFalse(parse, test, next, CMP_JUMPIFNULL);
    kavrel3ExprCode(parse, pairs->items[i + 1].expr, target);
    kavrel3VdbeAddOp2(v, OP_Goto, 0, end);
    kavrel3VdbeResolveLabel(v, next);
  }
  if (expr->right) {
    kavrel3ExprCode(parse, expr->right, target);
  } else {
    // Without an ELSE, a CASE in which nothing matched yields NULL.
    kavrel3VdbeAddOp2(v, OP_Null, 0, target);
  }
  parse->columnCacheDisabled--;
  kavrel3VdbeResolveLabel(v, end);
  releaseTemp(parse, baseFree);
}

// The node now reads register reg; its former operator is kept in column.
void becomeRegister(Expr *expr, int reg) {
  expr->column = expr->op;
  expr->op = TK_REGISTER;
  expr->cursor = reg;
}

// Emits an IN used as a value. The set is built first, in the ephemeral index whose cursor
// kavrel3CodeSubselect leaves in expr->cursor. target starts at 1, becomes NULL if the left side
// is NULL, stays 1 if the key is found, and otherwise drops to 0.
void codeIn(Parse *parse, Expr *expr, int target) {
  Vdbe *v = parse->program;
  char aff = comparisonAffinity(expr);
  kavrel3CodeSubselect(parse, expr);
  int end = kavrel3VdbeMakeLabel(v);
  kavrel3VdbeAddOp2(v, OP_Integer, 1, target);
  int free1;
  int r1 = kavrel3ExprCodeTemp(parse, expr->left, &free1);
  int addr = kavrel3VdbeCurrentAddr(v);
  // addr + 3 is the OP_MakeRecord, past this test, the OP_Null and the OP_Goto. Adding an
  // instruction between them means changing this offset.
  kavrel3VdbeAddOp2(v, OP_NotNull, r1, addr + 3);
  kavrel3VdbeAddOp2(v, OP_Null, 0, target);
  kavrel3VdbeAddOp2(v, OP_Goto, 0, end);
  int record = kavrel3GetTempReg(parse);
  // The key goes through the comparison's affinity before the probe, because the set's members
  // were converted the same way when stored.
  kavrel3VdbeAddOp4(v, OP_MakeRecord, r1, 1, record, &aff, 1);
  kavrel3ExprCacheAffinityChange(parse, r1, 1);
  kavrel3VdbeAddOp3(v, OP_Found, expr->cursor, end, record);
  // Reached only when the key was not found: 1 + -1 leaves 0 in target.
  kavrel3VdbeAddOp2(v, OP_AddImm, target, -1);
  kavrel3VdbeResolveLabel(v, end);
  kavrel3ReleaseTempReg(parse, record);
  releaseTemp(parse, free1);
}

}  // namespace

// Prepares what a sub-query or an IN needs before its value can be used. For IN it fills an
// ephemeral index and leaves its cursor in expr->cursor; for a scalar SELECT or EXISTS it leaves
// the result register in expr->column. codeIn and kavrel3ExprCodeTarget read those fields right
// after the call.
void kavrel3CodeSubselect(Parse *parse, Expr *expr) {
  Vdbe *v = parse->program;
  if (!v) return;
  kavrel3 *db = parse->connection;
  // Code that gives the same answer every time runs once per statement.
  int onceAddr = -1;
  if (!(expr->flags & EP_CORRELATED) && !parse->triggerStack) {
    // The register acts as a flag. On the first pass it is not yet set, so OP_If falls through and
    // it becomes 1; on later passes OP_If jumps past the code. It comes from registerCount and not
    // from the temporaries, since reuse by other code would destroy the flag.
    int once = ++parse->registerCount;
    onceAddr = kavrel3VdbeAddOp1(v, OP_If, once);
    kavrel3VdbeAddOp2(v, OP_Integer, 1, once);
  }
  switch (expr->op) {
    case TK_IN: {
      expr->cursor = parse->cursorCount++;
      KeyInfo keyInfo{};
      keyInfo.connection = db;
      keyInfo.encoding = kavrel3VdbeEncoding(db);
      keyInfo.fieldCount = 1;
      char aff = kavrel3ExprAffinity(expr->left);
      if (expr->subselect) {
        ExprList *results = expr->subselect->resultList;
        keyInfo.collations[0] =
            results && results->count ? kavrel3BinaryCompareCollSeq(parse, expr->left, results->items[0].expr) : nullptr;
        kavrel3VdbeAddOp4(v, OP_OpenEphemeral, expr->cursor, 1, 0, reinterpret_cast<const char *>(&keyInfo),
                          OPND_KEYINFO);
        SelectDest dest;
        kavrel3SelectDestInit(&dest, DEST_SET, expr->cursor);
        dest.affinity = aff;
        kavrel3Select(parse, expr->subselect, &dest, nullptr, 0, nullptr, nullptr);
        break;
      }
      // A left side without affinity stores the members unconverted. comparisonAffinity makes the
      // same substitution for a value list, which keeps stored and probed keys alike.
      if (!aff) aff = AFFINITY_NONE;
      keyInfo.collations[0] = expr->left ? expr->left->collation : nullptr;
      kavrel3VdbeAddOp4(v, OP_OpenEphemeral, expr->cursor, 1, 0, reinterpret_cast<const char *>(&keyInfo),
                        OPND_KEYINFO);
      ExprList *list = expr->args;
      int value = kavrel3GetTempReg(parse);
      int record = kavrel3GetTempReg(parse);
      parse->columnCacheDisabled++;
      for (int i = 0; list && i < list->count; i++) {
        Expr *member = list->items[i].expr;
        // A member that may change makes the whole list rebuilt every time.
        if (onceAddr >= 0 && !kavrel3ExprIsConstant(member)) {
          // Two instructions are blanked, the OP_If and the OP_Integer that sets the flag. They
          // become no-ops instead of being removed, so addresses already emitted stay right, and
          // onceAddr = -1 stops the end of this method from patching the blanked jump.
          kavrel3VdbeChangeToNoop(v, onceAddr, 2);
          onceAddr = -1;
        }
        int reg = kavrel3ExprCodeTarget(parse, member, value);
        kavrel3VdbeAddOp4(v, OP_MakeRecord, reg, 1, record, &aff, 1);
        kavrel3ExprCacheAffinityChange(parse, reg, 1);
        kavrel3VdbeAddOp2(v, OP_IdxInsert, expr->cursor, record);
      }
      parse->columnCacheDisabled--;
      kavrel3ReleaseTempReg(parse, value);
      kavrel3ReleaseTempReg(parse, record);
      break;
    }
    case TK_SELECT:
    case TK_EXISTS: {
      // The result needs a register of its own that is not handed back: when the code runs once,
      // later passes skip it and read the value from here.
      int result = ++parse->registerCount;
      SelectDest dest;
      if (expr->op == TK_SELECT) {
        // The preset is the answer for a query without rows: NULL for a scalar sub-query, 0 for
        // EXISTS.
        kavrel3VdbeAddOp2(v, OP_Null, 0, result);
        kavrel3SelectDestInit(&dest, DEST_REGISTER, result);
      } else {
        kavrel3VdbeAddOp2(v, OP_Integer, 0, result);
        kavrel3SelectDestInit(&dest, DEST_EXISTS, result);
      }
      // One row is all that is read; the query's own LIMIT still applies,
      // so LIMIT 0 gives no row.
      Select *select = expr->subselect;
      Token one{reinterpret_cast<const unsigned char *>("1"), 0, 1};
      if (!select->limit) {
        select->limit = kavrel3Expr(db, TK_INTEGER, nullptr, nullptr, &one);
      } else {
        int n;
        // A literal LIMIT 0 is left alone, as it already gives no row. Everything else, including
        // a limit not known until run time, is wrapped: LIMIT 5 tests 5 = 0, fails and gives 1,
        // and LIMIT -1 likewise gives 1.
        if (!kavrel3ExprIsInteger(select->limit, &n) || n != 0) {
          // CASE WHEN limit = 0 THEN 0 ELSE 1 END: a negative (unlimited)
          // or larger limit becomes 1.
          Token zero{reinterpret_cast<const unsigned char *>("0"), 0, 1};
          Expr *test = kavrel3Expr(db, TK_EQUAL, select->limit, kavrel3Expr(db, TK_INTEGER, nullptr, nullptr, &zero),
                                   nullptr);
          ExprList *pairs = kavrel3ExprListAppend(parse, nullptr, test, nullptr);
          pairs = kavrel3ExprListAppend(parse, pairs, kavrel3Expr(db, TK_INTEGER, nullptr, nullptr, &zero), nullptr);
          // The right child of a CASE node is its ELSE, here the 1, and the WHEN and THEN pair
          // goes into args, which is the layout codeCase reads.
          Expr *capped = kavrel3Expr(db, TK_CASE, nullptr, kavrel3Expr(db, TK_INTEGER, nullptr, nullptr, &one), nullptr);
          if (capped) {
            capped->args = pairs;
            kavrel3ExprSetHeight(capped);
          } else {
            // Without a CASE node to own them, the pairs must be released here.
            kavrel3ExprListDelete(pairs);
          }
          select->limit = capped;
        }
      }
      kavrel3Select(parse, select, &dest, nullptr, 0, nullptr, nullptr);
      expr->column = result;
      break;
    }
    default:
      break;
  }
  // The once-only jump lands here, after the last instruction of the guarded code.
  if (onceAddr >= 0) kavrel3VdbeJumpHere(v, onceAddr);
}

// Codes an expression and returns the register that holds its value. target is only a suggestion:
// cached columns, REGISTER nodes, sub-queries and aggregates return a register of their own.
// Callers that need the value in target itself use kavrel3ExprCode. After an error the return
// value is still a register number, but the failure is recorded in the parse and the register may
// hold nothing useful.
int kavrel3ExprCodeTarget(Parse *parse, Expr *expr, int target) {
  Vdbe *v = parse->program;
  if (!v) return target;
  if (!expr) {
    kavrel3VdbeAddOp2(v, OP_Null, 0, target);
    return target;
  }
  int inReg = target;
  int free1 = 0;
  int free2 = 0;
  int op = expr->op;
  switch (op) {
    case TK_NULL:
      kavrel3VdbeAddOp2(v, OP_Null, 0, target);
      break;
    case TK_INTEGER:
      codeInteger(parse, expr, false, target);
      break;
    case TK_FLOAT:
      codeReal(parse, expr, false, target);
      break;
    case TK_STRING: {
      char *z = kavrel3NameFromToken(parse->connection, &expr->text);
      if (z) kavrel3VdbeAddOp4(v, OP_String8, 0, target, 0, z, OPND_DYNAMIC);
      break;
    }
    case TK_BLOB: {
      // X'...': the digits lie between the quotes.
      const char *z = reinterpret_cast<const char *>(expr->text.text) + 2;
      // The length less 3 leaves out the X and both quotes. For X'4142' the text has 7 characters,
      // so n is 4 and the blob has n / 2 = 2 bytes.
      int n = static_cast<int>(expr->text.length) - 3;
      void *blob = kavrel3HexToBlob(parse->connection, z, n);
      if (blob) {
        kavrel3VdbeAddOp4(v, OP_Blob, n / 2, target, 0, static_cast<const char *>(blob), OPND_DYNAMIC);
      }
      break;
    }
    case TK_VARIABLE:
      kavrel3VdbeAddOp2(v, OP_Variable, expr->cursor, target);
      // A bare "?" is one character long and has no name or number to attach to the instruction.
      if (expr->text.length > 1) {
        kavrel3VdbeChangeP4(v, -1, reinterpret_cast<const char *>(expr->text.text),
                            static_cast<int>(expr->text.length));
      }
      break;
    case TK_REGISTER:
      inReg = expr->cursor;
      break;
    case EXPR_COLUMN:
      // A negative cursor means that the row is not read from a table but lies in registers
      // starting at checkBaseRegister. With a base of 10, column 2 is register 12.
      if (expr->cursor < 0) {
        inReg = parse->checkBaseRegister + expr->column;
      } else {
        inReg = kavrel3ExprCodeGetColumn(parse, expr->table, expr->column, expr->cursor, target,
                                         (expr->flags & EP_ANY_AFFINITY) != 0);
      }
      break;
    case TK_AND:
    case TK_OR:
    case TK_BIT_AND:
    case TK_BIT_OR:
    case TK_SHIFT_LEFT:
    case TK_SHIFT_RIGHT:
    case TK_PLUS:
    case TK_MINUS:
    case TK_STAR:
    case TK_SLASH:
    case TK_PERCENT:
    case TK_CONCAT: {
      int r1 = kavrel3ExprCodeTemp(parse, expr->left, &free1);
      int r2 = kavrel3ExprCodeTemp(parse, expr->right, &free2);
      // The token number goes out unchanged as the opcode, so each operator in this group must
      // share its number with the matching instruction. The right operand is P1 and the left is
      // P2, which matters for minus, slash, percent, shifts and concatenation.
      kavrel3VdbeAddOp3(v, op, r2, r1, target);
      break;
    }
    case TK_EQUAL:
    case TK_NOT_EQUAL:
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL: {
      int r1, r2;
      codeCompareOperands(parse, expr->left, &r1, &free1, expr->right, &r2, &free2);
      // CMP_STOREP2 makes the comparison write its outcome to target instead of jumping to it.
      codeCompare(parse, expr->left, expr->right, op, r1, r2, target, CMP_STOREP2);
      break;
    }
    case TK_NOT:
    case TK_BIT_NOT: {
      inReg = kavrel3ExprCodeTarget(parse, expr->left, target);
      // The instruction overwrites its operand, so a value that the column cache still refers to
      // is copied to target first.
      inReg = kavrel3ExprWritableRegister(parse, inReg, target);
      kavrel3VdbeAddOp1(v, op, inReg);
      break;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      // Starts from 1 and corrects it: if the test holds, the jump skips the OP_AddImm and 1
      // remains; if not, 1 + -1 gives 0.
      kavrel3VdbeAddOp2(v, OP_Integer, 1, target);
      int r1 = kavrel3ExprCodeTemp(parse, expr->left, &free1);
      int addr = kavrel3VdbeAddOp1(v, op, r1);
      kavrel3VdbeAddOp2(v, OP_AddImm, target, -1);
      kavrel3VdbeJumpHere(v, addr);
      break;
    }
    case TK_BETWEEN: {
      // Computes x >= low and x <= high into two temporaries and joins them with OP_And, so a NULL
      // bound follows three-valued logic: 5 BETWEEN 9 AND NULL is 0, while 5 BETWEEN 1 AND NULL is
      // NULL.
      Expr *low = expr->args->items[0].expr;
      Expr *high = expr->args->items[1].expr;
      int r1, r2;
      codeCompareOperands(parse, expr->left, &r1, &free1, low, &r2, &free2);
      int a = kavrel3GetTempReg(parse);
      codeCompare(parse, expr->left, low, OP_Ge, r1, r2, a, CMP_STOREP2);
      releaseTemp(parse, free2);
      free2 = 0;
      // codeCompareOperands would code x a second time, so its flag and plus-skipping steps are
      // done here for the upper bound alone.
      high->flags |= EP_ANY_AFFINITY;
      r2 = kavrel3ExprCodeTemp(parse, skipPositive(high), &free2);
      int b = kavrel3GetTempReg(parse);
      codeCompare(parse, expr->left, high, OP_Le, r1, r2, b, CMP_STOREP2);
      kavrel3VdbeAddOp3(v, OP_And, a, b, target);
      kavrel3ReleaseTempReg(parse, a);
      kavrel3ReleaseTempReg(parse, b);
      break;
    }
    case TK_NEGATE: {
      Expr *operand = expr->left;
      // The sign is folded into a literal at compile time, which also lets the most negative
      // 64-bit integer be written. Any other operand is coded as 0 - x below.
      if (operand && operand->op == TK_INTEGER) {
        codeInteger(parse, operand, true, target);
      } else if (operand && operand->op == TK_FLOAT) {
        codeReal(parse, operand, true, target);
      } else {
        int zero = kavrel3GetTempReg(parse);
        kavrel3VdbeAddOp2(v, OP_Integer, 0, zero);
        int r1 = kavrel3ExprCodeTemp(parse, operand, &free1);
        kavrel3VdbeAddOp3(v, OP_Subtract, r1, zero, target);
        kavrel3ReleaseTempReg(parse, zero);
      }
      break;
    }
    case TK_POSITIVE:
      inReg = kavrel3ExprCodeTarget(parse, expr->left, target);
      break;
    case TK_CAST: {
      inReg = kavrel3ExprCodeTarget(parse, expr->left, target);
      char aff = kavrel3AffinityType(&expr->text);
      // ToText..ToReal are the affinity letters plus 41.
      kavrel3VdbeAddOp1(v, aff + 41, inReg);
      kavrel3ExprCacheAffinityChange(parse, inReg, 1);
      break;
    }
    case TK_CASE:
      codeCase(parse, expr, target);
      break;
    case TK_IN:
      codeIn(parse, expr, target);
      break;
    case TK_SELECT:
    case TK_EXISTS:
      kavrel3CodeSubselect(parse, expr);
      inReg = expr->column;
      break;
    case EXPR_FUNCTION:
    case EXPR_CONST_FUNCTION:
      codeFunction(parse, expr, target);
      break;
    case EXPR_AGG_COLUMN: {
      AggInfo *agg = expr->aggInfo;
      AggInfoColumn *column = &agg->columns[expr->aggSlot];
      // Aggregate columns have three sources. Normally the value was saved in the column's
      // register; with readDirect set it comes from the current row of the sorter, or, when no
      // sorter is used, from the table cursor itself.
      if (!agg->readDirect) {
        inReg = column->reg;
      } else if (agg->useSorter) {
        kavrel3VdbeAddOp3(v, OP_Column, agg->sorterCursor, column->sorterColumn, target);
      } else {
        inReg = kavrel3ExprCodeGetColumn(parse, expr->table, expr->column, expr->cursor, target,
                                         (expr->flags & EP_ANY_AFFINITY) != 0);
      }
      break;
    }
    case EXPR_AGG_FUNCTION:
      if (!expr->aggInfo) {
        kavrel3ErrorMsg(parse, "misuse of aggregate: %T", &expr->span);
      } else {
        inReg = expr->aggInfo->functions[expr->aggSlot].reg;
      }
      break;
    case TK_RAISE:
      // Inside a trigger program RAISE comes with the trigger coder.
      kavrel3ErrorMsg(parse, "RAISE() may only be used within a trigger-program");
      break;
    default:
      kavrel3ErrorMsg(parse, "unsupported expression");
      break;
  }
  // These are 0 when the operand was not left in a temporary, and then releaseTemp does nothing.
  releaseTemp(parse, free1);
  releaseTemp(parse, free2);
  return inReg;
}

int kavrel3ExprCode(Parse *parse, Expr *expr, int target) {
  int inReg = kavrel3ExprCodeTarget(parse, expr, target);
  // The shallow copy is enough only while the source register keeps its value. Callers for whom it
  // may change need a full OP_Copy.
  if (inReg != target && parse->program) kavrel3VdbeAddOp2(parse->program, OP_SCopy, inReg, target);
  return target;
}

// Codes the list into consecutive registers starting at firstTarget and returns how many were
// filled. A list of 3 with firstTarget 10 ends up in registers 10, 11 and 12, even when a value
// was found in the cache. Pass hardCopy when the sources may be changed while the copies are in
// use.
int kavrel3ExprCodeExprList(Parse *parse, ExprList *list, int firstTarget, int hardCopy) {
  if (!list) return 0;
  for (int i = 0; i < list->count; i++) {
    int reg = kavrel3ExprCodeTarget(parse, list->items[i].expr, firstTarget + i);
    if (reg != firstTarget + i && parse->program) {
      kavrel3VdbeAddOp2(parse->program, hardCopy ? OP_Copy : OP_SCopy, reg, firstTarget + i);
    }
  }
  return list->count;
}

int kavrel3ExprCodeAndCache(Parse *parse, Expr *expr, int target) {
  int inReg = kavrel3ExprCode(parse, expr, target);
  // The value is saved in a register of its own and the node is rewritten to read it, so coding
  // the same tree again costs no second evaluation. A node that is already a register is skipped,
  // since rewriting it would overwrite the former operator kept in column.
  if (expr && expr->op != TK_REGISTER && parse->program) {
    int copy = ++parse->registerCount;
    kavrel3VdbeAddOp2(parse->program, OP_Copy, inReg, copy);
    becomeRegister(expr, copy);
  }
  return inReg;
}

namespace {

// A literal that costs one instruction: not worth a register of its own
// where the value must land in a given register anyway.
bool isCheapLiteral(Expr *expr) {
  expr = skipPositive(expr);
  if (!expr) return false;
  switch (expr->op) {
    case TK_STRING:
    case TK_NULL:
    case TK_INTEGER:
    case TK_FLOAT:
    case TK_BLOB:
    case TK_VARIABLE:
      return true;
    case TK_NEGATE:
      // A sign on a numeric literal is folded while coding, so this too is a single instruction.
      return expr->left && (expr->left->op == TK_INTEGER || expr->left->op == TK_FLOAT);
    default:
      return false;
  }
}

int factorStep(void *context, Expr *expr) {
  Parse *parse = static_cast<Parse *>(context);
  // A REGISTER node would pass the constant test below, and would then be copied into yet another
  // register.
  if (expr->op == TK_REGISTER) return 1;
  if ((expr->op == EXPR_FUNCTION || expr->op == EXPR_CONST_FUNCTION) && expr->args) {
    for (int i = 0; i < expr->args->count; i++) {
      // Function arguments have to be placed in the call's own consecutive registers, so a cheap
      // literal gains nothing from being factored out. The mark must be set before the arguments
      // themselves are looked at.
      if (expr->args->items[i].expr) expr->args->items[i].expr->flags |= EP_FIXED_DESTINATION;
    }
  }
  if (!kavrel3ExprIsConstantNotJoin(expr)) return 0;
  if ((expr->flags & EP_FIXED_DESTINATION) && isCheapLiteral(expr)) return 0;
  // The register is permanent because the rewritten node may be read at any later point of the
  // program.
  int reg = ++parse->registerCount;
  kavrel3ExprCode(parse, expr, reg);
  becomeRegister(expr, reg);
  return 1;
}

}  // namespace

// Moves the constant parts of expr into code emitted at the current position and rewrites the tree
// to read the results. It must be called where that code runs before every use of expr, ahead of
// the loop. In a+abs(-5), abs(-5) can be computed once if it counts as constant, while a stays as
// it is.
void kavrel3ExprCodeConstants(Parse *parse, Expr *expr) { walkExprTree(expr, factorStep, parse); }

// Codes into a temporary if one turns out to be needed. *tempToFree is the register to release
// after use, or 0 when the value lives elsewhere, such as in the column cache; releasing the
// returned register instead could give away one that is still in use.
int kavrel3ExprCodeTemp(Parse *parse, Expr *expr, int *tempToFree) {
  int temp = kavrel3GetTempReg(parse);
  int reg = kavrel3ExprCodeTarget(parse, expr, temp);
  if (reg == temp) {
    *tempToFree = temp;
  } else {
    kavrel3ReleaseTempReg(parse, temp);
    *tempToFree = 0;
  }
  return reg;
}

// ---- Conditional jumps -------------------------------------------------------------

namespace {

// Gives the comparison that holds exactly when op does not, for operands that are not NULL: x < 5
// becomes x >= 5. With a NULL operand neither holds, which is why jumpIfNull is passed on
// separately.
int inverseComparison(int op) {
  switch (op) {
    case TK_EQUAL: return TK_NOT_EQUAL;
    case TK_NOT_EQUAL: return TK_EQUAL;
    case TK_LESS: return TK_GREATER_EQUAL;
    case TK_GREATER_EQUAL: return TK_LESS;
    case TK_GREATER: return TK_LESS_EQUAL;
    case TK_LESS_EQUAL: return TK_GREATER;
    default: return op;
  }
}

void betweenJump(Parse *parse, Expr *expr, int dest, int jumpIfNull, bool ifTrue) {
  // x is evaluated once: both comparisons read a REGISTER stand-in for it.
  int freeX = 0;
  int reg = kavrel3ExprCodeTemp(parse, expr->left, &freeX);
  // The copy keeps the flags, affinity and collation fields of x, so both comparisons are typed as
  // if they read x itself. These nodes live on the stack and are used only while the jump is being
  // coded.
  Expr x = *expr->left;
  x.op = TK_REGISTER;
  x.cursor = reg;
  x.left = x.right = nullptr;
  x.args = nullptr;
  x.subselect = nullptr;
  Expr ge{};
  ge.op = TK_GREATER_EQUAL;
  ge.left = &x;
  ge.right = expr->args->items[0].expr;
  Expr le{};
  le.op = TK_LESS_EQUAL;
  le.left = &x;
  le.right = expr->args->items[1].expr;
  Expr both{};
  // Building x >= low AND x <= high lets conditionJump deal with the short circuit and the NULL
  // rule. In 0 BETWEEN 1 AND 10 the first comparison already decides, and the second is jumped
  // over.
  both.op = TK_AND;
  both.left = &ge;
  both.right = &le;
  if (ifTrue) {
    kavrel3ExprIfTrue(parse, &both, dest, jumpIfNull);
  } else {
    kavrel3ExprIfFalse(parse, &both, dest, jumpIfNull);
  }
  // The register must stay reserved until both comparisons have been emitted, because both read
  // it.
  releaseTemp(parse, freeX);
}

void comparisonJump(Parse *parse, Expr *expr, int op, int dest, int jumpIfNull) {
  int r1, r2, free1, free2;
  codeCompareOperands(parse, expr->left, &r1, &free1, expr->right, &r2, &free2);
  // Here dest is a jump address, and jumpIfNull goes into the flags that tell the instruction what
  // to do when an operand is NULL.
  codeCompare(parse, expr->left, expr->right, op, r1, r2, dest, jumpIfNull);
  releaseTemp(parse, free1);
  releaseTemp(parse, free2);
}

void nullTestJump(Parse *parse, Expr *expr, int op, int dest) {
  int free1;
  int r1 = kavrel3ExprCodeTemp(parse, expr->left, &free1);
  kavrel3VdbeAddOp2(parse->program, op, r1, dest);
  releaseTemp(parse, free1);
}

}  // namespace

namespace {

// Both jumps in one walk: whenTrue selects IfTrue. AND under IfTrue and OR
// under IfFalse need both operands, so the left one skips past the right on
// its opposite outcome, with the NULL rule flipped to match.
void conditionJump(Parse *parse, Expr *expr, int dest, int jumpIfNull, bool whenTrue) {
  Vdbe *v = parse->program;
  if (!v || !expr) return;
  int op = expr->op;
  switch (op) {
    case TK_AND:
    case TK_OR:
      if ((op == TK_AND) == whenTrue) {
        int skip = kavrel3VdbeMakeLabel(v);
        // Take "a AND b" under IfTrue with jumpIfNull 0. If a is NULL the whole cannot be true, so
        // the flipped flag makes the left jump to skip. With jumpIfNull set, a NULL a falls
        // through to b, and the jump to dest is then taken unless b is false, which matches NULL
        // AND b.
        conditionJump(parse, expr->left, skip, jumpIfNull ^ CMP_JUMPIFNULL, !whenTrue);
        // The right operand runs only if the left did not jump, so columns loaded by it must not
        // be remembered. The left one always runs and may fill the cache.
        parse->columnCacheDisabled++;
        conditionJump(parse, expr->right, dest, jumpIfNull, whenTrue);
        parse->columnCacheDisabled--;
        kavrel3VdbeResolveLabel(v, skip);
      } else {
        // Here either operand alone can decide, as in "a OR b" under IfTrue, so both jump straight
        // to dest under the caller's own NULL rule.
        conditionJump(parse, expr->left, dest, jumpIfNull, whenTrue);
        parse->columnCacheDisabled++;
        conditionJump(parse, expr->right, dest, jumpIfNull, whenTrue);
        parse->columnCacheDisabled--;
      }
      break;
    case TK_NOT:
      // NOT swaps the wanted outcome but leaves jumpIfNull alone, because NOT NULL-valued is still
      // NULL.
      conditionJump(parse, expr->left, dest, jumpIfNull, !whenTrue);
      break;
    case TK_EQUAL:
    case TK_NOT_EQUAL:
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL:
      comparisonJump(parse, expr, whenTrue ? op : inverseComparison(op), dest, jumpIfNull);
      break;
    case TK_ISNULL:
    case TK_NOTNULL:
      // A null test gives true or false and never NULL, so jumpIfNull plays no part.
      nullTestJump(parse, expr, whenTrue ? op : (op == TK_ISNULL ? TK_NOTNULL : TK_ISNULL), dest);
      break;
    case TK_BETWEEN:
      betweenJump(parse, expr, dest, jumpIfNull, whenTrue);
      break;
    default: {
      int free1;
      int r1 = kavrel3ExprCodeTemp(parse, expr, &free1);
      // Any other expression is computed as a value and tested for truth; P3 says whether a NULL
      // value jumps as well.
      kavrel3VdbeAddOp3(v, whenTrue ? OP_If : OP_IfNot, r1, dest, jumpIfNull != 0);
      releaseTemp(parse, free1);
      break;
    }
  }
}

}  // namespace

void kavrel3ExprIfTrue(Parse *parse, Expr *expr, int dest, int jumpIfNull) {
  conditionJump(parse, expr, dest, jumpIfNull, true);
}

void kavrel3ExprIfFalse(Parse *parse, Expr *expr, int dest, int jumpIfNull) {
  conditionJump(parse, expr, dest, jumpIfNull, false);
}

// ---- Aggregate analysis --------------------------------------------------------------

namespace {

// Returns the slot of a column in the aggregate's table, adding it on first use, or -1 if the
// array cannot grow. References to the same cursor and column share one slot and one register.
int addAggColumn(NameScope *scope, Expr *expr, Table *table) {
  AggInfo *agg = scope->aggInfo;
  for (int i = 0; i < agg->columnCount; i++) {
    if (agg->columns[i].cursor == expr->cursor && agg->columns[i].column == expr->column) return i;
  }
  Parse *parse = scope->parse;
  // The index is taken before the call because kavrel3ArrayAllocate is given the address of
  // columnCount to update. Slots are handed out as indexes, since the array itself may move when
  // it grows.
  int count = agg->columnCount;
  auto *entry = static_cast<AggInfoColumn *>(kavrel3ArrayAllocate(
      parse->connection, reinterpret_cast<void **>(&agg->columns), sizeof(AggInfoColumn), 3, &agg->columnCount,
      &agg->columnCapacity));
  if (!entry) return -1;
  entry->table = table;
  entry->cursor = expr->cursor;
  entry->column = expr->column;
  entry->expr = expr;
  entry->reg = ++parse->registerCount;
  entry->sorterColumn = -1;
  ExprList *groupBy = agg->groupBy;
  // A column that is itself a GROUP BY term reuses that term's place in the sorter record; others
  // get the next free one. With GROUP BY a, b and the counter at 2, b takes place 1 and a further
  // column c takes place 2.
  for (int j = 0; groupBy && j < groupBy->count; j++) {
    Expr *term = groupBy->items[j].expr;
    if (term && term->op == EXPR_COLUMN && term->cursor == expr->cursor && term->column == expr->column) {
      entry->sorterColumn = j;
      break;
    }
  }
  if (entry->sorterColumn < 0) entry->sorterColumn = agg->sorterColumnCount++;
  return count;
}

int addAggFunction(NameScope *scope, Expr *expr) {
  AggInfo *agg = scope->aggInfo;
  for (int i = 0; i < agg->functionCount; i++) {
    // Equal calls share one accumulator, so sum(x) written in both the result list and HAVING is
    // computed once.
    if (kavrel3ExprCompare(agg->functions[i].expr, expr)) return i;
  }
  Parse *parse = scope->parse;
  kavrel3 *db = parse->connection;
  int count = agg->functionCount;
  auto *entry = static_cast<AggInfoFunction *>(kavrel3ArrayAllocate(
      db, reinterpret_cast<void **>(&agg->functions), sizeof(AggInfoFunction), 3, &agg->functionCount,
      &agg->functionCapacity));
  if (!entry) return -1;
  entry->expr = expr;
  entry->reg = ++parse->registerCount;
  entry->function = kavrel3FindFunction(db, reinterpret_cast<const char *>(expr->text.text),
                                        static_cast<int>(expr->text.length), expr->args ? expr->args->count : 0,
                                        kavrel3VdbeEncoding(db), 0);
  // A DISTINCT aggregate gets a cursor number of its own; -1 marks the others.
  entry->distinctCursor = (expr->flags & EP_DISTINCT_AGG) ? parse->cursorCount++ : -1;
  return count;
}

int analyzeStep(void *context, Expr *expr) {
  auto *scope = static_cast<NameScope *>(context);
  SrcList *from = scope->from;
  switch (expr->op) {
    case EXPR_COLUMN:
    case EXPR_AGG_COLUMN:
      for (int i = 0; from && i < from->count; i++) {
        // A cursor that is not in this FROM clause belongs to another query level, so the node is
        // left as it is.
        if (from->items[i].cursor != expr->cursor) continue;
        int slot = addAggColumn(scope, expr, from->items[i].table);
        // If no slot could be made, the node keeps its former operator, so an aggSlot of -1 is
        // never stored.
        if (slot >= 0) {
          expr->aggInfo = scope->aggInfo;
          expr->op = EXPR_AGG_COLUMN;
          expr->aggSlot = slot;
        }
        break;
      }
      return 1;
    case EXPR_AGG_FUNCTION:
      // At depth 0 the call belongs to this query and gets a slot. Deeper down it belongs to the
      // sub-query being walked, so no slot is made for it here.
      if (scope->subqueryDepth == 0) {
        int slot = addAggFunction(scope, expr);
        if (slot >= 0) {
          expr->aggInfo = scope->aggInfo;
          expr->aggSlot = slot;
        }
        return 1;
      }
      return 0;
    default:
      if (expr->subselect) {
        // Aggregates of the sub-query are its own; its references to this
        // query's columns are still ours.
        scope->subqueryDepth++;
        walkSelectExpr(expr->subselect, analyzeStep, scope);
        scope->subqueryDepth--;
      }
      return 0;
  }
}

}  // namespace

// Collects the columns and aggregate calls of expr into scope->aggInfo and rewrites the nodes to
// point at their slots. aggInfo and its groupBy must be set beforehand, because addAggColumn
// assigns sorter places from them. Repeating it over several expressions of a query adds to the
// same tables without duplicating columns.
void kavrel3ExprAnalyzeAggregates(NameScope *scope, Expr *expr) { walkExprTree(expr, analyzeStep, scope); }

void kavrel3ExprAnalyzeAggList(NameScope *scope, ExprList *list) { walkExprList(list, analyzeStep, scope); }
