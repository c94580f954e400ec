// Build-time generator of the SQL keyword table: packs the keyword texts into
// one string with overlaps and writes the hash tables that keywordCode()
// walks. Usage: kavrel_mkkeywords OUTPUT-FILE. The keyword list below is the
// single source of truth for which words are keywords and their token kinds.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "parse/tokens.h"

namespace {

struct Keyword {
  const char *text;
  int code;
};

// Every SQL keyword and its token kind.
const Keyword kKeywords[] = {
    {"ABORT", TK_ABORT},
    {"ADD", TK_ADD},
    {"AFTER", TK_AFTER},
    {"ALL", TK_ALL},
    {"ALTER", TK_ALTER},
    {"ANALYZE", TK_ANALYZE},
    {"AND", TK_AND},
    {"AS", TK_AS},
    {"ASC", TK_ASC},
    {"ATTACH", TK_ATTACH},
    {"AUTOINCREMENT", TK_AUTOINCREMENT},
    {"BEFORE", TK_BEFORE},
    {"BEGIN", TK_BEGIN},
    {"BETWEEN", TK_BETWEEN},
    {"BY", TK_BY},
    {"CASCADE", TK_CASCADE},
    {"CASE", TK_CASE},
    {"CAST", TK_CAST},
    {"CHECK", TK_CHECK},
    {"COLLATE", TK_COLLATE},
    {"COLUMN", TK_COLUMN},
    {"COMMIT", TK_COMMIT},
    {"CONFLICT", TK_CONFLICT},
    {"CONSTRAINT", TK_CONSTRAINT},
    {"CREATE", TK_CREATE},
    {"CROSS", TK_JOIN_WORD},
    {"CURRENT_DATE", TK_CURRENT_WORD},
    {"CURRENT_TIME", TK_CURRENT_WORD},
    {"CURRENT_TIMESTAMP", TK_CURRENT_WORD},
    {"DATABASE", TK_DATABASE},
    {"DEFAULT", TK_DEFAULT},
    {"DEFERRABLE", TK_DEFERRABLE},
    {"DEFERRED", TK_DEFERRED},
    {"DELETE", TK_DELETE},
    {"DESC", TK_DESC},
    {"DETACH", TK_DETACH},
    {"DISTINCT", TK_DISTINCT},
    {"DROP", TK_DROP},
    {"EACH", TK_EACH},
    {"ELSE", TK_ELSE},
    {"END", TK_END},
    {"ESCAPE", TK_ESCAPE},
    {"EXCEPT", TK_EXCEPT},
    {"EXCLUSIVE", TK_EXCLUSIVE},
    {"EXISTS", TK_EXISTS},
    {"EXPLAIN", TK_EXPLAIN},
    {"FAIL", TK_FAIL},
    {"FOR", TK_FOR},
    {"FOREIGN", TK_FOREIGN},
    {"FROM", TK_FROM},
    {"FULL", TK_JOIN_WORD},
    {"GLOB", TK_LIKE_OP},
    {"GROUP", TK_GROUP},
    {"HAVING", TK_HAVING},
    {"IF", TK_IF},
    {"IGNORE", TK_IGNORE},
    {"IMMEDIATE", TK_IMMEDIATE},
    {"IN", TK_IN},
    {"INDEX", TK_INDEX},
    {"INITIALLY", TK_INITIALLY},
    {"INNER", TK_JOIN_WORD},
    {"INSERT", TK_INSERT},
    {"INSTEAD", TK_INSTEAD},
    {"INTERSECT", TK_INTERSECT},
    {"INTO", TK_INTO},
    {"IS", TK_IS},
    {"ISNULL", TK_ISNULL},
    {"JOIN", TK_JOIN},
    {"KEY", TK_KEY},
    {"LEFT", TK_JOIN_WORD},
    {"LIKE", TK_LIKE_OP},
    {"LIMIT", TK_LIMIT},
    {"MATCH", TK_MATCH},
    {"NATURAL", TK_JOIN_WORD},
    {"NOT", TK_NOT},
    {"NOTNULL", TK_NOTNULL},
    {"NULL", TK_NULL},
    {"OF", TK_OF},
    {"OFFSET", TK_OFFSET},
    {"ON", TK_ON},
    {"OR", TK_OR},
    {"ORDER", TK_ORDER},
    {"OUTER", TK_JOIN_WORD},
    {"PLAN", TK_PLAN},
    {"PRAGMA", TK_PRAGMA},
    {"PRIMARY", TK_PRIMARY},
    {"QUERY", TK_QUERY},
    {"RAISE", TK_RAISE},
    {"REFERENCES", TK_REFERENCES},
    {"REGEXP", TK_LIKE_OP},
    {"REINDEX", TK_REINDEX},
    {"RENAME", TK_RENAME},
    {"REPLACE", TK_REPLACE},
    {"RESTRICT", TK_RESTRICT},
    {"RIGHT", TK_JOIN_WORD},
    {"ROLLBACK", TK_ROLLBACK},
    {"ROW", TK_ROW},
    {"SELECT", TK_SELECT},
    {"SET", TK_SET},
    {"TABLE", TK_TABLE},
    {"TEMP", TK_TEMP},
    {"TEMPORARY", TK_TEMP},
    {"THEN", TK_THEN},
    {"TO", TK_TO},
    {"TRANSACTION", TK_TRANSACTION},
    {"TRIGGER", TK_TRIGGER},
    {"UNION", TK_UNION},
    {"UNIQUE", TK_UNIQUE},
    {"UPDATE", TK_UPDATE},
    {"USING", TK_USING},
    {"VACUUM", TK_VACUUM},
    {"VALUES", TK_VALUES},
    {"VIEW", TK_VIEW},
    {"VIRTUAL", TK_VIRTUAL},
    {"WHEN", TK_WHEN},
    {"WHERE", TK_WHERE},
};

constexpr int kBuckets = 127;

int lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Must match keywordCode() in parse/keywords.cpp.
int hashOf(const std::string &w) {
  int n = static_cast<int>(w.size());
  return ((lower(w[0]) << 2) ^ (lower(w[n - 1]) * 3) ^ n) % kBuckets;
}

// Longest suffix of a that is a prefix of b.
size_t overlap(const std::string &a, const std::string &b) {
  for (size_t k = std::min(a.size(), b.size()) - 1; k > 0; k--) {
    if (a.compare(a.size() - k, k, b, 0, k) == 0) return k;
  }
  return 0;
}

// Greedy shortest common superstring: drop words contained in another word,
// then repeatedly merge the pair with the largest overlap. Ties go to the
// earliest pair so that the output is the same on every run.
std::string pack(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::vector<std::string> pieces;
  for (const auto &w : words) {
    bool inside = false;
    for (const auto &o : words) {
      if (&o != &w && o.size() > w.size() && o.find(w) != std::string::npos) inside = true;
    }
    if (!inside) pieces.push_back(w);
  }
  for (;;) {
    size_t best = 0, bi = 0, bj = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
      for (size_t j = 0; j < pieces.size(); j++) {
        if (i == j) continue;
        size_t k = overlap(pieces[i], pieces[j]);
        if (k > best) {
          best = k;
          bi = i;
          bj = j;
        }
      }
    }
    if (best == 0) break;
    pieces[bi] += pieces[bj].substr(best);
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(bj));
  }
  std::string all;
  for (const auto &p : pieces) all += p;
  return all;
}

void writeArray(FILE *out, const char *decl, const std::vector<int> &v) {
  std::fprintf(out, "%s[%zu] = {", decl, v.size());
  for (size_t i = 0; i < v.size(); i++) {
    std::fprintf(out, "%s%d,", i % 16 == 0 ? "\n    " : " ", v[i]);
  }
  std::fprintf(out, "\n};\n");
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FILE\n", argv[0]);
    return 1;
  }
  const int n = static_cast<int>(sizeof(kKeywords) / sizeof(kKeywords[0]));
  std::vector<std::string> words;
  for (const auto &k : kKeywords) {
    std::string w = k.text;
    if (w.size() < 2 || w.size() > 255) {
      std::fprintf(stderr, "mkkeywords: bad keyword length: %s\n", k.text);
      return 1;
    }
    for (char c : w) {
      if (!std::isupper(static_cast<unsigned char>(c)) && c != '_') {
        std::fprintf(stderr, "mkkeywords: keyword not in upper case: %s\n", k.text);
        return 1;
      }
    }
    if (std::find(words.begin(), words.end(), w) != words.end()) {
      std::fprintf(stderr, "mkkeywords: duplicate keyword: %s\n", k.text);
      return 1;
    }
    words.push_back(w);
  }
  const std::string text = pack(words);

  std::vector<int> aHash(kBuckets, 0), aNext(n, 0), aLen(n), aOffset(n), aCode(n);
  for (int i = 0; i < n; i++) {
    aLen[i] = static_cast<int>(words[i].size());
    aOffset[i] = static_cast<int>(text.find(words[i]));
    aCode[i] = kKeywords[i].code;
  }
  // Chain each bucket in list order: longer chains are rare, and the length
  // test rejects most members before any byte is compared.
  for (int i = n - 1; i >= 0; i--) {
    int h = hashOf(words[i]);
    aNext[i] = aHash[h];
    aHash[h] = i + 1;
  }

  FILE *out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "/* Generated by tools/mkkeywords.cpp at build time. DO NOT EDIT. */\n");
  std::fprintf(out, "/* %d keywords packed into %zu bytes (%zu without overlap). */\n", n, text.size(),
               [&] { size_t s = 0; for (auto &w : words) s += w.size(); return s; }());
  std::fprintf(out, "#define KAVREL_N_KEYWORD %d\n", n);
  std::fprintf(out, "#define KAVREL_KEYWORD_BUCKETS %d\n", kBuckets);
  std::fprintf(out, "static const char zText[%zu] =", text.size() + 1);
  for (size_t i = 0; i < text.size(); i += 64) {
    std::fprintf(out, "\n    \"%s\"", text.substr(i, 64).c_str());
  }
  std::fprintf(out, ";\n");
  writeArray(out, "static const unsigned char aHash", aHash);
  writeArray(out, "static const unsigned char aNext", aNext);
  writeArray(out, "static const unsigned char aLen", aLen);
  writeArray(out, "static const unsigned short aOffset", aOffset);
  writeArray(out, "static const unsigned char aCode", aCode);
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
