#!/usr/bin/env bash
# Builds the package and starts an interactive Tcl shell with a database
# object "db" open on the file named as the first argument (default: test.db);
# further arguments are options of the open command, e.g. -readonly 1.
# On a Debian machine it first installs the build packages that are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/tools/deps.sh" shell
cmake -S "$here" -B "$here/build" >/dev/null
cmake --build "$here/build" -j"$(nproc 2>/dev/null || echo 2)" --target kavrel3_tcl >/dev/null
file="${1:-test.db}"
shift || true
export TCLLIBPATH="$here/build/tcl"
exec tclsh "$here/tools/shell.tcl" "$file" "$@"
