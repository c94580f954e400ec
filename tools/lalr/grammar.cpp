// Reader of the grammar source: comments, code blocks, declarations and rules,
// then the resolution of names into terminal and nonterminal codes.
#include <cctype>
#include <map>
#include <set>

#include "parse/tokens.h"
#include "tools/lalr/lalr.h"

namespace kavrel_lalr {
namespace {

// Two kinds carry stripped text: Directive holds the name without its '%', and Code holds what
// lies between the outer braces. End closes each complete list, which lets the parser peek without
// testing for the end of the vector.
enum class Tok { Ident, Directive, Define, Dot, LParen, RParen, LBracket, RBracket, Bar, Code,
                 Number, End };

// The line is the one where the lexeme begins, so messages about a long code block point at its
// opening brace.
struct Lexeme {
  Tok kind;
  std::string text;
  int line;
};

// The engine's terminals, so the engine grammar never retypes them.
const char *const kEngineTokens[] = {
#define KAVREL_LALR_NAME(name, code) #name,
    KAVREL_TOKEN_LIST(KAVREL_LALR_NAME)
#undef KAVREL_LALR_NAME
};

// Turns the text into lexemes in a single pass and gives up at the first error. It keeps only a
// reference to the text, which must therefore outlive it.
class Lexer {
 public:
  Lexer(const std::string &text, std::vector<Diagnostic> &diags) : s_(text), diags_(diags) {}

  // On false, one diagnostic has been added and the list lacks its End lexeme; such a list must
  // not reach the Reader, which relies on End to stop.
  bool run(std::vector<Lexeme> &out) {
    for (;;) {
      skipSpace();
      // skipSpace returns nothing, so an unterminated comment shows up only through failed_. This
      // test has to come before the end-of-text test, or such a comment at the end would count as
      // success.
      if (failed_) return false;
      if (i_ >= s_.size()) {
        out.push_back({Tok::End, "", line_});
        return true;
      }
      const int line = line_;
      const char c = s_[i_];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t j = i_;
        while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) j++;
        out.push_back({Tok::Ident, s_.substr(i_, j - i_), line});
        i_ = j;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        size_t j = i_;
        while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) j++;
        out.push_back({Tok::Number, s_.substr(i_, j - i_), line});
        i_ = j;
      } else if (c == '%') {
        size_t j = i_ + 1;
        while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) j++;
        // A bare '%' gives a Directive with empty text; the parser then turns it down as an
        // unknown declaration.
        out.push_back({Tok::Directive, s_.substr(i_ + 1, j - i_ - 1), line});
        i_ = j;
      } else if (s_.compare(i_, 3, "::=") == 0) {
        // The comparison is cut short at the end of the text, so a trailing "::" does not match
        // and ends up as an unexpected character below.
        out.push_back({Tok::Define, "::=", line});
        i_ += 3;
      } else if (c == '{') {
        std::string code;
        if (!codeBlock(code)) return false;
        out.push_back({Tok::Code, code, line});
      } else {
        Tok k;
        switch (c) {
          case '.': k = Tok::Dot; break;
          case '(': k = Tok::LParen; break;
          case ')': k = Tok::RParen; break;
          case '[': k = Tok::LBracket; break;
          case ']': k = Tok::RBracket; break;
          case '|': k = Tok::Bar; break;
          default:
            error(line, std::string("unexpected character '") + c + "'");
            return false;
        }
        out.push_back({k, std::string(1, c), line});
        i_++;
      }
    }
  }

 private:
  void error(int line, const std::string &m) {
    diags_.push_back({line, m});
    failed_ = true;
  }

  // Skips any mix of blanks and comments. A line comment stops in front of its newline, leaving it
  // to the first branch, which counts it.
  void skipSpace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        line_++;
        i_++;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        i_++;
      } else if (s_.compare(i_, 2, "//") == 0) {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
      } else if (s_.compare(i_, 2, "/*") == 0) {
        const int start = line_;
        i_ += 2;
        while (i_ < s_.size() && s_.compare(i_, 2, "*/") != 0) {
          if (s_[i_] == '\n') line_++;
          i_++;
        }
        if (i_ >= s_.size()) {
          error(start, "unterminated comment");
          return;
        }
        i_ += 2;
      } else {
        return;
      }
    }
  }

  // A balanced { ... } block; braces inside C++ literals and comments do not
  // count. The text between the outer braces is kept verbatim.
  bool codeBlock(std::string &code) {
    // On entry i_ stands on the opening brace. The scan runs on j and moves i_ only on success,
    // while line_ advances as newlines are met; start keeps the opening line for the error
    // message.
    const int start = line_;
    size_t j = i_ + 1;
    int depth = 1;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '\n') {
        line_++;
        j++;
      } else if (c == '"' || c == '\'') {
        j++;
        while (j < s_.size() && s_[j] != c && s_[j] != '\n') {
          // A backslash takes the next character with it. In "a\"}" the escaped quote does not end
          // the literal, so the brace after it is not counted.
          if (s_[j] == '\\' && j + 1 < s_.size()) j++;
          j++;
        }
        // The inner loop also stops at a newline, so a missing quote is reported near where it
        // happened instead of swallowing the rest of the grammar.
        if (j >= s_.size() || s_[j] != c) {
          error(line_, "unterminated literal in code block");
          return false;
        }
        j++;
      } else if (s_.compare(j, 2, "//") == 0) {
        while (j < s_.size() && s_[j] != '\n') j++;
      } else if (s_.compare(j, 2, "/*") == 0) {
        j += 2;
        while (j < s_.size() && s_.compare(j, 2, "*/") != 0) {
          if (s_[j] == '\n') line_++;
          j++;
        }
        // Leaves the main loop for the error after it, so an unclosed comment is reported as an
        // unclosed block, at the line of the opening brace.
        if (j >= s_.size()) break;
        j += 2;
      } else {
        if (c == '{') depth++;
        // The decrement happens only for a closing brace. For {a{b}c} the depth goes 1, 2, 1, 0
        // and the text kept is a{b}c.
        if (c == '}' && --depth == 0) {
          code = s_.substr(i_ + 1, j - i_ - 1);
          i_ = j + 1;
          return true;
        }
        j++;
      }
    }
    error(start, "unterminated code block");
    return false;
  }

  const std::string &s_;
  std::vector<Diagnostic> &diags_;
  size_t i_ = 0;
  int line_ = 1;
  // Set by error() and never cleared, so a Lexer serves for one text only.
  bool failed_ = false;
};

// One position on a right side. It has several names when terminals are joined with '|'. Names
// stay strings at this stage because the rule that defines a nonterminal may come later in the
// source.
struct RawItem {
  std::vector<std::string> names;
  std::string alias;
  int line;
};

// An empty alias or prec means that none was written. Code needs the separate hasCode flag, since
// an empty block {} also yields an empty string.
struct RawRule {
  int line;
  std::string lhs, lhsAlias;
  std::vector<RawItem> rhs;
  std::string prec;
  int precLine = 0;
  bool hasCode = false;
  std::string code;
  int codeLine = 0;
};

// The two vectors run in parallel: lines[i] is where names[i] stood, so each bad name in a long
// list gets its own position.
struct NameList {
  std::vector<std::string> names;
  std::vector<int> lines;
};

// Declarations as written, not yet checked against the symbols. The order of the precedence
// entries matters, because the position in that vector becomes the level; the char is 'L', 'R' or
// 'N'.
struct RawDecls {
  std::vector<NameList> tokens;
  std::vector<std::pair<char, NameList>> precedence;
  std::vector<NameList> fallbacks;
  std::string wildcard;
  int wildcardLine = 0;
  struct Typed {
    std::string symbol, code;
    int line;
  };
  std::vector<Typed> types, destructors;
};

// The first letter alone decides. A name that starts with an underscore is not a terminal name.
bool isTerminalName(const std::string &s) { return std::isupper(static_cast<unsigned char>(s[0])); }

// Works in two stages. Parsing collects raw declarations and rules and stops at the first syntax
// error; resolve() then turns names into codes and carries on after most errors, so that one run
// reports many of them. The lexeme list must end with End.
class Reader {
 public:
  Reader(std::vector<Lexeme> &lx, Grammar &g, std::vector<Diagnostic> &diags)
      : lx_(lx), g_(g), diags_(diags) {}

  bool run() {
    while (peek().kind != Tok::End) {
      if (peek().kind == Tok::Directive) {
        if (!declaration()) return false;
      } else if (peek().kind == Tok::Ident) {
        if (!rule()) return false;
      } else {
        return error(peek().line, "expected a declaration or a rule, found '" + peek().text + "'");
      }
    }
    // Resolution waits until everything is read, so a rule or declaration may use a nonterminal
    // whose own rule comes further down.
    return resolve();
  }

 private:
  const Lexeme &peek() const { return lx_[pos_]; }
  // Never moves past the last lexeme: once on End, further calls return End again, and peek()
  // stays within the vector.
  const Lexeme &next() { return lx_[pos_ < lx_.size() - 1 ? pos_++ : pos_]; }
  // The constant false lets parsing methods report and leave in one statement; resolve() mostly
  // ignores the result and continues.
  bool error(int line, const std::string &m) {
    diags_.push_back({line, m});
    return false;
  }
  bool expect(Tok k, const char *what) {
    if (peek().kind != k) return error(peek().line, std::string("expected ") + what);
    next();
    return true;
  }
  // A code block may end a declaration without a dot.
  void optionalDot() {
    if (peek().kind == Tok::Dot) next();
  }
  // Appends to the target, so repeated %include blocks are joined in source order. A null line
  // means the caller does not keep the position.
  bool codeArg(const std::string &directive, std::string &code, int *line) {
    if (peek().kind != Tok::Code) return error(peek().line, "%" + directive + " needs a code block");
    if (line) *line = peek().line;
    code += next().text;
    optionalDot();
    return true;
  }
  // Takes names up to the first lexeme that is not an identifier, which must be the dot. Unlike
  // after a code block, the dot is required here: without it a following rule's left side would be
  // read as one more name.
  bool names(const std::string &directive, NameList &out) {
    while (peek().kind == Tok::Ident) {
      out.lines.push_back(peek().line);
      out.names.push_back(next().text);
    }
    if (out.names.empty()) return error(peek().line, "%" + directive + " needs names");
    return expect(Tok::Dot, "'.' after the names");
  }

  bool declaration() {
    const Lexeme d = next();
    const std::string &n = d.text;
    if (n == "include") return codeArg(n, g_.include, &g_.includeLine);
    if (n == "header") return codeArg(n, g_.header, &g_.headerLine);
    if (n == "syntax_error") return codeArg(n, g_.syntaxError, &g_.syntaxErrorLine);
    if (n == "stack_overflow") return codeArg(n, g_.stackOverflow, &g_.stackOverflowLine);
    if (n == "token_type" || n == "extra_argument") {
      // Collected in a local string, so a repeated %token_type or %extra_argument replaces the
      // earlier one instead of being joined to it.
      std::string code;
      if (!codeArg(n, code, nullptr)) return false;
      (n == "token_type" ? g_.tokenType : g_.extraArgument) = trim(code);
      return true;
    }
    if (n == "name") {
      if (peek().kind != Tok::Ident) return error(peek().line, "%name needs an identifier");
      g_.name = next().text;
      return expect(Tok::Dot, "'.' after %name");
    }
    if (n == "stack_size") {
      if (peek().kind != Tok::Number) return error(peek().line, "%stack_size needs a number");
      const std::string num = next().text;
      // More than six digits would risk an exception from std::stoi on overflow, so such input
      // becomes 1000000, which the range check below rejects: 1234567 gives the normal range
      // message.
      g_.stackSize = num.size() > 6 ? 1000000 : std::stoi(num);
      if (g_.stackSize < 2 || g_.stackSize > 65535)
        return error(d.line, "%stack_size must be between 2 and 65535");
      return expect(Tok::Dot, "'.' after %stack_size");
    }
    if (n == "type" || n == "destructor") {
      if (peek().kind != Tok::Ident) return error(peek().line, "%" + n + " needs a symbol");
      RawDecls::Typed t{next().text, "", d.line};
      if (peek().kind != Tok::Code) return error(peek().line, "%" + n + " needs a code block");
      // From here on the entry carries the line of its code block, not that of the directive;
      // later messages and destructorLine use it.
      t.line = peek().line;
      t.code = next().text;
      optionalDot();
      (n == "type" ? raw_.types : raw_.destructors).push_back(t);
      return true;
    }
    if (n == "left" || n == "right" || n == "nonassoc") {
      NameList l;
      if (!names(n, l)) return false;
      // The whole list is one entry and so shares one precedence level.
      raw_.precedence.push_back({n == "left" ? 'L' : n == "right" ? 'R' : 'N', l});
      return true;
    }
    if (n == "token" || n == "fallback") {
      NameList l;
      if (!names(n, l)) return false;
      // The first name is the terminal fallen back to and the others are those that fall back, so
      // a single name would declare nothing.
      if (n == "fallback" && l.names.size() < 2)
        return error(d.line, "%fallback needs the fallback terminal and at least one other");
      (n == "token" ? raw_.tokens : raw_.fallbacks).push_back(l);
      return true;
    }
    if (n == "wildcard") {
      if (peek().kind != Tok::Ident) return error(peek().line, "%wildcard needs a terminal");
      raw_.wildcardLine = peek().line;
      raw_.wildcard = next().text;
      return expect(Tok::Dot, "'.' after %wildcard");
    }
    return error(d.line, "unknown declaration %" + n);
  }

  // A missing '(' is a success and leaves out untouched, so callers see an empty string when there
  // is no alias.
  bool alias(std::string &out) {
    if (peek().kind != Tok::LParen) return true;
    next();
    if (peek().kind != Tok::Ident) return error(peek().line, "expected an alias name");
    out = next().text;
    return expect(Tok::RParen, "')' after the alias");
  }

  // Reads, for example, expr(A) ::= expr(B) PLUS|MINUS expr(C). [PLUS] { code }. This gives three
  // items, the second with two names. The right side may be empty, as in list ::= . with only the
  // dot.
  bool rule() {
    RawRule r;
    r.line = peek().line;
    r.lhs = next().text;
    if (isTerminalName(r.lhs)) return error(r.line, "the left side " + r.lhs + " is not a nonterminal");
    if (!alias(r.lhsAlias)) return false;
    if (!expect(Tok::Define, "'::='")) return false;
    while (peek().kind == Tok::Ident) {
      RawItem it;
      it.line = peek().line;
      it.names.push_back(next().text);
      while (peek().kind == Tok::Bar) {
        next();
        if (peek().kind != Tok::Ident) return error(peek().line, "expected a terminal after '|'");
        it.names.push_back(next().text);
      }
      // The alias comes after the whole group, so in PLUS|MINUS(OP) it names the position,
      // whichever terminal fills it. PLUS(OP)|MINUS fails, because after the alias only a new item
      // or the dot may follow.
      if (!alias(it.alias)) return false;
      r.rhs.push_back(it);
    }
    if (!expect(Tok::Dot, "'.' at the end of the rule")) return false;
    // Two passes accept the precedence mark and the code block in either order, each at most once.
    // A second block is left unread, and run() then reports it as neither declaration nor rule.
    for (int k = 0; k < 2; k++) {
      if (peek().kind == Tok::LBracket && r.prec.empty()) {
        next();
        if (peek().kind != Tok::Ident) return error(peek().line, "expected a terminal in [ ]");
        r.precLine = peek().line;
        r.prec = next().text;
        if (!expect(Tok::RBracket, "']'")) return false;
      } else if (peek().kind == Tok::Code && !r.hasCode) {
        r.hasCode = true;
        r.codeLine = peek().line;
        r.code = next().text;
      }
    }
    rules_.push_back(r);
    return true;
  }

  // Text of nothing but white space becomes empty, which the %type check relies on.
  static std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
    return s.substr(a, b - a);
  }

  // The position in g_.symbols is the symbol's code. Callers check that the name is new, since a
  // second entry would redirect the index to the later symbol.
  int addSymbol(const std::string &name, bool terminal, int line) {
    symbolIndex_[name] = static_cast<int>(g_.symbols.size());
    Symbol s;
    s.name = name;
    s.terminal = terminal;
    s.line = line;
    g_.symbols.push_back(s);
    return symbolIndex_[name];
  }

  // -1 with a message for a name that is neither a terminal nor a left side.
  int lookup(const std::string &name, int line) {
    auto it = symbolIndex_.find(name);
    if (it != symbolIndex_.end()) return it->second;
    error(line, name + " is neither a known terminal nor the left side of any rule");
    return -1;
  }
  // Returns -1 for an unknown name as well as for a nonterminal, with the message already added,
  // so callers need only skip the entry.
  int terminal(const std::string &name, int line, const char *use) {
    const int s = lookup(name, line);
    if (s >= 0 && !g_.symbols[s].terminal) {
      error(line, std::string(use) + " " + name + " is not a terminal");
      return -1;
    }
    return s;
  }

  // The order of the steps matters: terminals first, so that they take the codes from 0 to
  // nTerminal - 1, then the left sides, and only then the declarations and rules that look names
  // up.
  bool resolve() {
    // The caller's list may already hold entries, so success is judged by whether it has grown,
    // not by whether it is empty.
    const size_t before = diags_.size();
    if (rules_.empty()) return error(peek().line, "the grammar has no rules");
    // Terminals: the declared ones, or the engine's token kinds.
    if (!raw_.tokens.empty()) {
      g_.declaredTokens = true;
      for (const auto &l : raw_.tokens) {
        for (size_t i = 0; i < l.names.size(); i++) {
          if (!isTerminalName(l.names[i])) {
            error(l.lines[i], "terminal " + l.names[i] + " must start with an upper case letter");
          } else if (symbolIndex_.count(l.names[i])) {
            error(l.lines[i], "terminal " + l.names[i] + " declared twice");
          } else {
            // The first terminal added gets code 0, which the checks below treat as end of input.
            // The order of the %token names is therefore significant.
            addSymbol(l.names[i], true, l.lines[i]);
          }
        }
      }
    } else {
      for (const char *n : kEngineTokens) addSymbol(n, true, 0);
    }
    g_.nTerminal = static_cast<int>(g_.symbols.size());
    if (g_.nTerminal < 1) return error(1, "no terminals");
    for (const auto &r : rules_) {
      // Several rules may share a left side; the first one creates the symbol and gives it its
      // line.
      if (!symbolIndex_.count(r.lhs)) addSymbol(r.lhs, false, r.line);
    }
    // The first rule in the source decides the start symbol, so moving rules around can change the
    // grammar.
    g_.start = symbolIndex_[rules_[0].lhs];

    // Each declaration raises the level by one. With %left PLUS MINUS. followed by %left STAR. the
    // levels are 0, 0 and 1. A negative prec means that the symbol has none.
    int level = 0;
    for (const auto &[assoc, l] : raw_.precedence) {
      for (size_t i = 0; i < l.names.size(); i++) {
        const int s = terminal(l.names[i], l.lines[i], "precedence of");
        if (s < 0) continue;
        if (g_.symbols[s].prec >= 0) {
          error(l.lines[i], "precedence of " + l.names[i] + " given twice");
          continue;
        }
        g_.symbols[s].prec = level;
        g_.symbols[s].assoc = assoc;
      }
      level++;
    }
    for (const auto &l : raw_.fallbacks) {
      const int target = terminal(l.names[0], l.lines[0], "fallback");
      if (target == 0) error(l.lines[0], "the end-of-input terminal cannot be a fallback");
      for (size_t i = 1; i < l.names.size(); i++) {
        const int s = terminal(l.names[i], l.lines[i], "fallback of");
        // Tested after the lookup, so the other names of a list are still checked and reported
        // when its target is bad.
        if (s < 0 || target <= 0) continue;
        if (s == 0) {
          error(l.lines[i], "the end-of-input terminal cannot fall back");
        } else if (g_.symbols[s].fallback >= 0) {
          error(l.lines[i], l.names[i] + " has two fallbacks");
        } else {
          g_.symbols[s].fallback = target;
        }
      }
    }
    for (int s = 0; s < g_.nTerminal; s++) {
      // A chain of fallbacks must end: the driver follows it.
      int t = s, steps = 0;
      while (t >= 0 && steps <= g_.nTerminal) t = g_.symbols[t].fallback, steps++;
      // A chain without repeats visits at most nTerminal symbols, so one still going after
      // nTerminal + 1 steps must loop, as when a terminal falls back to itself. One report is
      // enough, because other members of the same loop would fail too.
      if (t >= 0) {
        error(g_.symbols[s].line, "fallback chain of " + g_.symbols[s].name + " loops");
        break;
      }
    }
    if (!raw_.wildcard.empty()) {
      g_.wildcard = terminal(raw_.wildcard, raw_.wildcardLine, "wildcard");
      if (g_.wildcard == 0) error(raw_.wildcardLine, "the end-of-input terminal cannot be the wildcard");
    }
    for (const auto &t : raw_.types) {
      const int s = lookup(t.symbol, t.line);
      if (s < 0) continue;
      if (g_.symbols[s].terminal) {
        error(t.line, "%type of terminal " + t.symbol + ": terminals carry %token_type");
      } else if (!g_.symbols[s].type.empty()) {
        error(t.line, "%type of " + t.symbol + " given twice");
      } else if (trim(t.code).empty()) {
        // An empty type string stands for "no type" in the checks that follow, so a blank block
        // cannot be accepted as a type.
        error(t.line, "%type of " + t.symbol + " is empty");
      } else {
        g_.symbols[s].type = trim(t.code);
      }
    }
    for (const auto &t : raw_.destructors) {
      const int s = lookup(t.symbol, t.line);
      if (s < 0) continue;
      if (g_.symbols[s].terminal) {
        error(t.line, "terminal " + t.symbol + " cannot have a destructor");
      } else if (!g_.symbols[s].destructor.empty()) {
        error(t.line, "%destructor of " + t.symbol + " given twice");
      } else {
        g_.symbols[s].destructor = t.code;
        g_.symbols[s].destructorLine = t.line;
      }
    }
    for (const auto &t : raw_.destructors) {
      // Looks in the index directly rather than through lookup(), which has already reported
      // unknown names in the loop above. The count() test keeps the [] operator from inserting
      // such a name.
      const int s = symbolIndex_.count(t.symbol) ? symbolIndex_[t.symbol] : -1;
      if (s >= 0 && !g_.symbols[s].terminal && g_.symbols[s].type.empty())
        error(t.line, "%destructor of " + t.symbol + ", which has no %type");
    }
    if (!g_.extraArgument.empty()) {
      const std::string &e = g_.extraArgument;
      // Walks back over the trailing identifier. For "State *st" b goes from 9 to 7, leaving a
      // type and a name. It reaches 0 for a lone word and does not move for "State *"; both are
      // errors.
      size_t b = e.size();
      while (b > 0 && (std::isalnum(static_cast<unsigned char>(e[b - 1])) || e[b - 1] == '_')) b--;
      if (b == 0 || b == e.size()) error(1, "%extra_argument must be a type and a name");
    }

    for (const auto &r : rules_) {
      Rule rule;
      rule.line = r.line;
      rule.lhs = symbolIndex_[r.lhs];
      rule.lhsAlias = r.lhsAlias;
      rule.code = r.code;
      rule.codeLine = r.codeLine;
      rule.hasCode = r.hasCode;
      // Shared by both sides of the rule, so a right-side alias may not repeat the left-side one
      // either.
      std::set<std::string> aliases;
      if (!r.lhsAlias.empty()) {
        aliases.insert(r.lhsAlias);
        if (g_.symbols[rule.lhs].type.empty())
          error(r.line, "alias " + r.lhsAlias + " of " + r.lhs + ", which has no %type");
      }
      for (const auto &it : r.rhs) {
        RhsItem item;
        item.alias = it.alias;
        for (const auto &n : it.names) {
          const int s = lookup(n, it.line);
          if (s < 0) continue;
          if (s == 0) error(it.line, "the end-of-input terminal cannot appear in a rule");
          if (it.names.size() > 1 && !g_.symbols[s].terminal)
            error(it.line, "nonterminal " + n + " in a multi-terminal position");
          item.symbols.push_back(s);
        }
        // A name that failed to resolve leaves the item short, and it is dropped. Past this point
        // symbols has at least one entry, which the use of symbols[0] below depends on.
        if (item.symbols.size() != it.names.size()) continue;
        if (!it.alias.empty()) {
          if (!aliases.insert(it.alias).second)
            error(it.line, "alias " + it.alias + " used twice in one rule");
          // Looking at the first symbol is enough: a group of several may hold terminals only, and
          // a nonterminal among them has been reported above.
          const Symbol &sym = g_.symbols[item.symbols[0]];
          if (!sym.terminal && sym.type.empty())
            error(it.line, "alias " + it.alias + " of " + sym.name + ", which has no %type");
        }
        rule.rhs.push_back(item);
      }
      if (rule.rhs.size() > 200) error(r.line, "right side too long");
      if (!r.prec.empty()) {
        rule.precSymbol = terminal(r.prec, r.precLine, "precedence mark");
        if (rule.precSymbol >= 0) {
          // An explicit mark replaces the search below, even if the right side has terminals with
          // a precedence of their own.
          rule.prec = g_.symbols[rule.precSymbol].prec;
          if (rule.prec < 0) error(r.precLine, "precedence mark " + r.prec + " has no precedence");
        }
      } else {
        // The right-most terminal with a precedence; within a multi-terminal
        // position, its first member that has one.
        for (size_t k = rule.rhs.size(); k-- > 0 && rule.prec < 0;) {
          for (int s : rule.rhs[k].symbols) {
            if (g_.symbols[s].terminal && g_.symbols[s].prec >= 0) {
              // Also ends the outer loop, whose condition needs prec to be negative. In expr ::=
              // MINUS expr STAR expr with levels 0 and 1, the search starts from the right and
              // takes 1 from STAR.
              rule.prec = g_.symbols[s].prec;
              break;
            }
          }
        }
      }
      // Must come before the push_back below: the current size is the index that this rule is
      // about to get.
      g_.symbols[rule.lhs].rules.push_back(static_cast<int>(g_.rules.size()));
      g_.rules.push_back(rule);
    }
    return diags_.size() == before;
  }

  std::vector<Lexeme> &lx_;
  Grammar &g_;
  std::vector<Diagnostic> &diags_;
  size_t pos_ = 0;
  RawDecls raw_;
  std::vector<RawRule> rules_;
  // Maps a name to its position in g_.symbols, for terminals and nonterminals alike; it is filled
  // at the start of resolve().
  std::map<std::string, int> symbolIndex_;
};

} // namespace

// Discards whatever g held and adds messages to diags without clearing it. On false, g may be
// partly filled and should not be used.
bool readGrammar(const std::string &file, const std::string &text, Grammar &g,
                 std::vector<Diagnostic> &diags) {
  g = Grammar();
  g.file = file;
  std::vector<Lexeme> lx;
  // A failed scan ends the work here, since its list has no End lexeme for the Reader to stop at.
  if (!Lexer(text, diags).run(lx)) return false;
  return Reader(lx, g, diags).run();
}

// Gives the usual compiler form, such as calc.y:12: message.
std::string formatDiagnostic(const std::string &file, const Diagnostic &d) {
  return file + ":" + std::to_string(d.line) + ": " + d.message;
}

// Rebuilds the rule from resolved symbols, for example expr ::= expr PLUS|MINUS expr, without
// aliases, precedence mark or code. An empty right side leaves just "list ::=". The index is not
// checked and must be a valid one.
std::string ruleText(const Grammar &g, int rule) {
  const Rule &r = g.rules[rule];
  std::string s = g.symbols[r.lhs].name + " ::=";
  for (const auto &it : r.rhs) {
    s += ' ';
    for (size_t i = 0; i < it.symbols.size(); i++) {
      if (i) s += '|';
      s += g.symbols[it.symbols[i]].name;
    }
  }
  return s;
}

} // namespace kavrel_lalr
