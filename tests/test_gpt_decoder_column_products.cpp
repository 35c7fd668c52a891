// Products of a weight kept in the archive's [in, out] layout with several
// input rows at once: every code path gives the plain path's bits, a row of a
// batch gives the bits it gets alone, and the plain path matches a
// double-precision product; for sizes that leave parts of the register tiles
// over (input rows, columns, stored rows of a piece).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gpt_decoder/batched_kernels.h"
#include "gpt_decoder/step_kernels.h"

namespace {

using kelm_gpt::ColumnKernel;

// Products as a team of one thread computes them; out [batch, rows] starts as NaN.
std::vector<float> column_product(const kelm_gpt::DenseRows& d, const std::vector<float>& in,
                                  int64_t batch, ColumnKernel kernel) {
  std::vector<float> out(batch * d.rows, NAN);
  std::vector<float> partials(kelm_gpt::column_partials_size(d, batch));
  kelm_gpt::ColumnClaims claims;
  kelm_gpt::dense_columns_batch(d, {in.data(), out.data(), batch}, claims, partials.data(), {},
                                kernel);
  return out;
}

bool same_bits(const float* a, const float* b, int64_t count) {
  return std::memcmp(a, b, count * sizeof(float)) == 0;
}

// Deterministic values in [-1, 1) from a simple generator.
std::vector<float> values(int64_t count, uint32_t seed) {
  std::vector<float> v(count);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return v;
}

const char* kernel_name(ColumnKernel kernel) {
  switch (kernel) {
    case ColumnKernel::kPlain: return "plain";
    case ColumnKernel::kAvx512: return "avx512";
    default: return "auto";
  }
}

TEST(ColumnProducts, EveryPathAndBatchGivesTheBitsOfOneRowAlone) {
  struct Case {
    int64_t rows;  // outputs: columns of the stored weight
    int64_t cols;  // inputs: stored rows, in pieces of COLUMN_PIECE_ROWS
  };
  // 300 columns leave whole vectors and single columns after the tiles of
  // every path; 70 stored rows leave a piece of six, a term of four and two.
  const Case cases[] = {{300, 70}, {64, 128}};
  // One and two input rows have wide tiles of their own; more go in tiles of
  // four, with three, two and one left over.
  const int64_t batches[] = {1, 2, 3, 6, 9};
  std::vector<ColumnKernel> kernels;
  for (const ColumnKernel kernel : kelm_gpt::ALL_COLUMN_KERNELS) {
    if (kelm_gpt::column_kernel_available(kernel)) kernels.push_back(kernel);
  }
  RecordProperty("fastest", kernel_name(kelm_gpt::fastest_column_kernel()));
  for (const Case& c : cases) {
    const std::vector<float> weight = values(c.cols * c.rows, 1);
    const std::vector<float> bias = values(c.rows, 2);
    const kelm_gpt::DenseRows d{weight.data(), bias.data(), c.rows, c.cols, true};
    for (const int64_t batch : batches) {
      const std::vector<float> in = values(batch * c.cols, 3 + static_cast<uint32_t>(batch));
      const std::vector<float> plain = column_product(d, in, batch, ColumnKernel::kPlain);
      for (int64_t b = 0; b < batch; ++b) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " batch " +
                     std::to_string(batch) + " row " + std::to_string(b));
        const std::vector<float> row(in.begin() + b * c.cols, in.begin() + (b + 1) * c.cols);
        for (int64_t r = 0; r < c.rows; ++r) {
          double expected = bias[r];
          for (int64_t j = 0; j < c.cols; ++j) expected += double{row[j]} * weight[j * c.rows + r];
          ASSERT_NEAR(plain[b * c.rows + r], expected, 1e-5 * c.cols) << "output " << r;
        }
        for (const ColumnKernel kernel : kernels) {
          const std::vector<float> alone = column_product(d, row, 1, kernel);
          EXPECT_TRUE(same_bits(alone.data(), plain.data() + b * c.rows, c.rows))
              << kernel_name(kernel) << " alone";
        }
      }
      for (const ColumnKernel kernel : kernels) {
        EXPECT_TRUE(same_bits(column_product(d, in, batch, kernel).data(), plain.data(),
                              batch * c.rows))
            << kernel_name(kernel) << " batch " << batch;
      }
    }
  }
}

}  // namespace
