// Test-only helpers for the B-tree unit tests: a scratch database file with a
// stand-in connection, a tiny record encoder, and a tree builder that writes
// valid multi-level table and index trees page by page through the pager.
// The builder stands in for insertion: its two entry points (buildTable,
// buildIndex) can later be re-implemented with real inserts unchanged.
#ifndef KAVREL_BTREE_BTREE_TESTUTIL_H
#define KAVREL_BTREE_BTREE_TESTUTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "main/conn.h"

namespace btreetest {

using Bytes = std::vector<u8>;

// A temporary directory holding one database file, and a zeroed connection
// record for the handles opened on it (default OS interface, no hooks).
class ScratchDb {
 public:
  ScratchDb();
  ~ScratchDb();
  ScratchDb(const ScratchDb &) = delete;
  ScratchDb &operator=(const ScratchDb &) = delete;

  const std::string &path() const { return path_; }
  kavrel3 *db() { return &db_; }
  // Opens a handle on the file (read-write, created when missing).
  int open(Btree **pp, int vfsFlags = 0);
  // Whole-file access behind the engine's back (for damage and images).
  Bytes readFile() const;
  void writeFile(const Bytes &bytes) const;
  // Overwrites bytes at a file offset.
  void patch(long offset, const Bytes &bytes) const;
  void patchPage(int pageSize, Pgno pgno, int offset, const Bytes &bytes) const {
    patch(static_cast<long>(pgno - 1) * pageSize + offset, bytes);
  }

 private:
  std::string dir_, path_;
  kavrel3 db_;
};

// Deterministic payload bytes for tests: n bytes derived from seed.
Bytes pattern(i64 seed, int n);

// A record (the values layer's format) of integer and blob fields, for index
// keys: ints are stored as 8-byte integers, blobs with their bytes.
struct Field {
  bool isInt;
  i64 intValue;
  Bytes blob;
};
Bytes makeRecord(const std::vector<Field> &fields);
inline Field intField(i64 v) { return Field{true, v, {}}; }
inline Field blobField(Bytes b) { return Field{false, 0, std::move(b)}; }

// How the builder shapes a tree: at most perLeaf entries on a leaf, and up
// to fanout children per interior page.
struct Shape {
  int perLeaf = 4;
  int fanout = 3;
};

struct TableRow {
  i64 key;
  Bytes data;
};

// Builds a table tree (flags 5) of rows sorted by key and returns its root.
// root 0 allocates a page at the end of the file; root 1 builds the schema
// tree on page 1. REQUIRES: a write transaction is open on p; each page's
// cells fit (a test failure otherwise). In auto-vacuum files the pointer map
// is written too and meta 4 raised to the root.
Pgno buildTable(Btree *p, const std::vector<TableRow> &rows, Shape shape, Pgno root = 0);
// Builds an index tree (flags 2) of key records in ascending order.
Pgno buildIndex(Btree *p, const std::vector<Bytes> &keys, Shape shape, Pgno root = 0);

// A page image written at pgno through the pager (page 1 keeps its header).
void writePage(Btree *p, Pgno pgno, const Bytes &image);
// Next free page number at the end of the file (skips the lock-byte page and,
// in auto-vacuum files, pointer-map pages).
Pgno appendPage(Btree *p);

}  // namespace btreetest

#endif
