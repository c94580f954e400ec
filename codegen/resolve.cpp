// Name resolution: binds identifiers to the columns of the FROM lists in
// scope (innermost first), to result-column aliases, and checks calls
// against the function registry.
#include <cstring>

#include "codegen/expr.h"
#include "codegen/schema.h"
#include "main/registry.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

// Runs walkExprTree on the items in order and passes an abort (1) straight up, so one callback can
// end a walk from inside nested argument lists. A null list counts as empty and gives 0.
int walkExprList(ExprList *list, ExprWalkCallback callback, void *context) {
  if (!list) return 0;
  for (int i = 0; i < list->count; i++) {
    if (walkExprTree(list->items[i].expr, callback, context)) return 1;
  }
  return 0;
}

// Visits a node before its children, then right, args and left in that order. The callback steers
// the walk: 0 goes on into the children, 1 skips everything below this node, and 2 ends the whole
// walk, which is the only case that returns 1. A callback that frees or replaces a node's children
// must return 1 or 2, because the child pointers are read after it returns.
int walkExprTree(Expr *expr, ExprWalkCallback callback, void *context) {
  // The left spine is followed in a loop: a long AND or + chain is left-deep.
  while (expr) {
    int rc = callback(context, expr);
    if (rc == 2) return 1;
    if (rc == 1) return 0;
    if (walkExprTree(expr->right, callback, context)) return 1;
    if (walkExprList(expr->args, callback, context)) return 1;
    expr = expr->left;
  }
  return 0;
}

// Covers the expression clauses of each member of a compound by following prior. The FROM list is
// not walked.
int walkSelectExpr(Select *select, ExprWalkCallback callback, void *context) {
  for (; select; select = select->prior) {
    if (walkExprList(select->resultList, callback, context) || walkExprTree(select->where, callback, context) ||
        walkExprList(select->groupBy, callback, context) || walkExprTree(select->having, callback, context) ||
        walkExprList(select->orderBy, callback, context)) {
      return 1;
    }
  }
  return 0;
}

// Case-insensitive. lookupName asks this only after no real column matched, so a declared column
// called "oid" wins over the built-in meaning.
int kavrel3IsRowid(const char *name) {
  return kavrel3StrICmp(name, "_ROWID_") == 0 || kavrel3StrICmp(name, "ROWID") == 0 ||
         kavrel3StrICmp(name, "OID") == 0;
}

namespace {

// The name of the database whose schema holds table, or null.
const char *databaseNameOf(kavrel3 *db, Table *table) {
  // Schemas are matched by pointer identity, not by name.
  for (int i = 0; i < db->dbCount; i++) {
    if (db->dbs[i].schema == table->schema) return db->dbs[i].name;
  }
  return nullptr;
}

bool usingHas(IdList *list, const char *name) { return kavrel3IdListIndex(list, name) >= 0; }

// Turns expr into a copy of the aliased result expression, keeping its own
// explicit collation.
bool becomeAlias(Parse *parse, Expr *expr, Expr *original) {
  kavrel3 *db = parse->connection;
  // The copy is made before anything is freed, so on failure expr is still intact.
  Expr *copy = kavrel3ExprDup(db, original);
  if (!copy) return false;
  // Read before the node is overwritten: the struct assignment below replaces both flags and
  // collation with those of the copy.
  CollSeq *coll = (expr->flags & EP_EXPLICIT_COLLATE) ? expr->collation : nullptr;
  kavrel3ExprDelete(expr->left);
  kavrel3ExprDelete(expr->right);
  kavrel3ExprListDelete(expr->args);
  if (expr->text.owned) kavrel3_free(const_cast<unsigned char *>(expr->text.text));
  // The span stays the node's: a copied list item owns it.
  Token span = expr->span;
  *expr = *copy;
  expr->span = span;
  // Frees only the shell, since the assignment above handed the children and text of the copy to
  // expr.
  kavrel3_free(copy);
  if (coll) {
    expr->collation = coll;
    expr->flags |= EP_EXPLICIT_COLLATE;
  }
  return true;
}

// Relies on resolveFunction having already changed the op to EXPR_AGG_FUNCTION, so the aliased
// expression must have been resolved earlier. The step returns 2 to stop at the first hit.
bool hasAggregate(Expr *expr) {
  struct Finder {
    static int step(void *found, Expr *e) {
      if (e->op == EXPR_AGG_FUNCTION) {
        *static_cast<bool *>(found) = true;
        return 2;
      }
      return 0;
    }
  };
  bool found = false;
  walkExprTree(expr, Finder::step, &found);
  return found;
}

// Resolves one name (database and table may be null) into expr. Returns 0 or 1.
int lookupName(Parse *parse, const char *database, const char *table, const char *column, NameScope *scope,
               Expr *expr, bool doubleQuoted) {
  kavrel3 *db = parse->connection;
  int matches = 0;
  int tablesMatched = 0;
  SrcListItem *matchItem = nullptr;
  NameScope *top = scope;
  expr->cursor = -1;
  // Searches one scope at a time and stops at the first with a match, so an inner name hides an
  // outer one and ambiguity arises only within a single scope.
  for (; scope && matches == 0; scope = scope->outer) {
    SrcList *from = scope->from;
    if (from) {
      for (int i = 0; i < from->count; i++) {
        SrcListItem *item = &from->items[i];
        Table *tab = item->table;
        if (!tab) continue;
        if (table) {
          // An aliased item answers to its alias alone; its real table name no longer matches.
          if (item->alias) {
            if (kavrel3StrICmp(item->alias, table) != 0) continue;
          } else {
            if (kavrel3StrICmp(tab->name, table) != 0) continue;
            if (database) {
              const char *dbName = databaseNameOf(db, tab);
              if (!dbName || kavrel3StrICmp(dbName, database) != 0) continue;
            }
          }
        }
        // The first qualifying table is remembered even without a column match, because the rowid
        // case below needs its cursor. The count is not reset between scopes.
        if (tablesMatched++ == 0) {
          expr->cursor = item->cursor;
          matchItem = item;
        }
        for (int j = 0; j < tab->columnCount; j++) {
          Column *col = &tab->columns[j];
          if (kavrel3StrICmp(col->name, column) != 0) continue;
          matches++;
          matchItem = item;
          expr->cursor = item->cursor;
          // The column that stands for the rowid is stored as -1. With rowidColumn 0, a match on
          // column 0 gives -1 and a match on column 2 gives 2.
          expr->column = j == tab->rowidColumn ? -1 : j;
          expr->affinity = col->affinity;
          if (!(expr->flags & EP_EXPLICIT_COLLATE) && col->collationName) {
            expr->collation = kavrel3FindCollSeq(db, kavrel3VdbeEncoding(db), col->collationName, -1, 0);
          }
          // A join column is one column: the next item's copy is not counted.
          if (i + 1 < from->count) {
            SrcListItem *next = &from->items[i + 1];
            // After a match in item 0, i becomes 1 here and the loop steps on to 2, so item 1 is
            // not searched.
            if ((next->joinType & JOIN_NATURAL) || (next->usingList && usingHas(next->usingList, column))) i++;
          }
          break;
        }
      }
    }
    // A bare rowid name has no owner when several tables qualify, so it resolves only if exactly
    // one has been counted so far.
    if (matches == 0 && tablesMatched == 1 && kavrel3IsRowid(column)) {
      matches = 1;
      expr->column = -1;
      expr->affinity = AFFINITY_INTEGER;
    }
    // Aliases come after real columns and apply only to unqualified names.
    if (matches == 0 && !table && scope->resultList) {
      ExprList *results = scope->resultList;
      for (int j = 0; j < results->count; j++) {
        const char *as = results->items[j].name;
        if (!as || kavrel3StrICmp(as, column) != 0) continue;
        Expr *original = results->items[j].expr;
        if (!scope->allowAggregates && hasAggregate(original)) {
          kavrel3ErrorMsg(parse, "misuse of aliased aggregate %s", as);
          // Errors are charged to the scope the caller passed in, whose counter
          // kavrel3ExprResolveNames tests, not to the outer scope where the name was found.
          top->errorCount++;
          return 1;
        }
        if (!becomeAlias(parse, expr, original)) return 1;
        // Each scope from the innermost out to the one that matched counts the reference, so a
        // nonzero count also covers names found further out.
        for (NameScope *s = top; s; s = s->outer) {
          s->refCount++;
          if (s == scope) break;
        }
        return 0;
      }
    }
    // Leaves before the loop advances scope, because the counting loop at the end needs it to
    // point at the matching scope.
    if (matches) break;
  }
  // An unmatched double-quoted name keeps its TK_STRING op and so remains a string literal,
  // without an error.
  if (matches == 0 && !table && doubleQuoted) return 0;
  if (matches != 1) {
    const char *what = matches == 0 ? "no such column" : "ambiguous column name";
    if (database) {
      kavrel3ErrorMsg(parse, "%s: %s.%s.%s", what, database, table, column);
    } else if (table) {
      kavrel3ErrorMsg(parse, "%s: %s.%s", what, table, column);
    } else {
      kavrel3ErrorMsg(parse, "%s: %s", what, column);
    }
    top->errorCount++;
    return 1;
  }
  if (matchItem && expr->column >= 0) {
    // Bit 63 is shared by column 63 and all later ones: column 5 sets bit 5, column 70 sets bit
    // 63. The rowid (-1) sets none.
    matchItem->columnsUsed |= u64{1} << (expr->column < 63 ? expr->column : 63);
  }
  kavrel3ExprDelete(expr->left);
  kavrel3ExprDelete(expr->right);
  expr->left = expr->right = nullptr;
  expr->op = EXPR_COLUMN;
  // For an ephemeral table expr->table is not set here, so an EXPR_COLUMN node need not carry its
  // table.
  if (matchItem && matchItem->table && !matchItem->table->ephemeral) expr->table = matchItem->table;
  for (NameScope *s = top; s; s = s->outer) {
    s->refCount++;
    if (s == scope) break;
  }
  return 0;
}

// A dequoted, NUL-terminated copy of a node's identifier text.
char *nameOf(kavrel3 *db, const Expr *expr) { return kavrel3NameFromToken(db, &expr->text); }

void resolveFunction(NameScope *scope, Expr *expr, bool *skipChildren) {
  Parse *parse = scope->parse;
  kavrel3 *db = parse->connection;
  const char *name = reinterpret_cast<const char *>(expr->text.text);
  int length = static_cast<int>(expr->text.length);
  int argCount = expr->args ? expr->args->count : 0;
  u8 enc = kavrel3VdbeEncoding(db);
  FunctionDef *def = kavrel3FindFunction(db, name, length, argCount, enc, 0);
  bool exact = def != nullptr;
  // The second lookup, with count -1, only serves to tell a wrong argument count from an unknown
  // function.
  bool anyCount = exact || kavrel3FindFunction(db, name, length, -1, enc, 0) != nullptr;
  bool isAggregate = false;
  if (!exact) {
    if (anyCount) {
      kavrel3ErrorMsg(parse, "wrong number of arguments to function %.*s()", length, name);
    } else {
      kavrel3ErrorMsg(parse, "no such function: %.*s", length, name);
    }
    scope->errorCount++;
  } else if (!def->scalarFunc) {
    if (!scope->allowAggregates) {
      kavrel3ErrorMsg(parse, "misuse of aggregate function %.*s()", length, name);
      scope->errorCount++;
    } else {
      isAggregate = true;
      expr->op = EXPR_AGG_FUNCTION;
      scope->hasAggregates = 1;
    }
  }
  // Aggregates are disallowed while the arguments of one are resolved, so sum(count(x)) is
  // reported as misuse. Setting 1 again afterwards is correct because isAggregate implies it was
  // allowed.
  if (isAggregate) scope->allowAggregates = 0;
  if (expr->args) {
    for (int i = 0; i < expr->args->count && scope->errorCount == 0; i++) {
      kavrel3ExprResolveNames(scope, expr->args->items[i].expr);
    }
  }
  if (isAggregate) scope->allowAggregates = 1;
  *skipChildren = true;
}

int resolveStep(void *context, Expr *expr) {
  NameScope *scope = static_cast<NameScope *>(context);
  Parse *parse = scope->parse;
  kavrel3 *db = parse->connection;
  // A node is handled once; meeting it again skips its whole subtree.
  if (expr->flags & EP_RESOLVED) return 1;
  expr->flags |= EP_RESOLVED;
  switch (expr->op) {
    case TK_STRING: {
      // Only text that still starts with a double quote may be a name; other strings stay
      // literals.
      if (!expr->text.text || expr->text.length == 0 || expr->text.text[0] != '"') return 0;
      [[fallthrough]];
    }
    case TK_IDENT: {
      bool quoted = expr->op == TK_STRING;
      char *column = nameOf(db, expr);
      if (!column) return 2;
      lookupName(parse, nullptr, nullptr, column, scope, expr, quoted);
      kavrel3_free(column);
      return 1;
    }
    case TK_DOT: {
      Expr *right = expr->right;
      char *database = nullptr;
      char *table = nullptr;
      char *column = nullptr;
      // Parsed as table.column when the right side is a plain identifier, otherwise as
      // database.(table.column). The names are copies because lookupName deletes the child nodes
      // they came from.
      if (right && right->op == TK_IDENT) {
        table = nameOf(db, expr->left);
        column = nameOf(db, right);
      } else if (right) {
        database = nameOf(db, expr->left);
        table = nameOf(db, right->left);
        column = nameOf(db, right->right);
      }
      if (table && column) lookupName(parse, database, table, column, scope, expr, false);
      kavrel3_free(database);
      kavrel3_free(table);
      kavrel3_free(column);
      return 1;
    }
    case EXPR_FUNCTION:
    case EXPR_CONST_FUNCTION: {
      bool skip = false;
      resolveFunction(scope, expr, &skip);
      return skip ? 1 : 0;
    }
    case TK_SELECT:
    case TK_EXISTS:
    case TK_IN:
      // x IN (1,2) has no subselect and passes, while x IN (SELECT ...) is rejected. The subselect
      // itself is not entered by this walk.
      if (expr->subselect && scope->isCheck) {
        kavrel3ErrorMsg(parse, "subqueries prohibited in CHECK constraints");
        scope->errorCount++;
      }
      return 0;
    case TK_VARIABLE:
      if (scope->isCheck) {
        kavrel3ErrorMsg(parse, "parameters prohibited in CHECK constraints");
        scope->errorCount++;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

int kavrel3ExprResolveNames(NameScope *scope, Expr *expr) {
  if (!expr) return 0;
  Parse *parse = scope->parse;
  int limit = parse->connection->limits[KAVREL_LIMIT_EXPR_DEPTH];
  // The height is measured on top of the enclosing expressions: with limit 1000 and outerHeight
  // 990, height 10 passes and 11 fails.
  if (expr->height + parse->outerHeight > limit) {
    kavrel3ErrorMsg(parse, "Expression tree is too large (maximum depth %d)", limit);
    scope->errorCount++;
    return 1;
  }
  parse->outerHeight += expr->height;
  u8 savedHasAgg = scope->hasAggregates;
  // Cleared so that EP_HAS_AGG reflects this expression alone; if it has no aggregate, the earlier
  // value is put back, so the scope's flag accumulates over calls.
  scope->hasAggregates = 0;
  walkExprTree(expr, resolveStep, scope);
  parse->outerHeight -= expr->height;
  // errorCount belongs to the scope, so once it is nonzero, later expressions resolved in that
  // scope are marked as well.
  if (scope->errorCount > 0 || parse->connection->mallocFailed) expr->flags |= EP_HAS_ERROR;
  if (scope->hasAggregates) {
    expr->flags |= EP_HAS_AGG;
  } else {
    scope->hasAggregates = savedHasAgg;
  }
  return (expr->flags & EP_HAS_ERROR) ? 1 : 0;
}
