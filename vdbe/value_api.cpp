// The public kavrel3_value_* accessors that SQL functions and the column
// calls use on values. Each is a thin shell over the value-cell conversions;
// a null value reads as NULL.
#include "util/util.h"
#include "vdbe/value.h"

const void *kavrel3_value_blob(kavrel3_value *v) {
  if (!v) return nullptr;
  if (v->flags & (VAL_BLOB | VAL_TEXT)) {
    if (kavrel3VdbeMemExpandBlob(v) != KAVREL_OK) return nullptr;
    // From now on the bytes are a blob, whatever they were.
    v->flags = static_cast<u16>((v->flags & ~VAL_TEXT) | VAL_BLOB);
    return v->bytes;
  }
  return kavrel3_value_text(v);
}

int kavrel3_value_bytes(kavrel3_value *v) { return kavrel3ValueBytes(v, KAVREL_UTF8); }

int kavrel3_value_bytes16(kavrel3_value *v) { return kavrel3ValueBytes(v, KAVREL_UTF16NATIVE); }

double kavrel3_value_double(kavrel3_value *v) { return v ? kavrel3VdbeRealValue(v) : 0.0; }

int kavrel3_value_int(kavrel3_value *v) { return v ? static_cast<int>(kavrel3VdbeIntValue(v)) : 0; }

kavrel3_int64 kavrel3_value_int64(kavrel3_value *v) { return v ? kavrel3VdbeIntValue(v) : 0; }

const unsigned char *kavrel3_value_text(kavrel3_value *v) {
  return static_cast<const unsigned char *>(kavrel3ValueText(v, KAVREL_UTF8));
}

const void *kavrel3_value_text16(kavrel3_value *v) { return kavrel3ValueText(v, KAVREL_UTF16NATIVE); }

const void *kavrel3_value_text16le(kavrel3_value *v) { return kavrel3ValueText(v, KAVREL_UTF16LE); }

const void *kavrel3_value_text16be(kavrel3_value *v) { return kavrel3ValueText(v, KAVREL_UTF16BE); }

int kavrel3_value_type(kavrel3_value *v) { return v ? v->type : KAVREL_NULL; }

int kavrel3_value_numeric_type(kavrel3_value *v) {
  if (!v) return KAVREL_NULL;
  kavrel3VdbeApplyNumericAffinity(v);
  storeTypeInfo(v);
  return v->type;
}
