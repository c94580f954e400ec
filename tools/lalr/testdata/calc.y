// A small grammar for the driver's own tests: expressions with precedence,
// a dangling else, keyword fallback, a wildcard argument list and values
// with destructors on every path.
%include {
#include <string>
}
%header {
#include "tools/lalr/testdata/calc_support.h"
}
%name calcParse.
%token_type {CalcToken}.
%extra_argument {CalcContext *ctx}.
%stack_size 20.

%token END SEMI PLUS MINUS STAR SLASH LPAREN RPAREN LBRACKET RBRACKET NUM ID
  IF THEN ELSE LET EQ PRINT SHOW DROP LIST ANY LESS UMINUS.

%syntax_error {
  ctx->errors.push_back("near " + std::to_string(MAJOR) + ":" + std::to_string(TOKEN.value));
}
%stack_overflow { ctx->overflows++; }

// PRINT and SHOW are names wherever a statement cannot start with them.
%fallback ID PRINT SHOW.
%wildcard ANY.

%nonassoc THEN.
%nonassoc ELSE.
%nonassoc LESS.
%left PLUS MINUS.
%left STAR SLASH.
%right UMINUS.

%type statement {CalcNode *}.
%type expr {CalcNode *}.
%type mark {CalcNode *}.
%destructor statement { calcDelete(ctx, $$); }
%destructor expr { calcDelete(ctx, $$); }
%destructor mark { calcDelete(ctx, $$); }

program ::= statements.
statements ::= statements statement(S) SEMI. { calcResult(ctx, S); }
statements ::= .

statement(A) ::= expr(X). { A = X; }
statement(A) ::= IF expr(C) THEN statement(T). {
  A = calcNode(ctx, "if " + C->text + " then " + T->text);
  calcDelete(ctx, C);
  calcDelete(ctx, T);
}
statement(A) ::= IF expr(C) THEN statement(T) ELSE statement(E). {
  A = calcNode(ctx, "(if " + C->text + " then " + T->text + " else " + E->text + ")");
  calcDelete(ctx, C);
  calcDelete(ctx, T);
  calcDelete(ctx, E);
}
statement(A) ::= LET ID(N) EQ expr(X). {
  A = calcNode(ctx, "let " + std::to_string(N.value) + " = " + X->text);
  calcDelete(ctx, X);
}
statement(A) ::= PRINT expr(X). {
  A = calcNode(ctx, "print " + X->text);
  calcDelete(ctx, X);
}
// The unnamed value is deleted by the driver after the reduction.
statement(A) ::= DROP expr. { A = calcNode(ctx, "dropped"); }
statement(A) ::= LIST LPAREN arguments RPAREN. { A = calcNode(ctx, "list"); }
arguments ::= .
arguments ::= arguments ANY(T). { ctx->arguments.push_back(@T); }

expr(A) ::= expr(X) PLUS|MINUS(OP) expr(Y). { A = calcJoin(ctx, X, @OP == calcParse_PLUS ? "+" : "-", Y); }
expr(A) ::= expr(X) STAR|SLASH(OP) expr(Y). { A = calcJoin(ctx, X, @OP == calcParse_STAR ? "*" : "/", Y); }
expr(A) ::= expr(X) LESS expr(Y). { A = calcJoin(ctx, X, "<", Y); }
expr(A) ::= MINUS expr(X). [UMINUS] {
  A = calcNode(ctx, "(-" + X->text + ")");
  calcDelete(ctx, X);
}
expr(A) ::= LPAREN expr(X) RPAREN. { A = X; }
// An empty rule with a value: its push can be the one that overflows.
expr(A) ::= LBRACKET mark(M) expr(X) RBRACKET. { A = calcJoin(ctx, M, "", X); }
mark(A) ::= . { A = calcNode(ctx, "#"); }
expr(A) ::= NUM(N). { A = calcNode(ctx, std::to_string(N.value)); }
expr(A) ::= ID(N). { A = calcNode(ctx, "id" + std::to_string(N.value)); }
