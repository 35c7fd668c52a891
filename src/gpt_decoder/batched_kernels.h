// Products of a layer weight with several input rows at once: the weight is
// read from memory once for all rows, and every row is summed in the same
// order whatever the number of rows beside it, so a row's result does not
// depend on its neighbours. Like the other step kernels they touch no LibTorch
// state, so OpenMP worker threads may run them.
#pragma once

#include <cstdint>
#include <functional>

#include "gpt_decoder/item_claims.h"
#include "gpt_decoder/step_kernels.h"

namespace kelm_gpt {

// `batch` input rows of `cols` floats one after the other, and the outputs:
// `batch` rows of the weight's `rows` floats, one after the other.
struct RowBatch {
  const float* in;
  float* out;
  int64_t batch;
};

// out[b][r] = bias[r] + weight row r . in[b], for r in `rows` and every b.
// Rows go in groups that stay in the cache while each input row passes.
void dense_rows_batch(const DenseRows& d, const RowBatch& x, ItemRange rows);

// A transposed weight is read in pieces of this many stored rows (inputs).
constexpr int64_t COLUMN_PIECE_ROWS = 64;

// Floats of working room dense_columns_batch needs for `d` and `batch` rows.
int64_t column_partials_size(const DenseRows& d, int64_t batch);

// Which code sums the pieces of a transposed product; all give the same
// bits. kAuto takes the fastest one this CPU runs; the others name one (for
// tests and measurements).
enum class ColumnKernel { kAuto, kPlain, kAvx512 };

constexpr ColumnKernel ALL_COLUMN_KERNELS[] = {ColumnKernel::kPlain, ColumnKernel::kAvx512};

// Whether this build and this CPU run the kernel (kAuto and kPlain always).
bool column_kernel_available(ColumnKernel kernel);

// The kernel kAuto stands for on this CPU.
ColumnKernel fastest_column_kernel();

// Threads claim the rows of a product this many at a time: whole shares of
// DENSE_SHARE_GROUP, few enough claims to cost nothing beside the rows.
constexpr int64_t CLAIMED_ROWS = 2 * DENSE_SHARE_GROUP;

// Called with each range of rows of a product once they are final.
using RowsDone = std::function<void(ItemRange)>;

// The two stages of a transposed product, each with its own claims.
struct ColumnClaims {
  ItemClaims items;  // pieces of stored rows times blocks of columns
  ItemClaims rows;   // output rows to add up
};

// The product for a transposed weight, done by all threads of the current
// OpenMP team together (each calls it, with a barrier inside):
// out[b][r] = bias[r] + sum over j of in[b][j] * stored row j at r, for
// every row r. The threads first claim the work items (pieces of stored rows
// times blocks of columns), each summing its stored rows into `partials`
// (shared, column_partials_size floats) for every input row, so that every
// thread streams contiguous weight memory; then they claim rows and add up
// their pieces, calling `done` (when set) with each finished range. The
// pieces are fixed and added in order, so a row's value depends neither on
// the threads nor on the batch. With AVX-512 each thread keeps several input
// rows' sums of several columns in registers over a piece, so that one load
// of weights serves several input rows. An unavailable `kernel` gives the
// plain one.
void dense_columns_batch(const DenseRows& d, const RowBatch& x, ColumnClaims& claims,
                         float* partials, const RowsDone& done = {},
                         ColumnKernel kernel = ColumnKernel::kAuto);

}  // namespace kelm_gpt
