// kavrel_lalr: reads a grammar and writes the parser source, its header and
// a plain-text report. Usage:
//   kavrel_lalr GRAMMAR OUT.cpp OUT.h REPORT
// Messages go to standard error as "file:line: message"; the exit status is
// non-zero when the grammar is malformed or a conflict is left unresolved.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/lalr/lalr.h"

namespace {

std::string baseName(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "kavrel_lalr: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kavrel_lalr GRAMMAR OUT.cpp OUT.h REPORT\n");
    return 2;
  }
  const std::string grammar = argv[1], source = argv[2], header = argv[3], report = argv[4];
  std::ifstream in(grammar, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kavrel_lalr: cannot read %s\n", grammar.c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  kavrel_lalr::Output out;
  std::vector<kavrel_lalr::Diagnostic> diags;
  const bool ok = kavrel_lalr::generate(grammar, ss.str(), source, baseName(header), out, diags);
  for (const auto &d : diags) std::fprintf(stderr, "%s\n", kavrel_lalr::formatDiagnostic(grammar, d).c_str());
  if (!out.report.empty() && !writeFile(report, out.report)) return 1;
  if (!ok) {
    // No stale parser may survive a failed run.
    std::remove(source.c_str());
    std::remove(header.c_str());
    return 1;
  }
  return writeFile(source, out.source) && writeFile(header, out.header) ? 0 : 1;
}
