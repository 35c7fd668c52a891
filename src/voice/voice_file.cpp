/*
 * Writes a voice to an archive and reads it back, holding both directions to the same checks.
 * Writing checks the voice before the archive writer runs; reading goes from the file status
 * through voice.json and the manifest to the tensor records, then checks the assembled result. One
 * table of tensors drives the checks, the records written and the entries looked up, which keeps
 * the two directions in step. Helpers report a problem by throwing, and the wrapper around each
 * public function puts the path in front of that text and rethrows it as a VoiceFileError.
 */
#include "voice/voice_file.h"

#include <c10/util/Exception.h>
#include <caffe2/serialize/inline_container.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "manifest_loader/archive_writer.h"
#include "manifest_loader/manifest_loader.h"
#include "manifest_loader/manifest_scan.h"
#include "manifest_loader/parallel_file_reader.h"
#include "manifest_loader/record_directory.h"

namespace {

using caffe2::serialize::PyTorchStreamReader;

constexpr const char* kFormatName = "kelm-voice";
constexpr int64_t kFormatVersion = 1;
constexpr const char* kMetadataRecord = "voice.json";
constexpr const char* kManifestRecord = "manifest.json";
// The bound also guarantees that an accepted rate fits the int32_t field of VoiceFileContents.
constexpr int64_t kMaxReferenceRate = 384000;
constexpr size_t kFingerprintDigits = 16;
constexpr const char* kNotAVoiceFile = "it is not a voice file";
const char* const kRequiredMetadata[] = {"version", "reference_seconds", "reference_rate",
                                         "model_fingerprint"};

// A tensor of a voice: its entry name, shape and place in VoiceFileContents.
struct VoiceTensor {
  const char* name;
  std::vector<int64_t> shape;
  // A pointer to member, so one loop can read or assign either tensor through voice.*member.
  at::Tensor VoiceFileContents::*member;
};

// Adding a row changes the format: the writer would store the new tensor, and the reader would
// refuse existing files that lack it.
const VoiceTensor kVoiceTensors[] = {
    {"conditioning", {1, 1024, 32}, &VoiceFileContents::conditioning},
    {"speaker", {1, 512, 1}, &VoiceFileContents::speaker},
};

// Why a voice file or voice is refused; becomes the reason of the VoiceFileError.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The values of voice.json.
struct Metadata {
  double reference_seconds = 0;
  // Kept at 64 bits, wider than the public field, so check_reference sees the number as it was
  // parsed.
  int64_t reference_rate = 0;
  std::string model_fingerprint;
};

// Runs `body`; any exception becomes a VoiceFileError "<prefix><its text>".
template <typename Body>
auto with_failure_prefix(const std::string& prefix, Body body) -> decltype(body()) {
  // c10::Error derives from std::exception, so its handler has to come first; the general one
  // would use what(), which can carry a backtrace into the user's text.
  try {
    return body();
  } catch (const c10::Error& error) {
    throw VoiceFileError(prefix + error.what_without_backtrace());
  } catch (const std::exception& error) {
    throw VoiceFileError(prefix + error.what());
  }
}

// std::to_chars gives the shortest digits that read back as the same double, whatever the locale:
// 6.25 becomes "6.25". It writes no terminator, hence the end pointer; 32 characters are enough,
// as the longest result has 24.
std::string number_text(double value) {
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

std::string shape_text(at::IntArrayRef shape) {
  std::ostringstream text;
  text << shape;
  return text.str();
}

// Upper-case digits fail, so fingerprints can be compared as plain strings.
bool is_fingerprint(const std::string& text) {
  return text.size() == kFingerprintDigits &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---------------------------------------------------------------- checks

void check_tensor(const VoiceTensor& expected, const at::Tensor& tensor) {
  const std::string name = expected.name;
  // An undefined tensor has no shape or values to look at, so this test precedes the others; the
  // scan over all values comes last, once type and shape are known.
  if (!tensor.defined()) throw Refusal("the tensor " + name + " is missing");
  if (tensor.scalar_type() != at::kFloat) {
    throw Refusal("the tensor " + name + " is " + c10::toString(tensor.scalar_type()) +
                  ", not float32");
  }
  if (tensor.sizes() != at::IntArrayRef(expected.shape)) {
    throw Refusal("the tensor " + name + " has shape " + shape_text(tensor.sizes()) +
                  " instead of " + shape_text(expected.shape));
  }
  if (!at::isfinite(tensor).all().item<bool>()) {
    throw Refusal("the tensor " + name + " holds NaN or infinite values");
  }
}

void check_reference(double seconds, int64_t rate) {
  // NaN compares false with everything and infinity is above 0, so seconds <= 0 alone would let
  // both through.
  if (!std::isfinite(seconds) || seconds <= 0) {
    throw Refusal("the reference duration " + number_text(seconds) +
                  " s is not a positive finite number");
  }
  if (rate < 1 || rate > kMaxReferenceRate) {
    throw Refusal("the reference sample rate " + std::to_string(rate) + " Hz is outside 1.." +
                  std::to_string(kMaxReferenceRate));
  }
}

void check_fingerprint(const std::string& fingerprint) {
  if (!is_fingerprint(fingerprint)) {
    throw Refusal("the model fingerprint \"" + fingerprint + "\" is not " +
                  std::to_string(kFingerprintDigits) + " lowercase hex digits");
  }
}

// Everything voice_file_read accepts, whatever the model.
void check_voice(const VoiceFileContents& voice) {
  for (const VoiceTensor& expected : kVoiceTensors) check_tensor(expected, voice.*expected.member);
  check_reference(voice.reference_seconds, voice.reference_rate);
  check_fingerprint(voice.model_fingerprint);
}

// ---------------------------------------------------------------- writing

std::string metadata_json(const VoiceFileContents& voice) {
  // Expects a voice that passed check_voice: the fingerprint is inserted without escaping, which
  // hex digits do not need, and NaN or infinity would have no JSON form.
  return std::string("{\"format\": \"") + kFormatName +
         "\", \"version\": " + std::to_string(kFormatVersion) +
         ", \"reference_seconds\": " + number_text(voice.reference_seconds) +
         ", \"reference_rate\": " + std::to_string(voice.reference_rate) +
         ", \"model_fingerprint\": \"" + voice.model_fingerprint + "\"}\n";
}

// ---------------------------------------------------------------- reading

// The file's size; refuses what is not a file.
size_t require_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw Refusal(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw Refusal("it is a directory");
  return static_cast<size_t>(info.st_size);
}

std::unique_ptr<PyTorchStreamReader> open_archive(const std::string& path) {
  // Opened outside the try, so a failure here keeps its own message; only what the archive parser
  // rejects becomes the refusal below.
  auto file = std::make_shared<ParallelFileReader>(path);
  try {
    return std::make_unique<PyTorchStreamReader>(file);
  } catch (const c10::Error&) {
    throw Refusal("it is not an archive of this library's format, or it is truncated");
  }
}

std::string record_text(PyTorchStreamReader& reader, const RecordDirectory& directory,
                        const std::string& record) {
  // The length comes with the record, so the text needs no terminator.
  const auto [bytes, size] = read_checked_record(reader, directory, record);
  return std::string(static_cast<const char*>(bytes.get()), size);
}

Metadata parse_metadata(const std::string& text) {
  // Checked first, so a foreign archive that happens to have a voice.json is called no voice file
  // rather than one with missing keys.
  if (json_string_value(text, "format") != kFormatName) throw Refusal(kNotAVoiceFile);
  for (const char* key : kRequiredMetadata) {
    if (text.find("\"" + std::string(key) + "\"") == std::string::npos) {
      throw Refusal(std::string(kMetadataRecord) + " has no \"" + key + "\"");
    }
  }
  // std::invalid_argument and std::out_of_range are logic errors and end up as "malformed number".
  // Refusal is a runtime_error, so the version refusal thrown inside this block passes the handler
  // unchanged.
  try {
    const int64_t version = json_int_value(text, "version");
    if (version != kFormatVersion) {
      throw Refusal("its version " + std::to_string(version) +
                    " is not supported (this library reads version " +
                    std::to_string(kFormatVersion) + ")");
    }
    return {json_number_value(text, "reference_seconds"), json_int_value(text, "reference_rate"),
            json_string_value(text, "model_fingerprint")};
  } catch (const std::logic_error&) {
    throw Refusal(std::string(kMetadataRecord) + " holds a malformed number");
  }
}

bool is_voice_tensor(const std::string& name) {
  for (const VoiceTensor& tensor : kVoiceTensors) {
    if (name == tensor.name) return true;
  }
  return false;
}

std::unordered_map<std::string, ManifestData::TensorMeta> read_manifest(
    PyTorchStreamReader& reader, const RecordDirectory& directory) {
  if (!reader.hasRecord(kManifestRecord)) throw Refusal("it has no manifest.json record");
  std::unordered_map<std::string, ManifestData::TensorMeta> entries;
  try {
    manifest_scan(record_text(reader, directory, kManifestRecord), entries);
  } catch (const std::logic_error&) {
    throw Refusal("its manifest holds a malformed number");
  }
  // Only surplus names are caught here; a missing one is left to check_voice.
  for (const auto& entry : entries) {
    if (!is_voice_tensor(entry.first))
      throw Refusal("it holds an unexpected tensor \"" + entry.first + "\"");
  }
  return entries;
}

// The entry's tensor, through the manifest reader's bounds checks.
at::Tensor read_tensor(PyTorchStreamReader& reader, const RecordDirectory& directory,
                       const std::string& name, const ManifestData::TensorMeta& meta) {
  const std::string record = kDataRecordPrefix + meta.storage_key;
  // Asked before reading, so that the refusal can name the tensor and not just a record.
  if (!reader.hasRecord(record))
    throw Refusal("the data record of the tensor " + name + " is missing");
  const auto [bytes, size] = read_checked_record(reader, directory, record);
  at::Tensor tensor = manifest_tensor_from_record(name, meta, bytes.get(), size);
  if (!tensor.defined()) throw Refusal("the tensor " + name + " does not fit its data record");
  return tensor;
}

VoiceFileContents read_voice(const std::string& path, const std::string& expected_fingerprint) {
  const size_t file_size = require_file(path);
  const std::unique_ptr<PyTorchStreamReader> reader = open_archive(path);
  const RecordDirectory directory(path, file_size);
  if (!reader->hasRecord(kMetadataRecord)) throw Refusal(kNotAVoiceFile);
  const Metadata metadata = parse_metadata(record_text(*reader, directory, kMetadataRecord));
  // Must precede the cast to int32_t below: 4294989346 would narrow to 22050 and pass the second
  // check in check_voice.
  check_reference(metadata.reference_seconds, metadata.reference_rate);

  VoiceFileContents voice;
  voice.reference_seconds = metadata.reference_seconds;
  voice.reference_rate = static_cast<int32_t>(metadata.reference_rate);
  voice.model_fingerprint = metadata.model_fingerprint;
  const auto entries = read_manifest(*reader, directory);
  for (const VoiceTensor& expected : kVoiceTensors) {
    const auto entry = entries.find(expected.name);
    // An absent entry leaves the member undefined, which check_voice then reports as a missing
    // tensor.
    if (entry != entries.end())
      voice.*expected.member = read_tensor(*reader, directory, entry->first, entry->second);
  }
  check_voice(voice);
  // Compared after check_voice, so a malformed fingerprint is reported as malformed and not as
  // belonging to another model.
  if (!expected_fingerprint.empty() && voice.model_fingerprint != expected_fingerprint) {
    throw Refusal("it was made with another model (voice fingerprint " + voice.model_fingerprint +
                  ", loaded model " + expected_fingerprint + ")");
  }
  return voice;
}

}  // namespace

void voice_file_write(const std::string& path, const VoiceFileContents& voice) {
  with_failure_prefix("Failed to write voice file " + path + ": ", [&] {
    // The check runs before write_archive_replacing is called, so a refused voice leaves an
    // existing file at the path as it was.
    check_voice(voice);
    write_archive_replacing(path, [&](ArchiveWriter& writer) {
      for (const VoiceTensor& tensor : kVoiceTensors) writer.add(tensor.name, voice.*tensor.member);
      writer.add_raw_record(kMetadataRecord, metadata_json(voice));
    });
  });
}

VoiceFileContents voice_file_read(const std::string& path,
                                  const std::string& expected_fingerprint) {
  return with_failure_prefix("Failed to read voice file " + path + ": ",
                             [&] { return read_voice(path, expected_fingerprint); });
}
