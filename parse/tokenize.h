// The SQL tokenizer and keyword lookup: split zero-terminated UTF-8 SQL text
// into tokens (a kind plus a length; the text is never copied) and recognise
// keywords through the generated keyword table.
#ifndef KAVREL_PARSE_TOKENIZE_H
#define KAVREL_PARSE_TOKENIZE_H

#include "parse/tokens.h"

// Identifier characters among 0x20..0x7F, indexed by character - 0x20: "$",
// digits, ASCII letters and "_". Every byte >= 0x80 is an identifier
// character as well (see kavrel3IsIdChar).
extern const char kavrel3IsAsciiIdChar[96];

// True when byte c may appear in an identifier.
inline bool kavrel3IsIdChar(unsigned char c) {
  return c >= 0x80 || (c >= 0x20 && kavrel3IsAsciiIdChar[c - 0x20]);
}

// Length in bytes of the token that starts at z; its kind goes to *tokenType.
// Always at least 1. REQUIRES: *z is not the terminating zero, and the text
// is zero-terminated (the zero ends every token form).
int kavrel3GetToken(const unsigned char *z, int *tokenType);

// The keyword kind of the n bytes at z (ASCII case ignored), or TK_IDENT.
// z need not be zero-terminated.
int kavrel3KeywordCode(const unsigned char *z, int n);

#endif
