// The pager: the page cache of one database file, its lock protocol, the
// rollback and statement journals, atomic commit and crash recovery. The
// B-tree layer is its only client; it sees pages, never the file.
#ifndef KAVREL_PAGER_PAGER_H
#define KAVREL_PAGER_PAGER_H

#include "util/mem.h"

using Pgno = u32;

struct Pager;   // one per open database file; private to pager/ (pager_int.h)
struct Bitvec;  // set of page numbers 1..N; private to bitvec.cpp

// What the pager does while a lock it needs is held by someone else: the
// connection supplies the callback, the pager invokes it between attempts.
struct BusyHandler {
  int (*callback)(void *, int);  // returns non-zero to retry
  void *arg;
  int retries;  // times called for the current lock; -1 after the callback declined
};

// Calls the busy callback once; 0 means give up. See BusyHandler.
int kavrel3InvokeBusyHandler(BusyHandler *p);

// Offset of the file's lock bytes (the OS layer's pending byte): the page
// holding it is never used for data, whatever the page size.
inline constexpr kavrel3_int64 PAGER_LOCK_BYTE = 0x40000000;

// Pager lock states (Pager::lockState): equal to the OS lock level held on
// the database file. 3 is not a pager state (PENDING is transient).
#define PAGER_STATE_UNLOCKED 0
#define PAGER_STATE_SHARED 1
#define PAGER_STATE_RESERVED 2
#define PAGER_STATE_EXCLUSIVE 4
#define PAGER_STATE_SYNCED 5

// Flags of kavrel3PagerOpen.
#define PAGER_FLAG_NO_JOURNAL 1    // never use a rollback journal
#define PAGER_FLAG_NO_READ_LOCK 2  // a read-only connection takes no read lock

// Locking modes of kavrel3PagerLockingMode.
#define PAGER_LOCKINGMODE_QUERY (-1)
#define PAGER_LOCKINGMODE_NORMAL 0
#define PAGER_LOCKINGMODE_EXCLUSIVE 1

// Sizes and limits the B-tree layer also relies on.
#define PAGER_DEFAULT_PAGE_SIZE 1024
#define PAGER_MAX_DEFAULT_PAGE_SIZE 8192
#define PAGER_MAX_PAGE_SIZE 32768
#define PAGER_DEFAULT_CACHE_LIMIT 100
#define PAGER_MIN_CACHE_LIMIT 10
#define PAGER_DEFAULT_MAX_PAGE_NUMBER 1073741823u

// One cached page. Clients read `pageNumber`, and reach the content and the
// client area only through kavrel3PagerGetData / kavrel3PagerGetExtra; every
// other field belongs to the pager. The client area (extraSize bytes, zeroed
// whenever the record gets a new page number) follows the record.
struct PagerPage {
  Pager *pager;
  Pgno pageNumber;  // 0 while the record is not in the hash
  PagerPage *hashNext, *hashPrev;
  PagerPage *lruNext, *lruPrev;
  PagerPage *allNext;
  u8 isJournaled;       // pre-transaction content is safe (or needs no saving)
  u8 isDirty;           // content differs from the file
  u8 needsJournalSync;  // the journal must be synced before this page is written
  u8 mustRollback;      // the do-not-rollback optimisation may not apply
  u8 contentPending;    // handed out zero-filled; read before the first write
  i16 refCount;
  PagerPage *dirtyNext, *dirtyPrev;
  void *data;  // pageBytes bytes, a separate allocation
};

// Release and reload callbacks: (page, page size).
using PagerPageCallback = void (*)(PagerPage *, int);

// ---- Opening and configuration --------------------------------------------

// Opens a pager on zFilename. Null or "" gives a temporary file (created on
// the first write, deleted on close); ":memory:" gives an in-memory database
// with no file. nExtra is the client area per page; flags are PAGER_FLAG_*;
// vfsFlags are the KAVREL_OPEN_* flags for the database file.
// Results: KAVREL_OK (*ppPager owned by the caller, freed by
// kavrel3PagerClose), KAVREL_NOMEM, KAVREL_CANTOPEN (path too long or open
// failed) or the open's error; on failure *ppPager is null.
int kavrel3PagerOpen(kavrel3_vfs *vfs, Pager **ppPager, const char *zFilename, int nExtra,
                     int flags, int vfsFlags);

// Rolls back any write transaction, unlocks, closes every file and frees the
// pager and all its pages. Always KAVREL_OK. REQUIRES: no page is in use by
// the caller any more (references are discarded).
int kavrel3PagerClose(Pager *pPager);

// The record is owned by the caller and must outlive the pager (the B-tree
// keeps it in its shared record). Null means: never retry.
void kavrel3PagerSetBusyhandler(Pager *pPager, BusyHandler *pBusy);
// Called when a page's reference count drops to zero.
void kavrel3PagerSetDestructor(Pager *pPager, PagerPageCallback xRelease);
// Called after rollback replaced the content of a cached page.
void kavrel3PagerSetReiniter(Pager *pPager, PagerPageCallback xReload);
// Pages held before recycling starts; values <= 10 mean 10.
void kavrel3PagerSetCachesize(Pager *pPager, int n);
// Changes the page size when *pPageSize is non-zero, differs from the
// current one, the pager is file-backed and no page is referenced (the cache
// is discarded). *pPageSize receives the size in force. KAVREL_NOMEM leaves
// everything unchanged.
int kavrel3PagerSetPagesize(Pager *pPager, u16 *pPageSize);
// n > 0 sets the largest page number that may be created; never below the
// current page count. Returns the limit in force.
int kavrel3PagerMaxPageCount(Pager *pPager, int n);
// PAGER_LOCKINGMODE_*: QUERY reads, NORMAL/EXCLUSIVE set (a temporary pager
// stays exclusive). Returns the mode in force.
int kavrel3PagerLockingMode(Pager *pPager, int mode);
// level 1 off, 2 normal, 3 full; fullFsync selects KAVREL_SYNC_FULL.
void kavrel3PagerSetSafetyLevel(Pager *pPager, int level, int fullFsync);

// Accessors. Texts are owned by the pager and live as long as it does.
int kavrel3PagerIsreadonly(Pager *pPager);
int kavrel3PagerRefcount(Pager *pPager);          // pages with references
const char *kavrel3PagerFilename(Pager *pPager);  // "" for in-memory
const char *kavrel3PagerDirname(Pager *pPager);
const char *kavrel3PagerJournalname(Pager *pPager);
kavrel3_vfs *kavrel3PagerVfs(Pager *pPager);
kavrel3_file *kavrel3PagerFile(Pager *pPager);  // methods null until open
int kavrel3PagerNosync(Pager *pPager);
// pageBytes bytes of scratch space owned by the pager; the B-tree may use it
// between pager calls (the pager itself uses it only during playback and
// while reading master-journal names). Replaced by a page-size change.
void *kavrel3PagerTempSpace(Pager *pPager);
// Current PAGER_STATE_*.
int kavrel3PagerLockstate(Pager *pPager);
// True when the page may be changed now (kavrel3PagerWrite succeeded on it
// in this transaction).
int kavrel3PagerIswriteable(PagerPage *pPg);
Pgno kavrel3PagerPagenumber(PagerPage *pPg);

// ---- Reading --------------------------------------------------------------

// Zero-fills pDest, then reads the first N bytes of the file if it is open.
// A short or empty file is not an error. No lock is needed.
int kavrel3PagerReadFileheader(Pager *pPager, int N, unsigned char *pDest);
// Pages in the database as the pager sees it; -1 on an error state or when
// the size cannot be read (the error is then recorded).
int kavrel3PagerPagecount(Pager *pPager);
// Returns page pgno with one added reference in *ppPage (null on failure),
// taking the shared lock and recovering a hot journal first if needed.
// noContent: the caller will overwrite the whole page, so its old content
// need not be read. Results: KAVREL_OK; KAVREL_CORRUPT (page 0, > 2^31-1, or
// the lock-byte page); KAVREL_FULL (beyond the page limit); KAVREL_NOMEM;
// KAVREL_BUSY; I/O errors (which become sticky).
int kavrel3PagerAcquire(Pager *pPager, Pgno pgno, PagerPage **ppPage, int noContent);
// The cached page with an added reference, or null when not cached, when no
// lock is held, or in an error state other than KAVREL_FULL. Never reads.
PagerPage *kavrel3PagerLookup(Pager *pPager, Pgno pgno);
int kavrel3PagerRef(PagerPage *pPg);
// Drops a reference; when the last reference of the pager goes, its lock is
// released (not in exclusive locking mode). Always KAVREL_OK.
int kavrel3PagerUnref(PagerPage *pPg);
void *kavrel3PagerGetData(PagerPage *pPg);
void *kavrel3PagerGetExtra(PagerPage *pPg);

// ---- Write transactions ---------------------------------------------------

// Starts a write transaction (RESERVED, journal opened). pPg is any
// referenced page (the shared lock is held). exFlag: take EXCLUSIVE at once,
// waiting through the busy handler. KAVREL_BUSY when another writer holds
// RESERVED (no busy handler is run for that).
int kavrel3PagerBegin(PagerPage *pPg, int exFlag);
// Makes a page writable, journaling its old content first when needed.
// Must precede every change to page content. KAVREL_PERM on a read-only
// file; the sticky error if one is recorded; I/O errors; KAVREL_NOMEM.
int kavrel3PagerWrite(PagerPage *pPg);
// The page's old content need not be journaled (a free page about to be
// reused); its content will not be read either.
void kavrel3PagerDontRollback(PagerPage *pPg);
// The page became free: its content need not be written.
void kavrel3PagerDontWrite(PagerPage *pPg);
// Shrinks the database to nPage pages: syncs the journal, waits for
// EXCLUSIVE and cuts the file. It does not journal the pages it cuts:
// REQUIRES that they are journaled already, which commit phase one (given
// the page count) guarantees.
int kavrel3PagerTruncate(Pager *pPager, Pgno nPage);
// Gives a referenced page the number pgno (auto-vacuum). Any cached page
// with that number is discarded.
int kavrel3PagerMovepage(Pager *pPager, PagerPage *pPg, Pgno pgno);
// Commit phase one: change counter, optional truncation to nTrunc pages
// (0 = none), master-journal record (zMaster may be null), journal sync,
// database writes and (unless noSync) database sync. KAVREL_BUSY when
// EXCLUSIVE could not be had. May be repeated after an error.
int kavrel3PagerCommitPhaseOne(Pager *pPager, const char *zMaster, Pgno nTrunc, int noSync);
// Commit phase two: deletes (or truncates) the journal, the commit point,
// and drops to SHARED. KAVREL_ERROR when no write transaction is open.
int kavrel3PagerCommitPhaseTwo(Pager *pPager);
// Undoes the write transaction. Returns the sticky error if one is recorded.
int kavrel3PagerRollback(Pager *pPager);
// Statement sub-transactions inside a write transaction.
int kavrel3PagerStmtBegin(Pager *pPager);
int kavrel3PagerStmtCommit(Pager *pPager);
int kavrel3PagerStmtRollback(Pager *pPager);
// Syncs the database file with the pager's sync mode.
int kavrel3PagerSync(Pager *pPager);
// ---- The database file itself, on a client's behalf (dbfile.cpp) ----
// Only these calls and the pager's own touch the bytes of the file.

// Size of the database file on disk in *pnByte; -1 while no file is open.
int kavrel3PagerOnDiskSize(Pager *pPager, kavrel3_int64 *pnByte);
// Ends a copy of pFrom's nFromPage pages (fromPageSize bytes each) into pTo
// whose pages are toPageSize bytes, after pTo's pages were rewritten through
// the cache: runs phase one of pTo's commit without the database sync (the
// journal now holds the old content), cuts the file to the source's size,
// writes the source bytes that fall into pTo's page skipTo (its lock-byte
// page, which the cache never writes; skipFrom is the source's) straight to
// the file and syncs it unless syncs are off. REQUIRES: a write transaction
// on both, page sizes differ.
int kavrel3PagerCopyResized(Pager *pTo, kavrel3_int64 toPageSize, Pager *pFrom,
                            kavrel3_int64 fromPageSize, Pgno nFromPage, Pgno skipTo, Pgno skipFrom);

// ---- Master journal (writer in master.cpp; read back by the playback) ----
// The file that names every child journal of one multi-file commit: its
// name, then the names of the child journals, each ended by a zero byte.
struct PagerMaster {
  kavrel3_vfs *vfs;
  kavrel3_file *file;
  char *name;  // "<main file>-mj" + 8 hex digits
  kavrel3_int64 offset;
};

// How kavrel3PagerMasterClose leaves the file.
#define PAGER_MASTER_KEEP 0     // a child journal may already name it
#define PAGER_MASTER_DISCARD 1  // deleted: the commit never started
#define PAGER_MASTER_COMMIT 2   // deleted and the directory synced: the commit point

// Picks a name "<zMainFile>-mj%08X" not in use and creates the file
// exclusively. Results: KAVREL_OK; KAVREL_NOMEM (db->mallocFailed set);
// KAVREL_IOERR_NOMEM when the name check fails; errors of the open. On
// failure *pMaster holds nothing to close.
int kavrel3PagerMasterOpen(kavrel3_vfs *vfs, kavrel3 *db, const char *zMainFile, PagerMaster *pMaster);
// Appends one child journal's name with its terminator.
int kavrel3PagerMasterAppend(PagerMaster *pMaster, const char *zJournal);
// Syncs the file unless the device writes sequentially.
int kavrel3PagerMasterSync(PagerMaster *pMaster);
// Closes the file and frees the name; answers the deletion's result for
// PAGER_MASTER_COMMIT, else KAVREL_OK.
int kavrel3PagerMasterClose(PagerMaster *pMaster, int how);

// Opens the temporary file of pFile under zFilename (read-write, create,
// exclusive, delete-on-close, plus vfsFlags). Used for temporary databases
// and by the VACUUM / ephemeral-table code.
int kavrel3PagerOpentemp(kavrel3_vfs *vfs, kavrel3_file *pFile, const char *zFilename,
                         int vfsFlags);

// ---- Bit vectors ----------------------------------------------------------

// A zeroed set for values 1..iSize; null when out of memory. Owned by the
// caller (kavrel3BitvecDestroy).
Bitvec *kavrel3BitvecCreate(u32 iSize);
// 1 when i is in the set; 0 for a null set, i == 0 or i > size.
int kavrel3BitvecTest(Bitvec *p, u32 i);
// Adds i (1 <= i <= size). KAVREL_NOMEM only when a child node cannot be
// made; the set is then unchanged.
int kavrel3BitvecSet(Bitvec *p, u32 i);
// Removes i. Never fails (a hash node rebuilds in place).
void kavrel3BitvecClear(Bitvec *p, u32 i);
// Frees the set and its children; null is allowed.
void kavrel3BitvecDestroy(Bitvec *p);
// Self check behind kavrel3_test_control(KAVREL_TESTCTRL_BITVEC_TEST, size,
// program): runs aOp against a Bitvec and a plain bitmap, 0 when they agree,
// else the first disagreeing value; -1 when out of memory.
int kavrel3BitvecBuiltinTest(int size, int *aOp);

#endif
