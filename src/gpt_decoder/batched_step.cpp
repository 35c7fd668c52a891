#include "gpt_decoder/batched_step.h"

#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gpt_decoder/batched_kernels.h"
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

// The team's working room for products of transposed weights, and this
// thread's own input of packed products.
struct TeamMember {
  int threads;
  float* partials;
  ProductInput* packed_input;
};

// The rows of the product for every input row, claimed with the other
// threads of the team, each finished range passed to `done`; called by every
// thread of the team.
template <typename Done>
void product_rows(const LayerProduct& product, const RowBatch& x, ColumnClaims& claims,
                  const TeamMember& me, const Done& done) {
  if (product.packed) {
    // Each thread quantises the inputs itself, which costs less than a barrier.
    const PackedRows& p = *product.packed;
    me.packed_input->prepare(p.type, x.in, x.batch, p.cols, p.cols);
    claims.rows.take_all(p.rows, CLAIMED_ROWS, me.threads, [&](ItemRange rows) {
      packed_product(p, *me.packed_input, rows, x.out, p.rows);
      done(rows);
    });
  } else if (product.dense.transposed) {
    dense_columns_batch(product.dense, x, claims, me.partials, done);
  } else {
    claims.rows.take_all(product.dense.rows, CLAIMED_ROWS, me.threads, [&](ItemRange rows) {
      dense_rows_batch(product.dense, x, rows);
      done(rows);
    });
  }
}

// One sequence's cache buffers of one layer as raw pointers.
struct RowCache {
  float* keys;    // [16, room, 64]
  float* values;
  int64_t room;
  int64_t used;   // positions cached before this step; the new one goes at `used`
};

// One layer's parameters and the cache buffers of every row.
struct LayerPlan {
  NormParams ln_1;
  NormParams ln_2;
  LayerProduct c_attn;
  LayerProduct c_proj;
  LayerProduct c_fc;
  LayerProduct c_proj_mlp;
  std::vector<RowCache> rows;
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

bool rows_fit(const std::vector<StepRow>& rows) {
  return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const StepRow& row) {
    return row.cache != nullptr && is_single_position(row.x) && cache_has_buffers(*row.cache);
  });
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
                     {}});
  }
  if (!reader.all_fit()) {
    return std::nullopt;
  }
  return plans;
}

void attach_caches(const std::vector<StepRow>& rows, std::vector<LayerPlan>& plans) {
  for (size_t l = 0; l < plans.size(); ++l) {
    for (const StepRow& row : rows) {
      KVCache& cache = *row.cache;
      plans[l].rows.push_back({cache.key_buffers[l].data_ptr<float>(),
                               cache.value_buffers[l].data_ptr<float>(),
                               cache.key_buffers[l].size(2), kv_cache_positions(cache, l)});
    }
  }
}

// The working room the transposed products of the layers need.
int64_t partials_size(const std::vector<LayerPlan>& layers, int64_t batch) {
  int64_t size = 0;
  for (const LayerPlan& layer : layers) {
    for (const LayerProduct* p : {&layer.c_attn, &layer.c_proj, &layer.c_fc, &layer.c_proj_mlp}) {
      if (!p->packed && p->dense.transposed) {
        size = std::max(size, column_partials_size(p->dense, batch));
      }
    }
  }
  return size;
}

// The longest any row attends over in any layer of this step.
int64_t attended_positions(const std::vector<LayerPlan>& layers) {
  int64_t positions = 1;
  for (const LayerPlan& layer : layers) {
    for (const RowCache& row : layer.rows) positions = std::max(positions, row.used + 1);
  }
  return positions;
}

// The claims of every stage of one layer in one step.
struct LayerClaims {
  ColumnClaims attn, proj, fc, mlp;  // only products of transposed weights use `items`
  ItemClaims heads;
};

// Working memory shared by the threads of one step; every array holds one
// row per sequence, one after the other.
struct StepState {
  StepState(float* hidden_states, const std::vector<LayerPlan>& layers, int64_t batch_rows,
            int threads)
      : batch(batch_rows),
        x(hidden_states),
        qkv(batch * 3 * WIDTH),
        attended(batch * WIDTH),
        product(batch * WIDTH),
        hidden(batch * FEED_FORWARD_WIDTH),
        positions(attended_positions(layers)),
        scores(batch * HEADS * positions),
        normed(threads * batch * WIDTH),
        partials(partials_size(layers, batch)),
        packed_inputs(threads),
        claims(new LayerClaims[layers.size()]) {}

  int64_t batch;
  float* x;                     // hidden states [B, 1024], updated layer by layer
  std::vector<float> qkv;       // query, key and value of each new position [B, 3072]
  std::vector<float> attended;  // [B, 1024]
  std::vector<float> product;   // [B, 1024] output of c_proj or c_proj_mlp
  std::vector<float> hidden;    // feed-forward activations [B, 4096]
  int64_t positions;            // row length of `scores`
  std::vector<float> scores;    // [B * 16, positions]: each head's own row
  std::vector<float> normed;    // [threads, B, 1024]: each thread's own layer-norm outputs
  std::vector<float> partials;  // shared working room of the transposed products
  std::vector<ProductInput> packed_inputs;  // each thread's own
  std::unique_ptr<LayerClaims[]> claims;    // each layer's, fresh for this step
};

// Copies rows `rows` of each sequence's fused product qkv that are keys or
// values into its cache buffers at its new position.
void store_new_keys_values(const LayerPlan& layer, const float* qkv, ItemRange rows) {
  for (size_t b = 0; b < layer.rows.size(); ++b) {
    const RowCache& cache = layer.rows[b];
    const float* row_qkv = qkv + static_cast<int64_t>(b) * 3 * WIDTH;
    for (int64_t r = std::max(rows.begin, WIDTH); r < rows.end; ++r) {
      float* buffer = r < 2 * WIDTH ? cache.keys : cache.values;
      const int64_t channel = r % WIDTH;
      const int64_t head = channel / HEAD_WIDTH;
      buffer[(head * cache.room + cache.used) * HEAD_WIDTH + channel % HEAD_WIDTH] = row_qkv[r];
    }
  }
}

// to[b][r] += from[b][r] for the rows r in `rows` of every sequence b.
void add_rows(const float* from, int64_t batch, ItemRange rows, float* to) {
  for (int64_t b = 0; b < batch; ++b) {
    for (int64_t r = rows.begin; r < rows.end; ++r) {
      to[b * WIDTH + r] += from[b * WIDTH + r];
    }
  }
}

void gelu_rows(float* hidden, int64_t batch, ItemRange rows) {
  for (int64_t b = 0; b < batch; ++b) {
    gelu_tanh_values(hidden + b * FEED_FORWARD_WIDTH + rows.begin, rows.end - rows.begin);
  }
}

void layer_norm_rows(const float* x, const NormParams& norm, int64_t batch, float* out) {
  for (int64_t b = 0; b < batch; ++b) {
    layer_norm_row(x + b * WIDTH, norm, WIDTH, out + b * WIDTH);
  }
}

// The (sequence, head) pairs in `pairs`: attention of each new query over its
// sequence's cached positions.
void attend_heads(const LayerPlan& layer, StepState& state, ItemRange pairs) {
  for (int64_t pair = pairs.begin; pair < pairs.end; ++pair) {
    const int64_t b = pair / HEADS;
    const int64_t h = pair % HEADS;
    const RowCache& cache = layer.rows[static_cast<size_t>(b)];
    const int64_t head_start = h * cache.room * HEAD_WIDTH;
    attend_one_query(state.qkv.data() + b * 3 * WIDTH + h * HEAD_WIDTH, cache.keys + head_start,
                     cache.values + head_start, cache.used + 1,
                     state.scores.data() + pair * state.positions,
                     state.attended.data() + b * WIDTH + h * HEAD_WIDTH);
  }
}

// The part of every layer that this thread claims; called by every thread of
// the team, stages separated by barriers. Each thread normalises the hidden
// states itself, which costs less than a barrier after a single thread's norm.
void run_layers(const std::vector<LayerPlan>& layers, StepState& state, int thread,
                int threads) {
  const int64_t batch = state.batch;
  const TeamMember me{threads, state.partials.data(), &state.packed_inputs[thread]};
  float* normed = state.normed.data() + thread * batch * WIDTH;
  float* x = state.x;
  float* qkv = state.qkv.data();
  float* hidden = state.hidden.data();
  float* product = state.product.data();
  for (size_t l = 0; l < layers.size(); ++l) {
    const LayerPlan& layer = layers[l];
    LayerClaims& claims = state.claims[l];
    layer_norm_rows(x, layer.ln_1, batch, normed);
    product_rows(layer.c_attn, {normed, qkv, batch}, claims.attn, me,
                 [&](ItemRange rows) { store_new_keys_values(layer, qkv, rows); });
#pragma omp barrier
    claims.heads.take_all(batch * HEADS, 1, me.threads,
                          [&](ItemRange pairs) { attend_heads(layer, state, pairs); });
#pragma omp barrier
    product_rows(layer.c_proj, {state.attended.data(), product, batch}, claims.proj, me,
                 [&](ItemRange rows) { add_rows(product, batch, rows, x); });
#pragma omp barrier
    layer_norm_rows(x, layer.ln_2, batch, normed);
    product_rows(layer.c_fc, {normed, hidden, batch}, claims.fc, me,
                 [&](ItemRange rows) { gelu_rows(hidden, batch, rows); });
#pragma omp barrier
    product_rows(layer.c_proj_mlp, {hidden, product, batch}, claims.mlp, me,
                 [&](ItemRange rows) { add_rows(product, batch, rows, x); });
#pragma omp barrier
  }
}

// LibTorch's thread count, or one thread when called from inside a parallel
// region (the caller's threads are busy already).
int step_threads() { return omp_in_parallel() ? 1 : at::get_num_threads(); }

}  // namespace

bool fused_step_fits(GPTDecoderImpl& decoder) { return plan_layers(decoder).has_value(); }

std::optional<std::vector<at::Tensor>> fused_batched_step(GPTDecoderImpl& decoder,
                                                          const std::vector<StepRow>& rows) {
  if (!rows_fit(rows)) {
    return std::nullopt;
  }
  std::optional<std::vector<LayerPlan>> layers = plan_layers(decoder);
  if (!layers) {
    return std::nullopt;
  }
  std::vector<at::Tensor> inputs;
  for (const StepRow& row : rows) {
    kv_cache_make_room(*row.cache, 1);
    inputs.push_back(row.x.reshape({1, WIDTH}));
  }
  attach_caches(rows, *layers);

  const int threads = step_threads();
  const auto batch = static_cast<int64_t>(rows.size());
  at::Tensor h = at::cat(inputs, 0).contiguous();
  StepState state(h.data_ptr<float>(), *layers, batch, threads);

#pragma omp parallel num_threads(threads)
  run_layers(*layers, state, omp_get_thread_num(), omp_get_num_threads());

  std::vector<at::Tensor> outputs;
  for (size_t b = 0; b < rows.size(); ++b) {
    for (size_t l = 0; l < layers->size(); ++l) {
      kv_cache_mark_filled(*rows[b].cache, l, (*layers)[l].rows[b].used + 1);
    }
    outputs.push_back(h[static_cast<int64_t>(b)].view({1, 1, WIDTH}));
  }
  return outputs;
}

std::optional<at::Tensor> fused_single_step(GPTDecoderImpl& decoder, const at::Tensor& x,
                                            KVCache& cache) {
  std::optional<std::vector<at::Tensor>> stepped = fused_batched_step(decoder, {{x, &cache}});
  if (!stepped) return std::nullopt;
  return stepped->front();
}
