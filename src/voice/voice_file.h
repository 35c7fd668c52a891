// Voice files: a voice (the conditioning latents and the speaker embedding of
// a reference recording) saved to disk in the library's archive format.
//
// Layout (a PyTorch-style zip written by ArchiveWriter, records stored):
//   manifest.json  flat manifest with exactly the entries "conditioning"
//                  [1, 1024, 32] and "speaker" [1, 512, 1]
//   data/0, data/1 their raw little-endian float32 values
//   voice.json     {"format": "kelm-voice", "version": 1,
//                   "reference_seconds": 6.25, "reference_rate": 22050,
//                   "model_fingerprint": "<16 hex digits>"}
// The fingerprint is archive_fingerprint() of the weight archive the voice
// was computed with; a voice is only valid with that model.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <stdexcept>
#include <string>

struct VoiceFileContents {
  at::Tensor conditioning;  // [1, 1024, 32] float32
  at::Tensor speaker;       // [1, 512, 1] float32
  double reference_seconds = 0;
  int32_t reference_rate = 0;
  std::string model_fingerprint;
};

// What voice_file_write and voice_file_read throw: what() is the complete
// user-facing text, "Failed to write voice file PATH: REASON" or
// "Failed to read voice file PATH: REASON".
class VoiceFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the voice as voice_file_read would (shapes, float32, finite values,
// duration above 0, rate 1..384000, fingerprint of 16 lowercase hex digits),
// then writes it to PATH.tmp-<pid> and renames that over `path`: on failure
// no file and no temporary file is left behind.
void voice_file_write(const std::string& path, const VoiceFileContents& voice);

// Reads and checks a voice file. With an empty `expected_fingerprint` a voice
// of any model is accepted (tools, fuzzing); otherwise a voice made with
// another model is refused.
VoiceFileContents voice_file_read(const std::string& path, const std::string& expected_fingerprint);
