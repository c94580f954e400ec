// Shared by the expression tests: SELECT text is parsed (the SELECT coder's
// test hook hands over the tree), its first result expression is resolved
// against the FROM list with the real resolver and coded into a small
// program that returns its value, once per row of an ephemeral table that
// stands in for each FROM item.
#ifndef KAVREL_CODEGEN_EXPR_TESTUTIL_H
#define KAVREL_CODEGEN_EXPR_TESTUTIL_H

#include <string>
#include <vector>

#include "codegen/codegen_testutil.h"
#include "codegen/expr.h"
#include "codegen/schema.h"
#include "codegen/select.h"
#include "parse/parser.h"

class ExprTest : public ParseTest {
 protected:
  void SetUp() override {
    ParseTest::SetUp();
    loadSchema();
    current_ = this;
    kavrel3SelectTestHook = &ExprTest::capture;
  }
  void TearDown() override {
    kavrel3SelectTestHook = nullptr;
    current_ = nullptr;
    kavrel3SelectDelete(select_);
    select_ = nullptr;
    ParseTest::TearDown();
  }

  // Links a table into the main schema as loading a master row does.
  void table(const char *sql) {
    char *error = nullptr;
    InitData data{db_, 0, &error, KAVREL_OK};
    char *argv[3] = {const_cast<char *>("x"), const_cast<char *>("2"), const_cast<char *>(sql)};
    db_->busy = 1;
    int verdict = kavrel3InitCallback(&data, 3, argv, nullptr);
    db_->busy = 0;
    ASSERT_EQ(verdict, 0) << sql << ": " << (error ? error : "");
    kavrel3_free(error);
  }

  // Parses sql (a SELECT) into select_; the FROM items get their tables and
  // cursors. False, with the message in error_, when it does not parse.
  bool parse(const std::string &sql) {
    kavrel3SelectDelete(select_);
    select_ = nullptr;
    resetParse();
    char *message = nullptr;
    kavrel3RunParser(&parse_, sql.c_str(), &message);
    kavrel3_free(message);
    resetParse();
    if (!select_) return false;
    SrcList *from = select_->from;
    for (int i = 0; from && i < from->count; i++) {
      SrcListItem *item = &from->items[i];
      // The FROM item does not hold a reference yet: the schema owns it.
      item->table = kavrel3FindTable(db_, item->name, item->database);
    }
    kavrel3SrcListAssignCursors(&parse_, from);
    return true;
  }

  Expr *resultExpr(int i = 0) { return select_->resultList->items[i].expr; }

  // Resolves the first result expression of sql; "" or the message.
  std::string resolve(const std::string &sql, NameScope *outer = nullptr) {
    if (!parse(sql)) return "syntax";
    NameScope scope{};
    scope.parse = &parse_;
    scope.from = select_->from;
    scope.resultList = select_->resultList;
    scope.allowAggregates = allowAggregates_;
    scope.outer = outer;
    scope_ = scope;
    int rc = kavrel3ExprResolveNames(&scope_, resultExpr());
    std::string out = rc ? message(parse_) : "";
    if (rc && out.empty()) out = "error without a message";
    return out;
  }

  // Rows of each FROM item's stand-in table, as SELECT result lists
  // ("SELECT 1, 'a', NULL"), keyed by the item's position.
  std::vector<std::vector<std::string>> rows_;

  // Codes the expression (resolved) and a row loop over the FROM items'
  // stand-ins; returns the values it produced, one per row combination.
  // mode 0: value; 1 IfTrue; 2 IfFalse; jumpIfNull as given.
  std::vector<std::string> run(int mode = 0, int jumpIfNull = 0) {
    std::vector<std::string> out;
    Expr *expr = resultExpr();
    Vdbe *v = kavrel3GetVdbe(&parse_);
    if (!v) return {"nomem"};
    SrcList *from = select_->from;
    int count = from ? from->count : 0;
    // Fill every stand-in first: row lists are parsed separately.
    std::vector<std::vector<Select *>> rowTrees(count);
    for (int i = 0; i < count; i++) {
      Table *t = from->items[i].table;
      int cursor = from->items[i].cursor;
      kavrel3VdbeAddOp2(v, OP_OpenEphemeral, cursor, t ? t->columnCount : 0);
      if (i >= static_cast<int>(rows_.size())) continue;
      for (const std::string &row : rows_[i]) {
        Select *saved = select_;
        select_ = nullptr;
        Parse keep = parse_;
        parse_ = Parse{};
        parse_.connection = db_;
        char *message = nullptr;
        kavrel3RunParser(&parse_, row.c_str(), &message);
        kavrel3_free(message);
        releaseParse(&parse_);
        parse_ = keep;
        Select *values = select_;
        select_ = saved;
        if (!values) return {"bad row " + row};
        ExprList *list = values->resultList;
        int first = kavrel3GetTempRange(&parse_, list->count);
        for (int j = 0; j < list->count; j++) {
          int column = j;
          // The rowid alias is stored as the rowid, and as NULL in the record.
          if (t && column == t->rowidColumn) {
            kavrel3VdbeAddOp2(v, OP_Null, 0, first + j);
          } else {
            kavrel3ExprCode(&parse_, list->items[j].expr, first + j);
          }
        }
        int record = kavrel3GetTempReg(&parse_);
        int rowid = kavrel3GetTempReg(&parse_);
        kavrel3VdbeAddOp3(v, OP_MakeRecord, first, list->count, record);
        if (t && t->rowidColumn >= 0) {
          kavrel3ExprCode(&parse_, list->items[t->rowidColumn].expr, rowid);
        } else {
          kavrel3VdbeAddOp2(v, OP_NewRowid, cursor, rowid);
        }
        kavrel3VdbeAddOp3(v, OP_Insert, cursor, record, rowid);
        kavrel3ReleaseTempReg(&parse_, record);
        kavrel3ReleaseTempReg(&parse_, rowid);
        kavrel3ReleaseTempRange(&parse_, first, list->count);
        rowTrees[i].push_back(values);
      }
    }
    if (factor_) kavrel3ExprCodeConstants(&parse_, expr);
    int end = kavrel3VdbeMakeLabel(v);
    std::vector<int> loopTops;
    for (int i = 0; i < count; i++) {
      kavrel3VdbeAddOp2(v, OP_Rewind, from->items[i].cursor, end);
      loopTops.push_back(kavrel3VdbeCurrentAddr(v));
      kavrel3ExprClearColumnCache(&parse_, -1);
    }
    int target = ++parse_.registerCount;
    if (mode == 0) {
      kavrel3ExprCode(&parse_, expr, target);
    } else {
      int taken = kavrel3VdbeMakeLabel(v);
      int done = kavrel3VdbeMakeLabel(v);
      if (mode == 1) {
        kavrel3ExprIfTrue(&parse_, expr, taken, jumpIfNull);
      } else {
        kavrel3ExprIfFalse(&parse_, expr, taken, jumpIfNull);
      }
      kavrel3VdbeAddOp2(v, OP_Integer, 0, target);
      kavrel3VdbeAddOp2(v, OP_Goto, 0, done);
      kavrel3VdbeResolveLabel(v, taken);
      kavrel3VdbeAddOp2(v, OP_Integer, 1, target);
      kavrel3VdbeResolveLabel(v, done);
    }
    kavrel3VdbeAddOp2(v, OP_ResultRow, target, 1);
    for (int i = count - 1; i >= 0; i--) {
      kavrel3VdbeAddOp2(v, OP_Next, from->items[i].cursor, loopTops[i]);
      kavrel3ExprClearColumnCache(&parse_, -1);
    }
    kavrel3VdbeResolveLabel(v, end);
    for (auto &trees : rowTrees) {
      for (Select *s : trees) kavrel3SelectDelete(s);
    }
    kavrel3VdbeSetNumCols(v, 1);
    kavrel3FinishCoding(&parse_);
    if (parse_.errorCount || parse_.resultCode != KAVREL_DONE) {
      std::string m = message(parse_);
      return {m.empty() ? "not coded" : m};
    }
    v->pc = 0;
    db_->activeStatementCount++;
    int rc;
    while ((rc = kavrel3VdbeExec(v)) == KAVREL_ROW) out.push_back(render(v->resultRow));
    if (rc != KAVREL_DONE) out.push_back(std::string("run error: ") + (v->errorMessage ? v->errorMessage : "?"));
    kavrel3VdbeFinalize(v);
    parse_.program = nullptr;
    return out;
  }

  // The single value of an expression without FROM rows ("" when several).
  std::string value(const std::string &sql, int mode = 0, int jumpIfNull = 0) {
    std::string error = resolve(sql);
    if (!error.empty()) return error;
    std::vector<std::string> values = run(mode, jumpIfNull);
    return values.size() == 1 ? values[0] : "rows: " + std::to_string(values.size());
  }

  // NULL, digits, a real as printed, 'text', or x'hex'.
  static std::string render(Mem *m) {
    switch (kavrel3_value_type(m)) {
      case KAVREL_NULL:
        return "NULL";
      case KAVREL_TEXT:
        return std::string("'") + reinterpret_cast<const char *>(kavrel3_value_text(m)) + "'";
      case KAVREL_BLOB: {
        std::string s = "x'";
        const unsigned char *b = static_cast<const unsigned char *>(kavrel3_value_blob(m));
        static const char hex[] = "0123456789abcdef";
        for (int i = 0; i < kavrel3_value_bytes(m); i++) {
          s += hex[b[i] >> 4];
          s += hex[b[i] & 15];
        }
        return s + "'";
      }
      case KAVREL_FLOAT:
        return std::string("r") + reinterpret_cast<const char *>(kavrel3_value_text(m));
      default:
        return reinterpret_cast<const char *>(kavrel3_value_text(m));
    }
  }

  static void capture(Parse *parse, const Select *select) {
    ExprTest *self = current_;
    if (!self || self->select_) return;
    self->select_ = kavrel3SelectDup(parse->connection, const_cast<Select *>(select));
  }

  static inline ExprTest *current_ = nullptr;
  Select *select_ = nullptr;
  NameScope scope_{};
  u8 allowAggregates_ = 0;
  bool factor_ = false;  // run() factors the constants out before its loops
};

#endif
