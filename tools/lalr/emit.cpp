// Writer of the generated parser: the packed tables, the driver (action
// lookup with fallback and wildcard, shift, reduce, error and overflow), the
// rule actions with their aliases bound to stack slots, and the report.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "tools/lalr/lalr.h"

namespace kavrel_lalr {
namespace {

// Output text that knows its own line count, so that #line directives can
// point back into the generated file after each block of grammar code.
class Text {
 public:
  explicit Text(std::string name) : name_(std::move(name)) {}
  Text &operator<<(const std::string &s) {
    s_ += s;
    lines_ += static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    return *this;
  }
  Text &operator<<(int n) { return *this << std::to_string(n); }
  // Grammar code from grammarLine of grammarFile, then back to this file.
  void code(const std::string &grammarFile, int grammarLine, const std::string &code) {
    *this << "#line " << grammarLine << " \"" << grammarFile << "\"\n" << code << "\n";
    *this << "#line " << lines_ + 2 << " \"" << name_ << "\"\n";
  }
  const std::string &str() const { return s_; }

 private:
  std::string name_, s_;
  int lines_ = 0;
};

std::string baseName(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The smallest integer type of the generated code that holds [lo, hi].
const char *intType(long lo, long hi) {
  if (lo >= 0 && hi <= 255) return "unsigned char";
  if (lo >= -128 && hi <= 127) return "signed char";
  if (lo >= 0 && hi <= 65535) return "unsigned short";
  if (lo >= -32768 && hi <= 32767) return "short";
  return "int";
}
int intSize(long lo, long hi) {
  if ((lo >= 0 && hi <= 255) || (lo >= -128 && hi <= 127)) return 1;
  if ((lo >= 0 && hi <= 65535) || (lo >= -32768 && hi <= 32767)) return 2;
  return 4;
}

struct Array {
  std::string decl; // the C++ definition
  int bytes = 0;
};

// mustHold is a value the code compares elements with, so the type must
// hold it even when no element has it.
Array intArray(const std::string &name, const std::vector<int> &v, long mustHold = 0) {
  long lo = std::min<long>(0, mustHold), hi = std::max<long>(0, mustHold);
  for (int x : v) lo = std::min<long>(lo, x), hi = std::max<long>(hi, x);
  Array a;
  a.bytes = intSize(lo, hi) * static_cast<int>(v.size());
  a.decl = std::string("const ") + intType(lo, hi) + " " + name + "[] = {";
  for (size_t i = 0; i < v.size(); i++) {
    a.decl += i % 16 == 0 ? "\n   " : "";
    a.decl += " " + std::to_string(v[i]) + ",";
  }
  if (v.empty()) a.decl += "0";
  a.decl += "\n};\n";
  return a;
}

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether an identifier following text names a member (x.id, p->id, N::id),
// which an alias never is.
bool isMemberName(const std::string &text) {
  size_t k = text.size();
  while (k > 0 && std::isspace(static_cast<unsigned char>(text[k - 1]))) k--;
  if (k == 0) return false;
  if (text[k - 1] == '.') return true;
  return k >= 2 && (text.compare(k - 2, 2, "->") == 0 || text.compare(k - 2, 2, "::") == 0);
}

// Rewrites the identifiers of code that appear in names and each "@name"
// found in codes, skipping literals and comments. Names that were met are
// added to used.
std::string substitute(const std::string &code, const std::map<std::string, std::string> &names,
                       const std::map<std::string, std::string> &codes, std::set<std::string> &used,
                       std::string &badCode) {
  std::string out;
  size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < code.size() && code[j] != c) j += code[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, code.size());
      out += code.substr(i, j - i);
      i = j;
    } else if (code.compare(i, 2, "//") == 0) {
      const size_t j = std::min(code.find('\n', i), code.size());
      out += code.substr(i, j - i);
      i = j;
    } else if (code.compare(i, 2, "/*") == 0) {
      const size_t e = code.find("*/", i + 2);
      const size_t j = e == std::string::npos ? code.size() : e + 2;
      out += code.substr(i, j - i);
      i = j;
    } else if (c == '@' && i + 1 < code.size() && isIdentStart(code[i + 1])) {
      size_t j = i + 1;
      while (j < code.size() && isIdentChar(code[j])) j++;
      const std::string id = code.substr(i + 1, j - i - 1);
      auto it = codes.find(id);
      if (it == codes.end()) {
        if (badCode.empty()) badCode = id;
        out += code.substr(i, j - i);
      } else {
        out += it->second;
        used.insert(id);
      }
      i = j;
    } else if (isIdentStart(c)) {
      size_t j = i;
      while (j < code.size() && isIdentChar(code[j])) j++;
      const std::string id = code.substr(i, j - i);
      auto it = names.find(id);
      if (it == names.end() || isMemberName(out)) {
        out += id;
      } else {
        out += it->second;
        used.insert(id);
      }
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // A number with a suffix (10u, 0x1F) is one piece, never an alias.
      size_t j = i;
      while (j < code.size() && isIdentChar(code[j])) j++;
      out += code.substr(i, j - i);
      i = j;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

class Emitter {
 public:
  Emitter(const Grammar &g, const Tables &t, const std::string &sourceName,
          const std::string &headerName, std::vector<Diagnostic> &diags)
      : g_(g), t_(t), src_(sourceName), hdr_(headerName), diags_(diags), nT_(g.nTerminal) {}

  bool run(Output &out) {
    splitExtraArgument();
    assignUnionMembers();
    ruleActions();
    if (failed_) return false;
    destructorCode();
    source();
    out.source = src_.str();
    out.header = header();
    out.report = report();
    return true;
  }

 private:
  void error(int line, const std::string &m) {
    diags_.push_back({line, m});
    failed_ = true;
  }

  void splitExtraArgument() {
    const std::string &e = g_.extraArgument;
    if (e.empty()) return;
    size_t b = e.size();
    while (b > 0 && isIdentChar(e[b - 1])) b--;
    argName_ = e.substr(b);
    argType_ = e.substr(0, b);
    while (!argType_.empty() && std::isspace(static_cast<unsigned char>(argType_.back())))
      argType_.pop_back();
  }

  // Union member per distinct value type; yy0 is the token type.
  void assignUnionMembers() {
    std::map<std::string, int> byType;
    members_.push_back(g_.tokenType);
    byType[g_.tokenType] = 0;
    member_.assign(g_.symbols.size(), -1);
    for (size_t s = 0; s < g_.symbols.size(); s++) {
      const Symbol &sym = g_.symbols[s];
      if (sym.terminal) {
        member_[s] = 0;
        continue;
      }
      if (sym.type.empty()) continue;
      auto it = byType.find(sym.type);
      if (it == byType.end()) {
        it = byType.emplace(sym.type, static_cast<int>(members_.size())).first;
        members_.push_back(sym.type);
      }
      member_[s] = it->second;
    }
  }
  std::string member(int symbol) const { return "yy" + std::to_string(member_[symbol]); }

  // The body of each rule's case in the reduce switch: its code with the
  // aliases bound to stack slots, then the deletion of unnamed values.
  void ruleActions() {
    for (size_t r = 0; r < g_.rules.size(); r++) {
      const Rule &rule = g_.rules[r];
      const int n = static_cast<int>(rule.rhs.size());
      std::map<std::string, std::string> names, codes;
      if (!rule.lhsAlias.empty()) names[rule.lhsAlias] = "yylhsminor." + member(rule.lhs);
      for (int k = 0; k < n; k++) {
        const RhsItem &it = rule.rhs[k];
        if (it.alias.empty()) continue;
        const std::string slot = "yymsp[" + std::to_string(k - n + 1) + "]";
        names[it.alias] = slot + ".minor." + member(it.symbols[0]);
        if (g_.symbols[it.symbols[0]].terminal) codes[it.alias] = slot + ".major";
      }
      std::string code;
      if (rule.hasCode) {
        std::set<std::string> used;
        std::string badCode;
        code = substitute(rule.code, names, codes, used, badCode);
        if (!badCode.empty())
          error(rule.codeLine, "@" + badCode + " names no terminal of rule " + std::to_string(r));
        for (auto &[alias, expr] : names)
          if (!used.count(alias))
            error(rule.line, "alias " + alias + " of rule " + std::to_string(r) + " is not used in its code");
      } else if (!names.empty()) {
        error(rule.line, "rule " + std::to_string(r) + " names values but has no code");
      }
      std::string destroy;
      for (int k = 0; k < n; k++) {
        const int s = rule.rhs[k].symbols[0];
        if (rule.rhs[k].alias.empty() && !g_.symbols[s].destructor.empty())
          destroy += "      yy_destructor(yypParser, " + std::to_string(s) + ", &yymsp[" +
                     std::to_string(k - n + 1) + "].minor);\n";
      }
      if (!rule.hasCode && destroy.empty()) continue;
      rules_.push_back({static_cast<int>(r), rule.hasCode ? code : std::string(), destroy});
    }
  }

  // $$ in a destructor is the value being deleted.
  void destructorCode() {
    for (size_t s = 0; s < g_.symbols.size(); s++) {
      const Symbol &sym = g_.symbols[s];
      if (sym.destructor.empty()) continue;
      const std::string &code = sym.destructor;
      std::string outCode;
      for (size_t i = 0; i < code.size(); i++) {
        if (code.compare(i, 2, "$$") == 0) {
          outCode += "(yypminor->" + member(static_cast<int>(s)) + ")";
          i++;
        } else {
          outCode += code[i];
        }
      }
      destructors_.push_back({static_cast<int>(s), outCode});
    }
  }

  struct RuleCode {
    int rule;
    std::string code, destroy;
  };
  struct DestructorCode {
    int symbol;
    std::string code;
  };

  std::string fnArgs() const {
    std::string a = "void *yyp, int yymajor, " + g_.tokenType + " yyminor";
    if (!argName_.empty()) a += ", " + g_.extraArgument;
    return a;
  }
  // Declares the extra argument in a routine from the parser record.
  std::string fetchArg() const {
    std::string s = "  (void)yypParser;\n";
    if (!argName_.empty()) s += "  " + g_.extraArgument + " = yypParser->yyarg;\n  (void)" + argName_ + ";\n";
    return s;
  }

  void tables() {
    std::vector<int> rulesLhs, rulesLen;
    for (const Rule &r : g_.rules) {
      rulesLhs.push_back(r.lhs);
      rulesLen.push_back(static_cast<int>(r.rhs.size()));
    }
    std::vector<Array> arrays = {
        intArray("yy_action", t_.action),
        intArray("yy_lookahead", t_.lookahead),
        intArray("yy_shift_ofst", t_.shiftOffset, t_.noOffset),
        intArray("yy_reduce_ofst", t_.gotoOffset),
        intArray("yy_default", t_.defaultAction),
        intArray("yy_fallback", t_.fallback),
        intArray("yy_rule_lhs", rulesLhs),
        intArray("yy_rule_length", rulesLen),
    };
    tableBytes_ = 0;
    for (const Array &a : arrays) {
      src_ << a.decl;
      tableBytes_ += a.bytes;
    }
    for (size_t i = 0; i < 6; i++) coreBytes_ += arrays[i].bytes;
  }

  void source() {
    const std::string file = g_.file;
    src_ << "// Generated by kavrel_lalr from " << baseName(file) << "; do not edit.\n";
    if (!g_.include.empty()) src_.code(file, g_.includeLine, g_.include);
    src_ << "#include <cassert>\n\n#include \"" << hdr_ << "\"\n\n";
    src_ << "namespace {\n\n";
    long maxAction = t_.acceptAction, maxSym = static_cast<long>(g_.symbols.size());
    src_ << "using YYACTIONTYPE = " << intType(0, maxAction) << ";\n";
    src_ << "using YYCODETYPE = " << intType(0, maxSym) << ";\n";
    src_ << "constexpr int YYNSTATE = " << t_.nState << ";\n";
    src_ << "constexpr int YYNRULE = " << static_cast<int>(g_.rules.size()) << ";\n";
    src_ << "constexpr int YYNOFFSET = " << t_.nOffsetState << ";   // states with table rows\n";
    src_ << "constexpr int YYNO_OFFSET = " << t_.noOffset << ";  // shift offset of a state without a row\n";
    src_ << "constexpr int YYNACTION = " << static_cast<int>(t_.action.size()) << ";\n";
    src_ << "constexpr int YYERRORACTION = " << t_.errorAction << ";\n";
    src_ << "constexpr int YYACCEPTACTION = " << t_.acceptAction << ";\n";
    src_ << "constexpr int YYNTERMINAL = " << nT_ << ";\n";
    src_ << "constexpr int YYWILDCARD = " << g_.wildcard << ";\n";
    src_ << "constexpr int YYSTACKDEPTH = " << g_.stackSize << ";\n\n";
    src_ << "union YYMINORTYPE {\n";
    for (size_t m = 0; m < members_.size(); m++)
      src_ << "  " << members_[m] << " yy" << static_cast<int>(m) << ";\n";
    src_ << "};\n\n";
    src_ << "struct yyStackEntry {\n  YYACTIONTYPE state;\n  YYCODETYPE major; // symbol code\n"
            "  YYMINORTYPE minor;\n};\n\n";
    src_ << "struct yyParser {\n  int idx;    // top entry, -1 when empty\n"
            "  int errcnt; // tokens to shift before another syntax error is reported\n";
    if (!argName_.empty()) src_ << "  " << argType_ << " yyarg;\n";
    src_ << "  yyStackEntry stack[YYSTACKDEPTH];\n};\n\n";
    src_ << "// Action encoding: below YYNSTATE shift to that state; YYNSTATE + r reduce\n"
            "// by rule r; then error and accept. yy_lookahead holds the terminal each\n"
            "// yy_action slot belongs to (YYNTERMINAL for goto and free slots).\n";
    tables();
    src_ << "\n";

    // Destructors.
    src_ << "void yy_destructor(yyParser *yypParser, int yymajor, YYMINORTYPE *yypminor) {\n"
         << fetchArg() << "  (void)yypminor;\n  switch (yymajor) {\n";
    for (const auto &d : destructors_) {
      const Symbol &sym = g_.symbols[d.symbol];
      src_ << "    case " << d.symbol << ": { // " << sym.name << "\n";
      src_.code(g_.file, sym.destructorLine, d.code);
      src_ << "    } break;\n";
    }
    src_ << "    default:\n      break;\n  }\n}\n\n";

    src_ << "void yy_pop_all(yyParser *yypParser) {\n"
            "  while (yypParser->idx >= 0) {\n"
            "    yyStackEntry *e = &yypParser->stack[yypParser->idx--];\n"
            "    yy_destructor(yypParser, e->major, &e->minor);\n"
            "  }\n}\n\n";

    src_ << "// The action for terminal t in state s: the packed row, then t's fallback,\n"
            "// then the wildcard, then the state's default.\n"
            "int yy_find_shift_action(int s, int t) {\n"
            "  if (s >= YYNOFFSET || yy_shift_ofst[s] == YYNO_OFFSET) return yy_default[s];\n"
            "  const int off = yy_shift_ofst[s];\n"
            "  for (;;) {\n"
            "    const int i = off + t;\n"
            "    if (i >= 0 && i < YYNACTION && yy_lookahead[i] == t) return yy_action[i];\n"
            "    if (t == 0) break;\n"
            "    if (yy_fallback[t] != 0) {\n"
            "      t = yy_fallback[t];\n"
            "      continue;\n"
            "    }\n"
            "    const int w = off + YYWILDCARD;\n"
            "    if (YYWILDCARD >= 0 && w >= 0 && w < YYNACTION && yy_lookahead[w] == YYWILDCARD)\n"
            "      return yy_action[w];\n"
            "    break;\n"
            "  }\n"
            "  return yy_default[s];\n}\n\n";
    src_ << "// Goto on nonterminal lhs from state s: every state a reduction uncovers has one.\n"
            "int yy_find_reduce_action(int s, int lhs) {\n"
            "  return yy_action[yy_reduce_ofst[s] + lhs - YYNTERMINAL];\n}\n\n";

    src_ << "void yy_stack_overflow(yyParser *yypParser) {\n" << fetchArg();
    if (!g_.stackOverflow.empty()) src_.code(g_.file, g_.stackOverflowLine, g_.stackOverflow);
    src_ << "  yy_pop_all(yypParser);\n}\n\n";

    src_ << "void yy_syntax_error(yyParser *yypParser, int yymajor, " << g_.tokenType
         << " &yyminor) {\n" << fetchArg() << "  (void)yymajor;\n  (void)yyminor;\n";
    if (!g_.syntaxError.empty()) {
      src_ << "#define TOKEN yyminor\n#define MAJOR yymajor\n";
      src_.code(g_.file, g_.syntaxErrorLine, g_.syntaxError);
      src_ << "#undef TOKEN\n#undef MAJOR\n";
    }
    src_ << "}\n\n";

    src_ << "// Pushes an entry; on overflow reports it, deletes the value and every entry.\n"
            "bool yy_push(yyParser *yypParser, int state, int major, YYMINORTYPE *minor) {\n"
            "  if (yypParser->idx + 1 >= YYSTACKDEPTH) {\n"
            "    yy_destructor(yypParser, major, minor);\n"
            "    yy_stack_overflow(yypParser);\n"
            "    return false;\n"
            "  }\n"
            "  yyStackEntry *e = &yypParser->stack[++yypParser->idx];\n"
            "  e->state = static_cast<YYACTIONTYPE>(state);\n"
            "  e->major = static_cast<YYCODETYPE>(major);\n"
            "  e->minor = *minor;\n"
            "  return true;\n}\n\n";

    src_ << "// Runs rule yyruleno's action over the top entries and replaces them by its\n"
            "// left side. False when the stack is left empty (accept or overflow).\n"
            "bool yy_reduce(yyParser *yypParser, int yyruleno) {\n"
         << fetchArg()
         << "  yyStackEntry *yymsp = &yypParser->stack[yypParser->idx];\n"
            "  (void)yymsp;\n"
            "  YYMINORTYPE yylhsminor{};\n"
            "  switch (yyruleno) {\n";
    for (const RuleCode &rc : rules_) {
      const Rule &rule = g_.rules[rc.rule];
      src_ << "    case " << rc.rule << ": { // " << ruleText(g_, rc.rule) << "\n";
      if (rule.hasCode) src_.code(g_.file, rule.codeLine, rc.code);
      src_ << rc.destroy << "    } break;\n";
    }
    src_ << "    default:\n      break;\n  }\n";
    src_ << "  const int yylhs = yy_rule_lhs[yyruleno];\n"
            "  yypParser->idx -= yy_rule_length[yyruleno];\n"
            "  const int yyact = yy_find_reduce_action(yypParser->stack[yypParser->idx].state, yylhs);\n"
            "  if (yyact == YYACCEPTACTION) {\n"
            "    yy_destructor(yypParser, yylhs, &yylhsminor);\n"
            "    yy_pop_all(yypParser);\n"
            "    return false;\n"
            "  }\n"
            "  return yy_push(yypParser, yyact, yylhs, &yylhsminor);\n}\n\n";
    src_ << "} // namespace\n\n";

    const std::string &n = g_.name;
    src_ << "const int " << n << "RuleCount = " << static_cast<int>(g_.rules.size()) << ";\n";
    src_ << "const int " << n << "StateCount = " << t_.nState << ";\n";
    src_ << "const int " << n << "TableBytes = " << coreBytes_ << ";\n";
    src_ << "const char *const " << n << "RuleText[] = {\n";
    for (size_t r = 0; r < g_.rules.size(); r++)
      src_ << "    \"" << ruleText(g_, static_cast<int>(r)) << "\",\n";
    src_ << "};\n\n";

    src_ << "void *" << n << "Alloc(void *(*mallocProc)(int)) {\n"
            "  yyParser *p = static_cast<yyParser *>(mallocProc(int(sizeof(yyParser))));\n"
            "  if (p) {\n"
            "    p->idx = -1;\n"
            "    p->errcnt = -1;\n"
         << (argName_.empty() ? "" : "    p->yyarg = {};\n")
         << "  }\n"
            "  return p;\n}\n\n";
    src_ << "void " << n << "Free(void *yyp, void (*freeProc)(void *)) {\n"
            "  yyParser *yypParser = static_cast<yyParser *>(yyp);\n"
            "  if (!yypParser) return;\n"
            "  yy_pop_all(yypParser);\n"
            "  freeProc(yypParser);\n}\n\n";
    src_ << "void " << n << "(" << fnArgs() << ") {\n"
         << "  yyParser *yypParser = static_cast<yyParser *>(yyp);\n";
    if (!argName_.empty()) src_ << "  yypParser->yyarg = " << argName_ << ";\n";
    src_ << "  // Token kinds beyond the terminals never reach the parser.\n"
            "  assert(yymajor >= 0 && yymajor < YYNTERMINAL);\n"
            "  if (yypParser->idx < 0) {\n"
            "    yypParser->idx = 0;\n"
            "    yypParser->errcnt = -1;\n"
            "    yypParser->stack[0].state = 0;\n"
            "    yypParser->stack[0].major = 0;\n"
            "    yypParser->stack[0].minor = YYMINORTYPE{};\n"
            "  }\n"
            "  for (;;) {\n"
            "    const int yyact = yy_find_shift_action(yypParser->stack[yypParser->idx].state, yymajor);\n"
            "    if (yyact < YYNSTATE) {\n"
            "      YYMINORTYPE v;\n"
            "      v.yy0 = yyminor;\n"
            "      yy_push(yypParser, yyact, yymajor, &v);\n"
            "      yypParser->errcnt--;\n"
            "      return;\n"
            "    }\n"
            "    if (yyact < YYNSTATE + YYNRULE) {\n"
            "      if (!yy_reduce(yypParser, yyact - YYNSTATE)) return;\n"
            "      continue;\n"
            "    }\n"
            "    if (yyact != YYERRORACTION) { // accept\n"
            "      yy_pop_all(yypParser);\n"
            "      return;\n"
            "    }\n"
            "    // A syntax error: reported unless one was reported within the last\n"
            "    // three shifted tokens; the token is dropped.\n"
            "    if (yypParser->errcnt <= 0) yy_syntax_error(yypParser, yymajor, yyminor);\n"
            "    yypParser->errcnt = 3;\n"
            "    if (yymajor == 0) yy_pop_all(yypParser);\n"
            "    return;\n"
            "  }\n}\n";
  }

  std::string header() const {
    std::string guard = "KAVREL_GENERATED_";
    for (char c : g_.name) guard += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    guard += "_H";
    Text h(hdr_);
    const std::string &n = g_.name;
    h << "// Generated by kavrel_lalr from " << baseName(g_.file) << "; do not edit.\n";
    h << "#ifndef " << guard << "\n#define " << guard << "\n\n";
    if (!g_.header.empty()) h.code(g_.file, g_.headerLine, g_.header);
    if (g_.declaredTokens) {
      h << "\n// Terminal codes; code 0 is the end of input.\nenum " << n << "Token : int {\n";
      for (int s = 0; s < nT_; s++) h << "  " << n << "_" << g_.symbols[s].name << " = " << s << ",\n";
      h << "};\n";
    }
    h << "\n// A parser with an empty stack, allocated by mallocProc; null when it fails.\n"
      << "void *" << n << "Alloc(void *(*mallocProc)(int));\n"
      << "// Deletes the value of every stack entry, then frees the parser.\n"
      << "void " << n << "Free(void *parser, void (*freeProc)(void *));\n"
      << "// Feeds one token; the last one of a text is code 0, the end of input.\n"
      << "void " << n << "(" << fnArgs() << ");\n\n"
      << "extern const int " << n << "RuleCount;\n"
      << "extern const int " << n << "StateCount;\n"
      << "// Bytes of the packed action, lookahead, offset, default and fallback tables.\n"
      << "extern const int " << n << "TableBytes;\n"
      << "// \"lhs ::= A B|C d\" per rule number.\n"
      << "extern const char *const " << n << "RuleText[];\n\n"
      << "#endif\n";
    return h.str();
  }

  std::string actionText(int a) const {
    if (a < t_.nState) return "shift " + std::to_string(a);
    if (a < t_.errorAction) return "reduce " + std::to_string(a - t_.nState);
    return a == t_.errorAction ? "error" : "accept";
  }

  std::string report() const {
    std::string r;
    const int nNon = static_cast<int>(g_.symbols.size()) - nT_;
    r += "Parser generated by kavrel_lalr from " + baseName(g_.file) + "\n\n";
    r += "Terminals " + std::to_string(nT_) + ", nonterminals " + std::to_string(nNon) + ", rules " +
         std::to_string(g_.rules.size()) + ", states " + std::to_string(t_.nState) + " (" +
         std::to_string(t_.nOffsetState) + " with table rows)\n\n";
    r += "Rules\n";
    for (size_t i = 0; i < g_.rules.size(); i++)
      r += "  " + std::to_string(i) + "  " + ruleText(g_, static_cast<int>(i)) + "    (line " +
           std::to_string(g_.rules[i].line) + ")\n";
    r += "\nStates\n";
    for (int s = 0; s < t_.nState; s++) {
      r += "State " + std::to_string(s) + ":\n" + t_.stateText[s];
      r += "    default: " + actionText(t_.defaultAction[s]) + "\n";
    }
    r += "\nConflicts (" + std::to_string(t_.conflicts.size()) + ", " +
         std::to_string(t_.unresolved) + " unresolved)\n";
    for (const Conflict &c : t_.conflicts) {
      r += "  state " + std::to_string(c.state) + " on " + g_.symbols[c.terminal].name + ": ";
      const int nRule = static_cast<int>(g_.rules.size());
      auto rule = [&](int x) { return x == nRule ? std::string("accept") : std::to_string(x); };
      if (c.kind == ConflictKind::ShiftReduce) {
        r += "shift/reduce with rule " + rule(c.rule);
      } else {
        r += "reduce/reduce between rules " + rule(c.otherRule) + " and " + rule(c.rule);
      }
      r += " -> " + c.how + "\n";
    }
    if (!t_.unreducedRules.empty()) {
      r += "\nRules never reduced:";
      for (int x : t_.unreducedRules) r += " " + std::to_string(x);
      r += "\n";
    }
    r += "\nTables\n";
    r += "  action entries before packing " + std::to_string(t_.explicitEntries) + ", goto entries " +
         std::to_string(t_.gotoEntries) + "\n";
    r += "  packed slots " + std::to_string(t_.action.size()) + "\n";
    r += "  table bytes (action, lookahead, offsets, defaults, fallback) " +
         std::to_string(coreBytes_) + "; with rule lengths and left sides " +
         std::to_string(tableBytes_) + "\n";
    return r;
  }

  const Grammar &g_;
  const Tables &t_;
  Text src_;
  std::string hdr_;
  std::vector<Diagnostic> &diags_;
  const int nT_;
  bool failed_ = false;
  std::string argType_, argName_;
  std::vector<std::string> members_;
  std::vector<int> member_;
  std::vector<RuleCode> rules_;
  std::vector<DestructorCode> destructors_;
  int tableBytes_ = 0, coreBytes_ = 0;
};

} // namespace

bool emitParser(const Grammar &g, const Tables &t, const std::string &sourceName,
                const std::string &headerName, Output &out, std::vector<Diagnostic> &diags) {
  return Emitter(g, t, sourceName, headerName, diags).run(out);
}

bool generate(const std::string &file, const std::string &text, const std::string &sourceName,
              const std::string &headerName, Output &out, std::vector<Diagnostic> &diags) {
  Grammar g;
  if (!readGrammar(file, text, g, diags)) return false;
  Tables t;
  const bool built = buildTables(g, t, diags);
  // The report is written even when conflicts remain, since it is where they
  // are read; the parser is not.
  std::vector<Diagnostic> emitDiags;
  const bool emitted = emitParser(g, t, sourceName, headerName, out, emitDiags);
  diags.insert(diags.end(), emitDiags.begin(), emitDiags.end());
  if (!built) out.source.clear(), out.header.clear();
  return built && emitted;
}

} // namespace kavrel_lalr
