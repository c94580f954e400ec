# Prints Tcl's package path, one folder a line; the build reads it to choose
# where `cmake --install` puts the package.
foreach dir $tcl_pkgPath { puts $dir }
