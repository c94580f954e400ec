// Test-only helpers for the tests of B-tree changes and transactions: a
// scratch directory, a stand-in connection over any OS interface, index-key
// records, whole-tree dumps and the integrity check as a string.
#ifndef KAVREL_BTREE_CHANGE_TESTUTIL_H
#define KAVREL_BTREE_CHANGE_TESTUTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree_int.h"
#include "main/conn.h"
#include "vdbe/value.h"

namespace changetest {

using Bytes = std::string; // byte strings compare like blobs (unsigned, shorter first)

// A fresh directory under the system temporary directory, removed with
// everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrel_bt_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    char *d = mkdtemp(buf.data());
    path_ = d ? d : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void writeFile(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline bool fileExists(const std::string &path) { return std::filesystem::exists(path); }

// A zeroed connection record: enough for the B-tree layer (OS interface,
// flags, busy handler).
struct FakeConn {
  kavrel3 db{};
  explicit FakeConn(kavrel3_vfs *vfs = nullptr) { db.vfs = vfs ? vfs : kavrel3_vfs_find(nullptr); }
};

inline int openBtree(FakeConn &conn, const std::string &path, Btree **pp, int pageSize = 0, int autoVacuum = -1) {
  int rc = kavrel3BtreeOpen(path.empty() ? nullptr : path.c_str(), &conn.db, pp, 0,
                            KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB);
  if (rc != KAVREL_OK) return rc;
  if (pageSize) kavrel3BtreeSetPageSize(*pp, pageSize, -1);
  if (autoVacuum >= 0) kavrel3BtreeSetAutoVacuum(*pp, autoVacuum);
  return KAVREL_OK;
}

// ---- Index keys ---------------------------------------------------------------

inline void putVarint(Bytes &out, u64 v) {
  unsigned char buf[9];
  int n = kavrel3PutVarint(buf, v);
  out.append(reinterpret_cast<char *>(buf), n);
}

// The record (blob, integer): how an index entry over one blob column with
// its row id is stored.
inline Bytes indexKey(const Bytes &blob, i64 rowid) {
  Bytes types;
  putVarint(types, 12 + 2 * static_cast<u64>(blob.size()));
  putVarint(types, 6);
  int hdr = static_cast<int>(types.size()) + 1;
  if (hdr > 127) hdr++; // the header size needs two bytes itself
  Bytes out;
  putVarint(out, static_cast<u64>(hdr));
  out += types;
  out += blob;
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>(static_cast<u64>(rowid) >> (8 * i)));
  return out;
}

// A key description of two binary fields.
struct TwoFieldKeyInfo {
  alignas(KeyInfo) unsigned char storage[sizeof(KeyInfo) + sizeof(CollSeq *)] = {};
  KeyInfo *get() {
    auto *k = reinterpret_cast<KeyInfo *>(storage);
    k->encoding = KAVREL_UTF8;
    k->fieldCount = 2;
    return k;
  }
};

// ---- Dumps ------------------------------------------------------------------------

// Every (key, data) of a table tree in key order; fails the test on errors.
// A row of size bytes that depends on its key, and inserting it into a table.
inline Bytes rowData(i64 key, int size) {
  Bytes b(size, '\0');
  for (int i = 0; i < size; i++) b[i] = static_cast<char>(key * 31 + i * 7);
  return b;
}
inline int insertRow(BtreeCursor *cur, i64 key, int size, int bias = 0) {
  Bytes d = rowData(key, size);
  return kavrel3BtreeInsert(cur, nullptr, key, d.data(), static_cast<int>(d.size()), 0, bias);
}

inline std::map<i64, Bytes> dumpTable(Btree *bt, int root, bool backwards = false) {
  std::map<i64, Bytes> out;
  std::vector<char> mem(kavrel3BtreeCursorSize());
  auto *cur = reinterpret_cast<BtreeCursor *>(mem.data());
  EXPECT_EQ(kavrel3BtreeCursor(bt, root, 0, nullptr, nullptr, cur), KAVREL_OK);
  int end = 0;
  EXPECT_EQ(backwards ? kavrel3BtreeLast(cur, &end) : kavrel3BtreeFirst(cur, &end), KAVREL_OK);
  i64 prev = 0;
  bool first = true;
  while (!end) {
    i64 key;
    u32 size;
    EXPECT_EQ(kavrel3BtreeKeySize(cur, &key), KAVREL_OK);
    EXPECT_EQ(kavrel3BtreeDataSize(cur, &size), KAVREL_OK);
    Bytes data(size, '\0');
    if (size) {
      EXPECT_EQ(kavrel3BtreeData(cur, 0, size, data.data()), KAVREL_OK);
    }
    if (!first) {
      EXPECT_TRUE(backwards ? key < prev : key > prev) << "keys out of order at " << key;
    }
    first = false;
    prev = key;
    out[key] = data;
    int rc = backwards ? kavrel3BtreePrevious(cur, &end) : kavrel3BtreeNext(cur, &end);
    EXPECT_EQ(rc, KAVREL_OK);
    if (rc != KAVREL_OK) break;
  }
  kavrel3BtreeCloseCursor(cur);
  return out;
}

// Every key of an index tree in order.
inline std::vector<Bytes> dumpIndex(Btree *bt, int root, KeyInfo *keyInfo) {
  std::vector<Bytes> out;
  std::vector<char> mem(kavrel3BtreeCursorSize());
  auto *cur = reinterpret_cast<BtreeCursor *>(mem.data());
  EXPECT_EQ(kavrel3BtreeCursor(bt, root, 0, keyInfo, &kavrel3VdbeKeyCompare, cur), KAVREL_OK);
  int end = 0;
  EXPECT_EQ(kavrel3BtreeFirst(cur, &end), KAVREL_OK);
  while (!end) {
    i64 size;
    EXPECT_EQ(kavrel3BtreeKeySize(cur, &size), KAVREL_OK);
    Bytes key(static_cast<size_t>(size), '\0');
    if (size) {
      EXPECT_EQ(kavrel3BtreeKey(cur, 0, static_cast<u32>(size), key.data()), KAVREL_OK);
    }
    out.push_back(key);
    int rc = kavrel3BtreeNext(cur, &end);
    EXPECT_EQ(rc, KAVREL_OK);
    if (rc != KAVREL_OK) break;
  }
  kavrel3BtreeCloseCursor(cur);
  return out;
}

// The integrity check over the given roots: "" when the file is sound.
inline std::string integrity(Btree *bt, std::vector<int> roots, int mxErr = 100) {
  int nErr = 0;
  char *z = kavrel3BtreeIntegrityCheck(bt, roots.data(), static_cast<int>(roots.size()), mxErr, &nErr);
  std::string out = z ? z : "";
  kavrel3_free(z);
  if (nErr && out.empty()) out = "(errors without text)";
  return out;
}

inline u32 meta(Btree *bt, int idx) {
  u32 v = 0;
  EXPECT_EQ(kavrel3BtreeGetMeta(bt, idx, &v), KAVREL_OK);
  return v;
}

// A cursor living in its own buffer, closed at scope end.
class Cursor {
 public:
  Cursor() : mem_(kavrel3BtreeCursorSize()) {}
  ~Cursor() { close(); }
  Cursor(const Cursor &) = delete;
  Cursor &operator=(const Cursor &) = delete;
  int open(Btree *bt, int root, bool write, KeyInfo *keyInfo = nullptr) {
    close();
    int rc = kavrel3BtreeCursor(bt, root, write ? 1 : 0, keyInfo, &kavrel3VdbeKeyCompare, get());
    open_ = rc == KAVREL_OK;
    return rc;
  }
  void close() {
    if (open_) kavrel3BtreeCloseCursor(get());
    open_ = false;
  }
  BtreeCursor *get() { return reinterpret_cast<BtreeCursor *>(mem_.data()); }
  bool isOpen() const { return open_; }

 private:
  std::vector<char> mem_;
  bool open_ = false;
};

// Environment knob for longer randomized runs: the value of `name` as a
// number, or `fallback`.
inline long envNumber(const char *name, long fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

}  // namespace changetest

#endif
