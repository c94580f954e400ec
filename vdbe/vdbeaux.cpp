// Building programs and ending their runs: instructions, labels and operands,
// making a program ready (one allocation for registers, parameters and cursor
// slots), EXPLAIN listings, halting with commit or rollback at statement or
// transaction level, the multi-file commit, reset, finalization and deletion.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "os/os.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/fifo.h"
#include "vdbe/schema.h"
#include "vdbe/vdbe_int.h"

namespace {

// ---- Opcode names ------------------------------------------------------------
struct NameTable {
  const char *names[KAVREL_N_OPCODE];
};
constexpr NameTable makeNames() {
  NameTable t{};
#define KAVREL_OPCODE_NAME(name, number, props) t.names[number] = #name;
  KAVREL_OPCODE_LIST(KAVREL_OPCODE_NAME)
#undef KAVREL_OPCODE_NAME
  t.names[0] = "?";
  return t;
}
constexpr NameTable azName = makeNames();

// Conflict actions that halting distinguishes (1, rollback, is every other
// case of the halt rules).
constexpr int OE_Abort = 2;
constexpr int OE_Fail = 3;

// ---- Schema and virtual-table hooks ------------------------------------------------
// The calls that halting and committing make into the schema and the
// virtual-table layers. Until those layers exist there are no virtual tables
// and the schema records only what the interpreter keeps in it; each is wired
// to its layer's call when that layer lands.

// Virtual tables: sync before a commit, commit after it, close a cursor.
int vtabSync(kavrel3 *) { return KAVREL_OK; }
void vtabCommit(kavrel3 *) {}
void vtabCloseCursor(const kavrel3_module *, kavrel3_vtab_cursor *) {}
// Virtual tables: the module record an instance points at (its first field).
const void *vtabModuleOf(const kavrel3_vtab *vtab) {
  const void *module = nullptr;
  if (vtab) std::memcpy(&module, vtab, sizeof module);
  return module;
}
// Schema: make internal schema changes permanent, or throw the schema away.
void schemaCommitInternalChanges(kavrel3 *db) { db->flags &= ~KAVREL_InternChanges; }
void schemaResetInternal(kavrel3 *) {}

// ---- Operands ---------------------------------------------------------------------

// Frees a fourth operand according to its kind.
void freeP4(kavrel3 *db, int kind, void *p4) {
  if (!p4) return;
  switch (kind) {
    case OPND_DYNAMIC:
    case OPND_KEYINFO:
    case OPND_KEYINFO_HANDOFF:
    case OPND_MPRINTF:
    case OPND_REAL:
    case OPND_INT64:
      kavrel3_free(p4);
      break;
    case OPND_FUNCDEF: {
      auto *def = static_cast<FunctionDef *>(p4);
      if (def->funcFlags & KAVREL_FUNC_EPHEM) kavrel3_free(def);
      break;
    }
    case OPND_VDBEFUNC: {
      auto *vf = static_cast<VdbeFunc *>(p4);
      if (vf->func && (vf->func->funcFlags & KAVREL_FUNC_EPHEM)) kavrel3_free(vf->func);
      kavrel3VdbeDeleteAuxData(vf, 0);
      kavrel3_free(vf);
      break;
    }
    case OPND_MEM:
      kavrel3ValueFree(static_cast<Mem *>(p4));
      break;
    default:
      break;
  }
  (void)db;
}

bool growOpArray(Vdbe *p, int atLeast) {
  int capacity = p->opCapacity ? 2 * p->opCapacity : 51;
  if (capacity < atLeast) capacity = atLeast;
  auto *ops = static_cast<VdbeOp *>(
      kavrel3DbRealloc(p->connection, p->ops, capacity * static_cast<int>(sizeof(VdbeOp))));
  if (!ops) return false;
  p->ops = ops;
  p->opCapacity = capacity;
  return true;
}

// Releases n cells; with freeBuffers their owned buffers go too. Each ends
// NULL.
void releaseCells(Mem *cells, int n, bool freeBuffers) {
  for (int i = 0; i < n; i++) {
    Mem *m = &cells[i];
    if (freeBuffers) {
      kavrel3VdbeMemRelease(m);
    } else {
      kavrel3VdbeMemReleaseExternal(m);
    }
    m->flags = VAL_NULL;
    m->type = KAVREL_NULL;
  }
}

// Closes every cursor; a virtual-table cursor stays open while one of its
// table's methods is running (it is closed when that method returns).
void closeAllCursors(Vdbe *p) {
  for (int i = 0; i < p->cursorCount; i++) {
    VdbeCursor *c = p->cursors[i];
    if (!c) continue;
    if (p->inVtabCall && c->vtabCursor) continue;
    kavrel3VdbeFreeCursor(p, c);
    p->cursors[i] = nullptr;
  }
}

// Everything a run leaves behind: cursors, register contents, FIFOs, the
// saved contexts, the error message and the current row.
void cleanup(Vdbe *p, bool freeBuffers) {
  kavrel3 *db = p->connection;
  if (p->cursors) closeAllCursors(p);
  if (p->registers) {
    // A failed allocation behind a register (for example a finalizer that
    // runs here) must not make a later, unrelated call report out of memory.
    const u8 mallocFailed = db->mallocFailed;
    releaseCells(&p->registers[1], p->registerCount, freeBuffers);
    db->mallocFailed = mallocFailed;
  }
  kavrel3VdbeFifoClear(&p->rowidFifo);
  for (int i = 0; i < p->contextTop; i++) kavrel3VdbeFifoClear(&p->contextStack[i].fifo);
  kavrel3_free(p->contextStack);
  p->contextStack = nullptr;
  p->contextTop = p->contextCapacity = 0;
  kavrel3_free(p->errorMessage);
  p->errorMessage = nullptr;
  p->resultRow = nullptr;
}

// Walks the program once: patches label jumps, finds the largest argument
// count and whether a statement journal can ever be needed.
void resolveJumps(Vdbe *p) {
  int maxArgs = 0;
  bool hasStatement = false;
  bool mayRollback = false;
  bool readOnly = true;
  for (int i = 0; i < p->opCount; i++) {
    VdbeOp *op = &p->ops[i];
    switch (op->opcode) {
      case OP_Function:
      case OP_AggStep:
        if (op->p5 > maxArgs) maxArgs = op->p5;
        break;
      case OP_VUpdate:
        if (op->p2 > maxArgs) maxArgs = op->p2;
        mayRollback = true;
        break;
      case OP_VFilter:
        if (i > 0 && p->ops[i - 1].opcode == OP_Integer && p->ops[i - 1].p1 > maxArgs) {
          maxArgs = p->ops[i - 1].p1;
        }
        break;
      case OP_Halt:
        if (op->p1 == KAVREL_CONSTRAINT && op->p2 == OE_Abort) mayRollback = true;
        break;
      case OP_Destroy:
      case OP_VRename:
        mayRollback = true;
        break;
      case OP_Statement:
        hasStatement = true;
        break;
      case OP_Transaction:
        if (op->p2 != 0) readOnly = false;
        break;
      default:
        break;
    }
    if (kavrel3VdbeOpcodeHasProperty(op->opcode, OPF_JUMP) && op->p2 < 0) {
      const int label = -1 - op->p2;
      if (p->labels && label < p->labelCount && label < p->labelCapacity) {
        assert(p->labels[label] >= 0 && "label used but never resolved");
        op->p2 = p->labels[label];
      } else {
        assert(p->connection->mallocFailed && "jump to a label that was never made");
      }
    }
  }
  kavrel3_free(p->labels);
  p->labels = nullptr;
  p->labelCount = p->labelCapacity = 0;
  if (hasStatement && !mayRollback) {
    for (int i = 0; i < p->opCount; i++) {
      if (p->ops[i].opcode == OP_Statement) p->ops[i].opcode = OP_Noop;
    }
  }
  p->maxArgCount = maxArgs;
  p->usesStatement = hasStatement && mayRollback;
  p->mayRollbackStatement = mayRollback;
  p->readOnly = readOnly;
  p->jumpsResolved = 1;
}

// Appends the key description of a KeyInfo operand to buf (see
// kavrel3VdbeDisplayP4).
void displayKeyInfo(const KeyInfo *k, char *buf, int n) {
  kavrel3_snprintf(n, buf, "keyinfo(%d", k->fieldCount);
  int i = static_cast<int>(std::strlen(buf));
  CollSeq *const *collations = k->collations;  // fieldCount entries
  for (int j = 0; j < k->fieldCount; j++) {
    const CollSeq *coll = collations[j];
    if (coll) {
      const bool desc = k->descending && k->descending[j];
      const int len = static_cast<int>(std::strlen(coll->name));
      // The name, its comma and its sign must leave room for ",...)".
      if (i + len + (desc ? 2 : 1) > n - 6) {
        std::memcpy(&buf[i], ",...", 4);
        i += 4;
        break;
      }
      buf[i++] = ',';
      if (desc) buf[i++] = '-';
      std::memcpy(&buf[i], coll->name, static_cast<size_t>(len));
      i += len;
    } else if (i < n - 10) {
      std::memcpy(&buf[i], ",nil", 4);
      i += 4;
    }
  }
  buf[i++] = ')';
  buf[i] = 0;
  assert(i < n);
}

// ---- Committing -------------------------------------------------------------------

using StmtAction = int (*)(Btree *);

// Commits the transactions of every database that has one, through a master
// journal when two or more files (temp not counted) were written.
int vdbeCommit(kavrel3 *db) {
  int rc = vtabSync(db);
  if (rc != KAVREL_OK) return rc;

  bool anyWrite = false;
  for (int i = 0; i < db->dbCount && !anyWrite; i++) {
    Btree *bt = db->dbs[i].btree;
    if (bt && kavrel3BtreeIsInTrans(bt)) anyWrite = true;
  }
  if (anyWrite && db->commitCallback && db->commitCallback(db->commitArg)) {
    return KAVREL_CONSTRAINT;
  }
  rc = kavrel3BtreeCommitDatabases(db);
  if (rc == KAVREL_OK) vtabCommit(db);
  return rc;
}

// Aborts the cursors of every database in a write transaction: their pages
// are about to be rolled back.
void invalidateCursorsOnModifiedBtrees(kavrel3 *db) {
  for (int i = 0; i < db->dbCount; i++) {
    Btree *bt = db->dbs[i].btree;
    if (bt && kavrel3BtreeIsInTrans(bt)) kavrel3BtreeTripAllCursors(bt, KAVREL_ABORT);
  }
}

}  // namespace

// ---- Names and small queries -----------------------------------------------------

const char *kavrel3OpcodeName(int opcode) {
  if (opcode < 0 || opcode >= KAVREL_N_OPCODE) return nullptr;
  return azName.names[opcode];
}

kavrel3 *kavrel3VdbeDb(Vdbe *p) { return p->connection; }

const char *kavrel3_sql(kavrel3_stmt *pStmt) { return pStmt ? pStmt->sql : nullptr; }

u8 kavrel3VdbeEncoding(kavrel3 *db) {
  // The main database's schema records its encoding once the file has been
  // read; before that (and for a new file) text is UTF-8.
  const Schema *schema = db->dbCount > 0 ? db->dbs[0].schema : nullptr;
  return schema && schema->textEncoding ? schema->textEncoding : static_cast<u8>(KAVREL_UTF8);
}

void kavrel3VdbeEnterBtrees(Vdbe *p) { kavrel3BtreeMutexArrayEnter(&p->btreeMutexes); }
void kavrel3VdbeLeaveBtrees(Vdbe *p) { kavrel3BtreeMutexArrayLeave(&p->btreeMutexes); }

// ---- Builder -------------------------------------------------------------------

Vdbe *kavrel3VdbeCreate(kavrel3 *db) {
  auto *p = static_cast<Vdbe *>(kavrel3DbMallocZero(db, sizeof(Vdbe)));
  if (!p) return nullptr;
  p->connection = db;
  if (db->statements) db->statements->prevStatement = p;
  p->nextStatement = db->statements;
  p->prevStatement = nullptr;
  db->statements = p;
  p->magic = VDBE_MAGIC_INIT;
  p->pc = -1;
  p->minWriteFormat = 255;
  p->cacheGeneration = 1;
  return p;
}

int kavrel3VdbeAddOp3(Vdbe *p, int op, int p1, int p2, int p3) {
  assert(p->magic == VDBE_MAGIC_INIT);
  assert(op >= 0 && op < KAVREL_N_OPCODE);
  const int i = p->opCount;
  if (i >= p->opCapacity && !growOpArray(p, i + 1)) return 0;
  p->opCount++;
  VdbeOp *o = &p->ops[i];
  o->opcode = static_cast<u8>(op);
  o->p4Kind = OPND_NONE;
  o->p5 = 0;
  o->p1 = p1;
  o->p2 = p2;
  o->p3 = p3;
  o->p4.p = nullptr;
  p->expired = 0;
  return i;
}

int kavrel3VdbeAddOp0(Vdbe *p, int op) { return kavrel3VdbeAddOp3(p, op, 0, 0, 0); }
int kavrel3VdbeAddOp1(Vdbe *p, int op, int p1) { return kavrel3VdbeAddOp3(p, op, p1, 0, 0); }
int kavrel3VdbeAddOp2(Vdbe *p, int op, int p1, int p2) {
  return kavrel3VdbeAddOp3(p, op, p1, p2, 0);
}

int kavrel3VdbeAddOp4(Vdbe *p, int op, int p1, int p2, int p3, const char *zP4, int p4Kind) {
  const int addr = kavrel3VdbeAddOp3(p, op, p1, p2, p3);
  kavrel3VdbeChangeP4(p, addr, zP4, p4Kind);
  return addr;
}

int kavrel3VdbeAddOpList(Vdbe *p, int count, const VdbeOpList *list) {
  assert(p->magic == VDBE_MAGIC_INIT);
  // The growth rule doubles once; a list longer than that still gets room.
  if (p->opCount + count > p->opCapacity) growOpArray(p, p->opCount + count);
  if (p->connection->mallocFailed) return 0;
  const int first = p->opCount;
  for (int i = 0; i < count; i++) {
    VdbeOp *o = &p->ops[first + i];
    o->opcode = list[i].opcode;
    o->p4Kind = OPND_NONE;
    o->p5 = 0;
    o->p1 = list[i].p1;
    int p2 = list[i].p2;
    if (p2 < 0 && kavrel3VdbeOpcodeHasProperty(o->opcode, OPF_JUMP)) p2 = first + (-1 - p2);
    o->p2 = p2;
    o->p3 = list[i].p3;
    o->p4.p = nullptr;
  }
  p->opCount += count;
  p->expired = 0;
  return first;
}

int kavrel3VdbeMakeLabel(Vdbe *p) {
  const int i = p->labelCount++;
  if (i >= p->labelCapacity) {
    const int capacity = 2 * p->labelCapacity + 10;
    p->labels = static_cast<int *>(
        kavrel3DbReallocOrFree(p->connection, p->labels, capacity * static_cast<int>(sizeof(int))));
    p->labelCapacity = p->labels ? capacity : 0;
  }
  if (p->labels) p->labels[i] = -1;
  return -1 - i;
}

void kavrel3VdbeResolveLabel(Vdbe *p, int x) {
  const int j = -1 - x;
  assert(p->magic == VDBE_MAGIC_INIT);
  assert(j >= 0 && j < p->labelCount);
  if (p->labels && j < p->labelCapacity) p->labels[j] = p->opCount;
}

int kavrel3VdbeCurrentAddr(Vdbe *p) { return p->opCount; }

void kavrel3VdbeChangeP1(Vdbe *p, int addr, int val) {
  if (p && addr >= 0 && addr < p->opCount) p->ops[addr].p1 = val;
}
void kavrel3VdbeChangeP2(Vdbe *p, int addr, int val) {
  if (p && addr >= 0 && addr < p->opCount) p->ops[addr].p2 = val;
}
void kavrel3VdbeChangeP3(Vdbe *p, int addr, int val) {
  if (p && addr >= 0 && addr < p->opCount) p->ops[addr].p3 = val;
}
void kavrel3VdbeChangeP5(Vdbe *p, u8 val) {
  if (p && p->opCount > 0) p->ops[p->opCount - 1].p5 = val;
}

void kavrel3VdbeJumpHere(Vdbe *p, int addr) { kavrel3VdbeChangeP2(p, addr, p->opCount); }

void kavrel3VdbeChangeToNoop(Vdbe *p, int addr, int count) {
  if (!p || !p->ops || addr < 0) return;
  for (int i = addr; i < addr + count && i < p->opCount; i++) {
    VdbeOp *o = &p->ops[i];
    freeP4(p->connection, o->p4Kind, o->p4.p);
    std::memset(o, 0, sizeof *o);
    o->opcode = OP_Noop;
  }
}

void kavrel3VdbeChangeP4(Vdbe *p, int addr, const char *zP4, int n) {
  kavrel3 *db = p->connection;
  void *given = const_cast<char *>(zP4);
  // An operand the program cannot take is freed here, except a KeyInfo that
  // was only to be copied and an integer that is no pointer at all.
  auto refuse = [&] {
    if (n == OPND_KEYINFO || n == OPND_INT32) return;
    if (n == OPND_KEYINFO_HANDOFF) n = OPND_KEYINFO;
    if (n < 0) freeP4(db, n, given);
  };
  if (!p->ops || db->mallocFailed) {
    refuse();
    return;
  }
  if (addr < 0) addr = p->opCount - 1;
  if (addr < 0 || addr >= p->opCount) {
    refuse();
    return;
  }
  VdbeOp *o = &p->ops[addr];
  if (o->p4Kind != OPND_INT32) freeP4(db, o->p4Kind, o->p4.p);
  o->p4.p = nullptr;
  o->p4Kind = OPND_NONE;
  if (n == OPND_INT32) {
    o->p4.i = static_cast<int>(reinterpret_cast<intptr_t>(zP4));
    o->p4Kind = OPND_INT32;
  } else if (!zP4) {
    // nothing to store
  } else if (n == OPND_KEYINFO) {
    const auto *src = reinterpret_cast<const KeyInfo *>(zP4);
    const int fields = src->fieldCount;
    const int header = static_cast<int>(offsetof(KeyInfo, collations));
    int bytes = header + fields * static_cast<int>(sizeof(CollSeq *)) + fields;
    if (bytes < static_cast<int>(sizeof(KeyInfo))) bytes = static_cast<int>(sizeof(KeyInfo));
    auto *k = static_cast<KeyInfo *>(kavrel3DbMallocRaw(db, bytes));
    if (k) {
      std::memcpy(k, src,
                  static_cast<size_t>(header + fields * static_cast<int>(sizeof(CollSeq *))));
      // The sort orders move into the copy's own trailing bytes: the caller's
      // array need not outlive the program.
      if (src->descending) {
        k->descending = reinterpret_cast<u8 *>(&k->collations[0]) + fields * sizeof(CollSeq *);
        std::memcpy(k->descending, src->descending, static_cast<size_t>(fields));
      } else {
        k->descending = nullptr;
      }
      o->p4.keyInfo = k;
      o->p4Kind = OPND_KEYINFO;
    }
  } else if (n == OPND_KEYINFO_HANDOFF) {
    o->p4.p = given;
    o->p4Kind = OPND_KEYINFO;
  } else if (n < 0) {
    o->p4.p = given;
    o->p4Kind = static_cast<i8>(n);
  } else {
    if (n == 0) n = static_cast<int>(std::strlen(zP4));
    o->p4.z = kavrel3DbStrNDup(db, zP4, n);
    o->p4Kind = o->p4.z ? OPND_DYNAMIC : OPND_NONE;
  }
}

VdbeOp *kavrel3VdbeGetOp(Vdbe *p, int addr) {
  if (!p->ops || addr < 0 || addr >= p->opCount) return nullptr;
  return &p->ops[addr];
}

void kavrel3VdbeUsesBtree(Vdbe *p, int i) {
  assert(i >= 0 && i < VDBE_MAX_DATABASES && i < p->connection->dbCount);
  const u32 bit = 1u << i;
  if (p->btreeMask & bit) return;
  p->btreeMask |= bit;
  if (Btree *bt = p->connection->dbs[i].btree) kavrel3BtreeMutexArrayInsert(&p->btreeMutexes, bt);
}

void kavrel3VdbeSetNumCols(Vdbe *p, int count) {
  if (p->columnNames) {
    releaseCells(p->columnNames, 2 * p->resultColumnCount, true);
    kavrel3_free(p->columnNames);
    p->columnNames = nullptr;
  }
  p->resultColumnCount = count;
  if (count <= 0) return;
  p->columnNames = static_cast<Mem *>(
      kavrel3DbMallocZero(p->connection, 2 * count * static_cast<int>(sizeof(Mem))));
  if (!p->columnNames) return;
  for (int i = 0; i < 2 * count; i++) kavrel3VdbeMemInit(&p->columnNames[i], p->connection);
}

int kavrel3VdbeSetColName(Vdbe *p, int column, int which, const char *z, int n) {
  kavrel3 *db = p->connection;
  assert(which == 0 || which == 1);
  assert(column >= 0 && column < p->resultColumnCount);
  if (db->mallocFailed || !p->columnNames) {
    if (n == -1) kavrel3_free(const_cast<char *>(z));
    return KAVREL_NOMEM;
  }
  Mem *cell = &p->columnNames[column + which * p->resultColumnCount];
  int rc = KAVREL_OK;
  if (n == -2) {
    rc = kavrel3VdbeMemSetStr(cell, z, -1, KAVREL_UTF8, KAVREL_STATIC);
  } else if (n == -1) {
    // The heap text becomes the cell's own buffer.
    kavrel3VdbeMemRelease(cell);
    kavrel3VdbeMemSetNull(cell);
    rc = kavrel3VdbeMemSetStr(cell, z, -1, KAVREL_UTF8, KAVREL_STATIC);
    if (z) {
      cell->flags &= static_cast<u16>(~VAL_STATIC);
      cell->ownedBuffer = const_cast<char *>(z);
    }
  } else {
    rc = kavrel3VdbeMemSetStr(cell, z, n, KAVREL_UTF8, KAVREL_TRANSIENT);
  }
  if (rc == KAVREL_NOMEM) db->mallocFailed = 1;
  return rc;
}

void kavrel3VdbeCountChanges(Vdbe *p) { p->countChanges = 1; }

void kavrel3VdbeSetSql(Vdbe *p, const char *z, int n) {
  if (!p || !z) return;
  assert(p->sql == nullptr);
  p->sql = kavrel3DbStrNDup(p->connection, z, n);
  p->sqlLength = p->sql ? n : 0;
}

void kavrel3VdbeMakeReady(Vdbe *p, int variableCount, int registerCount, int cursorCount,
                          int explain) {
  kavrel3 *db = p->connection;
  assert(p->magic == VDBE_MAGIC_INIT);
  p->magic = VDBE_MAGIC_RUN;

  if (!p->runtimeBlock) {
    if (!p->jumpsResolved) resolveJumps(p);
    if (variableCount < 0) variableCount = 0;
    registerCount += cursorCount;
    if (explain && registerCount < 10) registerCount = 10;
    const int args = p->maxArgCount;
    // One block: a spare cell so that register numbers 1..N index it
    // directly, the registers, the parameters, the argument array, the
    // parameter names and the cursor slots, plus one spare byte.
    const size_t bytes = sizeof(Mem) * static_cast<size_t>(1 + registerCount + variableCount) +
                         sizeof(Mem *) * static_cast<size_t>(args) +
                         sizeof(char *) * static_cast<size_t>(variableCount) +
                         sizeof(VdbeCursor *) * static_cast<size_t>(cursorCount) + 1;
    void *block = bytes <= 0x7fffffff ? kavrel3DbMallocZero(db, static_cast<int>(bytes)) : nullptr;
    if (!block && bytes > 0x7fffffff) db->mallocFailed = 1;
    if (block) {
      auto *cells = static_cast<Mem *>(block);
      p->runtimeBlock = block;
      p->registers = cells;
      p->registerCount = registerCount;
      p->variables = cells + 1 + registerCount;
      p->variableCount = variableCount;
      p->argPointers = reinterpret_cast<Mem **>(p->variables + variableCount);
      p->variableNames = reinterpret_cast<char **>(p->argPointers + args);
      p->cursors = reinterpret_cast<VdbeCursor **>(p->variableNames + variableCount);
      p->cursorCount = cursorCount;
      for (int i = 0; i <= registerCount; i++) kavrel3VdbeMemInit(&p->registers[i], db);
      for (int i = 0; i < variableCount; i++) kavrel3VdbeMemInit(&p->variables[i], db);
    }
  }

  p->pc = -1;
  p->resultCode = KAVREL_OK;
  p->returnDepth = 0;
  p->errorAction = OE_Abort;
  p->explain |= static_cast<u8>(explain);
  p->changeCount = 0;
  p->cacheGeneration = 1;
  p->minWriteFormat = 255;
  p->openedStatement = 0;
}

void kavrel3VdbeSwap(Vdbe *a, Vdbe *b) {
  Vdbe tmp = *a;
  *a = *b;
  *b = tmp;
  std::swap(a->prevStatement, b->prevStatement);
  std::swap(a->nextStatement, b->nextStatement);
  std::swap(a->sql, b->sql);
  std::swap(a->sqlLength, b->sqlLength);
}

// ---- Listing -----------------------------------------------------------------------

const char *kavrel3VdbeDisplayP4(VdbeOp *op, char *buf, int n) {
  assert(n >= 16);
  buf[0] = 0;
  switch (op->p4Kind) {
    case OPND_INT32:
      kavrel3_snprintf(n, buf, "%d", op->p4.i);
      return buf;
    case OPND_INT64:
      kavrel3_snprintf(n, buf, "%lld", static_cast<long long>(*op->p4.pI64));
      return buf;
    case OPND_REAL:
      kavrel3_snprintf(n, buf, "%.16g", *op->p4.pReal);
      return buf;
    case OPND_VTAB:
      kavrel3_snprintf(n, buf, "vtab:%p:%p", static_cast<void *>(op->p4.vtab),
                       vtabModuleOf(op->p4.vtab));
      return buf;
    case OPND_MEM: {
      Mem *m = op->p4.mem;
      if (m->flags & VAL_TEXT) {
        if (kavrel3VdbeMemNulTerminate(m) == KAVREL_OK && m->bytes) return m->bytes;
      } else if (m->flags & VAL_INT) {
        kavrel3_snprintf(n, buf, "%lld", static_cast<long long>(m->intValue));
      } else if (m->flags & VAL_REAL) {
        kavrel3_snprintf(n, buf, "%.16g", m->realValue);
      }
      return buf;
    }
    case OPND_KEYINFO:
      displayKeyInfo(op->p4.keyInfo, buf, n);
      return buf;
    case OPND_FUNCDEF:
      kavrel3_snprintf(n, buf, "%s(%d)", op->p4.func->name, op->p4.func->argCount);
      return buf;
    case OPND_VDBEFUNC:
      // A function with auxiliary data lists as its definition: the record
      // itself is no text.
      kavrel3_snprintf(n, buf, "%s(%d)", op->p4.vdbeFunc->func->name,
                       op->p4.vdbeFunc->func->argCount);
      return buf;
    case OPND_COLLSEQ:
      kavrel3_snprintf(n, buf, "collseq(%.20s)", op->p4.coll->name);
      return buf;
    case OPND_DYNAMIC:
    case OPND_STATIC:
    case OPND_MPRINTF:
      return op->p4.z ? op->p4.z : buf;
    default:
      return buf;
  }
}

int kavrel3VdbeList(Vdbe *p) {
  if (p->magic != VDBE_MAGIC_RUN) return KAVREL_MISUSE;
  kavrel3 *db = p->connection;
  assert(p->explain && p->registerCount >= 8);
  releaseCells(&p->registers[1], p->registerCount, true);
  p->resultRow = nullptr;

  int i;
  do {
    i = p->pc++;
  } while (i < p->opCount && p->explain == 2 && p->ops[i].opcode != OP_Explain);
  if (i >= p->opCount) {
    p->resultCode = KAVREL_OK;
    return KAVREL_DONE;
  }
  if (db->interrupted) {
    p->resultCode = KAVREL_INTERRUPT;
    kavrel3SetString(&p->errorMessage, kavrel3ErrStr(KAVREL_INTERRUPT),
                     static_cast<char *>(nullptr));
    return KAVREL_ERROR;
  }

  VdbeOp *op = &p->ops[i];
  Mem *row = &p->registers[1];
  Mem *m = row;
  auto putInt = [](Mem *cell, i64 v) { kavrel3VdbeMemSetInt64(cell, v); };
  // p4 is rendered into the register's own 32-byte buffer, unless it is a
  // text that can be shown in place.
  auto putP4 = [&](Mem *cell) {
    if (kavrel3VdbeMemGrow(cell, 32, 0) != KAVREL_OK) return false;
    const char *z = kavrel3VdbeDisplayP4(op, cell->bytes, 32);
    if (z != cell->bytes) {
      kavrel3VdbeMemSetStr(cell, z, -1, KAVREL_UTF8, KAVREL_STATIC);
    } else {
      cell->length = static_cast<int>(std::strlen(z));
      cell->flags = VAL_TEXT | VAL_TERMINATED;
      cell->encoding = KAVREL_UTF8;
      cell->type = KAVREL_TEXT;
    }
    return true;
  };

  if (p->explain == 1) {
    putInt(m++, i);
    kavrel3VdbeMemSetStr(m++, kavrel3OpcodeName(op->opcode), -1, KAVREL_UTF8, KAVREL_STATIC);
    putInt(m++, op->p1);
    putInt(m++, op->p2);
    putInt(m++, op->p3);
    if (!putP4(m++)) goto no_mem;
    if (kavrel3VdbeMemGrow(m, 4, 0) != KAVREL_OK) goto no_mem;
    kavrel3_snprintf(3, m->bytes, "%.2x", op->p5);
    m->length = 2;
    m->flags = VAL_TEXT | VAL_TERMINATED;
    m->encoding = KAVREL_UTF8;
    m->type = KAVREL_TEXT;
    m++;
    kavrel3VdbeMemSetNull(m);
    m->type = KAVREL_NULL;
    p->resultColumnCount = 8;
  } else {
    putInt(m++, op->p1);
    putInt(m++, op->p2);
    if (!putP4(m)) goto no_mem;
    p->resultColumnCount = 3;
  }
  p->resultRow = row;
  p->resultCode = KAVREL_OK;
  return KAVREL_ROW;

no_mem:
  db->mallocFailed = 1;
  p->resultCode = KAVREL_NOMEM;
  return KAVREL_ERROR;
}

// ---- Ending a run ----------------------------------------------------------------------

int kavrel3VdbeHalt(Vdbe *p) {
  kavrel3 *db = p->connection;
  if (db->mallocFailed) p->resultCode = KAVREL_NOMEM;
  if (p->cursors) closeAllCursors(p);
  if (p->magic != VDBE_MAGIC_RUN) return KAVREL_OK;

  if (p->pc >= 0) {
    kavrel3VdbeEnterBtrees(p);
    const int primary = p->resultCode & 0xff;
    const bool special = primary == KAVREL_NOMEM || primary == KAVREL_INTERRUPT ||
                         primary == KAVREL_IOERR || primary == KAVREL_FULL;
    StmtAction stmtAction = nullptr;
    // A transaction-level rollback here is a choice too: the statement-level
    // branch below must not act, nor count the run's changes as undone.
    bool faultHandled = false;

    if (special && !(p->readOnly && primary == KAVREL_INTERRUPT)) {
      faultHandled = true;
      if (p->resultCode == KAVREL_IOERR_BLOCKED && p->usesStatement) {
        p->resultCode = KAVREL_BUSY;
        stmtAction = kavrel3BtreeRollbackStmt;
      } else if ((primary == KAVREL_NOMEM || primary == KAVREL_FULL) && p->usesStatement) {
        stmtAction = kavrel3BtreeRollbackStmt;
      } else {
        invalidateCursorsOnModifiedBtrees(db);
        kavrel3RollbackAll(db);
        db->autoCommit = 1;
      }
    }

    if (db->autoCommit && db->activeStatementCount == 1) {
      if (p->resultCode == KAVREL_OK || (p->errorAction == OE_Fail && !special)) {
        const int rc = vdbeCommit(db);
        if (rc == KAVREL_BUSY) {
          kavrel3VdbeLeaveBtrees(p);
          return KAVREL_BUSY;
        } else if (rc != KAVREL_OK) {
          p->resultCode = rc;
          kavrel3RollbackAll(db);
        } else {
          schemaCommitInternalChanges(db);
        }
      } else {
        kavrel3RollbackAll(db);
      }
    } else if (!faultHandled) {
      if (p->resultCode == KAVREL_OK || p->errorAction == OE_Fail) {
        if (p->openedStatement) stmtAction = kavrel3BtreeCommitStmt;
      } else if (p->errorAction == OE_Abort) {
        stmtAction = kavrel3BtreeRollbackStmt;
      } else {
        invalidateCursorsOnModifiedBtrees(db);
        kavrel3RollbackAll(db);
        db->autoCommit = 1;
      }
    }

    if (stmtAction) {
      // Every database ends its sub-transaction, even after one failed, so
      // that none is left with a statement journal open.
      for (int i = 0; i < db->dbCount; i++) {
        Btree *bt = db->dbs[i].btree;
        if (!bt) continue;
        const int rc = stmtAction(bt);
        if (rc != KAVREL_OK && (p->resultCode == KAVREL_OK || p->resultCode == KAVREL_CONSTRAINT)) {
          p->resultCode = rc;
          kavrel3_free(p->errorMessage);
          p->errorMessage = nullptr;
        }
      }
    }

    if (p->countChanges) {
      kavrel3VdbeSetChanges(db, stmtAction == kavrel3BtreeRollbackStmt ? 0 : p->changeCount);
      p->changeCount = 0;
    }
    if (p->resultCode != KAVREL_OK && (db->flags & KAVREL_InternChanges)) schemaResetInternal(db);
    kavrel3VdbeLeaveBtrees(p);
    db->activeStatementCount--;
  }

  p->magic = VDBE_MAGIC_HALT;
  if (db->mallocFailed) p->resultCode = KAVREL_NOMEM;
  return KAVREL_OK;
}

void kavrel3VdbeResetStepResult(Vdbe *p) { p->resultCode = KAVREL_OK; }

int kavrel3VdbeReset(Vdbe *p, int freeBuffers) {
  kavrel3 *db = p->connection;
  if (kavrel3VdbeHalt(p) == KAVREL_BUSY) {
    // A reset cannot retry the commit: the run fails and is undone, and the
    // second halt (abort, never a commit) ends it and its active count.
    p->resultCode = KAVREL_BUSY;
    p->errorAction = OE_Abort;
    kavrel3VdbeHalt(p);
  }
  if (p->pc >= 0 || (p->resultCode != KAVREL_OK && p->expired)) {
    if (p->errorMessage) {
      kavrel3Error(db, p->resultCode, "%s", p->errorMessage);
      kavrel3_free(p->errorMessage);
      p->errorMessage = nullptr;
    } else {
      kavrel3Error(db, p->resultCode, nullptr);
    }
  }
  cleanup(p, freeBuffers != 0);
  p->magic = VDBE_MAGIC_INIT;
  p->aborted = 0;
  return p->resultCode & db->errMask;
}

int kavrel3VdbeFinalize(Vdbe *p) {
  int rc = KAVREL_OK;
  if (p->magic == VDBE_MAGIC_RUN || p->magic == VDBE_MAGIC_HALT) {
    rc = kavrel3VdbeReset(p, 1);
  } else if (p->magic != VDBE_MAGIC_INIT) {
    return KAVREL_MISUSE;
  }
  kavrel3VdbeDelete(p);
  return rc;
}

void kavrel3VdbeDelete(Vdbe *p) {
  if (!p) return;
  kavrel3 *db = p->connection;
  cleanup(p, true);
  if (p->prevStatement) {
    p->prevStatement->nextStatement = p->nextStatement;
  } else {
    assert(db->statements == p);
    db->statements = p->nextStatement;
  }
  if (p->nextStatement) p->nextStatement->prevStatement = p->prevStatement;
  for (int i = 0; i < p->opCount; i++) {
    VdbeOp *o = &p->ops[i];
    if (o->p4Kind != OPND_INT32) freeP4(db, o->p4Kind, o->p4.p);
  }
  kavrel3_free(p->ops);
  if (p->variables) releaseCells(p->variables, p->variableCount, true);
  kavrel3_free(p->labels);
  kavrel3_free(p->runtimeBlock);
  if (p->columnNames) {
    releaseCells(p->columnNames, 2 * p->resultColumnCount, true);
    kavrel3_free(p->columnNames);
  }
  kavrel3_free(p->sql);
  p->magic = VDBE_MAGIC_DEAD;
  kavrel3_free(p);
}

void kavrel3VdbeFreeCursor(Vdbe *p, VdbeCursor *c) {
  if (!c) return;
  if (c->btreeCursor) kavrel3BtreeCloseCursor(c->btreeCursor);
  if (c->ephemeralBtree) kavrel3BtreeClose(c->ephemeralBtree);
  if (c->vtabCursor) {
    const u8 saved = p->inVtabCall;
    p->inVtabCall = 1;
    vtabCloseCursor(c->vtabModule, c->vtabCursor);
    p->inVtabCall = saved;
  }
  if (!c->borrowedData) kavrel3_free(c->pseudoData);
  c->btreeCursor = nullptr;
  c->ephemeralBtree = nullptr;
  c->vtabCursor = nullptr;
  c->pseudoData = nullptr;
}

void kavrel3VdbeDeleteAuxData(VdbeFunc *func, int mask) {
  VdbeFunc::AuxData *slots = func->aux;  // auxCount slots
  for (int i = 0; i < func->auxCount; i++) {
    VdbeFunc::AuxData *aux = slots + i;
    if (aux->data && (i > 31 || (static_cast<u32>(mask) & (1u << i)) == 0)) {
      if (aux->destructor) aux->destructor(aux->data);
      aux->data = nullptr;
    }
  }
}

void kavrel3VdbeSetChanges(kavrel3 *db, int n) {
  db->changeCount = n;
  db->totalChangeCount =
      static_cast<int>(static_cast<u32>(db->totalChangeCount) + static_cast<u32>(n));
}

void kavrel3ExpirePreparedStatements(kavrel3 *db) {
  for (Vdbe *p = db->statements; p; p = p->nextStatement) p->expired = 1;
}
