// The compilation driver: tokenizes SQL text and feeds the generated parser
// (parse/parse.y) until the first statement is compiled, an error is found,
// or the text ends.
#ifndef KAVREL_PARSE_PARSER_H
#define KAVREL_PARSE_PARSER_H

struct Parse;

// Compiles the first statement of the zero-terminated UTF-8 text sql into
// parse (whose connection is set). parse->tailText ends up just past that
// statement's semicolon (or at the end of the text). Returns the number of
// errors, 0 on success; then parse->resultCode is KAVREL_DONE when a program
// was made, or KAVREL_OK when the text held no statement. On error
// parse->resultCode holds the code and *errorOut, when it was null, receives
// the message (owned by the caller, kavrel3_free); a message already in
// *errorOut is kept. Returns KAVREL_NOMEM without a message when the parser
// itself cannot be allocated.
int kavrel3RunParser(Parse *parse, const char *sql, char **errorOut);

#endif
