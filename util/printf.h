// The formatter: printf-style text building for the whole engine, with the
// engine's own conversions for quoting SQL text (%q %Q %w), owned text (%z),
// tokens (%T), FROM-clause items (%S) and ordinals (%r), plus the growable
// text accumulator that it writes into.
#ifndef KAVREL_UTIL_PRINTF_H
#define KAVREL_UTIL_PRINTF_H

#include <cstdarg>

#include "util/mem.h"

// A growable text buffer. It starts in a caller-supplied buffer (usually on
// the stack) and, with useMalloc, moves to the heap when that is outgrown,
// never beyond maxCapacity. After a failure (mallocFailed or tooBig) every
// further append does nothing.
struct StrAccum {
  char *base;      // initial buffer supplied by the caller
  char *text;      // buffer in use: base, a heap buffer, or none after a failure
  int length;      // bytes written so far (no terminator)
  int capacity;    // size of text in bytes
  int maxCapacity; // upper bound on capacity when growing
  u8 mallocFailed; // a heap allocation failed
  u8 useMalloc;    // 1: may grow on the heap; 0: fixed buffer, excess is cut off
  u8 tooBig;       // the text would have exceeded maxCapacity (or the fixed buffer)
};

// Starts an accumulator on base (which may be null with capacity 0: heap
// only). useMalloc is set; clear it for a fixed buffer.
void kavrel3StrAccumInit(StrAccum *p, char *base, int capacity, int maxCapacity);
// Appends n bytes of z; n < 0 means up to z's terminator. Failures are
// recorded in the accumulator's flags, never returned.
void kavrel3StrAccumAppend(StrAccum *p, const char *z, int n);
// Terminates the text and returns it: none when the text was lost; with
// useMalloc always heap memory owned by the caller (kavrel3_free), copied out
// of base if needed (a failed copy sets mallocFailed and gives none).
// The text then belongs to the caller: do not Reset the accumulator after.
char *kavrel3StrAccumFinish(StrAccum *p);
// Frees a heap buffer and leaves text none; a text still in base is kept.
void kavrel3StrAccumReset(StrAccum *p);

// Connection-aware formatting (db may be null). The internal conversions %T,
// %S and %r are allowed here only. The text is bounded by
// db->limits[KAVREL_LIMIT_LENGTH] (1000000000 without a connection) once it
// outgrows the 350-byte initial buffer. Returns a new heap string owned by
// the caller (kavrel3_free), or none when memory ran out (db->mallocFailed is
// then set) or the text exceeded the bound. A text is never cut short.
char *kavrel3MPrintf(kavrel3 *db, const char *zFormat, ...);
char *kavrel3VMPrintf(kavrel3 *db, const char *zFormat, va_list ap);

// %S prints item k of a FROM list, whose record belongs to the parse-tree
// layer. That layer installs a reader when the program starts; it gives the
// item's database qualifier (null or empty: none) and table name. Until a
// reader is installed, %S consumes its two arguments and prints nothing.
struct SrcList;
using SrcItemNamesFn = void (*)(const SrcList *src, int k, const char **zDatabase, const char **zTable);
void kavrel3SetSrcItemNames(SrcItemNamesFn reader);

#endif
