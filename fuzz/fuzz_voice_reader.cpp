// The voice file reader on arbitrary file contents: it either refuses the file
// with a VoiceFileError naming it, or yields a voice that passes every check
// and reads back bit for bit after being written again.
#include <ATen/ATen.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "voice/voice_file.h"

using kelm_fuzz::require;

namespace {

// A private folder for the rewritten voices, removed at exit.
class RewriteFolder {
 public:
  RewriteFolder() {
    char folder[] = "/tmp/kelm-fuzz-voice-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    folder_ = folder;
    path_ = folder_ + "/rewritten.voice";
  }
  ~RewriteFolder() {
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

bool same_bits(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() && at::equal(a.view(at::kInt), b.view(at::kInt));
}

void require_valid(const VoiceFileContents& voice) {
  require(voice.conditioning.sizes() == at::IntArrayRef({1, 1024, 32}),
          "conditioning [1, 1024, 32]");
  require(voice.speaker.sizes() == at::IntArrayRef({1, 512, 1}), "speaker [1, 512, 1]");
  require(at::isfinite(voice.conditioning).all().item<bool>() &&
              at::isfinite(voice.speaker).all().item<bool>(),
          "finite values");
  require(voice.reference_seconds > 0 && voice.reference_rate >= 1 &&
              voice.reference_rate <= 384000 && voice.model_fingerprint.size() == 16,
          "valid metadata");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelm_fuzz::ScratchFile file;
  static RewriteFolder rewrite;
  const std::string& path = file.hold(data, size);
  VoiceFileContents voice;
  try {
    voice = voice_file_read(path, "");
  } catch (const VoiceFileError& error) {
    const std::string start = "Failed to read voice file " + path + ": ";
    require(std::string(error.what()).compare(0, start.size(), start) == 0,
            "the text names the file");
    return 0;
  }
  require_valid(voice);
  voice_file_write(rewrite.path(), voice);
  const VoiceFileContents again = voice_file_read(rewrite.path(), voice.model_fingerprint);
  require(same_bits(again.conditioning, voice.conditioning) &&
              same_bits(again.speaker, voice.speaker) &&
              again.reference_seconds == voice.reference_seconds &&
              again.reference_rate == voice.reference_rate,
          "a rewritten voice reads back unchanged");
  return 0;
}
