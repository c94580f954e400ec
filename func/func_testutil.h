// Test helpers for the built-in functions: a connection fixture that checks
// every byte is given back, and calls of scalar and aggregate definitions
// through a call context set up the way the interpreter sets it up.
#ifndef KAVREL_FUNC_FUNC_TESTUTIL_H
#define KAVREL_FUNC_FUNC_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "func/func.h"
#include "main/registry.h"
#include "main/registry_testutil.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

namespace kavrel3test {

// One argument value.
struct Arg {
  int type = KAVREL_NULL;
  i64 i = 0;
  double r = 0.0;
  std::string bytes;
};
inline Arg N() { return Arg{}; }
inline Arg I(i64 v) { return Arg{KAVREL_INTEGER, v, 0.0, {}}; }
inline Arg R(double v) { return Arg{KAVREL_FLOAT, 0, v, {}}; }
inline Arg T(std::string s) { return Arg{KAVREL_TEXT, 0, 0.0, std::move(s)}; }
inline Arg B(std::string s) { return Arg{KAVREL_BLOB, 0, 0.0, std::move(s)}; }

// What a call gave: rc is KAVREL_OK or the error code, with the message in
// bytes; otherwise the value as an Arg.
struct Result {
  int rc = KAVREL_OK;
  Arg value;
  std::string error;
};

inline bool operator==(const Arg &a, const Arg &b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case KAVREL_INTEGER:
      return a.i == b.i;
    case KAVREL_FLOAT:
      return a.r == b.r;
    case KAVREL_TEXT:
    case KAVREL_BLOB:
      return a.bytes == b.bytes;
    default:
      return true;
  }
}

inline std::ostream &operator<<(std::ostream &os, const Arg &a) {
  static const char *const names[] = {"?", "integer", "real", "text", "blob", "null"};
  os << names[a.type >= 1 && a.type <= 5 ? a.type : 0];
  if (a.type == KAVREL_INTEGER) os << " " << a.i;
  if (a.type == KAVREL_FLOAT) os << " " << a.r;
  if (a.type == KAVREL_TEXT || a.type == KAVREL_BLOB) os << " '" << a.bytes << "'";
  return os;
}

// Calls definitions of a connection whose mutex the caller holds.
class FuncCaller {
 public:
  explicit FuncCaller(kavrel3 *connection = nullptr) : db(connection) {}

  FunctionDef *find(const char *name, int nArg) {
    return kavrel3FindFunction(db, name, -1, nArg, KAVREL_UTF8, 0);
  }
  CollSeq *coll(const char *name) { return kavrel3FindCollSeq(db, KAVREL_UTF8, name, -1, 0); }

  // Calls the scalar definition of name that fits args.
  Result call(const char *name, const std::vector<Arg> &args, CollSeq *collation = nullptr) {
    FunctionDef *def = find(name, static_cast<int>(args.size()));
    EXPECT_NE(def, nullptr) << name;
    Result out;
    if (!def || !def->scalarFunc) {
      out.rc = -1;
      return out;
    }
    std::vector<Mem> cells(args.size());
    std::vector<Mem *> argv;
    for (size_t k = 0; k < args.size(); k++) {
      load(&cells[k], args[k]);
      argv.push_back(&cells[k]);
    }
    kavrel3_context ctx;
    begin(&ctx, def, nullptr, collation);
    def->scalarFunc(&ctx, static_cast<int>(argv.size()), argv.data());
    finish(&ctx.result, ctx.isError, &out);
    for (Mem &m : cells) kavrel3VdbeMemRelease(&m);
    return out;
  }

  // Runs the aggregate definition of name for nArg arguments over rows.
  Result aggregate(const char *name, int nArg, const std::vector<std::vector<Arg>> &rows,
                   CollSeq *collation = nullptr) {
    FunctionDef *def = find(name, nArg);
    EXPECT_TRUE(def && def->stepFunc) << name;
    Result out;
    if (!def || !def->stepFunc) {
      out.rc = -1;
      return out;
    }
    Mem acc;
    kavrel3VdbeMemInit(&acc, db);
    for (const auto &row : rows) {
      std::vector<Mem> cells(row.size());
      std::vector<Mem *> argv;
      for (size_t k = 0; k < row.size(); k++) {
        load(&cells[k], row[k]);
        argv.push_back(&cells[k]);
      }
      acc.length++;
      kavrel3_context ctx;
      begin(&ctx, def, &acc, collation);
      def->stepFunc(&ctx, static_cast<int>(argv.size()), argv.data());
      const int stepError = ctx.isError;
      kavrel3VdbeMemRelease(&ctx.result);
      for (Mem &m : cells) kavrel3VdbeMemRelease(&m);
      if (stepError || db->mallocFailed) {
        out.rc = db->mallocFailed ? KAVREL_NOMEM : stepError;
        kavrel3VdbeMemRelease(&acc);  // finalizes the context, which may fail again
        db->mallocFailed = 0;
        return out;
      }
    }
    const int rc = kavrel3VdbeMemFinalize(&acc, def);
    finish(&acc, rc == KAVREL_ERROR ? KAVREL_ERROR : 0, &out);
    // A finalizer reports its own code through the message cell's result.
    if (rc == KAVREL_ERROR && out.error == "string or blob too big") out.rc = KAVREL_TOOBIG;
    return out;
  }

  kavrel3 *db = nullptr;

 private:
  void load(Mem *m, const Arg &a) {
    kavrel3VdbeMemInit(m, db);
    switch (a.type) {
      case KAVREL_INTEGER:
        kavrel3VdbeMemSetInt64(m, a.i);
        break;
      case KAVREL_FLOAT:
        kavrel3VdbeMemSetDouble(m, a.r);
        break;
      case KAVREL_TEXT:
        kavrel3VdbeMemSetStr(m, a.bytes.data(), static_cast<int>(a.bytes.size()), KAVREL_UTF8,
                             KAVREL_TRANSIENT);
        break;
      case KAVREL_BLOB:
        kavrel3VdbeMemSetStr(m, a.bytes.data(), static_cast<int>(a.bytes.size()), 0,
                             KAVREL_TRANSIENT);
        break;
      default:
        break;
    }
    storeTypeInfo(m);
  }
  void begin(kavrel3_context *ctx, FunctionDef *def, Mem *acc, CollSeq *collation) {
    ctx->func = def;
    ctx->vdbeFunc = nullptr;
    kavrel3VdbeMemInit(&ctx->result, db);
    ctx->aggregate = acc;
    ctx->isError = 0;
    ctx->collation = collation;
  }
  // Reads and releases the result cell, with the interpreter's checks:
  // pending allocation failure first, then the error, then the length limit.
  void finish(Mem *result, int isError, Result *out) {
    if (db->mallocFailed) {
      out->rc = KAVREL_NOMEM;
      db->mallocFailed = 0;
    } else if (isError) {
      out->rc = isError;
      const unsigned char *z = kavrel3_value_text(result);
      out->error = z ? reinterpret_cast<const char *>(z) : "";
    } else if (kavrel3VdbeMemTooBig(result)) {
      out->rc = KAVREL_TOOBIG;
    } else {
      storeTypeInfo(result);
      Arg &v = out->value;
      v.type = kavrel3_value_type(result);
      if (v.type == KAVREL_INTEGER) v.i = kavrel3_value_int64(result);
      if (v.type == KAVREL_FLOAT) v.r = kavrel3_value_double(result);
      if (v.type == KAVREL_TEXT || v.type == KAVREL_BLOB) {
        const void *z = v.type == KAVREL_BLOB
                            ? kavrel3_value_blob(result)
                            : static_cast<const void *>(kavrel3_value_text(result));
        const int n = kavrel3_value_bytes(result);
        v.bytes.assign(static_cast<const char *>(z ? z : ""), static_cast<size_t>(n));
      }
      // Reading may terminate or convert the text, which can fail too.
      if (db->mallocFailed) {
        out->rc = KAVREL_NOMEM;
        db->mallocFailed = 0;
      }
    }
    kavrel3VdbeMemRelease(result);
  }
};

// The registry's connection fixture (mutex held, every byte given back)
// with the calls above on its connection.
class FuncTest : public RegistryTest, public FuncCaller {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    FuncCaller::db = RegistryTest::db;
  }
  using RegistryTest::db;
};

}  // namespace kavrel3test

#endif
