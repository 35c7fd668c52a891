// In a sanitizer build the float kernels run their loops uninstrumented after
// checking every range they will touch: a buffer one float too short must
// still be reported, for each kernel and each of its buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gpt_decoder/batched_kernels.h"
#include "gpt_decoder/gpt_constants.h"
#include "matrix/range_check.h"
#include "gpt_decoder/step_kernels.h"

namespace {

using kelm_gpt::HEAD_WIDTH;

constexpr int64_t ROWS = HEAD_WIDTH;  // also an attention output
constexpr int64_t COLS = 80;  // more than one piece of a transposed weight
constexpr int64_t POSITIONS = 5;

// A heap buffer of exactly `count` zeros, so that the float after it is a
// sanitizer's red zone.
std::unique_ptr<float[]> floats(int64_t count) { return std::unique_ptr<float[]>(new float[count]()); }

// The buffers of one call, with one float taken off the one named `short_one`.
struct Buffers {
  explicit Buffers(const std::string& short_one)
      : weight(floats(ROWS * COLS - (short_one == "weight"))),
        bias(floats(ROWS - (short_one == "bias"))),
        in(floats(COLS - (short_one == "in"))),
        out(floats(ROWS - (short_one == "out"))),
        partials(floats(kelm_gpt::column_partials_size({nullptr, nullptr, ROWS, COLS, true}, 1) -
                        (short_one == "partials"))),
        keys(floats(POSITIONS * HEAD_WIDTH - (short_one == "keys"))),
        values(floats(POSITIONS * HEAD_WIDTH - (short_one == "values"))),
        scores(floats(POSITIONS - (short_one == "scores"))) {}

  kelm_gpt::DenseRows dense(bool transposed) const {
    return {weight.get(), bias.get(), ROWS, COLS, transposed};
  }

  std::unique_ptr<float[]> weight, bias, in, out, partials, keys, values, scores;
};

struct KernelCall {
  const char* name;
  std::function<void(Buffers&)> call;
  const char* buffers[5];  // the buffers it touches (fewer end with nullptr)
};

const KernelCall kCalls[] = {
    {"dense_rows",
     [](Buffers& b) { kelm_gpt::dense_rows(b.dense(false), b.in.get(), {0, ROWS}, b.out.get()); },
     {"weight", "bias", "in", "out", nullptr}},
    {"dense_columns_batch",
     [](Buffers& b) {
       kelm_gpt::ColumnClaims claims;
       kelm_gpt::dense_columns_batch(b.dense(true), {b.in.get(), b.out.get(), 1}, claims,
                                     b.partials.get());
     },
     {"weight", "bias", "in", "out", "partials"}},
    {"attend_one_query",
     [](Buffers& b) {
       kelm_gpt::attend_one_query(b.in.get(), b.keys.get(), b.values.get(), POSITIONS,
                                  b.scores.get(), b.out.get());
     },
     {"keys", "values", "scores", "out", nullptr}},
};

TEST(RangeCheckedKernels, EachBufferOneFloatShortIsReported) {
#ifndef KELM_RANGE_CHECKS
  GTEST_SKIP() << "only a sanitizer build checks the kernels' ranges";
#else
  for (const KernelCall& kernel : kCalls) {
    Buffers whole("");
    kernel.call(whole);  // exact sizes pass
    for (const char* buffer : kernel.buffers) {
      if (buffer == nullptr) break;
      SCOPED_TRACE(std::string(kernel.name) + " with a short " + buffer);
      EXPECT_DEATH(
          {
            Buffers cut(buffer);
            kernel.call(cut);
          },
          "heap-buffer-overflow");
    }
  }
#endif
}

}  // namespace
