#include "gpt_decoder/fused_step.h"

#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/kv_cache.h"
#include "gpt_decoder/packed_kernels.h"
#include "gpt_decoder/step_kernels.h"

using namespace kelm_gpt;

namespace {

// A linear layer with its weight in float32 or, when `packed` is set, packed.
struct LayerProduct {
  DenseRows dense;
  std::optional<PackedRows> packed;
};

// One thread of the step's team, the team's working room for products of
// transposed weights, and this thread's own input of packed products.
struct TeamMember {
  int thread;
  int threads;
  float* partials;
  ProductInput* packed_input;
};

// Rows `rows` of the product; called by every thread of the team.
void product_rows(const LayerProduct& product, const float* in, ItemRange rows, float* out,
                  const TeamMember& me) {
  if (product.packed) {
    // Each thread quantises the input itself, which costs less than a barrier.
    const PackedRows& p = *product.packed;
    me.packed_input->prepare(p.type, in, 1, p.cols, p.cols);
    packed_product(p, *me.packed_input, rows, out, p.rows);
  } else if (product.dense.transposed) {
    dense_columns(product.dense, in, rows, out, me.partials, me.thread, me.threads);
  } else {
    dense_rows(product.dense, in, rows, out);
  }
}

// One layer's parameters and cache buffers as raw pointers.
struct LayerPlan {
  NormParams ln_1;
  NormParams ln_2;
  LayerProduct c_attn;
  LayerProduct c_proj;
  LayerProduct c_fc;
  LayerProduct c_proj_mlp;
  float* keys;     // cache buffers [16, room, 64]
  float* values;
  int64_t room;
  int64_t used;    // positions cached before this step; the new one goes at `used`
};

// Reads parameters as raw pointers, remembering whether every one fits.
class ParameterReader {
 public:
  const float* read(const at::Tensor& t, at::IntArrayRef sizes) {
    return check(is_float_tensor(t) && t.is_contiguous() && t.sizes() == sizes, t);
  }
  LayerProduct dense(const torch::nn::Linear& layer, const PackedMatrix& packed, int64_t rows,
                     int64_t cols) {
    const float* bias = read(layer->bias, {rows});
    if (!packed.defined()) return {dense_weight(layer->weight, bias, rows, cols), {}};
    fits_ = fits_ && packed.rows == rows && packed.cols == cols;
    return {{nullptr, bias, rows, cols}, packed_rows_of(packed, bias)};
  }
  NormParams norm(const torch::nn::LayerNorm& layer) {
    return {read(layer->weight, {WIDTH}), read(layer->bias, {WIDTH}),
            static_cast<float>(layer->options.eps())};
  }
  bool all_fit() const { return fits_; }

 private:
  bool is_float_tensor(const at::Tensor& t) const {
    return t.defined() && t.device().is_cpu() && t.scalar_type() == at::kFloat &&
           !(recording_ && t.requires_grad());
  }
  const float* check(bool fits, const at::Tensor& t) {
    fits_ = fits_ && fits;
    return fits ? t.data_ptr<float>() : nullptr;
  }
  // A [rows, cols] weight stored row-major or as the transpose of a
  // row-major [cols, rows] matrix (a weight used from the archive's layout).
  DenseRows dense_weight(const at::Tensor& weight, const float* bias, int64_t rows, int64_t cols) {
    const bool transposed = is_float_tensor(weight) && weight.dim() == 2 && weight.size(0) == rows &&
                            weight.size(1) == cols && weight.stride(0) == 1 &&
                            weight.stride(1) == rows && rows > 1;
    const float* values = transposed ? check(true, weight) : read(weight, {rows, cols});
    return {values, bias, rows, cols, transposed};
  }
  const bool recording_ = at::GradMode::is_enabled();
  bool fits_ = true;
};

bool is_buffer(const at::Tensor& buffer) {
  return buffer.defined() && buffer.device().is_cpu() && buffer.scalar_type() == at::kFloat &&
         buffer.is_contiguous() && buffer.dim() == 4 && buffer.size(0) == 1 &&
         buffer.size(1) == HEADS && buffer.size(3) == HEAD_WIDTH;
}

// Positions 0 .. S - 1 of the buffer, as the cached passes leave them.
bool views_start_of(const at::Tensor& view, const at::Tensor& buffer) {
  return view.defined() && view.data_ptr() == buffer.data_ptr() && view.size(2) <= buffer.size(2);
}

// Every layer has its keys and values as views of float buffers of one batch
// row, both with the same room.
bool cache_has_buffers(const KVCache& cache) {
  const auto layers = static_cast<size_t>(LAYERS);
  if (cache.keys.size() != layers || cache.values.size() != layers ||
      cache.key_buffers.size() != layers || cache.value_buffers.size() != layers) {
    return false;
  }
  for (size_t l = 0; l < layers; ++l) {
    if (!is_buffer(cache.key_buffers[l]) || !is_buffer(cache.value_buffers[l]) ||
        !views_start_of(cache.keys[l], cache.key_buffers[l]) ||
        !views_start_of(cache.values[l], cache.value_buffers[l]) ||
        cache.keys[l].size(2) != cache.values[l].size(2) ||
        cache.key_buffers[l].size(2) != cache.value_buffers[l].size(2)) {
      return false;
    }
  }
  return true;
}

bool is_single_position(const at::Tensor& x) {
  return x.defined() && x.device().is_cpu() && x.scalar_type() == at::kFloat &&
         x.sizes() == at::IntArrayRef({1, 1, WIDTH}) &&
         !(at::GradMode::is_enabled() && x.requires_grad());
}

// The parameters of every layer; cache fields are filled in later.
std::optional<std::vector<LayerPlan>> plan_layers(GPTDecoderImpl& decoder) {
  ParameterReader reader;
  std::vector<LayerPlan> plans;
  for (int i = 0; i < LAYERS; ++i) {
    const GPT2LayerImpl& layer = *decoder.gpt[i]->as<GPT2LayerImpl>();
    plans.push_back({reader.norm(layer.ln_1), reader.norm(layer.ln_2),
                     reader.dense(layer.c_attn, layer.c_attn_packed, 3 * WIDTH, WIDTH),
                     reader.dense(layer.c_proj, layer.c_proj_packed, WIDTH, WIDTH),
                     reader.dense(layer.c_fc, layer.c_fc_packed, FEED_FORWARD_WIDTH, WIDTH),
                     reader.dense(layer.c_proj_mlp, layer.c_proj_mlp_packed, WIDTH,
                                  FEED_FORWARD_WIDTH),
                     nullptr, nullptr,
                     0, 0});
  }
  if (!reader.all_fit()) {
    return std::nullopt;
  }
  return plans;
}

void attach_cache(KVCache& cache, std::vector<LayerPlan>& plans) {
  for (size_t l = 0; l < plans.size(); ++l) {
    plans[l].keys = cache.key_buffers[l].data_ptr<float>();
    plans[l].values = cache.value_buffers[l].data_ptr<float>();
    plans[l].room = cache.key_buffers[l].size(2);
    plans[l].used = kv_cache_positions(cache, l);
  }
}

// The working room the transposed products of the layers need.
int64_t partials_size(const std::vector<LayerPlan>& layers) {
  int64_t size = 0;
  for (const LayerPlan& layer : layers) {
    for (const LayerProduct* p : {&layer.c_attn, &layer.c_proj, &layer.c_fc, &layer.c_proj_mlp}) {
      if (!p->packed && p->dense.transposed) size = std::max(size, column_partials_size(p->dense));
    }
  }
  return size;
}

// The longest any layer attends over in this step.
int64_t attended_positions(const std::vector<LayerPlan>& layers) {
  int64_t positions = 1;
  for (const LayerPlan& layer : layers) {
    positions = std::max(positions, layer.used + 1);
  }
  return positions;
}

// Working memory shared by the threads of one step.
struct StepState {
  StepState(float* hidden_state, const std::vector<LayerPlan>& layers, int threads)
      : x(hidden_state),
        qkv(3 * WIDTH),
        attended(WIDTH),
        product(WIDTH),
        hidden(FEED_FORWARD_WIDTH),
        positions(attended_positions(layers)),
        scores(HEADS * positions),
        normed(threads * WIDTH),
        partials(partials_size(layers)),
        packed_inputs(threads) {}

  float* x;                     // hidden state [1024], updated layer by layer
  std::vector<float> qkv;       // query, key and value of the new position [3072]
  std::vector<float> attended;  // [1024]
  std::vector<float> product;   // [1024] output of c_proj or c_proj_mlp
  std::vector<float> hidden;    // feed-forward activations [4096]
  int64_t positions;            // row length of `scores`
  std::vector<float> scores;    // [16, positions]: each head's own row
  std::vector<float> normed;    // [threads, 1024]: each thread's own layer-norm output
  std::vector<float> partials;  // shared working room of the transposed products
  std::vector<ProductInput> packed_inputs;  // each thread's own
};

// Copies rows `rows` of the fused product qkv that are keys or values into
// the layer's cache buffers at the new position.
void store_new_keys_values(const LayerPlan& layer, const float* qkv, ItemRange rows) {
  for (int64_t r = std::max(rows.begin, WIDTH); r < rows.end; ++r) {
    float* buffer = r < 2 * WIDTH ? layer.keys : layer.values;
    const int64_t channel = r % WIDTH;
    const int64_t head = channel / HEAD_WIDTH;
    buffer[(head * layer.room + layer.used) * HEAD_WIDTH + channel % HEAD_WIDTH] = qkv[r];
  }
}

void add_rows(const float* from, ItemRange rows, float* to) {
  for (int64_t r = rows.begin; r < rows.end; ++r) {
    to[r] += from[r];
  }
}

// One thread's shares of the rows of each product and of the heads.
struct ThreadShares {
  ItemRange attn_rows, proj_rows, fc_rows, mlp_rows, heads;
  ThreadShares(int thread, int threads)
      : attn_rows(share_of(3 * WIDTH, DENSE_SHARE_GROUP, thread, threads)),
        proj_rows(share_of(WIDTH, DENSE_SHARE_GROUP, thread, threads)),
        fc_rows(share_of(FEED_FORWARD_WIDTH, DENSE_SHARE_GROUP, thread, threads)),
        mlp_rows(share_of(WIDTH, DENSE_SHARE_GROUP, thread, threads)),
        heads(share_of(HEADS, 1, thread, threads)) {}
};

// The part of every layer that this thread does; called by every thread of
// the team, stages separated by barriers. Each thread normalises the hidden
// state itself, which costs less than a barrier after a single thread's norm.
void run_layers(const std::vector<LayerPlan>& layers, StepState& state, int thread,
                int threads) {
  const ThreadShares mine(thread, threads);
  const TeamMember me{thread, threads, state.partials.data(), &state.packed_inputs[thread]};
  float* normed = state.normed.data() + thread * WIDTH;
  float* x = state.x;
  float* hidden = state.hidden.data();
  float* product = state.product.data();
  for (const LayerPlan& layer : layers) {
    layer_norm_row(x, layer.ln_1, WIDTH, normed);
    product_rows(layer.c_attn, normed, mine.attn_rows, state.qkv.data(), me);
    store_new_keys_values(layer, state.qkv.data(), mine.attn_rows);
#pragma omp barrier
    for (int64_t h = mine.heads.begin; h < mine.heads.end; ++h) {
      const int64_t head_start = h * layer.room * HEAD_WIDTH;
      attend_one_query(state.qkv.data() + h * HEAD_WIDTH, layer.keys + head_start,
                       layer.values + head_start, layer.used + 1,
                       state.scores.data() + h * state.positions,
                       state.attended.data() + h * HEAD_WIDTH);
    }
#pragma omp barrier
    product_rows(layer.c_proj, state.attended.data(), mine.proj_rows, product, me);
    add_rows(product, mine.proj_rows, x);
#pragma omp barrier
    layer_norm_row(x, layer.ln_2, WIDTH, normed);
    product_rows(layer.c_fc, normed, mine.fc_rows, hidden, me);
    for (int64_t r = mine.fc_rows.begin; r < mine.fc_rows.end; ++r) {
      hidden[r] = gelu_tanh(hidden[r]);
    }
#pragma omp barrier
    product_rows(layer.c_proj_mlp, hidden, mine.mlp_rows, product, me);
    add_rows(product, mine.mlp_rows, x);
#pragma omp barrier
  }
}

// LibTorch's thread count, or one thread when called from inside a parallel
// region (the caller's threads are busy already).
int step_threads() { return omp_in_parallel() ? 1 : at::get_num_threads(); }

}  // namespace

std::optional<at::Tensor> fused_single_step(GPTDecoderImpl& decoder, const at::Tensor& x,
                                            KVCache& cache) {
  if (!is_single_position(x) || !cache_has_buffers(cache)) {
    return std::nullopt;
  }
  std::optional<std::vector<LayerPlan>> layers = plan_layers(decoder);
  if (!layers) {
    return std::nullopt;
  }
  kv_cache_make_room(cache, 1);
  attach_cache(cache, *layers);

  const int threads = step_threads();
  at::Tensor h = x.clone(at::MemoryFormat::Contiguous);
  StepState state(h.data_ptr<float>(), *layers, threads);

#pragma omp parallel num_threads(threads)
  run_layers(*layers, state, omp_get_thread_num(), omp_get_num_threads());

  for (size_t l = 0; l < layers->size(); ++l) {
    kv_cache_mark_filled(cache, l, (*layers)[l].used + 1);
  }
  return h;
}
