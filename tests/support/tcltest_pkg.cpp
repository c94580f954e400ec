// A Tcl package for the tcltest suites only (built, never installed): the
// whole kavrel3 package plus commands in the namespace kavrel_test that reach
// what Tcl users cannot, so scripts can inject faults the way the C++ tests
// do. Loaded with `load $env(KAVREL_TESTPKG) Kavrel3test`; it provides the
// package "kavrel3" itself, so the engine behind the faults is the one the
// database commands use.
//
//   kavrel_test::malloc fail N ?REPEAT?   fail the allocation after N more
//                                         (REPEAT failures, default 1)
//   kavrel_test::malloc off               disarm; returns the failures seen
//   kavrel_test::malloc used              bytes the allocator holds
//   kavrel_test::vfs create NAME ?-default?
//   kavrel_test::vfs fail NAME OP NTH ?-persistent? ?-rc CODE?
//   kavrel_test::vfs hits NAME FAULT-ID   calls that fault failed so far
//   kavrel_test::vfs count NAME OP        calls of OP on every file
//   kavrel_test::vfs clear|crash|poweron|delete NAME
//   kavrel_test::limit DB NAME ?VALUE?    kavrel3_limit on DB's connection
//   kavrel_test::compiler mini|engine     put the test compiler in front
//   kavrel_test::compiler count           statements it compiled so far
#include <tcl.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "kavrel3.h"
#include "os/testvfs.h"
#include "tcl/tcldb.h"
#include "tests/support/mini_compiler.h"
#include "util/mem.h"

// Turns script commands into calls on the engine's fault injector, on TestVfs objects, on a
// connection's limits and on the test compiler. Kavrel3test_Init first runs this initializer of
// the main package, then registers one handler per command. A handler checks the word count, looks
// its option up in a fixed name list and acts on the index found, leaving an answer or an error
// message in the interpreter. The armed faults, the vfs table and the chosen compiler outlast a
// command, so a script has to undo what it sets.
extern "C" int Kavrel3_Init(Tcl_Interp *interp);

namespace {

using kavrel3test::TestVfs;
using kavrel3test::VfsOp;

// Owns the TestVfs objects by name. The table is built on first use and outlives each command, so
// a vfs stays until a script deletes it or the process ends.
std::map<std::string, std::unique_ptr<TestVfs>> &vfsTable() {
  static std::map<std::string, std::unique_ptr<TestVfs>> table;
  return table;
}

int usage(Tcl_Interp *interp, int keep, Tcl_Obj *const objv[], const char *zUsage) {
  Tcl_WrongNumArgs(interp, keep, objv, zUsage);
  return TCL_ERROR;
}

int MallocCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  // Positions in this list are the case numbers of the switch below, with "used" as its default.
  // Tcl_GetIndexFromObj also takes a unique abbreviation, so "u" works.
  static const char *const kOptions[] = {"fail", "off", "used", nullptr};
  int choice = 0;
  if (objc < 2) return usage(interp, 1, objv, "fail|off|used ?arg ...?");
  if (Tcl_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &choice) != TCL_OK) return TCL_ERROR;
  switch (choice) {
    case 0: {
      int delay = 0, repeat = 1;
      if (objc != 3 && objc != 4) return usage(interp, 2, objv, "N ?REPEAT?");
      if (Tcl_GetIntFromObj(interp, objv[2], &delay) != TCL_OK) return TCL_ERROR;
      if (objc == 4 && Tcl_GetIntFromObj(interp, objv[3], &repeat) != TCL_OK) return TCL_ERROR;
      kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, delay, repeat);
      return TCL_OK;
    }
    case 1: {
      // Read before the injector is set again, so the count belongs to the faults being switched
      // off; the delay of -1 then disarms it.
      const int failures = kavrel3FaultFailures(KAVREL_FAULTINJECTOR_MALLOC);
      kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
      Tcl_SetObjResult(interp, Tcl_NewIntObj(failures));
      return TCL_OK;
    }
    default:
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(kavrel3_memory_used()));
      return TCL_OK;
  }
}

// The position in kOps is cast straight to VfsOp, so the names must stand in the order of the
// enumerators: "close" is 0, "sync" is 4, "access" is 14. A new operation needs its name at the
// matching place.
int getOp(Tcl_Interp *interp, Tcl_Obj *obj, VfsOp *op) {
  static const char *const kOps[] = {"close",      "read",        "write",
                                     "truncate",   "sync",        "filesize",
                                     "lock",       "unlock",      "checkreservedlock",
                                     "filecontrol", "sectorsize", "devicecharacteristics",
                                     "open",       "delete",      "access",
                                     nullptr};
  int i = 0;
  if (Tcl_GetIndexFromObj(interp, obj, kOps, "operation", 0, &i) != TCL_OK) return TCL_ERROR;
  *op = static_cast<VfsOp>(i);
  return TCL_OK;
}

int VfsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  static const char *const kOptions[] = {"create", "fail", "hits",    "count",
                                         "clear",  "crash", "poweron", "delete", nullptr};
  // Must follow the order of kOptions, because choice is an index into that array.
  enum { Create, Fail, Hits, Count, Clear, Crash, PowerOn, Delete };
  int choice = 0;
  if (objc < 3) return usage(interp, 1, objv, "option NAME ?arg ...?");
  if (Tcl_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &choice) != TCL_OK) return TCL_ERROR;
  const std::string name = Tcl_GetString(objv[2]);
  auto &table = vfsTable();
  // Handled before the lookup because create needs a name that is still free, while the other
  // options need one already in the table.
  if (choice == Create) {
    if (table.count(name)) {
      Tcl_AppendResult(interp, "vfs \"", name.c_str(), "\" exists", static_cast<char *>(nullptr));
      return TCL_ERROR;
    }
    const bool makeDefault = objc > 3 && std::strcmp(Tcl_GetString(objv[3]), "-default") == 0;
    auto vfs = std::make_unique<TestVfs>(name.c_str());
    vfs->registerVfs(makeDefault);
    // Moving the pointer does not move the TestVfs, so its address is the same as when registerVfs
    // ran.
    table[name] = std::move(vfs);
    return TCL_OK;
  }
  auto it = table.find(name);
  if (it == table.end()) {
    Tcl_AppendResult(interp, "no test vfs \"", name.c_str(), "\"", static_cast<char *>(nullptr));
    return TCL_ERROR;
  }
  TestVfs *vfs = it->second.get();
  switch (choice) {
    case Fail: {
      VfsOp op;
      int nth = 1, rc = 0;
      bool persistent = false;
      if (objc < 5) return usage(interp, 2, objv, "NAME OP NTH ?-persistent? ?-rc CODE?");
      if (getOp(interp, objv[3], &op) != TCL_OK) return TCL_ERROR;
      if (Tcl_GetIntFromObj(interp, objv[4], &nth) != TCL_OK) return TCL_ERROR;
      // -rc takes the next word as its code, hence the ++i below; as the last word it has no code
      // and ends in the bad option branch. Without -rc the code passed on is 0.
      for (int i = 5; i < objc; i++) {
        const char *z = Tcl_GetString(objv[i]);
        if (std::strcmp(z, "-persistent") == 0) {
          persistent = true;
        } else if (std::strcmp(z, "-rc") == 0 && i + 1 < objc) {
          if (Tcl_GetIntFromObj(interp, objv[++i], &rc) != TCL_OK) return TCL_ERROR;
        } else {
          Tcl_AppendResult(interp, "bad option \"", z, "\"", static_cast<char *>(nullptr));
          return TCL_ERROR;
        }
      }
      // The result is the fault id that the hits option expects.
      Tcl_SetObjResult(interp, Tcl_NewIntObj(vfs->failNth(op, nth, persistent, rc)));
      return TCL_OK;
    }
    case Hits: {
      int id = 0;
      if (objc != 4 || Tcl_GetIntFromObj(interp, objv[3], &id) != TCL_OK) {
        return usage(interp, 2, objv, "NAME FAULT-ID");
      }
      Tcl_SetObjResult(interp, Tcl_NewIntObj(vfs->faultHits(id)));
      return TCL_OK;
    }
    case Count: {
      VfsOp op;
      if (objc != 4) return usage(interp, 2, objv, "NAME OP");
      if (getOp(interp, objv[3], &op) != TCL_OK) return TCL_ERROR;
      Tcl_SetObjResult(interp, Tcl_NewIntObj(vfs->count(nullptr, op)));
      return TCL_OK;
    }
    case Clear:
      vfs->clearFaults();
      return TCL_OK;
    case Crash:
      vfs->crash();
      return TCL_OK;
    case PowerOn:
      vfs->powerOn();
      return TCL_OK;
    default:
      // Erasing the entry destroys the TestVfs, so vfs must not be used after this, and the name
      // is free for create again.
      table.erase(it);
      return TCL_OK;
  }
}

int LimitCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  static const char *const kLimits[] = {"length",      "sql_length",          "column",
                                        "expr_depth",  "compound_select",     "vdbe_op",
                                        "function_arg", "attached",           "like_pattern_length",
                                        "variable_number", nullptr};
  if (objc != 3 && objc != 4) return usage(interp, 1, objv, "DB NAME ?VALUE?");
  Tcl_CmdInfo info;
  // DB must name a database command: its objClientData is read below as a TclDatabase, and a
  // command without a native object procedure has no such data.
  if (!Tcl_GetCommandInfo(interp, Tcl_GetString(objv[1]), &info) || !info.isNativeObjectProc) {
    Tcl_AppendResult(interp, "no database \"", Tcl_GetString(objv[1]), "\"", static_cast<char *>(nullptr));
    return TCL_ERROR;
  }
  // id goes to kavrel3_limit as it is, so kLimits must follow the numbering of the limit codes.
  // Without VALUE the call gets -1.
  int id = 0, value = -1;
  if (Tcl_GetIndexFromObj(interp, objv[2], kLimits, "limit", 0, &id) != TCL_OK) return TCL_ERROR;
  if (objc == 4 && Tcl_GetIntFromObj(interp, objv[3], &value) != TCL_OK) return TCL_ERROR;
  auto *pDb = static_cast<TclDatabase *>(info.objClientData);
  Tcl_SetObjResult(interp, Tcl_NewIntObj(kavrel3_limit(pDb->db, id, value)));
  return TCL_OK;
}

int CompilerCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  static const char *const kChoices[] = {"engine", "mini", "count", nullptr};
  int choice = 0;
  if (objc != 2) return usage(interp, 1, objv, "mini|engine|count");
  if (Tcl_GetIndexFromObj(interp, objv[1], kChoices, "compiler", 0, &choice) != TCL_OK) return TCL_ERROR;
  if (choice == 2) {
    Tcl_SetObjResult(interp, Tcl_NewIntObj(kavrelMiniCompilerCount()));
    return TCL_OK;
  }
  // The call takes no connection, so the choice is not tied to one database command and lasts
  // until it is changed; switching leaves the count alone.
  kavrelMiniCompilerInstall(choice == 1);
  return TCL_OK;
}

}  // namespace

// Tcl's load with the prefix Kavrel3test looks this symbol up by name, so it needs C linkage and
// default visibility. The main package is set up first; if that fails, none of the test commands
// is created.
extern "C" __attribute__((visibility("default"))) int Kavrel3test_Init(Tcl_Interp *interp) {
  if (Kavrel3_Init(interp) != TCL_OK) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "kavrel_test::malloc", MallocCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "kavrel_test::vfs", VfsCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "kavrel_test::limit", LimitCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "kavrel_test::compiler", CompilerCmd, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "kavrel3test", "1.0");
}
