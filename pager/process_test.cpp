// The pager between processes: a writer killed with SIGKILL at random
// moments never leaves a database that a reader sees half-written, and a
// writer in one process waits for a reader in another through its busy
// handler while keeping new readers out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "pager/pager_testutil.h"

using namespace pagertest;

namespace {

constexpr int kPage = 1024;
constexpr int kMainDb = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB;
constexpr uint32_t kMaxPages = 60;

// Page 1 is a manifest: the transaction that wrote it, the page count and
// the stamp every other page must carry, with a sum over all of it.
constexpr int kManifest = 100;

uint32_t manifestSum(const unsigned char *d) {
  uint32_t sum = 0;
  for (int i = kManifest; i < kManifest + 8 + 4 * static_cast<int>(kMaxPages); i++)
    sum = sum * 31 + d[i];
  return sum;
}

struct Manifest {
  uint32_t txn = 0;
  uint32_t pages = 0;
  std::vector<uint32_t> stamps;  // of pages 1..pages (page 1's is txn)
};

bool readManifest(const unsigned char *d, Manifest *m) {
  m->txn = get32(d + kManifest);
  m->pages = get32(d + kManifest + 4);
  if (m->pages > kMaxPages || get32(d + 96) != manifestSum(d)) return false;
  m->stamps.assign(m->pages, 0);
  for (uint32_t i = 0; i < m->pages; i++) m->stamps[i] = get32(d + kManifest + 8 + 4 * i);
  return true;
}

void writeManifest(unsigned char *d, const Manifest &m) {
  std::memset(d + kManifest, 0, 8 + 4 * kMaxPages);
  put32(d + kManifest, m.txn);
  put32(d + kManifest + 4, m.pages);
  for (uint32_t i = 0; i < m.pages; i++) put32(d + kManifest + 8 + 4 * i, m.stamps[i]);
  put32(d + 96, manifestSum(d));
}

// The writer of the kill test: transactions forever, each acknowledged on
// `ack` once committed. Runs in the child; never returns.
[[noreturn]] void writerLoop(const std::string &path, uint64_t seed, int ack) {
  std::mt19937_64 rng(seed);
  Pager *p = nullptr;
  if (kavrel3PagerOpen(kavrel3OsDefaultVfs(), &p, path.c_str(), 0, 0, kMainDb) != KAVREL_OK)
    _exit(2);
  kavrel3PagerSetCachesize(p, 10);  // spills: the file is written before commit
  kavrel3PagerSetSafetyLevel(p, 1 + static_cast<int>(seed % 3), 0);
  for (;;) {
    PagerPage *pg1;
    if (kavrel3PagerAcquire(p, 1, &pg1, 0) != KAVREL_OK) _exit(3);
    auto *d = static_cast<unsigned char *>(kavrel3PagerGetData(pg1));
    Manifest m;
    if (!readManifest(d, &m)) _exit(4);
    if (m.pages == 0) m.pages = 1, m.stamps = {0};
    uint32_t txn = m.txn + 1;
    if (kavrel3PagerBegin(pg1, 0) != KAVREL_OK || kavrel3PagerWrite(pg1) != KAVREL_OK) _exit(5);
    int changes = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < changes; i++) {
      uint32_t n = 2 + static_cast<uint32_t>(rng() % m.pages);  // may append one
      if (n > kMaxPages) continue;
      if (stampPage(p, n, txn) != KAVREL_OK) _exit(6);
      if (n > m.pages) {
        m.pages = n;
        m.stamps.resize(n);
      }
      m.stamps[n - 1] = txn;
    }
    Pgno nTrunc = 0;
    if (rng() % 8 == 0 && m.pages > 4) {
      nTrunc = m.pages - 1 - static_cast<Pgno>(rng() % 3);
      m.pages = nTrunc;
      m.stamps.resize(nTrunc);
    }
    m.txn = txn;
    m.stamps[0] = txn;
    put32(d + 4, txn);
    writeManifest(d, m);
    if (kavrel3PagerCommitPhaseOne(p, nullptr, nTrunc, 0) != KAVREL_OK) _exit(7);
    if (kavrel3PagerCommitPhaseTwo(p) != KAVREL_OK) _exit(8);
    kavrel3PagerUnref(pg1);
    unsigned char b[4];
    put32(b, txn);
    if (write(ack, b, 4) != 4) _exit(9);
  }
}

TEST(PagerProcesses, KilledWriterLeavesACommittedState) {
  ScratchDir dir;
  std::string path = dir.file("kill.db");
  std::mt19937_64 rng(42);
  uint32_t lastSeen = 0;
  int rounds = 25;
  int progressed = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writerLoop(path, static_cast<uint64_t>(round) * 977 + 1, fds[1]);
    }
    close(fds[1]);
    usleep(static_cast<useconds_t>(2000 + rng() % 40000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited by itself with " << WEXITSTATUS(status);
    uint32_t acked = lastSeen;
    unsigned char b[4];
    while (read(fds[0], b, 4) == 4) acked = get32(b);
    close(fds[0]);

    Pager *p = nullptr;
    ASSERT_EQ(kavrel3PagerOpen(kavrel3OsDefaultVfs(), &p, path.c_str(), 0, 0, kMainDb), KAVREL_OK);
    PagerPage *pg1;
    ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
    Manifest m;
    ASSERT_TRUE(readManifest(static_cast<unsigned char *>(kavrel3PagerGetData(pg1)), &m));
    // A killed process loses nothing the system already has: the last
    // acknowledged commit is there, or the one that was on its way.
    EXPECT_GE(m.txn, acked);
    EXPECT_LE(m.txn, acked + 1);
    EXPECT_EQ(kavrel3PagerPagecount(p), static_cast<int>(m.pages));
    for (uint32_t n = 2; n <= m.pages; n++)
      EXPECT_EQ(readStamp(p, n), long(m.stamps[n - 1])) << "page " << n;
    kavrel3PagerUnref(pg1);
    kavrel3PagerClose(p);
    if (m.txn > lastSeen) progressed++;
    lastSeen = m.txn;
    if (HasFailure()) break;
  }
  EXPECT_GT(progressed, rounds / 2);
}

// ---- Two processes, one reader and one writer -------------------------------------

// Commits pages 1..3 stamped txn with a fresh pager.
void commitAll(const std::string &path, uint32_t txn) {
  Pager *p = nullptr;
  ASSERT_EQ(kavrel3PagerOpen(kavrel3OsDefaultVfs(), &p, path.c_str(), 0, 0, kMainDb), KAVREL_OK);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  for (uint32_t n = 1; n <= 3; n++) ASSERT_EQ(stampPage(p, n, txn), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  kavrel3PagerClose(p);
}

// The reader child: holds SHARED on page 2 until told to let go, reports
// what it saw then and after the writer finished. Never returns.
[[noreturn]] void readerChild(const std::string &path, int toParent, int fromParent) {
  Pager *p = nullptr;
  if (kavrel3PagerOpen(kavrel3OsDefaultVfs(), &p, path.c_str(), 0, 0, kMainDb) != KAVREL_OK)
    _exit(2);
  Busy busy;
  busy.giveUpAfter = 10000;
  busy.onCall = [] { usleep(1000); };
  kavrel3PagerSetBusyhandler(p, &busy.record);
  PagerPage *pg2;
  if (kavrel3PagerAcquire(p, 2, &pg2, 0) != KAVREL_OK) _exit(3);
  char c = 'r';
  if (write(toParent, &c, 1) != 1) _exit(4);
  if (read(fromParent, &c, 1) != 1) _exit(5);
  // Still inside the read: both pages are of the old transaction.
  unsigned char report[8];
  put32(report, static_cast<uint32_t>(readStamp(p, 2)));
  uint32_t third = static_cast<uint32_t>(readStamp(p, 3));
  kavrel3PagerUnref(pg2);
  if (third != get32(report)) put32(report, 0xdeadu);
  // A new read waits (busy handler) until the writer is done.
  uint32_t a = static_cast<uint32_t>(readStamp(p, 2));
  uint32_t b = static_cast<uint32_t>(readStamp(p, 3));
  put32(report + 4, a == b ? a : 0xdeadu);
  if (write(toParent, report, 8) != 8) _exit(6);
  kavrel3PagerClose(p);
  _exit(0);
}

TEST(PagerProcesses, WriterWaitsForAReaderInAnotherProcess) {
  ScratchDir dir;
  std::string path = dir.file("two.db");
  commitAll(path, 1);
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    readerChild(path, up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  char c = 0;
  ASSERT_EQ(read(up[0], &c, 1), 1);

  Pager *w = nullptr;
  ASSERT_EQ(kavrel3PagerOpen(kavrel3OsDefaultVfs(), &w, path.c_str(), 0, 0, kMainDb), KAVREL_OK);
  Busy busy;
  busy.giveUpAfter = 2;
  kavrel3PagerSetBusyhandler(w, &busy.record);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(w, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  for (uint32_t n = 1; n <= 3; n++) ASSERT_EQ(stampPage(w, n, 2), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerCommitPhaseOne(w, nullptr, 0, 0), KAVREL_BUSY);
  EXPECT_EQ(busy.calls, 3);
  // PENDING keeps a new reader out, in this process too.
  Pager *late = nullptr;
  ASSERT_EQ(kavrel3PagerOpen(kavrel3OsDefaultVfs(), &late, path.c_str(), 0, 0, kMainDb), KAVREL_OK);
  PagerPage *lp;
  EXPECT_EQ(kavrel3PagerAcquire(late, 2, &lp, 0), KAVREL_BUSY);
  // Tell the reader to finish, and wait for it through the handler.
  busy.calls = 0;
  busy.giveUpAfter = 5000;
  bool told = false;
  busy.onCall = [&] {
    if (!told) {
      char go = 'g';
      EXPECT_EQ(write(down[1], &go, 1), 1);
      told = true;
    }
    usleep(1000);
  };
  EXPECT_EQ(kavrel3PagerCommitPhaseOne(w, nullptr, 0, 0), KAVREL_OK);
  EXPECT_GE(busy.calls, 1);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(w), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  unsigned char report[8];
  ASSERT_EQ(read(up[0], report, 8), 8);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(get32(report), 1u);      // the old transaction, whole
  EXPECT_EQ(get32(report + 4), 2u);  // then the new one, whole
  EXPECT_EQ(readStamp(late, 3), 2);
  kavrel3PagerClose(late);
  kavrel3PagerClose(w);
  close(up[0]);
  close(down[1]);
}

}  // namespace
