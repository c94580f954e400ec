// The registry of OS-interface implementations and the wrappers through which
// the rest of the engine reaches them. Each wrapper forwards one call and adds
// at most a default.
#include "os/os.h"

#include <cassert>

// Directory for temporary files; null means the environment's default. Set by
// PRAGMA temp_store_directory with memory from kavrel3_malloc.
char *kavrel3_temp_directory = nullptr;

// ---- Open-file wrappers -------------------------------------------------------

int kavrel3OsClose(kavrel3_file *id) {
  int rc = KAVREL_OK;
  // A null methods pointer marks a file that is not open, so closing twice returns KAVREL_OK
  // without reaching the implementation again.
  if (id->methods) {
    rc = id->methods->xClose(id);
    // Cleared even when xClose reports an error: the file counts as closed and the call cannot be
    // repeated.
    id->methods = nullptr;
  }
  return rc;
}

int kavrel3OsRead(kavrel3_file *id, void *buf, int amt, kavrel3_int64 offset) {
  // Checked in debug builds only; with NDEBUG a file that is not open leads to a null dereference
  // on the next line. The same holds for the wrappers below.
  assert(id->methods);
  return id->methods->xRead(id, buf, amt, offset);
}

int kavrel3OsWrite(kavrel3_file *id, const void *buf, int amt, kavrel3_int64 offset) {
  assert(id->methods);
  return id->methods->xWrite(id, buf, amt, offset);
}

int kavrel3OsTruncate(kavrel3_file *id, kavrel3_int64 size) {
  assert(id->methods);
  return id->methods->xTruncate(id, size);
}

int kavrel3OsSync(kavrel3_file *id, int flags) {
  assert(id->methods);
  return id->methods->xSync(id, flags);
}

int kavrel3OsFileSize(kavrel3_file *id, kavrel3_int64 *pSize) {
  assert(id->methods);
  return id->methods->xFileSize(id, pSize);
}

int kavrel3OsLock(kavrel3_file *id, int lockType) {
  assert(id->methods);
  return id->methods->xLock(id, lockType);
}

int kavrel3OsUnlock(kavrel3_file *id, int lockType) {
  assert(id->methods);
  return id->methods->xUnlock(id, lockType);
}

int kavrel3OsCheckReservedLock(kavrel3_file *id) {
  assert(id->methods);
  return id->methods->xCheckReservedLock(id);
}

int kavrel3OsFileControl(kavrel3_file *id, int op, void *pArg) {
  assert(id->methods);
  return id->methods->xFileControl(id, op, pArg);
}

int kavrel3OsSectorSize(kavrel3_file *id) {
  assert(id->methods);
  auto xSectorSize = id->methods->xSectorSize;
  // The one file slot that may be left null; the other wrappers call theirs without a test.
  return xSectorSize ? xSectorSize(id) : KAVREL_DEFAULT_SECTOR_SIZE;
}

int kavrel3OsDeviceCharacteristics(kavrel3_file *id) {
  assert(id->methods);
  return id->methods->xDeviceCharacteristics(id);
}

// ---- Implementation wrappers ------------------------------------------------

int kavrel3OsOpen(kavrel3_vfs *pVfs, const char *zPath, kavrel3_file *pFile, int flags, int *pOutFlags) {
  return pVfs->xOpen(pVfs, zPath, pFile, flags, pOutFlags);
}

int kavrel3OsDelete(kavrel3_vfs *pVfs, const char *zPath, int dirSync) {
  return pVfs->xDelete(pVfs, zPath, dirSync);
}

int kavrel3OsAccess(kavrel3_vfs *pVfs, const char *zPath, int flags) {
  return pVfs->xAccess(pVfs, zPath, flags);
}

int kavrel3OsGetTempname(kavrel3_vfs *pVfs, int nBufOut, char *zBufOut) {
  return pVfs->xGetTempname(pVfs, nBufOut, zBufOut);
}

int kavrel3OsFullPathname(kavrel3_vfs *pVfs, const char *zPath, int nPathOut, char *zPathOut) {
  return pVfs->xFullPathname(pVfs, zPath, nPathOut, zPathOut);
}

void *kavrel3OsDlOpen(kavrel3_vfs *pVfs, const char *zPath) { return pVfs->xDlOpen(pVfs, zPath); }

void kavrel3OsDlError(kavrel3_vfs *pVfs, int nByte, char *zBufOut) { pVfs->xDlError(pVfs, nByte, zBufOut); }

void *kavrel3OsDlSym(kavrel3_vfs *pVfs, void *pHandle, const char *zSymbol) {
  return pVfs->xDlSym(pVfs, pHandle, zSymbol);
}

void kavrel3OsDlClose(kavrel3_vfs *pVfs, void *pHandle) { pVfs->xDlClose(pVfs, pHandle); }

int kavrel3OsRandomness(kavrel3_vfs *pVfs, int nByte, char *zBufOut) {
  return pVfs->xRandomness(pVfs, nByte, zBufOut);
}

int kavrel3OsSleep(kavrel3_vfs *pVfs, int nMicro) { return pVfs->xSleep(pVfs, nMicro); }

int kavrel3OsCurrentTime(kavrel3_vfs *pVfs, double *pTime) { return pVfs->xCurrentTime(pVfs, pTime); }

int kavrel3OsOpenMalloc(kavrel3_vfs *pVfs, const char *zPath, kavrel3_file **ppFile, int flags,
                        int *pOutFlags) {
  *ppFile = nullptr;
  auto *pFile = static_cast<kavrel3_file *>(kavrel3MallocZero(pVfs->fileRecordSize));
  if (!pFile) return KAVREL_NOMEM;
  int rc = kavrel3OsOpen(pVfs, zPath, pFile, flags, pOutFlags);
  if (rc != KAVREL_OK) {
    // Only the memory is released: a failed open leaves no open file behind, so there is nothing
    // to close.
    kavrel3_free(pFile);
  } else {
    *ppFile = pFile;
  }
  return rc;
}

int kavrel3OsCloseFree(kavrel3_file *pFile) {
  assert(pFile);
  // The close has to come first, since it reads the record that is freed next.
  int rc = kavrel3OsClose(pFile);
  kavrel3_free(pFile);
  return rc;
}

// ---- Registry -----------------------------------------------------------------
namespace {

// The head of the list is the default implementation, the one a lookup without a name returns.
kavrel3_vfs *vfsList = nullptr;
// A separate flag, because an empty list can also mean that everything was unregistered; the
// built-in implementation must not return in that case.
bool vfsListInitialised = false;

kavrel3_mutex *masterMutex() { return kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MASTER); }

// Removes pVfs from the list if it is there. REQUIRES: master mutex held.
void vfsUnlink(kavrel3_vfs *pVfs) {
  if (!pVfs) return;
  // The head has no predecessor to relink, so the list start moves instead. Removing the default
  // this way makes the next entry the default.
  if (vfsList == pVfs) {
    vfsList = pVfs->next;
  } else {
    for (kavrel3_vfs *p = vfsList; p; p = p->next) {
      if (p->next == pVfs) {
        p->next = pVfs->next;
        break;
      }
    }
  }
}

// REQUIRES: master mutex held.
kavrel3_vfs *vfsFindLocked(const char *zVfsName) {
  if (!vfsListInitialised) {
    vfsList = kavrel3OsDefaultVfs();
    vfsList->next = nullptr;
    vfsListInitialised = true;
  }
  if (!zVfsName) return vfsList;
  for (kavrel3_vfs *p = vfsList; p; p = p->next) {
    const char *a = p->name, *b = zVfsName;
    while (*a && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of a. The names match only if both have
    // reached their terminator: "unix" against "unix2" stops at the terminator and '2', which
    // differ.
    if (*a == *b) return p;
  }
  return nullptr;
}

}  // namespace

kavrel3_vfs *kavrel3_vfs_find(const char *zVfsName) {
  // The mutex covers the search only. The caller gets the registered record itself, so that record
  // must outlive its use.
  MutexGuard guard(masterMutex());
  return vfsFindLocked(zVfsName);
}

// Links the caller's record into the list without copying it, so it must stay alive until it is
// unregistered.
int kavrel3_vfs_register(kavrel3_vfs *pVfs, int makeDflt) {
  if (!pVfs) return KAVREL_MISUSE;
  MutexGuard guard(masterMutex());
  // Called for its side effect: the built-in implementation has to be in the list first. Otherwise
  // the first lookup would overwrite the head and lose this entry.
  vfsFindLocked(nullptr);
  // Registering a record again moves it; linking it twice would corrupt the list.
  vfsUnlink(pVfs);
  // An empty list makes the newcomer the default even when makeDflt is 0, as when the sole entry
  // is registered again.
  if (makeDflt || vfsList == nullptr) {
    pVfs->next = vfsList;
    vfsList = pVfs;
  } else {
    // Placed right behind the head, so the default stays the same.
    pVfs->next = vfsList->next;
    vfsList->next = pVfs;
  }
  return KAVREL_OK;
}

int kavrel3_vfs_unregister(kavrel3_vfs *pVfs) {
  MutexGuard guard(masterMutex());
  // A null record or one that is not in the list changes nothing, and the result is still
  // KAVREL_OK.
  vfsUnlink(pVfs);
  return KAVREL_OK;
}
