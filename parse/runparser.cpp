// The compilation driver: feeds tokens to the parser, supplies the closing
// SEMICOLON and END_OF_INPUT, stops after the first statement or error, and
// turns tokenizer and parser failures into messages and result codes.
#include "parse/parser.h"

#include "codegen/build.h"
#include "codegen/parse_context.h"
#include "codegen/trigger.h"
#include "parse/parse.h"
#include "parse/tokenize.h"
#include "util/printf.h"
#include "vdbe/vdbe.h"

namespace {

// The parser record is allocated outside the connection's out-of-memory
// convention; its failure is reported by the driver.
void *parserMalloc(int n) { return kavrel3_malloc(n); }
void parserFree(void *p) { kavrel3_free(p); }

// Replaces *errorOut by the message (which may be null when out of memory).
void setMessage(char **errorOut, char *message) {
  kavrel3_free(*errorOut);
  *errorOut = message;
}

}  // namespace

int kavrel3RunParser(Parse *parse, const char *sql, char **errorOut) {
  kavrel3 *db = parse->connection;
  if (db->activeStatementCount == 0) db->interrupted = 0;
  parse->resultCode = KAVREL_OK;
  parse->sqlText = sql;
  parse->tailText = sql;

  void *parser = kavrel3ParserAlloc(parserMalloc);
  if (!parser) {
    db->mallocFailed = 1;
    return KAVREL_NOMEM;
  }

  const auto *z = reinterpret_cast<const unsigned char *>(sql);
  const long long maxLength = db->limits[KAVREL_LIMIT_SQL_LENGTH];
  int errors = 0;
  int lastKind = -1;
  long long i = 0;
  bool stopped = false;
  while (!db->mallocFailed && z[i] != 0) {
    int kind = 0;
    const int n = kavrel3GetToken(z + i, &kind);
    parse->lastToken.text = z + i;
    parse->lastToken.owned = 0;
    parse->lastToken.length = static_cast<unsigned>(n);
    i += n;
    if (i > maxLength) {
      parse->resultCode = KAVREL_TOOBIG;
      stopped = true;
      break;
    }
    if (kind == TK_SPACE || kind == TK_COMMENT) {
      if (db->interrupted) {
        parse->resultCode = KAVREL_INTERRUPT;
        setMessage(errorOut, kavrel3MPrintf(db, "interrupt"));
        stopped = true;
        break;
      }
      continue;
    }
    if (kind == TK_ILLEGAL) {
      setMessage(errorOut, kavrel3MPrintf(db, "unrecognized token: \"%T\"", &parse->lastToken));
      errors++;
      stopped = true;
      break;
    }
    if (kind == TK_SEMICOLON) parse->tailText = sql + i;
    kavrel3Parser(parser, kind, parse->lastToken, parse);
    lastKind = kind;
    if (parse->resultCode != KAVREL_OK) {
      stopped = true;
      break;
    }
  }
  if (!stopped && z[i] == 0 && errors == 0) {
    // The supplied tokens carry the last real one, so that an error at the
    // end of the text names it.
    if (lastKind != TK_SEMICOLON) {
      // The semicolon completes the statement, and finishing it copies the
      // text up to the tail into the program: the tail must be in place first.
      parse->tailText = sql + i;
      kavrel3Parser(parser, TK_SEMICOLON, parse->lastToken, parse);
    }
    kavrel3Parser(parser, TK_END_OF_INPUT, parse->lastToken, parse);
  }
  kavrel3ParserFree(parser, parserFree);

  if (db->mallocFailed) parse->resultCode = KAVREL_NOMEM;
  if (parse->resultCode != KAVREL_OK && parse->resultCode != KAVREL_DONE && !parse->errorMessage) {
    parse->errorMessage = kavrel3MPrintf(db, "%s", kavrel3ErrStr(parse->resultCode));
  }
  if (parse->errorMessage) {
    if (!*errorOut) {
      *errorOut = parse->errorMessage;
    } else {
      kavrel3_free(parse->errorMessage);
    }
    parse->errorMessage = nullptr;
    errors++;
  }

  if (parse->nestingDepth == 0) {
    if (errors > 0 && parse->program) {
      kavrel3VdbeDelete(parse->program);
      parse->program = nullptr;
    }
    kavrel3_free(parse->tableLocks);
    parse->tableLocks = nullptr;
    parse->tableLockCount = 0;
  }
  if (!parse->declaringVtab) {
    kavrel3DeleteTable(parse->newTable);
    parse->newTable = nullptr;
  }
  kavrel3DeleteTrigger(parse->newTrigger);
  parse->newTrigger = nullptr;
  kavrel3_free(parse->namedVars);
  parse->namedVars = nullptr;
  parse->namedVarCount = 0;
  parse->namedVarCapacity = 0;

  if (errors > 0 && (parse->resultCode == KAVREL_OK || parse->resultCode == KAVREL_DONE)) {
    parse->resultCode = KAVREL_ERROR;
  }
  return errors;
}
