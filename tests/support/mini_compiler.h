// A compiler for tests, installed in front of the engine's own through
// kavrel3CompileTestHook: it builds by hand the programs of the one statement
// form the tests need before the real SELECT exists,
//   [EXPLAIN] SELECT item [, item ...] [WHERE 0|1]
//             [UNION ALL SELECT ... with as many items] [;]
// where an item is an integer, a real, a 'text', x'hex', NULL, a host
// parameter (?, ?N, :name, $name, @name) or the word cookie (the schema
// cookie of "main" when the statement was compiled; a statement that names
// it verifies the cookie when it runs, so it meets a schema change). Column
// names are the items' texts. It also compiles PRAGMA schema_version [= N],
// which reads or writes the schema cookie of "main" (the one change to the
// file these tests can make). Anything else goes on to the engine's compiler.
#ifndef KAVREL_TESTS_SUPPORT_MINI_COMPILER_H
#define KAVREL_TESTS_SUPPORT_MINI_COMPILER_H

// Installs (true) or removes (false) the test compiler.
void kavrelMiniCompilerInstall(bool on);
// Statements the test compiler has compiled so far (a cache hit compiles none).
int kavrelMiniCompilerCount();

#endif
