// The public header in a C++ program: it must compile as C++ and link
// against the C names. Run as `capi_cxx DIR`.
#include <kavrel3.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  std::string path = std::string(argv[1]) + "/cxx.db";
  kavrel3 *db = nullptr;
  int failed = 0;
  if (kavrel3_open(path.c_str(), &db) != KAVREL_OK) failed++;
  char *z = kavrel3_mprintf("%s/%Q", kavrel3_libversion(), "x'y");
  if (!z || std::strcmp(z, KAVREL_VERSION "/'x''y'") != 0) failed++;
  kavrel3_free(z);
  if (kavrel3_close(db) != KAVREL_OK) failed++;
  if (failed) std::fprintf(stderr, "capi_cxx: %d checks failed\n", failed);
  return failed ? 1 : 0;
}
