#include "hifigan/time_major.h"

#include <ATen/Parallel.h>

#include <algorithm>

#include "matrix/float_matmul.h"
#include "matrix/range_check.h"

using namespace kelm_matrix;

namespace kelm_hifi {

namespace {

// Rows of the phases one thread writes at a time.
constexpr int64_t PHASE_ROWS_GRAIN = 16;

// The axis orders that give a weight its taps' layout: stored[k][in][out].
const std::vector<int64_t> CONV_TAPS_ORDER = {2, 1, 0};
const std::vector<int64_t> UPSAMPLE_TAPS_ORDER = {2, 0, 1};
// The inverse of UPSAMPLE_TAPS_ORDER (CONV_TAPS_ORDER is its own).
const std::vector<int64_t> UPSAMPLE_WEIGHT_ORDER = {1, 2, 0};

bool is_laid_out(const at::Tensor& weight, const std::vector<int64_t>& order) {
  return weight.dim() == 3 && weight.scalar_type() == at::kFloat && weight.device().is_cpu() &&
         weight.permute(order).is_contiguous();
}

void lay_out(at::Tensor& weight, const std::vector<int64_t>& taps_order,
             const std::vector<int64_t>& weight_order) {
  if (is_laid_out(weight, taps_order)) return;
  torch::NoGradGuard no_grad;
  const at::Tensor stored = weight.permute(taps_order).contiguous();
  weight.set_data(stored.permute(weight_order));
}

// to[c] = act(from[c]) for c < count, in a loop the compiler vectorises.
template <InputActivation act>
KELM_UNCHECKED_LOOP inline void activate_row(const float* __restrict from, int64_t count,
                                             float* __restrict to) {
  for (int64_t c = 0; c < count; ++c) {
    const float v = from[c];
    // max(v, slope v) is v above zero and slope v below (slope < 1), as
    // the leaky ReLU's comparison gives, without a branch.
    to[c] = act == InputActivation::kLeaky ? std::max(v, v * LEAKY_SLOPE) : v;
  }
}

// Where phase_rows' rows come from and go to.
struct PhaseRows {
  const float* from;  // x [length, channels]
  int64_t length;
  int64_t channels;
  int64_t phases;
  int64_t reach;
  int64_t rows_per_phase;
  float* to;
};

// Rows [begin, end) of the phases (the caller checks the ranges once).
template <InputActivation act>
KELM_UNCHECKED_LOOP void write_phase_rows(const PhaseRows& r, int64_t begin, int64_t end) {
  for (int64_t row = begin; row < end; ++row) {
    const int64_t phase = row / r.rows_per_phase;
    const int64_t source = phase + r.phases * (row % r.rows_per_phase) - r.reach;
    float* out = r.to + row * r.channels;
    if (source < 0 || source >= r.length) {
      for (int64_t c = 0; c < r.channels; ++c) out[c] = 0.0f;
    } else {
      activate_row<act>(r.from + source * r.channels, r.channels, out);
    }
  }
}

// [phases, rows_per_phase, C]: row m of phase p is act(x[p + phases * m - reach]),
// zero where that falls outside x [T, C].
at::Tensor phase_rows(const at::Tensor& x, int64_t phases, int64_t reach, int64_t rows_per_phase,
                      InputActivation act) {
  TORCH_CHECK(x.dim() == 2 && x.is_contiguous() && x.scalar_type() == at::kFloat,
              "time-major activations must be contiguous float32 [T, C]");
  at::Tensor rows = at::empty({phases, rows_per_phase, x.size(1)}, x.options());
  const PhaseRows r{x.data_ptr<float>(), x.size(0), x.size(1), phases, reach, rows_per_phase,
                    rows.data_ptr<float>()};
  check_floats(r.from, x.numel());
  check_floats(r.to, rows.numel());
  const auto write = act == InputActivation::kLeaky ? write_phase_rows<InputActivation::kLeaky>
                                                     : write_phase_rows<InputActivation::kNone>;
  at::parallel_for(0, phases * rows_per_phase, PHASE_ROWS_GRAIN,
                   [&](int64_t begin, int64_t end) { write(r, begin, end); });
  return rows;
}

// What the products of a convolution do with their outputs.
struct ConvOutputs {
  float* out;  // output row p + d s goes to out + (p + d s) * conv.out
  bool accumulate;
  float negative_slope;  // 1: as summed
};

// The convolution's products, one per phase, over phase rows already written
// ([d, rows_per_phase, in]).
void run_conv_on_rows(const float* rows, int64_t phase_outputs, int64_t rows_per_phase,
                      const ConvTaps& conv, const ConvOutputs& outputs) {
  FloatProduct p{phase_outputs, conv.kernel * conv.in, conv.out, rows, conv.in, conv.taps,
                 conv.out, WeightLayout::kInOut, conv.bias, outputs.out,
                 conv.dilation * conv.out};
  p.batch = conv.dilation;
  p.in_step = rows_per_phase * conv.in;
  p.out_step = conv.out;
  p.accumulate = outputs.accumulate;
  p.negative_slope = outputs.negative_slope;
  run_float_product(p);
}

int64_t outputs_per_phase(int64_t length, const ConvTaps& conv) {
  return (length + conv.dilation - 1) / conv.dilation;
}

void run_conv(const at::Tensor& x, const ConvTaps& conv, InputActivation act,
              const ConvOutputs& outputs) {
  TORCH_CHECK(x.dim() == 2 && x.size(1) == conv.in, "convolution input must be [T, ", conv.in, "]");
  const int64_t per_phase = outputs_per_phase(x.size(0), conv);
  const int64_t rows_per_phase = per_phase + conv.kernel - 1;
  const at::Tensor rows =
      phase_rows(x, conv.dilation, (conv.kernel - 1) / 2 * conv.dilation, rows_per_phase, act);
  run_conv_on_rows(rows.data_ptr<float>(), per_phase, rows_per_phase, conv, outputs);
}

}  // namespace

bool has_conv_taps_layout(const at::Tensor& weight) { return is_laid_out(weight, CONV_TAPS_ORDER); }

bool has_upsample_taps_layout(const at::Tensor& weight) {
  return is_laid_out(weight, UPSAMPLE_TAPS_ORDER);
}

void lay_out_conv_taps(at::Tensor& weight) { lay_out(weight, CONV_TAPS_ORDER, CONV_TAPS_ORDER); }

void lay_out_upsample_taps(at::Tensor& weight) {
  lay_out(weight, UPSAMPLE_TAPS_ORDER, UPSAMPLE_WEIGHT_ORDER);
}

ConvTaps conv_taps(const at::Tensor& weight, const at::Tensor& bias, int64_t dilation) {
  TORCH_CHECK(has_conv_taps_layout(weight), "convolution weight is not laid out as taps");
  TORCH_CHECK(!bias.defined() || (bias.is_contiguous() && bias.numel() == weight.size(0)),
              "convolution bias must hold one value per output channel");
  return {weight.data_ptr<float>(), bias.defined() ? bias.data_ptr<float>() : nullptr,
          weight.size(2), dilation, weight.size(1), weight.size(0)};
}

UpsampleTaps upsample_taps(const at::Tensor& weight, int64_t rate) {
  TORCH_CHECK(has_upsample_taps_layout(weight) && weight.size(2) == 2 * rate,
              "upsampling weight is not laid out as 2 * rate taps");
  return {weight.data_ptr<float>(), rate, weight.size(0), weight.size(1)};
}

at::Tensor conv_time_major(const at::Tensor& x, const ConvTaps& conv, InputActivation act) {
  const int64_t length = x.size(0);
  const int64_t padded = (length + conv.dilation - 1) / conv.dilation * conv.dilation;
  at::Tensor out = at::empty({padded, conv.out}, x.options());
  run_conv(x, conv, act, {out.data_ptr<float>(), false, 1.0f});
  return out.slice(0, 0, length);
}

// The first convolution's products write its leaky outputs straight into the
// rows the second one reads (zero rows for its reach on either side), so
// they are not written out and read back in between.
void add_convolved_pair(at::Tensor& y, const ConvTaps& first, const ConvTaps& second) {
  TORCH_CHECK(y.dim() == 2 && y.is_contiguous() && y.scalar_type() == at::kFloat &&
                  y.size(1) == first.in && first.out == second.in && second.out == first.in &&
                  second.dilation == 1,
              "a convolved pair adds to contiguous float32 [T, ", first.in,
              "] through an undilated second convolution");
  const int64_t length = y.size(0);
  const int64_t reach = (second.kernel - 1) / 2;
  // The first convolution's last phases write up to dilation - 1 rows past the end.
  const int64_t rows = reach + std::max(length + reach, first.dilation * outputs_per_phase(length, first));
  at::Tensor between = at::empty({rows, first.out}, y.options());
  between.slice(0, 0, reach).zero_();
  run_conv(y, first, InputActivation::kLeaky,
           {between.data_ptr<float>() + reach * first.out, false, LEAKY_SLOPE});
  between.slice(0, reach + length).zero_();
  run_conv_on_rows(between.data_ptr<float>(), length, length + 2 * reach, second,
                   {y.data_ptr<float>(), true, 1.0f});
}

// Output t = m - rate / 2 of the transposed convolution, for m = i * rate + u,
// is x[i] times tap u plus x[i - 1] times tap u + rate: one product per phase
// u over the input rows padded by a zero row at each end, then one adding
// the second tap.
at::Tensor upsample_time_major(const at::Tensor& x, const UpsampleTaps& up, const at::Tensor& bias,
                               InputActivation act) {
  TORCH_CHECK(x.dim() == 2 && x.size(1) == up.in, "upsampling input must be [L, ", up.in, "]");
  TORCH_CHECK(bias.is_contiguous() && bias.numel() == up.out,
              "upsampling bias must hold one value per output channel");
  const int64_t length = x.size(0);
  const at::Tensor rows = phase_rows(x, 1, 1, length + 2, act);
  at::Tensor out = at::empty({(length + 1) * up.rate, up.out}, x.options());
  const int64_t tap_size = up.in * up.out;
  FloatProduct p{length + 1, up.in, up.out, rows.data_ptr<float>() + up.in, up.in, up.taps,
                 up.out, WeightLayout::kInOut, bias.data_ptr<float>(), out.data_ptr<float>(),
                 up.rate * up.out};
  p.batch = up.rate;
  p.weight_step = tap_size;
  p.out_step = up.out;
  run_float_product(p);
  p.in = rows.data_ptr<float>();
  p.weight = up.taps + up.rate * tap_size;
  p.bias = nullptr;
  p.accumulate = true;
  run_float_product(p);
  return out.slice(0, up.rate / 2, up.rate / 2 + length * up.rate);
}

}  // namespace kelm_hifi
