// Values of literal trees, for column default values: the code generator
// reads the tree, the value layer only sees the finished cell.
#include "codegen/parse_context.h"
#include "util/util.h"
#include "vdbe/value.h"

namespace {

// Applies the affinity and hands v out. Converting to another encoding can
// fail; the cell is then no value at all, not a half-converted one.
int finishValue(kavrel3 *db, kavrel3_value *v, u8 affinity, u8 encoding, kavrel3_value **out) {
  kavrel3ValueApplyAffinity(v, static_cast<char>(affinity), encoding);
  if (db && db->mallocFailed) {
    kavrel3ValueFree(v);
    return KAVREL_NOMEM;
  }
  // The public accessors read the stored type, not the flags.
  storeTypeInfo(v);
  *out = v;
  return KAVREL_OK;
}

}  // namespace

int kavrel3ValueFromExpr(kavrel3 *db, Expr *expr, u8 encoding, u8 affinity, kavrel3_value **out) {
  *out = nullptr;
  if (!expr) return KAVREL_OK;
  const char *text = reinterpret_cast<const char *>(expr->text.text);
  const int length = static_cast<int>(expr->text.length);
  kavrel3_value *v = nullptr;
  switch (expr->op) {
    case TK_STRING:
    case TK_INTEGER:
    case TK_FLOAT: {
      char *z = kavrel3DbStrNDup(db, text, length);
      if (!z || !(v = kavrel3ValueNew(db))) {
        kavrel3_free(z);
        break;
      }
      kavrel3Dequote(z);
      if (kavrel3VdbeMemSetStr(v, z, -1, KAVREL_UTF8, kavrel3_free) != KAVREL_OK) {
        if (db) db->mallocFailed = 1;
        break;
      }
      if (expr->op != TK_STRING && affinity == 'b') affinity = 'c';
      return finishValue(db, v, affinity, encoding, out);
    }
    case TK_BLOB: {
      // x'...': the hex digits lie between the quotes.
      const int digits = length >= 3 ? length - 3 : 0;
      void *blob = kavrel3HexToBlob(db, text ? text + 2 : "", digits);
      if (!blob || !(v = kavrel3ValueNew(db))) {
        kavrel3_free(blob);
        break;
      }
      if (kavrel3VdbeMemSetStr(v, static_cast<const char *>(blob), digits / 2, 0, kavrel3_free) != KAVREL_OK) {
        if (db) db->mallocFailed = 1;
        break;
      }
      storeTypeInfo(v);
      *out = v;
      return KAVREL_OK;
    }
    case TK_NEGATE: {
      // The operand is read as a number and negated before the requested
      // affinity applies: with text affinity the other order would keep the
      // operand's text and lose the sign.
      int rc = kavrel3ValueFromExpr(db, expr->left, encoding, 'c', &v);
      if (rc != KAVREL_OK || !v) return rc;
      // Unsigned arithmetic: negating the smallest integer wraps instead of
      // being undefined.
      if (v->flags & VAL_INT) v->intValue = static_cast<i64>(0 - static_cast<u64>(v->intValue));
      if (v->flags & VAL_REAL) v->realValue = -v->realValue;
      return finishValue(db, v, affinity, encoding, out);
    }
    default:
      return KAVREL_OK;
  }
  kavrel3ValueFree(v);
  return KAVREL_NOMEM;
}
