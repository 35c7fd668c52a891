// Element types of archive entries and the byte layout of the packed ones.
// Header-only, so that the decoder's kernels share the layout without linking
// the archive reader.
//
//   float32  4 bytes per element, little-endian (every entry without "dtype")
//   float16  2 bytes per element, IEEE half, little-endian
//   q8       a 2-D [rows, cols] entry with cols a multiple of 32; each row is
//            cols / 32 blocks of 36 bytes: a little-endian float32 scale, then
//            32 signed 8-bit values; element j of a block is scale * value[j]
//   q4       as q8, with blocks of 20 bytes: a little-endian float32 scale,
//            then 16 bytes of 4-bit codes c in 0..15 (value c - 8, -7 to 7);
//            byte k holds element k in its low and element k + 16 in its
//            high four bits
#pragma once

#include <ATen/ATen.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

enum class WeightType { kFloat32, kFloat16, kQ8, kQ4 };

constexpr int64_t Q8_BLOCK = 32;                                   // values per block
constexpr int64_t Q8_BLOCK_BYTES = sizeof(float) + Q8_BLOCK;       // scale, then values
constexpr float Q8_LIMIT = 127.0f;                                 // largest stored magnitude
constexpr int64_t Q4_BLOCK_BYTES = sizeof(float) + Q8_BLOCK / 2;   // scale, then two codes a byte
constexpr float Q4_LIMIT = 7.0f;                                   // largest stored magnitude
constexpr int Q4_ZERO_CODE = 8;                                    // the code of value 0

// Whether the type stores blocks of Q8_BLOCK elements with a scale each (q8, q4).
inline bool is_block_type(WeightType type) { return type == WeightType::kQ8 || type == WeightType::kQ4; }

// Bytes of one block of a block type.
inline int64_t block_bytes(WeightType type) {
  return type == WeightType::kQ4 ? Q4_BLOCK_BYTES : Q8_BLOCK_BYTES;
}

// The manifest's name of a type ("float32", "float16", "q8").
inline const char* weight_type_name(WeightType type) {
  switch (type) {
    case WeightType::kFloat16: return "float16";
    case WeightType::kQ8: return "q8";
    case WeightType::kQ4: return "q4";
    default: return "float32";
  }
}

// The type a manifest "dtype" names; an absent field (empty text) is float32,
// an unknown name nothing.
inline std::optional<WeightType> weight_type_from_name(const std::string& name) {
  if (name.empty() || name == "float32") return WeightType::kFloat32;
  if (name == "float16") return WeightType::kFloat16;
  if (name == "q8") return WeightType::kQ8;
  if (name == "q4") return WeightType::kQ4;
  return std::nullopt;
}

// The type a tool's "--weights f32|f16|q8|q4" names, nothing for another text.
inline std::optional<WeightType> weight_type_from_option(const std::string& option) {
  if (option == "f32") return WeightType::kFloat32;
  if (option == "f16") return WeightType::kFloat16;
  if (option == "q8") return WeightType::kQ8;
  if (option == "q4") return WeightType::kQ4;
  return std::nullopt;
}

// Bytes of `elements` elements of the type, or nothing when the count is
// negative, does not fill whole blocks of a block type or the bytes do not fit 64 bits.
inline std::optional<int64_t> weight_bytes(WeightType type, int64_t elements) {
  if (elements < 0) return std::nullopt;
  int64_t bytes = 0;
  switch (type) {
    case WeightType::kFloat32:
      if (__builtin_mul_overflow(elements, int64_t{4}, &bytes)) return std::nullopt;
      return bytes;
    case WeightType::kFloat16:
      if (__builtin_mul_overflow(elements, int64_t{2}, &bytes)) return std::nullopt;
      return bytes;
    case WeightType::kQ8:
    case WeightType::kQ4:
      if (elements % Q8_BLOCK != 0) return std::nullopt;
      return elements / Q8_BLOCK * block_bytes(type);  // never overflows: 36 / 32 < 4
  }
  return std::nullopt;
}

inline float half_to_float(uint16_t bits) { return c10::detail::fp16_ieee_to_fp32_value(bits); }
inline uint16_t float_to_half(float value) { return c10::detail::fp16_ieee_from_fp32_value(value); }

// The scale at the start of a q8 or q4 block.
inline float q8_block_scale(const uint8_t* block) {
  float scale;
  std::memcpy(&scale, block, sizeof scale);
  return scale;
}

inline const int8_t* q8_block_values(const uint8_t* block) {
  return reinterpret_cast<const int8_t*>(block + sizeof(float));
}

// Packs one row of `cols` floats (a multiple of Q8_BLOCK) into q8 blocks:
// each block's scale is its largest magnitude / 127, each value the nearest
// integer of element / scale, so an element is off by at most scale / 2.
inline void quantise_row_q8(const float* row, int64_t cols, uint8_t* out) {
  for (int64_t b = 0; b < cols / Q8_BLOCK; ++b) {
    const float* values = row + b * Q8_BLOCK;
    float largest = 0.0f;
    for (int64_t j = 0; j < Q8_BLOCK; ++j) largest = std::max(largest, std::fabs(values[j]));
    const float scale = largest / Q8_LIMIT;
    uint8_t* block = out + b * Q8_BLOCK_BYTES;
    std::memcpy(block, &scale, sizeof scale);
    auto* stored = reinterpret_cast<int8_t*>(block + sizeof(float));
    for (int64_t j = 0; j < Q8_BLOCK; ++j) {
      const float q = scale > 0.0f ? std::nearbyint(values[j] / scale) : 0.0f;
      stored[j] = static_cast<int8_t>(std::clamp(q, -Q8_LIMIT, Q8_LIMIT));
    }
  }
}

// The 16 code bytes of a q4 block.
inline const uint8_t* q4_block_codes(const uint8_t* block) { return block + sizeof(float); }

// Value j (-7 to 7) of a q4 block.
inline int q4_block_value(const uint8_t* block, int64_t j) {
  const uint8_t byte = q4_block_codes(block)[j % (Q8_BLOCK / 2)];
  return (j < Q8_BLOCK / 2 ? byte & 0x0F : byte >> 4) - Q4_ZERO_CODE;
}

// Packs one row of `cols` floats (a multiple of Q8_BLOCK) into q4 blocks:
// each block's scale is its largest magnitude / 7, each value the nearest
// integer of element / scale, so an element is off by at most scale / 2.
inline void quantise_row_q4(const float* row, int64_t cols, uint8_t* out) {
  constexpr int64_t half = Q8_BLOCK / 2;
  for (int64_t b = 0; b < cols / Q8_BLOCK; ++b) {
    const float* values = row + b * Q8_BLOCK;
    float largest = 0.0f;
    for (int64_t j = 0; j < Q8_BLOCK; ++j) largest = std::max(largest, std::fabs(values[j]));
    const float scale = largest / Q4_LIMIT;
    uint8_t* block = out + b * Q4_BLOCK_BYTES;
    std::memcpy(block, &scale, sizeof scale);
    auto code = [&](int64_t j) {
      const float q = scale > 0.0f ? std::nearbyint(values[j] / scale) : 0.0f;
      return static_cast<uint8_t>(static_cast<int>(std::clamp(q, -Q4_LIMIT, Q4_LIMIT)) + Q4_ZERO_CODE);
    };
    for (int64_t k = 0; k < half; ++k) {
      block[sizeof(float) + k] = static_cast<uint8_t>(code(k) | (code(k + half) << 4));
    }
  }
}

// The floats of `count` packed elements starting at `bytes` (for q8 and q4:
// whole blocks, count a multiple of Q8_BLOCK).
inline void dequantise(WeightType type, const uint8_t* bytes, int64_t count, float* out) {
  switch (type) {
    case WeightType::kFloat32:
      std::memcpy(out, bytes, static_cast<size_t>(count) * sizeof(float));
      return;
    case WeightType::kFloat16:
      for (int64_t i = 0; i < count; ++i) {
        uint16_t bits;
        std::memcpy(&bits, bytes + 2 * i, sizeof bits);
        out[i] = half_to_float(bits);
      }
      return;
    case WeightType::kQ8:
      for (int64_t b = 0; b < count / Q8_BLOCK; ++b) {
        const uint8_t* block = bytes + b * Q8_BLOCK_BYTES;
        const float scale = q8_block_scale(block);
        const int8_t* values = q8_block_values(block);
        for (int64_t j = 0; j < Q8_BLOCK; ++j) {
          out[b * Q8_BLOCK + j] = scale * static_cast<float>(values[j]);
        }
      }
      return;
    case WeightType::kQ4:
      for (int64_t b = 0; b < count / Q8_BLOCK; ++b) {
        const uint8_t* block = bytes + b * Q4_BLOCK_BYTES;
        const float scale = q8_block_scale(block);
        for (int64_t j = 0; j < Q8_BLOCK; ++j) {
          out[b * Q8_BLOCK + j] = scale * static_cast<float>(q4_block_value(block, j));
        }
      }
      return;
  }
}

// A matrix [rows, cols] in a packed type, rows running along the input
// dimension; `bytes` (uint8) holds exactly the rows' packed bytes.
struct PackedMatrix {
  WeightType type = WeightType::kFloat32;
  int64_t rows = 0;
  int64_t cols = 0;
  at::Tensor bytes;

  bool defined() const { return bytes.defined(); }
  const uint8_t* data() const { return bytes.data_ptr<uint8_t>(); }
  int64_t row_bytes() const { return *weight_bytes(type, cols); }
  const uint8_t* row(int64_t r) const { return data() + r * row_bytes(); }
};
