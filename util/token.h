// Token: a piece of text, usually pointing into the SQL text of a statement.
// It is a foundation record because the tokenizer produces it, the parse tree
// stores it and the formatter's %T conversion prints it.
#ifndef KAVREL_UTIL_TOKEN_H
#define KAVREL_UTIL_TOKEN_H

struct Token {
  const unsigned char *text; // not NUL-terminated; null means no token
  unsigned owned : 1;        // text is a private heap copy freed with its holder
  unsigned length : 31;      // bytes
};

#endif
