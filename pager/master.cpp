// Writing the master journal of a multi-file commit; pager_delmaster in
// pager_journal.cpp reads it back when a child journal that names it is
// played back.
#include "os/os.h"
#include "pager/pager.h"
#include "util/printf.h"

#include <cstring>

// Creates a file under an unused name derived from the main file's, then appends journal names to
// it one after another. PagerMaster carries the open file, its name and the write offset from open
// through append and sync to close, which frees the name and resets the record.
int kavrel3PagerMasterOpen(kavrel3_vfs *vfs, kavrel3 *db, const char *zMainFile, PagerMaster *pMaster) {
  *pMaster = PagerMaster{vfs, nullptr, nullptr, 0};
  char *name = nullptr;
  for (;;) {
    u32 random = 0;
    kavrel3_randomness(static_cast<int>(sizeof random), &random);
    kavrel3_free(name);
    // The mask clears the top bit, so 0xFFFFFFFF gives the suffix -mj7FFFFFFF.
    name = kavrel3MPrintf(db, "%s-mj%08X", zMainFile, random & 0x7fffffffu);
    if (!name) return KAVREL_NOMEM;
    int exists = kavrel3OsAccess(vfs, name, KAVREL_ACCESS_EXISTS);
    if (exists == 0) break;
    if (exists != 1) {
      kavrel3_free(name);
      return KAVREL_IOERR_NOMEM;
    }
  }
  kavrel3_file *file = nullptr;
  int rc = kavrel3OsOpenMalloc(
      vfs, name, &file,
      KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_EXCLUSIVE | KAVREL_OPEN_MASTER_JOURNAL, nullptr);
  // On failure pMaster keeps its null file and name.
  if (rc != KAVREL_OK) {
    kavrel3_free(name);
    return rc;
  }
  pMaster->file = file;
  pMaster->name = name;
  return KAVREL_OK;
}

int kavrel3PagerMasterAppend(PagerMaster *pMaster, const char *zJournal) {
  // The count includes the terminating zero, which separates the names: "a-journal" takes 10
  // bytes.
  int len = static_cast<int>(std::strlen(zJournal)) + 1;
  int rc = kavrel3OsWrite(pMaster->file, zJournal, len, pMaster->offset);
  pMaster->offset += len;
  return rc;
}

int kavrel3PagerMasterSync(PagerMaster *pMaster) {
  if (kavrel3OsDeviceCharacteristics(pMaster->file) & KAVREL_IOCAP_SEQUENTIAL) return KAVREL_OK;
  return kavrel3OsSync(pMaster->file, KAVREL_SYNC_NORMAL);
}

int kavrel3PagerMasterClose(PagerMaster *pMaster, int how) {
  int rc = KAVREL_OK;
  kavrel3OsCloseFree(pMaster->file);
  // A failed delete goes unreported here, unlike on commit; any other value of how leaves the file
  // on disk.
  if (how == PAGER_MASTER_DISCARD) {
    kavrel3OsDelete(pMaster->vfs, pMaster->name, 0);
  } else if (how == PAGER_MASTER_COMMIT) {
    rc = kavrel3OsDelete(pMaster->vfs, pMaster->name, 1);
  }
  kavrel3_free(pMaster->name);
  *pMaster = PagerMaster{pMaster->vfs, nullptr, nullptr, 0};
  return rc;
}
