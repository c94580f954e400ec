// Shared by the code generator's unit tests: a connection with one Parse on
// it, tokens over test text, and the clean-up that a finished parse needs.
#ifndef KAVREL_CODEGEN_CODEGEN_TESTUTIL_H
#define KAVREL_CODEGEN_CODEGEN_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codegen/parse_context.h"
#include "codegen/schema.h"
#include "vdbe/vdbe.h"
// Tests look into the program they compiled (its listing, its run-time
// error), which only the interpreter's own record shows.
#include "vdbe/vdbe_int.h"

// A token over the NUL-terminated z (not owned).
inline Token tok(const char *z) {
  Token t{};
  t.text = reinterpret_cast<const unsigned char *>(z);
  t.length = static_cast<unsigned>(std::strlen(z));
  return t;
}

inline std::string message(const Parse &p) { return p.errorMessage ? p.errorMessage : ""; }

// Frees what a parse may still hold after a test drove it by hand.
inline void releaseParse(Parse *p) {
  kavrel3_free(p->errorMessage);
  kavrel3_free(p->namedVars);
  kavrel3_free(p->tableLocks);
  if (p->program) kavrel3VdbeDelete(p->program);
  *p = Parse{};
}

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = kavrel3_memory_used();
    ASSERT_EQ(kavrel3_open(":memory:", &db_), KAVREL_OK);
    resetParse();
  }
  void TearDown() override {
    releaseParse(&parse_);
    EXPECT_EQ(kavrel3_close(db_), KAVREL_OK);
    EXPECT_EQ(kavrel3_memory_used(), before_);
  }
  // Loads the (empty) schema, as the first statement on the connection would.
  void loadSchema() {
    char *error = nullptr;
    ASSERT_EQ(kavrel3Init(db_, &error), KAVREL_OK) << (error ? error : "");
    kavrel3_free(error);
  }
  void resetParse() {
    releaseParse(&parse_);
    parse_.connection = db_;
  }
  kavrel3 *db_ = nullptr;
  Parse parse_{};
  long long before_ = 0;
};

#endif
