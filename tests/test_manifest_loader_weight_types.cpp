// Packed archive types (float16, q8, q4): writer -> reader round trips, and the
// size and type checks of entries written by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "manifest_loader/archive_writer.h"
#include "manifest_loader/manifest_loader.h"
#include "test_support.h"

namespace {

using kelm_test::temp_path;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using ManifestPtr = std::unique_ptr<ManifestData, decltype(&manifest_free)>;

constexpr int64_t kRows = 6;
constexpr int64_t kCols = 96;  // three q8 blocks per row

// Values over many magnitudes, with a zero block, half's limits (overflow,
// subnormals) and negative zero.
at::Tensor awkward_matrix() {
  // The fixed seed makes every call return the same matrix, so a test may call this again to get
  // its expected values.
  at::manual_seed(3);
  // One power of ten per row, broadcast over the columns. The upper bound of randint is exclusive,
  // so the factors run from 1e-6 to 1e3.
  at::Tensor m = at::randn({kRows, kCols}) * at::pow(10.0, at::randint(-6, 4, {kRows, 1}));
  // Columns 32 to 63 of row 1 are exactly its middle block, whose largest magnitude becomes 0 and
  // gives no usable divisor for a scale.
  m[1].narrow(0, 32, 32).zero_();
  // Half's largest finite value is 65504, so this becomes infinity. The next value, 3e-8, lies
  // just above half of the smallest subnormal (2^-24, about 5.96e-8) and rounds up to it.
  m[2][0] = 70000.0f;
  m[2][1] = 3e-8f;
  m[2][2] = -0.0f;
  return m;
}

ManifestPtr write_and_load(const std::string& file, const at::Tensor& m, WeightType type) {
  const std::string path = temp_path(file);
  {
    // The inner scope ends the writer before the file is loaded.
    ArchiveWriter writer(path);
    writer.add("m", m, type);
  }
  return ManifestPtr(manifest_load(path), &manifest_free);
}

TEST(PackedTypes, Float16RoundTripIsTheIeeeConversion) {
  const at::Tensor m = awkward_matrix();
  ManifestPtr archive = write_and_load("f16.kelm", m, WeightType::kFloat16);
  ASSERT_TRUE(archive);
  const at::Tensor read = manifest_get_dequantised(archive.get(), "m");
  ASSERT_TRUE(read.defined());
  const at::Tensor expected = m.to(at::kHalf).to(at::kFloat);
  // Positions of infinities are compared first. The next check replaces them with 1 or -1 by sign,
  // so it covers the sign of an overflow as well as the finite values.
  EXPECT_TRUE(at::equal(read.isinf(), expected.isinf()));
  EXPECT_TRUE(at::equal(read.nan_to_num(0, 1, -1), expected.nan_to_num(0, 1, -1)));
  // at::equal takes -0.0 and 0.0 as the same, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(read[2][2].item<float>()));
}

TEST(PackedTypes, BlockTypesRoundTripWithinHalfABlockScale) {
  const std::pair<WeightType, double> types[] = {{WeightType::kQ8, Q8_LIMIT}, {WeightType::kQ4, Q4_LIMIT}};
  for (const auto& [type, limit] : types) {
    SCOPED_TRACE(weight_type_name(type));
    const at::Tensor m = awkward_matrix();
    m[2][0] = 7.0f;  // no overflow, but keeps the block's others coarse
    // Columns 64 to 95 of row 3 run from -limit to 15/16 of limit in steps of limit/16. The
    // largest magnitude is limit, so the block's scale is 1. Column 64 holds -limit and column 80,
    // sixteen steps on, holds 0, which the last two checks read back.
    m[3].narrow(0, 64, 32).copy_(at::arange(-16, 16).to(at::kFloat) * (limit / 16));  // both extremes
    ManifestPtr archive = write_and_load("blocks.kelm", m, type);
    ASSERT_TRUE(archive);
    const at::Tensor read = manifest_get_dequantised(archive.get(), "m");
    ASSERT_TRUE(read.defined());
    const at::Tensor blocks = m.reshape({kRows, kCols / 32, 32});
    // Rounding to the nearest code errs by at most half a scale, and a block's scale is its
    // largest magnitude over limit. A block peaking at 7.0 may thus be off by 3.5/limit. The
    // factor 1 + 1e-5 leaves room for float rounding.
    const at::Tensor bound = std::get<0>(blocks.abs().max(-1, true)) / limit / 2.0 * (1 + 1e-5);
    const at::Tensor error = (read.reshape_as(blocks) - blocks).abs();
    // The comparison must admit equality: in the zero block both the bound and the error are 0.
    EXPECT_TRUE((error <= bound).all().item<bool>()) << (error - bound).max();
    EXPECT_TRUE(read[1].narrow(0, 32, 32).eq(0).all().item<bool>());
    EXPECT_FLOAT_EQ(read[3][64].item<float>(), -limit);
    EXPECT_FLOAT_EQ(read[3][64 + 16].item<float>(), 0.0f);
  }
}

TEST(PackedTypes, PackedEntriesAreReadPackedAndRefusedAsFloat32) {
  const at::Tensor m = awkward_matrix();
  for (const WeightType type : {WeightType::kFloat16, WeightType::kQ8, WeightType::kQ4}) {
    SCOPED_TRACE(weight_type_name(type));
    ManifestPtr archive = write_and_load("packed.kelm", m, type);
    ASSERT_TRUE(archive);
    const PackedMatrix packed = manifest_get_packed(archive.get(), "m");
    ASSERT_TRUE(packed.defined());
    EXPECT_EQ(packed.type, type);
    EXPECT_EQ(packed.rows, kRows);
    EXPECT_EQ(packed.cols, kCols);
    // For 96 columns a row takes 192 bytes as float16, 108 as q8 (three blocks of 36) and 60 as q4
    // (three blocks of 20).
    EXPECT_EQ(packed.bytes.numel(), kRows * *weight_bytes(type, kCols));
    std::vector<float> row(kCols);
    // A row past the first also checks that row() steps by the packed row size.
    dequantise(type, packed.row(4), kCols, row.data());
    EXPECT_TRUE(at::equal(at::from_blob(row.data(), {kCols}),
                          manifest_get_dequantised(archive.get(), "m")[4]));

    // Capture starts after the load, so the exact comparison below sees only what this one read
    // prints.
    CaptureStderr();
    EXPECT_FALSE(manifest_get_tensor(archive.get(), "m").defined());
    EXPECT_EQ(GetCapturedStderr(),
              std::string("[manifest] m is stored as ") + weight_type_name(type) + ", not float32\n");
  }
}

TEST(PackedTypes, FloatArchivesNameNoType) {
  const std::string path = temp_path("plain.kelm");
  {
    ArchiveWriter writer(path);
    writer.add("m", awkward_matrix(), WeightType::kFloat32);
  }
  ManifestPtr archive(manifest_load(path), &manifest_free);
  ASSERT_TRUE(archive);
  // Float32 is marked by an empty dtype, and such an entry is read as a plain tensor, never as a
  // packed matrix.
  EXPECT_EQ(archive->tensors.at("m").dtype, "");
  EXPECT_TRUE(at::equal(manifest_get_tensor(archive.get(), "m"), awkward_matrix()));
  EXPECT_FALSE(manifest_get_packed(archive.get(), "m").defined());
}

struct BadEntry {
  const char* what;
  const char* entry;  // the manifest entry of "x", over a record of kRecordBytes
  const char* line;   // the line the read prints
};

constexpr size_t kRecordBytes = 2 * 36;  // two q8 blocks, 3.6 q4 blocks, or 36 halves

TEST(PackedTypes, EntriesOutsideTheirRecordOrOfUnknownTypesAreRefused) {
  // Offsets count elements, not bytes. For q8, offset 32 skips one block, and two more end at byte
  // 108 of 72. For q4, offset 64 skips 40 bytes and two blocks end at 80. For float16, offset 1
  // plus 36 elements ends at 74. The overflowing count is 2^62, whose doubling to bytes no longer
  // fits a signed 64-bit integer.
  const BadEntry cases[] = {
      {"q8 rows of no whole blocks",
       R"({"storage_key": "0", "offset": 0, "shape": [2, 30], "numel": 60, "dtype": "q8"})",
       "Data too small"},
      {"q8 of one dimension",
       R"({"storage_key": "0", "offset": 0, "shape": [64], "numel": 64, "dtype": "q8"})",
       "Data too small"},
      {"q8 offset inside a block",
       R"({"storage_key": "0", "offset": 16, "shape": [1, 32], "numel": 32, "dtype": "q8"})",
       "Data too small"},
      {"q8 one block past the record",
       R"({"storage_key": "0", "offset": 32, "shape": [2, 32], "numel": 64, "dtype": "q8"})",
       "Data too small"},
      {"q4 rows of no whole blocks",
       R"({"storage_key": "0", "offset": 0, "shape": [1, 48], "numel": 48, "dtype": "q4"})",
       "Data too small"},
      {"q4 offset inside a block",
       R"({"storage_key": "0", "offset": 8, "shape": [1, 32], "numel": 32, "dtype": "q4"})",
       "Data too small"},
      {"q4 one block past the record",
       R"({"storage_key": "0", "offset": 64, "shape": [2, 32], "numel": 64, "dtype": "q4"})",
       "Data too small"},
      {"float16 one element past the record",
       R"({"storage_key": "0", "offset": 1, "shape": [36], "numel": 36, "dtype": "float16"})",
       "Data too small"},
      {"float16 byte count overflowing",
       R"({"storage_key": "0", "offset": 0, "shape": [1], "numel": 4611686018427387904, "dtype": "float16"})",
       "Data too small"},
      {"unknown type",
       R"({"storage_key": "0", "offset": 0, "shape": [2], "numel": 2, "dtype": "int4"})",
       "Unknown dtype \"int4\""},
  };
  for (const BadEntry& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_path("bad.kelm");
    {
      ArchiveWriter writer(path);
      writer.add_raw_record("data/0", std::string(kRecordBytes, '\1'));
      // The raw calls take the record and entry text as given, which lets a test describe data
      // that add() would not produce.
      writer.add_raw_entry("x", c.entry);
    }
    ManifestPtr archive(manifest_load(path), &manifest_free);
    // The archive itself must load: a bad entry is refused when it is read.
    ASSERT_TRUE(archive);
    CaptureStderr();
    EXPECT_FALSE(manifest_get_dequantised(archive.get(), "x").defined());
    EXPECT_FALSE(manifest_get_packed(archive.get(), "x").defined());
    // Both reads print into the same capture, so the expected line is searched for within the log.
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST(PackedTypes, EntriesThatFillTheirRecordExactlyAreRead) {
  const std::string path = temp_path("exact.kelm");
  {
    ArchiveWriter writer(path);
    writer.add_raw_record("data/0", std::string(kRecordBytes, '\1'));
    // Offset 32 is the second q8 block, bytes 36 to 71, which ends exactly at the record's end.
    // The 36 halves below fill all 72 bytes.
    writer.add_raw_entry("q", R"({"storage_key": "0", "offset": 32, "shape": [1, 32], "numel": 32, "dtype": "q8"})");
    writer.add_raw_entry("h", R"({"storage_key": "0", "offset": 0, "shape": [6, 6], "numel": 36, "dtype": "float16"})");
  }
  ManifestPtr archive(manifest_load(path), &manifest_free);
  ASSERT_TRUE(archive);
  float scale;
  // Every record byte is 1, so the block's scale has this bit pattern in either byte order. Each
  // code is 1 too, so every element equals the scale itself. Read as halves, the same bytes give
  // 0x0101.
  std::memset(&scale, 1, sizeof scale);
  EXPECT_TRUE(manifest_get_dequantised(archive.get(), "q").eq(scale).all().item<bool>());
  EXPECT_TRUE(manifest_get_dequantised(archive.get(), "h").eq(half_to_float(0x0101)).all().item<bool>());
}

}  // namespace
