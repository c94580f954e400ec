// Programs of the virtual machine as the code generator and the statement
// interface see them: instructions and their operands, the opcode list with
// its property table, the function-call context and function definitions,
// and the builder, label and run-control calls. The program record itself is
// the interpreter's (vdbe_int.h); here it is only declared.
#ifndef KAVREL_VDBE_VDBE_H
#define KAVREL_VDBE_VDBE_H

#include "util/mem.h"
#include "vdbe/value.h"

struct Vdbe;        // the program record; private to the interpreter (vdbe_int.h)
struct VdbeCursor;  // private to the interpreter
struct kavrel3_vtab;
struct kavrel3_vtab_cursor;
struct kavrel3_module;

// ---- Opcodes -----------------------------------------------------------------
// Property bits of an opcode (opcodeProperty).
#define OPF_JUMP 0x01             // p2 is a jump target; negative p2 is a label
#define OPF_OUT2_PRERELEASE 0x02  // out = r[p2], released and set NULL first
#define OPF_IN1 0x04              // in1 = r[p1]
#define OPF_IN2 0x08              // in2 = r[p2]
#define OPF_IN3 0x10              // in3 = r[p3]
#define OPF_OUT3 0x20             // out = r[p3]

// X(name, number, properties): the one list of opcodes. The opcode names
// (kavrel3OpcodeName), the OP_ constants and opcodeProperty are generated from
// it; the operator opcodes carry the parser's token codes of the same operators
// (checked by the unit test), and ToText..ToReal are the affinity letters
// 'a'..'e' plus 41, so that CAST can compute its opcode.
//
// Effects in register terms: r[n] is register n; in1/in2/in3/out as above.
// clang-format off
#define KAVREL_OPCODE_LIST(X) \
  X(Invalid, 0, 0)                                  /* never emitted; lists as "?" */ \
  X(VNext, 1, OPF_JUMP)                             /* advance virtual cursor p1; jump to p2 if more */ \
  X(Column, 2, 0)                                   /* r[p3] = column p2 of cursor p1 */ \
  X(SetCookie, 3, OPF_IN3)                          /* meta p2 of database p1 = in3 */ \
  X(Sequence, 4, OPF_OUT2_PRERELEASE)               /* out = cursor p1's sequence++ */ \
  X(MoveGt, 5, OPF_JUMP | OPF_IN3)                  /* seek cursor p1 past key in3 */ \
  X(RowKey, 6, 0)                                   /* r[p2] = key of cursor p1 */ \
  X(SCopy, 7, 0)                                    /* r[p2] = shallow copy of r[p1] */ \
  X(OpenWrite, 8, 0)                                /* open write cursor p1 on root p2 of db p3 */ \
  X(If, 9, OPF_JUMP | OPF_IN1)                      /* jump to p2 if in1 true (NULL: if p3) */ \
  X(VRowid, 10, OPF_OUT2_PRERELEASE)                /* out = rowid of virtual cursor p1 */ \
  X(CollSeq, 11, 0)                                 /* p4 = collation for the next instruction */ \
  X(OpenRead, 12, 0)                                /* open read cursor p1 on root p2 of db p3 */ \
  X(Expire, 13, 0)                                  /* expire this (p1!=0) or every statement */ \
  X(AutoCommit, 14, 0)                              /* set auto-commit to p1; p2 rollback */ \
  X(IntegrityCk, 15, 0)                             /* r[p1] = integrity report */ \
  X(Not, 16, OPF_IN1)                               /* in1 = NOT in1 */ \
  X(Sort, 17, OPF_JUMP)                             /* rewind sorter p1 */ \
  X(Copy, 18, 0)                                    /* r[p2] = deep copy of r[p1] */ \
  X(Trace, 19, 0)                                   /* call the trace hook with p4 */ \
  X(Function, 20, 0)                                /* r[p3] = p4(r[p2] .. r[p2+p5-1]) */ \
  X(IfNeg, 21, OPF_JUMP | OPF_IN1)                  /* jump to p2 if in1 < 0 */ \
  X(Noop, 22, 0)                                    /* nothing */ \
  X(Return, 23, 0)                                  /* pop a return address, continue there */ \
  X(NewRowid, 24, OPF_OUT2_PRERELEASE)              /* out = a new rowid for cursor p1 */ \
  X(Variable, 25, OPF_OUT2_PRERELEASE)              /* out = bound parameter p1 */ \
  X(String, 26, OPF_OUT2_PRERELEASE)                /* out = text p4 of p1 bytes */ \
  X(RealAffinity, 27, OPF_IN1)                      /* integer in1 becomes real */ \
  X(VRename, 28, 0)                                 /* rename virtual table p4 to r[p1] */ \
  X(ParseSchema, 29, 0)                             /* reload master rows of db p1 matching p4 */ \
  X(VOpen, 30, 0)                                   /* open virtual cursor p1 on p4 */ \
  X(Close, 31, 0)                                   /* close cursor p1 */ \
  X(CreateIndex, 32, OPF_OUT2_PRERELEASE)           /* out = root of a new index B-tree */ \
  X(IsUnique, 33, OPF_JUMP | OPF_IN3)               /* uniqueness probe of index p1 */ \
  X(NotFound, 34, OPF_JUMP | OPF_IN3)               /* jump to p2 if key in3 not in p1 */ \
  X(Int64, 35, OPF_OUT2_PRERELEASE)                 /* out = *p4 (64-bit integer) */ \
  X(MustBeInt, 36, OPF_JUMP | OPF_IN1)              /* in1 = integer or jump to p2 */ \
  X(Halt, 37, 0)                                    /* end with code p1, action p2, message p4 */ \
  X(Rowid, 38, OPF_OUT2_PRERELEASE)                 /* out = rowid of cursor p1 */ \
  X(IdxLT, 39, OPF_JUMP | OPF_IN3)                  /* jump if index key < in3 */ \
  X(AddImm, 40, OPF_IN1)                            /* in1 = integer(in1) + p2 */ \
  X(Statement, 41, 0)                               /* begin a statement sub-transaction on db p1 */ \
  X(RowData, 42, 0)                                 /* r[p2] = data of cursor p1 */ \
  X(MemMax, 43, OPF_IN1 | OPF_IN2)                  /* in1 = max(in1, in2) as integers */ \
  X(NotExists, 44, OPF_JUMP | OPF_IN3)              /* jump if rowid in3 not in p1 */ \
  X(Gosub, 45, OPF_JUMP)                            /* push return address, jump to p2 */ \
  X(Integer, 46, OPF_OUT2_PRERELEASE)               /* out = p1 */ \
  X(Prev, 47, OPF_JUMP)                             /* step cursor p1 back; jump if more */ \
  X(VColumn, 48, 0)                                 /* r[p3] = column p2 of virtual cursor p1 */ \
  X(CreateTable, 49, OPF_OUT2_PRERELEASE)           /* out = root of a new table B-tree */ \
  X(Last, 50, OPF_JUMP)                             /* move cursor p1 to its last entry */ \
  X(IncrVacuum, 51, OPF_JUMP)                       /* one incremental-vacuum step on db p1 */ \
  X(IdxRowid, 52, OPF_OUT2_PRERELEASE)              /* out = rowid of index entry p1 */ \
  X(ResetCount, 53, 0)                              /* report changes (p1!=0); reset count */ \
  X(FifoWrite, 54, OPF_IN1)                         /* push integer in1 on the row-id FIFO */ \
  X(ContextPush, 55, 0)                             /* save rowid, change count and FIFO */ \
  X(DropTrigger, 56, 0)                             /* forget trigger p4 of db p1 */ \
  X(DropIndex, 57, 0)                               /* forget index p4 of db p1 */ \
  X(IdxGE, 58, OPF_JUMP | OPF_IN3)                  /* jump if index key >= in3 */ \
  X(IdxDelete, 59, 0)                               /* delete key r[p2]..+p3 from index p1 */ \
  X(Or, 60, OPF_IN1 | OPF_IN2 | OPF_OUT3)           /* out = in1 OR in2 */ \
  X(And, 61, OPF_IN1 | OPF_IN2 | OPF_OUT3)          /* out = in1 AND in2 */ \
  X(Vacuum, 62, 0)                                  /* rebuild the database */ \
  X(MoveLe, 63, OPF_JUMP | OPF_IN3)                 /* seek cursor p1 to <= key in3 */ \
  X(IfNot, 64, OPF_JUMP | OPF_IN1)                  /* jump to p2 if in1 false (NULL: if p3) */ \
  X(IsNull, 65, OPF_JUMP | OPF_IN1)                 /* jump if any of r[p1]..+p3 is NULL */ \
  X(NotNull, 66, OPF_JUMP | OPF_IN1)                /* jump if in1 is not NULL */ \
  X(Ne, 67, OPF_JUMP | OPF_IN1 | OPF_IN3)           /* jump if in3 != in1 */ \
  X(Eq, 68, OPF_JUMP | OPF_IN1 | OPF_IN3)           /* jump if in3 == in1 */ \
  X(Gt, 69, OPF_JUMP | OPF_IN1 | OPF_IN3)           /* jump if in3 > in1 */ \
  X(Le, 70, OPF_JUMP | OPF_IN1 | OPF_IN3)           /* jump if in3 <= in1 */ \
  X(Lt, 71, OPF_JUMP | OPF_IN1 | OPF_IN3)           /* jump if in3 < in1 */ \
  X(Ge, 72, OPF_JUMP | OPF_IN1 | OPF_IN3)           /* jump if in3 >= in1 */ \
  X(DropTable, 73, 0)                               /* forget table p4 of db p1 */ \
  X(BitAnd, 74, OPF_IN1 | OPF_IN2 | OPF_OUT3)       /* out = in2 & in1 */ \
  X(BitOr, 75, OPF_IN1 | OPF_IN2 | OPF_OUT3)        /* out = in2 | in1 */ \
  X(ShiftLeft, 76, OPF_IN1 | OPF_IN2 | OPF_OUT3)    /* out = in2 << (in1 & 63) */ \
  X(ShiftRight, 77, OPF_IN1 | OPF_IN2 | OPF_OUT3)   /* out = in2 >> (in1 & 63) */ \
  X(Add, 78, OPF_IN1 | OPF_IN2 | OPF_OUT3)          /* out = in2 + in1 */ \
  X(Subtract, 79, OPF_IN1 | OPF_IN2 | OPF_OUT3)     /* out = in2 - in1 */ \
  X(Multiply, 80, OPF_IN1 | OPF_IN2 | OPF_OUT3)     /* out = in2 * in1 */ \
  X(Divide, 81, OPF_IN1 | OPF_IN2 | OPF_OUT3)       /* out = in2 / in1 */ \
  X(Remainder, 82, OPF_IN1 | OPF_IN2 | OPF_OUT3)    /* out = in2 % in1 */ \
  X(Concat, 83, OPF_IN1 | OPF_IN2 | OPF_OUT3)       /* out = in2 || in1 */ \
  X(MakeRecord, 84, 0)                              /* r[p3] = record of r[p1]..+p2 */ \
  X(ResultRow, 85, 0)                               /* deliver r[p1]..+p2 as a row */ \
  X(Delete, 86, 0)                                  /* delete the row of cursor p1 */ \
  X(BitNot, 87, OPF_IN1)                            /* in1 = ~in1 */ \
  X(String8, 88, OPF_OUT2_PRERELEASE)               /* out = UTF-8 text p4; becomes String */ \
  X(AggFinal, 89, 0)                                /* r[p1] = final value of aggregate p4 */ \
  X(Goto, 90, OPF_JUMP)                             /* jump to p2 */ \
  X(TableLock, 91, 0)                               /* lock table p2 of db p1 */ \
  X(FifoRead, 92, OPF_JUMP)                         /* r[p1] = pop FIFO, or jump to p2 */ \
  X(Clear, 93, 0)                                   /* delete every row of root p1 */ \
  X(MoveLt, 94, OPF_JUMP | OPF_IN3)                 /* seek cursor p1 to < key in3 */ \
  X(VerifyCookie, 95, 0)                            /* check schema cookie of db p1 */ \
  X(AggStep, 96, 0)                                 /* step aggregate p4 into r[p3] */ \
  X(SetNumColumns, 97, 0)                           /* p2 = fields of the next cursor */ \
  X(Transaction, 98, 0)                             /* begin a transaction on db p1 */ \
  X(VFilter, 99, OPF_JUMP)                          /* start a virtual-table scan */ \
  X(VDestroy, 100, 0)                               /* destroy virtual table p4 */ \
  X(ContextPop, 101, 0)                             /* restore the saved context */ \
  X(Next, 102, OPF_JUMP)                            /* step cursor p1; jump if more */ \
  X(IdxInsert, 103, OPF_IN2)                        /* insert key in2 into index p1 */ \
  X(Insert, 104, 0)                                 /* insert row r[p2] at rowid r[p3] */ \
  X(Destroy, 105, OPF_OUT2_PRERELEASE)              /* drop B-tree p1 of db p3 */ \
  X(ReadCookie, 106, OPF_OUT2_PRERELEASE)           /* out = meta p3 of db p1 */ \
  X(ForceInt, 107, OPF_JUMP | OPF_IN1)              /* in1 = ceil-ish integer or jump */ \
  X(LoadAnalysis, 108, 0)                           /* load index statistics of db p1 */ \
  X(Explain, 109, 0)                                /* query-plan text for EXPLAIN QUERY PLAN */ \
  X(OpenPseudo, 110, 0)                             /* open one-row cursor p1 */ \
  X(OpenEphemeral, 111, 0)                          /* open temporary cursor p1 */ \
  X(Null, 112, OPF_OUT2_PRERELEASE)                 /* out = NULL */ \
  X(Move, 113, 0)                                   /* r[p2] = r[p1]; r[p1] = NULL */ \
  X(Blob, 114, OPF_OUT2_PRERELEASE)                 /* out = blob p4 of p1 bytes */ \
  X(Rewind, 115, OPF_JUMP)                          /* move cursor p1 to its first entry */ \
  X(MoveGe, 116, OPF_JUMP | OPF_IN3)                /* seek cursor p1 to >= key in3 */ \
  X(VBegin, 117, 0)                                 /* begin on virtual table p4 */ \
  X(VUpdate, 118, 0)                                /* change a virtual-table row */ \
  X(IfZero, 119, OPF_JUMP | OPF_IN1)                /* jump to p2 if in1 == 0 */ \
  X(VCreate, 120, 0)                                /* create virtual table p4 */ \
  X(Found, 121, OPF_JUMP | OPF_IN3)                 /* jump if key in3 is in p1 */ \
  X(IfPos, 122, OPF_JUMP | OPF_IN1)                 /* jump to p2 if in1 > 0 */ \
  X(NullRow, 123, 0)                                /* cursor p1 points at no row */ \
  X(NotUsed_124, 124, 0) \
  X(Real, 125, OPF_OUT2_PRERELEASE)                 /* out = *p4 (64-bit real) */ \
  X(NotUsed_126, 126, 0) \
  X(NotUsed_127, 127, 0) \
  X(NotUsed_128, 128, 0) \
  X(NotUsed_129, 129, 0) \
  X(NotUsed_130, 130, 0) \
  X(NotUsed_131, 131, 0) \
  X(NotUsed_132, 132, 0) \
  X(NotUsed_133, 133, 0) \
  X(NotUsed_134, 134, 0) \
  X(NotUsed_135, 135, 0) \
  X(NotUsed_136, 136, 0) \
  X(NotUsed_137, 137, 0) \
  X(ToText, 138, OPF_IN1)                           /* CAST in1 AS TEXT */ \
  X(ToBlob, 139, OPF_IN1)                           /* CAST in1 AS BLOB */ \
  X(ToNumeric, 140, OPF_IN1)                        /* CAST in1 AS NUMERIC */ \
  X(ToInt, 141, OPF_IN1)                            /* CAST in1 AS INTEGER */ \
  X(ToReal, 142, OPF_IN1)                           /* CAST in1 AS REAL */
// clang-format on

enum : u8 {
#define KAVREL_OPCODE_ENUM(name, number, props) OP_##name = number,
  KAVREL_OPCODE_LIST(KAVREL_OPCODE_ENUM)
#undef KAVREL_OPCODE_ENUM
};

// Number of opcode numbers (0 .. KAVREL_N_OPCODE-1).
inline constexpr int KAVREL_N_OPCODE = 143;

namespace kavrel3_opcodes_detail {
constexpr bool opcodesDense() {
  int i = 0;
  bool ok = true;
#define KAVREL_OPCODE_CHECK(name, number, props) ok = ok && (number) == i++;
  KAVREL_OPCODE_LIST(KAVREL_OPCODE_CHECK)
#undef KAVREL_OPCODE_CHECK
  return ok && i == KAVREL_N_OPCODE;
}
static_assert(opcodesDense(), "KAVREL_OPCODE_LIST must number 0..142 in order");

struct PropertyTable {
  u8 bits[KAVREL_N_OPCODE];
};
constexpr PropertyTable makeProperties() {
  PropertyTable t{};
#define KAVREL_OPCODE_PROP(name, number, props) t.bits[number] = (props);
  KAVREL_OPCODE_LIST(KAVREL_OPCODE_PROP)
#undef KAVREL_OPCODE_PROP
  return t;
}
}  // namespace kavrel3_opcodes_detail

// One property byte per opcode, generated from KAVREL_OPCODE_LIST.
inline constexpr kavrel3_opcodes_detail::PropertyTable opcodeProperty =
    kavrel3_opcodes_detail::makeProperties();

// True when opcode has any property bit of mask.
constexpr bool kavrel3VdbeOpcodeHasProperty(int opcode, int mask) {
  return opcode >= 0 && opcode < KAVREL_N_OPCODE && (opcodeProperty.bits[opcode] & mask) != 0;
}

// Name of an opcode for listings: "?" for 0, "NotUsed_N" for the free
// numbers, null beyond the table. Static text.
const char *kavrel3OpcodeName(int opcode);

// p5 of Eq, Ne, Lt, Le, Gt and Ge.
#define CMP_AFFINITY_MASK 0x67  // an affinity letter applied to both operands, or 0
#define CMP_JUMPIFNULL 0x08     // jump when either operand is NULL
#define CMP_NULLEQ 0x10         // NULL compares equal to NULL and unequal to the rest
#define CMP_STOREP2 0x80        // store 1/0 (or NULL) in r[p2] instead of jumping

// ---- Functions ---------------------------------------------------------------
typedef void (*FuncScalar)(kavrel3_context *, int, kavrel3_value **);
typedef void (*FuncStep)(kavrel3_context *, int, kavrel3_value **);
typedef void (*FuncFinal)(kavrel3_context *);

// Bits of FunctionDef::funcFlags.
#define KAVREL_FUNC_LIKE 0x01   // behaves like LIKE: the planner may use an index
#define KAVREL_FUNC_CASE 0x02   // the LIKE-like match is case-sensitive
#define KAVREL_FUNC_EPHEM 0x04  // owned by the program that refers to it

// One implementation of one SQL function; the registry allocates it zero
// filled with the name right behind it.
struct FunctionDef {
  i16 argCount;           // -1: any number
  u8 preferredEncoding;   // encoding the implementation wants its text in
  u8 needsCollation;      // the call gets the previous CollSeq instruction's p4
  u8 funcFlags;           // KAVREL_FUNC_*
  void *userData;         // kavrel3_user_data
  FunctionDef *next;      // next definition with the same name
  FuncScalar scalarFunc;  // scalar implementation, or null
  FuncStep stepFunc;      // aggregate step, or null
  FuncFinal finalFunc;    // aggregate finalizer, or null
  char *name;             // zero-terminated, in the same allocation
};

// A function definition together with the auxiliary data its call site keeps
// between calls, one slot per argument. Allocated with auxCount slots.
struct VdbeFunc {
  FunctionDef *func;
  int auxCount;
  struct AuxData {
    void *data;
    void (*destructor)(void *);
  } aux[1];
};

// Bytes of a VdbeFunc with n slots (n >= 1).
constexpr int kavrel3VdbeFuncSize(int n) {
  return static_cast<int>(sizeof(VdbeFunc) + (n > 1 ? n - 1 : 0) * sizeof(VdbeFunc::AuxData));
}

// The context of one call of an SQL function.
struct kavrel3_context {
  FunctionDef *func;   // the definition being called
  VdbeFunc *vdbeFunc;  // auxiliary data of this call site, or null
  Mem result;          // the result; its connection is the statement's
  Mem *aggregate;      // the accumulator of an aggregate, else null
  int isError;         // 0, or the error code the function set
  CollSeq *collation;  // for functions with needsCollation
};

// ---- Instructions --------------------------------------------------------------
// Kinds of the fourth operand (VdbeOp::p4Kind), and, as the last argument of
// kavrel3VdbeChangeP4/AddOp4, how to take the pointer (n >= 0: a text of n
// bytes, 0 meaning up to its terminator, copied).
inline constexpr int OPND_NONE = 0;
inline constexpr int OPND_DYNAMIC = -1;          // text from the allocator; freed
inline constexpr int OPND_STATIC = -2;           // text outliving the program
inline constexpr int OPND_COLLSEQ = -4;          // CollSeq, not owned
inline constexpr int OPND_FUNCDEF = -5;          // FunctionDef, freed when ephemeral
inline constexpr int OPND_KEYINFO = -6;          // KeyInfo owned by the instruction
inline constexpr int OPND_VDBEFUNC = -7;         // VdbeFunc; freed with its data
inline constexpr int OPND_MEM = -8;              // heap value cell; released and freed
inline constexpr int OPND_KEYINFO_HANDOFF = -9;  // argument only: KeyInfo taken over
inline constexpr int OPND_VTAB = -10;            // virtual table, not owned
inline constexpr int OPND_MPRINTF = -11;         // formatter output; freed
inline constexpr int OPND_REAL = -12;            // pointer to a double; freed
inline constexpr int OPND_INT64 = -13;           // pointer to a 64-bit integer; freed
inline constexpr int OPND_INT32 = -14;           // the integer itself

union P4Union {
  void *p;
  char *z;
  int i;
  i64 *pI64;
  double *pReal;
  FunctionDef *func;
  VdbeFunc *vdbeFunc;
  CollSeq *coll;
  Mem *mem;
  KeyInfo *keyInfo;
  kavrel3_vtab *vtab;
};

struct VdbeOp {
  u8 opcode;
  i8 p4Kind;
  u8 p5;
  int p1, p2, p3;
  P4Union p4;
};

// An entry of kavrel3VdbeAddOpList: p1..p3 as small signed numbers. A jump
// opcode's negative p2 v is relative: the list's first address + (-1 - v).
struct VdbeOpList {
  u8 opcode;
  i8 p1, p2, p3;
};

// Most databases a connection can have: main, temp and 10 attached files.
inline constexpr int VDBE_MAX_DATABASES = 12;

// Flags in p5 of Insert (INS_NCHANGE also in p2 of Delete).
#define INS_NCHANGE 0x01   // count the change in changeCount
#define INS_LASTROWID 0x02 // the rowid becomes the connection's last insert rowid
#define INS_ISUPDATE 0x04  // the update hook hears of an update, not an insert
#define INS_APPEND 0x08    // the rowid is expected to go at the end of the table

// ---- Program builder ----------------------------------------------------------
// All builder calls take the statement first. After an allocation failure the
// connection's mallocFailed is set, calls do nothing and return 0, and the
// statement interface discards the program.

// A new statement in the initialised state, linked at the head of db's list.
// Null when out of memory. Owned by db's list until kavrel3VdbeDelete.
Vdbe *kavrel3VdbeCreate(kavrel3 *db);
// Adds one instruction and returns its address (0 after an allocation failure).
int kavrel3VdbeAddOp0(Vdbe *p, int op);
int kavrel3VdbeAddOp1(Vdbe *p, int op, int p1);
int kavrel3VdbeAddOp2(Vdbe *p, int op, int p1, int p2);
int kavrel3VdbeAddOp3(Vdbe *p, int op, int p1, int p2, int p3);
// As AddOp3, then the fourth operand is set as by kavrel3VdbeChangeP4.
int kavrel3VdbeAddOp4(Vdbe *p, int op, int p1, int p2, int p3, const char *zP4, int p4Kind);
// Adds count instructions; returns the first one's address, 0 when out of memory.
int kavrel3VdbeAddOpList(Vdbe *p, int count, const VdbeOpList *list);
// A new label: -1 - i for the i-th. Jump operands may name it before it is
// resolved; MakeReady patches them.
int kavrel3VdbeMakeLabel(Vdbe *p);
// Binds label x to the address of the next instruction.
void kavrel3VdbeResolveLabel(Vdbe *p, int x);
int kavrel3VdbeCurrentAddr(Vdbe *p);
// Set an operand; an address out of range is ignored.
void kavrel3VdbeChangeP1(Vdbe *p, int addr, int val);
void kavrel3VdbeChangeP2(Vdbe *p, int addr, int val);
void kavrel3VdbeChangeP3(Vdbe *p, int addr, int val);
// Sets p5 of the last instruction added.
void kavrel3VdbeChangeP5(Vdbe *p, u8 val);
// p2 of instruction addr = the current address.
void kavrel3VdbeJumpHere(Vdbe *p, int addr);
// count instructions from addr become Noop; their fourth operands are freed.
void kavrel3VdbeChangeToNoop(Vdbe *p, int addr, int count);
// Sets the fourth operand of instruction addr (negative: the last one). n is
// an OPND_ kind (the pointer is taken, or for OPND_KEYINFO copied, for
// OPND_INT32 the integer is (int)(intptr_t)zP4) or a text length (copied).
// Whatever the instruction held before is freed by its kind. When the program
// cannot take the operand (no instructions, out of memory) it is freed here.
void kavrel3VdbeChangeP4(Vdbe *p, int addr, const char *zP4, int n);
// The instruction at addr, or null out of range. Valid until the next add.
VdbeOp *kavrel3VdbeGetOp(Vdbe *p, int addr);
// The program uses database i; its B-tree joins btreeMutexes.
void kavrel3VdbeUsesBtree(Vdbe *p, int i);
// (Re)creates columnNames with 2 x count NULL cells.
void kavrel3VdbeSetNumCols(Vdbe *p, int count);
// Sets name (which 0) or declared type (which 1) of a result column. n: -2
// static text kept by pointer, -1 heap text from db's allocator whose
// ownership passes, >= 0 bytes to copy. KAVREL_OK or KAVREL_NOMEM (a -1 text
// is then freed).
int kavrel3VdbeSetColName(Vdbe *p, int column, int which, const char *z, int n);
void kavrel3VdbeCountChanges(Vdbe *p);
// Keeps a copy of n bytes of SQL text (kavrel3_sql).
void kavrel3VdbeSetSql(Vdbe *p, const char *z, int n);
// Prepares the program to run: resolves labels and sizes the run-time block
// on the first call; resets the run state every time. A reset statement is
// made ready again with -1 variables and zero counts.
void kavrel3VdbeMakeReady(Vdbe *p, int variableCount, int registerCount, int cursorCount,
                          int explain);
// Exchanges the programs of a and b; list links and SQL text stay.
void kavrel3VdbeSwap(Vdbe *a, Vdbe *b);
kavrel3 *kavrel3VdbeDb(Vdbe *p);

// ---- Running and ending ---------------------------------------------------------
// Runs the program from pc. REQUIRES: magic is VDBE_MAGIC_RUN and pc >= 0.
// KAVREL_ROW: a row is in resultRow (resultColumnCount cells); KAVREL_DONE:
// halted successfully; KAVREL_BUSY: a lock was not granted, pc names the
// instruction to retry; KAVREL_ERROR: halted with the code in resultCode and
// the message (if any) in errorMessage.
int kavrel3VdbeExec(Vdbe *p);
// One EXPLAIN row per call: KAVREL_ROW, KAVREL_DONE at the end,
// KAVREL_ERROR when interrupted, KAVREL_MISUSE when not running.
int kavrel3VdbeList(Vdbe *p);
// Ends a run: closes cursors, commits or rolls back at statement or
// transaction level, counts changes. KAVREL_BUSY (the program stays running)
// when the commit could not get its lock; otherwise KAVREL_OK.
int kavrel3VdbeHalt(Vdbe *p);
// Halts, moves the run's error to the connection, clears run state, and
// returns resultCode masked with the connection's errMask.
int kavrel3VdbeReset(Vdbe *p, int freeBuffers);
// Resets and deletes the statement; KAVREL_MISUSE (statement kept) when it
// is in no state that can be finalized.
int kavrel3VdbeFinalize(Vdbe *p);
// Frees the statement and everything it owns.
void kavrel3VdbeDelete(Vdbe *p);
void kavrel3VdbeResetStepResult(Vdbe *p);
// Calls the destructor of every datum whose slot i is >= 32 or not in mask.
void kavrel3VdbeDeleteAuxData(VdbeFunc *func, int mask);
// db's last-statement changes = n; its total grows by n.
void kavrel3VdbeSetChanges(kavrel3 *db, int n);
// Marks every statement of db expired.
void kavrel3ExpirePreparedStatements(kavrel3 *db);
// Renders the fourth operand into buf (n bytes) for a listing; returns the
// text (buf, or the operand's own text).
const char *kavrel3VdbeDisplayP4(VdbeOp *op, char *buf, int n);
// Text encoding of the main database, in which registers hold their text.
u8 kavrel3VdbeEncoding(kavrel3 *db);
// Enter / leave the mutexes of every B-tree in btreeMutexes, as one set.
// Entering nests: each enter is matched by one leave.
void kavrel3VdbeEnterBtrees(Vdbe *p);
void kavrel3VdbeLeaveBtrees(Vdbe *p);

// ---- Every database of a connection -----------------------------------------------
// Enter / leave the mutexes of every sharable B-tree of db, taken in address
// order. Entering nests. REQUIRES: the connection mutex is held.
void kavrel3BtreeEnterAll(kavrel3 *db);
void kavrel3BtreeLeaveAll(kavrel3 *db);
// Commits every database of db that has a transaction: both phases on each
// when at most one file other than "temp" was written (or the main database
// is in memory), else through a master journal ("<main file>-mj" and 8 hex
// digits) whose deletion is the commit point. Results: KAVREL_OK; KAVREL_BUSY
// from phase one (nothing committed, retry later); KAVREL_NOMEM;
// KAVREL_IOERR_NOMEM when the name check fails; I/O errors. On failure before
// the master journal is complete it is deleted; a failure during phase one
// leaves it (a journal may name it); phase-two failures after its deletion are
// ignored. Virtual tables and hooks are the caller's. REQUIRES: the
// connection mutex and the B-tree mutexes are held.
int kavrel3BtreeCommitDatabases(kavrel3 *db);

#endif
