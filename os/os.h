// The engine's only road to the operating system: thin wrappers over the
// slots of kavrel3_vfs and kavrel3_io_methods, the lock regions of a database
// file, and the built-in POSIX implementation ("unix").
#ifndef KAVREL_OS_OS_H
#define KAVREL_OS_OS_H

#include "kavrel3.h"
#include "util/mem.h"

// ---- Lock regions of a database file ----------------------------------------
// Part of the file format: every implementation that must interoperate locks
// exactly these bytes, and the pager never stores data in the page holding
// them.
inline constexpr kavrel3_int64 LOCK_PENDING_BYTE = 0x40000000;   // 1073741824
inline constexpr kavrel3_int64 LOCK_RESERVED_BYTE = LOCK_PENDING_BYTE + 1;
inline constexpr kavrel3_int64 LOCK_SHARED_FIRST = LOCK_PENDING_BYTE + 2;
inline constexpr int LOCK_SHARED_SIZE = 510;

// Sector size assumed when an implementation leaves the slot empty.
inline constexpr int KAVREL_DEFAULT_SECTOR_SIZE = 512;

// ---- Open-file wrappers -------------------------------------------------------
// Each forwards one call to the file's methods. REQUIRES: the file is open
// (its methods pointer is not null), except for kavrel3OsClose.

// Closes the file when it is open and clears its methods pointer; KAVREL_OK
// and nothing else when it is not open. Returns the Close slot's code.
int kavrel3OsClose(kavrel3_file *id);

// Reads amt bytes at offset into buf. KAVREL_OK; KAVREL_IOERR_SHORT_READ when
// the file ended first (the rest of buf is zero-filled, callers rely on it);
// KAVREL_IOERR_READ on failure.
int kavrel3OsRead(kavrel3_file *id, void *buf, int amt, kavrel3_int64 offset);

// Writes amt bytes at offset. KAVREL_OK, or KAVREL_FULL when not every byte
// could be written.
int kavrel3OsWrite(kavrel3_file *id, const void *buf, int amt, kavrel3_int64 offset);

// Sets the file size to size bytes. KAVREL_OK or KAVREL_IOERR_TRUNCATE.
int kavrel3OsTruncate(kavrel3_file *id, kavrel3_int64 size);

// Makes everything written so far durable. flags: KAVREL_SYNC_NORMAL or
// KAVREL_SYNC_FULL, optionally with KAVREL_SYNC_DATAONLY. KAVREL_OK, or
// KAVREL_IOERR when the flush fails (KAVREL_IOERR_DIR_FSYNC when only the
// directory of a newly created file could not be synced).
int kavrel3OsSync(kavrel3_file *id, int flags);

// *pSize = the file's size in bytes. KAVREL_OK or KAVREL_IOERR_FSTAT (then
// *pSize is 0).
int kavrel3OsFileSize(kavrel3_file *id, kavrel3_int64 *pSize);

// Raises the lock to lockType (SHARED from NONE, RESERVED from SHARED,
// EXCLUSIVE from SHARED/RESERVED/PENDING; never PENDING). KAVREL_OK, or
// KAVREL_BUSY with the level reached so far kept in force (a failed EXCLUSIVE
// leaves PENDING). Never waits for another handle.
int kavrel3OsLock(kavrel3_file *id, int lockType);

// Drops the lock to KAVREL_LOCK_SHARED or KAVREL_LOCK_NONE. KAVREL_OK, or
// KAVREL_IOERR_UNLOCK when the read lock could not be re-taken on the way
// from EXCLUSIVE down to SHARED.
int kavrel3OsUnlock(kavrel3_file *id, int lockType);

// 1 when some handle (this one included) holds RESERVED or above, else 0.
int kavrel3OsCheckReservedLock(kavrel3_file *id);

// KAVREL_FCNTL_LOCKSTATE stores the handle's lock level into *(int *)pArg.
// KAVREL_OK, or KAVREL_ERROR for an unknown operation.
int kavrel3OsFileControl(kavrel3_file *id, int op, void *pArg);

// Sector size in bytes; 512 when the slot is null.
int kavrel3OsSectorSize(kavrel3_file *id);

// Bit set of KAVREL_IOCAP_* flags.
int kavrel3OsDeviceCharacteristics(kavrel3_file *id);

// ---- Implementation wrappers ------------------------------------------------

// Opens zPath into pFile, which must provide pVfs->fileRecordSize bytes.
// On success pFile->methods is set and *pOutFlags (when not null) receives
// KAVREL_OPEN_READWRITE or KAVREL_OPEN_READONLY, the access obtained. On
// failure pFile->methods is null; KAVREL_CANTOPEN or KAVREL_NOMEM.
int kavrel3OsOpen(kavrel3_vfs *pVfs, const char *zPath, kavrel3_file *pFile, int flags, int *pOutFlags);

// Deletes zPath (a missing file counts as deleted). dirSync non-zero: also
// make the removal durable by syncing the directory. KAVREL_OK,
// KAVREL_IOERR_DELETE, or KAVREL_IOERR_DIR_FSYNC.
int kavrel3OsDelete(kavrel3_vfs *pVfs, const char *zPath, int dirSync);

// 1 when the check (KAVREL_ACCESS_EXISTS, _READWRITE, _READ) passes, 0 when
// not. Any other value means out of memory.
int kavrel3OsAccess(kavrel3_vfs *pVfs, const char *zPath, int flags);

// Writes a fresh temporary path (directory, "/", "lervak_" and 20 letters or
// digits, zero-terminated) into zBufOut of nBufOut bytes. KAVREL_OK;
// KAVREL_CANTOPEN when the buffer is too small even for a truncated name.
int kavrel3OsGetTempname(kavrel3_vfs *pVfs, int nBufOut, char *zBufOut);

// Writes the absolute, normalised form of zPath into zPathOut (nPathOut
// bytes, at most pVfs->maxPathname + 1 are used; longer results are cut).
// KAVREL_OK, KAVREL_NOMEM, or KAVREL_CANTOPEN when the current directory
// cannot be read.
int kavrel3OsFullPathname(kavrel3_vfs *pVfs, const char *zPath, int nPathOut, char *zPathOut);

// Dynamic libraries. DlOpen returns a handle or null; DlError writes the
// system's text for the last failure (zero-terminated, at most nByte bytes);
// DlSym returns the address of zSymbol or null.
void *kavrel3OsDlOpen(kavrel3_vfs *pVfs, const char *zPath);
void kavrel3OsDlError(kavrel3_vfs *pVfs, int nByte, char *zBufOut);
void *kavrel3OsDlSym(kavrel3_vfs *pVfs, void *pHandle, const char *zSymbol);
void kavrel3OsDlClose(kavrel3_vfs *pVfs, void *pHandle);

// Fills up to nByte bytes of zBufOut with entropy; returns the number filled.
int kavrel3OsRandomness(kavrel3_vfs *pVfs, int nByte, char *zBufOut);

// Sleeps at least nMicro microseconds, rounded up to whole milliseconds;
// returns the microseconds slept (Sleep(1) returns 1000).
int kavrel3OsSleep(kavrel3_vfs *pVfs, int nMicro);

// *pTime = now as a Julian day number (UTC). KAVREL_OK or KAVREL_ERROR.
int kavrel3OsCurrentTime(kavrel3_vfs *pVfs, double *pTime);

// Allocates pVfs->fileRecordSize bytes with kavrel3_malloc and opens zPath
// into them. On success *ppFile is the open record, owned by the caller and
// released with kavrel3OsCloseFree. On failure *ppFile is null and the result
// is KAVREL_NOMEM or the open's code.
int kavrel3OsOpenMalloc(kavrel3_vfs *pVfs, const char *zPath, kavrel3_file **ppFile, int flags,
                        int *pOutFlags);

// Closes pFile (from kavrel3OsOpenMalloc) and frees the record; returns the
// close result. The record is freed whatever the result.
int kavrel3OsCloseFree(kavrel3_file *pFile);

// The built-in implementation, registered under the name "unix". Never null;
// the record lives for the whole process.
kavrel3_vfs *kavrel3OsDefaultVfs(void);

#endif
