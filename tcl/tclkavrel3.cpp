// Tcl package entry points (placeholder until the database command lands).
#include <tcl.h>

#include "kavrel3.h"

#define KAVREL_TCL_EXPORT extern "C" __attribute__((visibility("default")))

KAVREL_TCL_EXPORT int Kavrel3_Init(Tcl_Interp *interp) {
  if (!Tcl_InitStubs(interp, "8.4", 0)) return TCL_ERROR;
  Tcl_PkgProvide(interp, "kavrel3", KAVREL_VERSION);
  Tcl_PkgProvide(interp, "kavrel", KAVREL_VERSION);
  return TCL_OK;
}
KAVREL_TCL_EXPORT int Kavrel_Init(Tcl_Interp *interp) { return Kavrel3_Init(interp); }
