// The LALR(1) parser generator behind kavrel_lalr: reads a grammar source,
// builds the automaton and its packed tables, and writes the parser (driver
// and tables) with a plain-text report. Used by the command-line tool and by
// its own unit tests, which run it on small grammars held in memory.
#ifndef KAVREL_TOOLS_LALR_H
#define KAVREL_TOOLS_LALR_H

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel_lalr {

// One message in the "file:line: message" form the build prints.
struct Diagnostic {
  int line = 0;
  std::string message;
};

// A position of a right-hand side: one symbol, or several terminals
// (A|B|C) accepted at the same place.
struct RhsItem {
  std::vector<int> symbols;
  std::string alias;
  bool isMulti() const { return symbols.size() > 1; }
};

struct Rule {
  int line = 0;
  int lhs = -1;
  std::string lhsAlias;
  std::vector<RhsItem> rhs;
  int precSymbol = -1; // the [TERMINAL] mark, or -1
  int prec = -1;       // resolved precedence level, -1 for none
  std::string code;
  int codeLine = 0;
  bool hasCode = false;
};

struct Symbol {
  std::string name;
  bool terminal = false;
  int line = 0;      // first mention, for messages
  int prec = -1;     // precedence level (higher binds tighter), -1 for none
  char assoc = 0;    // 'L', 'R', 'N' with prec
  int fallback = -1; // terminal tried when this one has no action
  std::string type;  // value type of a nonterminal ("" = carries no value)
  std::string destructor;
  int destructorLine = 0;
  std::vector<int> rules; // rules with this left side
};

struct Grammar {
  std::string file; // as named in messages and #line directives
  std::vector<Symbol> symbols; // terminals 0..nTerminal-1, then nonterminals
  int nTerminal = 0;
  std::vector<Rule> rules;
  int start = -1; // start symbol
  bool declaredTokens = false;

  std::string include, header;
  int includeLine = 0, headerLine = 0;
  std::string name = "Parse";
  std::string tokenType = "void *";
  std::string extraArgument; // "Parse *pParse" or empty
  std::string syntaxError, stackOverflow;
  int syntaxErrorLine = 0, stackOverflowLine = 0;
  int stackSize = 100;
  int wildcard = -1;
};

// Reads grammar source text. Returns false with diagnostics on a malformed
// grammar; the grammar is then incomplete.
bool readGrammar(const std::string &file, const std::string &text, Grammar &g,
                 std::vector<Diagnostic> &diags);

enum class ConflictKind { ShiftReduce, ReduceReduce };

struct Conflict {
  int state = 0; // final state number
  int terminal = 0;
  ConflictKind kind = ConflictKind::ShiftReduce;
  int rule = 0;       // the reduction (for reduce/reduce: the loser)
  int otherRule = -1; // reduce/reduce: the winner
  bool resolved = false;
  std::string how; // "shift", "reduce", "error (nonassoc)", "rule N"
};

// The generated parser's tables, in the encoding the driver reads (see
// README.md): actions 0..nState-1 shift, nState..nState+nRule-1 reduce,
// then error and accept.
struct Tables {
  int nState = 0;       // states after numbering
  int nOffsetState = 0; // states 0..nOffsetState-1 have offsets
  int errorAction = 0, acceptAction = 0;
  std::vector<int> action, lookahead; // packed, one slot each
  int gotoCheck = 0;                  // lookahead value of goto and empty slots
  std::vector<int> shiftOffset, gotoOffset; // per state below nOffsetState
  int noOffset = 0;                   // shiftOffset of a state without action row
  std::vector<int> defaultAction;     // per state
  std::vector<int> fallback;          // per terminal, 0 = none
  std::vector<Conflict> conflicts;
  int unresolved = 0;
  std::vector<int> unreducedRules;
  std::vector<std::string> stateText; // items of each state, for the report
  int explicitEntries = 0;            // action entries before packing
  int gotoEntries = 0;
};

// Builds the LALR(1) automaton and packs its tables. Returns false with
// diagnostics when a conflict is left unresolved or a rule is never reduced
// (the tables are still complete, for the report).
bool buildTables(const Grammar &g, Tables &t, std::vector<Diagnostic> &diags);

struct Output {
  std::string source, header, report;
};

// Writes the parser source (named sourceName in its #line directives, and
// including headerName), its header and the report. Fails with diagnostics
// on bad code blocks: an unknown @X, an alias the code never uses (its value
// would leak or be lost).
bool emitParser(const Grammar &g, const Tables &t, const std::string &sourceName,
                const std::string &headerName, Output &out, std::vector<Diagnostic> &diags);

// The whole pipeline over one text. On failure out.report is still filled
// when the tables were built (it lists the conflicts); source and header are
// empty.
bool generate(const std::string &file, const std::string &text, const std::string &sourceName,
              const std::string &headerName, Output &out, std::vector<Diagnostic> &diags);

// "file:line: message", the form the build prints.
std::string formatDiagnostic(const std::string &file, const Diagnostic &d);

// "lhs ::= A B|C d": a rule as the report and RuleText show it.
std::string ruleText(const Grammar &g, int rule);

} // namespace kavrel_lalr

#endif
