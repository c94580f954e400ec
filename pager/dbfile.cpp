// Work on the database file's bytes that a client needs done outside the
// page cache. The B-tree asks for it here so that no layer above the pager
// writes, cuts or syncs the file.
#include "os/os.h"
#include "pager/pager.h"

static_assert(PAGER_LOCK_BYTE == LOCK_PENDING_BYTE, "the lock-byte page is the page of the pending byte");

int kavrel3PagerOnDiskSize(Pager *pPager, kavrel3_int64 *pnByte) {
  kavrel3_file *file = kavrel3PagerFile(pPager);
  *pnByte = -1;
  if (!file->methods) return KAVREL_OK;
  return kavrel3OsFileSize(file, pnByte);
}

int kavrel3PagerCopyResized(Pager *pTo, kavrel3_int64 toPageSize, Pager *pFrom,
                            kavrel3_int64 fromPageSize, Pgno nFromPage, Pgno skipTo, Pgno skipFrom) {
  int rc = kavrel3PagerCommitPhaseOne(pTo, nullptr, 0, 1);
  kavrel3_file *file = kavrel3PagerFile(pTo);
  const i64 want = nFromPage * fromPageSize;
  if (rc == KAVREL_OK && file->methods) {
    kavrel3_int64 size;
    rc = kavrel3OsFileSize(file, &size);
    if (rc == KAVREL_OK && size > want) rc = kavrel3OsTruncate(file, want);
  }
  if (rc == KAVREL_OK && file->methods && fromPageSize < toPageSize && want > (skipTo - 1) * toPageSize) {
    // The target never writes its lock-byte page; source pages that fall
    // into its byte range go straight to the file.
    for (i64 off = (skipTo - 1) * toPageSize; rc == KAVREL_OK && off < skipTo * toPageSize && off < want;
         off += fromPageSize) {
      auto iFrom = static_cast<Pgno>(off / fromPageSize + 1);
      if (iFrom == skipFrom) continue;
      PagerPage *page;
      rc = kavrel3PagerAcquire(pFrom, iFrom, &page, 0);
      if (rc != KAVREL_OK) break;
      rc = kavrel3OsWrite(file, kavrel3PagerGetData(page), static_cast<int>(fromPageSize), off);
      kavrel3PagerUnref(page);
    }
  }
  if (rc == KAVREL_OK && file->methods && !kavrel3PagerNosync(pTo)) rc = kavrel3OsSync(file, KAVREL_SYNC_NORMAL);
  return rc;
}
