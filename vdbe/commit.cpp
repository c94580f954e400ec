// Transactions that span every database of a connection: entering all their
// B-tree mutexes, and the commit that ties several files together through a
// master journal.
#include <cstring>

#include "vdbe/vdbe_int.h"

void kavrel3BtreeEnterAll(kavrel3 *db) {
  Btree *entered = nullptr;
  for (int i = 0; i < db->dbCount; i++) {
    Btree *p = db->dbs[i].btree;
    if (p && kavrel3BtreeEnterDeferred(p) && !entered) entered = p;
  }
  if (entered) kavrel3BtreeLockEntered(entered);
}

void kavrel3BtreeLeaveAll(kavrel3 *db) {
  for (int i = 0; i < db->dbCount; i++) {
    Btree *p = db->dbs[i].btree;
    if (p) kavrel3BtreeLeave(p);
  }
}

int kavrel3BtreeCommitDatabases(kavrel3 *db) {
  int writeCount = 0;
  for (int i = 0; i < db->dbCount; i++) {
    Btree *bt = db->dbs[i].btree;
    if (i != 1 && bt && kavrel3BtreeIsInTrans(bt)) writeCount++;
  }
  const char *mainFile = db->dbs[0].btree ? kavrel3BtreeGetFilename(db->dbs[0].btree) : "";
  int rc = KAVREL_OK;
  if (mainFile[0] == 0 || writeCount <= 1) {
    for (int i = 0; rc == KAVREL_OK && i < db->dbCount; i++) {
      if (Btree *bt = db->dbs[i].btree) rc = kavrel3BtreeCommitPhaseOne(bt, nullptr);
    }
    for (int i = 0; rc == KAVREL_OK && i < db->dbCount; i++) {
      if (Btree *bt = db->dbs[i].btree) rc = kavrel3BtreeCommitPhaseTwo(bt);
    }
    return rc;
  }

  // Several files: a master journal names every child journal, and its
  // deletion is the one instant at which all of them commit.
  PagerMaster master;
  rc = kavrel3PagerMasterOpen(db->vfs, db, mainFile, &master);
  if (rc != KAVREL_OK) return rc;
  bool needSync = false;
  for (int i = 0; i < db->dbCount; i++) {
    Btree *bt = db->dbs[i].btree;
    if (i == 1 || !bt || !kavrel3BtreeIsInTrans(bt)) continue;
    const char *journal = kavrel3BtreeGetJournalname(bt);
    if (!journal || journal[0] == 0) continue;
    if (!kavrel3BtreeSyncDisabled(bt)) needSync = true;
    rc = kavrel3PagerMasterAppend(&master, journal);
    if (rc != KAVREL_OK) {
      kavrel3PagerMasterClose(&master, PAGER_MASTER_DISCARD);
      return rc;
    }
  }
  if (needSync) {
    rc = kavrel3PagerMasterSync(&master);
    if (rc != KAVREL_OK) {
      kavrel3PagerMasterClose(&master, PAGER_MASTER_DISCARD);
      return rc;
    }
  }
  for (int i = 0; rc == KAVREL_OK && i < db->dbCount; i++) {
    if (Btree *bt = db->dbs[i].btree) rc = kavrel3BtreeCommitPhaseOne(bt, master.name);
  }
  if (rc != KAVREL_OK) {
    // A journal may already name the master journal: it stays.
    kavrel3PagerMasterClose(&master, PAGER_MASTER_KEEP);
    return rc;
  }
  rc = kavrel3PagerMasterClose(&master, PAGER_MASTER_COMMIT);
  if (rc != KAVREL_OK) return rc;
  // Committed: the rest is clean-up whose failure loses nothing.
  for (int i = 0; i < db->dbCount; i++) {
    if (Btree *bt = db->dbs[i].btree) (void)kavrel3BtreeCommitPhaseTwo(bt);
  }
  return KAVREL_OK;
}
