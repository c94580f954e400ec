// What the interpreter costs on top of the B-tree: a million rows of five
// columns inserted in one transaction, then scanned summing one column, once
// by a hand-built program and once by calling the B-tree and the record
// encoder directly with the same values.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "btree/btree.h"
#include "util/util.h"
#include "vdbe/schema.h"
#include "vdbe/vdbe_int.h"

namespace {

constexpr int kRows = 1000000;
const char kText[] = "abcdefghij";

// A connection on a fresh file in a private directory, syncs off (the
// commit's fsync is not what is measured).
struct BenchDb {
  std::string dir;
  kavrel3 *db = nullptr;
  BenchDb() {
    char tmpl[] = "/tmp/kavrel_vdbebench_XXXXXX";
    dir = mkdtemp(tmpl);
    kavrel3_open((dir + "/db").c_str(), &db);
    kavrel3_mutex_enter(db->mutex);
    Btree *bt = db->dbs[0].btree;
    kavrel3BtreeSetSafetyLevel(bt, 1, 0);
    auto *schema = static_cast<Schema *>(kavrel3BtreeSchema(bt, sizeof(Schema), nullptr));
    schema->textEncoding = KAVREL_UTF8;
    schema->fileFormat = 4;
    db->dbs[0].schema = schema;
  }
  ~BenchDb() {
    kavrel3_mutex_leave(db->mutex);
    kavrel3_close(db);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  Btree *btree() { return db->dbs[0].btree; }
  // A new table, committed; its root page.
  int createTable() {
    int root = 0;
    kavrel3BtreeBeginTrans(btree(), 1);
    kavrel3BtreeCreateTable(btree(), &root, BTREE_INTKEY);
    kavrel3BtreeCommit(btree());
    return root;
  }
};

// Steps a made-ready program to its end; the rows it delivers are ignored
// except the last, whose first column is returned.
i64 runProgram(kavrel3 *db, Vdbe *v) {
  v->pc = 0;
  db->activeStatementCount++;
  i64 last = 0;
  int rc;
  while ((rc = kavrel3VdbeExec(v)) == KAVREL_ROW) last = v->resultRow[0].intValue;
  if (rc != KAVREL_DONE)
    fprintf(stderr, "program failed: %d %s\n", v->resultCode,
            v->errorMessage ? v->errorMessage : "");
  return last;
}

// The program that inserts rows (i, 3i, 'abcdefghij', i * 0.5, i + 7) for i
// in 1..kRows into the table rooted at `root`.
Vdbe *insertProgram(kavrel3 *db, int root) {
  Vdbe *v = kavrel3VdbeCreate(db);
  auto *half = static_cast<double *>(kavrel3_malloc(sizeof(double)));
  *half = 0.5;
  kavrel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  kavrel3VdbeAddOp3(v, OP_OpenWrite, 0, root, 0);
  kavrel3VdbeAddOp2(v, OP_Integer, 1, 1);      // r1 = i
  kavrel3VdbeAddOp2(v, OP_Integer, kRows, 2);  // r2 = last
  kavrel3VdbeAddOp2(v, OP_Integer, 3, 3);
  kavrel3VdbeAddOp4(v, OP_Real, 0, 4, 0, reinterpret_cast<char *>(half), OPND_REAL);
  kavrel3VdbeAddOp2(v, OP_Integer, 7, 5);
  const int loop = kavrel3VdbeCurrentAddr(v);
  kavrel3VdbeAddOp2(v, OP_SCopy, 1, 10);        // r10 = i
  kavrel3VdbeAddOp3(v, OP_Multiply, 3, 1, 11);  // r11 = 3i
  kavrel3VdbeAddOp4(v, OP_String8, 0, 12, 0, kText, 0);
  kavrel3VdbeAddOp3(v, OP_Multiply, 4, 1, 13);  // r13 = i * 0.5
  kavrel3VdbeAddOp3(v, OP_Add, 5, 1, 14);       // r14 = i + 7
  kavrel3VdbeAddOp2(v, OP_NewRowid, 0, 15);
  kavrel3VdbeAddOp3(v, OP_MakeRecord, 10, 5, 16);
  kavrel3VdbeAddOp3(v, OP_Insert, 0, 16, 15);
  kavrel3VdbeChangeP5(v, INS_APPEND);
  kavrel3VdbeAddOp2(v, OP_AddImm, 1, 1);
  kavrel3VdbeAddOp3(v, OP_Le, 2, loop, 1);
  kavrel3VdbeAddOp1(v, OP_Close, 0);
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeMakeReady(v, 0, 16, 1, 0);
  return v;
}

// The program that sums column 1 over every row of the table at `root`.
Vdbe *scanProgram(kavrel3 *db, int root) {
  Vdbe *v = kavrel3VdbeCreate(db);
  kavrel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  kavrel3VdbeAddOp2(v, OP_SetNumColumns, 0, 5);
  kavrel3VdbeAddOp3(v, OP_OpenRead, 0, root, 0);
  kavrel3VdbeAddOp2(v, OP_Integer, 0, 1);  // r1 = sum
  const int rewind = kavrel3VdbeAddOp2(v, OP_Rewind, 0, 0);
  const int loop = kavrel3VdbeCurrentAddr(v);
  kavrel3VdbeAddOp3(v, OP_Column, 0, 1, 2);
  kavrel3VdbeAddOp3(v, OP_Add, 2, 1, 1);
  kavrel3VdbeAddOp2(v, OP_Next, 0, loop);
  kavrel3VdbeJumpHere(v, rewind);
  kavrel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeSetNumCols(v, 1);
  kavrel3VdbeMakeReady(v, 0, 2, 1, 0);
  return v;
}

// The same rows straight into the B-tree: values set in cells, the record
// built by the encoder, inserted with the append hint.
void rawInsert(BenchDb &b, int root) {
  kavrel3 *db = b.db;
  kavrel3BtreeBeginTrans(b.btree(), 1);
  auto *cursor = static_cast<BtreeCursor *>(kavrel3_malloc(kavrel3BtreeCursorSize()));
  kavrel3BtreeCursor(b.btree(), root, 1, nullptr, nullptr, cursor);
  Mem fields[5];
  Mem record;
  for (Mem &m : fields) kavrel3VdbeMemInit(&m, db);
  kavrel3VdbeMemInit(&record, db);
  for (i64 i = 1; i <= kRows; i++) {
    kavrel3VdbeMemSetInt64(&fields[0], i);
    kavrel3VdbeMemSetInt64(&fields[1], 3 * i);
    kavrel3VdbeMemSetStr(&fields[2], kText, sizeof kText - 1, KAVREL_UTF8, KAVREL_STATIC);
    kavrel3VdbeMemSetDouble(&fields[3], static_cast<double>(i) * 0.5);
    kavrel3VdbeMemSetInt64(&fields[4], i + 7);
    kavrel3VdbeRecordMake(fields, 5, nullptr, KAVREL_UTF8, 4, &record);
    kavrel3BtreeInsert(cursor, nullptr, i, record.bytes, record.length, 0, 1);
  }
  kavrel3BtreeCloseCursor(cursor);
  kavrel3_free(cursor);
  for (Mem &m : fields) kavrel3VdbeMemRelease(&m);
  kavrel3VdbeMemRelease(&record);
  kavrel3BtreeCommit(b.btree());
}

// Column 1 of every row summed by walking each record's header as the
// interpreter does, with the same inline fast paths for one-byte serial
// types and fixed body sizes.
inline int serialTypeAt(const unsigned char *p, u32 *v) {
  if (p[0] < 0x80) {
    *v = p[0];
    return 1;
  }
  return kavrel3GetVarint32(p, v);
}
inline u32 bodyBytes(u32 t) {
  static constexpr u8 kFixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  return t >= 12 ? (t - 12) / 2 : kFixed[t];
}
i64 rawScan(BenchDb &b, int root) {
  kavrel3BtreeBeginTrans(b.btree(), 0);
  auto *cursor = static_cast<BtreeCursor *>(kavrel3_malloc(kavrel3BtreeCursorSize()));
  kavrel3BtreeCursor(b.btree(), root, 0, nullptr, nullptr, cursor);
  i64 sum = 0;
  int empty = 0;
  kavrel3BtreeFirst(cursor, &empty);
  Mem cell;
  kavrel3VdbeMemInit(&cell, b.db);
  for (int end = empty; !end; kavrel3BtreeNext(cursor, &end)) {
    int avail = 0;
    const auto *rec = static_cast<const unsigned char *>(kavrel3BtreeDataFetch(cursor, &avail));
    u32 headerSize, type;
    int at = serialTypeAt(rec, &headerSize);
    u32 offset = headerSize, types[5], offsets[5];
    for (int f = 0; f < 5; f++) {
      at += serialTypeAt(rec + at, &type);
      types[f] = type;
      offsets[f] = offset;
      offset += bodyBytes(type);
    }
    kavrel3VdbeSerialGet(rec + offsets[1], types[1], &cell);
    sum += cell.intValue;
  }
  kavrel3BtreeCloseCursor(cursor);
  kavrel3_free(cursor);
  kavrel3BtreeCommit(b.btree());
  return sum;
}

void BM_InsertRawBtree(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      BenchDb b;
      const int root = b.createTable();
      state.ResumeTiming();
      rawInsert(b, root);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InsertVdbe(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      BenchDb b;
      const int root = b.createTable();
      Vdbe *v = insertProgram(b.db, root);
      state.ResumeTiming();
      runProgram(b.db, v);
      state.PauseTiming();
      kavrel3VdbeFinalize(v);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// One filled file shared by both scans.
struct Filled {
  BenchDb b;
  int root = 0;
  Filled() {
    root = b.createTable();
    rawInsert(b, root);
  }
};
Filled &filled() {
  static Filled f;
  return f;
}

void BM_ScanRawBtree(benchmark::State &state) {
  Filled &f = filled();
  for (auto _ : state) benchmark::DoNotOptimize(rawScan(f.b, f.root));
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ScanVdbe(benchmark::State &state) {
  Filled &f = filled();
  Vdbe *v = scanProgram(f.b.db, f.root);
  for (auto _ : state) {
    benchmark::DoNotOptimize(runProgram(f.b.db, v));
    kavrel3VdbeReset(v, 0);
    kavrel3VdbeMakeReady(v, -1, 0, 0, 0);
  }
  kavrel3VdbeFinalize(v);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_InsertRawBtree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InsertVdbe)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanRawBtree)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanVdbe)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
