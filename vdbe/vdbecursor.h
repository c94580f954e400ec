// The interpreter's cursors: where a cursor record lives, the deferred seek by
// rowid, reading one column of the current row through the per-cursor cache
// of the record header, and choosing a new rowid. The instructions of the
// main loop that open, move and change cursors are built on these.
#ifndef KAVREL_VDBE_VDBECURSOR_H
#define KAVREL_VDBE_VDBECURSOR_H

#include "vdbe/vdbe_int.h"

// cacheStatus of a cursor whose header cache must be rebuilt. Generations are
// odd, so a stale cursor never matches one.
inline constexpr int CACHE_STALE = 0;

// The largest rowid.
inline constexpr i64 VDBE_MAX_ROWID = 0x7FFFFFFFFFFFFFFFll;

// Makes cursor slot iCur hold a fresh, zero-filled cursor of database iDb
// (-1 for ephemeral, pseudo and virtual-table cursors), closing whatever the
// slot held. Its header cache has room for hint->p2 fields when hint is a
// SetNumColumns or OpenEphemeral instruction, else for none. With
// withBtreeCursor, btreeCursor points at room for an unopened B-tree cursor.
// The record lives in the owned buffer of register registerCount - iCur,
// which a re-run reuses. Null when out of memory (the connection's
// mallocFailed is set). REQUIRES: 0 <= iCur < cursorCount.
VdbeCursor *kavrel3VdbeAllocateCursor(Vdbe *p, int iCur, const VdbeOp *hint, int iDb,
                                      bool withBtreeCursor);

// Carries out a pending deferred seek: the cursor moves to seekTarget (or to
// the next entry when that rowid is absent), lastRowid becomes seekTarget and
// rowidValid tells whether it was found; the header cache goes stale.
// KAVREL_OK (also when no seek was pending), or the B-tree's error.
int kavrel3VdbeCursorMoveto(VdbeCursor *c);

// The Column instruction: r[op->p3] = field op->p2 of cursor op->p1's current
// row, or op->p4's value cell (OPND_MEM) when the row is shorter, or NULL.
// Text comes back in encoding enc and owned by the register. KAVREL_OK;
// KAVREL_TOOBIG (the row exceeds the length limit); KAVREL_NOMEM;
// KAVREL_CORRUPT (a header that overruns itself or the row); a B-tree error.
// On failure the register is NULL.
int kavrel3VdbeColumn(Vdbe *p, const VdbeOp *op, u8 enc);

// Chooses the rowid for a new row of table cursor c: one past the largest
// (from the cached nextRowid when valid), at least one past *autoincMax when
// autoincMax is given (which is then set to the choice), or at random once
// the largest rowid is taken. KAVREL_OK with *pRowid set; KAVREL_CORRUPT (not
// a table); KAVREL_FULL (no rowid left); a B-tree error. A cursor without a
// B-tree cursor (an empty file) gives rowid 0.
int kavrel3VdbeNewRowid(Vdbe *p, VdbeCursor *c, Mem *autoincMax, i64 *pRowid);

#endif
