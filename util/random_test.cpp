// The random-number generator: its keystream for a known seed, seeding from
// the default OS interface, and save/restore/reset of its state.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "util/mem.h"

namespace {

// A default OS interface whose randomness is a repeated pattern, so the seed
// is known, and which counts how often it is asked.
struct SeedVfs {
  static inline std::string pattern;
  static inline int calls = 0;
  static int xRandomness(kavrel3_vfs *, int n, char *out) {
    calls++;
    for (int k = 0; k < n; k++) out[k] = pattern[static_cast<size_t>(k) % pattern.size()];
    return n;
  }
};

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kavrel3_vfs *dflt = kavrel3_vfs_find(nullptr);
    ASSERT_NE(dflt, nullptr);
    original_ = dflt;
    vfs_ = *dflt;
    vfs_.name = "seed-test";
    vfs_.next = nullptr;
    vfs_.xRandomness = SeedVfs::xRandomness;
    kavrel3_vfs_register(&vfs_, 1);
    SeedVfs::calls = 0;
    kavrel3PrngResetState();
  }
  void TearDown() override {
    kavrel3_vfs_unregister(&vfs_);
    kavrel3_vfs_register(original_, 1);
    kavrel3PrngResetState();
  }
  static std::vector<unsigned char> bytes(int n) {
    std::vector<unsigned char> v(static_cast<size_t>(n));
    kavrel3_randomness(n, v.data());
    return v;
  }
  kavrel3_vfs vfs_{};
  kavrel3_vfs *original_ = nullptr;
};

// Expected keystream built independently: RC4 key scheduling over the 256
// seed bytes, then generation starting from the j that scheduling ended on.
std::vector<unsigned char> expectedStream(const std::string &pattern, int n) {
  std::array<unsigned, 256> s{};
  for (unsigned k = 0; k < 256; k++) s[k] = k;
  unsigned j = 0;
  for (unsigned k = 0; k < 256; k++) {
    j = (j + s[k] + static_cast<unsigned char>(pattern[k % pattern.size()])) % 256;
    std::swap(s[k], s[j]);
  }
  unsigned i = 0;
  std::vector<unsigned char> out;
  for (int m = 0; m < n; m++) {
    i = (i + 1) % 256;
    j = (j + s[i]) % 256;
    std::swap(s[i], s[j]);
    out.push_back(static_cast<unsigned char>(s[(s[i] + s[j]) % 256]));
  }
  return out;
}

TEST_F(RandomTest, KeystreamForAKnownSeed) {
  // Bytes above 0x7f must enter the key unsigned; an all-zero seed is legal.
  const std::vector<std::string> seeds = {"Key", "Wiki", "\xff\x80\x01", std::string(1, '\0')};
  for (size_t n = 0; n < seeds.size(); n++) {
    SeedVfs::pattern = seeds[n];
    kavrel3PrngResetState();
    EXPECT_EQ(bytes(300), expectedStream(SeedVfs::pattern, 300)) << "seed " << n;
  }
}

TEST_F(RandomTest, SeedsOnceFromTheDefaultInterface) {
  SeedVfs::pattern = "abc";
  bytes(1);
  bytes(1000);
  EXPECT_EQ(SeedVfs::calls, 1);
  // Splitting a request does not change the sequence.
  kavrel3PrngResetState();
  std::vector<unsigned char> whole = bytes(64);
  kavrel3PrngResetState();
  std::vector<unsigned char> parts = bytes(10);
  std::vector<unsigned char> rest = bytes(54);
  parts.insert(parts.end(), rest.begin(), rest.end());
  EXPECT_EQ(parts, whole);
  EXPECT_EQ(SeedVfs::calls, 3);
}

TEST_F(RandomTest, SaveRestoreReplaysAndResetReseeds) {
  SeedVfs::pattern = "state";
  bytes(17);
  kavrel3_test_control(KAVREL_TESTCTRL_PRNG_SAVE);
  std::vector<unsigned char> first = bytes(40);
  kavrel3_test_control(KAVREL_TESTCTRL_PRNG_RESTORE);
  EXPECT_EQ(bytes(40), first);
  EXPECT_EQ(SeedVfs::calls, 1);

  kavrel3_test_control(KAVREL_TESTCTRL_PRNG_RESET);
  SeedVfs::pattern = "other";
  EXPECT_EQ(bytes(8), expectedStream("other", 8));
  EXPECT_EQ(SeedVfs::calls, 2);
}

TEST_F(RandomTest, ZeroBytesTouchesNothing) {
  unsigned char buf[4] = {1, 2, 3, 4};
  kavrel3_randomness(0, buf);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(SeedVfs::calls, 0);
}

}  // namespace

// A forked child inherits the keyed permutation; it must key its own, or a
// parent and child would draw the same journal nonces and temporary names.
TEST(RandomFork, ChildDrawsItsOwnSequence) {
  unsigned char warm[4];
  kavrel3_randomness(sizeof warm, warm);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsigned char child[32];
    kavrel3_randomness(sizeof child, child);
    ssize_t n = write(fds[1], child, sizeof child);
    _exit(n == static_cast<ssize_t>(sizeof child) ? 0 : 1);
  }
  unsigned char parent[32], child[32];
  kavrel3_randomness(sizeof parent, parent);
  ASSERT_EQ(read(fds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(std::memcmp(parent, child, sizeof parent), 0);
}
