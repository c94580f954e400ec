// The interpreter: the execution loop of a prepared program with its operand
// fetching, progress callback, interrupt polling and error exits, and the
// instructions: on registers (constants, moves, control flow, arithmetic,
// comparison and logic, casts, function calls, aggregates and result rows),
// on cursors and rows, on transactions and the schema, and on the row-id FIFO.
#include <cassert>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "btree/btree.h"
#include "vdbe/fifo.h"
#include "vdbe/schema.h"
#include "vdbe/vdbe_int.h"
#include "vdbe/vdbecursor.h"

namespace {

constexpr i64 kMinInt64 = static_cast<i64>(0x8000000000000000ull);

// Arithmetic on 64-bit integers that wraps instead of overflowing.
i64 wrapAdd(i64 a, i64 b) { return static_cast<i64>(static_cast<u64>(a) + static_cast<u64>(b)); }
i64 wrapSub(i64 a, i64 b) { return static_cast<i64>(static_cast<u64>(a) - static_cast<u64>(b)); }
i64 wrapMul(i64 a, i64 b) { return static_cast<i64>(static_cast<u64>(a) * static_cast<u64>(b)); }

// A real truncated toward zero; anything outside the 64-bit range (and NaN)
// gives the smallest integer, as every conversion of a real does.
i64 realToInt64(double r) {
  constexpr double lo = -9223372036854775808.0;
  constexpr double hi = 9223372036854775808.0;
  if (!(r >= lo && r < hi)) return kMinInt64;
  return static_cast<i64>(r);
}

// The cell becomes exactly the integer v, releasing external bytes first
// (its owned buffer stays for later use).
void setInt(Mem *m, i64 v) {
  if (m->flags & (VAL_DYNAMIC | VAL_AGGREGATE)) kavrel3VdbeMemReleaseExternal(m);
  m->intValue = v;
  m->flags = VAL_INT;
}

void setNull(Mem *m) {
  if (m->flags & (VAL_DYNAMIC | VAL_AGGREGATE)) kavrel3VdbeMemReleaseExternal(m);
  m->flags = VAL_NULL;
}

// Class of a logic operand: 0 false, 1 true, 2 NULL.
int logicClass(Mem *m) {
  if (m->flags & VAL_NULL) return 2;
  return kavrel3VdbeIntValue(m) != 0 ? 1 : 0;
}

constexpr u8 and_logic[9] = {0, 0, 0, 0, 1, 2, 0, 2, 2};
constexpr u8 or_logic[9] = {0, 1, 2, 1, 1, 1, 2, 1, 2};

// Copies the error text a function left in its result cell into the run's
// error message.
void takeFunctionError(Vdbe *p, Mem *result) {
  const char *z = static_cast<const char *>(kavrel3ValueText(result, KAVREL_UTF8));
  kavrel3SetString(&p->errorMessage, z ? z : "", static_cast<char *>(nullptr));
}

// r[p3] = r[p2] || r[p1] in encoding enc. KAVREL_OK, KAVREL_NOMEM or
// KAVREL_TOOBIG.
int concatCells(Mem *left, Mem *right, Mem *out, u8 enc) {
  if (kavrel3VdbeMemExpandBlob(left) || kavrel3VdbeMemExpandBlob(right)) return KAVREL_NOMEM;
  // Numbers take part as their text.
  for (Mem *m : {left, right}) {
    if ((m->flags & (VAL_TEXT | VAL_BLOB)) == 0 && kavrel3VdbeMemStringify(m, enc))
      return KAVREL_NOMEM;
  }
  const i64 total = static_cast<i64>(left->length) + right->length;
  kavrel3 *db = out->connection ? out->connection : left->connection;
  if (db && total > db->limits[KAVREL_LIMIT_LENGTH]) return KAVREL_TOOBIG;
  const int n = static_cast<int>(total);
  if (out == left) {
    // The left side grows in place; when both sides are this cell, its
    // bytes are where they were before the growth, at the same offset.
    const int leftLength = left->length;
    if (kavrel3VdbeMemGrow(out, n + 2, 1)) return KAVREL_NOMEM;
    std::memmove(out->bytes + leftLength, right->bytes, static_cast<size_t>(right->length));
    out->length = n;
  } else {
    Mem tmp;
    kavrel3VdbeMemInit(&tmp, db);
    if (kavrel3VdbeMemGrow(&tmp, n + 2, 0)) {
      kavrel3VdbeMemRelease(&tmp);
      return KAVREL_NOMEM;
    }
    if (left->length) std::memcpy(tmp.bytes, left->bytes, static_cast<size_t>(left->length));
    if (right->length)
      std::memcpy(tmp.bytes + left->length, right->bytes, static_cast<size_t>(right->length));
    tmp.length = n;
    kavrel3VdbeMemMove(out, &tmp);
  }
  out->bytes[n] = 0;
  out->bytes[n + 1] = 0;
  out->flags = VAL_TEXT | VAL_TERMINATED;
  out->encoding = enc;
  out->type = KAVREL_TEXT;
  return KAVREL_OK;
}

// The open cursor in slot i. REQUIRES: the program opened it (programs only
// name cursors they opened).
VdbeCursor *cursorOf(Vdbe *p, int i) {
  assert(i >= 0 && i < p->cursorCount && p->cursors[i]);
  return p->cursors[i];
}

// Learns from the root page whether a newly opened tree holds a table
// (integer keys, data on the leaves) or an index (keys only), and checks that
// against what the program asked for. KAVREL_OK or KAVREL_CORRUPT.
int checkTreeKind(VdbeCursor *c, bool asIndex) {
  const int flags = kavrel3BtreeFlags(c->btreeCursor) & ~PAGEFLAG_LEAF;
  if (flags != BTREE_INTKEY && flags != BTREE_ZERODATA) return KAVREL_CORRUPT;
  c->isTable = (flags & PAGEFLAG_INTEGER_KEY) != 0;
  c->isIndex = (flags & PAGEFLAG_NO_DATA) != 0;
  return c->isIndex == asIndex ? KAVREL_OK : KAVREL_CORRUPT;
}

// Opens the private file of an ephemeral table: temporary (in memory when
// temporary files are kept there), without a journal, with a small cache, in
// a write transaction. On failure *out may hold the handle, for the cursor
// to close.
int openEphemeralBtree(kavrel3 *db, Btree **out) {
  int flags = BTREE_FLAG_NO_JOURNAL;
  if (db->flags & KAVREL_NoReadlock) flags |= BTREE_FLAG_NO_READ_LOCK;
  const char *name = db->tempStore == 2 ? ":memory:" : nullptr;
  constexpr int kOpenFlags = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_EXCLUSIVE |
                             KAVREL_OPEN_DELETEONCLOSE | KAVREL_OPEN_TRANSIENT_DB;
  int rc = kavrel3BtreeOpen(name, db, out, flags, kOpenFlags);
  if (rc == KAVREL_OK) {
    kavrel3BtreeSetCacheSize(*out, 500);
    rc = kavrel3BtreeBeginTrans(*out, 1);
  }
  return rc;
}

// Forgets database iDb's in-memory schema so that the next statement loads
// it again. The schema records nothing else yet that could be stale.
void resetSchema(kavrel3 *db, int iDb) {
  if (Schema *schema = db->dbs[iDb].schema) schema->flags &= static_cast<u16>(~SCHEMA_LOADED);
}

// Auto-vacuum moved the tree rooted at `from` to `to` in database iDb. The
// schema layer renumbers the table or index that lived there; until it keeps
// tables there is nothing to renumber.
void rootPageMoved(kavrel3 *, int, int, int) {}

}  // namespace

int kavrel3VdbeExec(Vdbe *p) {
  assert(p->magic == VDBE_MAGIC_RUN);
  assert(p->pc >= 0);
  kavrel3 *db = p->connection;
  VdbeOp *aOp = p->ops;
  Mem *aMem = p->registers;
  const u8 encoding = kavrel3VdbeEncoding(db);
  int rc = KAVREL_OK;
  int pc = p->pc;
  int progressCount = 0;
  VdbeOp *pOp = nullptr;
  Mem *pIn1 = nullptr, *pIn2 = nullptr, *pIn3 = nullptr, *pOut = nullptr;

  kavrel3VdbeEnterBtrees(p);
  if (p->resultCode == KAVREL_NOMEM) goto no_mem;
  p->resultCode = KAVREL_OK;
  p->resultRow = nullptr;
  db->busyHandler.retries = 0;
  if (db->interrupted) goto abort_due_to_interrupt;

  for (; rc == KAVREL_OK; pc++) {
    assert(pc >= 0 && pc < p->opCount);
    if (db->mallocFailed) goto no_mem;
    pOp = &aOp[pc];

    if (db->progressCallback) {
      if (progressCount == db->progressOps) {
        if (db->progressCallback(db->progressArg)) {
          rc = KAVREL_INTERRUPT;
          goto vdbe_error_halt;
        }
        progressCount = 0;
      }
      progressCount++;
    }

    // Most cursor instructions (Column, Next, ...) take no register through
    // their properties: one test sends them straight to their case.
    if (const u8 props = opcodeProperty.bits[pOp->opcode];
        props & (OPF_OUT2_PRERELEASE | OPF_IN1 | OPF_IN2 | OPF_IN3)) {
      if (props & OPF_OUT2_PRERELEASE) {
        assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount);
        pOut = &aMem[pOp->p2];
        setNull(pOut);
      } else if (props & OPF_IN1) {
        assert(pOp->p1 > 0 && pOp->p1 <= p->registerCount);
        pIn1 = &aMem[pOp->p1];
        if (props & OPF_IN2) {
          assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount);
          pIn2 = &aMem[pOp->p2];
          if (props & OPF_OUT3) {
            assert(pOp->p3 > 0 && pOp->p3 <= p->registerCount);
            pOut = &aMem[pOp->p3];
          }
        } else if (props & OPF_IN3) {
          assert(pOp->p3 > 0 && pOp->p3 <= p->registerCount);
          pIn3 = &aMem[pOp->p3];
        }
      } else if (props & OPF_IN2) {
        assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount);
        pIn2 = &aMem[pOp->p2];
      } else if (props & OPF_IN3) {
        assert(pOp->p3 > 0 && pOp->p3 <= p->registerCount);
        pIn3 = &aMem[pOp->p3];
      }
    }

    switch (pOp->opcode) {
      // ---- Control flow ---------------------------------------------------
      case OP_Goto:  // jump to p2; the loop-closing check for an interrupt
        if (db->interrupted) goto abort_due_to_interrupt;
        pc = pOp->p2 - 1;
        break;

      case OP_Gosub:  // push pc+1; jump to p2
        assert(p->returnDepth < VDBE_RETURN_STACK &&
               "subroutines nest deeper than the return stack");
        p->returnStack[p->returnDepth++] = pc + 1;
        pc = pOp->p2 - 1;
        break;

      case OP_Return:  // pc = pop
        assert(p->returnDepth > 0);
        pc = p->returnStack[--p->returnDepth] - 1;
        break;

      case OP_Halt: {  // end the run with code p1, conflict action p2, message p4
        p->resultCode = pOp->p1;
        p->errorAction = pOp->p2;
        p->pc = pc;
        if (pOp->p4.z && pOp->p4Kind != OPND_INT32) {
          kavrel3SetString(&p->errorMessage, pOp->p4.z, static_cast<char *>(nullptr));
        }
        if (kavrel3VdbeHalt(p) == KAVREL_BUSY) {
          // The commit met a lock: the next step runs this Halt again.
          p->resultCode = rc = KAVREL_BUSY;
        } else {
          rc = p->resultCode ? KAVREL_ERROR : KAVREL_DONE;
        }
        goto vdbe_return;
      }

      case OP_If:       // jump to p2 if in1 is true; NULL jumps when p3 != 0
      case OP_IfNot: {  // jump to p2 if in1 is false; NULL jumps when p3 != 0
        bool jump;
        if (pIn1->flags & VAL_NULL) {
          jump = pOp->p3 != 0;
        } else {
          jump = kavrel3VdbeRealValue(pIn1) != 0.0;
          if (pOp->opcode == OP_IfNot) jump = !jump;
        }
        if (jump) pc = pOp->p2 - 1;
        break;
      }

      case OP_IsNull: {  // jump to p2 if any of r[p1] .. r[p1+max(p3,1)-1] is NULL
        const int n = pOp->p3 > 0 ? pOp->p3 : 1;
        assert(pOp->p1 + n - 1 <= p->registerCount);
        for (int i = 0; i < n; i++) {
          if (pIn1[i].flags & VAL_NULL) {
            pc = pOp->p2 - 1;
            break;
          }
        }
        break;
      }

      case OP_NotNull:  // jump to p2 if in1 is not NULL
        if ((pIn1->flags & VAL_NULL) == 0) pc = pOp->p2 - 1;
        break;

      case OP_IfPos:  // jump to p2 if the integer in1 > 0
        assert(pIn1->flags & VAL_INT);
        if (pIn1->intValue > 0) pc = pOp->p2 - 1;
        break;
      case OP_IfNeg:  // jump to p2 if the integer in1 < 0
        assert(pIn1->flags & VAL_INT);
        if (pIn1->intValue < 0) pc = pOp->p2 - 1;
        break;
      case OP_IfZero:  // jump to p2 if the integer in1 == 0
        assert(pIn1->flags & VAL_INT);
        if (pIn1->intValue == 0) pc = pOp->p2 - 1;
        break;

      case OP_MustBeInt:  // in1 = integer(in1), else jump to p2 (p2 0: mismatch)
        kavrel3ValueApplyAffinity(pIn1, AFFINITY_NUMERIC, encoding);
        if (pIn1->flags & VAL_INT) {
          setInt(pIn1, pIn1->intValue);
        } else if (pOp->p2 == 0) {
          rc = KAVREL_MISMATCH;
          goto abort_due_to_error;
        } else {
          pc = pOp->p2 - 1;
        }
        break;

      case OP_ForceInt: {  // in1 = smallest integer >= in1 (p3: > in1), else jump
        kavrel3ValueApplyAffinity(pIn1, AFFINITY_NUMERIC, encoding);
        if ((pIn1->flags & (VAL_INT | VAL_REAL)) == 0) {
          pc = pOp->p2 - 1;
          break;
        }
        i64 v;
        if (pIn1->flags & VAL_INT) {
          v = pOp->p3 ? wrapAdd(pIn1->intValue, 1) : pIn1->intValue;
        } else {
          const double r = pIn1->realValue;
          v = realToInt64(r);
          // v is r truncated toward zero and below 2^63, so v + 1 fits.
          if (pOp->p3 ? r >= static_cast<double>(v) : r > static_cast<double>(v)) v++;
        }
        setInt(pIn1, v);
        break;
      }

      case OP_Noop:
      case OP_Explain:
      case OP_SetNumColumns:
      case OP_CollSeq:
        // Read by the instruction that follows (or by listings).
        break;

      // ---- Constants and parameters ----------------------------------------
      case OP_Integer:  // out = p1
        pOut->intValue = pOp->p1;
        pOut->flags = VAL_INT;
        break;

      case OP_Int64:  // out = *p4
        assert(pOp->p4Kind == OPND_INT64);
        pOut->intValue = *pOp->p4.pI64;
        pOut->flags = VAL_INT;
        break;

      case OP_Real:  // out = *p4
        assert(pOp->p4Kind == OPND_REAL);
        kavrel3VdbeMemSetDouble(pOut, *pOp->p4.pReal);
        break;

      case OP_Null:  // out = NULL (done by the prerelease)
        // An accumulator reset by Null counts its aggregate steps from 0.
        pOut->length = 0;
        break;

      case OP_String8: {  // out = UTF-8 text p4; rewrites itself into String
        assert(pOp->p4.z);
        size_t n = std::strlen(pOp->p4.z);
        if (encoding != KAVREL_UTF8) {
          if (kavrel3VdbeMemSetStr(pOut, pOp->p4.z, static_cast<int>(n), KAVREL_UTF8,
                                   KAVREL_STATIC) ||
              kavrel3VdbeChangeEncoding(pOut, encoding) || kavrel3VdbeMemMakeWriteable(pOut)) {
            goto no_mem;
          }
          n = static_cast<size_t>(pOut->length);
          if (n > static_cast<size_t>(db->limits[KAVREL_LIMIT_LENGTH])) goto too_big;
          // The converted copy becomes the instruction's own text; the
          // register refers to it from now on.
          assert(pOut->bytes == pOut->ownedBuffer);
          char *converted = pOut->ownedBuffer;
          pOut->ownedBuffer = nullptr;
          pOut->destructor = nullptr;
          pOut->flags = static_cast<u16>((pOut->flags & ~VAL_DYNAMIC) | VAL_STATIC);
          if (pOp->p4Kind == OPND_DYNAMIC) kavrel3_free(pOp->p4.z);
          pOp->p4Kind = OPND_DYNAMIC;
          pOp->p4.z = converted;
        } else if (n > static_cast<size_t>(db->limits[KAVREL_LIMIT_LENGTH])) {
          goto too_big;
        }
        pOp->opcode = OP_String;
        pOp->p1 = static_cast<int>(n);
        [[fallthrough]];
      }

      case OP_String:  // out = text p4 of p1 bytes, in the database encoding
        assert(pOp->p4.z);
        pOut->flags = VAL_TEXT | VAL_STATIC | VAL_TERMINATED;
        pOut->bytes = pOp->p4.z;
        pOut->length = pOp->p1;
        pOut->encoding = encoding;
        pOut->destructor = nullptr;
        break;

      case OP_Blob:  // out = blob p4 of p1 bytes
        pOut->flags = VAL_BLOB | VAL_STATIC;
        pOut->bytes = pOp->p4.z;
        pOut->length = pOp->p1;
        pOut->encoding = encoding;
        pOut->destructor = nullptr;
        break;

      case OP_Variable: {  // out = parameter p1 (1-based), by reference
        assert(pOp->p1 > 0 && pOp->p1 <= p->variableCount);
        Mem *var = &p->variables[pOp->p1 - 1];
        if (kavrel3VdbeMemTooBig(var)) goto too_big;
        kavrel3VdbeMemShallowCopy(pOut, var, VAL_STATIC);
        break;
      }

      // ---- Register moves ------------------------------------------------------
      case OP_Move: {  // r[p2] = r[p1]; r[p1] = NULL with r[p2]'s old buffer
        assert(pOp->p1 > 0 && pOp->p1 <= p->registerCount);
        assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount && pOp->p1 != pOp->p2);
        Mem *from = &aMem[pOp->p1];
        Mem *to = &aMem[pOp->p2];
        char *spare = to->ownedBuffer;
        to->ownedBuffer = nullptr;
        if (to->bytes == spare) to->bytes = nullptr;
        kavrel3VdbeMemMove(to, from);
        from->ownedBuffer = spare;
        break;
      }

      case OP_Copy: {  // r[p2] = private copy of r[p1]
        assert(pOp->p1 > 0 && pOp->p1 <= p->registerCount);
        assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount);
        Mem *to = &aMem[pOp->p2];
        kavrel3VdbeMemShallowCopy(to, &aMem[pOp->p1], VAL_EPHEMERAL);
        if (kavrel3VdbeMemMakeWriteable(to)) goto no_mem;
        break;
      }

      case OP_SCopy:  // r[p2] = r[p1] by reference, valid until r[p1] changes
        assert(pOp->p1 > 0 && pOp->p1 <= p->registerCount);
        assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount);
        kavrel3VdbeMemShallowCopy(&aMem[pOp->p2], &aMem[pOp->p1], VAL_EPHEMERAL);
        break;

      // ---- Arithmetic ----------------------------------------------------------
      case OP_Add:          // out = in2 + in1
      case OP_Subtract:     // out = in2 - in1
      case OP_Multiply:     // out = in2 * in1
      case OP_Divide:       // out = in2 / in1
      case OP_Remainder: {  // out = in2 % in1
        const u16 flags1 = pIn1->flags;
        const u16 flags2 = pIn2->flags;
        if ((flags1 | flags2) & VAL_NULL) {
          setNull(pOut);
          break;
        }
        if (flags1 & flags2 & VAL_INT) {
          const i64 a = pIn2->intValue;
          i64 b = pIn1->intValue;
          i64 v = 0;
          switch (pOp->opcode) {
            case OP_Add:
              v = wrapAdd(a, b);
              break;
            case OP_Subtract:
              v = wrapSub(a, b);
              break;
            case OP_Multiply:
              v = wrapMul(a, b);
              break;
            case OP_Divide:
              if (b == 0) goto arith_null;
              if (a == kMinInt64 && b == -1) b = 1;
              v = a / b;
              break;
            default:
              if (b == 0) goto arith_null;
              if (b == -1) b = 1;
              v = a % b;
              break;
          }
          setInt(pOut, v);
        } else {
          const double a = kavrel3VdbeRealValue(pIn2);
          const double b = kavrel3VdbeRealValue(pIn1);
          double v = 0.0;
          switch (pOp->opcode) {
            case OP_Add:
              v = a + b;
              break;
            case OP_Subtract:
              v = a - b;
              break;
            case OP_Multiply:
              v = a * b;
              break;
            case OP_Divide:
              if (b == 0.0) goto arith_null;
              v = a / b;
              break;
            default: {
              const i64 ia = realToInt64(a);
              i64 ib = realToInt64(b);
              if (ib == 0) goto arith_null;
              if (ib == -1) ib = 1;
              v = static_cast<double>(ia % ib);
              break;
            }
          }
          if (std::isnan(v)) goto arith_null;
          kavrel3VdbeMemSetDouble(pOut, v);
          // A result of two non-reals that is integral also carries its integer.
          if (((flags1 | flags2) & VAL_REAL) == 0) kavrel3VdbeIntegerAffinity(pOut);
        }
        break;
      arith_null:
        setNull(pOut);
        break;
      }

      case OP_BitAnd:        // out = in2 & in1
      case OP_BitOr:         // out = in2 | in1
      case OP_ShiftLeft:     // out = in2 << (in1 & 63)
      case OP_ShiftRight: {  // out = in2 >> (in1 & 63), arithmetic
        if ((pIn1->flags | pIn2->flags) & VAL_NULL) {
          setNull(pOut);
          break;
        }
        const i64 a = kavrel3VdbeIntValue(pIn2);
        const i64 b = kavrel3VdbeIntValue(pIn1);
        const int shift = static_cast<int>(b & 63);
        i64 v;
        switch (pOp->opcode) {
          case OP_BitAnd:
            v = a & b;
            break;
          case OP_BitOr:
            v = a | b;
            break;
          case OP_ShiftLeft:
            v = static_cast<i64>(static_cast<u64>(a) << shift);
            break;
          default:
            v = a >> shift;
            break;
        }
        setInt(pOut, v);
        break;
      }

      case OP_BitNot:  // in1 = ~in1
        if (pIn1->flags & VAL_NULL) break;
        kavrel3VdbeMemIntegerify(pIn1);
        setInt(pIn1, ~pIn1->intValue);
        break;

      case OP_AddImm:  // in1 = integer(in1) + p2
        kavrel3VdbeMemIntegerify(pIn1);
        setInt(pIn1, wrapAdd(pIn1->intValue, pOp->p2));
        break;

      case OP_MemMax:  // in1 = max(in1, in2), both as integers
        kavrel3VdbeMemIntegerify(pIn1);
        kavrel3VdbeMemIntegerify(pIn2);
        if (pIn1->intValue < pIn2->intValue) setInt(pIn1, pIn2->intValue);
        break;

      // ---- Logic ------------------------------------------------------------
      case OP_Not:  // in1 = NOT in1
        if (pIn1->flags & VAL_NULL) break;
        setInt(pIn1, kavrel3VdbeIntValue(pIn1) == 0 ? 1 : 0);
        break;

      case OP_And:   // out = in1 AND in2
      case OP_Or: {  // out = in1 OR in2
        const int index = logicClass(pIn1) * 3 + logicClass(pIn2);
        const int v = pOp->opcode == OP_And ? and_logic[index] : or_logic[index];
        if (v == 2) {
          setNull(pOut);
        } else {
          setInt(pOut, v);
        }
        break;
      }

      // ---- Comparison ---------------------------------------------------------
      case OP_Eq:    // in3 == in1
      case OP_Ne:    // in3 != in1
      case OP_Lt:    // in3 < in1
      case OP_Le:    // in3 <= in1
      case OP_Gt:    // in3 > in1
      case OP_Ge: {  // in3 >= in1
        const u8 p5 = pOp->p5;
        int c;
        if ((pIn1->flags | pIn3->flags) & VAL_NULL) {
          if ((p5 & CMP_NULLEQ) == 0) {
            if (p5 & CMP_STOREP2) {
              assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount);
              setNull(&aMem[pOp->p2]);
            } else if (p5 & CMP_JUMPIFNULL) {
              pc = pOp->p2 - 1;
            }
            break;
          }
          // NULL is 0, anything else 1: NULL equals only NULL.
          c = static_cast<int>((pIn3->flags & VAL_NULL) == 0) -
              static_cast<int>((pIn1->flags & VAL_NULL) == 0);
        } else {
          const char affinity = static_cast<char>(p5 & CMP_AFFINITY_MASK);
          if (affinity) {
            kavrel3ValueApplyAffinity(pIn1, affinity, encoding);
            kavrel3ValueApplyAffinity(pIn3, affinity, encoding);
          }
          if (kavrel3VdbeMemExpandBlob(pIn1) || kavrel3VdbeMemExpandBlob(pIn3)) goto no_mem;
          c = kavrel3MemCompare(pIn3, pIn1, pOp->p4Kind == OPND_COLLSEQ ? pOp->p4.coll : nullptr);
        }
        bool holds;
        switch (pOp->opcode) {
          case OP_Eq:
            holds = c == 0;
            break;
          case OP_Ne:
            holds = c != 0;
            break;
          case OP_Lt:
            holds = c < 0;
            break;
          case OP_Le:
            holds = c <= 0;
            break;
          case OP_Gt:
            holds = c > 0;
            break;
          default:
            holds = c >= 0;
            break;
        }
        if (p5 & CMP_STOREP2) {
          assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount);
          setInt(&aMem[pOp->p2], holds ? 1 : 0);
        } else if (holds) {
          pc = pOp->p2 - 1;
        }
        break;
      }

      case OP_Concat: {  // out = in2 || in1
        if ((pIn1->flags | pIn2->flags) & VAL_NULL) {
          setNull(pOut);
          break;
        }
        rc = concatCells(pIn2, pIn1, pOut, encoding);
        if (rc == KAVREL_TOOBIG) goto too_big;
        if (rc != KAVREL_OK) goto no_mem;
        break;
      }

      // ---- Type conversion -------------------------------------------------------
      case OP_ToText:  // CAST in1 AS TEXT
        if (pIn1->flags & VAL_NULL) break;
        if (pIn1->flags & VAL_BLOB) pIn1->flags |= VAL_TEXT;
        kavrel3ValueApplyAffinity(pIn1, AFFINITY_TEXT, encoding);
        if (kavrel3VdbeMemExpandBlob(pIn1)) goto no_mem;
        pIn1->flags &= static_cast<u16>(~(VAL_BLOB | VAL_INT | VAL_REAL));
        break;

      case OP_ToBlob:  // CAST in1 AS BLOB
        if (pIn1->flags & VAL_NULL) break;
        if ((pIn1->flags & VAL_BLOB) == 0) {
          kavrel3ValueApplyAffinity(pIn1, AFFINITY_TEXT, encoding);
          if (db->mallocFailed) goto no_mem;
          assert(pIn1->flags & VAL_TEXT);
          setTypeFlag(pIn1, VAL_BLOB);
        }
        break;

      case OP_ToNumeric:  // CAST in1 AS NUMERIC
        if ((pIn1->flags & (VAL_NULL | VAL_INT | VAL_REAL)) == 0) kavrel3VdbeMemNumerify(pIn1);
        break;

      case OP_ToInt:  // CAST in1 AS INTEGER
        if ((pIn1->flags & VAL_NULL) == 0) kavrel3VdbeMemIntegerify(pIn1);
        break;

      case OP_ToReal:  // CAST in1 AS REAL
        if ((pIn1->flags & VAL_NULL) == 0) kavrel3VdbeMemRealify(pIn1);
        break;

      case OP_RealAffinity:  // an integer in1 becomes a real
        if (pIn1->flags & VAL_INT) kavrel3VdbeMemRealify(pIn1);
        break;

      // ---- Functions and aggregates ---------------------------------------------
      case OP_Function: {  // r[p3] = p4(r[p2] .. r[p2+p5-1]); p1: constant-argument mask
        const int n = pOp->p5;
        assert(n == 0 || (pOp->p2 > 0 && pOp->p2 + n - 1 <= p->registerCount));
        assert(pOp->p3 > 0 && pOp->p3 <= p->registerCount);
        assert((pOp->p3 < pOp->p2 || pOp->p3 >= pOp->p2 + n) &&
               "the result register is an argument");
        Mem **args = p->argPointers;
        for (int i = 0; i < n; i++) {
          args[i] = &aMem[pOp->p2 + i];
          storeTypeInfo(args[i]);
        }
        kavrel3_context ctx;
        if (pOp->p4Kind == OPND_VDBEFUNC) {
          ctx.vdbeFunc = pOp->p4.vdbeFunc;
          ctx.func = ctx.vdbeFunc->func;
        } else {
          assert(pOp->p4Kind == OPND_FUNCDEF);
          ctx.vdbeFunc = nullptr;
          ctx.func = pOp->p4.func;
        }
        pOut = &aMem[pOp->p3];
        // The result cell takes over r[p3]'s buffer, for the function to reuse.
        kavrel3VdbeMemInit(&ctx.result, db);
        kavrel3VdbeMemMove(&ctx.result, pOut);
        setNull(&ctx.result);
        ctx.aggregate = nullptr;
        ctx.isError = 0;
        ctx.collation = nullptr;
        if (ctx.func->needsCollation) {
          assert(pc > 0 && aOp[pc - 1].p4Kind == OPND_COLLSEQ);
          ctx.collation = aOp[pc - 1].p4.coll;
        }
        assert(ctx.func->scalarFunc);
        ctx.func->scalarFunc(&ctx, n, args);
        // The call may have created or moved the auxiliary data: the
        // instruction must own the current record before anything can fail.
        if (ctx.vdbeFunc) {
          kavrel3VdbeDeleteAuxData(ctx.vdbeFunc, pOp->p1);
          pOp->p4.vdbeFunc = ctx.vdbeFunc;
          pOp->p4Kind = OPND_VDBEFUNC;
        }
        if (db->mallocFailed) {
          kavrel3VdbeMemRelease(&ctx.result);
          goto no_mem;
        }
        if (ctx.isError) {
          takeFunctionError(p, &ctx.result);
          rc = ctx.isError;
        }
        kavrel3VdbeChangeEncoding(&ctx.result, encoding);
        kavrel3VdbeMemMove(pOut, &ctx.result);
        if (kavrel3VdbeMemTooBig(pOut)) goto too_big;
        break;
      }

      case OP_AggStep: {  // step aggregate p4 with r[p2] .. r[p2+p5-1] into r[p3]
        const int n = pOp->p5;
        assert(n == 0 || (pOp->p2 > 0 && pOp->p2 + n - 1 <= p->registerCount));
        assert(pOp->p3 > 0 && pOp->p3 <= p->registerCount);
        assert(pOp->p4Kind == OPND_FUNCDEF);
        Mem **args = p->argPointers;
        for (int i = 0; i < n; i++) {
          args[i] = &aMem[pOp->p2 + i];
          storeTypeInfo(args[i]);
        }
        Mem *accumulator = &aMem[pOp->p3];
        // The accumulator's length counts the steps (kavrel3_aggregate_count).
        accumulator->length = static_cast<int>(static_cast<u32>(accumulator->length) + 1u);
        kavrel3_context ctx;
        ctx.func = pOp->p4.func;
        ctx.vdbeFunc = nullptr;
        kavrel3VdbeMemInit(&ctx.result, db);
        ctx.aggregate = accumulator;
        ctx.isError = 0;
        ctx.collation = nullptr;
        if (ctx.func->needsCollation) {
          assert(pc > 0 && aOp[pc - 1].p4Kind == OPND_COLLSEQ);
          ctx.collation = aOp[pc - 1].p4.coll;
        }
        assert(ctx.func->stepFunc);
        ctx.func->stepFunc(&ctx, n, args);
        if (ctx.isError) {
          takeFunctionError(p, &ctx.result);
          rc = ctx.isError;
        }
        kavrel3VdbeMemRelease(&ctx.result);
        break;
      }

      case OP_AggFinal: {  // r[p1] = final value of aggregate p4 over r[p1]
        assert(pOp->p1 > 0 && pOp->p1 <= p->registerCount);
        assert(pOp->p4Kind == OPND_FUNCDEF);
        Mem *accumulator = &aMem[pOp->p1];
        rc = kavrel3VdbeMemFinalize(accumulator, pOp->p4.func);
        if (rc == KAVREL_ERROR) takeFunctionError(p, accumulator);
        kavrel3VdbeChangeEncoding(accumulator, encoding);
        if (kavrel3VdbeMemTooBig(accumulator)) goto too_big;
        break;
      }

      // ---- Rows and records -------------------------------------------------------
      case OP_ResultRow: {  // deliver r[p1] .. r[p1+p2-1]
        assert(pOp->p1 > 0 && pOp->p1 + pOp->p2 - 1 <= p->registerCount);
        assert(pOp->p2 == p->resultColumnCount);
        // The application may change the database between steps: every
        // cursor's cached record header is stale from here on.
        p->cacheGeneration = static_cast<int>((static_cast<u32>(p->cacheGeneration) + 2u) | 1u);
        Mem *row = &aMem[pOp->p1];
        for (int i = 0; i < pOp->p2; i++) {
          kavrel3VdbeMemNulTerminate(&row[i]);
          storeTypeInfo(&row[i]);
        }
        if (db->mallocFailed) goto no_mem;
        p->resultRow = row;
        p->rowsReturned++;
        p->pc = pc + 1;
        rc = KAVREL_ROW;
        goto vdbe_return;
      }

      case OP_MakeRecord: {  // r[p3] = record of r[p1] .. r[p1+p2-1]; p4: affinities
        assert(pOp->p1 > 0 && pOp->p1 + pOp->p2 - 1 <= p->registerCount);
        assert(pOp->p3 > 0 && pOp->p3 <= p->registerCount);
        assert((pOp->p3 < pOp->p1 || pOp->p3 >= pOp->p1 + pOp->p2) &&
               "the record register is a field");
        const char *affinity =
            pOp->p4Kind == OPND_DYNAMIC || pOp->p4Kind == OPND_STATIC ? pOp->p4.z : nullptr;
        rc = kavrel3VdbeRecordMake(&aMem[pOp->p1], pOp->p2, affinity, encoding, p->minWriteFormat,
                                   &aMem[pOp->p3]);
        if (rc == KAVREL_TOOBIG) goto too_big;
        if (rc != KAVREL_OK) goto no_mem;
        break;
      }

      // ---- Hooks and bookkeeping ------------------------------------------------
      case OP_Trace:  // call the trace hook with the SQL text p4
        if (pOp->p4.z && pOp->p4Kind != OPND_INT32 && db->traceCallback) {
          db->traceCallback(db->traceArg, pOp->p4.z);
        }
        break;

      case OP_Expire:  // p1 0: every statement must be prepared again; else only this one
        if (pOp->p1 == 0) {
          kavrel3ExpirePreparedStatements(db);
        } else {
          p->expired = 1;
        }
        break;

      case OP_ResetCount:  // report changeCount when p1 != 0; changeCount = 0
        if (pOp->p1) kavrel3VdbeSetChanges(db, p->changeCount);
        p->changeCount = 0;
        break;

      // ---- Row-id FIFO and saved contexts ---------------------------------------
      case OP_FifoWrite:  // push integer(in1) on the row-id FIFO
        if (kavrel3VdbeFifoPush(&p->rowidFifo, kavrel3VdbeIntValue(pIn1)) != KAVREL_OK) goto no_mem;
        break;

      case OP_FifoRead: {  // r[p1] = the oldest row id of the FIFO; jump to p2 when it is empty
        if (db->interrupted) goto abort_due_to_interrupt;
        assert(pOp->p1 > 0 && pOp->p1 <= p->registerCount);
        i64 rowid;
        if (kavrel3VdbeFifoPop(&p->rowidFifo, &rowid) == KAVREL_DONE) {
          pc = pOp->p2 - 1;
        } else {
          setInt(&aMem[pOp->p1], rowid);
        }
        break;
      }

      case OP_ContextPush: {  // save the last insert rowid, changeCount and the FIFO; start an
                              // empty FIFO
        if (p->contextTop >= p->contextCapacity) {
          auto *grown = static_cast<VdbeSavedContext *>(kavrel3DbRealloc(
              db, p->contextStack,
              (p->contextCapacity + 1) * static_cast<int>(sizeof(VdbeSavedContext))));
          if (!grown) goto no_mem;
          p->contextStack = grown;
          p->contextCapacity++;
        }
        VdbeSavedContext *saved = &p->contextStack[p->contextTop++];
        saved->lastRowid = db->lastRowid;
        saved->changeCount = p->changeCount;
        saved->fifo = p->rowidFifo;
        kavrel3VdbeFifoInit(&p->rowidFifo);
        break;
      }

      case OP_ContextPop: {  // restore what the matching ContextPush saved
        assert(p->contextTop > 0);
        VdbeSavedContext *saved = &p->contextStack[--p->contextTop];
        db->lastRowid = saved->lastRowid;
        p->changeCount = saved->changeCount;
        kavrel3VdbeFifoClear(&p->rowidFifo);
        p->rowidFifo = saved->fifo;
        break;
      }

      // ---- Transactions and the schema ----------------------------------------------
      case OP_Transaction: {  // begin a read (p2 0), write (1) or exclusive (2) transaction on db
                              // p1
        assert(pOp->p1 >= 0 && pOp->p1 < db->dbCount);
        if (Btree *bt = db->dbs[pOp->p1].btree) {
          rc = kavrel3BtreeBeginTrans(bt, pOp->p2);
          if (rc == KAVREL_BUSY) {
            // The next step retries this instruction.
            p->pc = pc;
            p->resultCode = rc;
            goto vdbe_return;
          }
          if (rc != KAVREL_OK && rc != KAVREL_READONLY) goto abort_due_to_error;
        }
        break;
      }

      case OP_Statement: {  // open a statement sub-transaction on db p1
        assert(pOp->p1 >= 0 && pOp->p1 < db->dbCount);
        // Alone in auto-commit mode, the statement's transaction is its own.
        if (db->autoCommit && db->activeStatementCount <= 1) break;
        Btree *bt = db->dbs[pOp->p1].btree;
        if (bt && !kavrel3BtreeIsInStmt(bt)) {
          rc = kavrel3BtreeBeginStmt(bt);
          if (rc == KAVREL_OK) p->openedStatement = 1;
        }
        break;
      }

      case OP_AutoCommit: {  // auto-commit = p1; with p2 the transaction is rolled back
        const u8 desired = static_cast<u8>(pOp->p1);
        const bool rollback = pOp->p2 != 0;
        assert(desired == 0 || desired == 1);
        assert(desired == 1 || !rollback);
        if (db->activeStatementCount > 1 && desired && !db->autoCommit) {
          kavrel3SetString(&p->errorMessage, "cannot ", rollback ? "rollback" : "commit",
                           " transaction - SQL statements in progress",
                           static_cast<char *>(nullptr));
          rc = KAVREL_ERROR;
          break;
        }
        if (desired != db->autoCommit) {
          if (rollback) {
            kavrel3RollbackAll(db);
            db->autoCommit = 1;
          } else {
            db->autoCommit = desired;
            if (kavrel3VdbeHalt(p) == KAVREL_BUSY) {
              p->pc = pc;
              db->autoCommit = static_cast<u8>(1 - desired);
              p->resultCode = rc = KAVREL_BUSY;
              goto vdbe_return;
            }
          }
          rc = p->resultCode == KAVREL_OK ? KAVREL_DONE : KAVREL_ERROR;
          goto vdbe_return;
        }
        kavrel3SetString(&p->errorMessage,
                         !desired   ? "cannot start a transaction within a transaction"
                         : rollback ? "cannot rollback - no transaction is active"
                                    : "cannot commit - no transaction is active",
                         static_cast<char *>(nullptr));
        rc = KAVREL_ERROR;
        break;
      }

      case OP_ReadCookie: {  // out = meta p3+1 of db p1; p1 < 0: meta 1-p3 of db -1-p1
        int iDb = pOp->p1;
        int meta = pOp->p3 + 1;
        if (iDb < 0) {
          iDb = -1 - iDb;
          meta = 1 - pOp->p3;
        }
        assert(iDb < db->dbCount);
        u32 value = 0;
        if (Btree *bt = db->dbs[iDb].btree) {
          rc = kavrel3BtreeGetMeta(bt, meta, &value);
          if (rc != KAVREL_OK) goto abort_due_to_error;
        }
        pOut->intValue = static_cast<int>(value);
        pOut->flags = VAL_INT;
        break;
      }

      case OP_SetCookie: {  // meta p2+1 of db p1 = integer(in3)
        assert(pOp->p1 >= 0 && pOp->p1 < db->dbCount);
        DbEntry *entry = &db->dbs[pOp->p1];
        assert(entry->btree);
        kavrel3VdbeMemIntegerify(pIn3);
        const u32 value = static_cast<u32>(pIn3->intValue);
        rc = kavrel3BtreeUpdateMeta(entry->btree, 1 + pOp->p2, value);
        if (Schema *schema = entry->schema) {
          if (pOp->p2 == 0) {
            schema->schemaCookie = static_cast<int>(value);
            db->flags |= KAVREL_InternChanges;
          } else if (pOp->p2 == 1) {
            schema->fileFormat = static_cast<u8>(value);
          }
        }
        // Programs compiled against the temporary schema cannot see the change.
        if (pOp->p1 == 1) kavrel3ExpirePreparedStatements(db);
        break;
      }

      case OP_VerifyCookie: {  // fail with KAVREL_SCHEMA unless meta 1 of db p1 == p2
        assert(pOp->p1 >= 0 && pOp->p1 < db->dbCount);
        DbEntry *entry = &db->dbs[pOp->p1];
        u32 cookie = 0;
        if (entry->btree) {
          rc = kavrel3BtreeGetMeta(entry->btree, 1, &cookie);
          if (rc != KAVREL_OK) break;
        }
        if (static_cast<int>(cookie) != pOp->p2) {
          kavrel3SetString(&p->errorMessage, "database schema has changed",
                           static_cast<char *>(nullptr));
          if (entry->schema && static_cast<int>(cookie) != entry->schema->schemaCookie) {
            resetSchema(db, pOp->p1);
          }
          kavrel3ExpirePreparedStatements(db);
          rc = KAVREL_SCHEMA;
        }
        break;
      }

      case OP_TableLock: {  // lock table p2 of db p1 for reading (p3 0) or writing; p4 its name
        assert(pOp->p1 >= 0 && pOp->p1 < db->dbCount);
        if (Btree *bt = db->dbs[pOp->p1].btree) {
          rc = kavrel3BtreeLockTable(bt, pOp->p2, static_cast<u8>(pOp->p3 != 0));
          if (rc == KAVREL_LOCKED) {
            const char *name = pOp->p4Kind != OPND_INT32 && pOp->p4.z ? pOp->p4.z : "";
            kavrel3SetString(&p->errorMessage, "database table is locked: ", name,
                             static_cast<char *>(nullptr));
          }
        }
        break;
      }

      case OP_CreateTable:    // out = root of a new table B-tree in db p1
      case OP_CreateIndex: {  // out = root of a new index B-tree in db p1
        assert(pOp->p1 >= 0 && pOp->p1 < db->dbCount && db->dbs[pOp->p1].btree);
        int root = 0;
        rc = kavrel3BtreeCreateTable(db->dbs[pOp->p1].btree, &root,
                                     pOp->opcode == OP_CreateTable ? BTREE_INTKEY : BTREE_ZERODATA);
        pOut->intValue = root;
        pOut->flags = VAL_INT;
        break;
      }

      case OP_Destroy: {  // drop B-tree p1 of db p3; out = the page moved into its place, or 0
        assert(pOp->p3 >= 0 && pOp->p3 < db->dbCount && db->dbs[pOp->p3].btree);
        // Another running statement may hold a cursor on the tree.
        int running = 0;
        for (Vdbe *other = db->statements; other; other = other->nextStatement) {
          if (other->magic == VDBE_MAGIC_RUN && other->pc >= 0 && other->inVtabCall != 2) running++;
        }
        if (running > 1) {
          rc = KAVREL_LOCKED;
          p->errorAction = 2;
          break;
        }
        int moved = 0;
        rc = kavrel3BtreeDropTable(db->dbs[pOp->p3].btree, pOp->p1, &moved);
        pOut->intValue = moved;
        pOut->flags = VAL_INT;
        if (rc == KAVREL_OK && moved != 0) rootPageMoved(db, pOp->p3, moved, pOp->p1);
        break;
      }

      case OP_Clear:  // delete every entry of B-tree p1 of db p2
        assert(pOp->p2 >= 0 && pOp->p2 < db->dbCount && db->dbs[pOp->p2].btree);
        rc = kavrel3BtreeClearTable(db->dbs[pOp->p2].btree, pOp->p1);
        break;

      case OP_IntegrityCk: {  // r[p1] = report on the p2 trees rooted at r[p1].., NULL if clean;
                              // r[p3] -= errors
        assert(pOp->p1 > 0 && pOp->p1 + pOp->p2 - 1 <= p->registerCount);
        assert(pOp->p5 < db->dbCount && db->dbs[pOp->p5].btree);
        const int count = pOp->p2;
        auto *roots =
            static_cast<int *>(kavrel3DbMallocRaw(db, (count + 1) * static_cast<int>(sizeof(int))));
        if (!roots) goto no_mem;
        for (int i = 0; i < count; i++)
          roots[i] = static_cast<int>(kavrel3VdbeIntValue(&aMem[pOp->p1 + i]));
        roots[count] = 0;
        Mem *budget = &aMem[pOp->p3];
        kavrel3VdbeMemIntegerify(budget);
        int errors = 0;
        char *report = kavrel3BtreeIntegrityCheck(db->dbs[pOp->p5].btree, roots, count,
                                                  static_cast<int>(budget->intValue), &errors);
        kavrel3_free(roots);
        budget->intValue -= errors;
        Mem *result = &aMem[pOp->p1];
        setNull(result);
        if (errors == 0) {
          kavrel3_free(report);
        } else if (report) {
          kavrel3VdbeMemSetStr(result, report, -1, KAVREL_UTF8, kavrel3_free);
          if (kavrel3VdbeChangeEncoding(result, encoding)) goto no_mem;
        } else {
          goto no_mem;
        }
        break;
      }

      case OP_IncrVacuum: {  // one incremental-vacuum step on db p1; jump to p2 when nothing is
                             // left
        assert(pOp->p1 >= 0 && pOp->p1 < db->dbCount && db->dbs[pOp->p1].btree);
        rc = kavrel3BtreeIncrVacuum(db->dbs[pOp->p1].btree);
        if (rc == KAVREL_DONE) {
          pc = pOp->p2 - 1;
          rc = KAVREL_OK;
        }
        break;
      }

      case OP_ParseSchema:
      case OP_LoadAnalysis:
      case OP_DropTable:
      case OP_DropIndex:
      case OP_DropTrigger:
      case OP_Vacuum:
      case OP_VBegin:
      case OP_VCreate:
      case OP_VDestroy:
      case OP_VOpen:
      case OP_VFilter:
      case OP_VNext:
      case OP_VColumn:
      case OP_VRowid:
      case OP_VRename:
      case OP_VUpdate:
        // Served by the schema and virtual-table layers, which are not built in.
        kavrel3SetString(&p->errorMessage,
                         "instruction not available: ", kavrel3OpcodeName(pOp->opcode),
                         static_cast<char *>(nullptr));
        rc = KAVREL_INTERNAL;
        break;

      // ---- Opening and closing cursors ------------------------------------------------
      case OP_OpenRead:     // cursor p1 reads the tree rooted at p2 (p5: at r[p2]) of db p3; p4
                            // KeyInfo for an index
      case OP_OpenWrite: {  // ... for writing
        assert(pOp->p3 >= 0 && pOp->p3 < db->dbCount);
        DbEntry *entry = &db->dbs[pOp->p3];
        assert(entry->btree);
        const bool write = pOp->opcode == OP_OpenWrite;
        if (write && entry->schema && entry->schema->fileFormat < p->minWriteFormat) {
          p->minWriteFormat = entry->schema->fileFormat;
        }
        int root = pOp->p2;
        if (pOp->p5) {
          assert(root > 0 && root <= p->registerCount);
          Mem *r = &aMem[root];
          kavrel3VdbeMemIntegerify(r);
          root = static_cast<int>(r->intValue);
        }
        KeyInfo *keyInfo = pOp->p4Kind == OPND_KEYINFO ? pOp->p4.keyInfo : nullptr;
        VdbeCursor *c =
            kavrel3VdbeAllocateCursor(p, pOp->p1, pc > 0 ? &aOp[pc - 1] : nullptr, pOp->p3, true);
        if (!c) goto no_mem;
        c->nullRow = 1;
        rc = kavrel3BtreeCursor(entry->btree, root, write, keyInfo, &kavrel3VdbeKeyCompare, c->btreeCursor);
        if (keyInfo) {
          c->keyInfo = keyInfo;
          keyInfo->encoding = encoding;
          c->bumpFlag = &keyInfo->searchKeyBumped;
        }
        if (rc == KAVREL_OK) {
          rc = checkTreeKind(c, keyInfo != nullptr);
        } else {
          // The B-tree cursor was not opened: nothing for closing to undo.
          c->btreeCursor = nullptr;
          if (rc == KAVREL_BUSY) {
            p->pc = pc;
            p->resultCode = rc;
            goto vdbe_return;
          }
          if (rc == KAVREL_EMPTY) {
            // A file without pages: an empty tree of the kind asked for.
            c->isTable = keyInfo == nullptr;
            c->isIndex = !c->isTable;
            rc = KAVREL_OK;
          }
        }
        if (rc != KAVREL_OK) goto abort_due_to_error;
        break;
      }

      case OP_OpenEphemeral: {  // cursor p1 on a private temporary table (p4 KeyInfo: an index) of
                                // p2 fields
        VdbeCursor *c = kavrel3VdbeAllocateCursor(p, pOp->p1, pOp, -1, true);
        if (!c) goto no_mem;
        c->nullRow = 1;
        BtreeCursor *bc = c->btreeCursor;
        c->btreeCursor = nullptr;
        rc = openEphemeralBtree(db, &c->ephemeralBtree);
        if (rc == KAVREL_OK) {
          KeyInfo *keyInfo = pOp->p4Kind == OPND_KEYINFO ? pOp->p4.keyInfo : nullptr;
          if (keyInfo) {
            int root = 0;
            rc = kavrel3BtreeCreateTable(c->ephemeralBtree, &root, BTREE_ZERODATA);
            if (rc == KAVREL_OK) rc = kavrel3BtreeCursor(c->ephemeralBtree, root, 1, keyInfo, &kavrel3VdbeKeyCompare, bc);
            keyInfo->encoding = encoding;
            c->keyInfo = keyInfo;
            c->bumpFlag = &keyInfo->searchKeyBumped;
            c->isTable = 0;
          } else {
            // A new file's page 1 is an empty table tree.
            rc = kavrel3BtreeCursor(c->ephemeralBtree, 1, 1, nullptr, nullptr, bc);
            c->isTable = 1;
          }
          if (rc == KAVREL_OK) c->btreeCursor = bc;
        }
        c->isIndex = !c->isTable;
        if (rc != KAVREL_OK) goto abort_due_to_error;
        break;
      }

      case OP_OpenPseudo: {  // cursor p1 on a one-row table held in memory; p2: the row stays the
                             // register's
        VdbeCursor *c =
            kavrel3VdbeAllocateCursor(p, pOp->p1, pc > 0 ? &aOp[pc - 1] : nullptr, -1, false);
        if (!c) goto no_mem;
        c->nullRow = 1;
        c->pseudoTable = 1;
        c->borrowedData = static_cast<u8>(pOp->p2 != 0);
        c->isTable = 1;
        c->isIndex = 0;
        break;
      }

      case OP_Close:  // close cursor p1
        assert(pOp->p1 >= 0 && pOp->p1 < p->cursorCount);
        kavrel3VdbeFreeCursor(p, p->cursors[pOp->p1]);
        p->cursors[pOp->p1] = nullptr;
        break;

      // ---- Positioning -------------------------------------------------------------------
      case OP_Rewind:  // cursor p1 to its first entry; jump to p2 when empty
      case OP_Sort: {  // (the same for a sorter)
        VdbeCursor *c = cursorOf(p, pOp->p1);
        int empty = 1;
        if (BtreeCursor *bc = c->btreeCursor) {
          rc = kavrel3BtreeFirst(bc, &empty);
          if (rc != KAVREL_OK) goto abort_due_to_error;
          c->deferredSeek = 0;
          c->cacheStatus = CACHE_STALE;
        }
        c->nullRow = static_cast<u8>(empty);
        c->rowidValid = 0;
        if (empty) pc = pOp->p2 - 1;
        break;
      }

      case OP_Last: {  // cursor p1 to its last entry; jump to p2 (when > 0) when empty
        VdbeCursor *c = cursorOf(p, pOp->p1);
        int empty = 1;
        if (BtreeCursor *bc = c->btreeCursor) {
          rc = kavrel3BtreeLast(bc, &empty);
          if (rc != KAVREL_OK) goto abort_due_to_error;
          c->deferredSeek = 0;
          c->cacheStatus = CACHE_STALE;
        }
        c->nullRow = static_cast<u8>(empty);
        c->rowidValid = 0;
        if (empty && pOp->p2 > 0) pc = pOp->p2 - 1;
        break;
      }

      case OP_Next:    // step cursor p1 forward; jump to p2 while on a row
      case OP_Prev: {  // step cursor p1 backward; jump to p2 while on a row
        if (db->interrupted) goto abort_due_to_interrupt;
        assert(pOp->p1 >= 0 && pOp->p1 < p->cursorCount);
        VdbeCursor *c = p->cursors[pOp->p1];
        if (!c) break;
        BtreeCursor *bc = c->btreeCursor;
        if (bc && !c->nullRow) {
          int ended = 0;
          rc = pOp->opcode == OP_Next ? kavrel3BtreeNext(bc, &ended)
                                      : kavrel3BtreePrevious(bc, &ended);
          c->nullRow = static_cast<u8>(ended);
          c->cacheStatus = CACHE_STALE;
          if (rc == KAVREL_OK && !ended) pc = pOp->p2 - 1;
        }
        c->rowidValid = 0;
        break;
      }

      case OP_MoveGe:    // cursor p1 to the first entry >= key in3; jump to p2 when there is none
      case OP_MoveGt:    // ... > key in3
      case OP_MoveLe:    // ... the last entry <= key in3
      case OP_MoveLt: {  // ... < key in3
        VdbeCursor *c = cursorOf(p, pOp->p1);
        BtreeCursor *bc = c->btreeCursor;
        if (!bc) break;
        const int opcode = pOp->opcode;
        // Equal entries count as smaller than the key for Gt and Le.
        const u8 bump = opcode == OP_MoveGt || opcode == OP_MoveLe;
        c->nullRow = 0;
        *c->bumpFlag = bump;
        int res = 0;
        if (c->isTable) {
          const i64 key = kavrel3VdbeIntValue(pIn3);
          if (pOp->p2 == 0) {
            // Only remembered: Column, Rowid and the rest seek when needed.
            c->seekTarget = key;
            c->deferredSeek = 1;
            c->rowidValid = 0;
            *c->bumpFlag = 0;
            break;
          }
          rc = kavrel3BtreeMoveto(bc, nullptr, nullptr, key, 0, &res);
          if (rc != KAVREL_OK) goto abort_due_to_error;
          c->lastRowid = key;
          c->rowidValid = res == 0;
          // Integer keys do not see the bump: apply it here.
          if (res == 0 && bump) res = -1;
        } else {
          if (kavrel3VdbeMemExpandBlob(pIn3)) goto no_mem;
          rc = kavrel3BtreeMoveto(bc, pIn3->bytes, nullptr, pIn3->length, 0, &res);
          if (rc != KAVREL_OK) goto abort_due_to_error;
          c->rowidValid = 0;
        }
        c->deferredSeek = 0;
        c->cacheStatus = CACHE_STALE;
        *c->bumpFlag = 0;
        if (opcode == OP_MoveGe || opcode == OP_MoveGt) {
          if (res < 0) {
            rc = kavrel3BtreeNext(bc, &res);
            if (rc != KAVREL_OK) goto abort_due_to_error;
            c->rowidValid = 0;
          } else {
            res = 0;
          }
        } else if (res >= 0) {
          rc = kavrel3BtreePrevious(bc, &res);
          if (rc != KAVREL_OK) goto abort_due_to_error;
          c->rowidValid = 0;
        } else {
          res = kavrel3BtreeEof(bc);
        }
        if (res) pc = pOp->p2 - 1;
        break;
      }

      case OP_Found:  // jump to p2 if index p1 has an entry starting with the fields of record in3
      case OP_NotFound: {  // jump to p2 if index p1 has no entry equal to record in3
        VdbeCursor *c = cursorOf(p, pOp->p1);
        bool exists = false;
        if (BtreeCursor *bc = c->btreeCursor) {
          if (kavrel3VdbeMemExpandBlob(pIn3)) goto no_mem;
          const bool prefix = pOp->opcode == OP_Found && c->keyInfo;
          if (prefix) c->keyInfo->prefixIsEqual = 1;
          int res = 0;
          rc = kavrel3BtreeMoveto(bc, pIn3->bytes, nullptr, pIn3->length, 0, &res);
          if (prefix) c->keyInfo->prefixIsEqual = 0;
          if (rc != KAVREL_OK) break;
          exists = res == 0;
          c->deferredSeek = 0;
          c->cacheStatus = CACHE_STALE;
        }
        if (exists == (pOp->opcode == OP_Found)) pc = pOp->p2 - 1;
        break;
      }

      case OP_NotExists: {  // jump to p2 unless table p1 has rowid in3 (then the cursor is on it)
        VdbeCursor *c = cursorOf(p, pOp->p1);
        if (BtreeCursor *bc = c->btreeCursor) {
          const i64 key = kavrel3VdbeIntValue(pIn3);
          int res = 0;
          rc = kavrel3BtreeMoveto(bc, nullptr, nullptr, key, 0, &res);
          if (rc != KAVREL_OK) goto abort_due_to_error;
          c->lastRowid = key;
          c->rowidValid = res == 0;
          c->nullRow = 0;
          c->deferredSeek = 0;
          c->cacheStatus = CACHE_STALE;
          if (res != 0) pc = pOp->p2 - 1;
        } else {
          // A file without pages has no rows.
          pc = pOp->p2 - 1;
        }
        break;
      }

      case OP_IsUnique: {  // jump to p2 unless index p1 has key r[p4] under a rowid other than in3
                           // (then in3 = it)
        VdbeCursor *c = cursorOf(p, pOp->p1);
        kavrel3VdbeMemIntegerify(pIn3);
        const i64 rowid = pIn3->intValue;
        BtreeCursor *bc = c->btreeCursor;
        if (!bc) break;
        assert(pOp->p4Kind == OPND_INT32 && pOp->p4.i > 0 && pOp->p4.i <= p->registerCount);
        Mem *key = &aMem[pOp->p4.i];
        if (kavrel3VdbeMemExpandBlob(key)) goto no_mem;
        c->cacheStatus = CACHE_STALE;
        // The search key is K less its last field, the rowid. Cutting the
        // rowid's bytes off is not enough: rowids 0 and 1 have no body.
        alignas(Mem) char space[200];
        UnpackedRecord *search =
            kavrel3VdbeRecordUnpack(c->keyInfo, key->length, key->bytes, space, sizeof space);
        if (!search) goto no_mem;
        const u16 fields = search->fieldCount;
        if (fields == 0) {
          kavrel3VdbeDeleteUnpackedRecord(search);
          rc = KAVREL_CORRUPT;
          goto abort_due_to_error;
        }
        search->fieldCount = static_cast<u16>(fields - 1);
        int res = 0;
        bool unique = false;
        rc = kavrel3BtreeMoveto(bc, nullptr, search, 0, 0, &res);
        if (rc == KAVREL_OK && res < 0) {
          rc = kavrel3BtreeNext(bc, &res);
          unique = res != 0;
        }
        if (rc == KAVREL_OK && !unique) {
          rc = kavrel3VdbeIdxKeyCompareUnpacked(c, search, &res);
          unique = res > 0;
        }
        search->fieldCount = fields;
        kavrel3VdbeDeleteUnpackedRecord(search);
        if (rc != KAVREL_OK) goto abort_due_to_error;
        if (unique) {
          pc = pOp->p2 - 1;
          break;
        }
        i64 existing = 0;
        rc = kavrel3VdbeIdxRowid(bc, &existing);
        if (rc != KAVREL_OK) goto abort_due_to_error;
        if (existing == rowid) {
          pc = pOp->p2 - 1;
          break;
        }
        setInt(pIn3, existing);
        break;
      }

      case OP_NullRow: {  // cursor p1 points at no row: its columns read NULL
        VdbeCursor *c = cursorOf(p, pOp->p1);
        c->nullRow = 1;
        c->rowidValid = 0;
        break;
      }

      // ---- Reading rows --------------------------------------------------------------------
      case OP_Column:  // r[p3] = column p2 of cursor p1 (p4: default of a column the row lacks)
        rc = kavrel3VdbeColumn(p, pOp, encoding);
        if (rc != KAVREL_OK) {
          if (rc == KAVREL_TOOBIG) goto too_big;
          if (rc == KAVREL_NOMEM) goto no_mem;
          goto abort_due_to_error;
        }
        break;

      case OP_Rowid: {  // out = rowid of cursor p1's row (NULL on no row)
        VdbeCursor *c = cursorOf(p, pOp->p1);
        rc = kavrel3VdbeCursorMoveto(c);
        if (rc != KAVREL_OK) goto abort_due_to_error;
        i64 rowid;
        if (c->rowidValid) {
          rowid = c->lastRowid;
        } else if (c->pseudoTable) {
          rowid = c->pseudoKey;
        } else if (c->nullRow || !c->btreeCursor) {
          break;
        } else {
          rc = kavrel3BtreeKeySize(c->btreeCursor, &rowid);
          if (rc != KAVREL_OK) goto abort_due_to_error;
        }
        pOut->intValue = rowid;
        pOut->flags = VAL_INT;
        break;
      }

      case OP_RowKey:     // r[p2] = the whole key of index cursor p1's entry, as a blob
      case OP_RowData: {  // r[p2] = the whole data of table cursor p1's row, as a blob
        VdbeCursor *c = cursorOf(p, pOp->p1);
        assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount);
        Mem *out = &aMem[pOp->p2];
        setNull(out);
        rc = kavrel3VdbeCursorMoveto(c);
        if (rc != KAVREL_OK) goto abort_due_to_error;
        if (c->nullRow) break;
        if (BtreeCursor *bc = c->btreeCursor) {
          i64 size = 0;
          if (c->isIndex) {
            rc = kavrel3BtreeKeySize(bc, &size);
          } else {
            u32 dataSize = 0;
            rc = kavrel3BtreeDataSize(bc, &dataSize);
            size = dataSize;
          }
          if (rc != KAVREL_OK) goto abort_due_to_error;
          if (size > db->limits[KAVREL_LIMIT_LENGTH]) goto too_big;
          const int n = static_cast<int>(size);
          if (kavrel3VdbeMemGrow(out, n, 0)) goto no_mem;
          rc = c->isIndex ? kavrel3BtreeKey(bc, 0, static_cast<u32>(n), out->bytes)
                          : kavrel3BtreeData(bc, 0, static_cast<u32>(n), out->bytes);
          if (rc != KAVREL_OK) goto abort_due_to_error;
          out->length = n;
        } else if (c->pseudoTable) {
          const int n = c->pseudoDataLength;
          if (kavrel3VdbeMemGrow(out, n, 0)) goto no_mem;
          if (n) std::memcpy(out->bytes, c->pseudoData, static_cast<size_t>(n));
          out->length = n;
        } else {
          break;
        }
        out->flags = VAL_BLOB;
        out->encoding = KAVREL_UTF8;
        break;
      }

      case OP_IdxRowid: {  // out = the rowid ending index cursor p1's entry (NULL on no row)
        VdbeCursor *c = cursorOf(p, pOp->p1);
        BtreeCursor *bc = c->btreeCursor;
        if (!bc || c->nullRow) break;
        i64 rowid = 0;
        rc = kavrel3VdbeIdxRowid(bc, &rowid);
        if (rc != KAVREL_OK) goto abort_due_to_error;
        pOut->intValue = rowid;
        pOut->flags = VAL_INT;
        break;
      }

      case OP_Sequence: {  // out = cursor p1's sequence counter, then the counter is incremented
        VdbeCursor *c = cursorOf(p, pOp->p1);
        pOut->intValue = c->sequence++;
        pOut->flags = VAL_INT;
        break;
      }

      case OP_IdxLT:    // jump to p2 if index p1's entry (without rowid) < record in3; p5 bumps the
                        // key
      case OP_IdxGE: {  // jump to p2 if index p1's entry (without rowid) >= record in3
        VdbeCursor *c = cursorOf(p, pOp->p1);
        if (!c->btreeCursor) break;
        assert(c->keyInfo);
        if (kavrel3VdbeMemExpandBlob(pIn3)) goto no_mem;
        int res = 0;
        *c->bumpFlag = pOp->p5;
        rc = kavrel3VdbeIdxKeyCompare(c, pIn3->length, reinterpret_cast<const u8 *>(pIn3->bytes),
                                      &res);
        *c->bumpFlag = 0;
        if (rc != KAVREL_OK) break;
        if (pOp->opcode == OP_IdxLT ? res < 0 : res >= 0) pc = pOp->p2 - 1;
        break;
      }

      // ---- Changing rows ---------------------------------------------------------------------
      case OP_NewRowid: {  // out = a rowid for a new row of table cursor p1; p3: register of the
                           // largest ever used
        VdbeCursor *c = cursorOf(p, pOp->p1);
        Mem *autoincMax = nullptr;
        if (pOp->p3) {
          assert(pOp->p3 > 0 && pOp->p3 <= p->registerCount);
          autoincMax = &aMem[pOp->p3];
        }
        i64 rowid = 0;
        rc = kavrel3VdbeNewRowid(p, c, autoincMax, &rowid);
        if (rc != KAVREL_OK) goto abort_due_to_error;
        pOut->intValue = rowid;
        pOut->flags = VAL_INT;
        break;
      }

      case OP_Insert: {  // cursor p1 gets row r[p2] at rowid r[p3]; p4 table name; p5 INS_ flags
        VdbeCursor *c = cursorOf(p, pOp->p1);
        assert(pOp->p2 > 0 && pOp->p2 <= p->registerCount);
        assert(pOp->p3 > 0 && pOp->p3 <= p->registerCount);
        Mem *data = &aMem[pOp->p2];
        Mem *key = &aMem[pOp->p3];
        assert(key->flags & VAL_INT);
        const i64 rowid = key->intValue;
        if (pOp->p5 & INS_NCHANGE) p->changeCount++;
        if (pOp->p5 & INS_LASTROWID) db->lastRowid = rowid;
        if (c->nextRowidValid && rowid >= c->nextRowid) c->nextRowidValid = 0;
        const bool noData = (data->flags & VAL_NULL) != 0;
        assert(noData || (data->flags & (VAL_BLOB | VAL_TEXT)));
        if (c->pseudoTable) {
          // The row must be whole in memory: Column reads it in place.
          if (!noData && kavrel3VdbeMemExpandBlob(data)) goto no_mem;
          // The previous row goes only once the new one is in place: the
          // register may still be looking at it.
          char *previous = c->borrowedData ? nullptr : c->pseudoData;
          char *row = nullptr;
          const int n = noData ? 0 : data->length;
          if (!noData && (c->borrowedData || (data->bytes && data->bytes == data->ownedBuffer))) {
            row = data->bytes;
            if (!c->borrowedData) {
              // The buffer moves to the cursor; the register only looks at it.
              data->ownedBuffer = nullptr;
              data->destructor = nullptr;
              data->flags =
                  static_cast<u16>((data->flags & ~(VAL_DYNAMIC | VAL_STATIC)) | VAL_EPHEMERAL);
            }
          } else if (!c->borrowedData) {
            row = static_cast<char *>(kavrel3DbMallocRaw(db, n + 2));
            if (!row) goto no_mem;
            if (n) std::memcpy(row, data->bytes, static_cast<size_t>(n));
            row[n] = 0;
            row[n + 1] = 0;
          }
          if (previous != row) kavrel3_free(previous);
          c->pseudoData = row;
          c->pseudoDataLength = n;
          c->pseudoKey = rowid;
          c->nullRow = 0;
        } else {
          assert(c->btreeCursor);
          const int zeros =
              !noData && (data->flags & VAL_ZEROTAIL) ? static_cast<int>(data->intValue) : 0;
          rc = kavrel3BtreeInsert(c->btreeCursor, nullptr, rowid, noData ? nullptr : data->bytes,
                                  noData ? 0 : data->length, zeros, (pOp->p5 & INS_APPEND) != 0);
        }
        c->rowidValid = 0;
        c->deferredSeek = 0;
        c->cacheStatus = CACHE_STALE;
        if (rc == KAVREL_OK && db->updateCallback && pOp->p4Kind != OPND_INT32 && pOp->p4.z &&
            c->databaseIndex >= 0) {
          db->updateCallback(db->updateArg,
                             (pOp->p5 & INS_ISUPDATE) ? KAVREL_UPDATE : KAVREL_INSERT,
                             db->dbs[c->databaseIndex].name, pOp->p4.z, rowid);
        }
        break;
      }

      case OP_Delete: {  // delete cursor p1's row; p2 & 1: count the change; p4 table name
        VdbeCursor *c = cursorOf(p, pOp->p1);
        assert(c->btreeCursor);
        rc = kavrel3VdbeCursorMoveto(c);
        if (rc != KAVREL_OK) goto abort_due_to_error;
        const bool hook =
            db->updateCallback && pOp->p4Kind != OPND_INT32 && pOp->p4.z && c->databaseIndex >= 0;
        i64 rowid = c->lastRowid;
        if (hook && !c->rowidValid) {
          rc = kavrel3BtreeKeySize(c->btreeCursor, &rowid);
          if (rc != KAVREL_OK) goto abort_due_to_error;
        }
        rc = kavrel3BtreeDelete(c->btreeCursor);
        c->nextRowidValid = 0;
        c->cacheStatus = CACHE_STALE;
        if (rc != KAVREL_OK) break;
        if (hook)
          db->updateCallback(db->updateArg, KAVREL_DELETE, db->dbs[c->databaseIndex].name,
                             pOp->p4.z, rowid);
        if (pOp->p2 & INS_NCHANGE) p->changeCount++;
        break;
      }

      case OP_IdxInsert: {  // index cursor p1 gets key in2 (p3: append hint)
        VdbeCursor *c = cursorOf(p, pOp->p1);
        if (BtreeCursor *bc = c->btreeCursor) {
          assert(pIn2->flags & VAL_BLOB);
          if (kavrel3VdbeMemExpandBlob(pIn2)) goto no_mem;
          rc = kavrel3BtreeInsert(bc, pIn2->bytes, pIn2->length, nullptr, 0, 0, pOp->p3 != 0);
          c->cacheStatus = CACHE_STALE;
        }
        break;
      }

      case OP_IdxDelete: {  // delete the entry of index p1 whose fields are r[p2] .. r[p2+p3-1]
        VdbeCursor *c = cursorOf(p, pOp->p1);
        if (BtreeCursor *bc = c->btreeCursor) {
          assert(c->keyInfo && pOp->p3 > 0 && pOp->p2 > 0 &&
                 pOp->p2 + pOp->p3 - 1 <= p->registerCount);
          UnpackedRecord search;
          search.keyInfo = c->keyInfo;
          search.fieldCount = static_cast<u16>(pOp->p3);
          search.ownsMemory = 0;
          search.releaseValues = 0;
          search.values = &aMem[pOp->p2];
          int res = 0;
          rc = kavrel3BtreeMoveto(bc, nullptr, &search, 0, 0, &res);
          if (rc == KAVREL_OK && res == 0) rc = kavrel3BtreeDelete(bc);
          c->cacheStatus = CACHE_STALE;
        }
        break;
      }

      default:
        // Every opcode of the list has its case; anything else is a
        // code-generator fault.
        assert(false && "opcode has no implementation");
        rc = KAVREL_INTERNAL;
        goto abort_due_to_error;
    }
  }

vdbe_error_halt:
  assert(rc != KAVREL_OK);
  p->resultCode = rc;
  p->pc = pc;
  kavrel3VdbeHalt(p);
  rc = KAVREL_ERROR;
vdbe_return:
  kavrel3VdbeLeaveBtrees(p);
  return rc;

too_big:
  kavrel3SetString(&p->errorMessage, "string or blob too big", static_cast<char *>(nullptr));
  rc = KAVREL_TOOBIG;
  goto vdbe_error_halt;

no_mem:
  db->mallocFailed = 1;
  kavrel3SetString(&p->errorMessage, "out of memory", static_cast<char *>(nullptr));
  rc = KAVREL_NOMEM;
  goto vdbe_error_halt;

abort_due_to_error:
  if (db->mallocFailed) rc = KAVREL_NOMEM;
  kavrel3SetString(&p->errorMessage, kavrel3ErrStr(rc), static_cast<char *>(nullptr));
  goto vdbe_error_halt;

abort_due_to_interrupt:
  rc = KAVREL_INTERRUPT;
  kavrel3SetString(&p->errorMessage, kavrel3ErrStr(rc), static_cast<char *>(nullptr));
  goto vdbe_error_halt;
}
