# Interactive session: loads the package, opens "db" on the file in argv, and
# reads Tcl commands from the terminal until end of input.
package require kavrel3
set file [lindex $argv 0]
kavrel3 db $file
puts "kavrel3 [db version]: database object \"db\" is open on $file"
puts {Try: db eval {SELECT 1}   (end with Ctrl-D)}
set cmd ""
while 1 {
  puts -nonewline [expr {$cmd eq "" ? "% " : "> "}]
  flush stdout
  if {[gets stdin line] < 0} break
  append cmd $line \n
  if {![info complete $cmd]} continue
  if {[catch {uplevel #0 $cmd} result]} {
    puts stderr $result
  } elseif {$result ne ""} {
    puts $result
  }
  set cmd ""
}
catch {db close}
