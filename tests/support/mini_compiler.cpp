// The test compiler of mini_compiler.h.
#include "tests/support/mini_compiler.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/compile.h"
#include "parse/tokenize.h"
#include "util/printf.h"
#include "vdbe/vdbe.h"

namespace {

int compileCount = 0;

struct Item {
  int kind;
  std::string text;
  int param = 0;  // parameter number for TK_VARIABLE
};

// Expects a hex digit, since the last branch takes whatever is left as A to F: 'c' gives 99 - 97 +
// 10 = 12 and 'F' gives 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Next token that is not white space or a comment; kind TK_END_OF_INPUT at
// the terminator.
int nextToken(const unsigned char *&z, std::string *text) {
  while (*z) {
    int kind;
    const int n = kavrel3GetToken(z, &kind);
    const char *start = reinterpret_cast<const char *>(z);
    z += n;
    if (kind == TK_SPACE || kind == TK_COMMENT) continue;
    text->assign(start, static_cast<size_t>(n));
    return kind;
  }
  text->clear();
  return TK_END_OF_INPUT;
}

// PRAGMA schema_version [= N] [;]: reads or writes the schema cookie of
// "main", the one change to the file these tests can make.
bool compileSchemaVersion(kavrel3 *db, const unsigned char *z, bool explain, CompileOutcome *out) {
  std::string t;
  if (nextToken(z, &t) != TK_IDENT || t != "schema_version" || !db->dbs[0].btree) return false;
  int k = nextToken(z, &t);
  bool write = false;
  i64 value = 0;
  if (k == TK_EQUAL) {
    std::string digits;
    if (nextToken(z, &digits) != TK_INTEGER) return false;
    value = std::strtoll(digits.c_str(), nullptr, 10);
    write = true;
    k = nextToken(z, &t);
  }
  if (k != TK_SEMICOLON && k != TK_END_OF_INPUT) return false;
  *out = CompileOutcome{};
  // z has moved past the semicolon or stands on the terminator, so with two statements in the text
  // the tail begins right after the first one's semicolon.
  out->tail = reinterpret_cast<const char *>(z);
  Vdbe *v = kavrel3VdbeCreate(db);
  if (!v) return true;
  kavrel3VdbeAddOp2(v, OP_Transaction, 0, write ? 1 : 0);
  kavrel3VdbeUsesBtree(v, 0);
  if (write) {
    // Register 1 carries the value in both directions: a write loads it here for OP_SetCookie, a
    // read has OP_ReadCookie fill it and returns it as a one-column row.
    kavrel3VdbeAddOp2(v, OP_Integer, static_cast<int>(value), 1);
    kavrel3VdbeAddOp3(v, OP_SetCookie, 0, 0, 1);
  } else {
    kavrel3VdbeAddOp3(v, OP_ReadCookie, 0, 1, 0);
    kavrel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  }
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeSetNumCols(v, write ? 0 : 1);
  if (!write) kavrel3VdbeSetColName(v, 0, 0, "schema_version", -2);
  kavrel3VdbeMakeReady(v, 0, 2, 0, explain ? 1 : 0);
  compileCount++;
  out->program = v;
  out->rc = KAVREL_DONE;
  return true;
}

bool compileMini(kavrel3 *db, const char *zSql, CompileOutcome *out) {
  const auto *z = reinterpret_cast<const unsigned char *>(zSql);
  std::string t;
  int kind = nextToken(z, &t);
  while (kind == TK_SEMICOLON) kind = nextToken(z, &t);  // empty statements
  bool explain = false;
  if (kind == TK_EXPLAIN) {
    explain = true;
    kind = nextToken(z, &t);
  }
  if (kind == TK_PRAGMA) return compileSchemaVersion(db, z, explain, out);
  if (kind != TK_SELECT) return false;
  struct Row {
    std::vector<Item> items;
    bool kept = true;  // false for WHERE 0
  };
  std::vector<Row> rows(1);        // one per SELECT of a UNION ALL
  std::vector<std::string> names;  // parameter names by number - 1
  bool usesCookie = false;
  for (;;) {
    Item item;
    item.kind = nextToken(z, &item.text);
    // The sign is a token apart from the digits, so the two are joined: "- 5" becomes the text
    // "-5", which serves both as the number to convert and as the column name.
    if (item.kind == TK_MINUS) {
      std::string digits;
      item.kind = nextToken(z, &digits);
      item.text += digits;
    }
    if (item.kind == TK_VARIABLE) {
      const std::string &v = item.text;
      if (v == "?") {
        // A bare ? takes the number after the highest one so far. After ?3 the list has three
        // entries, the skipped ones with empty names, so the next ? becomes 4.
        item.param = static_cast<int>(names.size()) + 1;
        names.emplace_back();
      } else if (v[0] == '?') {
        item.param = std::atoi(v.c_str() + 1);
        if (static_cast<int>(names.size()) < item.param) names.resize(item.param);
        names[item.param - 1] = v;
      } else {
        // A name seen before gets its old number, so :a, :b, :a uses 1, 2, 1 and one binding
        // serves both places.
        for (size_t i = 0; i < names.size() && !item.param; i++) {
          if (names[i] == v) item.param = static_cast<int>(i) + 1;
        }
        if (!item.param) {
          names.push_back(v);
          item.param = static_cast<int>(names.size());
        }
      }
    } else if (item.kind == TK_IDENT && item.text == "cookie") {
      usesCookie = true;
    } else if (item.kind != TK_INTEGER && item.kind != TK_FLOAT && item.kind != TK_STRING &&
               item.kind != TK_NULL && item.kind != TK_BLOB) {
      return false;
    }
    rows.back().items.push_back(item);
    std::string sep;
    int k = nextToken(z, &sep);
    if (k == TK_COMMA) continue;
    if (k == TK_WHERE) {
      if (nextToken(z, &sep) != TK_INTEGER) return false;
      rows.back().kept = std::strtoll(sep.c_str(), nullptr, 10) != 0;
      k = nextToken(z, &sep);
    }
    if (k == TK_UNION) {
      if (nextToken(z, &sep) != TK_ALL || nextToken(z, &sep) != TK_SELECT) return false;
      rows.emplace_back();
      continue;
    }
    if (k == TK_SEMICOLON || k == TK_END_OF_INPUT) break;
    return false;
  }
  const std::vector<Item> &items = rows[0].items;
  // The program has one set of result columns and registers, taken from the first SELECT, so a row
  // of another width is refused.
  for (const Row &row : rows) {
    if (row.items.size() != items.size()) return false;
  }
  compileCount++;

  *out = CompileOutcome{};
  out->tail = reinterpret_cast<const char *>(z);
  Vdbe *v = kavrel3VdbeCreate(db);
  if (!v) return true;
  u32 cookie = 0;
  if (usesCookie && db->dbs[0].btree) {
    Btree *bt = db->dbs[0].btree;
    // Reading the cookie needs a read transaction. One that is already open belongs to someone
    // else, so only a transaction begun here is ended here.
    const bool opened = !kavrel3BtreeIsInReadTrans(bt);
    if (opened) kavrel3BtreeBeginTrans(bt, 0);
    kavrel3BtreeGetMeta(bt, 1, &cookie);
    if (opened) kavrel3BtreeCommit(bt);
    kavrel3VdbeAddOp2(v, OP_Transaction, 0, 0);
    // Emitted ahead of every row, so a stale cookie is noticed before the first result leaves the
    // program.
    kavrel3VdbeAddOp2(v, OP_VerifyCookie, 0, static_cast<int>(cookie));
    kavrel3VdbeUsesBtree(v, 0);
  }
  const int n = static_cast<int>(items.size());
  for (const Row &row : rows) {
    for (int i = 0; i < n; i++) {
      const Item &item = row.items[i];
      const int reg = i + 1;
      switch (item.kind) {
        case TK_INTEGER: {
          auto *p = static_cast<i64 *>(kavrel3DbMallocRaw(db, sizeof(i64)));
          if (p) *p = std::strtoll(item.text.c_str(), nullptr, 10);
          kavrel3VdbeAddOp4(v, OP_Int64, 0, reg, 0, reinterpret_cast<char *>(p), OPND_INT64);
          break;
        }
        case TK_FLOAT: {
          auto *p = static_cast<double *>(kavrel3DbMallocRaw(db, sizeof(double)));
          if (p) *p = std::strtod(item.text.c_str(), nullptr);
          kavrel3VdbeAddOp4(v, OP_Real, 0, reg, 0, reinterpret_cast<char *>(p), OPND_REAL);
          break;
        }
        case TK_STRING: {
          const std::string body = item.text.substr(1, item.text.size() - 2);
          kavrel3VdbeAddOp4(v, OP_String8, 0, reg, 0, body.c_str(), 0);
          break;
        }
        case TK_BLOB: {
          std::string bytes;
          // Skips the x and the opening quote and stops before the closing one: for x'0aff' (size
          // 7) j is 2 and then 4, giving the bytes 0x0a and 0xff. For x'' the body never runs.
          for (size_t j = 2; j + 1 < item.text.size() - 1; j += 2) {
            bytes.push_back(
                static_cast<char>(hexValue(item.text[j]) * 16 + hexValue(item.text[j + 1])));
          }
          kavrel3VdbeAddOp4(v, OP_Blob, static_cast<int>(bytes.size()), reg, 0, bytes.data(),
                            static_cast<int>(bytes.size()));
          break;
        }
        case TK_NULL:
          kavrel3VdbeAddOp2(v, OP_Null, 0, reg);
          break;
        case TK_VARIABLE: {
          const std::string &name = names[item.param - 1];
          kavrel3VdbeAddOp4(v, OP_Variable, item.param, reg, 0,
                            name.empty() ? nullptr : name.c_str(), 0);
          break;
        }
        default:  // cookie
          kavrel3VdbeAddOp2(v, OP_Integer, static_cast<int>(cookie), reg);
          break;
      }
    }
    // A row dropped by its WHERE still loads its registers but emits no OP_ResultRow; the next row
    // overwrites the same registers 1 to n.
    if (row.kept) kavrel3VdbeAddOp2(v, OP_ResultRow, 1, n);
  }
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeSetNumCols(v, n);
  for (int i = 0; i < n; i++) {
    kavrel3VdbeSetColName(v, i, 0, items[i].text.c_str(), static_cast<int>(items[i].text.size()));
  }
  kavrel3VdbeMakeReady(v, static_cast<int>(names.size()), n, 0, explain ? 1 : 0);
  out->program = v;
  out->rc = KAVREL_DONE;
  return true;
}

}  // namespace

void kavrelMiniCompilerInstall(bool on) { kavrel3CompileTestHook = on ? compileMini : nullptr; }

int kavrelMiniCompilerCount() { return compileCount; }
