// The row-id FIFO: a linked list of pages of 64-bit row ids. A new page is as
// large as the FIFO is long (capped), so n pushes cost O(log n) allocations.
#include "vdbe/fifo.h"

#include <cassert>
#include <cstddef>

namespace {

// The first page of a FIFO; later pages take the FIFO's length.
constexpr int kFirstPageSlots = 14;
// Keeps one page below 256 KiB however long the FIFO grows.
constexpr int kMaxPageSlots = 32766;

FifoPage *allocateFifoPage(int capacity) {
  assert(capacity > 0);
  if (capacity > kMaxPageSlots) capacity = kMaxPageSlots;
  const size_t bytes = offsetof(FifoPage, rowids) + sizeof(i64) * static_cast<size_t>(capacity);
  auto *page = static_cast<FifoPage *>(kavrel3_malloc(static_cast<int>(bytes)));
  if (!page) return nullptr;
  page->capacity = capacity;
  page->writeIndex = 0;
  page->readIndex = 0;
  page->next = nullptr;
  return page;
}

}  // namespace

void kavrel3VdbeFifoInit(RowidFifo *fifo) {
  fifo->entryCount = 0;
  fifo->first = nullptr;
  fifo->last = nullptr;
}

int kavrel3VdbeFifoPush(RowidFifo *fifo, i64 rowid) {
  FifoPage *page = fifo->last;
  if (!page) {
    assert(fifo->first == nullptr && fifo->entryCount == 0);
    page = allocateFifoPage(kFirstPageSlots);
    if (!page) return KAVREL_NOMEM;
    fifo->first = fifo->last = page;
  } else if (page->writeIndex >= page->capacity) {
    // A full write page is never fully drained (a drained page is freed), so
    // the FIFO holds at least one entry here.
    assert(fifo->entryCount > 0);
    FifoPage *fresh = allocateFifoPage(fifo->entryCount);
    if (!fresh) return KAVREL_NOMEM;
    page->next = fresh;
    fifo->last = page = fresh;
  }
  page->rowids[page->writeIndex++] = rowid;
  fifo->entryCount++;
  return KAVREL_OK;
}

int kavrel3VdbeFifoPop(RowidFifo *fifo, i64 *pRowid) {
  FifoPage *page = fifo->first;
  if (!page) return KAVREL_DONE;
  assert(page->readIndex < page->writeIndex && fifo->entryCount > 0);
  *pRowid = page->rowids[page->readIndex++];
  fifo->entryCount--;
  if (page->readIndex >= page->writeIndex) {
    fifo->first = page->next;
    kavrel3_free(page);
    if (!fifo->first) {
      assert(fifo->entryCount == 0);
      fifo->last = nullptr;
    }
  }
  return KAVREL_OK;
}

void kavrel3VdbeFifoClear(RowidFifo *fifo) {
  FifoPage *page = fifo->first;
  while (page) {
    FifoPage *next = page->next;
    kavrel3_free(page);
    page = next;
  }
  kavrel3VdbeFifoInit(fifo);
}
