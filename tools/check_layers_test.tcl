# Runs check_layers.tcl on small made-up trees: it must pass a tree that
# keeps its rules and name every kind of breach in one that does not.
# Usage: tclsh check_layers_test.tcl TCLSH

set checker [file join [file dirname [file normalize [info script]]] check_layers.tcl]
set tclsh [lindex $argv 0]
set failures 0

proc writeFile {path text} {
  file mkdir [file dirname $path]
  set f [open $path w]
  puts -nonewline $f $text
  close $f
}

# A tree of three layers, main/conn.h as a node of its own and the parser
# pair; extra is a list of {path text} written over it.
proc makeTree {dir extra} {
  file delete -force $dir
  writeFile $dir/include/kavrel3.h "int kavrel3_x(void);\n"
  writeFile $dir/util/README.md "# util\n\nMay include: `include/`.\n"
  writeFile $dir/util/mem.h "#include \"kavrel3.h\"\n"
  writeFile $dir/pager/README.md "# pager\n\nMay include: `include/`, `util/`.\n"
  writeFile $dir/pager/pager.h "#include \"util/mem.h\"\n"
  writeFile $dir/pager/pager_int.h "#include \"pager/pager.h\"\n"
  writeFile $dir/pager/pager.cpp "#include \"pager/pager_int.h\"\n"
  writeFile $dir/pager/pager_test.cpp "#include \"main/conn.h\"\n"
  writeFile $dir/main/README.md [join {
    "# main" ""
    "May include: `include/`, `util/`, `pager/`, `parse/`, `codegen/`."
    "" "`main/conn.h` may include: `include/`, `util/`, `pager/`." ""} \n]
  writeFile $dir/main/conn.h "#include \"pager/pager.h\"\n"
  writeFile $dir/main/main.cpp "#include \"main/conn.h\"\n#include \"parse/parse.h\"\n"
  writeFile $dir/parse/README.md "# parse\n\nMay include: `include/`, `util/`, `main/conn.h`, `codegen/`.\n"
  writeFile $dir/parse/parse.h "#include \"main/conn.h\"\n#include \"codegen/build.h\"\n"
  # codegen/ has no README yet: it takes the parser's rule.
  writeFile $dir/codegen/build.h "#include \"parse/parse.h\"\n#include \"util/mem.h\"\n"
  foreach {path text} $extra { writeFile $dir/$path $text }
}

proc check {name extra expected} {
  global checker tclsh failures
  set dir [file join [pwd] layers_test_tree]
  makeTree $dir $extra
  set rc [catch {exec $tclsh $checker $dir 2>@1} out]
  set ok [expr {$expected eq "" ? $rc == 0 : $rc != 0}]
  foreach want $expected {
    if {[string first $want $out] < 0} { set ok 0 }
  }
  if {!$ok} {
    puts "FAILED $name: expected [expr {$expected eq {} ? {a pass} : $expected}], got:\n$out"
    incr failures
  }
  file delete -force $dir
}

check clean {} {}
check downward-only {pager/pager.cpp "#include \"main/conn.h\"\n"} \
    {{pager/pager.cpp:1: pager may not include "main/conn.h"}}
check node-header-stays-low {main/conn.h "#include \"main/errors.h\"\n"} \
    {{main/conn.h:1: main/conn.h may not include "main/errors.h"}}
check private-header {main/main.cpp "#include \"pager/pager_int.h\"\n"} \
    {{main/main.cpp:1: includes "pager/pager_int.h", private to pager/}}
check partner-takes-rule {codegen/build.h "#include \"pager/pager.h\"\n"} \
    {{codegen/build.h:1: codegen may not include "pager/pager.h"}}
check cycle {util/README.md "May include: `include/`, `pager/`.\n"} \
    {{cycle: pager -> util -> pager}}
check public-header {include/kavrel3.h "#include \"util/mem.h\"\n"} \
    {{include/kavrel3.h:1: include may not include "util/mem.h"}}
check missing-rule {util/README.md "# util\n"} {{util/README.md: no "May include:" line}}

if {$failures} { exit 1 }
puts "check_layers: all cases pass"
