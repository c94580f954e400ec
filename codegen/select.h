// Entry point of SELECT: compiles a query so that its rows go to a
// destination (the caller, a register, a set, a table...).
#ifndef KAVREL_CODEGEN_SELECT_H
#define KAVREL_CODEGEN_SELECT_H

#include "codegen/tree.h"

struct Parse;

// SelectDest::kind: what happens to each result row.
#define DEST_UNION 1            // key inserted into ephemeral index param
#define DEST_EXCEPT 2           // key deleted from ephemeral index param
#define DEST_EXISTS 3           // register param set to 1
#define DEST_DISCARD 4          // nothing
#define DEST_OUTPUT 5           // returned to the caller (ResultRow)
#define DEST_REGISTER 6         // single column moved into register param
#define DEST_SET 7              // single non-NULL column inserted into index param
#define DEST_TABLE 8            // record appended to table cursor param
#define DEST_EPHEMERAL_TABLE 9  // as DEST_TABLE, after opening ephemeral param
#define DEST_SUBROUTINE 10      // left in the result registers; Gosub param

struct SelectDest {
  u8 kind;               // DEST_*
  char affinity;         // affinity letter for DEST_SET
  int param;             // cursor, register or address, by kind
  int firstRegister;     // first result-row register; 0 until allocated
  int rowRegisterCount;  // registers of one result row
};

// Sets kind and param and clears the rest.
void kavrel3SelectDestInit(SelectDest *dest, int kind, int param);

// Compiles select into the parse's program. parent, parentIndex and
// parentIsAggregate describe the enclosing query when select is a FROM
// sub-query (else null, 0, null); affinity (or null) applies to DEST_UNION
// records. select is not taken. Returns 0 on success, non-zero on error.
int kavrel3Select(Parse *parse, Select *select, SelectDest *dest, Select *parent, int parentIndex,
                  int *parentIsAggregate, char *affinity);

// Test-only: when set, called with every SELECT handed to kavrel3Select
// before it is compiled, so that tests can look at the tree the grammar
// built. Not for engine use; tests reset it to null.
extern void (*kavrel3SelectTestHook)(Parse *parse, const Select *select);

#endif
