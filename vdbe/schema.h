// The in-memory schema of one database file, as far as the interpreter reads
// and writes it: the schema cookie it was loaded with, the file format and
// text encoding, and whether it is loaded. Held with the file's shared B-tree.
#ifndef KAVREL_VDBE_SCHEMA_H
#define KAVREL_VDBE_SCHEMA_H

#include "util/mem.h"

// Schema::flags.
#define SCHEMA_LOADED 0x0001  // the master table has been read
#define VIEWS_UNRESET 0x0002  // some view's computed column names must be dropped
#define SCHEMA_EMPTY 0x0004   // the master table has no rows

struct Schema {
  int schemaCookie;  // cookie 0 (meta value 1) as read when the schema was loaded
  u8 fileFormat;     // cookie 1; 0 until the schema has been initialised
  u8 textEncoding;   // KAVREL_UTF8, KAVREL_UTF16LE or KAVREL_UTF16BE
  u16 flags;         // SCHEMA_*
  int cacheSize;     // page-cache size for this database
};

#endif
