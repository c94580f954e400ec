// Entry points of CREATE and DROP TRIGGER and the trigger-step records the
// grammar builds for a trigger body.
#ifndef KAVREL_CODEGEN_TRIGGER_H
#define KAVREL_CODEGEN_TRIGGER_H

#include "codegen/tree.h"
#include "util/token.h"

struct Parse;
struct Trigger;

// One statement of a trigger body.
struct TriggerStep {
  u8 kind;            // TK_SELECT, TK_INSERT, TK_UPDATE or TK_DELETE
  u8 conflictAction;  // CONFLICT_* or 99 for the default
  Trigger *trigger;   // not owned: the trigger the step belongs to
  Select *select;     // owned
  Token target;       // table name; its text is owned by the step
  Expr *where;        // owned
  ExprList *exprList; // owned: INSERT values or UPDATE assignments
  IdList *idList;     // owned: INSERT column list
  TriggerStep *next;  // owned: the next step
  TriggerStep *last;  // first step only, while the body is parsed: the last step
};

// timing: TK_BEFORE, TK_AFTER or TK_INSTEAD; event: TK_DELETE, TK_INSERT or
// TK_UPDATE. Takes ownership of columns, table and when.
void kavrel3BeginTrigger(Parse *parse, const Token *name1, const Token *name2, int timing, int event,
                         IdList *columns, SrcList *table, Expr *when, int isTemp, int ifNotExists);
// Takes ownership of steps; all spans the text from the trigger name to END.
void kavrel3FinishTrigger(Parse *parse, TriggerStep *steps, const Token *all);
// Takes ownership of name.
void kavrel3DropTrigger(Parse *parse, SrcList *name, int ifExists);

// Step builders: each takes ownership of its parts and returns a new step,
// or null when out of memory (the parts are then freed).
TriggerStep *kavrel3TriggerSelectStep(kavrel3 *db, Select *select);
TriggerStep *kavrel3TriggerInsertStep(kavrel3 *db, const Token *table, IdList *columns, ExprList *values,
                                      Select *select, int onError);
TriggerStep *kavrel3TriggerUpdateStep(kavrel3 *db, const Token *table, ExprList *assignments, Expr *where,
                                      int onError);
TriggerStep *kavrel3TriggerDeleteStep(kavrel3 *db, const Token *table, Expr *where);
// Frees a whole step list (null allowed).
void kavrel3DeleteTriggerStep(TriggerStep *steps);
// Frees a trigger with its steps (null allowed).
void kavrel3DeleteTrigger(Trigger *trigger);

#endif
