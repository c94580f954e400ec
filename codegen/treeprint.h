// Renders parse trees as compact text for tests (see codegen/README.md for
// the form), so that a test can check how the grammar grouped an expression.
#ifndef KAVREL_CODEGEN_TREEPRINT_H
#define KAVREL_CODEGEN_TREEPRINT_H

#include <string>

#include "codegen/tree.h"

std::string kavrel3TreePrintExpr(const Expr *expr);
std::string kavrel3TreePrintExprList(const ExprList *list);
std::string kavrel3TreePrintSrcList(const SrcList *list);
std::string kavrel3TreePrintSelect(const Select *select);

#endif
