// The few things the layers below the connection read or write in its
// record. util/ and btree/ declare these calls and never see the record's
// layout, so the record can change without recompiling them.
#include "btree/btree.h"
#include "main/conn.h"

u8 *kavrel3DbMallocFailedFlag(kavrel3 *db) { return &db->mallocFailed; }

int kavrel3DbLimit(kavrel3 *db, int id) { return db->limits[id]; }

kavrel3_vfs *kavrel3DbVfs(kavrel3 *db) { return db->vfs; }

int kavrel3DbReadUncommitted(kavrel3 *db) { return (db->flags & KAVREL_ReadUncommitted) != 0; }

void kavrel3DbNoteSharedCache(kavrel3 *db) { db->flags |= KAVREL_SharedCache; }

BusyHandler *kavrel3DbBusyHandler(kavrel3 *db) { return &db->busyHandler; }

int kavrel3DbCount(kavrel3 *db) { return db->dbCount; }

Btree *kavrel3DbBtree(kavrel3 *db, int i) { return db->dbs[i].btree; }
