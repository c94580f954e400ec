#!/usr/bin/env bash
# Drives tools/deps.sh against stand-ins for dpkg-query, apt-get, apt-cache,
# sudo, id and clang, with nothing else on PATH: which packages it installs,
# how it gets root, and what it says when it cannot install.
set -uo pipefail
deps="$(cd "$(dirname "$0")" && pwd)/deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

shell_pkgs="cmake g++ make tcl tcl-dev libgtest-dev"
test_pkgs="$shell_pkgs pkg-config clang libbenchmark-dev liblmdb-dev"

# Writes the stand-ins into $bin; their state lives in $state: "installed"
# and "available" (one package a line), "clang_version", and "log", which
# receives every apt-get call.
make_bin() {
  local bin=$1 state=$2 uid=$3 with_sudo=$4 with_dpkg=$5 apt_fails=$6
  mkdir -p "$bin"
  cat >"$bin/id" <<EOF
#!/bin/bash
echo $uid
EOF
  cat >"$bin/apt-cache" <<EOF
#!/bin/bash
[[ \$1 == show ]] && /bin/grep -qx -- "\$2" "$state/available"
EOF
  cat >"$bin/apt-get" <<EOF
#!/bin/bash
echo "\${FAKE_SUDO:+sudo }apt-get \$*" >>"$state/log"
[[ \$1 == install ]] || exit 0
[[ $apt_fails == 1 ]] && exit 100
for p in "\$@"; do
  [[ \$p == -* || \$p == install ]] && continue
  echo "\$p" >>"$state/installed"
  [[ \$p == clang ]] && /bin/cp "$state/clang" "$bin/clang"
done
exit 0
EOF
  cat >"$state/clang" <<EOF
#!/bin/bash
[[ \$1 == -dumpversion ]] && /bin/cat "$state/clang_version"
EOF
  chmod +x "$state/clang"
  if [[ $with_dpkg == 1 ]]; then
    cat >"$bin/dpkg-query" <<EOF
#!/bin/bash
/bin/grep -qx -- "\${!#}" "$state/installed" && printf 'install ok installed'
EOF
  fi
  if [[ $with_sudo == 1 ]]; then
    cat >"$bin/sudo" <<EOF
#!/bin/bash
FAKE_SUDO=1 exec "\$@"
EOF
  fi
  chmod +x "$bin"/*
  if /bin/grep -qx clang "$state/installed"; then cp "$state/clang" "$bin/clang"; fi
}

# check NAME GROUP UID SUDO DPKG APT_FAILS INSTALLED AVAILABLE CLANG_VERSION
#       WANT_RC WANT_LOG WANT_STDERR
# WANT_LOG is the apt-get calls joined by "|"; WANT_STDERR a substring of what
# the script said ("" for silence).
check() {
  local name=$1 group=$2 uid=$3 sudo=$4 dpkg=$5 fails=$6 installed=$7 available=$8 version=$9
  local want_rc=${10} want_log=${11} want_err=${12}
  local dir="$work/$name" rc log err
  mkdir -p "$dir/state"
  printf '%s\n' $installed >"$dir/state/installed"
  printf '%s\n' $available >"$dir/state/available"
  echo "$version" >"$dir/state/clang_version"
  : >"$dir/state/log"
  make_bin "$dir/bin" "$dir/state" "$uid" "$sudo" "$dpkg" "$fails"
  PATH="$dir/bin" /bin/bash "$deps" $group 2>"$dir/stderr" >"$dir/stdout"
  rc=$?
  log=$(paste -sd'|' "$dir/state/log")
  err=$(cat "$dir/stderr")
  local ok=1
  [[ $rc == "$want_rc" ]] || ok=0
  [[ $log == "$want_log" ]] || ok=0
  if [[ -z $want_err ]]; then [[ -z $err ]] || ok=0; else [[ $err == *"$want_err"* ]] || ok=0; fi
  [[ -s $dir/stdout ]] && ok=0
  if ((!ok)); then
    failures=$((failures + 1))
    echo "FAIL $name: rc $rc (want $want_rc)"
    echo "  apt-get calls: [$log]"
    echo "           want: [$want_log]"
    echo "  stderr: [$err]"
    echo "    want: [$want_err]"
  fi
}

up="apt-get update -q"
all="$test_pkgs libclang-rt-14-dev"
check nothing-missing test 0 0 1 0 "$all" "libclang-rt-14-dev" 14.0.6 0 "" ""
check root-installs-only-missing test 0 0 1 0 "${all/tcl-dev /}" "" 14 0 \
  "$up|apt-get install -y -q tcl-dev" "installing for ./tools/test.sh: tcl-dev"
check shell-ignores-test-packages shell 0 0 1 0 "$shell_pkgs" "" 14 0 "" ""
check shell-installs-its-own shell 0 0 1 0 "make tcl" "" 14 0 \
  "$up|apt-get install -y -q cmake g++ tcl-dev libgtest-dev" "installing for ./tools/shell.sh: cmake g++"
check runtime-follows-new-clang test 0 0 1 0 "${test_pkgs/clang /}" "libclang-rt-15-dev" 15.0.7 0 \
  "$up|apt-get install -y -q clang|apt-get install -y -q libclang-rt-15-dev" "libclang-rt-15-dev"
check clang-without-runtime-package test 0 0 1 0 "$test_pkgs" "" 11.0.1 0 "" ""
check non-root-uses-sudo test 1000 1 1 0 "${all/cmake /}" "" 14 0 \
  "sudo $up|sudo apt-get install -y -q cmake" "installing for ./tools/test.sh: cmake"
check no-root-no-sudo-required test 1000 0 1 0 "${all/cmake /}" "" 14 1 "" \
  "./tools/test.sh needs cmake; as root run: apt-get install cmake"
check no-root-no-sudo-optional test 1000 0 1 0 "${all/liblmdb-dev /}" "" 14 0 "" \
  "not installed, so their benchmarks are skipped: liblmdb-dev"
check apt-get-fails test 0 0 1 1 "${all/g++ /}" "" 14 1 "$up|apt-get install -y -q g++" \
  "apt-get install failed for: g++"
check not-debian test 0 0 0 0 "" "" 14 0 "" "not a Debian system: ./tools/test.sh needs cmake"
check bad-group bogus 0 0 1 0 "$all" "" 14 2 "" "usage: tools/deps.sh shell|test"

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
