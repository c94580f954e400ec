// Entry points of CREATE VIRTUAL TABLE: the module name and the module
// arguments, each the exact source text between the commas.
#ifndef KAVREL_CODEGEN_VTAB_H
#define KAVREL_CODEGEN_VTAB_H

#include "util/token.h"

struct Parse;

void kavrel3VtabBeginParse(Parse *parse, const Token *name1, const Token *name2, const Token *module);
// Closes the argument being read (if any) and starts an empty one.
void kavrel3VtabArgInit(Parse *parse);
// The current argument runs from its first token through the end of token.
void kavrel3VtabArgExtend(Parse *parse, const Token *token);
// end is the closing parenthesis, or null without an argument list.
void kavrel3VtabFinishParse(Parse *parse, const Token *end);

// Test-only: when set, called with the text of each module argument as it
// is closed. Tests reset it to null.
extern void (*kavrel3VtabArgumentTestHook)(Parse *parse, const Token *argument);

#endif
