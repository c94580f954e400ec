// Hand-built programs on real database files: tables and indexes created,
// filled, read by scan, by rowid and through the index, updated and deleted
// with the index kept consistent; column decoding with its header cache;
// new rowids; seeks; statement and transaction ends; schema cookies; a
// second connection's view; ephemeral and pseudo tables; the row-id FIFO.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "tests/support/oom_harness.h"
#include "vdbe/schema.h"
#include "vdbe/vdbe_int.h"
#include "vdbe/vdbecursor.h"

namespace {

// The top of the signed 64-bit range, 9223372036854775807, beyond which no rowid can be counted
// up. The rowid tests use it both as a row's rowid and as an autoincrement counter.
constexpr i64 kMaxRowid = std::numeric_limits<i64>::max();

// ---- Values -------------------------------------------------------------------------

struct Val {
  // Null is the default kind, so a value built from {} is NULL, which is what N() relies on.
  enum Kind { Null, Int, Real, Text, Blob } kind = Null;
  i64 i = 0;
  double r = 0;
  std::string s;
  // Kinds must agree before contents are looked at, so I(1) differs from R(1.0) and a text differs
  // from a blob with the same bytes. A column that comes back with the wrong storage class
  // therefore fails a test even when its number matches.
  bool operator==(const Val &o) const {
    if (kind != o.kind) return false;
    switch (kind) {
      case Null:
        return true;
      case Int:
        return i == o.i;
      case Real:
        return r == o.r;
      default:
        return s == o.s;
    }
  }
};
Val N() { return {}; }
Val I(i64 v) { return {Val::Int, v, 0, {}}; }
Val R(double v) { return {Val::Real, 0, v, {}}; }
Val T(std::string v) { return {Val::Text, 0, 0, std::move(v)}; }
Val B(std::string v) { return {Val::Blob, 0, 0, std::move(v)}; }

// googletest prints values through this when an expectation fails. Reals get an r after the digits
// to tell them from integers, and blobs show just their size, so that a 40000-byte field does not
// flood the log.
std::ostream &operator<<(std::ostream &os, const Val &v) {
  switch (v.kind) {
    case Val::Null:
      return os << "NULL";
    case Val::Int:
      return os << v.i;
    case Val::Real:
      return os << v.r << "r";
    case Val::Text:
      return os << "'" << v.s << "'";
    default:
      return os << "x'" << v.s.size() << " bytes'";
  }
}

// Copies the register's content out, so the result stays valid after the program overwrites or
// frees the register. The flags are tested in a fixed order: a register flagged both integer and
// text counts as an integer.
Val valueOf(const Mem *m) {
  if (m->flags & VAL_NULL) return N();
  if (m->flags & VAL_INT) return I(m->intValue);
  if (m->flags & VAL_REAL) return R(m->realValue);
  // A std::string cannot be built from a null pointer, hence the empty literal for a register
  // without bytes.
  std::string bytes(m->bytes ? m->bytes : "", static_cast<size_t>(m->length));
  // Such a value stores its trailing zero bytes as a count in intValue instead of in memory. They
  // are written out here, so that the comparison sees the full length.
  if (m->flags & VAL_ZEROTAIL) bytes.append(static_cast<size_t>(m->intValue), '\0');
  if (m->flags & VAL_TEXT) return T(bytes);
  return B(bytes);
}

using Row = std::vector<Val>;

// ---- Connections ---------------------------------------------------------------------

void removeFiles(const std::string &path) {
  // The results are ignored because a missing file is the usual case. The journal goes too, so
  // that a test does not start beside one left by an earlier run.
  std::remove(path.c_str());
  std::remove((path + "-journal").c_str());
}

// A connection on path with its main database's schema attached, its mutex
// held for the test's duration.
kavrel3 *openDb(const std::string &path) {
  // The tests load no schema from the file, so the encoding and file format that programs need are
  // filled in here by hand. The mutex entered here is left again in closeDb, so the two calls must
  // be paired.
  kavrel3 *db = nullptr;
  EXPECT_EQ(kavrel3_open(path.c_str(), &db), KAVREL_OK);
  kavrel3_mutex_enter(db->mutex);
  Btree *bt = db->dbs[0].btree;
  EXPECT_NE(bt, nullptr);
  auto *schema = static_cast<Schema *>(kavrel3BtreeSchema(bt, sizeof(Schema), nullptr));
  schema->textEncoding = KAVREL_UTF8;
  schema->fileFormat = 4;
  db->dbs[0].schema = schema;
  return db;
}

// Null is accepted. An out-of-memory mark left by a failed run is wiped first, and the mutex is
// left before the close because the close destroys the connection. Callers finalize their programs
// on db before coming here.
void closeDb(kavrel3 *db) {
  if (!db) return;
  db->mallocFailed = 0;
  kavrel3_mutex_leave(db->mutex);
  EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
}

// A key description of `fields` binary ascending fields, copied by each
// instruction it is given to.
struct Key {
  // Raw storage for a KeyInfo followed by room for four more collation pointers. It starts zeroed,
  // so whatever the constructor does not set stays null or 0, and alignas makes the cast in get()
  // valid.
  alignas(KeyInfo) unsigned char space[sizeof(KeyInfo) + 4 * sizeof(CollSeq *)] = {};
  Key(kavrel3 *db, int fields) {
    get()->connection = db;
    get()->encoding = KAVREL_UTF8;
    get()->fieldCount = fields;
  }
  KeyInfo *get() { return reinterpret_cast<KeyInfo *>(space); }
};

// ---- Programs ------------------------------------------------------------------------

// One hand-built program: instructions, then runs step by step as the public
// step does.
class Prog {
 public:
  // Creation may fail and leave v_ null; the methods below that are used while building and
  // stepping test for that.
  explicit Prog(kavrel3 *db) : db_(db), v_(kavrel3VdbeCreate(db)) {}
  // The program belongs to this object alone, which is why copying is deleted: two owners would
  // finalize it twice.
  ~Prog() { finalize(); }
  Prog(const Prog &) = delete;
  Prog &operator=(const Prog &) = delete;

  // Builder calls do nothing when the statement could not be created (out
  // of memory); running such a program answers KAVREL_NOMEM.
  int op(int opcode, int p1 = 0, int p2 = 0, int p3 = 0) {
    // The address returned is what jumpHere later takes to patch a forward jump.
    return v_ ? kavrel3VdbeAddOp3(v_, opcode, p1, p2, p3) : 0;
  }
  int op4(int opcode, int p1, int p2, int p3, const void *p4, int kind) {
    if (!v_) {
      // Int64 and real operands come from the heap and pass to the program with the instruction.
      // Without a program nobody else would free them, so it is done here; the other kinds used by
      // the tests are not handed over.
      if (kind == OPND_INT64 || kind == OPND_REAL) kavrel3_free(const_cast<void *>(p4));
      return 0;
    }
    return kavrel3VdbeAddOp4(v_, opcode, p1, p2, p3, static_cast<const char *>(p4), kind);
  }
  int opKey(int opcode, int p1, int p2, int p3, Key &key) {
    return op4(opcode, p1, p2, p3, key.get(), OPND_KEYINFO);
  }
  void p5(int value) {
    // Changes the instruction added last, so the call must directly follow the op it is meant for.
    if (v_) kavrel3VdbeChangeP5(v_, static_cast<u8>(value));
  }
  int here() { return v_ ? kavrel3VdbeCurrentAddr(v_) : 0; }
  void jumpHere(int addr) {
    // Points the jump of the instruction at addr to the next instruction to be added. Forward
    // jumps are built with target 0 first and patched here once their landing place is reached.
    if (v_) kavrel3VdbeJumpHere(v_, addr);
  }
  void setNumCols(int n) {
    if (v_) kavrel3VdbeSetNumCols(v_, n);
  }
  // Values that fit 32 bits travel in p1 itself. Wider ones, such as 1234567890123 or kMaxRowid,
  // go into a heap cell that the instruction takes over.
  void integer(int reg, i64 value) {
    if (value >= INT32_MIN && value <= INT32_MAX) {
      op(OP_Integer, static_cast<int>(value), reg);
    } else {
      auto *p = static_cast<i64 *>(kavrel3_malloc(sizeof(i64)));
      *p = value;
      op4(OP_Int64, 0, reg, 0, p, OPND_INT64);
    }
  }
  // Callers often pass a temporary string, which is gone long before the program runs, so the
  // instruction has to work from its own copy of the text.
  void text(int reg, const std::string &z) { op4(OP_String8, 0, reg, 0, z.c_str(), 0); }
  void blob(int reg, const std::string &z) {
    // The size is given explicitly because blobs here contain zero bytes, at which a C string
    // would end.
    op4(OP_Blob, static_cast<int>(z.size()), reg, 0, z.data(), static_cast<int>(z.size()));
  }
  // Ends with ResultRow(first, count) and Halt.
  void resultAndHalt(int first, int count) {
    // The column count must match the ResultRow, because run() reads resultColumnCount values from
    // the row and not the count in the instruction.
    op(OP_ResultRow, first, count);
    op(OP_Halt);
    setNumCols(count);
  }
  // Must come after the last instruction and before the first step. Registers are numbered from 1,
  // so the first argument is the highest register number the program uses. Change counting is
  // switched on for the tests that read kavrel3_changes.
  void ready(int registers, int cursors) {
    if (!v_) return;
    kavrel3VdbeCountChanges(v_);
    kavrel3VdbeMakeReady(v_, 0, registers, cursors, 0);
  }
  int step() {
    // The statement interface discards a program built out of memory.
    if (!v_ || !v_->runtimeBlock) return KAVREL_NOMEM;
    // A pc of -1 marks the first step of a run, and just then is the program counted as active. A
    // later step after a row, or a retry after KAVREL_BUSY that left pc at 0, skips this, so one
    // run is not counted twice.
    if (v_->pc < 0) {
      v_->pc = 0;
      db_->activeStatementCount++;
    }
    return kavrel3VdbeExec(v_);
  }
  // Steps until the program stops producing rows; its rows go to rows.
  int run(std::vector<Row> *rows = nullptr) {
    // Ends at the first answer that is not a row and returns it: KAVREL_DONE, KAVREL_ERROR,
    // KAVREL_BUSY or KAVREL_NOMEM. On a program that has already paused it picks up where the
    // program stopped.
    int rc;
    while ((rc = step()) == KAVREL_ROW) {
      if (!rows) continue;
      Row row;
      // The values are copied before the next step, which reuses the same registers for the next
      // row. A program that did not set a column count yields empty rows.
      for (int i = 0; i < v_->resultColumnCount; i++) row.push_back(valueOf(&v_->resultRow[i]));
      rows->push_back(row);
    }
    return rc;
  }
  std::vector<Row> rows() {
    std::vector<Row> out;
    // A failed run is recorded as a test failure, but the rows delivered before it are still
    // returned, so callers check the size before indexing.
    EXPECT_EQ(run(&out), KAVREL_DONE) << message();
    return out;
  }
  std::string message() const { return v_ && v_->errorMessage ? v_->errorMessage : ""; }
  // The step itself answers a general KAVREL_ERROR for most failures; the particular code, such as
  // KAVREL_CORRUPT or KAVREL_CONSTRAINT, is read here.
  int resultCode() const { return v_ ? v_->resultCode : KAVREL_NOMEM; }
  int reset() { return kavrel3VdbeReset(v_, 1); }
  // May be called early, for instance to give up a reader's lock in mid-test. Clearing v_ makes
  // the destructor's later call do nothing.
  void finalize() {
    if (v_) kavrel3VdbeFinalize(v_);
    v_ = nullptr;
  }
  Vdbe *v() { return v_; }

 private:
  kavrel3 *db_;
  Vdbe *v_;
};

// The row layout of the test table t(a, b, c) with index i(b): row n is
// (10n, 'name<n>', n / 2.0) at rowid n.
Row tableRow(i64 n) {
  // Row 3, for example, is (3, 30, 'name3', 1.5). Halves of integers this small are exact in
  // binary, so the reals can be compared with ==.
  return {I(n), I(10 * n), T("name" + std::to_string(n)), R(static_cast<double>(n) / 2.0)};
}

// Gives each test its own database file and one open connection, db. The table and index members
// hold root page numbers and stay 0 until createTableAndIndex has run, so that call must precede
// the helpers that open either tree.
class Storage : public ::testing::Test {
 protected:
  std::string path;
  kavrel3 *db = nullptr;
  int table = 0;
  int index = 0;

  void SetUp() override {
    // The test's name is part of the file name, so tests running side by side do not share a
    // database.
    path = testing::TempDir() + "vdbe-storage-" +
           testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    removeFiles(path);
    db = openDb(path);
  }
  void TearDown() override {
    // A test can end inside an open transaction, notably when an ASSERT stops it half way. The
    // flag is put back to 1 before the connection is closed.
    db->autoCommit = 1;
    closeDb(db);
    removeFiles(path);
  }

  // Creates t and i in one auto-commit program.
  void createTableAndIndex(kavrel3 *on = nullptr) {
    // The program hands the two new root page numbers back as its one result row, from r1 and r2.
    // It commits at its halt, so other connections on the file can use the same numbers.
    Prog p(on ? on : db);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_CreateTable, 0, 1);
    p.op(OP_CreateIndex, 0, 2);
    p.resultAndHalt(1, 2);
    p.ready(2, 0);
    auto rows = p.rows();
    ASSERT_EQ(rows.size(), 1u);
    table = static_cast<int>(rows[0][0].i);
    index = static_cast<int>(rows[0][1].i);
    // Page 1 is the root of the master table, so a new tree must start above it, and the index,
    // created second, lies above the table.
    EXPECT_GT(table, 1);
    EXPECT_GT(index, table);
  }

  // Inserts rows first .. last of the layout with new rowids; with pauseAt,
  // the program delivers an empty row after inserting that one.
  int insertRows(i64 first, i64 last, kavrel3 *on = nullptr, i64 pauseAt = 0,
                 Prog **keep = nullptr) {
    // Allocated on the heap because with keep the program outlives this call; the caller must then
    // delete it. Registers: r1 is n, r2 to r4 are the fields a, b and c, r10 the rowid, r11 the
    // table record, r12 and r13 the index key, r14 the index record, r15 the last n and r16 the
    // pause. The rowids equal n only when the table's largest rowid is first - 1.
    auto *p = new Prog(on ? on : db);
    Key key(on ? on : db, 1);
    p->op(OP_Transaction, 0, 1);
    p->integer(1, first);
    p->integer(15, last);
    p->integer(16, pauseAt);
    p->op(OP_Integer, 10, 6);
    p->text(7, "name");
    // The divisor is a real so that odd numbers keep their half: 1 / 2.0 gives 0.5. The program
    // frees the cell.
    auto *two = static_cast<double *>(kavrel3_malloc(sizeof(double)));
    *two = 2.0;
    p->op4(OP_Real, 0, 8, 0, two, OPND_REAL);
    p->op(OP_OpenWrite, 0, table, 0);
    p->opKey(OP_OpenWrite, 1, index, 0, key);
    const int loop = p->here();
    // Arithmetic and concatenation take the right-hand operand in p1 and the left-hand one in p2.
    // The order matters for the next two lines: Concat(1, 7, 3) makes 'name1' and not '1name'.
    p->op(OP_Multiply, 6, 1, 2);  // r2 = r1 * 10
    p->op(OP_Concat, 1, 7, 3);    // r3 = 'name' || r1
    p->op(OP_Divide, 8, 1, 4);    // r4 = r1 / 2.0
    p->op(OP_NewRowid, 0, 10);
    p->op(OP_MakeRecord, 2, 3, 11);
    p->op4(OP_Insert, 0, 11, 10, "t", OPND_STATIC);
    // Counts the row for kavrel3_changes and records its rowid as the connection's last one. The
    // append flag fits because the new rowids grow from row to row.
    p->p5(INS_NCHANGE | INS_LASTROWID | INS_APPEND);
    // MakeRecord packs a run of neighbouring registers, so b and the rowid are first brought
    // together in r12 and r13. The rowid as last field also keeps entries with an equal b
    // distinct.
    p->op(OP_SCopy, 3, 12);
    p->op(OP_SCopy, 10, 13);
    p->op(OP_MakeRecord, 12, 2, 14);
    p->op(OP_IdxInsert, 1, 14);
    // With pauseAt 0 the jump is taken for each row, as callers start at row 1 or above, and the
    // program runs through without a pause.
    const int noPause = p->op(OP_Ne, 16, 0, 1);  // r1 != pauseAt
    p->op(OP_ResultRow, 1, 0);
    p->jumpHere(noPause);
    p->op(OP_AddImm, 1, 1);
    // The test stands at the end of the loop, after n was raised, so the body runs once even if
    // first is greater than last.
    p->op(OP_Le, 15, loop, 1);  // while r1 <= last
    p->op(OP_Close, 0);
    p->op(OP_Close, 1);
    p->op(OP_Halt);
    p->ready(16, 2);
    // One step rather than a run: the caller gets KAVREL_ROW from the pause, or KAVREL_BUSY when
    // the write lock is held elsewhere, and continues the program itself.
    if (keep) {
      *keep = p;
      return p->step();
    }
    const int rc = p->run();
    delete p;
    return rc;
  }

  // Every row of t in rowid order: (rowid, a, b, c).
  std::vector<Row> scan(kavrel3 *on = nullptr) {
    Prog p(on ? on : db);
    p.op(OP_Transaction, 0, 0);
    // The field count applies to the cursor opened next, whichever number it has, so the
    // instruction has to stand directly before its open.
    p.op(OP_SetNumColumns, 0, 3);
    p.op(OP_OpenRead, 0, table, 0);
    // An empty table jumps over the loop to the Close. Otherwise the loop body runs first and Next
    // jumps back to it while rows remain.
    const int rewind = p.op(OP_Rewind, 0, 0);
    const int loop = p.here();
    p.op(OP_Rowid, 0, 1);
    p.op(OP_Column, 0, 0, 2);
    p.op(OP_Column, 0, 1, 3);
    p.op(OP_Column, 0, 2, 4);
    p.op(OP_ResultRow, 1, 4);
    p.op(OP_Next, 0, loop);
    p.jumpHere(rewind);
    p.op(OP_Close, 0);
    p.op(OP_Halt);
    p.setNumCols(4);
    p.ready(4, 1);
    return p.rows();
  }

  // Every entry of i in key order: (b, rowid).
  std::vector<Row> scanIndex() {
    // The entries are records of two fields, so the cursor is announced with two: b is read as a
    // column, and IdxRowid takes the rowid from the entry's end.
    Prog p(db);
    Key key(db, 1);
    p.op(OP_Transaction, 0, 0);
    p.op(OP_SetNumColumns, 0, 2);
    p.opKey(OP_OpenRead, 0, index, 0, key);
    const int rewind = p.op(OP_Rewind, 0, 0);
    const int loop = p.here();
    p.op(OP_Column, 0, 0, 1);
    p.op(OP_IdxRowid, 0, 2);
    p.op(OP_ResultRow, 1, 2);
    p.op(OP_Next, 0, loop);
    p.jumpHere(rewind);
    p.op(OP_Halt);
    p.setNumCols(2);
    p.ready(2, 1);
    return p.rows();
  }

  // The integrity report over page 1 and the given roots ("" when clean).
  std::string integrity(std::vector<int> roots) {
    // Page 1 is added to whatever the caller names, since the master table's root belongs to the
    // file too. With {table, index} the roots 1, table and index go to r1 to r3 and 100 goes to
    // r4; the report then replaces r1.
    roots.insert(roots.begin(), 1);
    Prog p(db);
    p.op(OP_Transaction, 0, 0);
    const int n = static_cast<int>(roots.size());
    for (int i = 0; i < n; i++) p.op(OP_Integer, roots[i], 1 + i);
    p.op(OP_Integer, 100, n + 1);
    p.op(OP_IntegrityCk, 1, n, n + 1);
    p.resultAndHalt(1, 1);
    p.ready(n + 1, 0);
    auto rows = p.rows();
    if (rows.size() != 1) return "no report";
    // A NULL report means that nothing was found, and it is turned into the empty string that the
    // tests compare with.
    return rows[0][0].kind == Val::Null ? "" : rows[0][0].s;
  }
};

// ---- Tables and indexes -------------------------------------------------------------------

TEST_F(Storage, RowsComeBackByScanByRowidAndThroughTheIndex) {
  createTableAndIndex();
  constexpr int kRows = 2000;
  ASSERT_EQ(insertRows(1, kRows), KAVREL_DONE);
  EXPECT_EQ(kavrel3_changes(db), kRows);
  EXPECT_EQ(db->lastRowid, kRows);

  auto rows = scan();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  // ASSERT rather than EXPECT, so that one misplaced row stops the test instead of producing up to
  // 2000 messages.
  for (int n = 1; n <= kRows; n++) ASSERT_EQ(rows[n - 1], tableRow(n)) << n;

  // By rowid, present and absent.
  for (i64 rowid : {1, 777, 2000, 0, 2001, -5}) {
    Prog p(db);
    p.op(OP_Transaction, 0, 0);
    p.op(OP_SetNumColumns, 0, 3);
    p.op(OP_OpenRead, 0, table, 0);
    p.integer(1, rowid);
    // For the absent rowids 0, 2001 and -5 this jumps to the Halt, so no row at all comes back.
    const int missing = p.op(OP_NotExists, 0, 0, 1);
    p.op(OP_Rowid, 0, 2);
    p.op(OP_Column, 0, 2, 3);
    p.op(OP_ResultRow, 2, 2);
    p.jumpHere(missing);
    p.op(OP_Halt);
    p.setNumCols(2);
    p.ready(3, 1);
    auto found = p.rows();
    if (rowid >= 1 && rowid <= kRows) {
      ASSERT_EQ(found.size(), 1u) << rowid;
      EXPECT_EQ(found[0], (Row{I(rowid), R(rowid / 2.0)}));
    } else {
      EXPECT_TRUE(found.empty()) << rowid;
    }
  }

  // Through the index, with the table positioned by a deferred seek.
  for (int n : {1, 1234, 2000}) {
    Prog p(db);
    Key key(db, 1);
    p.op(OP_Transaction, 0, 0);
    p.op(OP_SetNumColumns, 0, 3);
    p.op(OP_OpenRead, 0, table, 0);
    p.op(OP_SetNumColumns, 0, 2);
    p.opKey(OP_OpenRead, 1, index, 0, key);
    p.text(1, "name" + std::to_string(n));
    // The search record holds b alone, without a rowid. MoveGe therefore lands on the first entry
    // whose b is not less: for 'name1' that is row 1, ahead of 'name10'.
    p.op(OP_MakeRecord, 1, 1, 2);
    const int none = p.op(OP_MoveGe, 1, 0, 2);
    p.op(OP_IdxRowid, 1, 3);
    p.op(OP_MoveGe, 0, 0, 3);  // p2 0: deferred until a column is read
    p.op(OP_Column, 0, 0, 4);
    p.op(OP_Column, 0, 1, 5);
    p.op(OP_Rowid, 0, 6);
    p.op(OP_ResultRow, 4, 3);
    p.jumpHere(none);
    p.op(OP_Halt);
    p.setNumCols(3);
    p.ready(6, 2);
    auto found = p.rows();
    ASSERT_EQ(found.size(), 1u) << n;
    EXPECT_EQ(found[0], (Row{I(10 * n), T("name" + std::to_string(n)), I(n)}));
  }

  auto entries = scanIndex();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kRows));
  // Just b is compared, in byte order, which is not numeric order: 'name10' comes before 'name2'.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const Row &a, const Row &b) { return a[0].s < b[0].s; }));
  EXPECT_EQ(integrity({table, index}), "");
}

// Rows are picked into the FIFO by a scan and then changed one by one, as
// UPDATE and DELETE programs do; the index follows every change.
TEST_F(Storage, UpdateAndDeleteKeepTheIndexConsistent) {
  createTableAndIndex();
  constexpr int kRows = 600;
  ASSERT_EQ(insertRows(1, kRows), KAVREL_DONE);
  struct Hooked {
    std::map<int, int> byKind;
    std::set<std::string> tables;
  } hooked;
  // Installed after the rows were inserted, so the setup does not appear in the counts. The hook
  // keeps a pointer to the local hooked and has to be removed before this test returns.
  kavrel3_update_hook(
      db,
      [](void *arg, int kind, const char *database, const char *tableName, kavrel3_int64) {
        auto *h = static_cast<Hooked *>(arg);
        h->byKind[kind]++;
        h->tables.insert(std::string(database) + "." + tableName);
      },
      &hooked);

  // UPDATE t SET b = b || 'x' WHERE a % 30 = 0.
  {
    // Two phases: the scan first collects matching rowids in the FIFO, then the second loop
    // changes those rows. Writing through cursor 0 while it scans would move it away from its
    // place in the scan.
    Prog p(db);
    Key key(db, 1);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_SetNumColumns, 0, 3);
    p.op(OP_OpenWrite, 0, table, 0);
    p.opKey(OP_OpenWrite, 1, index, 0, key);
    p.op(OP_Integer, 30, 20);
    p.op(OP_Integer, 0, 21);
    p.text(22, "x");
    const int rewind = p.op(OP_Rewind, 0, 0);
    const int pick = p.here();
    p.op(OP_Column, 0, 0, 1);
    // Since a is 10n, a % 30 is 0 exactly when n is a multiple of 3, which picks 200 of the 600
    // rows.
    p.op(OP_Remainder, 20, 1, 2);
    const int skip = p.op(OP_Ne, 21, 0, 2);
    p.op(OP_Rowid, 0, 3);
    p.op(OP_FifoWrite, 3);
    p.jumpHere(skip);
    p.op(OP_Next, 0, pick);
    p.jumpHere(rewind);
    const int change = p.here();
    // An empty FIFO ends the second loop by jumping to the Halt. The NotExists after it both
    // positions the cursor and skips a rowid that is no longer in the table.
    const int done = p.op(OP_FifoRead, 3, 0);
    const int gone = p.op(OP_NotExists, 0, 0, 3);
    p.op(OP_Column, 0, 0, 4);
    p.op(OP_Column, 0, 1, 5);
    p.op(OP_Column, 0, 2, 6);
    // The old b must reach r8, and the old index entry must go, before r5 is overwritten with the
    // new text. With the new b in the key, IdxDelete would look for an entry that does not exist
    // yet.
    p.op(OP_SCopy, 5, 8);
    p.op(OP_SCopy, 3, 9);
    p.op(OP_IdxDelete, 1, 8, 2);  // (old b, rowid)
    p.op(OP_Concat, 22, 5, 5);    // b = b || 'x'
    p.op(OP_MakeRecord, 4, 3, 10);
    p.op4(OP_Insert, 0, 10, 3, "t", OPND_STATIC);
    // The update flag makes the hook report this insert over an existing rowid as KAVREL_UPDATE;
    // the test later checks that no KAVREL_INSERT was seen.
    p.p5(INS_NCHANGE | INS_ISUPDATE);
    // r5 now holds the new b, so r8 is loaded again for the new index entry, while r9 still holds
    // the unchanged rowid.
    p.op(OP_SCopy, 5, 8);
    p.op(OP_MakeRecord, 8, 2, 11);
    p.op(OP_IdxInsert, 1, 11);
    p.jumpHere(gone);
    p.op(OP_Goto, 0, change);
    p.jumpHere(done);
    p.op(OP_Halt);
    p.ready(22, 2);
    EXPECT_EQ(p.run(), KAVREL_DONE) << p.message();
    EXPECT_EQ(kavrel3_changes(db), kRows / 3);
  }
  // DELETE FROM t WHERE a % 50 = 0.
  {
    Prog p(db);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_SetNumColumns, 0, 3);
    p.op(OP_OpenWrite, 0, table, 0);
    Key key(db, 1);
    p.opKey(OP_OpenWrite, 1, index, 0, key);
    p.op(OP_Integer, 50, 20);
    p.op(OP_Integer, 0, 21);
    const int rewind = p.op(OP_Rewind, 0, 0);
    const int pick = p.here();
    p.op(OP_Column, 0, 0, 1);
    // Here a % 50 is 0 when n is a multiple of 5, which picks 120 rows. The earlier update did not
    // touch a, so the two choices are independent.
    p.op(OP_Remainder, 20, 1, 2);
    const int skip = p.op(OP_Ne, 21, 0, 2);
    p.op(OP_Rowid, 0, 3);
    p.op(OP_FifoWrite, 3);
    p.jumpHere(skip);
    p.op(OP_Next, 0, pick);
    p.jumpHere(rewind);
    const int change = p.here();
    const int done = p.op(OP_FifoRead, 3, 0);
    const int gone = p.op(OP_NotExists, 0, 0, 3);
    // b is read from the row itself because rows such as 15 and 30 had an x appended by the
    // update, and the index entry carries that new text.
    p.op(OP_Column, 0, 1, 4);
    p.op(OP_SCopy, 3, 5);
    p.op(OP_IdxDelete, 1, 4, 2);
    // Delete takes the change-counting flag in p2, whereas Insert takes it in p5.
    p.op4(OP_Delete, 0, INS_NCHANGE, 0, "t", OPND_STATIC);
    p.jumpHere(gone);
    p.op(OP_Goto, 0, change);
    p.jumpHere(done);
    p.op(OP_Halt);
    p.ready(21, 2);
    EXPECT_EQ(p.run(), KAVREL_DONE) << p.message();
    EXPECT_EQ(kavrel3_changes(db), kRows / 5);
  }
  kavrel3_update_hook(db, nullptr, nullptr);
  EXPECT_EQ(hooked.byKind[KAVREL_UPDATE], kRows / 3);
  EXPECT_EQ(hooked.byKind[KAVREL_DELETE], kRows / 5);
  EXPECT_EQ(hooked.byKind[KAVREL_INSERT], 0);
  EXPECT_EQ(hooked.tables, std::set<std::string>{"main.t"});

  // What is left: every row of the expected content, each with exactly its
  // index entry.
  std::map<i64, Row> expected;
  // Multiples of 5 are gone, which leaves 480 rows; of these, the 160 multiples of 3 carry the
  // added x.
  for (int n = 1; n <= kRows; n++) {
    if (n % 5 == 0) continue;
    Row row = tableRow(n);
    if (n % 3 == 0) row[2].s += "x";
    expected[n] = row;
  }
  auto rows = scan();
  ASSERT_EQ(rows.size(), expected.size());
  for (const Row &row : rows) EXPECT_EQ(row, expected[row[0].i]) << row[0].i;
  auto entries = scanIndex();
  ASSERT_EQ(entries.size(), expected.size());
  // An entry is (b, rowid), so the rowid finds the expected row and its field 2 is b. With the
  // equal sizes checked above, this ties the entries to the rows.
  for (const Row &entry : entries) EXPECT_EQ(entry[0], expected[entry[1].i][2]) << entry[1].i;
  EXPECT_EQ(integrity({table, index}), "");
}

TEST_F(Storage, OpeningChecksTheKindOfTree) {
  createTableAndIndex();
  for (bool asIndex : {false, true}) {
    Prog p(db);
    Key key(db, 1);
    p.op(OP_Transaction, 0, 0);
    // A table opened as an index and an index opened as a table.
    if (asIndex) {
      p.opKey(OP_OpenRead, 0, table, 0, key);
    } else {
      p.op(OP_OpenRead, 0, index, 0);
    }
    p.op(OP_Halt);
    p.ready(1, 1);
    // The step answers the general error, while the kind of failure is found in resultCode.
    EXPECT_EQ(p.run(), KAVREL_ERROR);
    EXPECT_EQ(p.resultCode(), KAVREL_CORRUPT);
  }
}

// A file without pages has an empty master table: reading it is not an
// error.
TEST_F(Storage, AFileWithoutPagesReadsAsEmpty) {
  // With no row to stand on, Column and Rowid must yield NULL, and Last and Next must fall through
  // instead of jumping to their target 0. The single row (NULL, NULL) at the end shows that the
  // program passed them all.
  Prog p(db);
  p.op(OP_Transaction, 0, 0);
  p.op(OP_SetNumColumns, 0, 5);
  p.op(OP_OpenRead, 0, 1, 0);
  const int empty = p.op(OP_Rewind, 0, 0);
  // Serves as a tripwire: if Rewind did not jump, the run would end with KAVREL_INTERNAL instead
  // of passing unnoticed.
  p.op(OP_Halt, KAVREL_INTERNAL, 2);  // not reached: no rows
  p.jumpHere(empty);
  p.op(OP_Integer, 1, 1);
  const int absent = p.op(OP_NotExists, 0, 0, 1);
  p.op(OP_Halt, KAVREL_INTERNAL, 2);
  p.jumpHere(absent);
  p.op(OP_Column, 0, 4, 2);
  p.op(OP_Rowid, 0, 3);
  p.op(OP_Last, 0, 0);
  p.op(OP_Next, 0, 0);
  p.resultAndHalt(2, 2);
  p.ready(3, 1);
  EXPECT_EQ(p.rows(), (std::vector<Row>{{N(), N()}}));
  EXPECT_EQ(p.v()->cursors[0], nullptr);  // closed at the halt
}

// ---- Column decoding ------------------------------------------------------------------

class Columns : public Storage {
 protected:
  // Inserts the record of the given values at rowid, in an auto-commit
  // program.
  void insert(i64 rowid, const std::vector<std::function<void(Prog &, int)>> &loaders) {
    // Loader i emits the instruction that fills register 2 + i, so a caller can mix integers,
    // texts and blobs. With two loaders the fields are in r2 and r3, the record in r4 and the
    // rowid in r1.
    Prog p(db);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_OpenWrite, 0, table, 0);
    const int n = static_cast<int>(loaders.size());
    for (int i = 0; i < n; i++) loaders[i](p, 2 + i);
    p.integer(1, rowid);
    p.op(OP_MakeRecord, 2, n, n + 2);
    p.op(OP_Insert, 0, n + 2, 1);
    p.op(OP_Halt);
    p.ready(n + 2, 1);
    ASSERT_EQ(p.run(), KAVREL_DONE) << p.message();
  }
  // Columns first .. first+count-1 of the row at rowid, the cursor
  // announcing `fields` fields; default, when given, for absent ones.
  Row read(i64 rowid, int fields, int first, int count, Mem *fallback = nullptr) {
    // Returns an empty Row when the rowid does not exist. The announced field count may exceed
    // what the stored record holds, which is how the tests reach absent fields.
    Prog p(db);
    p.op(OP_Transaction, 0, 0);
    p.op(OP_SetNumColumns, 0, fields);
    p.op(OP_OpenRead, 0, table, 0);
    p.integer(1, rowid);
    const int missing = p.op(OP_NotExists, 0, 0, 1);
    for (int i = 0; i < count; i++) {
      p.op(OP_Column, 0, first + i, 2 + i);
      if (fallback) {
        // Each Column instruction gets its own copy, because the value passes to the program,
        // which frees it. The address -1 means the instruction added last.
        kavrel3_value *copy = kavrel3ValueNew(db);
        kavrel3VdbeMemCopy(copy, fallback);
        kavrel3VdbeChangeP4(p.v(), -1, reinterpret_cast<const char *>(copy), OPND_MEM);
      }
    }
    p.op(OP_ResultRow, 2, count);
    p.jumpHere(missing);
    p.op(OP_Halt);
    p.setNumCols(count);
    p.ready(count + 1, 1);
    auto rows = p.rows();
    return rows.size() == 1 ? rows[0] : Row{};
  }
};

TEST_F(Columns, FieldsTheRowLacksReadAsTheDefaultOrNull) {
  createTableAndIndex();
  insert(1,
         {[](Prog &p, int r) { p.integer(r, 5); }, [](Prog &p, int r) { p.text(r, "old row"); }});
  EXPECT_EQ(read(1, 4, 0, 4), (Row{I(5), T("old row"), N(), N()}));
  Mem fallback;
  kavrel3VdbeMemInit(&fallback, db);
  kavrel3VdbeMemSetStr(&fallback, "default", -1, KAVREL_UTF8, KAVREL_STATIC);
  // Field 1 is in the record, so its stored text wins over the default; fields 2 and 3 lie beyond
  // the record and take it.
  EXPECT_EQ(read(1, 4, 1, 3, &fallback), (Row{T("old row"), T("default"), T("default")}));
  kavrel3VdbeMemRelease(&fallback);
}

TEST_F(Columns, RowsSpillingOffThePageDecodeEveryField) {
  createTableAndIndex();
  // Both fields are larger than a 1024-byte page, so their bytes continue on further pages and
  // must be put together again on reading.
  const std::string big(5000, 'q');
  const std::string huge(40000, 'z');
  insert(1, {[](Prog &p, int r) { p.integer(r, -7); }, [&](Prog &p, int r) { p.text(r, big); },
             [](Prog &p, int r) { p.integer(r, 1234567890123ll); },
             [&](Prog &p, int r) { p.blob(r, huge); }, [](Prog &p, int r) { p.text(r, "tail"); }});
  EXPECT_EQ(read(1, 5, 0, 5), (Row{I(-7), T(big), I(1234567890123ll), B(huge), T("tail")}));
  // The cached header serves fields read in any order.
  EXPECT_EQ(read(1, 5, 4, 1), (Row{T("tail")}));
  // Starting at field 2 makes the decoder find its position behind the 5000-byte text without that
  // text having been asked for.
  EXPECT_EQ(read(1, 5, 2, 3), (Row{I(1234567890123ll), B(huge), T("tail")}));
}

TEST_F(Columns, AHeaderLargerThanAPageIsReadThroughTheTree) {
  createTableAndIndex();
  // 700 texts of 60 bytes: two header bytes each, so the header alone
  // spills off a 1024-byte page.
  constexpr int kFields = 700;
  // At two header bytes for each of 700 fields, the types alone take 1400 bytes. The letter and
  // the final digit vary with i, so that reading a neighbouring field by mistake shows up.
  std::vector<std::function<void(Prog &, int)>> loaders;
  for (int i = 0; i < kFields; i++) {
    loaders.push_back(
        [i](Prog &p, int r) { p.text(r, std::string(59, 'a' + i % 26) + std::to_string(i % 10)); });
  }
  insert(3, loaders);
  // Reading the last two fields forces the decoder through the whole header. Field 698 is 59 times
  // 'w' and an 8, because 698 % 26 is 22; field 699 is 59 times 'x' and a 9.
  Row last = read(3, kFields, kFields - 2, 2);
  EXPECT_EQ(last, (Row{T(std::string(59, 'a' + (kFields - 2) % 26) + "8"),
                       T(std::string(59, 'a' + (kFields - 1) % 26) + "9")}));
  EXPECT_EQ(read(3, kFields, 0, 1), (Row{T(std::string(59, 'a') + "0")}));
  EXPECT_EQ(integrity({table, index}), "");
}

TEST_F(Columns, NullRowReadsNullAndNoRowid) {
  createTableAndIndex();
  insert(9, {[](Prog &p, int r) { p.integer(r, 1); }});
  Prog p(db);
  p.op(OP_Transaction, 0, 0);
  p.op(OP_SetNumColumns, 0, 1);
  p.op(OP_OpenRead, 0, table, 0);
  p.op(OP_Rewind, 0, 0);
  p.op(OP_Column, 0, 0, 1);
  p.op(OP_Rowid, 0, 2);
  // The cursor still stands on row 9, yet after this instruction it reads as an outer join's
  // unmatched row: NULL for columns and rowid alike. The values read earlier into r1 and r2 are
  // unaffected.
  p.op(OP_NullRow, 0);
  p.op(OP_Column, 0, 0, 3);
  p.op(OP_Rowid, 0, 4);
  p.resultAndHalt(1, 4);
  p.ready(4, 1);
  auto rows = p.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{I(1), I(9), N(), N()}));
}

// Pseudo-tables hold one row given by the program: damaged records come in
// here as easily as good ones.
TEST_F(Storage, PseudoTableRecordsAreCheckedAgainstTheirSize) {
  // The records are built with explicit lengths since some contain zero bytes. One literal is
  // split in two because a hex escape would otherwise swallow the letters that follow it. The row
  // member lists the three columns; the rowid is added further down.
  struct Case {
    const char *what;
    std::string record;
    int code;
    Row row;
  } cases[] = {
      {"good: 1, 'ab', NULL",
       std::string("\x04\x01\x11\x00\x01"
                   "ab",
                   7),
       KAVREL_OK,
       {I(1), T("ab"), N()}},
      {"header size beyond the row", std::string("\x09\x01\x11", 3), KAVREL_CORRUPT, {}},
      {"header size below its own varint", std::string("\x00\x01", 2), KAVREL_CORRUPT, {}},
      {"serial type runs past the header", std::string("\x03\x01\x81\x01", 4), KAVREL_CORRUPT, {}},
      {"field bodies beyond the row", std::string("\x03\x01\x1d\x05", 4), KAVREL_CORRUPT, {}},
      {"two-byte serial type: a 60-byte text, then 7",
       std::string("\x04\x81\x05\x01", 4) + std::string(60, 'x') + "\x07",
       KAVREL_OK,
       {T(std::string(60, 'x')), I(7), N()}},
      {"two-byte serial type whose body passes the row",
       std::string("\x04\x01\x81\x00\x05", 5),
       KAVREL_CORRUPT,
       {}},
      {"short row: missing fields are NULL",
       std::string("\x02\x09", 2),
       KAVREL_OK,
       {I(1), N(), N()}},
  };
  for (const Case &c : cases) {
    Prog p(db);
    // There is no Transaction instruction: a pseudo-table takes its row from a register and
    // touches no database file.
    p.op(OP_SetNumColumns, 0, 3);
    p.op(OP_OpenPseudo, 0, 0);
    p.blob(1, c.record);
    p.op(OP_Integer, 77, 2);
    p.op(OP_Insert, 0, 1, 2);
    // Three columns are asked for even where the record has fewer, so the short record exercises
    // the NULL filling. The rowid 77 is read back into r6 behind them.
    for (int i = 0; i < 3; i++) p.op(OP_Column, 0, i, 3 + i);
    p.op(OP_Rowid, 0, 6);
    p.resultAndHalt(3, 4);
    p.ready(6, 1);
    std::vector<Row> rows;
    const int rc = p.run(&rows);
    if (c.code == KAVREL_OK) {
      EXPECT_EQ(rc, KAVREL_DONE) << c.what << ": " << p.message();
      ASSERT_EQ(rows.size(), 1u) << c.what;
      Row want = c.row;
      want.push_back(I(77));
      EXPECT_EQ(rows[0], want) << c.what;
    } else {
      EXPECT_EQ(rc, KAVREL_ERROR) << c.what;
      EXPECT_EQ(p.resultCode(), c.code) << c.what;
    }
  }
}

TEST_F(Storage, PseudoTableTakesOverTheRegistersBuffer) {
  Prog p(db);
  p.op(OP_SetNumColumns, 0, 2);
  p.op(OP_OpenPseudo, 0, 0);
  p.op(OP_Integer, 5, 1);
  p.text(2, "owned");
  p.op(OP_MakeRecord, 1, 2, 3);  // r3 owns its record bytes
  p.op(OP_Integer, 1, 4);
  p.op(OP_Insert, 0, 3, 4);
  p.op(OP_Column, 0, 1, 5);
  p.resultAndHalt(5, 1);
  p.ready(5, 1);
  // A single step stops at the row with the cursor still open. Running to the end would close the
  // cursor and leave nothing to inspect.
  ASSERT_EQ(p.step(), KAVREL_ROW);
  VdbeCursor *c = p.v()->cursors[0];
  Mem *r3 = &p.v()->registers[3];
  // The cursor and r3 now point at the same bytes, but r3 has given up the buffer and is marked
  // ephemeral. With a single owner left, the bytes are freed once.
  EXPECT_EQ(c->pseudoData, r3->bytes);
  EXPECT_EQ(r3->ownedBuffer, nullptr);
  EXPECT_TRUE(r3->flags & VAL_EPHEMERAL);
  EXPECT_EQ(valueOf(p.v()->resultRow), T("owned"));
  EXPECT_EQ(p.step(), KAVREL_DONE);
}

// Inserting a row again from the register that still looks at the cursor's
// row copies it before the old one goes.
TEST_F(Storage, PseudoTableReinsertFromTheSameRegister) {
  Prog p(db);
  p.op(OP_SetNumColumns, 0, 2);
  p.op(OP_OpenPseudo, 0, 0);
  p.op(OP_Integer, 5, 1);
  p.text(2, "again");
  p.op(OP_MakeRecord, 1, 2, 3);
  p.op(OP_Integer, 1, 4);
  p.op(OP_Insert, 0, 3, 4);
  // Just the rowid in r4 changes; r3 is deliberately not rebuilt, so it still refers to the bytes
  // the cursor holds. The result must be the same text under rowid 2.
  p.op(OP_Integer, 2, 4);
  p.op(OP_Insert, 0, 3, 4);
  p.op(OP_Column, 0, 1, 5);
  p.op(OP_Rowid, 0, 6);
  p.resultAndHalt(5, 2);
  p.ready(6, 1);
  EXPECT_EQ(p.rows(), (std::vector<Row>{{T("again"), I(2)}}));
}

// ---- New rowids -------------------------------------------------------------------------

class Rowids : public Storage {
 protected:
  // Inserts `count` rows with NewRowid (autoinc register preset when given);
  // returns the rowids chosen, and the autoinc register's final value.
  std::vector<i64> insertNew(int count, const i64 *autoinc = nullptr, i64 *autoincAfter = nullptr,
                             int *rc = nullptr) {
    // The chosen rowid is in r1, the counter in r3, and one record with a NULL field in r5 serves
    // for the inserted rows. Each rowid is delivered as a row right after its insert.
    Prog p(db);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_OpenWrite, 0, table, 0);
    if (autoinc) p.integer(3, *autoinc);
    p.op(OP_Null, 0, 4);
    p.op(OP_MakeRecord, 4, 1, 5);
    for (int i = 0; i < count; i++) {
      // Register numbers start at 1, so a p3 of 0 means that there is no counter register.
      p.op(OP_NewRowid, 0, 1, autoinc ? 3 : 0);
      p.op(OP_Insert, 0, 5, 1);
      p.op(OP_ResultRow, 1, 1);
    }
    // The counter's final value follows as one extra row. It is split off from the rowids below
    // when the caller passes autoincAfter.
    if (autoinc) p.op(OP_ResultRow, 3, 1);
    p.op(OP_Halt);
    p.setNumCols(1);
    p.ready(5, 1);
    std::vector<Row> rows;
    const int result = p.run(&rows);
    // A caller that passes rc expects to judge the outcome itself; without it, a run that does not
    // finish is a test failure.
    if (rc) {
      *rc = result;
    } else {
      EXPECT_EQ(result, KAVREL_DONE) << p.message();
    }
    std::vector<i64> ids;
    for (const Row &row : rows) ids.push_back(row[0].i);
    if (autoinc && autoincAfter && !ids.empty()) {
      *autoincAfter = ids.back();
      ids.pop_back();
    }
    return ids;
  }
  void insertAt(i64 rowid) {
    Prog p(db);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_OpenWrite, 0, table, 0);
    p.op(OP_Null, 0, 2);
    p.op(OP_MakeRecord, 2, 1, 3);
    p.integer(1, rowid);
    p.op(OP_Insert, 0, 3, 1);
    p.op(OP_Halt);
    p.ready(3, 1);
    ASSERT_EQ(p.run(), KAVREL_DONE) << p.message();
  }
};

TEST_F(Rowids, SequentialFromOneThenPastTheLargest) {
  createTableAndIndex();
  EXPECT_EQ(insertNew(3), (std::vector<i64>{1, 2, 3}));
  insertAt(100);
  // Goes in below the largest rowid and so must not influence the next choice, which is still 101.
  insertAt(50);
  EXPECT_EQ(insertNew(2), (std::vector<i64>{101, 102}));
  // Within one run the next rowid is cached; an explicit rowid at or above
  // it must not be handed out again.
  Prog p(db);
  p.op(OP_Transaction, 0, 1);
  p.op(OP_OpenWrite, 0, table, 0);
  p.op(OP_Null, 0, 2);
  p.op(OP_MakeRecord, 2, 1, 3);
  p.op(OP_NewRowid, 0, 1);
  p.op(OP_Insert, 0, 3, 1);
  p.op(OP_ResultRow, 1, 1);
  // NewRowid gave 103 and would offer 104 next. Taking 104 by hand has to push that on, so the
  // second NewRowid gives 105.
  p.op(OP_Integer, 104, 1);
  p.op(OP_Insert, 0, 3, 1);
  p.op(OP_NewRowid, 0, 1);
  p.op(OP_Insert, 0, 3, 1);
  p.resultAndHalt(1, 1);
  p.ready(3, 1);
  EXPECT_EQ(p.rows(), (std::vector<Row>{{I(103)}, {I(105)}}));
}

TEST_F(Rowids, AutoincrementRegisterRaisesTheChoice) {
  createTableAndIndex();
  insertAt(5);
  const i64 ten = 10;
  i64 after = 0;
  // The choice is one above the larger of the table's last rowid and the counter: max(5, 10) + 1
  // is 11. The register follows each choice and ends at 12.
  EXPECT_EQ(insertNew(2, &ten, &after), (std::vector<i64>{11, 12}));
  EXPECT_EQ(after, 12);
  // A counter at the largest rowid has nothing left to give.
  int rc = KAVREL_OK;
  EXPECT_TRUE(insertNew(1, &kMaxRowid, nullptr, &rc).empty());
  EXPECT_EQ(rc, KAVREL_ERROR);
}

TEST_F(Rowids, AfterTheLargestRowidNewOnesAreRandomAndNeverZero) {
  createTableAndIndex();
  insertAt(kMaxRowid);
  // One above the largest rowid would overflow, so new rowids can no longer be counted up and are
  // drawn at random instead.
  auto ids = insertNew(50);
  ASSERT_EQ(ids.size(), 50u);
  std::set<i64> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(distinct.count(kMaxRowid), 0u);
  EXPECT_EQ(scan().size(), 51u);
}

// ---- Seeks ---------------------------------------------------------------------------

class Seeks : public Storage {
 protected:
  // An index on one integer field holding 10, 20, 20, 20, 30 at rowids 1..5,
  // and a table with rowids 1..5.
  void SetUp() override {
    // The base fixture has to run first, as it opens db and the file these trees are created in.
    Storage::SetUp();
    createTableAndIndex();
    Prog p(db);
    Key key(db, 1);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_OpenWrite, 0, table, 0);
    p.opKey(OP_OpenWrite, 1, index, 0, key);
    // Equal keys are ordered by the rowid that ends each entry, so the index reads (10,1), (20,2),
    // (20,3), (20,4), (30,5).
    const int keys[] = {10, 20, 20, 20, 30};
    for (int i = 0; i < 5; i++) {
      p.op(OP_Integer, keys[i], 1);
      p.op(OP_Integer, i + 1, 2);
      p.op(OP_MakeRecord, 1, 2, 3);
      p.op(OP_IdxInsert, 1, 3);
      p.op(OP_MakeRecord, 1, 1, 4);
      p.op(OP_Insert, 0, 4, 2);
    }
    p.op(OP_Halt);
    p.ready(4, 2);
    ASSERT_EQ(p.run(), KAVREL_DONE) << p.message();
  }

  // The rowid the seek lands on (through the index, or the table's own), or
  // -1 when it jumps.
  i64 seek(int opcode, int target, bool onIndex) {
    // On the index the target is packed into a one-field record in r2; on the table the integer in
    // r1 is itself the key. No row has a negative rowid, so -1 can stand for the jump. That also
    // lets the method serve Found and NotFound.
    Prog p(db);
    Key key(db, 1);
    p.op(OP_Transaction, 0, 0);
    if (onIndex) {
      p.opKey(OP_OpenRead, 0, index, 0, key);
    } else {
      p.op(OP_OpenRead, 0, table, 0);
    }
    p.op(OP_Integer, target, 1);
    if (onIndex) p.op(OP_MakeRecord, 1, 1, 1 + 1);
    const int jump = p.op(opcode, 0, 0, onIndex ? 2 : 1);
    p.op(onIndex ? OP_IdxRowid : OP_Rowid, 0, 3);
    p.op(OP_ResultRow, 3, 1);
    p.jumpHere(jump);
    p.op(OP_Halt);
    p.setNumCols(1);
    p.ready(3, 1);
    auto rows = p.rows();
    return rows.empty() ? -1 : rows[0][0].i;
  }
};

TEST_F(Seeks, MovesLandWhereTheirComparisonSays) {
  // The three equal keys show which end of a run a move picks. For 20, MoveGe stops at the first
  // (rowid 2) and MoveLe at the last (rowid 4), while MoveGt and MoveLt step past the run to
  // rowids 5 and 1. Key 25 falls between entries.
  struct Case {
    int opcode;
    int key;
    i64 indexRowid;  // -1: jumps
  } cases[] = {
      {OP_MoveGe, 20, 2}, {OP_MoveGt, 20, 5}, {OP_MoveLe, 20, 4},  {OP_MoveLt, 20, 1},
      {OP_MoveGe, 25, 5}, {OP_MoveLe, 25, 4}, {OP_MoveGt, 30, -1}, {OP_MoveLt, 10, -1},
      {OP_MoveGe, 5, 1},  {OP_MoveLe, 35, 5},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(seek(c.opcode, c.key, true), c.indexRowid)
        << kavrel3OpcodeName(c.opcode) << " " << c.key;
  }
  // On the table the rowid itself is the key.
  struct TableCase {
    int opcode;
    int key;
    i64 rowid;
  } tableCases[] = {
      {OP_MoveGe, 3, 3},  {OP_MoveGt, 3, 4},  {OP_MoveLe, 3, 3}, {OP_MoveLt, 3, 2},
      {OP_MoveGt, 5, -1}, {OP_MoveLt, 1, -1}, {OP_MoveGe, 0, 1}, {OP_MoveLe, 9, 5},
  };
  for (const TableCase &c : tableCases) {
    EXPECT_EQ(seek(c.opcode, c.key, false), c.rowid) << kavrel3OpcodeName(c.opcode) << " " << c.key;
  }
}

TEST_F(Seeks, FoundMatchesLeadingFieldsNotFoundNeedsTheWholeKey) {
  // The probe holds the key without a rowid. Found jumps for 20 because an entry begins with it.
  // NotFound jumps for 20 as well, because the full entry (20,2) is longer than the probe and so
  // is not equal to it.
  struct Case {
    int opcode;
    int key;
    bool jumps;
  } cases[] = {
      {OP_Found, 20, true},    {OP_Found, 25, false}, {OP_NotFound, 20, true},
      {OP_NotFound, 25, true}, {OP_Found, 30, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(seek(c.opcode, c.key, true) == -1, c.jumps)
        << kavrel3OpcodeName(c.opcode) << " " << c.key;
  }
}

TEST_F(Seeks, IsUniqueReportsTheConflictingRow) {
  // Rowids 0 and 1 have serial types without a body: the key must still be
  // told apart from its rowid.
  {
    // Adds the entry (40, 0) to the five of the fixture, for the cases with key 40 below.
    Prog p(db);
    Key key(db, 1);
    p.op(OP_Transaction, 0, 1);
    p.opKey(OP_OpenWrite, 0, index, 0, key);
    p.op(OP_Integer, 40, 1);
    p.op(OP_Integer, 0, 2);
    p.op(OP_MakeRecord, 1, 2, 3);
    p.op(OP_IdxInsert, 0, 3);
    p.op(OP_Halt);
    p.ready(3, 1);
    ASSERT_EQ(p.run(), KAVREL_DONE) << p.message();
  }
  // The conflict is the rowid of another entry with the same key. For (30, 9) the index holds (30,
  // 5), so the answer is 5; for (30, 5) that entry is the row itself and the key counts as unique.
  struct Case {
    int key;
    int rowid;
    bool unique;
    i64 conflict;
  } cases[] = {
      {30, 5, true, 0},   // the only entry is the row itself
      {30, 9, false, 5},  // another row holds the key
      {25, 9, true, 0},   // no entry with the key
      {50, 9, true, 0},   // beyond the last entry
      {10, 1, true, 0},  {10, 0, false, 1}, {40, 1, false, 0}, {40, 0, true, 0},
  };
  for (const Case &c : cases) {
    Prog p(db);
    Key key(db, 1);
    p.op(OP_Transaction, 0, 0);
    p.opKey(OP_OpenRead, 0, index, 0, key);
    p.op(OP_Integer, c.key, 1);
    p.op(OP_Integer, c.rowid, 2);
    p.op(OP_MakeRecord, 1, 2, 3);
    p.op(OP_Integer, c.rowid, 4);
    // The operand is the number 3, the register holding the full index record, passed through the
    // pointer parameter as a plain integer. The instruction jumps when the key is unique;
    // otherwise it falls through with the conflicting rowid in r4.
    const int jump = p.op4(OP_IsUnique, 0, 0, 4,
                           reinterpret_cast<const void *>(static_cast<intptr_t>(3)), OPND_INT32);
    p.op(OP_ResultRow, 4, 1);
    p.jumpHere(jump);
    p.op(OP_Halt);
    p.setNumCols(1);
    p.ready(4, 1);
    auto rows = p.rows();
    EXPECT_EQ(rows.empty(), c.unique) << c.key << "/" << c.rowid;
    if (!rows.empty()) {
      EXPECT_EQ(rows[0][0], I(c.conflict));
    }
  }
}

TEST_F(Seeks, IdxComparisonsIgnoreTheRowidAndHonourTheBump) {
  // With the bump set, the key counts as lying just above the entries equal to it. On the entry
  // (20, 2), IdxLT with key 20 does not jump without the bump but does with it, and IdxGE turns
  // the other way round.
  struct Case {
    int opcode;
    int bump;
    int key;
    bool jumps;  // the cursor sits on the first 20 (rowid 2)
  } cases[] = {
      {OP_IdxGE, 0, 20, true},  {OP_IdxLT, 0, 20, false}, {OP_IdxLT, 1, 20, true},
      {OP_IdxGE, 1, 20, false}, {OP_IdxLT, 0, 21, true},  {OP_IdxGE, 0, 19, true},
  };
  for (const Case &c : cases) {
    Prog p(db);
    Key key(db, 1);
    p.op(OP_Transaction, 0, 0);
    p.opKey(OP_OpenRead, 0, index, 0, key);
    p.op(OP_Integer, 20, 1);
    p.op(OP_MakeRecord, 1, 1, 2);
    // Parks the cursor on the first entry with key 20; the comparison under test then leaves it
    // there and just decides whether to jump.
    p.op(OP_MoveGe, 0, 0, 2);
    p.op(OP_Integer, c.key, 3);
    p.op(OP_MakeRecord, 3, 1, 4);
    const int jump = p.op(c.opcode, 0, 0, 4);
    p.p5(c.bump);
    p.op(OP_ResultRow, 1, 1);
    p.jumpHere(jump);
    p.op(OP_Halt);
    p.setNumCols(1);
    p.ready(4, 1);
    EXPECT_EQ(p.rows().empty(), c.jumps)
        << kavrel3OpcodeName(c.opcode) << " bump " << c.bump << " " << c.key;
  }
}

// ---- Transactions ------------------------------------------------------------------------

// Runs AutoCommit(p1, p2) and returns its step result.
int autoCommit(kavrel3 *db, int desired, int rollback, std::string *message = nullptr) {
  // The pairs in use are (0, 0) to begin, (1, 0) to commit and (1, 1) to roll back. A single step
  // is enough, as the program delivers no rows.
  Prog p(db);
  p.op(OP_AutoCommit, desired, rollback);
  p.op(OP_Halt);
  p.ready(1, 0);
  const int rc = p.step();
  if (message) *message = p.message();
  return rc;
}

TEST_F(Storage, AFailingProgramRollsBackOnlyItsOwnStatement) {
  createTableAndIndex();
  ASSERT_EQ(autoCommit(db, 0, 0), KAVREL_DONE);
  ASSERT_EQ(db->autoCommit, 0);
  ASSERT_EQ(insertRows(1, 3), KAVREL_DONE);
  {
    // Inserts row 4 and then fails as a constraint with action abort.
    Prog p(db);
    p.op(OP_Transaction, 0, 1);
    // Opens a nested transaction inside the one begun above. It gives the abort something smaller
    // to undo: row 4 goes, rows 1 to 3 stay.
    p.op(OP_Statement, 0);
    p.op(OP_OpenWrite, 0, table, 0);
    p.op(OP_Null, 0, 1);
    p.op(OP_MakeRecord, 1, 1, 2);
    p.op(OP_Integer, 4, 3);
    p.op(OP_Insert, 0, 2, 3);
    p.p5(INS_NCHANGE);
    // Halt takes the error code in p1 and the conflict action in p2, where 2 is abort; the text
    // becomes the program's error message.
    p.op4(OP_Halt, KAVREL_CONSTRAINT, 2, 0, "constraint failed", OPND_STATIC);
    p.ready(3, 1);
    EXPECT_EQ(p.run(), KAVREL_ERROR);
    EXPECT_EQ(p.resultCode(), KAVREL_CONSTRAINT);
    EXPECT_EQ(p.message(), "constraint failed");
    EXPECT_EQ(p.v()->openedStatement, 1);
  }
  // The undone insert must not be reported as a change, although it was counted while the program
  // ran.
  EXPECT_EQ(kavrel3_changes(db), 0);
  EXPECT_EQ(db->autoCommit, 0);
  EXPECT_EQ(scan().size(), 3u);

  // Nothing is visible to another connection before the commit.
  kavrel3 *other = openDb(path);
  // The table itself was committed before the transaction began, so the other connection can open
  // it and finds it empty.
  EXPECT_EQ(scan(other).size(), 0u);
  ASSERT_EQ(autoCommit(db, 1, 0), KAVREL_DONE);
  EXPECT_EQ(db->autoCommit, 1);
  EXPECT_EQ(scan(other).size(), 3u);
  closeDb(other);
  EXPECT_EQ(integrity({table, index}), "");
}

TEST_F(Storage, AFailingAutoCommitProgramLeavesNothingBehind) {
  createTableAndIndex();
  ASSERT_EQ(insertRows(1, 10), KAVREL_DONE);
  // With no surrounding transaction, both actions must come to the same end: row 11 gone, no write
  // transaction left open, and the connection still in auto-commit mode.
  for (int action : {1, 2}) {  // rollback, abort
    Prog p(db);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_Statement, 0);
    p.op(OP_OpenWrite, 0, table, 0);
    p.op(OP_Null, 0, 1);
    p.op(OP_MakeRecord, 1, 1, 2);
    p.op(OP_Integer, 11, 3);
    p.op(OP_Insert, 0, 2, 3);
    p.op(OP_Halt, KAVREL_CONSTRAINT, action);
    p.ready(3, 1);
    EXPECT_EQ(p.run(), KAVREL_ERROR) << action;
    EXPECT_EQ(db->autoCommit, 1);
    EXPECT_FALSE(kavrel3BtreeIsInTrans(db->dbs[0].btree)) << action;
    EXPECT_EQ(scan().size(), 10u) << action;
  }
  // A successful program commits at its halt.
  ASSERT_EQ(insertRows(11, 12), KAVREL_DONE);
  // Not even a read transaction may remain after the halt, or the connection would keep its lock
  // on the file.
  EXPECT_FALSE(kavrel3BtreeIsInReadTrans(db->dbs[0].btree));
  kavrel3 *other = openDb(path);
  EXPECT_EQ(scan(other).size(), 12u);
  closeDb(other);
}

TEST_F(Storage, ASecondConnectionSeesNoneOrAllOfAProgramsChanges) {
  createTableAndIndex();
  kavrel3 *other = openDb(path);
  Prog *writer = nullptr;
  // The writer pauses after its 150th of 300 rows.
  ASSERT_EQ(insertRows(1, 300, db, 150, &writer), KAVREL_ROW) << writer->message();
  // This scan runs to its halt and drops its shared lock before the writer goes on; a reader still
  // holding it would block the writer's commit.
  EXPECT_EQ(scan(other).size(), 0u);
  EXPECT_EQ(writer->run(), KAVREL_DONE) << writer->message();
  delete writer;
  EXPECT_EQ(scan(other).size(), 300u);
  closeDb(other);
}

TEST_F(Storage, AWriterWaitsForTheLockAndRetriesTheSameInstruction) {
  createTableAndIndex();
  kavrel3 *other = openDb(path);
  ASSERT_EQ(autoCommit(db, 0, 0), KAVREL_DONE);
  ASSERT_EQ(insertRows(1, 5), KAVREL_DONE);  // db holds the write lock
  Prog *blocked = nullptr;
  // The other connection fails at its very first instruction, Transaction, and stays there: pc is
  // still 0, so a further step tries the same instruction again instead of going on without a
  // lock.
  EXPECT_EQ(insertRows(6, 8, other, 0, &blocked), KAVREL_BUSY);
  EXPECT_EQ(blocked->v()->pc, 0);
  EXPECT_EQ(blocked->step(), KAVREL_BUSY);
  ASSERT_EQ(autoCommit(db, 1, 0), KAVREL_DONE);
  // The rows inserted by db are committed by now, so the retried program sees the largest rowid 5
  // and continues with 6 to 8.
  EXPECT_EQ(blocked->run(), KAVREL_DONE) << blocked->message();
  delete blocked;
  EXPECT_EQ(scan().size(), 8u);
  closeDb(other);
}

// A reset cannot retry a commit that met a reader's lock: the run fails as
// busy and is undone, and the connection no longer counts it as active.
TEST_F(Storage, AResetThatMeetsABusyCommitUndoesTheRun) {
  createTableAndIndex();
  kavrel3 *other = openDb(path);
  Prog *writer = nullptr;
  // Pausing at row 3, the last one, leaves the writer with its work done but uncommitted, so the
  // reset below is what attempts the commit.
  ASSERT_EQ(insertRows(1, 3, db, 3, &writer), KAVREL_ROW) << writer->message();
  Prog reader(other);
  reader.op(OP_Transaction, 0, 0);
  reader.op(OP_ResultRow, 1, 0);
  reader.op(OP_Halt);
  reader.ready(1, 0);
  ASSERT_EQ(reader.step(), KAVREL_ROW);  // other holds a shared lock

  EXPECT_EQ(writer->reset(), KAVREL_BUSY);
  EXPECT_EQ(writer->v()->magic, VDBE_MAGIC_INIT);
  EXPECT_EQ(db->activeStatementCount, 0);
  EXPECT_EQ(db->autoCommit, 1);
  EXPECT_FALSE(kavrel3BtreeIsInTrans(db->dbs[0].btree));
  delete writer;
  // Finalizing the reader gives up the shared lock, without which the insert below could not
  // commit.
  reader.finalize();
  EXPECT_EQ(scan(other).size(), 0u);

  // The next auto-commit write commits.
  ASSERT_EQ(insertRows(1, 2), KAVREL_DONE);
  EXPECT_EQ(db->activeStatementCount, 0);
  EXPECT_EQ(scan(other).size(), 2u);
  closeDb(other);
  EXPECT_EQ(integrity({table, index}), "");
}

// A fault that rolled everything back at halt, while another statement is
// still running, takes no statement-level action afterwards and reports the
// run's changes as it made them.
TEST_F(Storage, AFaultRolledBackAtHaltSkipsTheStatementLevelChoice) {
  createTableAndIndex();
  ASSERT_EQ(insertRows(1, 3), KAVREL_DONE);
  Prog reader(db);
  reader.op(OP_Transaction, 0, 0);
  reader.op(OP_ResultRow, 1, 0);
  reader.op(OP_Halt);
  reader.ready(1, 0);
  // The reader stays paused on the same connection, so it is the one statement still counted as
  // active when the failing program halts.
  ASSERT_EQ(reader.step(), KAVREL_ROW);

  Prog p(db);
  p.op(OP_Transaction, 0, 1);
  p.op(OP_OpenWrite, 0, table, 0);
  p.op(OP_Null, 0, 1);
  p.op(OP_MakeRecord, 1, 1, 2);
  p.op(OP_Integer, 4, 3);
  p.op(OP_Insert, 0, 2, 3);
  p.p5(INS_NCHANGE);
  // Although the action says abort, the I/O fault undoes the whole transaction. The row is gone,
  // yet the change count of 1 made by the run is still reported.
  p.op(OP_Halt, KAVREL_IOERR, 2);  // an I/O fault, conflict action abort
  p.ready(3, 1);
  EXPECT_EQ(p.run(), KAVREL_ERROR);
  EXPECT_EQ(p.resultCode(), KAVREL_IOERR);
  EXPECT_EQ(kavrel3_changes(db), 1);
  EXPECT_EQ(db->autoCommit, 1);
  EXPECT_EQ(db->activeStatementCount, 1);
  EXPECT_FALSE(kavrel3BtreeIsInTrans(db->dbs[0].btree));
  p.finalize();
  reader.finalize();
  EXPECT_EQ(scan().size(), 3u);
  EXPECT_EQ(integrity({table, index}), "");
}

TEST_F(Storage, AutoCommitRefusesWhatCannotBeDone) {
  struct Case {
    int desired, rollback;
    bool inTransaction;
    const char *message;
  } cases[] = {
      {1, 0, false, "cannot commit - no transaction is active"},
      {1, 1, false, "cannot rollback - no transaction is active"},
      {0, 0, true, "cannot start a transaction within a transaction"},
  };
  for (const Case &c : cases) {
    // The flag is set directly instead of running a begin, so each case starts from a known mode
    // whatever the one before it left behind.
    db->autoCommit = c.inTransaction ? 0 : 1;
    std::string message;
    EXPECT_EQ(autoCommit(db, c.desired, c.rollback, &message), KAVREL_ERROR);
    EXPECT_EQ(message, c.message);
  }
  // A commit while another statement is running.
  db->autoCommit = 0;
  createTableAndIndex();
  ASSERT_EQ(insertRows(1, 3), KAVREL_DONE);
  for (int rollback : {0, 1}) {
    Prog reader(db);
    reader.op(OP_Transaction, 0, 0);
    reader.op(OP_OpenRead, 0, table, 0);
    // The target 3 is the ResultRow, counting instructions from 0, so the program pauses there
    // whether or not the table has rows.
    reader.op(OP_Rewind, 0, 3);
    reader.op(OP_ResultRow, 1, 0);
    reader.op(OP_Halt);
    reader.ready(1, 1);
    ASSERT_EQ(reader.step(), KAVREL_ROW);
    std::string message;
    EXPECT_EQ(autoCommit(db, 1, rollback, &message), KAVREL_ERROR);
    EXPECT_EQ(message, rollback ? "cannot rollback transaction - SQL statements in progress"
                                : "cannot commit transaction - SQL statements in progress");
  }
  EXPECT_EQ(db->autoCommit, 0);
  // The readers are finalized at the end of their loop passes, so nothing is running now and the
  // same rollback goes through. It also undoes the table, the index and the rows made in this
  // transaction.
  ASSERT_EQ(autoCommit(db, 1, 1), KAVREL_DONE);
  EXPECT_EQ(db->autoCommit, 1);
}

// Two files written by one program commit together through a master
// journal, which is gone once the commit is over.
TEST_F(Storage, TwoWrittenFilesCommitThroughAMasterJournal) {
  const std::string second = path + "-second";
  removeFiles(second);
  // A run killed mid-commit may have left a master journal behind.
  std::system(("rm -f '" + path + "'-mj*").c_str());
  // A copy of the connection's two entries with room for a third stands in as its database array.
  // It lives on this stack frame, so the built-in array has to be put back before the test returns
  // and the connection is closed.
  DbEntry entries[3] = {db->dbs[0], db->dbs[1], {}};
  entries[2].name = const_cast<char *>("aux");
  ASSERT_EQ(kavrel3BtreeOpen(second.c_str(), db, &entries[2].btree, 0,
                             KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB),
            KAVREL_OK);
  db->dbs = entries;
  db->dbCount = 3;
  {
    Prog p(db);
    p.op(OP_Transaction, 0, 1);
    // Both transactions are for writing. That makes the commit span two files, which is the
    // condition for a master journal.
    p.op(OP_Transaction, 2, 1);
    p.op(OP_CreateTable, 0, 1);
    p.op(OP_CreateTable, 2, 2);
    p.op(OP_Integer, 11, 3);
    p.op(OP_SetCookie, 0, 5, 3);
    p.op(OP_Integer, 22, 3);
    p.op(OP_SetCookie, 2, 5, 3);
    p.op(OP_Halt);
    p.ready(3, 0);
    // The commit hook sees the commit coming; nothing is on disk yet.
    struct Seen {
      int calls = 0;
    } seen;
    // A lambda that captures nothing converts to a plain function pointer, so the counter is
    // reached through commitArg. Returning 0 lets the commit go ahead, and one call is expected
    // although two files are written.
    db->commitCallback = [](void *arg) {
      static_cast<Seen *>(arg)->calls++;
      return 0;
    };
    db->commitArg = &seen;
    EXPECT_EQ(p.run(), KAVREL_DONE) << p.message();
    EXPECT_EQ(seen.calls, 1);
    // Removed here because seen goes out of scope at the end of this block.
    db->commitCallback = nullptr;
  }
  // The second tree is closed by hand, as the connection forgets about it once its array is
  // restored.
  kavrel3BtreeClose(entries[2].btree);
  db->dbs = db->builtinDbs;
  db->dbCount = 2;
  // Both files hold their change; no master journal is left beside them.
  for (const std::string &file : {path, second}) {
    // Read back through a fresh handle without a connection, so the value comes from the file and
    // not from the state of the writing connection. SetCookie with p2 5 wrote meta value 6.
    Btree *bt = nullptr;
    ASSERT_EQ(kavrel3BtreeOpen(file.c_str(), nullptr, &bt, 0,
                               KAVREL_OPEN_READWRITE | KAVREL_OPEN_MAIN_DB),
              KAVREL_OK);
    u32 value = 0;
    EXPECT_EQ(kavrel3BtreeGetMeta(bt, 6, &value), KAVREL_OK);
    EXPECT_EQ(value, file == path ? 11u : 22u);
    kavrel3BtreeClose(bt);
  }
  const std::string dir = testing::TempDir();
  std::string leftovers;
  if (FILE *ls = popen(
          ("ls '" + dir + "' | grep -F -e '" + path.substr(dir.size()) + "-mj'").c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, ls)) leftovers += line;
    pclose(ls);
  }
  EXPECT_EQ(leftovers, "");
  removeFiles(second);
}

// ---- Schema cookies and B-trees as a whole ----------------------------------------------

TEST_F(Storage, AStaleSchemaCookieFailsTheProgram) {
  createTableAndIndex();
  kavrel3 *other = openDb(path);
  // The other connection changes the schema cookie to 7.
  {
    Prog p(other);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_Integer, 7, 1);
    p.op(OP_SetCookie, 0, 0, 1);
    p.op(OP_Halt);
    p.ready(1, 0);
    EXPECT_EQ(p.run(), KAVREL_DONE) << p.message();
    EXPECT_EQ(other->dbs[0].schema->schemaCookie, 7);
  }
  // Not run at all; it is there to show that a schema mismatch found by one program marks the
  // connection's other statements as expired.
  Prog bystander(db);
  bystander.op(OP_Halt);
  bystander.ready(1, 0);
  // The file's cookie is now 7. A program built for 0 must stop at VerifyCookie, and one built for
  // 7 passes and reads the value back.
  for (int expected : {0, 7}) {
    Prog p(db);
    p.op(OP_Transaction, 0, 0);
    p.op(OP_VerifyCookie, 0, expected);
    p.op(OP_ReadCookie, 0, 1, 0);
    p.resultAndHalt(1, 1);
    p.ready(1, 0);
    std::vector<Row> rows;
    const int rc = p.run(&rows);
    if (expected == 0) {
      EXPECT_EQ(rc, KAVREL_ERROR);
      EXPECT_EQ(p.resultCode(), KAVREL_SCHEMA);
      EXPECT_EQ(p.message(), "database schema has changed");
      EXPECT_EQ(bystander.v()->expired, 1);
    } else {
      EXPECT_EQ(rc, KAVREL_DONE) << p.message();
      EXPECT_EQ(rows, (std::vector<Row>{{I(7)}}));
    }
  }
  closeDb(other);
}

TEST_F(Storage, CookiesClearingAndDroppingTrees) {
  createTableAndIndex();
  ASSERT_EQ(insertRows(1, 50), KAVREL_DONE);
  {
    Prog p(db);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_Integer, 4242, 1);
    p.op(OP_SetCookie, 0, 5, 1);  // meta 6
    p.op(OP_ReadCookie, 0, 2, 5);
    // The slot works out as 1 - (-5) = 6, the same value the line above reads, so both result
    // columns show 4242.
    p.op(OP_ReadCookie, -1, 3, 1 - 6);  // negative database: meta 1 - p3
    // Empties the index but keeps its root page, so it can still be opened and scans as empty,
    // while the table keeps its 50 rows.
    p.op(OP_Clear, index, 0);
    p.resultAndHalt(2, 2);
    p.ready(3, 0);
    EXPECT_EQ(p.rows(), (std::vector<Row>{{I(4242), I(4242)}}));
  }
  EXPECT_EQ(scanIndex().size(), 0u);
  EXPECT_EQ(scan().size(), 50u);
  {
    Prog p(db);
    p.op(OP_Transaction, 0, 1);
    p.op(OP_Destroy, index, 1, 0);
    p.resultAndHalt(1, 1);
    p.ready(1, 0);
    EXPECT_EQ(p.rows(), (std::vector<Row>{{I(0)}}));
  }
  // The index is left out on purpose: its pages were given back to the file, so nothing may be
  // reported as unaccounted for.
  EXPECT_EQ(integrity({table}), "");
}

TEST_F(Storage, DestroyRefusesWhileAnotherStatementRuns) {
  createTableAndIndex();
  ASSERT_EQ(insertRows(1, 3), KAVREL_DONE);
  Prog reader(db);
  reader.op(OP_Transaction, 0, 0);
  reader.op(OP_OpenRead, 0, table, 0);
  reader.op(OP_Rewind, 0, 3);
  reader.op(OP_ResultRow, 1, 0);
  reader.op(OP_Halt);
  reader.ready(1, 1);
  ASSERT_EQ(reader.step(), KAVREL_ROW);
  Prog dropper(db);
  dropper.op(OP_Transaction, 0, 1);
  dropper.op(OP_Destroy, index, 1, 0);
  dropper.op(OP_Halt);
  dropper.ready(1, 0);
  EXPECT_EQ(dropper.run(), KAVREL_ERROR);
  EXPECT_EQ(dropper.resultCode(), KAVREL_LOCKED);
  // The refused drop must leave the reader undisturbed, which can still finish its run.
  EXPECT_EQ(reader.run(), KAVREL_DONE);
}

TEST_F(Storage, IntegrityCheckReportsATreeItWasNotTold) {
  createTableAndIndex();
  ASSERT_EQ(insertRows(1, 20), KAVREL_DONE);
  // Leaving the index out leaves its pages unaccounted for.
  EXPECT_NE(integrity({table}), "");
}

// ---- Ephemeral tables -------------------------------------------------------------------

TEST_F(Storage, EphemeralTablesAndIndexesLiveInPrivateFiles) {
  Prog p(db);
  Key key(db, 1);
  // Opened without a key description, cursor 0 is a table; cursor 1 gets one and is an index.
  // There is no Transaction instruction, because neither lives in a database of the connection.
  p.op(OP_OpenEphemeral, 0, 1);
  p.opKey(OP_OpenEphemeral, 1, 1, 0, key);
  const int values[] = {42, -3, 17, 99, 0};
  for (int i = 0; i < 5; i++) {
    p.op(OP_Integer, values[i], 1);
    p.op(OP_MakeRecord, 1, 1, 2);
    // Rowids grow with each insert, which is why scanning the table returns the values in
    // insertion order.
    p.op(OP_NewRowid, 0, 3);
    p.op(OP_Insert, 0, 2, 3);
    p.op(OP_IdxInsert, 1, 2);
  }
  // The table in insertion order, then the index in key order.
  for (int c = 0; c < 2; c++) {
    const int rewind = p.op(OP_Rewind, c, 0);
    const int loop = p.here();
    p.op(OP_Column, c, 0, 4);
    p.op(OP_ResultRow, 4, 1);
    p.op(OP_Next, c, loop);
    p.jumpHere(rewind);
  }
  p.op(OP_Halt);
  p.setNumCols(1);
  p.ready(4, 2);
  std::vector<Row> rows = p.rows();
  std::vector<i64> got;
  for (const Row &r : rows) got.push_back(r[0].i);
  EXPECT_EQ(got, (std::vector<i64>{42, -3, 17, 99, 0, -3, 0, 17, 42, 99}));
}

// ---- The row-id FIFO and saved contexts -----------------------------------------------------

TEST_F(Storage, FifoInstructionsReturnRowidsInOrder) {
  constexpr int kCount = 1000000;
  Prog p(db);
  p.integer(1, 0);
  p.integer(2, kCount);
  p.op(OP_Integer, 0, 3);  // sum of differences from the expected
  // Writes the rowids 0 to 999999; r1 is raised before the test, so the loop stops with r1 at
  // kCount.
  const int fill = p.here();
  p.op(OP_FifoWrite, 1);
  p.op(OP_AddImm, 1, 1);
  p.op(OP_Lt, 2, fill, 1);
  p.op(OP_Integer, 0, 1);
  // r1 restarts at 0 and counts along as the value expected next, while r3 goes up by one for each
  // rowid that differs. When the FIFO is empty r1 must be kCount again, which shows that none was
  // lost or added.
  const int drain = p.here();
  const int empty = p.op(OP_FifoRead, 4, 0);
  const int same = p.op(OP_Eq, 1, 0, 4);
  p.op(OP_AddImm, 3, 1);
  p.jumpHere(same);
  p.op(OP_AddImm, 1, 1);
  p.op(OP_Goto, 0, drain);
  p.jumpHere(empty);
  p.op(OP_ResultRow, 1, 3);
  p.op(OP_Halt);
  p.setNumCols(3);
  p.ready(4, 0);
  EXPECT_EQ(p.rows(), (std::vector<Row>{{I(kCount), I(kCount), I(0)}}));
}

TEST_F(Storage, ContextPushSavesTheFifoAndCountsForTheTrigger) {
  Prog p(db);
  db->lastRowid = 11;
  p.op(OP_OpenPseudo, 0, 0);
  p.op(OP_Null, 0, 5);
  p.op(OP_Integer, 1, 1);
  p.op(OP_FifoWrite, 1);  // the outer FIFO holds 1
  // Sets aside the outer FIFO, change count and last rowid, and the trigger part starts with an
  // empty FIFO. Without that, the first read below would return 1 instead of 2.
  p.op(OP_ContextPush);
  p.op(OP_Integer, 2, 1);
  p.op(OP_FifoWrite, 1);  // the trigger's FIFO holds 2
  p.op(OP_Integer, 99, 6);
  p.op(OP_Insert, 0, 5, 6);  // the trigger changes a row
  p.p5(INS_NCHANGE | INS_LASTROWID);
  p.op(OP_FifoRead, 2, 0);
  // Must jump, since the trigger wrote one rowid. It then leaves r3 as it was, hence the NULL in
  // the expected row.
  const int innerEmpty = p.op(OP_FifoRead, 3, 0);  // and nothing else
  p.op(OP_Halt, KAVREL_INTERNAL, 2);
  p.jumpHere(innerEmpty);
  p.op(OP_ContextPop);
  // The outer FIFO is back after the pop, with its 1 still unread.
  p.op(OP_FifoRead, 4, 0);
  p.resultAndHalt(2, 3);
  p.ready(6, 1);
  std::vector<Row> rows;
  EXPECT_EQ(p.run(&rows), KAVREL_DONE) << p.message();
  EXPECT_EQ(rows, (std::vector<Row>{{I(2), N(), I(1)}}));
  // The trigger's change and rowid were forgotten with its context.
  EXPECT_EQ(db->lastRowid, 11);
  EXPECT_EQ(kavrel3_changes(db), 0);
}

// ---- Out of memory -------------------------------------------------------------------------

// A whole session under every allocation failure: it ends cleanly, and what
// it managed to commit is consistent.
TEST(StorageOom, CreateInsertAndReadFailCleanly) {
  const std::string path = testing::TempDir() + "vdbe-storage-oom.db";
  const OomReport report = kavrelRunWithOom([&] {
    // The session is run many times over, so each run begins by deleting what the one before it
    // left.
    removeFiles(path);
    kavrel3 *db = nullptr;
    // openDb is not used because it expects success, and here a failed allocation is a normal
    // outcome. After a failed open the handle is still closed, so that a connection that was
    // partly built is released.
    const int opened = kavrel3_open(path.c_str(), &db);
    if (opened != KAVREL_OK) {
      kavrel3_close(db);
      return opened;
    }
    kavrel3_mutex_enter(db->mutex);
    int rc = KAVREL_OK;
    {
      // The inner block finalizes the program before closeDb, which expects the close to succeed.
      Prog p(db);
      p.op(OP_Transaction, 0, 1);
      p.op(OP_CreateTable, 0, 1);
      p.op(OP_SetNumColumns, 0, 1);
      p.op(OP_OpenWrite, 0, 1, 0);
      // The flag makes p2 of the open a register number instead of a page: the root is unknown
      // while the program is built, and CreateTable puts it into r1 at run time.
      p.p5(1);
      for (int i = 0; i < 5; i++) {
        p.text(2, "value " + std::to_string(i));
        p.op(OP_MakeRecord, 2, 1, 3);
        p.op(OP_NewRowid, 0, 4);
        p.op(OP_Insert, 0, 3, 4);
      }
      p.op(OP_Rewind, 0, 0);
      p.op(OP_Column, 0, 0, 5);
      p.op(OP_Halt);
      p.ready(5, 1);
      rc = p.run();
      if (rc == KAVREL_DONE)
        rc = KAVREL_OK;
      else
        rc = p.resultCode();
    }
    closeDb(db);
    removeFiles(path);
    // An allocation that fails during file access is reported as an I/O error of its own kind. It
    // is folded into KAVREL_NOMEM, so the harness sees a single code for running out of memory.
    return rc == KAVREL_IOERR_NOMEM ? KAVREL_NOMEM : rc;
  });
  // Guards against an empty success: the session must have made a fair number of allocations and
  // failed on many of them for the test to mean anything.
  EXPECT_GT(report.allocations, 20);
  EXPECT_GT(report.nomemRuns, 20);
}

}  // namespace
