// LALR(1) construction: LR(0) item sets, lookaheads by propagation along the
// closure and shift links, conflict resolution by precedence, default
// reductions, and first-fit packing of the action and goto rows.
#include <algorithm>
#include <map>
#include <string>

#include "tools/lalr/lalr.h"

namespace kavrel_lalr {
namespace {

// A set of terminals.
class TermSet {
 public:
  // Rounds up to whole 64-bit words: 64 terminals need one word, 65 need two.
  explicit TermSet(int n = 0) : w_((static_cast<size_t>(n) + 63) / 64, 0) {}
  bool add(int t) {
    uint64_t &w = w_[static_cast<size_t>(t) / 64];
    const uint64_t bit = uint64_t{1} << (t % 64);
    if (w & bit) return false;
    w |= bit;
    return true;
  }
  bool has(int t) const { return (w_[static_cast<size_t>(t) / 64] >> (t % 64)) & 1; }
  // Both sets must be sized for the same number of terminals. The result tells whether this set
  // grew, which the fixed-point loops use to know when to stop.
  bool merge(const TermSet &o) {
    bool changed = false;
    for (size_t i = 0; i < w_.size(); i++) {
      const uint64_t n = w_[i] | o.w_[i];
      changed |= n != w_[i];
      w_[i] = n;
    }
    return changed;
  }

 private:
  std::vector<uint64_t> w_;
};

// One rule with a dot in its right side; a dot equal to the length means the rule is complete. la
// starts empty and is filled by lookaheads().
struct Item {
  int rule, dot;
  TermSet la;
  std::vector<int> links; // global item numbers that receive this item's lookaheads
};

// A state's items lie in one run of items_ from firstItem on, kernel items first. The kernel alone
// identifies the state, since the closure follows from it.
struct State {
  std::vector<int> kernel; // item keys, sorted
  int firstItem = 0;       // global number of its first item
  int nItem = 0;
  std::map<int, int> next; // symbol -> state
};

// Packs an item into one int that sorts by rule, then by dot: rule 3 with dot 2 is 770, and 770 /
// 256 and 770 % 256 give them back. This holds only for a dot below 256, so a right side may have
// at most 255 positions.
inline int itemKey(int rule, int dot) { return rule * 256 + dot; }

// Runs the construction as a chain of passes, each reading members that earlier ones filled.
// States keep the numbers given by lr0() until number() assigns the final ones; from there
// newNumber_ and oldNumber_ translate. A Builder serves one run(), since the passes append to t_
// and to its own vectors.
class Builder {
 public:
  Builder(const Grammar &g, Tables &t, std::vector<Diagnostic> &diags)
      : g_(g), t_(t), diags_(diags), nT_(g.nTerminal), nSym_(static_cast<int>(g.symbols.size())) {}

  // Returns true only for a grammar with no unresolved conflict and no unreduced rule, but the
  // tables are filled in either case. Only an unproductive nonterminal stops the work before there
  // are any states.
  bool run() {
    if (!checkProductive()) return false;
    firstSets();
    // The augmented rule "accept ::= start" sits after the grammar's rules.
    aug_ = static_cast<int>(g_.rules.size());
    lr0();
    lookaheads();
    actions();
    number();
    pack();
    describe();
    // A rule that no state reduces was lost to a conflict or is unreachable:
    // either way the grammar does not mean what it says.
    for (size_t r = 0; r < g_.rules.size(); r++) {
      if (reduced_[r]) continue;
      t_.unreducedRules.push_back(static_cast<int>(r));
      diags_.push_back({g_.rules[r].line, "rule " + std::to_string(r) + " (" +
                                              ruleText(g_, static_cast<int>(r)) + ") is never reduced"});
    }
    return t_.unresolved == 0 && t_.unreducedRules.empty();
  }

 private:
  int rhsLen(int rule) const {
    return rule == aug_ ? 1 : static_cast<int>(g_.rules[rule].rhs.size());
  }
  // Symbols accepted at position dot of rule: one, or a multi-terminal's.
  const std::vector<int> &at(int rule, int dot) const {
    return rule == aug_ ? augRhs_ : g_.rules[rule].rhs[dot].symbols;
  }
  bool isTerm(int s) const { return s < nT_; }

  // Every nonterminal must derive some string of terminals, or its rules can
  // never complete.
  bool checkProductive() {
    std::vector<char> prod(nSym_, 0);
    for (int s = 0; s < nT_; s++) prod[s] = 1;
    for (bool changed = true; changed;) {
      changed = false;
      for (const Rule &r : g_.rules) {
        if (prod[r.lhs]) continue;
        bool all = true;
        // The first symbol is enough: a position with several symbols holds terminals, which are
        // productive from the start. An empty right side leaves all true.
        for (const auto &it : r.rhs) all = all && prod[it.symbols[0]];
        if (all) prod[r.lhs] = changed = 1;
      }
    }
    bool ok = true;
    for (int s = nT_; s < nSym_; s++) {
      if (!prod[s]) {
        diags_.push_back({g_.symbols[s].line,
                          "nonterminal " + g_.symbols[s].name + " derives no finite string"});
        ok = false;
      }
    }
    return ok;
  }

  // Grows FIRST and nullable together until a whole round changes nothing. A right side is scanned
  // up to the first position that cannot vanish, so for A ::= B c with B nullable, A gets FIRST(B)
  // and c.
  void firstSets() {
    nullable_.assign(nSym_, 0);
    first_.assign(nSym_, TermSet(nT_));
    for (int s = 0; s < nT_; s++) first_[s].add(s);
    for (bool changed = true; changed;) {
      changed = false;
      for (const Rule &r : g_.rules) {
        bool allNull = true;
        for (const auto &it : r.rhs) {
          for (int s : it.symbols) changed |= first_[r.lhs].merge(first_[s]);
          if (!(it.symbols.size() == 1 && nullable_[it.symbols[0]])) {
            allNull = false;
            break;
          }
        }
        if (allNull && !nullable_[r.lhs]) nullable_[r.lhs] = changed = 1;
      }
    }
  }

  // FIRST of what follows position dot+1, and whether all of it can vanish.
  void firstAfter(int rule, int dot, TermSet &out, bool &vanishes) const {
    vanishes = true;
    for (int k = dot + 1; k < rhsLen(rule); k++) {
      const auto &syms = at(rule, k);
      for (int s : syms) out.merge(first_[s]);
      if (!(syms.size() == 1 && nullable_[syms[0]])) {
        vanishes = false;
        return;
      }
    }
  }

  // Finds or creates the state for a kernel. Sorting and removing duplicates gives each set of
  // items one spelling, so the same set reached by another path finds the same state. Adding to
  // states_ can move its elements, so callers must not use a State reference from before this
  // call.
  int stateFor(std::vector<int> &kernel) {
    std::sort(kernel.begin(), kernel.end());
    kernel.erase(std::unique(kernel.begin(), kernel.end()), kernel.end());
    auto it = index_.find(kernel);
    if (it != index_.end()) return it->second;
    const int id = static_cast<int>(states_.size());
    index_.emplace(kernel, id);
    State st;
    st.kernel = kernel;
    states_.push_back(st);
    return id;
  }

  // states_ is its own work list: stateFor() appends, the loop reaches the new states later and
  // ends when no new kernel turns up. Starting with the augmented item makes it item 0 of state 0,
  // which lookaheads() and number() rely on.
  void lr0() {
    augRhs_ = {g_.start};
    std::vector<int> k0 = {itemKey(aug_, 0)};
    stateFor(k0);
    // mark[r] holds the last state whose closure took in rule r, so it needs no clearing between
    // states.
    std::vector<int> mark(g_.rules.size() + 1, -1);
    std::vector<std::vector<int>> bucket(nSym_);
    for (size_t si = 0; si < states_.size(); si++) {
      // Closure: kernel items, then each nonterminal's rules at dot 0.
      State &st = states_[si];
      st.firstItem = static_cast<int>(items_.size());
      for (int key : st.kernel) items_.push_back({key / 256, key % 256, TermSet(nT_), {}});
      for (size_t i = st.firstItem; i < items_.size(); i++) {
        // Copied by value, because the push_back below can move the items.
        const int rule = items_[i].rule, dot = items_[i].dot;
        if (dot >= rhsLen(rule)) continue;
        const auto &syms = at(rule, dot);
        if (syms.size() != 1 || isTerm(syms[0])) continue;
        for (int r : g_.symbols[syms[0]].rules) {
          if (mark[r] == static_cast<int>(si)) continue;
          mark[r] = static_cast<int>(si);
          if (std::binary_search(st.kernel.begin(), st.kernel.end(), itemKey(r, 0))) continue;
          items_.push_back({r, 0, TermSet(nT_), {}});
        }
      }
      st.nItem = static_cast<int>(items_.size()) - st.firstItem;
      for (int i = 0; i < st.nItem; i++) {
        const Item &it = items_[st.firstItem + i];
        if (it.dot >= rhsLen(it.rule)) continue;
        for (int s : at(it.rule, it.dot)) bucket[s].push_back(itemKey(it.rule, it.dot + 1));
      }
      for (int s = 0; s < nSym_; s++) {
        if (bucket[s].empty()) continue;
        const int target = stateFor(bucket[s]);
        // states_ is indexed anew since stateFor() may have left st dangling.
        states_[si].next[s] = target;
        bucket[s].clear();
      }
    }
  }

  int findItem(int state, int rule, int dot) const {
    const State &st = states_[state];
    for (int i = 0; i < st.nItem; i++) {
      const Item &it = items_[st.firstItem + i];
      if (it.rule == rule && it.dot == dot) return st.firstItem + i;
    }
    return -1;
  }

  // Links each item to those it feeds, then pushes lookaheads along the links until no set grows.
  // An item hands its set unchanged to its successor after a shift. With the dot before a
  // nonterminal B, the rules of B get FIRST of what follows B, and the item's own set as well if
  // all of that can vanish. For S ::= . B c they get just c.
  void lookaheads() {
    // What follows a dot depends on the rule and position and not on the state, so it is worked
    // out once per item key.
    std::map<int, std::pair<TermSet, bool>> after; // per item key
    for (size_t si = 0; si < states_.size(); si++) {
      const State &st = states_[si];
      std::map<int, int> dotZero; // rule -> item, for this state's closure
      for (int i = 0; i < st.nItem; i++) {
        const Item &it = items_[st.firstItem + i];
        if (it.dot == 0) dotZero[it.rule] = st.firstItem + i;
      }
      for (int i = 0; i < st.nItem; i++) {
        const int gi = st.firstItem + i;
        const int rule = items_[gi].rule, dot = items_[gi].dot;
        if (dot >= rhsLen(rule)) continue;
        const auto &syms = at(rule, dot);
        for (int s : syms) {
          // The target state was built from this same advanced item, so findItem() finds it and k
          // is not -1.
          const int k = findItem(st.next.at(s), rule, dot + 1);
          items_[gi].links.push_back(k);
        }
        if (syms.size() != 1 || isTerm(syms[0])) continue;
        auto f = after.find(itemKey(rule, dot));
        if (f == after.end()) {
          TermSet set(nT_);
          bool vanishes;
          firstAfter(rule, dot, set, vanishes);
          f = after.emplace(itemKey(rule, dot), std::make_pair(set, vanishes)).first;
        }
        for (int r : g_.symbols[syms[0]].rules) {
          const int j = dotZero.at(r);
          items_[j].la.merge(f->second.first);
          if (f->second.second) items_[gi].links.push_back(j);
        }
      }
    }
    items_[0].la.add(0); // the augmented item ends at end of input
    std::vector<int> work;
    std::vector<char> queued(items_.size(), 1);
    // Filled from the back so that item 0, the source of end of input, is taken first. An item
    // returns to the list only when its set grew, and the sets are bounded, so the loop ends.
    for (size_t i = items_.size(); i-- > 0;) work.push_back(static_cast<int>(i));
    while (!work.empty()) {
      const int i = work.back();
      work.pop_back();
      queued[i] = 0;
      for (int k : items_[i].links) {
        if (k != i && items_[k].la.merge(items_[i].la) && !queued[k]) {
          queued[k] = 1;
          work.push_back(k);
        }
      }
    }
  }

  // Action codes while building: shift s = s, reduce r = kReduce + r.
  static constexpr int kNone = -1, kError = -2, kAccept = -3, kReduce = 1 << 20;

  std::string termName(int t) const { return g_.symbols[t].name; }

  void conflict(int state, int t, ConflictKind kind, int rule, int other, bool resolved,
                const std::string &how) {
    Conflict c;
    c.state = state;
    c.terminal = t;
    c.kind = kind;
    c.rule = rule;
    c.otherRule = other;
    c.resolved = resolved;
    c.how = how;
    rawConflicts_.push_back(c);
  }

  // The augmented rule has no precedence, so a conflict with accepting stays unresolved.
  int rulePrec(int r) const { return r == aug_ ? -1 : g_.rules[r].prec; }

  // Settles one action per state and terminal. Complete items offer reductions on their
  // lookaheads; these compete among themselves first, and the winner then meets the shift, if
  // there is one.
  void actions() {
    const int nState = static_cast<int>(states_.size());
    resolved_.assign(nState, std::vector<int>(nT_, kNone));
    reduced_.assign(g_.rules.size(), 0);
    for (int si = 0; si < nState; si++) {
      const State &st = states_[si];
      std::vector<std::vector<int>> reduces(nT_);
      for (int i = 0; i < st.nItem; i++) {
        const Item &it = items_[st.firstItem + i];
        if (it.dot < rhsLen(it.rule)) continue;
        for (int t = 0; t < nT_; t++)
          if (it.la.has(t)) reduces[t].push_back(it.rule);
      }
      for (int t = 0; t < nT_; t++) {
        auto nx = st.next.find(t);
        const int shift = nx == st.next.end() ? kNone : nx->second;
        auto &rs = reduces[t];
        if (rs.empty()) {
          resolved_[si][t] = shift;
          continue;
        }
        std::sort(rs.begin(), rs.end());
        // Among several reductions the one of highest precedence wins, when
        // every one has a precedence and the highest is unique.
        int win = rs[0];
        if (rs.size() > 1) {
          bool allPrec = true;
          for (int r : rs) allPrec = allPrec && rulePrec(r) >= 0;
          for (int r : rs)
            if (rulePrec(r) > rulePrec(win)) win = r;
          // Counts the rules that share the highest precedence: with 2, 5 and 5, top is 2 and the
          // clash stays unresolved.
          int top = 0;
          for (int r : rs) top += rulePrec(r) == rulePrec(win);
          const bool ok = allPrec && top == 1;
          for (int r : rs) {
            if (r == win) continue;
            conflict(si, t, ConflictKind::ReduceReduce, r, win, ok,
                     ok ? "reduce by the rule of higher precedence" : "unresolved");
          }
          // rs is sorted, so an unresolved clash goes to the rule with the lowest number.
          if (!ok) win = rs[0];
        }
        int act = win == aug_ ? kAccept : kReduce + win;
        if (shift != kNone) {
          const int rp = rulePrec(win), tp = g_.symbols[t].prec;
          // Both sides need a precedence. Rule level 3 against terminal level 2 reduces, 1 against
          // 2 shifts, and at equal levels associativity decides: with a left-associative minus, a
          // - b is reduced before a second minus is read in.
          if (rp >= 0 && tp >= 0) {
            std::string how;
            if (rp > tp) {
              how = "reduce (rule binds tighter)";
            } else if (rp < tp) {
              act = shift, how = "shift (terminal binds tighter)";
            } else if (g_.symbols[t].assoc == 'L') {
              how = "reduce (left associative)";
            } else if (g_.symbols[t].assoc == 'R') {
              act = shift, how = "shift (right associative)";
            } else {
              // kError is kept apart from kNone so that a default reduction cannot cover this
              // token.
              act = kError, how = "error (nonassociative)";
            }
            conflict(si, t, ConflictKind::ShiftReduce, win, -1, true, how);
          } else {
            conflict(si, t, ConflictKind::ShiftReduce, win, -1, false, "unresolved");
            act = shift;
          }
        }
        resolved_[si][t] = act;
      }
      // Done after the conflicts are settled, so a rule that lost in every cell stays marked as
      // not reduced.
      for (int t = 0; t < nT_; t++) {
        const int a = resolved_[si][t];
        if (a >= kReduce && a - kReduce < static_cast<int>(g_.rules.size())) reduced_[a - kReduce] = 1;
      }
    }
  }

  // The action the driver must find for t in a state, following the
  // fallback and then the wildcard; kNone where any reduction may stand in
  // for the error.
  int intended(const std::vector<int> &row, int t) const {
    for (;;) {
      if (row[t] != kNone) return row[t];
      if (t == 0) return kNone;
      if (g_.symbols[t].fallback >= 0) {
        // Fallbacks are followed one after another, so they must not form a cycle.
        t = g_.symbols[t].fallback;
        continue;
      }
      if (g_.wildcard >= 0) return row[g_.wildcard];
      return kNone;
    }
  }
  // What the packed row finds: the same walk over the explicit entries, then
  // the default.
  int found(const std::vector<int> &entries, int dflt, int t) const {
    for (;;) {
      if (entries[t] != kNone) return entries[t];
      if (t == 0) return dflt;
      if (g_.symbols[t].fallback >= 0) {
        t = g_.symbols[t].fallback;
        continue;
      }
      if (g_.wildcard >= 0 && entries[g_.wildcard] != kNone) return entries[g_.wildcard];
      return dflt;
    }
  }

  // Picks default actions, drops the eliminated accept state and numbers the
  // states: state 0 first, states with table rows before those without.
  void number() {
    const int nState = static_cast<int>(states_.size());
    // When the start symbol is used in no right side, its rules are reduced
    // only at the end of input, so the goto on it from state 0 can accept
    // at once and that state is dropped. Otherwise a reduction to it may
    // come with another lookahead (a merged LALR state), and the state must
    // stay to reject that token.
    bool startInRhs = false;
    for (const Rule &r : g_.rules)
      for (const auto &it : r.rhs) startInRhs |= it.symbols[0] == g_.start;
    auto st0 = states_[0].next.find(g_.start);
    acceptState_ = -1;
    if (!startInRhs && st0 != states_[0].next.end()) acceptState_ = st0->second;

    dflt_.assign(nState, kError);
    entries_.assign(nState, std::vector<int>(nT_, kNone));
    for (int si = 0; si < nState; si++) {
      const auto &row = resolved_[si];
      std::map<int, int> count;
      for (int t = 0; t < nT_; t++) {
        const int a = row[t];
        // A reduction to the start symbol is never a default: it would
        // accept before a stray token is seen.
        if (a >= kReduce && g_.rules[a - kReduce].lhs != g_.start) count[a]++;
      }
      int best = kError, bestN = 0;
      // The map runs in rule order and only a larger count replaces the best, so a tie goes to the
      // lower rule number.
      for (auto [a, n] : count)
        if (n > bestN) best = a, bestN = n;
      dflt_[si] = best;
      auto &e = entries_[si];
      // Cells equal to the default are left out. An error cell stays explicit under a default
      // reduction, or that reduction would hide it.
      for (int t = 0; t < nT_; t++)
        if (row[t] != best && !(row[t] == kError && best == kError)) e[t] = row[t];
      // A terminal whose cell was left out is looked up through its fallback before the default
      // applies. If X should reduce by the default rule but its fallback Y has a shift, found()
      // gives the shift, so X gets its entry back. A new entry can change what another terminal
      // finds through its own fallback, hence the repetition.
      for (bool changed = true; changed;) {
        changed = false;
        for (int t = 0; t < nT_; t++) {
          const int want = intended(row, t);
          if (want != kNone && found(e, best, t) != want) {
            e[t] = want;
            changed = true;
          }
        }
      }
    }

    std::vector<char> hasRow(nState, 0);
    for (int si = 0; si < nState; si++) {
      for (int t = 0; t < nT_; t++) hasRow[si] |= entries_[si][t] != kNone;
      for (auto [s, target] : states_[si].next) hasRow[si] |= !isTerm(s);
    }
    newNumber_.assign(nState, -1);
    int n = 0;
    // Pass 0 numbers state 0 and the states with a row, pass 1 the rest; the dropped accept state
    // keeps -1. pack() then needs offsets just for the first nOffsetState states.
    for (int pass = 0; pass < 2; pass++) {
      for (int si = 0; si < nState; si++) {
        if (si == acceptState_ || newNumber_[si] >= 0) continue;
        if (pass == 0 && si != 0 && !hasRow[si]) continue;
        newNumber_[si] = n++;
      }
      if (pass == 0) t_.nOffsetState = n;
    }
    t_.nState = n;
    oldNumber_.assign(n, 0);
    for (int si = 0; si < nState; si++)
      if (newNumber_[si] >= 0) oldNumber_[newNumber_[si]] = si;
    const int nRule = static_cast<int>(g_.rules.size());
    // One number range holds all actions: with 10 states and 5 rules, 0 to 9 shift, 10 to 14
    // reduce, 15 is error and 16 is accept. encode() reads these fields and nState, so they are
    // set before its first call.
    t_.errorAction = n + nRule;
    t_.acceptAction = n + nRule + 1;
    t_.defaultAction.assign(n, 0);
    for (int s = 0; s < n; s++) t_.defaultAction[s] = encode(dflt_[oldNumber_[s]]);
    t_.fallback.assign(nT_, 0);
    for (int s = 0; s < nT_; s++)
      if (g_.symbols[s].fallback >= 0) t_.fallback[s] = g_.symbols[s].fallback;
    for (Conflict c : rawConflicts_) {
      c.state = newNumber_[c.state];
      if (!c.resolved) {
        t_.unresolved++;
        std::string m = c.kind == ConflictKind::ShiftReduce
                            ? "shift/reduce conflict in state " + std::to_string(c.state) + " on " +
                                  termName(c.terminal) + " with " + ruleLabel(c.rule)
                            : "reduce/reduce conflict in state " + std::to_string(c.state) +
                                  " on " + termName(c.terminal) + " between " +
                                  ruleLabel(c.otherRule) + " and " + ruleLabel(c.rule);
        m += ", not resolved by precedence";
        diags_.push_back({ruleLine(c.rule), m});
      }
      t_.conflicts.push_back(c);
    }
  }

  // The augmented rule stands for accepting; its place is the first rule's.
  std::string ruleLabel(int r) const {
    if (r == aug_) return "accepting " + g_.symbols[g_.start].name;
    return "rule " + std::to_string(r) + " (" + ruleText(g_, r) + ")";
  }
  int ruleLine(int r) const { return g_.rules[r == aug_ ? 0 : r].line; }

  // Turns a building code into the number stored in the tables. The negative codes are tested
  // first; what is left below kReduce is a state, so there must be fewer than 1 << 20 states.
  int encode(int a) const {
    if (a == kError || a == kNone) return t_.errorAction;
    if (a == kAccept) return t_.acceptAction;
    if (a >= kReduce) return t_.nState + (a - kReduce);
    return a == acceptState_ ? t_.acceptAction : newNumber_[a];
  }

  struct Row {
    bool isGoto;
    int state; // new number
    std::vector<std::pair<int, int>> cells; // column, encoded value
  };

  // Lays all rows over one array, where a cell sits at offset plus column. Action cells store
  // their terminal in look, which tells a reader whether the slot is its own; goto and empty slots
  // hold nT_, which no terminal equals. Longer rows are placed first, while gaps are easiest to
  // find, and stable_sort keeps rows of equal length in state order.
  void pack() {
    const int n = t_.nOffsetState;
    std::vector<Row> rows;
    for (int s = 0; s < n; s++) {
      const int old = oldNumber_[s];
      Row a{false, s, {}}, go{true, s, {}};
      for (int t = 0; t < nT_; t++)
        if (entries_[old][t] != kNone) a.cells.push_back({t, encode(entries_[old][t])});
      for (auto [sym, target] : states_[old].next)
        if (!isTerm(sym)) go.cells.push_back({sym - nT_, encode(target)});
      t_.explicitEntries += static_cast<int>(a.cells.size());
      t_.gotoEntries += static_cast<int>(go.cells.size());
      if (!a.cells.empty()) rows.push_back(a);
      if (!go.cells.empty()) rows.push_back(go);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) {
      return x.cells.size() > y.cells.size();
    });
    t_.gotoCheck = nT_;
    // An action column is at most nT_ - 1, so real shift offsets start at 1 - nT_ and this value
    // cannot be one of them.
    t_.noOffset = -nT_;
    t_.shiftOffset.assign(n, t_.noOffset);
    t_.gotoOffset.assign(n, t_.noOffset);
    std::vector<int> &act = t_.action, &look = t_.lookahead;
    std::vector<char> used;        // slot taken
    std::vector<char> offsetTaken; // offset + nT_ used by an action row
    std::map<std::pair<bool, std::vector<std::pair<int, int>>>, int> same;
    for (const Row &row : rows) {
      auto key = std::make_pair(row.isGoto, row.cells);
      auto it = same.find(key);
      int off;
      if (it != same.end()) {
        off = it->second;
      } else {
        // Cells were added in ascending column order, so the first has the smallest column and no
        // slot falls below 0. For columns 5 and 7 the search begins at -5 and tries slots 0 and 2,
        // then 1 and 3.
        const int minCol = row.cells.front().first;
        for (off = -minCol;; off++) {
          // Two action rows at one offset would read each other's entries.
          if (!row.isGoto && off + nT_ < static_cast<int>(offsetTaken.size()) &&
              offsetTaken[off + nT_])
            continue;
          bool fits = true;
          for (auto [col, val] : row.cells) {
            const size_t slot = static_cast<size_t>(off + col);
            if (slot >= used.size() || !used[slot]) continue;
            // Goto slots are read unchecked, so equal goto cells may share.
            if (row.isGoto && look[slot] == t_.gotoCheck && act[slot] == val) continue;
            fits = false;
            break;
          }
          if (fits) break;
        }
        for (auto [col, val] : row.cells) {
          const size_t slot = static_cast<size_t>(off + col);
          if (slot >= used.size()) {
            used.resize(slot + 1, 0);
            act.resize(slot + 1, t_.errorAction);
            look.resize(slot + 1, t_.gotoCheck);
          }
          used[slot] = 1;
          act[slot] = val;
          look[slot] = row.isGoto ? t_.gotoCheck : col;
        }
        if (!row.isGoto) {
          if (off + nT_ >= static_cast<int>(offsetTaken.size())) offsetTaken.resize(off + nT_ + 1, 0);
          offsetTaken[off + nT_] = 1;
        }
        same.emplace(key, off);
      }
      (row.isGoto ? t_.gotoOffset : t_.shiftOffset)[row.state] = off;
    }
  }

  // Shows the actions of resolved_, before defaults were taken out, under the final state numbers.
  // Kernel lines mark the dot, as in "expr ::= expr . PLUS expr    (4)" for rule 4.
  void describe() {
    t_.stateText.assign(t_.nState, "");
    for (int s = 0; s < t_.nState; s++) {
      const State &st = states_[oldNumber_[s]];
      std::string out;
      for (int key : st.kernel) {
        const int rule = key / 256, dot = key % 256;
        std::string line = "    ";
        line += rule == aug_ ? "(accept) ::=" : g_.symbols[g_.rules[rule].lhs].name + " ::=";
        for (int k = 0; k < rhsLen(rule); k++) {
          if (k == dot) line += " .";
          line += ' ';
          const auto &syms = at(rule, k);
          for (size_t i = 0; i < syms.size(); i++) {
            if (i) line += '|';
            line += g_.symbols[syms[i]].name;
          }
        }
        if (dot == rhsLen(rule)) line += " .";
        if (rule != aug_) line += "    (" + std::to_string(rule) + ")";
        out += line + "\n";
      }
      out += "\n";
      const std::vector<int> &row = resolved_[oldNumber_[s]];
      for (int t = 0; t < nT_; t++) {
        const int a = row[t];
        if (a == kNone) continue;
        std::string what;
        if (a == kError) {
          what = "error";
        } else if (a == kAccept) {
          what = "accept";
        } else if (a >= kReduce) {
          what = "reduce " + std::to_string(a - kReduce);
        } else {
          const int e = encode(a);
          what = e == t_.acceptAction ? "accept" : "shift " + std::to_string(e);
        }
        out += "    " + g_.symbols[t].name + " " + what + "\n";
      }
      for (auto [sym, target] : st.next) {
        if (isTerm(sym)) continue;
        const int e = encode(target);
        out += "    " + g_.symbols[sym].name + " " +
               (e == t_.acceptAction ? std::string("accept") : "goto " + std::to_string(e)) + "\n";
      }
      t_.stateText[s] = out;
    }
  }

  const Grammar &g_;
  Tables &t_;
  std::vector<Diagnostic> &diags_;
  const int nT_, nSym_;
  int aug_ = 0;
  std::vector<int> augRhs_;
  std::vector<char> nullable_;
  std::vector<TermSet> first_;
  std::vector<State> states_;
  std::map<std::vector<int>, int> index_;
  std::vector<Item> items_;
  // resolved_ has the full rows; entries_ only the cells that must be explicit beside the default
  // in dflt_.
  std::vector<std::vector<int>> resolved_, entries_;
  std::vector<int> dflt_;
  std::vector<char> reduced_;
  std::vector<Conflict> rawConflicts_;
  int acceptState_ = -1;
  // Inverse maps between the two numberings; states_, resolved_, entries_ and dflt_ are indexed by
  // the old one.
  std::vector<int> newNumber_, oldNumber_;
};

} // namespace

// Resets t but only appends to diags, so messages already there stay.
bool buildTables(const Grammar &g, Tables &t, std::vector<Diagnostic> &diags) {
  t = Tables();
  return Builder(g, t, diags).run();
}

} // namespace kavrel_lalr
