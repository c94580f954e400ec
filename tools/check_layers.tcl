# Holds the engine's include lines to the layering its folders' README.md files
# declare. Usage: tclsh check_layers.tcl SOURCE_DIR; exits non-zero and lists
# every offending include, rule or cycle.
#
# A README declares its folder's rule on one line:
#     May include: `include/`, `util/`, `os/`.
# and a header that forms a node of its own (a header lower than the rest of
# its folder) on a line of its own:
#     `main/conn.h` may include: `include/`, `util/`.
# `include/` stands for the public header, included as "kavrel3.h"; it has no
# README and includes no engine header at all. A folder
# always may include its own files, except where its own node-headers are
# concerned: such a header follows only its own line. Whatever the lines say,
# a `*_int.h` header is private to its folder.
#
# Test code (`*_test.cpp`, `*_testutil.*`, the test file systems, fuzz
# targets) builds fixtures from any layer and is not checked; nor are bench/,
# tests/ and tools/, which sit outside the engine.

set root [file normalize [lindex $argv 0]]
set failures {}
proc fail {msg} { lappend ::failures $msg }

# The parser and the code generator are one layer: each may include the
# other, they share one node in the cycle check, and a folder of the pair
# without a rule of its own takes its partner's.
set partner {parse codegen codegen parse}
proc layerOf {node} {
  if {$node in {parse codegen}} { return parse+codegen }
  return $node
}

proc isTestCode {path} {
  set tail [file tail $path]
  return [regexp {(_test\.cpp|_testutil\.(h|cpp))$|^fuzz_|^testvfs\.} $tail]
}

# ---- the rules, from the READMEs -------------------------------------------

set skip {bench tests tools}
set folders {}
foreach dir [lsort [glob -nocomplain -type d -directory $root *]] {
  set name [file tail $dir]
  if {$name in $skip || [string match build* $name] || [string match .* $name]} continue
  if {[llength [glob -nocomplain -directory $dir *.cpp *.h */*.cpp */*.h]] == 0} continue
  lappend folders $name
}

array set rule {}      ;# node -> allowed targets
array set fileNode {}  ;# "folder/name.h" -> 1 for headers that are nodes
proc parseItems {text} {
  set items {}
  foreach {- item} [regexp -all -inline {`([^`]+)`} $text] {
    lappend items [string trimright $item /]
  }
  return $items
}
foreach folder $folders {
  set readme [file join $root $folder README.md]
  if {![file exists $readme]} continue
  set f [open $readme]
  foreach line [split [read $f] \n] {
    if {[regexp {^May include:(.*)$} $line -> rest]} {
      set rule($folder) [parseItems $rest]
    } elseif {[regexp {^`([^`]+)` may include:(.*)$} $line -> node rest]} {
      set fileNode($node) 1
      set rule($node) [parseItems $rest]
    }
  }
  close $f
}
if {"include" in $folders} { set rule(include) {} }
foreach folder $folders {
  if {[info exists rule($folder)]} continue
  if {[dict exists $partner $folder] && [info exists rule([dict get $partner $folder])]} {
    set rule($folder) $rule([dict get $partner $folder])
  } else {
    fail "$folder/README.md: no \"May include:\" line"
  }
}

# ---- the include lines -------------------------------------------------------

# The node a header named in an include line belongs to.
proc targetOf {inc} {
  if {[info exists ::fileNode($inc)]} { return $inc }
  if {[string first / $inc] < 0} {
    return [expr {$inc eq "kavrel3.h" ? "include" : ""}]
  }
  return [lindex [split $inc /] 0]
}

proc sourcesOf {dir} {
  set out {}
  foreach p [glob -nocomplain -type f -directory $dir *.cpp *.h] { lappend out $p }
  foreach sub [glob -nocomplain -type d -directory $dir *] {
    if {[file tail $sub] eq "fuzz_corpus"} continue
    lappend out {*}[sourcesOf $sub]
  }
  return $out
}

foreach folder $folders {
  if {![info exists rule($folder)]} continue
  foreach path [lsort [sourcesOf [file join $root $folder]]] {
    if {[isTestCode $path]} continue
    set rel [string range $path [expr {[string length $root] + 1}] end]
    set self [expr {[info exists fileNode($rel)] ? $rel : $folder}]
    set f [open $path]
    set n 0
    foreach line [split [read $f] \n] {
      incr n
      if {![regexp {^\s*#\s*include\s*"([^"]+)"} $line -> inc]} continue
      set target [targetOf $inc]
      if {$target eq ""} continue  ;# a header beside the file, or generated
      set tfolder [lindex [split $target /] 0]
      if {[string match *_int.h $inc] && $tfolder ne $folder} {
        fail "$rel:$n: includes \"$inc\", private to $tfolder/"
        continue
      }
      if {$target eq $self} continue
      if {$tfolder eq $folder && $self eq $folder} continue
      if {[layerOf $target] eq [layerOf $self]} continue
      if {$target ni $rule($self)} {
        fail "$rel:$n: $self may not include \"$inc\""
      }
    }
    close $f
  }
}

# ---- no cycle among the declared rules ----------------------------------------

array set edges {}
foreach node [array names rule] {
  foreach target $rule($node) {
    set a [layerOf $node]
    set b [layerOf $target]
    if {$a ne $b} { lappend edges($a) $b }
  }
}
# A folder reaches its own node-headers; they must not reach back.
foreach node [array names fileNode] {
  lappend edges([layerOf [lindex [split $node /] 0]]) $node
}
array set state {}
proc visit {node path} {
  if {[info exists ::state($node)]} {
    if {$::state($node) eq "open"} {
      set from [lsearch -exact $path $node]
      fail "cycle: [join [concat [lrange $path $from end] [list $node]] { -> }]"
    }
    return
  }
  set ::state($node) open
  if {[info exists ::edges($node)]} {
    foreach next [lsort -unique $::edges($node)] { visit $next [concat $path [list $node]] }
  }
  set ::state($node) done
}
foreach node [lsort [array names edges]] { visit $node {} }

if {[llength $failures]} {
  puts stderr "layering check failed:"
  foreach msg $failures { puts stderr "  $msg" }
  exit 1
}
puts "layering holds: [llength $folders] folders checked"
