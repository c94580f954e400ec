# Interactive session: loads the package, opens "db" on the file named first
# in argv (any further words are options of the open command, such as
# -readonly 1), and reads Tcl commands from the terminal until end of input.
package require kavrel3
set file [lindex $argv 0]
if {$file eq ""} {
  puts stderr "usage: shell.tcl FILENAME ?-vfs VFSNAME? ?-readonly BOOLEAN? ?-create BOOLEAN?"
  exit 2
}
if {[catch {kavrel3 db $file {*}[lrange $argv 1 end]} msg]} {
  puts stderr "cannot open $file: $msg"
  exit 1
}
puts "kavrel3 [db version]: database object \"db\" is open on $file"
puts {Try: db complete {SELECT 1;}   db changes   db timeout 500   (end with Ctrl-D)}
set cmd ""
while 1 {
  puts -nonewline [expr {$cmd eq "" ? "% " : "> "}]
  flush stdout
  if {[gets stdin line] < 0} break
  append cmd $line \n
  if {![info complete $cmd]} continue
  if {[catch {uplevel #0 $cmd} result]} {
    puts stderr "error: $result"
  } elseif {$result ne ""} {
    puts $result
  }
  set cmd ""
}
puts ""
catch {db close}
