// The interpreter's own records: the program record behind kavrel3_stmt, its
// cursors and the saved contexts of trigger programs. Only vdbe/ includes
// this; the code generator and the statement interface see a Vdbe only
// through the calls of vdbe.h.
#ifndef KAVREL_VDBE_VDBE_INT_H
#define KAVREL_VDBE_VDBE_INT_H

#include "btree/btree.h"
#include "main/conn.h"
#include "vdbe/fifo.h"
#include "vdbe/vdbe.h"

// ---- Cursors and the row-id FIFO ---------------------------------------------------
// One open cursor of a running program (cursors[i]); it lives in the owned
// buffer of register registerCount - i.
struct VdbeCursor {
  BtreeCursor *btreeCursor;
  int databaseIndex;  // -1 for ephemeral, pseudo and virtual-table cursors
  i64 lastRowid;
  i64 nextRowid;
  u8 rowidValid;
  u8 randomRowids;
  u8 nullRow;
  u8 nextRowidValid;
  u8 pseudoTable;
  u8 borrowedData;  // pseudoData belongs to a register
  u8 deferredSeek;
  u8 isTable;
  u8 isIndex;
  u8 spareBump;
  i64 seekTarget;
  Btree *ephemeralBtree;
  int pseudoDataLength;
  char *pseudoData;
  i64 pseudoKey;
  u8 *bumpFlag;
  KeyInfo *keyInfo;
  int fieldCount;
  i64 sequence;
  kavrel3_vtab_cursor *vtabCursor;
  const kavrel3_module *vtabModule;
  int cacheStatus;
  int payloadSize;
  u32 *fieldTypes;
  u32 *fieldOffsets;
  const u8 *rowBytes;
};

// What ContextPush saves for a trigger program.
struct VdbeSavedContext {
  i64 lastRowid;
  int changeCount;
  RowidFifo fifo;
};

static_assert(VDBE_MAX_DATABASES == BTREE_MUTEX_ARRAY_SIZE, "a statement's mutex set holds every database");

// ---- The program record ---------------------------------------------------------
#define VDBE_MAGIC_INIT 0x26BCEAA5u  // being built, or reset
#define VDBE_MAGIC_RUN 0xBDF20DA3u   // ready to run, or running
#define VDBE_MAGIC_HALT 0x519C2973u  // halted
#define VDBE_MAGIC_DEAD 0xB606C3C8u  // deleted: written just before the free

inline constexpr int VDBE_RETURN_STACK = 25;

struct Vdbe {
  kavrel3 *connection;
  Vdbe *prevStatement, *nextStatement;  // all statements of the connection
  int opCount, opCapacity;
  VdbeOp *ops;
  int labelCount, labelCapacity;
  int *labels;        // label i resolves to labels[i]; -1 while unresolved
  Mem **argPointers;  // scratch argument array of function calls
  Mem *columnNames;   // 2 x resultColumnCount: names, then declared types
  int cursorCount;
  VdbeCursor **cursors;
  int variableCount;
  Mem *variables;
  char **variableNames;
  int variableNamesReady;
  u32 magic;
  int registerCount;
  Mem *registers;  // numbered from 1: registers[0] is not a register
  int rowsReturned;
  int cacheGeneration;  // odd; validates cursor header caches
  RowidFifo rowidFifo;
  int contextTop, contextCapacity;
  VdbeSavedContext *contextStack;
  int pc;  // next instruction; -1 before the first step
  int resultCode;
  int errorAction;  // conflict action on error (2 abort when made ready)
  int returnStack[VDBE_RETURN_STACK];
  int returnDepth;
  int resultColumnCount;
  char *errorMessage;  // heap text, or null
  Mem *resultRow;      // first register of the current row, or null
  u8 explain;          // 0 normal, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  u8 countChanges;
  u8 aborted;
  u8 expired;
  u8 minWriteFormat;  // 255 when nothing is opened for writing
  u8 inVtabCall;
  int changeCount;
  i64 startTime;
  u32 btreeMask;
  BtreeMutexArray btreeMutexes; // sharable handles used, in mutex order
  int sqlLength;
  char *sql;
  int openedStatement;
  // Sizing facts found while jumps were resolved (not part of the layout the
  // statement interface reads).
  int maxArgCount;
  u8 usesStatement;         // the program has a Statement instruction
  u8 mayRollbackStatement;  // ... and something that may need its rollback
  u8 readOnly;              // no Transaction instruction with p2 != 0
  u8 jumpsResolved;         // labels patched, sizing facts known
  void *runtimeBlock;       // registers, variables, argument and cursor arrays
};

// Closes one cursor's B-tree cursor, private B-tree, virtual-table cursor and
// pseudo-table data. Its memory belongs to a register and is not freed.
void kavrel3VdbeFreeCursor(Vdbe *p, VdbeCursor *cursor);

#endif
