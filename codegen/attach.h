// Entry points of ATTACH, DETACH, VACUUM, ANALYZE and ALTER TABLE.
#ifndef KAVREL_CODEGEN_ATTACH_H
#define KAVREL_CODEGEN_ATTACH_H

#include "codegen/tree.h"
#include "util/token.h"

struct Parse;

// Each takes ownership of the expressions and source lists it is handed.
void kavrel3Attach(Parse *parse, Expr *file, Expr *name, Expr *key);
void kavrel3Detach(Parse *parse, Expr *name);
void kavrel3Vacuum(Parse *parse);
// Both names null: every database.
void kavrel3Analyze(Parse *parse, const Token *name1, const Token *name2);
void kavrel3AlterRenameTable(Parse *parse, SrcList *table, const Token *newName);
// Between these two the grammar calls the column builders of CREATE TABLE.
void kavrel3AlterBeginAddColumn(Parse *parse, SrcList *table);
void kavrel3AlterFinishAddColumn(Parse *parse, const Token *definition);

#endif
