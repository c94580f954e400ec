// The per-connection registries of SQL functions and collating sequences,
// extension loading, and the routine table handed to extensions. The code
// generator looks definitions up here while it compiles; the built-in
// functions, the application and extensions register them through the same
// calls.
#ifndef KAVREL_MAIN_REGISTRY_H
#define KAVREL_MAIN_REGISTRY_H

#include "main/conn.h"

struct FunctionDef;
struct CollSeq;
struct Parse;
struct kavrel3_api_routines;

// ---- Functions (func.cpp) ------------------------------------------------------

// Registers, replaces or (all three routines null) empties the definition of
// zName for nArg arguments and encoding enc (1..3; 4 native UTF-16; 5 all
// three). KAVREL_OK; KAVREL_ERROR "bad parameters" for a refused shape;
// KAVREL_BUSY when the definition is being replaced while a statement runs;
// KAVREL_NOMEM (mallocFailed set) when no definition could be made.
// REQUIRES: the connection mutex is held.
int kavrel3CreateFunc(kavrel3 *db, const char *zName, int nArg, int enc, void *userData,
                      void (*xFunc)(kavrel3_context *, int, kavrel3_value **),
                      void (*xStep)(kavrel3_context *, int, kavrel3_value **),
                      void (*xFinal)(kavrel3_context *));

// The definition of the nName bytes of zName (ASCII case ignored) that best
// fits nArg arguments (-1: any) and encoding enc, or none. Without
// createFlag, empty definitions (no scalar and no step routine) are passed
// over. With it, the definition with exactly this count and encoding is
// returned, made (empty) when there is none; none then means out of memory
// (mallocFailed set). The registry owns what it returns until close.
FunctionDef *kavrel3FindFunction(kavrel3 *db, const char *zName, int nName, int nArg, u8 enc,
                                 int createFlag);

// The scalar routine of kavrel3_overload_function's placeholder: every call
// fails with "unable to use function NAME in the requested context".
void kavrel3InvalidFunction(kavrel3_context *ctx, int argc, kavrel3_value **argv);

// Frees every definition and empties db->functions (closing only).
void kavrel3FunctionsFree(kavrel3 *db);

// ---- Collating sequences (callback.cpp) ---------------------------------------

// The sequence for encoding enc (1..3) of the name (nName bytes, -1 up to the
// terminator; a null name is the connection's default "BINARY"). With
// createFlag a triple is made for an unknown name; none when the name is
// unknown and not created, or creating failed (mallocFailed set).
CollSeq *kavrel3FindCollSeq(kavrel3 *db, u8 enc, const char *zName, int nName, int createFlag);

// A sequence with a compare routine for the main database's text encoding:
// coll itself (or, when null, the one named by zName/nName), completed if
// needed by the collation-needed callbacks or by borrowing the routine of
// another encoding of the same name. None when no encoding has one.
CollSeq *kavrel3GetCollSeq(kavrel3 *db, CollSeq *coll, const char *zName, int nName);

// The check behind the compiler's "no such collation sequence" error, kept
// free of the compilation context so that the code generator can wrap it:
// KAVREL_OK (and *pzMsg null) when coll is null or can be made usable
// (kavrel3GetCollSeq). Otherwise KAVREL_ERROR with *pzMsg set to
// "no such collation sequence: NAME", heap text from db's allocator that the
// caller owns (null, with mallocFailed set, when it could not be made). The
// wrapper stores the message only when no error is recorded yet, counts the
// error either way, and frees a message it does not keep.
int kavrel3CollSeqMissing(kavrel3 *db, CollSeq *coll, char **pzMsg);
// That wrapper, for the compiler: KAVREL_OK when coll is null or usable;
// otherwise counts an error on the parse context, records the message there
// unless an error is already recorded, and returns KAVREL_ERROR.
int kavrel3CheckCollSeq(Parse *parse, CollSeq *coll);

// Registers "BINARY" (UTF-8, UTF-16BE, UTF-16LE), "RTRIM" and "NOCASE" and
// sets db->defaultCollation; run while the connection opens. Failure shows
// as mallocFailed.
void kavrel3RegisterBuiltinCollations(kavrel3 *db);

// Calls every sequence's destroy routine once, frees the triples and empties
// db->collations (closing only).
void kavrel3CollationsFree(kavrel3 *db);

// ---- Extensions (loadext.cpp) -------------------------------------------------

// Loads library zFile and runs its entry point zProc (null:
// "kavrel3_extension_init"). KAVREL_OK; KAVREL_ERROR when loading is not
// enabled, the library or entry point is missing or the entry point fails;
// KAVREL_NOMEM. With pzErrMsg a failure leaves a message there (freed by the
// caller with kavrel3_free), success leaves none. REQUIRES: the connection
// mutex is held.
int kavrel3LoadExtension(kavrel3 *db, const char *zFile, const char *zProc, char **pzErrMsg);

// Runs the automatic extensions on a connection being opened. KAVREL_OK, or
// KAVREL_ERROR recorded on the connection ("automatic extension loading
// failed: ...") for the first entry that failed; later entries do not run.
int kavrel3AutoLoadExtensions(kavrel3 *db);

// Closes the loaded libraries in load order and frees their handles (closing
// only, after every routine they supplied has been dropped).
void kavrel3CloseExtensions(kavrel3 *db);

// The routine table every extension entry point receives.
extern const kavrel3_api_routines kavrel3Apis;

#endif
