// The in-memory schema of one database file: the schema cookie it was loaded
// with, its objects by name (codegen/schema.h describes them), the file
// format and text encoding, and whether it is loaded. Held with the file's
// shared B-tree.
#ifndef KAVREL_VDBE_SCHEMA_H
#define KAVREL_VDBE_SCHEMA_H

#include "util/hash.h"
#include "util/mem.h"

struct Table;

// Schema::flags.
#define SCHEMA_LOADED 0x0001  // the master table has been read
#define VIEWS_UNRESET 0x0002  // some view's computed column names must be dropped
#define SCHEMA_EMPTY 0x0004   // the master table has no rows

struct Schema {
  int schemaCookie;  // cookie 0 (meta value 1) as read when the schema was loaded
  Hash tables;       // name -> Table (owned), case-insensitive
  Hash indexes;      // name -> Index (owned by its table)
  Hash triggers;     // name -> Trigger (owned)
  Hash foreignKeysByTarget;  // referenced table name (copied) -> first ForeignKey
  Table *sequenceTable;      // kavrel_sequence, once it exists
  u8 fileFormat;     // cookie 1; 0 until the schema has been initialised
  u8 textEncoding;   // KAVREL_UTF8, KAVREL_UTF16LE or KAVREL_UTF16BE
  u16 flags;         // SCHEMA_*
  int cacheSize;     // page-cache size for this database
};

#endif
