#!/usr/bin/env bash
# Installs the Debian packages that one of the README's commands needs and
# this machine lacks, saying which, so that a fresh machine needs no set-up
# by hand. Usage: tools/deps.sh shell|test
#   shell  what ./tools/shell.sh needs to build and load the package
#   test   what ./tools/test.sh needs: the above, the test and benchmark
#          libraries, pkg-config, and clang with its sanitizer and fuzzer
#          runtimes
# Without root it goes through sudo; where neither can install, or on a
# system without dpkg, it names the packages and leaves them to the user.
# Only shell built-ins and the package tools are used here (the test of this
# script runs it with nothing else on PATH).
set -uo pipefail

# The configure step finds GoogleTest even when only the package is built.
shell_pkgs=(cmake g++ make tcl tcl-dev libgtest-dev)
# The benchmarks are skipped without their libraries, so the tests can go on
# without them where they cannot be installed.
test_pkgs=(pkg-config clang)
test_optional=(libbenchmark-dev liblmdb-dev)

say() { echo "tools/deps.sh: $*" >&2; }

case "${1:-}" in
  shell) need=("${shell_pkgs[@]}") optional=() ;;
  test) need=("${shell_pkgs[@]}" "${test_pkgs[@]}") optional=("${test_optional[@]}") ;;
  *)
    echo "usage: tools/deps.sh shell|test" >&2
    exit 2
    ;;
esac
command_name="./tools/$1.sh"

installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) && [[ $status == "install ok installed" ]]
}

missing_of() {
  local pkg
  missing=()
  for pkg in "$@"; do
    installed "$pkg" || missing+=("$pkg")
  done
}

as_root=()
can_install() {
  if [[ $(id -u) == 0 ]]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    return 1
  fi
  command -v apt-get >/dev/null 2>&1
}

updated=0
install() {
  say "installing for $command_name: $*"
  export DEBIAN_FRONTEND=noninteractive
  if ((!updated)); then
    "${as_root[@]}" apt-get update -q >&2 || {
      say "apt-get update failed"
      return 1
    }
    updated=1
  fi
  "${as_root[@]}" apt-get install -y -q "$@" >&2 || {
    say "apt-get install failed for: $*"
    return 1
  }
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  say "not a Debian system: $command_name needs ${need[*]} ${optional[*]} (Debian names); install them if the build asks"
  exit 0
fi

missing_of "${need[@]}"
required=("${missing[@]}")
missing_of "${optional[@]}"
wanted=("${missing[@]}")
if ((${#required[@]} + ${#wanted[@]})); then
  if ! can_install; then
    if ((${#required[@]})); then
      say "$command_name needs ${required[*]}; as root run: apt-get install ${required[*]} ${wanted[*]}"
      exit 1
    fi
    say "not installed, so their benchmarks are skipped: ${wanted[*]}"
    wanted=()
  fi
  if ((${#required[@]} + ${#wanted[@]})); then
    install "${required[@]}" "${wanted[@]}" || exit 1
  fi
fi

# The sanitizer and fuzzer runtimes come in a package named after clang's
# major version, known only once clang is there.
if [[ $1 == test ]] && command -v clang >/dev/null 2>&1; then
  version=$(clang -dumpversion 2>/dev/null) || version=""
  runtime="libclang-rt-${version%%.*}-dev"
  # Older releases ship the runtimes inside clang itself: no package to add.
  if [[ -n $version ]] && ! installed "$runtime" && apt-cache show "$runtime" >/dev/null 2>&1; then
    if can_install; then
      install "$runtime" || exit 1
    else
      say "$command_name needs $runtime; as root run: apt-get install $runtime"
      exit 1
    fi
  fi
fi
exit 0
