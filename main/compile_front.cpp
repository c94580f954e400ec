// The compiler of the statement interface over the front end: a zero-filled
// parse context per statement, the tokenizer-driven parser, and the outcome
// handed back in the shape compile.h asks for.
#include <cstring>

#include "codegen/parse_context.h"
#include "main/compile.h"
#include "parse/parser.h"
#include "codegen/schema.h"

void kavrel3CompileFirst(kavrel3 *db, const char *zSql, CompileOutcome *out) {
  *out = CompileOutcome{};
  Parse parse;
  std::memset(&parse, 0, sizeof(parse));
  parse.connection = db;
  char *message = nullptr;
  kavrel3RunParser(&parse, zSql, &message);
  // The driver has already deleted the program of a failed compile.
  out->program = parse.program;
  out->tail = parse.tailText ? parse.tailText : zSql + std::strlen(zSql);
  out->rc = parse.resultCode;
  out->errorMessage = message;
  out->schemaRecheck = parse.schemaRecheck != 0;
}

void kavrel3CompileResetSchemas(kavrel3 *db) {
  for (int i = 0; i < db->dbCount; i++) {
    if (Schema *schema = db->dbs[i].schema) schema->flags &= static_cast<u16>(~SCHEMA_LOADED);
  }
}
