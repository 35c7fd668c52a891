// Weight archive reader: manifest scanning, tensor reads and the exported
// archive functions, on archives written by our writer, by hand and by Python.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "manifest_loader/archive_writer.h"
#include "manifest_loader/manifest_loader.h"
#include "manifest_loader/parallel_file_reader.h"
#include "test_support.h"

namespace {

using kelm_test::temp_path;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using ManifestPtr = std::unique_ptr<ManifestData, decltype(&manifest_free)>;

// A TensorMeta as one comparable (and printable) value.
using MetaFields = std::tuple<std::string, int32_t, std::vector<int64_t>, std::vector<int64_t>, int64_t>;

// Exercises the archive reader step by step: the two JSON number scanners on bare text, the
// manifest scan, tensor reads, load failures, the exported handle functions and last the file
// reader that splits long spans. write_archive puts given manifest text into a temporary file,
// load_logged opens it and read_logged fetches one tensor; both return what was printed along with
// the result, since the log lines are checked too. Entries are compared as MetaFields tuples built
// here from a TensorMeta.
MetaFields fields(const ManifestData::TensorMeta& meta) {
  return {meta.storage_key, meta.offset, meta.shape, meta.stride, meta.numel};
}

std::map<std::string, MetaFields> all_fields(const ManifestData& data) {
  std::map<std::string, MetaFields> result;
  for (const auto& [name, meta] : data.tensors) result.emplace(name, fields(meta));
  return result;
}

// The raw little-endian bytes of a float32 tensor (this machine is little-endian).
std::string float_bytes(const at::Tensor& values) {
  // contiguous() matters for views: the bytes are taken in one run from data_ptr, so the values
  // must lie in row-major order without gaps.
  const at::Tensor flat = values.to(at::kFloat).contiguous();
  return std::string(static_cast<const char*>(flat.data_ptr()), flat.numel() * sizeof(float));
}

// Writes an archive whose manifest record holds exactly `manifest_text`, plus raw records.
std::string write_archive(const std::string& file, const std::string& manifest_text,
                          const std::map<std::string, std::string>& records = {}) {
  const std::string path = temp_path(file);
  ArchiveWriter writer(path);
  writer.set_manifest_record("");
  for (const auto& [name, bytes] : records) writer.add_raw_record(name, bytes);
  // The text goes in as a raw record, so malformed manifests reach the reader byte for byte.
  writer.add_raw_record("manifest.json", manifest_text);
  writer.finish();
  return path;
}

// A load's handle and what it printed. The pointer frees the handle through manifest_free; after a
// failed load it holds null and the deleter does not run.
struct LoadResult {
  ManifestPtr data;
  std::string log;
};

// Loads with stderr captured. GoogleTest allows one stderr capture at a time, so this must not be
// called between a caller's own CaptureStderr and GetCapturedStderr.
LoadResult load_logged(const std::string& path) {
  CaptureStderr();
  ManifestData* data = manifest_load(path);
  return {ManifestPtr(data, &manifest_free), GetCapturedStderr()};
}

struct TensorRead {
  at::Tensor tensor;
  std::string log;
};

// Reads one tensor under the same capture rule. An undefined tensor is the sign of failure; the
// reason, if one was printed, is in the log.
TensorRead read_logged(const ManifestData* data, const std::string& name) {
  CaptureStderr();
  at::Tensor tensor = manifest_get_tensor(data, name);
  return {tensor, GetCapturedStderr()};
}

// Searching backwards from position 0 can match only at the start, so rfind is a prefix test. The
// second half wants the first newline to be the last character. For an empty log both of its sides
// are npos, so it takes a non-empty prefix to turn an empty log down.
bool is_one_line_starting_with(const std::string& log, const std::string& prefix) {
  return log.rfind(prefix, 0) == 0 && log.find('\n') == log.size() - 1;
}

// ---------------------------------------------------------------- scanners

struct IntValueCase {
  const char* text;
  const char* key;
  int64_t expected;
};

// The scanner looks for the key with its quotes and a colon, then converts the digits that follow.
// The closing quote keeps offset from matching offset_scale, and 12abc gives 12. A missing key, a
// key without quotes or a missing colon gives 0, so the result alone does not tell an absent
// member from a zero.
TEST(JsonIntValue, ReadsTheNumberAfterTheQuotedKey) {
  const IntValueCase cases[] = {
      {R"({"offset": 12})", "offset", 12},
      {R"({"offset":-7,"numel":3})", "offset", -7},
      {"{\"offset\":\t \t+5}", "offset", 5},
      {"{\"offset\":\n  42}", "offset", 42},  // the conversion itself skips newlines
      {R"({"numel": 9223372036854775807})", "numel", INT64_MAX},
      {R"({"numel": 12abc})", "numel", 12},
      {R"({"offset_scale": 3, "offset": 7})", "offset", 7},
      {R"({"numel": 4})", "offset", 0},
      {R"({offset: 4})", "offset", 0},
      {R"({"offset" 4})", "offset", 0},
  };
  for (const IntValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_int_value(c.text, c.key), c.expected);
  }
}

struct IntArrayCase {
  const char* text;
  const char* key;
  std::vector<int64_t> expected;
};

// Pieces lie between commas, and one with neither digit nor minus is dropped. So a quoted "4"
// gives 4, x gives nothing, and 1-2 is one piece that stops at 1. Without a closing bracket the
// result is empty. The search for the opening bracket runs on past other members: a shape of 5
// takes the array of stride.
TEST(JsonIntArray, ConvertsEachPieceFromItsFirstDigitOrMinus) {
  const IntArrayCase cases[] = {
      {R"({"shape": [2, 3, 4]})", "shape", {2, 3, 4}},
      {R"({"shape": []})", "shape", {}},
      {R"({"shape": [ ]})", "shape", {}},
      {R"({"shape": ["4", "5"]})", "shape", {4, 5}},
      {R"({"shape": [x, 3, ]})", "shape", {3}},
      {R"({"shape": [-1,7]})", "shape", {-1, 7}},
      {R"({"shape": [1-2]})", "shape", {1}},
      {R"({"stride": [1], "shape": [8]})", "shape", {8}},
      {R"({"shape": [2, 3)", "shape", {}},
      {R"({"shape": 5, "stride": [1]})", "shape", {1}},
      {R"({"stride": [1]})", "shape", {}},
  };
  for (const IntArrayCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_int_array(c.text, c.key), c.expected);
  }
}

// An absent key gives a default, but a present and unusable number throws: a quote or brace where
// digits should be, a minus with no digits after it, or 9223372036854775808, one above the int64
// maximum.
TEST(JsonScanners, MalformedNumbersThrowWithTheConversionsText) {
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"quoted value", [] { json_int_value(R"({"offset": "12"})", "offset"); }},
      {"no digits", [] { json_int_value(R"({"numel": })", "numel"); }},
      {"out of range", [] { json_int_value(R"({"numel": 9223372036854775808})", "numel"); }},
      {"lone minus in array", [] { json_int_array(R"({"shape": [2, x-]})", "shape"); }},
      {"array value out of range", [] { json_int_array(R"({"shape": [99999999999999999999]})", "shape"); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {  // invalid_argument and out_of_range
      // The bare function name is libstdc++'s text for both exceptions; it turns up again in the
      // loader's own failure line.
      EXPECT_STREQ(error.what(), "stoll");
    }
  }
}

// ---------------------------------------------------------------- manifest scan

struct ScanCase {
  const char* label;
  const char* manifest;
  std::map<std::string, MetaFields> expected;
};

// Each case compares the whole set of entries, so an extra or lost entry fails as well as a wrong
// field. The scan goes by text patterns and not by JSON structure, which explains the results for
// nested objects and string members.
TEST(ManifestScan, ManifestTextsGiveTheirEntries) {
  // Fields in order: storage key, offset, shape, stride, numel. Offsets and strides count
  // elements, not bytes.
  const MetaFields a{"0", 0, {2, 3}, {3, 1}, 6};
  const MetaFields b{"1", 6, {4}, {1}, 4};
  const char* const entry_a =
      R"({"storage_key": "0", "offset": 0, "shape": [2, 3], "stride": [3, 1], "numel": 6})";
  // The members stand in another order than in entry_a, so the scan cannot rely on their position.
  const char* const entry_b =
      R"({"numel": 4, "stride": [1], "storage_key": "1", "shape": [4], "offset": 6})";
  auto manifest = [](const std::string& members) { return "{" + members + "}"; };
  const std::string flat = manifest(std::string("\"a\": ") + entry_a + ",\n\"b\":\t\n" + entry_b);
  const std::string nested =
      manifest(std::string("\"tensors\": {\"a\": ") + entry_a + ", \"b\": " + entry_b + "}");
  const std::string scalars = manifest(std::string("\"version\": 3, \"a\": ") + entry_a +
                                       ", \"format\": \"kelm\"");
  const std::string string_before_entry =
      manifest(std::string("\"format\": \"kelm\", \"a\": ") + entry_a);
  // Three of these names contain a member name (offset, shape, storage_key), and the scan leaves
  // such entries out; only a comes through.
  const std::string member_names = manifest(
      std::string("\"layer.offset_scale\": ") + entry_b + ", \"x.shape\": " + entry_b +
      ", \"a\": " + entry_a + ", \"storage_key_map\": " + entry_b);
  const std::string no_stride =
      manifest(R"("s": {"storage_key": "k", "offset": 3, "shape": [5], "numel": 5})");
  const std::string zero_dim =
      manifest(R"("s": {"storage_key": "k", "offset": 1, "shape": [], "stride": [], "numel": 1})");
  // Quotes around sizes are tolerated, as in json_int_array, whereas a quoted offset or numel
  // fails the load.
  const std::string quoted_sizes = manifest(
      R"("s": {"storage_key": "k", "offset": 0, "shape": ["2", "3"], "stride": ["3", 1], "numel": 6})");
  // 4294967301 is 2^32 + 5, and offset is an int32_t, so 5 is left.
  const std::string wide_offset =
      manifest(R"("s": {"storage_key": "k", "offset": 4294967301, "shape": [1], "numel": 1})");
  // The name comes first with b's fields and then with a's; the second set replaces the first.
  const std::string duplicate = manifest(std::string("\"a\": ") + entry_b + ", \"a\": " + entry_a);

  const ScanCase cases[] = {
      {"flat, members in any order", flat.c_str(), {{"a", a}, {"b", b}}},
      // The outer member takes the first inner object as its own; "a" is lost.
      {"nested in an outer object", nested.c_str(), {{"tensors", a}, {"b", b}}},
      {"number and trailing string members skipped", scalars.c_str(), {{"a", a}}},
      // A string value followed by an entry is read as that entry's name.
      {"string member before an entry", string_before_entry.c_str(), {{"kelm", a}}},
      {"names holding member names ignored", member_names.c_str(), {{"a", a}}},
      {"missing stride", no_stride.c_str(), {{"s", {"k", 3, {5}, {}, 5}}}},
      {"[] shape", zero_dim.c_str(), {{"s", {"k", 1, {}, {}, 1}}}},
      {"quoted sizes in shape and stride", quoted_sizes.c_str(), {{"s", {"k", 0, {2, 3}, {3, 1}, 6}}}},
      {"offset cut to 32 bits", wide_offset.c_str(), {{"s", {"k", 5, {1}, {}, 1}}}},
      {"later duplicate wins", duplicate.c_str(), {{"a", a}}},
      {"empty object", "{}", {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The passes share one file name; loaded is freed at the end of a pass, before the file is
    // written again.
    const LoadResult loaded = load_logged(write_archive("scan.zip", c.manifest));
    ASSERT_NE(loaded.data, nullptr) << loaded.log;
    EXPECT_EQ(all_fields(*loaded.data), c.expected);
    EXPECT_EQ(loaded.log, "[manifest] Loaded " + std::to_string(c.expected.size()) +
                              " tensor entries from " + temp_path("scan.zip") + "\n");
  }
}

// The first manifest starts with a well-formed entry, and still nothing is returned: one bad
// number gives null and not a partial set of entries.
TEST(ManifestScan, QuotedOffsetOrNumelFailsTheWholeLoad) {
  const char* const manifests[] = {
      R"({"ok": {"storage_key": "0", "offset": 0, "shape": [1], "numel": 1},
          "s": {"storage_key": "0", "offset": "12", "shape": [1], "numel": 1}})",
      R"({"s": {"storage_key": "0", "offset": 0, "shape": [1], "numel": "1"}})",
  };
  for (const char* manifest : manifests) {
    SCOPED_TRACE(manifest);
    const LoadResult loaded = load_logged(write_archive("quoted.zip", manifest));
    EXPECT_EQ(loaded.data, nullptr);
    EXPECT_EQ(loaded.log, "[manifest] Failed: stoll\n");
  }
}

// ---------------------------------------------------------------- tensor reads

TEST(ManifestGetTensor, WriterRoundTripIsExact) {
  // Two edge shapes are among these: scale has no dimensions but one element, and empty has two
  // dimensions and no elements.
  const std::vector<std::pair<std::string, at::Tensor>> own = {
      {"block.weight", at::randn({2, 3, 4})},
      {"block.bias", at::arange(5, at::kFloat) - 2.5},
      {"scale", at::full({}, 0.1f)},
      {"empty", at::zeros({0, 3})},
  };
  const std::vector<std::pair<std::string, at::Tensor>> shared = {
      {"qkv.q", at::randn({3, 2})}, {"qkv.k", at::randn({4})}, {"qkv.v", at::randn({2, 2})}};
  const std::string path = temp_path("roundtrip.zip");
  {
    ArchiveWriter writer(path);
    for (const auto& [name, tensor] : own) writer.add(name, tensor);
    writer.add_shared(shared);
  }
  const LoadResult loaded = load_logged(path);
  ASSERT_NE(loaded.data, nullptr) << loaded.log;
  EXPECT_EQ(loaded.data->tensors.size(), own.size() + shared.size());

  std::vector<std::pair<std::string, at::Tensor>> all = own;
  all.insert(all.end(), shared.begin(), shared.end());
  for (const auto& [name, expected] : all) {
    SCOPED_TRACE(name);
    const TensorRead read = read_logged(loaded.data.get(), name);
    ASSERT_TRUE(read.tensor.defined()) << read.log;
    EXPECT_EQ(read.tensor.scalar_type(), at::kFloat);
    EXPECT_EQ(read.tensor.sizes(), expected.sizes());
    EXPECT_TRUE(at::equal(read.tensor, expected));
    EXPECT_EQ(read.log, "");
  }
  const auto& q = loaded.data->tensors.at("qkv.q");
  const auto& k = loaded.data->tensors.at("qkv.k");
  const auto& v = loaded.data->tensors.at("qkv.v");
  EXPECT_EQ(k.storage_key, q.storage_key);
  EXPECT_EQ(v.storage_key, q.storage_key);
  // Offsets count floats, not bytes: q fills 0 to 5, k starts at 6, and v at 6 + 4 = 10.
  EXPECT_EQ(std::vector<int64_t>({q.offset, k.offset, v.offset}), std::vector<int64_t>({0, 6, 10}));
}

// The archive comes from PyTorch's own writer, so a mistake shared by ArchiveWriter and the reader
// cannot hide here.
TEST(ManifestGetTensor, ReadsAnArchiveWrittenByPyTorchItself) {
  const std::string path = temp_path("python.zip");
  const std::string script = R"(
import struct, sys, torch
w = torch._C.PyTorchFileWriter(sys.argv[1])
w.write_record("data/7", struct.pack("<6f", 0.5, -1.25, 2.0, 3.75, -4.0, 0.001), 24)
m = b'{"head": {"storage_key": "7", "offset": 0, "shape": [2], "stride": [1], "numel": 2},' \
    b' "body": {"storage_key": "7", "offset": 2, "shape": [2, 2], "stride": [2, 1], "numel": 4}}'
w.write_record("manifest.json", m, len(m))
w.write_end_of_file()
)";
  kelm_test::write_file(temp_path("write_archive.py"), script);
  ASSERT_EQ(kelm_test::run_shell(std::string(KELM_PYTHON) + " " + temp_path("write_archive.py") +
                                 " " + path),
            0);
  const LoadResult loaded = load_logged(path);
  ASSERT_NE(loaded.data, nullptr) << loaded.log;
  const at::Tensor head = manifest_get_tensor(loaded.data.get(), "head");
  const at::Tensor body = manifest_get_tensor(loaded.data.get(), "body");
  ASSERT_TRUE(head.defined() && body.defined());
  EXPECT_TRUE(at::equal(head, at::tensor({0.5f, -1.25f})));
  EXPECT_TRUE(at::equal(body, at::tensor({2.0f, 3.75f, -4.0f, 0.001f}).reshape({2, 2})));
}

// The reverse direction: Python's json module is stricter than the loader's scan, so it can show
// that the writer's manifest is real JSON.
TEST(ArchiveWriter, OutputIsValidJsonAndRawFloatsForPyTorchsReader) {
  const at::Tensor weight = at::randn({3, 2});
  const at::Tensor bias = at::randn({2});
  const std::string path = temp_path("for_python.zip");
  {
    ArchiveWriter writer(path);
    writer.add("w", weight);
    // weight is stored a second time behind the two floats of bias, so s.b has offset 2 and Python
    // reads it from byte 8.
    writer.add_shared({{"s.a", bias}, {"s.b", weight}});
  }
  // Python rebuilds every tensor from the manifest (parsed as JSON) and the
  // raw record bytes, and prints its values.
  const std::string script = R"(
import json, struct, sys, torch
r = torch._C.PyTorchFileReader(sys.argv[1])
manifest = json.loads(r.get_record("manifest.json"))
for name in sorted(manifest):
    e = manifest[name]
    data = r.get_record("data/" + e["storage_key"])
    n = 1
    for size in e["shape"]:
        n *= size
    assert n == e["numel"]
    values = struct.unpack_from("<%df" % n, data, 4 * e["offset"])
    print(name, " ".join(repr(v) for v in values))
)";
  kelm_test::write_file(temp_path("read_archive.py"), script);
  const std::string out = temp_path("read_archive.out");
  ASSERT_EQ(kelm_test::run_shell(std::string(KELM_PYTHON) + " " + temp_path("read_archive.py") +
                                 " " + path + " > " + out),
            0);
  const std::map<std::string, at::Tensor> expected = {{"w", weight}, {"s.a", bias}, {"s.b", weight}};
  std::istringstream lines(kelm_test::read_file(out));
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    SCOPED_TRACE(name);
    std::vector<float> values;
    // Python prints each float32 as a double with enough digits to restore it, so the cast back is
    // exact and at::equal needs no tolerance.
    for (double v; words >> v;) values.push_back(static_cast<float>(v));
    ASSERT_EQ(expected.count(name), 1u);
    EXPECT_TRUE(at::equal(at::tensor(values), expected.at(name).reshape({-1})));
    ++seen;
  }
  // Catches tensors the script did not print; the loop alone would pass on empty output.
  EXPECT_EQ(seen, expected.size());
}

// An entry "t" over a record of `record_floats` values 0, 1, 2, ...
struct EntryCase {
  const char* label;
  const char* entry;
  int64_t record_floats;
  bool loads;
};

// A read needs a nonnegative offset, numel and sizes, a shape product within numel, and offset +
// numel within the record. Sizes -1 and -2 multiply to 2, so the product alone does not reveal
// them. The last two cases overflow 64 bits: 4294967296 squared is 2^64, which wraps to 0 and
// would match numel 0; numel 2^62 plus offset 1 makes 2^64 + 4 bytes, which wraps to 4 and would
// seem to fit the 8-byte record.
TEST(ManifestGetTensor, EntriesMustLieInsideTheirRecord) {
  const EntryCase cases[] = {
      {"fits exactly at an offset", R"("offset": 2, "shape": [2], "numel": 2)", 4, true},
      {"shape smaller than numel", R"("offset": 1, "shape": [2], "numel": 3)", 4, true},
      {"record too small", R"("offset": 0, "shape": [3], "numel": 3)", 2, false},
      {"offset + numel past the end", R"("offset": 2, "shape": [3], "numel": 3)", 4, false},
      {"shape product above numel", R"("offset": 0, "shape": [4], "numel": 2)", 2, false},
      {"negative offset", R"("offset": -2, "shape": [2], "numel": 2)", 2, false},
      {"negative numel", R"("offset": 2, "shape": [2], "numel": -2)", 2, false},
      {"negative sizes", R"("offset": 0, "shape": [-1, -2], "numel": 2)", 2, false},
      {"shape product wraps to zero",
       R"("offset": 0, "shape": [4294967296, 4294967296], "numel": 0)", 2, false},
      {"offset + numel wraps around",
       R"("offset": 1, "shape": [1], "numel": 4611686018427387904)", 2, false},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.label);
    const at::Tensor record = at::arange(c.record_floats, at::kFloat);
    const std::string manifest =
        std::string(R"({"t": {"storage_key": "r", )") + c.entry + "}}";
    const LoadResult loaded =
        load_logged(write_archive("entry.zip", manifest, {{"data/r", float_bytes(record)}}));
    // A bad range does not fail the load; it is found when the tensor is read.
    ASSERT_NE(loaded.data, nullptr) << loaded.log;
    const ManifestData::TensorMeta& meta = loaded.data->tensors.at("t");
    const TensorRead read = read_logged(loaded.data.get(), "t");
    if (c.loads) {
      ASSERT_TRUE(read.tensor.defined()) << read.log;
      // The shape decides how many values come back, not numel: offset 1 with shape [2] and numel
      // 3 gives the values 1 and 2.
      const int64_t count = std::accumulate(meta.shape.begin(), meta.shape.end(), int64_t{1},
                                            std::multiplies<int64_t>());
      EXPECT_TRUE(at::equal(read.tensor,
                            record.narrow(0, meta.offset, count).reshape(meta.shape)));
      EXPECT_EQ(read.log, "");
    } else {
      EXPECT_FALSE(read.tensor.defined());
      EXPECT_EQ(read.log, "[manifest] Data too small for t\n");
    }
  }
}

TEST(ManifestGetTensor, UnknownNamesAndMissingRecordsGiveUndefinedTensors) {
  const std::string manifest =
      R"({"ghost": {"storage_key": "absent", "offset": 0, "shape": [1], "numel": 1}})";
  // The load succeeds although the manifest names a record the file does not hold; that shows at
  // the read.
  const LoadResult loaded = load_logged(write_archive("ghost.zip", manifest));
  ASSERT_NE(loaded.data, nullptr) << loaded.log;

  const TensorRead unknown = read_logged(loaded.data.get(), "Ghost");
  EXPECT_FALSE(unknown.tensor.defined());
  EXPECT_EQ(unknown.log, "");

  const TensorRead missing = read_logged(loaded.data.get(), "ghost");
  EXPECT_FALSE(missing.tensor.defined());
  EXPECT_TRUE(is_one_line_starting_with(missing.log, "[manifest] Failed to load tensor ghost: "))
      << missing.log;

  EXPECT_FALSE(manifest_get_tensor(nullptr, "ghost").defined());
}

// ---------------------------------------------------------------- archive files

TEST(ManifestLoad, FindsTheFirstRecordWhoseNameHoldsManifestJson) {
  const std::string one_entry =
      R"({"first": {"storage_key": "0", "offset": 0, "shape": [1], "numel": 1}})";
  const std::string path = temp_path("nested_manifest.zip");
  {
    ArchiveWriter writer(path);
    // The record name only has to contain manifest.json, and the search stops at the first hit, so
    // the later manifest naming second goes unread.
    writer.add_raw_record("weights/manifest.json", one_entry);
    writer.add("second", at::ones({2}));  // goes into the later default manifest record
  }
  const LoadResult loaded = load_logged(path);
  ASSERT_NE(loaded.data, nullptr) << loaded.log;
  EXPECT_EQ(loaded.data->path, path);
  EXPECT_EQ(loaded.data->tensors.size(), 1u);
  EXPECT_EQ(loaded.data->tensors.count("first"), 1u);
}

TEST(ManifestLoad, ArchivesWithoutAManifestGiveNull) {
  const std::string path = temp_path("no_manifest.zip");
  {
    ArchiveWriter writer(path);
    writer.set_manifest_record("");
    writer.add("w", at::ones({2}));
  }
  const LoadResult loaded = load_logged(path);
  EXPECT_EQ(loaded.data, nullptr);
  EXPECT_EQ(loaded.log, "[manifest] No manifest.json in " + path + "\n");
}

TEST(ManifestLoad, UnreadableFilesGiveNullWithTheFailureLine) {
  const std::string good = temp_path("whole.zip");
  {
    ArchiveWriter writer(good);
    writer.add("w", at::randn({64}));
  }
  const std::string archive = kelm_test::read_file(good);
  const std::string not_zip = temp_path("not_zip.zip");
  const std::string truncated = temp_path("truncated.zip");
  kelm_test::write_file(not_zip, "{\"w\": {}} this is not a zip archive");
  // A zip keeps its directory at the end, so the first half of the file has lost it.
  kelm_test::write_file(truncated, archive.substr(0, archive.size() / 2));

  // A small file whose zip directory a strict reader refuses while its record
  // claims 4 GiB to the stream reader, which would allocate that (a fuzzer's find).
  const std::string claims_gigabytes =
      KELM_SOURCE_DIR "/fuzz/regressions/fuzz_archive_reader/record_claiming_4_gib.kelm";
  for (const std::string& path :
       {not_zip, truncated, temp_path("does_not_exist.zip"), claims_gigabytes}) {
    SCOPED_TRACE(path);
    const LoadResult loaded = load_logged(path);
    EXPECT_EQ(loaded.data, nullptr);
    EXPECT_TRUE(is_one_line_starting_with(loaded.log, "[manifest] Failed: ")) << loaded.log;
  }
}

TEST(ManifestExports, OpenCountAndCloseMatchTheLoadedEntries) {
  const std::string path = temp_path("exports.zip");
  {
    ArchiveWriter writer(path);
    writer.add("a", at::ones({1}));
    writer.add("b", at::ones({2}));
    // Two names in one shared record count as two entries, which makes 4 from three records.
    writer.add_shared({{"c", at::ones({3})}, {"d", at::ones({4})}});
  }
  CaptureStderr();
  ManifestData* handle = manifest_open(path.c_str());
  const std::string log = GetCapturedStderr();
  ASSERT_NE(handle, nullptr) << log;
  size_t printed = 0;
  ASSERT_EQ(std::sscanf(log.c_str(), "[manifest] Loaded %zu tensor entries from", &printed), 1);
  EXPECT_EQ(manifest_count(handle), 4);
  EXPECT_EQ(static_cast<size_t>(manifest_count(handle)), printed);
  manifest_close(handle);

  // Null is accepted by the functions below as well: open returns null, count gives -1, and close
  // and free simply return.
  EXPECT_EQ(manifest_open(nullptr), nullptr);
  EXPECT_EQ(manifest_count(nullptr), -1);
  manifest_close(nullptr);
  manifest_free(nullptr);
}

}  // namespace

// Spans of two pieces (2 MiB) or more are read in pieces on several threads;
// every byte must land where a single read would put it.
TEST(ParallelFileReader, ReadsSpansAsOneReadWould) {
  const size_t file_bytes = (size_t{5} << 20) + 123;
  std::string bytes(file_bytes, '\0');
  // i * 131 alone repeats every 256 bytes, so 1 MiB pieces landing in each other's place would
  // look right. Adding i / 4099 shifts the pattern along the file and makes such a swap visible.
  for (size_t i = 0; i < file_bytes; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  const std::string path = temp_path("pieces.bin");
  kelm_test::write_file(path, bytes);
  const ParallelFileReader reader(path);
  ASSERT_EQ(reader.size(), file_bytes);

  struct Span {
    uint64_t pos;
    size_t n;
    // Less than n when the span runs past the end of the file.
    size_t expected;
  };
  // In turn: a span below the 2 MiB limit, one of over 4 MiB from an odd position, the whole file,
  // and one that asks for 1000 bytes more than remain.
  for (const Span& span : {Span{0, 100, 100}, Span{7, (size_t{4} << 20) + 9, (size_t{4} << 20) + 9},
                           Span{0, file_bytes, file_bytes},
                           Span{1000, file_bytes, file_bytes - 1000}}) {
    // The filler lets bytes the reader left out show up as 0x55 in the comparison.
    std::string out(span.n, '\x55');
    EXPECT_EQ(reader.read(span.pos, out.data(), span.n), span.expected) << span.pos;
    EXPECT_EQ(out.substr(0, span.expected), bytes.substr(span.pos, span.expected)) << span.pos;
  }
}

// The directory case matters since POSIX lets a directory be opened for reading; the constructor
// still has to refuse it, with an error that names the path.
TEST(ParallelFileReader, MissingFilesAndDirectoriesThrowNamingThePath) {
  for (const std::string& path : {temp_path("absent.kelm"), kelm_test::temp_dir()}) {
    try {
      ParallelFileReader reader(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const c10::Error& error) {
      EXPECT_NE(std::string(error.what_without_backtrace()).find(path), std::string::npos);
    }
  }
}
