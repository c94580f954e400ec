// What an SQL function implementation may do with its call context: set its
// result or an error, reach its user data and connection, keep aggregate
// state between steps, and keep auxiliary data on its arguments between
// calls.
#include <cassert>
#include <cstring>

#include "util/util.h"
#include "vdbe/vdbe_int.h"

namespace {

// Carries an SQL function's answer back through its call context: result setters write the
// context's result cell, error setters also put a code in isError, and the text and blob forms
// meet in this one helper, which adds an encoding. Aggregate state lives in a separate accumulator
// cell whose length field counts steps rather than bytes. Auxiliary data sits in a VdbeFunc record
// that grows on demand, with one slot per argument index; kavrel3VdbeDeleteAuxData later empties
// slots and runs their destructors.
void setResultStr(kavrel3_context *ctx, const void *z, int n, u8 enc, void (*xDel)(void *)) {
  kavrel3VdbeMemSetStr(&ctx->result, static_cast<const char *>(z), n, enc, xDel);
}

}  // namespace

void kavrel3_result_blob(kavrel3_context *ctx, const void *z, int n, void (*xDel)(void *)) {
  // A blob has no terminator to measure by, so the -1 length that the text setters can pass on is
  // not accepted here.
  assert(n >= 0);
  setResultStr(ctx, z, n, 0, xDel);
}

void kavrel3_result_double(kavrel3_context *ctx, double value) {
  kavrel3VdbeMemSetDouble(&ctx->result, value);
}

void kavrel3_result_error(kavrel3_context *ctx, const char *z, int n) {
  ctx->isError = KAVREL_ERROR;
  setResultStr(ctx, z, n, KAVREL_UTF8, KAVREL_TRANSIENT);
}

void kavrel3_result_error16(kavrel3_context *ctx, const void *z, int n) {
  ctx->isError = KAVREL_ERROR;
  setResultStr(ctx, z, n, KAVREL_UTF16NATIVE, KAVREL_TRANSIENT);
}

// Changes the code alone; whatever the result cell already holds stays there.
void kavrel3_result_error_code(kavrel3_context *ctx, int code) { ctx->isError = code; }

void kavrel3_result_error_toobig(kavrel3_context *ctx) {
  ctx->isError = KAVREL_TOOBIG;
  setResultStr(ctx, "string or blob too big", -1, KAVREL_UTF8, KAVREL_STATIC);
}

void kavrel3_result_error_nomem(kavrel3_context *ctx) {
  kavrel3VdbeMemSetNull(&ctx->result);
  ctx->isError = KAVREL_NOMEM;
  // The flag on the connection outlives this call: kavrel3VdbeHalt turns it into a KAVREL_NOMEM
  // result for the whole run.
  if (ctx->result.connection) ctx->result.connection->mallocFailed = 1;
}

void kavrel3_result_int(kavrel3_context *ctx, int value) {
  kavrel3VdbeMemSetInt64(&ctx->result, value);
}

void kavrel3_result_int64(kavrel3_context *ctx, kavrel3_int64 value) {
  kavrel3VdbeMemSetInt64(&ctx->result, value);
}

void kavrel3_result_null(kavrel3_context *ctx) { kavrel3VdbeMemSetNull(&ctx->result); }

void kavrel3_result_text(kavrel3_context *ctx, const char *z, int n, void (*xDel)(void *)) {
  setResultStr(ctx, z, n, KAVREL_UTF8, xDel);
}

void kavrel3_result_text16(kavrel3_context *ctx, const void *z, int n, void (*xDel)(void *)) {
  setResultStr(ctx, z, n, KAVREL_UTF16NATIVE, xDel);
}

void kavrel3_result_text16be(kavrel3_context *ctx, const void *z, int n, void (*xDel)(void *)) {
  setResultStr(ctx, z, n, KAVREL_UTF16BE, xDel);
}

void kavrel3_result_text16le(kavrel3_context *ctx, const void *z, int n, void (*xDel)(void *)) {
  setResultStr(ctx, z, n, KAVREL_UTF16LE, xDel);
}

void kavrel3_result_value(kavrel3_context *ctx, kavrel3_value *value) {
  kavrel3VdbeMemCopy(&ctx->result, value);
}

void kavrel3_result_zeroblob(kavrel3_context *ctx, int n) {
  kavrel3VdbeMemSetZeroBlob(&ctx->result, n);
}

void *kavrel3_user_data(kavrel3_context *ctx) {
  assert(ctx && ctx->func);
  return ctx->func->userData;
}

kavrel3 *kavrel3_context_db_handle(kavrel3_context *ctx) {
  assert(ctx);
  // The connection is read from the result cell, so that cell must be tied to one before the
  // function runs.
  return ctx->result.connection;
}

void *kavrel3_aggregate_context(kavrel3_context *ctx, int n) {
  Mem *accumulator = ctx->aggregate;
  // A scalar call has no accumulator to give.
  if (!accumulator) return nullptr;
  // The flag marks state that already exists. Later calls skip the block, ignore n and get the
  // same buffer back.
  if ((accumulator->flags & VAL_AGGREGATE) == 0) {
    // With n of 0 a caller can ask for existing state without creating it.
    if (n <= 0) return nullptr;
    // The step count kept in length must survive the growth.
    const int steps = accumulator->length;
    if (kavrel3VdbeMemGrow(accumulator, n, 0) != KAVREL_OK) {
      accumulator->length = steps;
      return nullptr;
    }
    accumulator->flags = VAL_AGGREGATE;
    accumulator->aggregateDef = ctx->func;
    accumulator->length = steps;
    // Zeroed once, so the first step can recognise fresh state.
    std::memset(accumulator->bytes, 0, static_cast<size_t>(n));
  }
  return accumulator->bytes;
}

int kavrel3_aggregate_count(kavrel3_context *ctx) {
  return ctx->aggregate ? ctx->aggregate->length : 0;
}

void *kavrel3_get_auxdata(kavrel3_context *ctx, int i) {
  VdbeFunc *vf = ctx->vdbeFunc;
  // An index out of range and a slot never filled both give null, so the caller needs just one
  // test before computing the data anew.
  if (!vf || i < 0 || i >= vf->auxCount) return nullptr;
  const VdbeFunc::AuxData *slots = vf->aux;
  return slots[i].data;
}

void kavrel3_set_auxdata(kavrel3_context *ctx, int i, void *data, void (*xDel)(void *)) {
  if (i < 0) {
    // Ownership of data passes in on entry, so when it cannot be stored it is destroyed here, as
    // it is after a failed allocation below.
    if (xDel) xDel(data);
    return;
  }
  VdbeFunc *vf = ctx->vdbeFunc;
  if (!vf || vf->auxCount <= i) {
    const int had = vf ? vf->auxCount : 0;
    auto *grown = static_cast<VdbeFunc *>(
        kavrel3DbRealloc(ctx->result.connection, vf, kavrel3VdbeFuncSize(i + 1)));
    if (!grown) {
      if (xDel) xDel(data);
      return;
    }
    vf = grown;
    ctx->vdbeFunc = vf;
    VdbeFunc::AuxData *slots = vf->aux;  // allocated with i + 1 slots
    // Only the new slots are cleared. With auxCount 1 and i = 3 the record grows to 4 slots, and
    // slots 1 to 3 are zeroed while slot 0 keeps its data.
    std::memset(static_cast<void *>(slots + had), 0,
                sizeof(VdbeFunc::AuxData) * static_cast<size_t>(i + 1 - had));
    vf->auxCount = i + 1;
    // freeP4 reads this definition to decide whether to free an ephemeral function along with the
    // record.
    vf->func = ctx->func;
  }
  VdbeFunc::AuxData *aux = vf->aux + i;
  // The slot's former data is released before being overwritten, since no other pointer to it is
  // kept here.
  if (aux->data && aux->destructor) aux->destructor(aux->data);
  aux->data = data;
  aux->destructor = xDel;
}
