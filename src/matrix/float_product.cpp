#include "matrix/float_product.h"

#include <algorithm>
#include <cstring>

#include "matrix/prefetch.h"
#include "matrix/range_check.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELM_HAS_X86_FLOAT_TILES 1
#endif

namespace kelm_matrix {

namespace {

// Terms of the inner dimension per copied piece of the weight: a piece of
// 256 x 32 floats (32 KiB) stays in the first cache level while every row
// block passes over it.
constexpr int64_t PIECE_DEPTH = MAX_PIECE_DEPTH;
// Widest tile of any kernel, in columns.
constexpr int MAX_TILE_COLS = 32;
// Most rows per row block: a block of the input (rows x PIECE_DEPTH, 256 KiB)
// stays in the second cache level while the piece is read. Products with
// more rows are cut into blocks of about equal size.
constexpr int64_t MAX_BLOCK_ROWS = 256;
// Fewest work items a product is cut into where its rows allow, so that a
// team's threads get even shares of a small product. Every output sums its
// terms in the same order whatever block it falls in.
constexpr int64_t MIN_ITEMS = 32;

// One tile: c[r][j] += sum over p < depth of a[r * lda + p] * b[p * cols + j]
// for r < rows and j < cols, where b is a copied piece (the tile's full width
// per term, zero past `cols`).
struct TileArgs {
  const float* a;
  int64_t lda;
  const float* b;
  int64_t depth;
  float* c;
  int64_t ldc;
  int cols;
};

using TileFunction = void (*)(int rows, const TileArgs& t);

struct TileShape {
  int rows;
  int cols;
  TileFunction run;
};

// count floats from `from` to `to`, and `count` zeros to `to`: plain loops,
// which the loops below may call uninstrumented (std::copy becomes a call of
// memmove, which the sanitizer's runtime does byte by byte).
KELM_UNCHECKED_LOOP inline void copy_floats(const float* from, int64_t count, float* to) {
  for (int64_t i = 0; i < count; ++i) to[i] = from[i];
}
KELM_UNCHECKED_LOOP inline void zero_floats(int64_t count, float* to) {
  for (int64_t i = 0; i < count; ++i) to[i] = 0.0f;
}

// The same for a row of a piece or of an item's outputs. The compiler makes
// calls of memmove and memset of the loops above, one for every such row,
// which took a fifth of the float products' time in a server with eight
// streams; a row as wide as a tile (of the widest or of the narrower ones) is
// a copy of constant size, which it does in registers instead.
constexpr int NARROW_TILE_COLS = MAX_TILE_COLS / 2;
KELM_UNCHECKED_LOOP inline void copy_row(const float* from, int64_t count, float* to) {
  if (count == MAX_TILE_COLS) {
    std::memcpy(to, from, MAX_TILE_COLS * sizeof(float));
  } else if (count == NARROW_TILE_COLS) {
    std::memcpy(to, from, NARROW_TILE_COLS * sizeof(float));
  } else {
    copy_floats(from, count, to);
  }
}
KELM_UNCHECKED_LOOP inline void zero_row(int64_t count, float* to) {
  if (count == MAX_TILE_COLS) {
    std::memset(to, 0, MAX_TILE_COLS * sizeof(float));
  } else if (count == NARROW_TILE_COLS) {
    std::memset(to, 0, NARROW_TILE_COLS * sizeof(float));
  } else {
    zero_floats(count, to);
  }
}

// Calls tile<R> for R = rows (1 .. MAX): a tile's row count is a template
// argument, so that its sums stay in registers.
// (Each loop over a tile's rows is unrolled for the same reason.)
template <int MAX, template <int> class Tile>
KELM_UNCHECKED_LOOP void tile_of_rows(int rows, const TileArgs& t) {
  if constexpr (MAX > 1) {
    if (rows < MAX) return tile_of_rows<MAX - 1, Tile>(rows, t);
  }
  Tile<MAX>::run(t);
}

constexpr int PLAIN_ROWS = 4;
constexpr int PLAIN_COLS = NARROW_TILE_COLS;

template <int R>
struct PlainTile {
  KELM_UNCHECKED_LOOP static void run(const TileArgs& t) {
    float sums[R][PLAIN_COLS] = {};
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) copy_floats(t.c + r * t.ldc, t.cols, sums[r]);
    for (int64_t p = 0; p < t.depth; ++p) {
      const float* b = t.b + p * PLAIN_COLS;
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const float a = t.a[r * t.lda + p];
        for (int j = 0; j < PLAIN_COLS; ++j) sums[r][j] += a * b[j];
      }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) copy_floats(sums[r], t.cols, t.c + r * t.ldc);
  }
};

#ifdef KELM_HAS_X86_FLOAT_TILES

#define KELM_AVX2_FMA __attribute__((target("avx2,fma")))
#define KELM_AVX512 __attribute__((target("avx512f,fma")))

// 6 x 16: twelve sums of eight lanes, two weight vectors and a broadcast
// input value fill 15 of the 16 registers.
constexpr int AVX2_ROWS = 6;
constexpr int AVX2_COLS = NARROW_TILE_COLS;
constexpr int AVX2_LANES = 8;

// Lanes of a vector at or past `valid` are masked off.
KELM_AVX2_FMA __m256i avx2_mask(int valid) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

template <int R>
struct Avx2Tile {
  KELM_AVX2_FMA KELM_UNCHECKED_LOOP static void run(const TileArgs& t) {
    const __m256i low_mask = avx2_mask(t.cols);
    const __m256i high_mask = avx2_mask(t.cols - AVX2_LANES);
    __m256 low[R], high[R];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      low[r] = _mm256_maskload_ps(t.c + r * t.ldc, low_mask);
      high[r] = _mm256_maskload_ps(t.c + r * t.ldc + AVX2_LANES, high_mask);
    }
    // Each row's own pointer, and four terms per pass of the loop: with the
    // rows' addresses worked out from the term and the row stride, one term
    // per pass, the loop issued about 30 operations per term for its 12
    // multiply-adds (one Zen 3 core: 59 x 1024 x 512 39 against 47 GFLOP/s,
    // 256 x 768 x 256 43 against 52).
    const float* a[R];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) a[r] = t.a + r * t.lda;
    const float* b = t.b;
    #pragma GCC unroll 4
    for (int64_t p = 0; p < t.depth; ++p, b += AVX2_COLS) {
      const __m256 b0 = _mm256_loadu_ps(b);
      const __m256 b1 = _mm256_loadu_ps(b + AVX2_LANES);
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m256 ar = _mm256_broadcast_ss(a[r] + p);
        low[r] = _mm256_fmadd_ps(ar, b0, low[r]);
        high[r] = _mm256_fmadd_ps(ar, b1, high[r]);
      }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      _mm256_maskstore_ps(t.c + r * t.ldc, low_mask, low[r]);
      _mm256_maskstore_ps(t.c + r * t.ldc + AVX2_LANES, high_mask, high[r]);
    }
  }
};

// 8 x 32: sixteen sums of sixteen lanes, two weight vectors and a broadcast.
constexpr int AVX512_ROWS = 8;
constexpr int AVX512_COLS = 32;
constexpr int AVX512_LANES = 16;

__mmask16 avx512_mask(int valid) {
  if (valid <= 0) return 0;
  return valid >= AVX512_LANES ? static_cast<__mmask16>(0xFFFF)
                               : static_cast<__mmask16>((1u << valid) - 1);
}

template <int R>
struct Avx512Tile {
  KELM_AVX512 KELM_UNCHECKED_LOOP static void run(const TileArgs& t) {
    const __mmask16 low_mask = avx512_mask(t.cols);
    const __mmask16 high_mask = avx512_mask(t.cols - AVX512_LANES);
    __m512 low[R], high[R];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      low[r] = _mm512_maskz_loadu_ps(low_mask, t.c + r * t.ldc);
      high[r] = _mm512_maskz_loadu_ps(high_mask, t.c + r * t.ldc + AVX512_LANES);
    }
    for (int64_t p = 0; p < t.depth; ++p) {
      const __m512 b0 = _mm512_loadu_ps(t.b + p * AVX512_COLS);
      const __m512 b1 = _mm512_loadu_ps(t.b + p * AVX512_COLS + AVX512_LANES);
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512 a = _mm512_set1_ps(t.a[r * t.lda + p]);
        low[r] = _mm512_fmadd_ps(a, b0, low[r]);
        high[r] = _mm512_fmadd_ps(a, b1, high[r]);
      }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      _mm512_mask_storeu_ps(t.c + r * t.ldc, low_mask, low[r]);
      _mm512_mask_storeu_ps(t.c + r * t.ldc + AVX512_LANES, high_mask, high[r]);
    }
  }
};

bool cpu_runs(FloatKernel kernel) {
  switch (kernel) {
    case FloatKernel::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case FloatKernel::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
    default:
      return true;
  }
}

#else

bool cpu_runs(FloatKernel kernel) {
  return kernel == FloatKernel::kPlain || kernel == FloatKernel::kAuto;
}

#endif  // KELM_HAS_X86_FLOAT_TILES

FloatKernel auto_kernel() {
  static const FloatKernel chosen = [] {
    for (const FloatKernel k : {FloatKernel::kAvx512, FloatKernel::kAvx2}) {
      if (cpu_runs(k)) return k;
    }
    return FloatKernel::kPlain;
  }();
  return chosen;
}

TileShape tile_shape(FloatKernel kernel) {
  const FloatKernel chosen = kernel == FloatKernel::kAuto ? auto_kernel() : kernel;
  switch (cpu_runs(chosen) ? chosen : FloatKernel::kPlain) {
#ifdef KELM_HAS_X86_FLOAT_TILES
    case FloatKernel::kAvx2:
      return {AVX2_ROWS, AVX2_COLS, tile_of_rows<AVX2_ROWS, Avx2Tile>};
    case FloatKernel::kAvx512:
      return {AVX512_ROWS, AVX512_COLS, tile_of_rows<AVX512_ROWS, Avx512Tile>};
#endif
    default:
      return {PLAIN_ROWS, PLAIN_COLS, tile_of_rows<PLAIN_ROWS, PlainTile>};
  }
}

// Where a work item falls: batch item, first row, rows, first column.
struct WorkItem {
  int64_t batch;
  int64_t first_row;
  int64_t rows;
  int64_t first_col;
  int cols;
};

struct ItemGrid {
  int64_t row_block;
  int64_t row_blocks;
  int64_t col_pieces;
};

ItemGrid item_grid(const FloatProduct& p, const TileShape& shape) {
  const int64_t col_pieces = (p.cols + shape.cols - 1) / shape.cols;
  // Rows are cut further where the product would have too few items to share.
  const int64_t blocks_to_share = (MIN_ITEMS + p.batch * col_pieces - 1) / (p.batch * col_pieces);
  const int64_t most_blocks = std::max<int64_t>(1, (p.rows + shape.rows - 1) / shape.rows);
  const int64_t blocks = std::min(
      most_blocks, std::max((p.rows + MAX_BLOCK_ROWS - 1) / MAX_BLOCK_ROWS, blocks_to_share));
  const int64_t tiles = ((p.rows + blocks - 1) / blocks + shape.rows - 1) / shape.rows;
  const int64_t row_block = std::max<int64_t>(1, tiles * shape.rows);
  return {row_block, (p.rows + row_block - 1) / row_block, col_pieces};
}

WorkItem work_item(const FloatProduct& p, const TileShape& shape, const ItemGrid& grid, int64_t item) {
  const int64_t per_batch = grid.row_blocks * grid.col_pieces;
  const int64_t in_batch = item % per_batch;
  const int64_t first_row = in_batch / grid.col_pieces * grid.row_block;
  const int64_t first_col = in_batch % grid.col_pieces * shape.cols;
  return {item / per_batch, first_row, std::min(grid.row_block, p.rows - first_row), first_col,
          static_cast<int>(std::min<int64_t>(shape.cols, p.cols - first_col))};
}

// Weight rows ahead of the one being copied that the copy of an [inner, cols]
// weight's piece asks the cache for, to keep more rows in flight (a 60-row
// pass over the decoder's layers: 9 % less time at 1 thread, 8 % at 2, 5 % at 7).
constexpr int64_t PREFETCH_ROWS_AHEAD = 32;

// Terms and columns of a block the transposing copy moves in registers.
constexpr int TRANSPOSE_BLOCK = 8;

#ifdef KELM_HAS_X86_FLOAT_TILES
bool cpu_transposes_blocks() {
  static const bool supported = __builtin_cpu_supports("avx");
  return supported;
}

// to[k * width + j] = from[j][first + k] for j, k < 8: the 8 x 8 transpose of
// unpacks, shuffles and lane swaps.
__attribute__((target("avx"))) KELM_UNCHECKED_LOOP void transpose_block(const float* const* from, int64_t first,
                                                                      float* to, int64_t width) {
  __m256 r[TRANSPOSE_BLOCK];
  for (int j = 0; j < TRANSPOSE_BLOCK; ++j) r[j] = _mm256_loadu_ps(from[j] + first);
  __m256 pairs[TRANSPOSE_BLOCK];
  for (int j = 0; j < TRANSPOSE_BLOCK; j += 2) {
    pairs[j] = _mm256_unpacklo_ps(r[j], r[j + 1]);
    pairs[j + 1] = _mm256_unpackhi_ps(r[j], r[j + 1]);
  }
  __m256 quads[TRANSPOSE_BLOCK];
  for (int j = 0; j < TRANSPOSE_BLOCK; j += 4) {
    quads[j] = _mm256_shuffle_ps(pairs[j], pairs[j + 2], 0x44);
    quads[j + 1] = _mm256_shuffle_ps(pairs[j], pairs[j + 2], 0xEE);
    quads[j + 2] = _mm256_shuffle_ps(pairs[j + 1], pairs[j + 3], 0x44);
    quads[j + 3] = _mm256_shuffle_ps(pairs[j + 1], pairs[j + 3], 0xEE);
  }
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_ps(to + k * width, _mm256_permute2f128_ps(quads[k], quads[k + 4], 0x20));
    _mm256_storeu_ps(to + (k + 4) * width, _mm256_permute2f128_ps(quads[k], quads[k + 4], 0x31));
  }
}
#else
bool cpu_transposes_blocks() { return false; }
void transpose_block(const float* const*, int64_t, float*, int64_t) {}
#endif

// piece[q * width + j] = from[j][q] for q < depth and j < cols, zero for j
// from cols to width: the columns' terms are read side by side, so that the
// piece is written in order, in blocks of 8 terms of 8 columns transposed in
// registers where the CPU has AVX and the rest one term at a time.
KELM_UNCHECKED_LOOP void transpose_into_piece(const float* const* from, int64_t depth, int cols,
                                              int width, float* piece) {
  const int64_t blocked_terms = cpu_transposes_blocks() ? depth / TRANSPOSE_BLOCK * TRANSPOSE_BLOCK : 0;
  const int blocked_cols = blocked_terms > 0 ? cols / TRANSPOSE_BLOCK * TRANSPOSE_BLOCK : 0;
  for (int j = 0; j < blocked_cols; j += TRANSPOSE_BLOCK) {
    for (int64_t q = 0; q < blocked_terms; q += TRANSPOSE_BLOCK) {
      transpose_block(from + j, q, piece + q * width + j, width);
    }
  }
  for (int64_t q = 0; q < depth; ++q) {
    float* to = piece + q * width;
    for (int j = q < blocked_terms ? blocked_cols : 0; j < cols; ++j) to[j] = from[j][q];
    zero_floats(width - cols, to + cols);
  }
}

// piece[q * width + j] = W(first_term + q, first_col + j) for q < depth and
// j < cols, zero for j from cols to width.
KELM_UNCHECKED_LOOP void copy_piece(const float* weight, const FloatProduct& p, int64_t first_term,
                                    int64_t depth, int64_t first_col, int cols, int width,
                                    float* piece) {
  const float* from[MAX_TILE_COLS];
  if (p.pieces) {
    alignas(64) float rows[PIECE_DEPTH * MAX_TILE_COLS];
    p.pieces(p.packed_weight, first_term, depth, first_col, cols, rows);
    for (int j = 0; j < cols; ++j) from[j] = rows + j * depth;
    transpose_into_piece(from, depth, cols, width, piece);
    return;
  }
  if (p.layout == WeightLayout::kInOut) {
    for (int64_t q = 0; q < depth; ++q) {
      const float* row = weight + (first_term + q) * p.weight_stride + first_col;
      if (first_term + q + PREFETCH_ROWS_AHEAD < p.inner) {
        prefetch_bytes(row + PREFETCH_ROWS_AHEAD * p.weight_stride, cols * sizeof(float));
      }
      float* to = piece + q * width;
      copy_row(row, cols, to);
      zero_floats(width - cols, to + cols);
    }
    return;
  }
  for (int j = 0; j < cols; ++j) from[j] = weight + (first_col + j) * p.weight_stride + first_term;
  transpose_into_piece(from, depth, cols, width, piece);
}

// The item's outputs start at the bias (or zero), or have it added.
KELM_UNCHECKED_LOOP void start_outputs(const FloatProduct& p, const WorkItem& w, float* out) {
  for (int64_t i = 0; i < w.rows; ++i) {
    float* row = out + (w.first_row + i) * p.out_stride + w.first_col;
    if (p.accumulate) {
      if (!p.bias) continue;
      for (int j = 0; j < w.cols; ++j) row[j] += p.bias[w.first_col + j];
    } else if (p.bias) {
      copy_row(p.bias + w.first_col, w.cols, row);
    } else {
      zero_row(w.cols, row);
    }
  }
}

KELM_UNCHECKED_LOOP void run_item(const FloatProduct& p, const TileShape& shape, const WorkItem& w, const float* in,
              const float* weight, float* out) {
  alignas(64) float piece[PIECE_DEPTH * MAX_TILE_COLS];
  for (int64_t first_term = 0; first_term < p.inner; first_term += PIECE_DEPTH) {
    const int64_t depth = std::min(PIECE_DEPTH, p.inner - first_term);
    copy_piece(weight, p, first_term, depth, w.first_col, w.cols, shape.cols, piece);
    for (int64_t i = 0; i < w.rows; i += shape.rows) {
      const int64_t row = w.first_row + i;
      const TileArgs tile{in + row * p.in_stride + first_term, p.in_stride, piece, depth,
                          out + row * p.out_stride + w.first_col, p.out_stride, w.cols};
      shape.run(static_cast<int>(std::min<int64_t>(shape.rows, w.rows - i)), tile);
    }
  }
  if (p.negative_slope == 1.0f) return;
  for (int64_t i = 0; i < w.rows; ++i) {
    float* row = out + (w.first_row + i) * p.out_stride + w.first_col;
    for (int j = 0; j < w.cols; ++j) row[j] = std::max(row[j], p.negative_slope * row[j]);
  }
}

// The floats from the first to the last of `rows` rows of `width`, `stride` apart.
void check_rows(const float* first, int64_t rows, int64_t width, int64_t stride) {
  if (rows > 0) check_floats(first, (rows - 1) * stride + width);
}

// Checks every range the work item reads or writes.
void check_item(const FloatProduct& p, const WorkItem& w, const float* in, const float* weight,
                const float* out) {
  check_rows(in + w.first_row * p.in_stride, w.rows, p.inner, p.in_stride);
  check_rows(out + w.first_row * p.out_stride + w.first_col, w.rows, w.cols, p.out_stride);
  if (p.bias) check_floats(p.bias + w.first_col, w.cols);
  if (p.pieces) return;
  if (p.layout == WeightLayout::kInOut) {
    check_rows(weight + w.first_col, p.inner, w.cols, p.weight_stride);
  } else {
    check_rows(weight + w.first_col * p.weight_stride, w.cols, p.inner, p.weight_stride);
  }
}

}  // namespace

bool float_kernel_available(FloatKernel kernel) { return cpu_runs(kernel); }

const char* float_kernel_name(FloatKernel kernel) {
  switch (kernel) {
    case FloatKernel::kPlain: return "plain";
    case FloatKernel::kAvx2: return "avx2";
    case FloatKernel::kAvx512: return "avx512";
    default: return "auto";
  }
}

int64_t float_product_items(const FloatProduct& p, FloatKernel kernel) {
  const ItemGrid grid = item_grid(p, tile_shape(kernel));
  return p.batch * grid.row_blocks * grid.col_pieces;
}

void float_product_part(const FloatProduct& p, int64_t first_item, int64_t end_item,
                        FloatKernel kernel) {
  const TileShape shape = tile_shape(kernel);
  const ItemGrid grid = item_grid(p, shape);
  for (int64_t item = first_item; item < end_item; ++item) {
    const WorkItem w = work_item(p, shape, grid, item);
    const float* in = p.in + w.batch * p.in_step;
    const float* weight = p.weight + w.batch * p.weight_step;
    float* out = p.out + w.batch * p.out_step;
    check_item(p, w, in, weight, out);
    start_outputs(p, w, out);
    run_item(p, shape, w, in, weight, out);
  }
}

void float_product(const FloatProduct& p, FloatKernel kernel) {
  float_product_part(p, 0, float_product_items(p, kernel), kernel);
}

}  // namespace kelm_matrix
