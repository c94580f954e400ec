// B-tree throughput against LMDB on the same keys and values, in the same
// run: sequential appends of 100-byte rows, random inserts into an index,
// random point lookups and a full scan on a warm cache, and the file size
// per row. Each benchmark runs once and reports both engines as counters:
// *_rows_per_s, the time ratio kavrel/lmdb, and *_bytes_per_row.
// KAVREL_BENCH_ROWS sets the row count (default 1,000,000).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/conn.h"
#include "vdbe/value.h"

namespace {

// Builds a fresh pair of databases in a temporary directory for each benchmark run, puts the same
// rows into both and times each engine with its own steady_clock interval. KavrelDb and LmdbDb own
// the engine handles and abort when check sees an error code. A benchmark creates the kavrel3 tree
// first, then fills both stores, then reads them if it measures reads. TempDir is declared before
// the two wrappers, so reverse destruction order closes the databases before their directory is
// deleted. The comparable figures are the counters, because the framework's own time also covers
// setup.
constexpr int kRowBytes = 100;
// Applies to the kavrel3 file only; LMDB uses its own page size, which LmdbDb::bytesPerRow reads
// back from ms_psize.
constexpr int kPageSize = 4096;

long rowCount() {
  const char *v = std::getenv("KAVREL_BENCH_ROWS");
  // An unset or empty variable gives the default. Otherwise strtol reads the leading decimal
  // digits and ignores the rest, so "5000x" gives 5000.
  return v && *v ? std::strtol(v, nullptr, 10) : 1000000;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrel_bench_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp overwrites the six X characters in place and needs a terminated string, hence the
    // writable copy with a zero at its end.
    buf.push_back(0);
    path = mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor; a
    // directory that can't be removed is left behind.
    std::filesystem::remove_all(path, ec);
  }
};

void rowValue(long i, unsigned char *out) {
  // The cast keeps the low byte of i * 7 + j: row 1 starts 7, 8, 9, and row 37 starts with 3,
  // since 259 wraps at 256. Bytes depend only on the row number, so both engines get equal rows
  // without storing them.
  for (int j = 0; j < kRowBytes; j++) out[j] = static_cast<unsigned char>(i * 7 + j);
}

void bigEndian8(u64 v, unsigned char *out) {
  // The highest byte goes first: 258 becomes six zero bytes, then 1 and 2. LMDB compares keys as
  // byte strings by default, so this layout makes its order the numeric order, which MDB_APPEND in
  // LmdbDb::append depends on.
  for (int i = 7; i >= 0; i--) out[7 - i] = static_cast<unsigned char>(v >> (8 * i));
}

// An index key record (integer, row id), 19 bytes; LMDB gets the same bytes.
constexpr int kIndexKeyBytes = 19;
void indexKey(u64 value, long rowid, unsigned char *out) {
  // Three leading bytes and two 8-byte integers make 3 + 8 + 8 = 19, so a change to this layout
  // must also change kIndexKeyBytes.
  out[0] = 3;
  out[1] = 6;
  out[2] = 6;
  // Clearing the top bit makes the value the same number whether read as signed or unsigned, so
  // plain byte order agrees with signed integer order.
  bigEndian8(value & 0x7fffffffffffffffull, out + 3);
  bigEndian8(static_cast<u64>(rowid), out + 11);
}

// ---- kavrel3 side ---------------------------------------------------------------

struct KavrelDb {
  kavrel3 conn{};
  Btree *bt = nullptr;
  std::vector<char> curMem;
  // Zeroed raw storage, aligned for a KeyInfo, with room for one more CollSeq pointer behind it.
  // The constructor fills in only the encoding and the field count; the rest stays zero.
  alignas(KeyInfo) unsigned char keyInfoSpace[sizeof(KeyInfo) + sizeof(CollSeq *)] = {};
  std::string path;

  explicit KavrelDb(const std::string &dir) : curMem(kavrel3BtreeCursorSize()), path(dir + "/k.db") {
    // The B-tree is opened without kavrel3_open, so conn starts zeroed and gets its vfs here,
    // before kavrel3BtreeOpen receives its address.
    conn.vfs = kavrel3_vfs_find(nullptr);
    if (kavrel3BtreeOpen(path.c_str(), &conn, &bt, 0, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB)) {
      std::abort();
    }
    // Set before create() runs the first write transaction, so the tables are built with this page
    // size.
    kavrel3BtreeSetPageSize(bt, kPageSize, -1);
    kavrel3BtreeSetCacheSize(bt, 200000); // the whole file stays cached: a warm cache
    auto *ki = reinterpret_cast<KeyInfo *>(keyInfoSpace);
    ki->encoding = KAVREL_UTF8;
    // Matches the two integers that indexKey writes, the value and the row id.
    ki->fieldCount = 2;
  }
  ~KavrelDb() { kavrel3BtreeClose(bt); }
  // There is a single buffer, so only one cursor can be open at a time; close it before opening
  // another.
  BtreeCursor *cursor() { return reinterpret_cast<BtreeCursor *>(curMem.data()); }
  KeyInfo *keyInfo() { return reinterpret_cast<KeyInfo *>(keyInfoSpace); }
  // Makes a tree in a write transaction of its own and returns its root page, which later calls
  // pass to kavrel3BtreeCursor. The benchmarks pass BTREE_INTKEY for rows keyed by row id and
  // BTREE_ZERODATA for index keys that carry no data.
  int create(int flags) {
    int root = 0;
    check(kavrel3BtreeBeginTrans(bt, 1));
    check(kavrel3BtreeCreateTable(bt, &root, flags));
    check(kavrel3BtreeCommit(bt));
    return root;
  }
  static void check(int rc) {
    if (rc != KAVREL_OK) {
      std::fprintf(stderr, "kavrel3 error %d\n", rc);
      std::abort();
    }
  }
  // Reads the size of the file on disk, so it is called after the commit.
  double bytesPerRow(long rows) const { return static_cast<double>(std::filesystem::file_size(path)) / rows; }

  // Appends rows 1..n in one transaction; returns the seconds taken.
  double append(int root, long n) {
    unsigned char value[kRowBytes];
    auto t0 = std::chrono::steady_clock::now();
    check(kavrel3BtreeBeginTrans(bt, 1));
    check(kavrel3BtreeCursor(bt, root, 1, nullptr, nullptr, cursor()));
    for (long i = 1; i <= n; i++) {
      rowValue(i, value);
      // The key pointer is null because the row id itself is passed as the integer argument. The
      // final argument is 1 for these ascending keys and 0 in the random index insert.
      check(kavrel3BtreeInsert(cursor(), nullptr, i, value, kRowBytes, 0, 1));
    }
    kavrel3BtreeCloseCursor(cursor());
    // The commit falls inside the timed interval, as it does in LmdbDb::append, so both times
    // include making the transaction's changes final.
    check(kavrel3BtreeCommit(bt));
    return seconds(t0, std::chrono::steady_clock::now());
  }
};

// ---- LMDB side ------------------------------------------------------------------

struct LmdbDb {
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
  std::string path;

  explicit LmdbDb(const std::string &dir) : path(dir + "/l.mdb") {
    check(mdb_env_create(&env));
    // The map size is LMDB's upper limit for the database, here 8 GiB; a put beyond it fails and
    // check aborts. The size_t operand matters, since 8 << 30 doesn't fit in a 32-bit int.
    check(mdb_env_set_mapsize(env, size_t{8} << 30));
    // MDB_NOSUBDIR makes the path name the data file itself instead of a directory, so it can sit
    // next to k.db.
    check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644));
    MDB_txn *txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    // A null name opens the unnamed main database. Once this transaction commits, the handle stays
    // valid for later ones, so dbi can be kept as a member.
    check(mdb_dbi_open(txn, nullptr, 0, &dbi));
    check(mdb_txn_commit(txn));
  }
  ~LmdbDb() { mdb_env_close(env); }
  static void check(int rc) {
    if (rc != MDB_SUCCESS) {
      std::fprintf(stderr, "lmdb error %s\n", mdb_strerror(rc));
      std::abort();
    }
  }
  double bytesPerRow(long rows) const {
    MDB_envinfo info;
    mdb_env_info(env, &info);
    MDB_stat st;
    mdb_env_stat(env, &st);
    // me_last_pgno is the number of the last used page, counted from 0, hence the + 1. With
    // 4096-byte pages, a last page of 24,999 and 1,000,000 rows this gives 102,400,000 / 1,000,000
    // = 102.4.
    return static_cast<double>(info.me_last_pgno + 1) * st.ms_psize / rows;
  }
  double append(long n) {
    unsigned char key[8], value[kRowBytes];
    auto t0 = std::chrono::steady_clock::now();
    MDB_txn *txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    for (long i = 1; i <= n; i++) {
      bigEndian8(static_cast<u64>(i), key);
      rowValue(i, value);
      MDB_val k{8, key}, v{kRowBytes, value};
      // MDB_APPEND puts the pair at the end without searching for its place and fails if the key
      // isn't above the last one. The rising i, stored big-endian, keeps that rule.
      check(mdb_put(txn, dbi, &k, &v, MDB_APPEND));
    }
    check(mdb_txn_commit(txn));
    return seconds(t0, std::chrono::steady_clock::now());
  }
};

void report(benchmark::State &state, long rows, double kavrelSecs, double lmdbSecs) {
  state.counters["kavrel_rows_per_s"] = rows / kavrelSecs;
  state.counters["lmdb_rows_per_s"] = rows / lmdbSecs;
  // Below 1 means kavrel3 was faster: 2 s against 4 s gives 0.5.
  state.counters["time_ratio_kavrel_over_lmdb"] = kavrelSecs / lmdbSecs;
}

// ---- Benchmarks -------------------------------------------------------------------

void BM_SequentialAppend(benchmark::State &state) {
  const long n = rowCount();
  for (auto _ : state) {
    TempDir dir;
    KavrelDb k(dir.path);
    LmdbDb l(dir.path);
    int root = k.create(BTREE_INTKEY);
    double ks = k.append(root, n);
    double ls = l.append(n);
    report(state, n, ks, ls);
    state.counters["kavrel_bytes_per_row"] = k.bytesPerRow(n);
    state.counters["lmdb_bytes_per_row"] = l.bytesPerRow(n);
  }
}

void BM_RandomIndexInsert(benchmark::State &state) {
  const long n = rowCount();
  for (auto _ : state) {
    TempDir dir;
    KavrelDb k(dir.path);
    LmdbDb l(dir.path);
    int root = k.create(BTREE_ZERODATA);
    std::vector<u64> values(n);
    std::mt19937_64 rng(42);
    // Drawn before the clock starts, so the generator's cost isn't measured; the fixed seed
    // repeats the same keys in each run.
    for (auto &v : values) v = rng();
    unsigned char key[kIndexKeyBytes];

    auto t0 = std::chrono::steady_clock::now();
    KavrelDb::check(kavrel3BtreeBeginTrans(k.bt, 1));
    KavrelDb::check(kavrel3BtreeCursor(k.bt, root, 1, k.keyInfo(), &kavrel3VdbeKeyCompare, k.cursor()));
    for (long i = 0; i < n; i++) {
      // The row id makes each key distinct even if two random values are equal, so LMDB doesn't
      // overwrite an entry and both stores end with n keys.
      indexKey(values[i], i + 1, key);
      KavrelDb::check(kavrel3BtreeInsert(k.cursor(), key, kIndexKeyBytes, nullptr, 0, 0, 0));
    }
    kavrel3BtreeCloseCursor(k.cursor());
    KavrelDb::check(kavrel3BtreeCommit(k.bt));
    double ks = seconds(t0, std::chrono::steady_clock::now());

    t0 = std::chrono::steady_clock::now();
    MDB_txn *txn;
    LmdbDb::check(mdb_txn_begin(l.env, nullptr, 0, &txn));
    for (long i = 0; i < n; i++) {
      indexKey(values[i], i + 1, key);
      MDB_val kv{kIndexKeyBytes, key}, v{0, nullptr};
      // No MDB_APPEND here, because the keys arrive in random order.
      LmdbDb::check(mdb_put(txn, l.dbi, &kv, &v, 0));
    }
    LmdbDb::check(mdb_txn_commit(txn));
    double ls = seconds(t0, std::chrono::steady_clock::now());
    report(state, n, ks, ls);
    state.counters["kavrel_bytes_per_row"] = k.bytesPerRow(n);
    state.counters["lmdb_bytes_per_row"] = l.bytesPerRow(n);
  }
}

// Random point lookups by row id on a table built (untimed) by appends; the
// caches are warmed by one untimed pass first.
void BM_RandomLookup(benchmark::State &state) {
  const long n = rowCount();
  for (auto _ : state) {
    TempDir dir;
    KavrelDb k(dir.path);
    LmdbDb l(dir.path);
    int root = k.create(BTREE_INTKEY);
    k.append(root, n);
    l.append(n);
    std::vector<long> probes(n);
    std::mt19937_64 rng(7);
    // The remainder is 0 to n - 1, so adding 1 gives 1 to n, exactly the row ids append wrote.
    // Each probe therefore has a match, though some ids repeat.
    for (auto &p : probes) p = static_cast<long>(rng() % static_cast<u64>(n)) + 1;

    KavrelDb::check(kavrel3BtreeBeginTrans(k.bt, 0));
    KavrelDb::check(kavrel3BtreeCursor(k.bt, root, 0, nullptr, nullptr, k.cursor()));
    MDB_txn *txn;
    LmdbDb::check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn));
    unsigned long sum = 0;
    double ks = 0, ls = 0;
    // ks and ls are assigned, not added up, so the second pass replaces the times of the first.
    for (int pass = 0; pass < 2; pass++) {
      auto t0 = std::chrono::steady_clock::now();
      for (long key : probes) {
        int res;
        KavrelDb::check(kavrel3BtreeMoveto(k.cursor(), nullptr, nullptr, key, 0, &res));
        int amt;
        auto *d = static_cast<const unsigned char *>(kavrel3BtreeDataFetch(k.cursor(), &amt));
        // res is 0 only on an exact match, and amt is the number of bytes readable through the
        // returned pointer. Anything but a complete row stops the run rather than skewing the
        // result.
        if (res != 0 || amt != kRowBytes) std::abort();
        // Reading a byte of the row makes the lookup reach the payload, and the sum keeps the
        // compiler from dropping the work.
        sum += d[amt - 1];
      }
      ks = seconds(t0, std::chrono::steady_clock::now());
      t0 = std::chrono::steady_clock::now();
      unsigned char kb[8];
      for (long key : probes) {
        bigEndian8(static_cast<u64>(key), kb);
        MDB_val kv{8, kb}, v;
        LmdbDb::check(mdb_get(txn, l.dbi, &kv, &v));
        sum += static_cast<const unsigned char *>(v.mv_data)[v.mv_size - 1];
      }
      ls = seconds(t0, std::chrono::steady_clock::now());
    }
    benchmark::DoNotOptimize(sum);
    // Aborting a read-only transaction has nothing to roll back; it just ends the snapshot, and
    // must happen before the environment closes.
    mdb_txn_abort(txn);
    kavrel3BtreeCloseCursor(k.cursor());
    KavrelDb::check(kavrel3BtreeCommit(k.bt));
    report(state, n, ks, ls);
  }
}

void BM_FullScan(benchmark::State &state) {
  const long n = rowCount();
  for (auto _ : state) {
    TempDir dir;
    KavrelDb k(dir.path);
    LmdbDb l(dir.path);
    int root = k.create(BTREE_INTKEY);
    k.append(root, n);
    l.append(n);
    KavrelDb::check(kavrel3BtreeBeginTrans(k.bt, 0));
    KavrelDb::check(kavrel3BtreeCursor(k.bt, root, 0, nullptr, nullptr, k.cursor()));
    MDB_txn *txn;
    LmdbDb::check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn));
    MDB_cursor *lc;
    LmdbDb::check(mdb_cursor_open(txn, l.dbi, &lc));
    unsigned long sum = 0;
    double ks = 0, ls = 0;
    for (int pass = 0; pass < 2; pass++) { // the first pass warms the caches
      long seen = 0;
      auto t0 = std::chrono::steady_clock::now();
      int end;
      // Sets end at once when the tree is empty, so the loop body doesn't touch a cursor without a
      // row.
      KavrelDb::check(kavrel3BtreeFirst(k.cursor(), &end));
      while (!end) {
        int amt;
        auto *d = static_cast<const unsigned char *>(kavrel3BtreeDataFetch(k.cursor(), &amt));
        sum += d[0];
        seen++;
        KavrelDb::check(kavrel3BtreeNext(k.cursor(), &end));
      }
      ks = seconds(t0, std::chrono::steady_clock::now());
      if (seen != n) std::abort();
      seen = 0;
      t0 = std::chrono::steady_clock::now();
      MDB_val kv, v;
      // The loop stops on MDB_NOTFOUND after the last pair but also on a real error; the count
      // check below catches a scan that ended early.
      for (int rc = mdb_cursor_get(lc, &kv, &v, MDB_FIRST); rc == MDB_SUCCESS;
           rc = mdb_cursor_get(lc, &kv, &v, MDB_NEXT)) {
        sum += static_cast<const unsigned char *>(v.mv_data)[0];
        seen++;
      }
      ls = seconds(t0, std::chrono::steady_clock::now());
      if (seen != n) std::abort();
    }
    benchmark::DoNotOptimize(sum);
    // LMDB doesn't free the cursors of a read-only transaction when it ends, so this one is closed
    // explicitly.
    mdb_cursor_close(lc);
    mdb_txn_abort(txn);
    kavrel3BtreeCloseCursor(k.cursor());
    KavrelDb::check(kavrel3BtreeCommit(k.bt));
    report(state, n, ks, ls);
  }
}

BENCHMARK(BM_SequentialAppend)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomIndexInsert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomLookup)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScan)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
