// Stand-ins for the statement coders that have not landed yet. Each frees
// what the grammar hands it and records the statement as pending, so that
// kavrel3FinishCoding reports "<statement> is not supported yet" while the
// whole text is still parsed. A coder replaces its stand-ins here when it
// lands; the trigger-step records are real already because the grammar
// links them while a trigger body is parsed.
#include "codegen/attach.h"
#include "codegen/build.h"
#include "codegen/insert.h"
#include "codegen/parse_context.h"
#include "codegen/pragma.h"
#include "codegen/select.h"
#include "codegen/trigger.h"
#include "codegen/vtab.h"

void (*kavrel3SelectTestHook)(Parse *parse, const Select *select) = nullptr;
void (*kavrel3VtabArgumentTestHook)(Parse *parse, const Token *argument) = nullptr;

namespace {

// The first statement named wins: the column builders run inside CREATE
// TABLE and ALTER TABLE alike, and must not rename either.
void markPending(Parse *parse, const char *statement) {
  if (!parse->pendingStatement) parse->pendingStatement = statement;
}

// Hands a finished module argument to the test hook.
void closeModuleArgument(Parse *parse) {
  if (parse->moduleArg.text && kavrel3VtabArgumentTestHook) kavrel3VtabArgumentTestHook(parse, &parse->moduleArg);
  parse->moduleArg = Token{};
}

}  // namespace

// ---- SELECT, INSERT, UPDATE, DELETE -------------------------------------------------

void kavrel3SelectDestInit(SelectDest *dest, int kind, int param) {
  *dest = SelectDest{};
  dest->kind = static_cast<u8>(kind);
  dest->param = param;
}

int kavrel3Select(Parse *parse, Select *select, SelectDest *, Select *, int, int *, char *) {
  if (kavrel3SelectTestHook) kavrel3SelectTestHook(parse, select);
  markPending(parse, "SELECT");
  return 1;
}

void kavrel3Insert(Parse *parse, SrcList *table, ExprList *values, Select *select, IdList *columns, int) {
  kavrel3SrcListDelete(table);
  kavrel3ExprListDelete(values);
  kavrel3SelectDelete(select);
  kavrel3IdListDelete(columns);
  markPending(parse, "INSERT");
}
void kavrel3Update(Parse *parse, SrcList *table, ExprList *assignments, Expr *where, int) {
  kavrel3SrcListDelete(table);
  kavrel3ExprListDelete(assignments);
  kavrel3ExprDelete(where);
  markPending(parse, "UPDATE");
}
void kavrel3DeleteFrom(Parse *parse, SrcList *table, Expr *where) {
  kavrel3SrcListDelete(table);
  kavrel3ExprDelete(where);
  markPending(parse, "DELETE");
}

// ---- Triggers ---------------------------------------------------------------------

void kavrel3BeginTrigger(Parse *parse, const Token *, const Token *, int, int, IdList *columns, SrcList *table,
                         Expr *when, int, int) {
  kavrel3IdListDelete(columns);
  kavrel3SrcListDelete(table);
  kavrel3ExprDelete(when);
  markPending(parse, "CREATE TRIGGER");
}
void kavrel3FinishTrigger(Parse *parse, TriggerStep *steps, const Token *) {
  kavrel3DeleteTriggerStep(steps);
  markPending(parse, "CREATE TRIGGER");
}
void kavrel3DropTrigger(Parse *parse, SrcList *name, int) {
  kavrel3SrcListDelete(name);
  markPending(parse, "DROP TRIGGER");
}
// Nothing creates a Trigger before the trigger coder lands.
void kavrel3DeleteTrigger(Trigger *) {}

namespace {

// A step of kind owning a copy of the table name (if any); null when out of
// memory.
TriggerStep *newStep(kavrel3 *db, int kind, const Token *table, int onError) {
  auto *step = static_cast<TriggerStep *>(kavrel3DbMallocZero(db, static_cast<int>(sizeof(TriggerStep))));
  if (!step) return nullptr;
  step->kind = static_cast<u8>(kind);
  step->conflictAction = static_cast<u8>(onError);
  if (table) {
    kavrel3TokenCopy(db, &step->target, table);
    if (!step->target.text) {
      kavrel3_free(step);
      return nullptr;
    }
  }
  return step;
}

}  // namespace

TriggerStep *kavrel3TriggerSelectStep(kavrel3 *db, Select *select) {
  TriggerStep *step = newStep(db, TK_SELECT, nullptr, CONFLICT_DEFAULT);
  if (!step) {
    kavrel3SelectDelete(select);
    return nullptr;
  }
  step->select = select;
  return step;
}

TriggerStep *kavrel3TriggerInsertStep(kavrel3 *db, const Token *table, IdList *columns, ExprList *values,
                                      Select *select, int onError) {
  TriggerStep *step = newStep(db, TK_INSERT, table, onError);
  if (!step) {
    kavrel3IdListDelete(columns);
    kavrel3ExprListDelete(values);
    kavrel3SelectDelete(select);
    return nullptr;
  }
  step->idList = columns;
  step->exprList = values;
  step->select = select;
  return step;
}

TriggerStep *kavrel3TriggerUpdateStep(kavrel3 *db, const Token *table, ExprList *assignments, Expr *where,
                                      int onError) {
  TriggerStep *step = newStep(db, TK_UPDATE, table, onError);
  if (!step) {
    kavrel3ExprListDelete(assignments);
    kavrel3ExprDelete(where);
    return nullptr;
  }
  step->exprList = assignments;
  step->where = where;
  return step;
}

TriggerStep *kavrel3TriggerDeleteStep(kavrel3 *db, const Token *table, Expr *where) {
  TriggerStep *step = newStep(db, TK_DELETE, table, CONFLICT_DEFAULT);
  if (!step) {
    kavrel3ExprDelete(where);
    return nullptr;
  }
  step->where = where;
  return step;
}

void kavrel3DeleteTriggerStep(TriggerStep *steps) {
  while (steps) {
    TriggerStep *next = steps->next;
    kavrel3SelectDelete(steps->select);
    kavrel3ExprDelete(steps->where);
    kavrel3ExprListDelete(steps->exprList);
    kavrel3IdListDelete(steps->idList);
    if (steps->target.owned) kavrel3_free(const_cast<unsigned char *>(steps->target.text));
    kavrel3_free(steps);
    steps = next;
  }
}

// ---- PRAGMA, ATTACH and the rest ----------------------------------------------------

void kavrel3Pragma(Parse *parse, const Token *, const Token *, const Token *, int) { markPending(parse, "PRAGMA"); }

void kavrel3Attach(Parse *parse, Expr *file, Expr *name, Expr *key) {
  kavrel3ExprDelete(file);
  kavrel3ExprDelete(name);
  kavrel3ExprDelete(key);
  markPending(parse, "ATTACH");
}
void kavrel3Detach(Parse *parse, Expr *name) {
  kavrel3ExprDelete(name);
  markPending(parse, "DETACH");
}
void kavrel3Vacuum(Parse *parse) { markPending(parse, "VACUUM"); }
void kavrel3Analyze(Parse *parse, const Token *, const Token *) { markPending(parse, "ANALYZE"); }
void kavrel3AlterRenameTable(Parse *parse, SrcList *table, const Token *) {
  kavrel3SrcListDelete(table);
  markPending(parse, "ALTER TABLE");
}
void kavrel3AlterBeginAddColumn(Parse *parse, SrcList *table) {
  kavrel3SrcListDelete(table);
  markPending(parse, "ALTER TABLE");
}
void kavrel3AlterFinishAddColumn(Parse *parse, const Token *) { markPending(parse, "ALTER TABLE"); }

// ---- CREATE VIRTUAL TABLE ------------------------------------------------------------

void kavrel3VtabBeginParse(Parse *parse, const Token *, const Token *, const Token *) {
  parse->moduleArg = Token{};
  markPending(parse, "CREATE VIRTUAL TABLE");
}
void kavrel3VtabArgInit(Parse *parse) { closeModuleArgument(parse); }
void kavrel3VtabArgExtend(Parse *parse, const Token *token) {
  Token &arg = parse->moduleArg;
  if (!arg.text) {
    arg = *token;
    arg.owned = 0;
  } else {
    arg.length = static_cast<unsigned>(token->text + token->length - arg.text);
  }
}
void kavrel3VtabFinishParse(Parse *parse, const Token *) { closeModuleArgument(parse); }
