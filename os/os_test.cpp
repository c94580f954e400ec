// Tests of the registry of OS-interface implementations and of the defaults
// the wrappers add.
#include <gtest/gtest.h>

#include <string>

#include "os/os.h"

namespace {

// A record that only needs a name to sit in the registry.
kavrel3_vfs namedVfs(const char *name) {
  // Value-initialization leaves the method slots and the next link null, so such a record can be
  // listed and looked up but not used to open anything. The name pointer is stored as given and
  // must outlive the record; the tests pass literals.
  kavrel3_vfs v{};
  v.structVersion = 1;
  v.name = name;
  return v;
}

// Joins the names from the default record onward by following next, so the result shows both
// membership and order, as in "unix,b,a". An empty registry gives an empty string.
std::string listNames() {
  std::string s;
  for (kavrel3_vfs *p = kavrel3_vfs_find(nullptr); p; p = p->next) {
    if (!s.empty()) s += ",";
    s += p->name;
  }
  return s;
}

TEST(VfsRegistry, DefaultIsTheBuiltInUnixRecord) {
  kavrel3_vfs *dflt = kavrel3_vfs_find(nullptr);
  ASSERT_NE(dflt, nullptr);
  EXPECT_EQ(dflt, kavrel3OsDefaultVfs());
  EXPECT_STREQ(dflt->name, "unix");
  EXPECT_EQ(kavrel3_vfs_find("unix"), dflt);
  // Names compare exactly.
  EXPECT_EQ(kavrel3_vfs_find("UNIX"), nullptr);
  // A mere prefix of a registered name must not match.
  EXPECT_EQ(kavrel3_vfs_find("uni"), nullptr);
  EXPECT_EQ(kavrel3_vfs_find("win32"), nullptr);
  EXPECT_EQ(dflt->structVersion, 1);
  // Strictly larger, because an implementation keeps its own state behind the common header in the
  // same record.
  EXPECT_GT(dflt->fileRecordSize, static_cast<int>(sizeof(kavrel3_file)));
}

TEST(VfsRegistry, RegisterOrdersTheListAsAsked) {
  // The registry links these stack records through their own next fields, so both must be
  // unregistered before the test returns.
  kavrel3_vfs a = namedVfs("a"), b = namedVfs("b");
  ASSERT_EQ(listNames(), "unix");

  // Not default: directly behind the current default.
  ASSERT_EQ(kavrel3_vfs_register(&a, 0), KAVREL_OK);
  EXPECT_EQ(listNames(), "unix,a");
  EXPECT_EQ(kavrel3_vfs_find(nullptr), kavrel3OsDefaultVfs());
  ASSERT_EQ(kavrel3_vfs_register(&b, 0), KAVREL_OK);
  // The newcomer goes right behind the head, ahead of the earlier a.
  EXPECT_EQ(listNames(), "unix,b,a");

  // Registering again moves the record rather than listing it twice.
  ASSERT_EQ(kavrel3_vfs_register(&a, 1), KAVREL_OK);
  EXPECT_EQ(listNames(), "a,unix,b");
  EXPECT_EQ(kavrel3_vfs_find(nullptr), &a);
  EXPECT_EQ(kavrel3_vfs_find("b"), &b);

  // Unregistering the default makes the next record the default.
  ASSERT_EQ(kavrel3_vfs_unregister(&a), KAVREL_OK);
  EXPECT_EQ(listNames(), "unix,b");
  EXPECT_EQ(kavrel3_vfs_find("a"), nullptr);
  ASSERT_EQ(kavrel3_vfs_unregister(&a), KAVREL_OK);  // absent: no harm
  ASSERT_EQ(kavrel3_vfs_unregister(&b), KAVREL_OK);
  EXPECT_EQ(listNames(), "unix");
}

TEST(VfsRegistry, EmptyListTakesTheNextRegistrationAsDefault) {
  kavrel3_vfs a = namedVfs("a");
  ASSERT_EQ(kavrel3_vfs_unregister(kavrel3OsDefaultVfs()), KAVREL_OK);
  EXPECT_EQ(kavrel3_vfs_find(nullptr), nullptr);
  EXPECT_EQ(kavrel3_vfs_find("unix"), nullptr);
  // The default flag is 0, yet the record becomes the default, as there is none for it to stand
  // behind.
  ASSERT_EQ(kavrel3_vfs_register(&a, 0), KAVREL_OK);
  EXPECT_EQ(kavrel3_vfs_find(nullptr), &a);
  // Puts the built-in record back before the local one goes away, since other tests expect a list
  // of just "unix".
  ASSERT_EQ(kavrel3_vfs_register(kavrel3OsDefaultVfs(), 1), KAVREL_OK);
  ASSERT_EQ(kavrel3_vfs_unregister(&a), KAVREL_OK);
  EXPECT_EQ(listNames(), "unix");
}

// ---- Wrappers -------------------------------------------------------------------

// A file kind whose only slots are the ones a test fills in.
int closeCalls = 0;
// Fails on purpose, so the test can tell that the methods pointer is cleared even when closing
// reports an error.
int countingClose(kavrel3_file *) {
  closeCalls++;
  return KAVREL_IOERR;
}

TEST(OsWrappers, CloseOnlyAnOpenFileAndClearItsMethods) {
  kavrel3_io_methods methods{};
  methods.structVersion = 1;
  methods.xClose = countingClose;
  kavrel3_file f{};
  closeCalls = 0;
  // Null methods mark a file that is not open: closing it succeeds without reaching any slot.
  EXPECT_EQ(kavrel3OsClose(&f), KAVREL_OK);
  EXPECT_EQ(closeCalls, 0);
  f.methods = &methods;
  EXPECT_EQ(kavrel3OsClose(&f), KAVREL_IOERR);
  EXPECT_EQ(f.methods, nullptr);
  EXPECT_EQ(kavrel3OsClose(&f), KAVREL_OK);
  EXPECT_EQ(closeCalls, 1);
}

TEST(OsWrappers, SectorSizeDefaultsWhenTheSlotIsEmpty) {
  kavrel3_io_methods methods{};
  methods.structVersion = 1;
  kavrel3_file f{&methods};
  EXPECT_EQ(kavrel3OsSectorSize(&f), 512);
  // A lambda without captures converts to the plain function pointer the slot holds.
  methods.xSectorSize = [](kavrel3_file *) { return 4096; };
  EXPECT_EQ(kavrel3OsSectorSize(&f), 4096);
}

TEST(OsWrappers, OpenMallocHandsBackNothingOnFailure) {
  kavrel3_vfs *vfs = kavrel3OsDefaultVfs();
  // A non-null dummy that is never dereferenced; finding null afterwards proves the call overwrote
  // it.
  kavrel3_file *f = reinterpret_cast<kavrel3_file *>(8);
  EXPECT_EQ(kavrel3OsOpenMalloc(vfs, "/no/such/dir/db", &f, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, nullptr),
            KAVREL_CANTOPEN);
  EXPECT_EQ(f, nullptr);

  // The record itself cannot be allocated.
  f = reinterpret_cast<kavrel3_file *>(8);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  int rc = kavrel3OsOpenMalloc(vfs, "/tmp", &f, KAVREL_OPEN_READONLY, nullptr);
  // Disarmed before the checks, with the result held in rc, so the injected failure stays confined
  // to the one call.
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
  EXPECT_EQ(rc, KAVREL_NOMEM);
  EXPECT_EQ(f, nullptr);
}

TEST(OsWrappers, FullPathnameReportsOutOfMemory) {
  char buf[4097];
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  int rc = kavrel3OsFullPathname(kavrel3OsDefaultVfs(), "/a/b", sizeof buf, buf);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
  EXPECT_EQ(rc, KAVREL_NOMEM);
}

}  // namespace
