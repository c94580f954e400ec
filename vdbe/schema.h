// What the interpreter reads and writes of a database's in-memory schema: the
// schema cookie it was loaded with, the file format and the text encoding,
// and forgetting a stale schema. The record belongs to the schema layer
// (codegen/schema.h), which answers these calls.
#ifndef KAVREL_VDBE_SCHEMA_H
#define KAVREL_VDBE_SCHEMA_H

#include "main/conn.h"
#include "util/mem.h"

struct Schema;

int kavrel3SchemaCookie(const Schema *schema);
// The program changed the cookie in the file; the schema follows.
void kavrel3SchemaSetCookie(Schema *schema, int cookie);
u8 kavrel3SchemaFileFormat(const Schema *schema);
void kavrel3SchemaSetFileFormat(Schema *schema, u8 format);
// 0 when none is recorded yet.
u8 kavrel3SchemaEncoding(const Schema *schema);
// Frees database's in-memory schema (0: every schema), which is loaded again
// before the next statement is compiled.
void kavrel3ResetInternalSchema(kavrel3 *db, int database);

#endif
