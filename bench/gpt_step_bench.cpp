// Times the decoder's prompt pass and its single-position generation steps.
//
// usage: gpt_step_bench [libtorch_threads (0 = default)] [steps] [text_length]
// OpenBLAS's own pool is set from the environment (OPENBLAS_NUM_THREADS).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gpt_decoder/gpt_decoder.h"
#include "gpt_decoder/layer_ops.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's timings in run order. An even count yields the
// upper of the two middle values: with 100 steps it returns index 50, the 51st smallest. The list
// must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Bytes read by one step: the 30 layers, the two closing norms and the code head.
int64_t streamed_weight_bytes(GPTDecoderImpl& decoder) {
  int64_t bytes = 0;
  for (const torch::nn::Module* part :
       {static_cast<torch::nn::Module*>(decoder.gpt.get()),
        static_cast<torch::nn::Module*>(decoder.gpt_ln_f.get()),
        static_cast<torch::nn::Module*>(decoder.final_norm.get()),
        static_cast<torch::nn::Module*>(decoder.mel_head.get())}) {
    // parameters() descends into submodules, so passing the layer container covers the weights
    // inside every layer. Buffers are not parameters and stay out of the sum.
    for (const at::Tensor& p : part->parameters()) bytes += p.numel() * p.element_size();
  }
  return bytes;
}

// Builds random input in the layout of a real prompt: 32 conditioning rows, text_length + 2 text
// positions and one start code, joined along the position axis. The default text_length of 5 gives
// 32 + 7 + 1 = 40 positions.
at::Tensor make_prompt(GPTDecoderImpl& d, int64_t text_length) {
  const at::Tensor text = at::randint(1, 6681, {1, text_length + 2}, at::kLong);
  // The start code takes code position 0, which is why the timed steps in main count their
  // positions from 1.
  const at::Tensor start = d.mel_embedding(at::full({1, 1}, 1024L, at::kLong)) +
                           d.mel_pos_embedding->get_fixed(0);
  return at::cat({at::randn({1, 32, 1024}),
                  d.text_embedding(text) + d.text_pos_embedding->forward(text_length + 2), start},
                 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 0;
  const int steps = argc > 2 ? std::atoi(argv[2]) : 100;
  const int64_t text_length = argc > 3 ? std::atoi(argv[3]) : 5;
  if (threads > 0) at::set_num_threads(threads);
  torch::NoGradGuard no_grad;
  // Seeding comes before the decoder and the prompt are made, so random values drawn for either
  // repeat from run to run.
  torch::manual_seed(1);
  GPTDecoder decoder;
  GPTDecoderImpl& d = *decoder;
  const at::Tensor prompt = make_prompt(d, text_length);

  std::vector<double> prompt_ms;
  KVCache cache;
  at::Tensor h;
  for (int run = 0; run < 3; ++run) {
    // Each prompt pass must start from an empty cache, or it would run on top of the previous one.
    // The last run's cache is kept and continued by the steps below.
    cache = KVCache();
    const auto start = Clock::now();
    h = d.run_transformer(prompt, &cache);
    prompt_ms.push_back(milliseconds_since(start));
  }

  std::vector<double> step_ms;
  std::vector<int> codes = {0};
  for (int i = 1; i <= steps; ++i) {
    const auto start = Clock::now();
    const at::Tensor x = d.mel_embedding(at::full({1, 1}, int64_t{codes.back()}, at::kLong)) +
                         d.mel_pos_embedding->get_fixed(i);
    h = d.run_transformer(x, &cache);
    const at::Tensor logits =
        apply_linear(d.mel_head, d.final_norm(h.select(1, 0).unsqueeze(1)).squeeze(1)).squeeze(0);
    // Sampling sits inside the timed span, so a step covers embedding, transformer, head and
    // sampling. The drawn code is the next step's input.
    codes.push_back(d.sample_token(logits, 0.75f, 50, 0.85f, 5.0f, codes));
    step_ms.push_back(milliseconds_since(start));
  }

  const int64_t bytes = streamed_weight_bytes(d);
  const double step = median(step_ms);
  const char* blas_threads = std::getenv("OPENBLAS_NUM_THREADS");
  std::printf("libtorch threads %d, OPENBLAS_NUM_THREADS %s, prompt %ld positions\n",
              at::get_num_threads(), blas_threads != nullptr ? blas_threads : "(unset)",
              static_cast<long>(prompt.size(1)));
  std::printf("prompt pass median %.1f ms; step median %.1f ms (min %.1f, max %.1f) over %d\n",
              median(prompt_ms), step, *std::min_element(step_ms.begin(), step_ms.end()),
              *std::max_element(step_ms.begin(), step_ms.end()), steps);
  // Bytes / 1e6 / milliseconds equals GB per second: 2e9 bytes in a 50 ms step give 40 GB/s.
  std::printf("streamed weights %.3f GB; %.1f GB/s effective\n", bytes / 1e9, bytes / 1e6 / step);
  return 0;
}
