// The interpreter: the execution loop of a prepared program with its operand
// fetching, progress callback, interrupt polling and error exits, and the
// instructions that work on registers alone (constants, moves, control flow,
// arithmetic, comparison and logic, casts, function calls, aggregates and
// result rows).
#include <cassert>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "vdbe/vdbe.h"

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
  kavrel3VdbeMemReleaseExternal(m);
  m->intValue = v;
  m->flags = VAL_INT;
}

void setNull(Mem *m) {
  kavrel3VdbeMemReleaseExternal(m);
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

    {
      const u8 props = opcodeProperty.bits[pOp->opcode];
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

      default:
        // Cursor, transaction, schema and FIFO instructions are executed by
        // their own cases; an opcode without one is a code-generator fault.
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
