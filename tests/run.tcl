# Runs one tcltest script and exits non-zero when any case failed: tcltest on
# its own reports failures but exits 0.
package require tcltest 2
set script [lindex $argv 0]
set ::tcltest::testSingleFile true
::tcltest::configure -verbose {error} -singleproc 1
set failed 0
proc ::tcltest::cleanupTestsHook {} {
  variable numTests
  set ::failed $numTests(Failed)
}
if {[catch {source $script} msg]} {
  puts stderr "error sourcing $script: $msg\n$::errorInfo"
  exit 2
}
exit [expr {$::failed > 0 ? 1 : 0}]
