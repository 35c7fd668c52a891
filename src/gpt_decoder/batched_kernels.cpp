// Built with -ffp-contract=off (see CMakeLists.txt): the vector paths of the
// transposed products must round every multiply and add as the plain path.
#include "gpt_decoder/batched_kernels.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "gpt_decoder/avx2_copy.h"
#include "matrix/range_check.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define KELM_HAS_X86_TILES 1
#define KELM_TARGET_AVX512 __attribute__((target("avx2,avx512f")))
#endif
// The tile code is inlined into each path's function and compiled for its
// instruction set there.
#define KELM_TILE_INLINE inline __attribute__((always_inline)) KELM_UNCHECKED_LOOP
// The loops over a tile's inputs and vectors are unrolled in full, so that
// its sums are registers rather than an array in memory.
#define KELM_UNROLL _Pragma("GCC unroll 16")

namespace kelm_gpt {

using kelm_matrix::check_floats;

namespace {

// Output rows per group of the row-major products: 16 float rows of 4096
// (256 KiB) or 16 packed ones stay in the cache while every input row passes.
constexpr int64_t ROWS_PER_GROUP = DENSE_SHARE_GROUP;
// Stored rows added up in one term of a transposed product's sums.
constexpr int64_t COLUMN_STEP = 4;
// Columns the plain path sums for all input rows before the next stretch: 64
// floats of each of the four stored rows stay in registers and the first
// cache level.
constexpr int64_t COLUMN_STRETCH = 64;
// Columns per work item: wide blocks for one or two rows, where the weight
// stream dominates, narrower ones for more rows on the AVX-512 path, where
// the arithmetic does and more items balance the threads. The plain path
// takes wide blocks for every batch: on an AVX2-only core (Zen 3) narrow ones
// left it reading 1 KiB runs of 64 stored rows, and four rows' batched
// float32 step took 1.6-1.7 x as long at 2 threads (227 against 134 ms) and
// 1.4 x at 7; blocks of 2048 gained nothing more. None changes any sum.
constexpr int64_t WIDE_COLUMN_BLOCK = 1024;
constexpr int64_t NARROW_COLUMN_BLOCK = 256;
constexpr int64_t WIDE_BLOCK_MAX_BATCH = 2;
// Rows added up at a time from the pieces.
constexpr int64_t REDUCE_BLOCK = 256;
// How far ahead along its stored rows a register tile asks for the weights it
// reads next: 128 columns (two tiles of the widest batches; farther measured
// no better for the wider tiles of one and two rows). The hardware
// prefetchers follow these runs of stored rows poorly: one and two input rows
// ran 1.15 x faster on one thread and 1.07 x on seven (no change from four
// rows on).
constexpr int64_t PREFETCH_AHEAD = 128;

int64_t column_pieces(const DenseRows& d) {
  return (d.cols + COLUMN_PIECE_ROWS - 1) / COLUMN_PIECE_ROWS;
}

// A vector of 16 floats (GCC's and clang's vector extension), compiled to
// the registers of the function it is used in.
typedef float Floats16 __attribute__((vector_size(64)));

// One work item of a transposed product: `depth` stored rows from the
// weight's row `first_row` on, `n` columns from the block's first, and for
// every input row b its sums of column c at sums[b * sums_stride + c].
struct PieceTask {
  const float* weight;  // stored row first_row at the block's first column
  int64_t stride;       // floats from one stored row to the next
  const float* in;      // input row 0 at its value first_row
  int64_t in_stride;    // floats from one input row to the next
  int64_t batch;
  int64_t depth;
  int64_t n;
  float* sums;
  int64_t sums_stride;
};

// Lanes of a vector type; a plain float is a vector of one lane.
template <class V>
constexpr int64_t lanes_of() {
  return static_cast<int64_t>(sizeof(V) / sizeof(float));
}

// The sums of INPUTS input rows from b0 on for VECTORS vectors of columns
// from c0 on, over all stored rows of the piece. The sums stay in registers
// for the whole piece and each load of weights serves every input row of the
// tile. Every sum adds the stored rows in the order of the plain loop: from
// zero, four rows at a time as ((a0 w0 + a1 w1) + a2 w2) + a3 w3, then the
// rows left over one by one. The file is compiled without contraction of a
// multiply and an add, so a vector lane rounds as a plain float does.
template <class V, int INPUTS, int VECTORS>
KELM_TILE_INLINE void tile_sums(const PieceTask& t, int64_t b0, int64_t c0) {
  constexpr int64_t LANES = lanes_of<V>();
  V acc[INPUTS][VECTORS];
KELM_UNROLL
  for (int i = 0; i < INPUTS; ++i) {
KELM_UNROLL
    for (int v = 0; v < VECTORS; ++v) acc[i][v] = V{};
  }
  const float* in = t.in + b0 * t.in_stride;
  const float* w = t.weight + c0;
  int64_t j = 0;
  // The first tile of input rows at these columns reads the weights from
  // memory; the others find them in the cache.
  const bool first_inputs = LANES > 1 && b0 == 0;
  for (; j + COLUMN_STEP <= t.depth; j += COLUMN_STEP) {
    const float* wj = w + j * t.stride;
    if (first_inputs) {
KELM_UNROLL
      for (int v = 0; v < VECTORS; ++v) {
KELM_UNROLL
        for (int k = 0; k < COLUMN_STEP; ++k) {
          __builtin_prefetch(wj + k * t.stride + PREFETCH_AHEAD + v * LANES);
        }
      }
    }
KELM_UNROLL
    for (int v = 0; v < VECTORS; ++v) {
      V w0, w1, w2, w3;
      std::memcpy(&w0, wj + v * LANES, sizeof(V));
      std::memcpy(&w1, wj + t.stride + v * LANES, sizeof(V));
      std::memcpy(&w2, wj + 2 * t.stride + v * LANES, sizeof(V));
      std::memcpy(&w3, wj + 3 * t.stride + v * LANES, sizeof(V));
KELM_UNROLL
      for (int i = 0; i < INPUTS; ++i) {
        const float* a = in + i * t.in_stride + j;
        acc[i][v] += a[0] * w0 + a[1] * w1 + a[2] * w2 + a[3] * w3;
      }
    }
  }
  for (; j < t.depth; ++j) {
KELM_UNROLL
    for (int v = 0; v < VECTORS; ++v) {
      V wv;
      std::memcpy(&wv, w + j * t.stride + v * LANES, sizeof(V));
KELM_UNROLL
      for (int i = 0; i < INPUTS; ++i) acc[i][v] += in[i * t.in_stride + j] * wv;
    }
  }
KELM_UNROLL
  for (int i = 0; i < INPUTS; ++i) {
KELM_UNROLL
    for (int v = 0; v < VECTORS; ++v) {
      std::memcpy(t.sums + (b0 + i) * t.sums_stride + c0 + v * LANES, &acc[i][v], sizeof(V));
    }
  }
}

// Tiles of INPUTS rows over the inputs from b0 on, then smaller ones for the rest.
template <class V, int INPUTS, int VECTORS>
KELM_TILE_INLINE void input_tiles(const PieceTask& t, int64_t b0, int64_t c0) {
  int64_t b = b0;
  for (; b + INPUTS <= t.batch; b += INPUTS) tile_sums<V, INPUTS, VECTORS>(t, b, c0);
  if constexpr (INPUTS > 1) {
    if (b < t.batch) input_tiles<V, INPUTS - 1, VECTORS>(t, b, c0);
  }
}

// The whole work item: tiles of VECTORS vectors of V across the columns
// (all input rows of a tile read its weights while they are in the first
// cache level), then single vectors and single columns for the rest.
template <class V, int INPUTS, int VECTORS>
KELM_TILE_INLINE void tiled_piece_sums(const PieceTask& t) {
  constexpr int64_t LANES = lanes_of<V>();
  int64_t c = 0;
  for (; c + VECTORS * LANES <= t.n; c += VECTORS * LANES) input_tiles<V, INPUTS, VECTORS>(t, 0, c);
  for (; c + LANES <= t.n; c += LANES) input_tiles<V, INPUTS, 1>(t, 0, c);
  for (; c < t.n; ++c) input_tiles<float, INPUTS, 1>(t, 0, c);
}

#ifdef KELM_HAS_X86_TILES
KELM_UNCHECKED_LOOP KELM_TARGET_AVX512
void avx512_piece_sums(const PieceTask& t) {
  // With one or two input rows a tile holds more columns in the registers the
  // rows leave free, so it reads longer runs of each stored row, which the
  // memory serves faster: one row's products took about 10 % less time at 1,
  // 2 and 7 threads, two rows' about 4 %.
  if (t.batch == 1) return tiled_piece_sums<Floats16, 1, 16>(t);
  if (t.batch == 2) return tiled_piece_sums<Floats16, 2, 8>(t);
  tiled_piece_sums<Floats16, 4, 4>(t);
}
#endif

// The same sums without register tiles: four stored rows at a time, each
// input row's sums of a stretch of columns kept in the first cache level.
// With 16 vector registers (AVX2) this measured faster than any tile.
KELM_WITH_AVX2_COPY KELM_UNCHECKED_LOOP
void plain_piece_sums(const PieceTask& t) {
  for (int64_t b = 0; b < t.batch; ++b) {
    std::fill(t.sums + b * t.sums_stride, t.sums + b * t.sums_stride + t.n, 0.0f);
  }
  int64_t j = 0;
  for (; j + COLUMN_STEP <= t.depth; j += COLUMN_STEP) {
    const float* w0 = t.weight + j * t.stride;
    const float* w1 = w0 + t.stride;
    const float* w2 = w1 + t.stride;
    const float* w3 = w2 + t.stride;
    for (int64_t c0 = 0; c0 < t.n; c0 += COLUMN_STRETCH) {
      const int64_t m = std::min(COLUMN_STRETCH, t.n - c0);
      for (int64_t b = 0; b < t.batch; ++b) {
        const float* in = t.in + b * t.in_stride + j;
        const float a0 = in[0], a1 = in[1], a2 = in[2], a3 = in[3];
        float* sums = t.sums + b * t.sums_stride + c0;
#pragma omp simd
        for (int64_t c = 0; c < m; ++c) {
          sums[c] += a0 * w0[c0 + c] + a1 * w1[c0 + c] + a2 * w2[c0 + c] + a3 * w3[c0 + c];
        }
      }
    }
  }
  for (; j < t.depth; ++j) {
    const float* wj = t.weight + j * t.stride;
    for (int64_t b = 0; b < t.batch; ++b) {
      const float a = t.in[b * t.in_stride + j];
      float* sums = t.sums + b * t.sums_stride;
#pragma omp simd
      for (int64_t c = 0; c < t.n; ++c) {
        sums[c] += a * wj[c];
      }
    }
  }
}

using PieceSumsPath = void (*)(const PieceTask&);

bool cpu_runs(ColumnKernel kernel) {
#ifdef KELM_HAS_X86_TILES
  if (kernel == ColumnKernel::kAvx512) return __builtin_cpu_supports("avx512f");
  return true;
#else
  return kernel != ColumnKernel::kAvx512;
#endif
}

PieceSumsPath piece_sums_path(ColumnKernel kernel) {
#ifdef KELM_HAS_X86_TILES
  if (kernel == ColumnKernel::kAvx512) return avx512_piece_sums;
#endif
  return plain_piece_sums;
}

PieceSumsPath chosen_path(ColumnKernel kernel) {
  static const PieceSumsPath fastest = piece_sums_path(fastest_column_kernel());
  return kernel == ColumnKernel::kAuto ? fastest
         : column_kernel_available(kernel) ? piece_sums_path(kernel)
                                            : plain_piece_sums;
}

int64_t column_block(int64_t batch, PieceSumsPath path) {
  const bool wide = batch <= WIDE_BLOCK_MAX_BATCH || path == plain_piece_sums;
  return wide ? WIDE_COLUMN_BLOCK : NARROW_COLUMN_BLOCK;
}

void piece_sums(const PieceTask& t, PieceSumsPath path) {
  if (t.depth > 0) check_floats(t.weight, (t.depth - 1) * t.stride + t.n);
  for (int64_t b = 0; b < t.batch; ++b) {
    check_floats(t.in + b * t.in_stride, t.depth);
    check_floats(t.sums + b * t.sums_stride, t.n);
  }
  path(t);
}

// out[r] = bias[r] + the pieces' sums of row r in piece order, for r in `rows`.
KELM_WITH_AVX2_COPY KELM_UNCHECKED_LOOP
void add_up_pieces_loop(const DenseRows& d, const float* partials, ItemRange rows, float* out) {
  const int64_t pieces = column_pieces(d);
  for (int64_t first = rows.begin; first < rows.end; first += REDUCE_BLOCK) {
    const int64_t n = std::min(REDUCE_BLOCK, rows.end - first);
    float sums[REDUCE_BLOCK];
    std::fill(sums, sums + n, 0.0f);
    for (int64_t p = 0; p < pieces; ++p) {
      const float* piece = partials + p * d.rows + first;
#pragma omp simd
      for (int64_t r = 0; r < n; ++r) {
        sums[r] += piece[r];
      }
    }
    for (int64_t r = 0; r < n; ++r) {
      out[first + r] = d.bias[first + r] + sums[r];
    }
  }
}

void add_up_pieces(const DenseRows& d, const float* partials, ItemRange rows, float* out) {
  const int64_t count = rows.end - rows.begin;
  if (count <= 0) return;
  check_floats(partials + rows.begin, (column_pieces(d) - 1) * d.rows + count);
  check_floats(d.bias + rows.begin, count);
  check_floats(out + rows.begin, count);
  add_up_pieces_loop(d, partials, rows, out);
}

}  // namespace

bool column_kernel_available(ColumnKernel kernel) { return cpu_runs(kernel); }

ColumnKernel fastest_column_kernel() {
  return cpu_runs(ColumnKernel::kAvx512) ? ColumnKernel::kAvx512 : ColumnKernel::kPlain;
}

void dense_rows_batch(const DenseRows& d, const RowBatch& x, ItemRange rows) {
  for (int64_t first = rows.begin; first < rows.end; first += ROWS_PER_GROUP) {
    const ItemRange group{first, std::min(first + ROWS_PER_GROUP, rows.end)};
    for (int64_t b = 0; b < x.batch; ++b) {
      dense_rows(d, x.in + b * d.cols, group, x.out + b * d.rows);
    }
  }
}

int64_t column_partials_size(const DenseRows& d, int64_t batch) {
  return batch * column_pieces(d) * d.rows;
}

void dense_columns_batch(const DenseRows& d, const RowBatch& x, ColumnClaims& claims,
                         float* partials, const RowsDone& done, ColumnKernel kernel) {
  const PieceSumsPath path = chosen_path(kernel);
  const int64_t pieces = column_pieces(d);
  const int64_t block = column_block(x.batch, path);
  const int64_t blocks = (d.rows + block - 1) / block;
  const int64_t row_partials = pieces * d.rows;
  const int threads = omp_get_num_threads();
  claims.items.take_all(pieces * blocks, 1, threads, [&](ItemRange items) {
    for (int64_t item = items.begin; item < items.end; ++item) {
      const int64_t piece = item % pieces;
      const int64_t first = item / pieces * block;
      const int64_t first_row = piece * COLUMN_PIECE_ROWS;
      const PieceTask task{d.weight + first_row * d.rows + first,
                           d.rows,
                           x.in + first_row,
                           d.cols,
                           x.batch,
                           std::min(COLUMN_PIECE_ROWS, d.cols - first_row),
                           std::min(block, d.rows - first),
                           partials + piece * d.rows + first,
                           row_partials};
      piece_sums(task, path);
    }
  });
#pragma omp barrier
  claims.rows.take_all(d.rows, CLAIMED_ROWS, threads, [&](ItemRange rows) {
    for (int64_t b = 0; b < x.batch; ++b) {
      add_up_pieces(d, partials + b * row_partials, rows, x.out + b * d.rows);
    }
    if (done) done(rows);
  });
}

}  // namespace kelm_gpt
