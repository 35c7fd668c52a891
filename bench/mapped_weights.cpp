/*
 * Measures what loading weights from an archive costs and prints each figure beside its goal as a
 * table row. It times loads, compares the first synthesis after a load with the second, and starts
 * this same program as a child to see how much memory another process adds. The child runs
 * run_child_load and talks to the parent over two pipes: it reports one number, then stays loaded
 * until its input closes. The last rows time the decoder's matrix products on the weights as
 * loaded and on row-major copies. The steps share the library's one current model, which they
 * unload and reload, so their order matters.
 */
#include "mapped_weights.h"

#include <omp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <torch/torch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "bench_support.h"
#include "engine/model.h"
#include "gpt_decoder/batched_kernels.h"
#include "kelm.h"

extern char** environ;

namespace kelm_bench {

namespace {

using kelm_gpt::DenseRows;

constexpr int PRODUCT_THREADS = 2;  // the products are also timed at this count

// Goals the figures are printed against.
constexpr double LOAD_GOAL = 0.5;              // kelm_load ÷ warm file read
constexpr double FIRST_SYNTHESIS_GOAL = 1.10;  // first kelm_tts after a load ÷ second
constexpr double SECOND_PROCESS_GOAL = 0.10;   // memory a second process adds ÷ weights
constexpr double PEAK_GOAL = 1.1;              // peak resident memory in kelm_tts ÷ weights

// The callers compare with <=, so a figure exactly on its goal counts as met.
const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The weights of the four products of every float32 decoder layer, as loaded.
std::vector<torch::nn::Linear> layer_linears(KELMModel& model) {
  std::vector<torch::nn::Linear> linears;
  for (const auto& layer : *model.gpt_decoder->gpt) {
    const auto* l = layer->as<GPT2LayerImpl>();
    for (const torch::nn::Linear& linear : {l->c_attn, l->c_proj, l->c_fc, l->c_proj_mlp}) {
      // Weights that are not two-dimensional are skipped, as dense_of reads rows and columns. If
      // none qualify the list is empty and no layout row is printed.
      if (linear->weight.dim() == 2) linears.push_back(linear);
    }
  }
  return linears;
}

// The result only borrows the data pointers, so both tensors must outlive it. A weight that is not
// contiguous is taken to be a transposed view, whose storage runs column by column.
DenseRows dense_of(const at::Tensor& weight, const at::Tensor& bias) {
  return {weight.data_ptr<float>(), bias.data_ptr<float>(), weight.size(0), weight.size(1),
          !weight.is_contiguous()};
}

// Median seconds of one sweep over all products, each split over `threads`
// threads as the decoder step splits it, with a barrier after each.
double time_products(const std::vector<DenseRows>& products, int threads, int repeats) {
  // One set of buffers serves all products, so each is sized for the largest need among them.
  // Allocating here also keeps that cost out of the timed sweep.
  int64_t widest = 0;
  int64_t tallest = 0;
  int64_t partials = 0;
  for (const DenseRows& d : products) {
    widest = std::max(widest, d.cols);
    tallest = std::max(tallest, d.rows);
    partials = std::max(partials, kelm_gpt::column_partials_size(d, 1));
  }
  const std::vector<float> in(static_cast<size_t>(widest), 0.5f);
  std::vector<float> out(static_cast<size_t>(tallest));
  std::vector<float> room(static_cast<size_t>(partials));
  return median_seconds(repeats, [&] {
    // Declared outside the parallel region, so all threads share one claims object per product,
    // and made anew for every sweep.
    std::vector<kelm_gpt::ColumnClaims> claims(products.size());
#pragma omp parallel num_threads(threads)
    {
      const int thread = omp_get_thread_num();
      for (size_t p = 0; p < products.size(); ++p) {
        const DenseRows& d = products[p];
        // The row share is used by the row-major branch only. In the transposed branch the threads
        // coordinate through the shared claims instead.
        const kelm_gpt::ItemRange rows =
            kelm_gpt::share_of(d.rows, kelm_gpt::DENSE_SHARE_GROUP, thread, threads);
        if (d.transposed) {
          kelm_gpt::dense_columns_batch(d, {in.data(), out.data(), 1}, claims[p], room.data());
        } else {
          // Threads write disjoint row ranges of the same output, so this needs no lock.
          kelm_gpt::dense_rows(d, in.data(), rows, out.data());
        }
#pragma omp barrier
      }
    }
  });
}

// The step's products with the weights as loaded (the archive's [in, out]
// layout when mapped) and with row-major copies, at `threads` threads.
void print_product_layouts(KELMModel& model, int threads, int repeats) {
  std::vector<DenseRows> as_loaded;
  std::vector<DenseRows> row_major;
  std::vector<at::Tensor> copies;
  for (const torch::nn::Linear& linear : layer_linears(model)) {
    as_loaded.push_back(dense_of(linear->weight, linear->bias));
    // A tensor that is already contiguous is returned as is, so for row-major weights both timings
    // read the same memory. `copies` keeps the new tensors alive while row_major points into them.
    copies.push_back(linear->weight.contiguous());
    row_major.push_back(dense_of(copies.back(), linear->bias));
  }
  if (as_loaded.empty()) return;
  const double loaded = time_products(as_loaded, threads, repeats);
  const double copied = time_products(row_major, threads, repeats);
  // The ratio is loaded over copied: 30 ms against 40 ms prints 0.75, meaning that the loaded
  // layout is the faster one.
  std::printf("| step products of %zu layer weights, %d threads: as loaded (%s) %.1f ms ÷ "
              "row-major copies %.1f ms | %.2f | (layout choice) |\n",
              as_loaded.size(), threads, as_loaded.front().transposed ? "[in, out]" : "row-major",
              loaded * MS, copied * MS, loaded / copied);
}

void load_or_throw(const BenchInputs& inputs) {
  if (kelm_load(inputs.model_path.c_str(), inputs.vocab_path.c_str()) != 0) {
    throw std::runtime_error(std::string("kelm_load failed: ") + kelm_get_last_error());
  }
}

double timed_tts(const BenchInputs& inputs) {
  // Reseeding before every call gives both syntheses of a ratio the same random draws, so they can
  // be compared.
  torch::manual_seed(inputs.seed);
  int samples = 0;
  const auto start = Clock::now();
  float* audio = kelm_tts(inputs.text.c_str(), inputs.reference_path.c_str(), "en", &samples, 1.0f);
  // The clock stops before the result is checked and freed, so neither counts. The audio buffer
  // belongs to the caller and is released with free.
  const double seconds = seconds_since(start);
  if (audio == nullptr) throw std::runtime_error(std::string("kelm_tts failed: ") + kelm_get_last_error());
  std::free(audio);
  return seconds;
}

// Median seconds of kelm_load after an unload (the unload not timed).
double load_seconds(const BenchInputs& inputs) {
  std::vector<double> seconds;
  for (int i = 0; i < inputs.repeats; ++i) {
    // Unloading first makes each pass a load from the unloaded state. After the last pass the
    // model stays loaded, which the second-process measurement relies on.
    kelm_unload();
    const auto start = Clock::now();
    load_or_throw(inputs);
    seconds.push_back(seconds_since(start));
  }
  return median(seconds);
}

// Median over `repeats` fresh loads of the first kelm_tts ÷ the second.
double first_synthesis_ratio(const BenchInputs& inputs) {
  std::vector<double> ratios;
  for (int i = 0; i < inputs.repeats; ++i) {
    kelm_unload();
    load_or_throw(inputs);
    const double first = timed_tts(inputs);
    // The ratio is formed per load, and the median is taken over ratios rather than times. A first
    // run of 1.2 s and a second of 1.0 s give 1.2, which is above the 1.10 goal.
    ratios.push_back(first / timed_tts(inputs));
  }
  return median(ratios);
}

// The first figure is the child's own. The second is machine-wide, so other processes allocating
// or freeing memory meanwhile shift it too.
struct SecondProcess {
  int64_t anonymous_bytes = 0;      // the child's resident anonymous memory after its load
  int64_t machine_used_bytes = 0;   // how far the machine's available memory fell meanwhile
};

// Starts this program as a child that loads the same archive while this
// process holds it loaded, and reads what the child adds.
SecondProcess measure_second_process(const BenchInputs& inputs) {
  int to_parent[2];
  int to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_parent[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, to_parent[0]);
  // The child must not keep the write end of its own input pipe, or it would never see end of file
  // there and would not exit.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, CHILD_LOAD_OPTION, inputs.model_path, inputs.vocab_path};
  std::vector<char*> argv;
  // argv points into the strings of `args`, which therefore has to stay unchanged until the spawn.
  // The four arguments match the count main tests for before it enters the child path.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int64_t available_before = proc_field_bytes("/proc/meminfo", "MemAvailable");
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. Holding this write end open would leave the read below
  // waiting forever if the child died without reporting.
  close(to_parent[1]);
  close(to_child[0]);
  if (spawned != 0) throw std::runtime_error("cannot start the second process");
  SecondProcess result;
  FILE* report = fdopen(to_parent[0], "r");
  long long anonymous = -1;
  // Blocks until the child has finished loading and printed its number. If the child exits first,
  // the read fails and `anonymous` keeps its -1, which the check at the end turns into an
  // exception.
  const bool read = report && std::fscanf(report, "%lld", &anonymous) == 1;
  result.anonymous_bytes = anonymous;
  // Has to be read before the child's input is closed, while the child still holds its model.
  result.machine_used_bytes = available_before - proc_field_bytes("/proc/meminfo", "MemAvailable");
  close(to_child[1]);  // the child exits when its standard input closes
  if (report) std::fclose(report);
  int status = 0;
  waitpid(child, &status, 0);
  // A number alone is not enough: the child must also have exited normally with status 0. Waiting
  // first reaps it, so no zombie remains even when this throws.
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the second process failed to load the model");
  }
  return result;
}

}  // namespace

// A failed load returns 1 without printing, so the parent meets end of file instead of a number.
int run_child_load(const std::string& model_path, const std::string& vocab_path) {
  if (kelm_load(model_path.c_str(), vocab_path.c_str()) != 0) return 1;
  std::printf("%lld\n", static_cast<long long>(proc_field_bytes("/proc/self/status", "RssAnon")));
  // Output to a pipe is buffered. Without the flush the number would stay in this process while it
  // waits for input, and the parent would wait for the number, so neither could go on.
  std::fflush(stdout);
  // Holds the model loaded until the parent closes the pipe, which gives it time to read the
  // machine's available memory.
  while (std::getchar() != EOF) {
  }
  kelm_unload();
  return 0;
}

void print_mapped_weights(const BenchInputs& inputs, double file_read_seconds, int64_t weight_bytes,
                          int64_t tts_peak_resident_bytes) {
  const int threads = at::get_num_threads();
  std::printf("\n# Mapped weights, LibTorch threads %d (medians of %d)\n\n", threads, inputs.repeats);
  std::printf("| figure | value | goal |\n|---|---|---|\n");
  const double load = load_seconds(inputs);
  std::printf("| kelm_load %.3f s ÷ warm read of the archive %.3f s | %.2f | ≤ %.1f, %s |\n", load,
              file_read_seconds, load / file_read_seconds, LOAD_GOAL,
              verdict(load / file_read_seconds <= LOAD_GOAL));
  const SecondProcess second = measure_second_process(inputs);
  // Relative to the weights: 150 MB of anonymous memory beside 2 GB of weights is 0.075, within
  // the goal of 0.10.
  const double added = static_cast<double>(second.anonymous_bytes) / weight_bytes;
  std::printf("| a second process loading the same archive: its resident anonymous memory %.0f MB "
              "(the machine's available memory fell by %.0f MB meanwhile) ÷ weight bytes | %.3f | "
              "≤ %.2f, %s |\n",
              second.anonymous_bytes / 1e6, second.machine_used_bytes / 1e6, added,
              SECOND_PROCESS_GOAL, verdict(added <= SECOND_PROCESS_GOAL));
  // The peak comes from the caller, measured in an earlier synthesis, and is not affected by the
  // loads made here.
  const double peak = static_cast<double>(tts_peak_resident_bytes) / weight_bytes;
  std::printf("| peak resident memory in kelm_tts %.2f GB ÷ weight bytes %.2f GB | %.2f | ≤ %.1f, %s |\n",
              tts_peak_resident_bytes / 1e9, weight_bytes / 1e9, peak, PEAK_GOAL,
              verdict(peak <= PEAK_GOAL));
  const double first = first_synthesis_ratio(inputs);
  std::printf("| first kelm_tts after a load ÷ the second | %.2f | ≤ %.2f, %s |\n", first,
              FIRST_SYNTHESIS_GOAL, verdict(first <= FIRST_SYNTHESIS_GOAL));
  // Fetched only now because the measurements above unload and reload the model. An earlier
  // pointer would refer to one already unloaded.
  KELMModel& model = *kelm_current_model();
  for (const int count : {threads, PRODUCT_THREADS}) {
    print_product_layouts(model, count, inputs.repeats);
  }
  std::fflush(stdout);
}

}  // namespace kelm_bench
