// Placeholder bodies while the printer is written.
#include "codegen/treeprint.h"

std::string kavrel3TreePrintExpr(const Expr *) { return {}; }
std::string kavrel3TreePrintExprList(const ExprList *) { return {}; }
std::string kavrel3TreePrintSrcList(const SrcList *) { return {}; }
std::string kavrel3TreePrintSelect(const Select *) { return {}; }
