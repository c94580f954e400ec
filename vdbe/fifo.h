// The row-id FIFO of a running statement: DELETE and UPDATE programs queue the
// row ids they will change before changing them, and trigger programs save
// and restore whole FIFOs. Row ids come back in the order they were pushed.
#ifndef KAVREL_VDBE_FIFO_H
#define KAVREL_VDBE_FIFO_H

#include "util/mem.h"

// A page of the FIFO: `capacity` slots, filled from writeIndex and drained
// from readIndex. Allocated with room for `capacity` row ids.
struct FifoPage {
  int capacity;
  int writeIndex;
  int readIndex;
  FifoPage *next;
  i64 rowids[1];
};
struct RowidFifo {
  int entryCount;
  FifoPage *first;  // read end
  FifoPage *last;   // write end
};

// Makes fifo empty, with no pages. Whatever it held is forgotten, not freed:
// use kavrel3VdbeFifoClear on a FIFO that may hold pages.
void kavrel3VdbeFifoInit(RowidFifo *fifo);
// Appends rowid. KAVREL_OK, or KAVREL_NOMEM when a new page could not be
// allocated; the FIFO is then unchanged.
int kavrel3VdbeFifoPush(RowidFifo *fifo, i64 rowid);
// Takes the oldest row id into *pRowid. KAVREL_OK, or KAVREL_DONE when the
// FIFO is empty (*pRowid untouched). A page is freed as soon as it is drained.
int kavrel3VdbeFifoPop(RowidFifo *fifo, i64 *pRowid);
// Frees every page and leaves the FIFO empty.
void kavrel3VdbeFifoClear(RowidFifo *fifo);

#endif
