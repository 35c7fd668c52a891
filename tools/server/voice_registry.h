// The voices requests may name: computed once, shared by the requests that
// speak with them (a voice removed while a request uses it lives until that
// request ends), and kept as voice files in the voices folder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelm_engine.h"

struct RegisteredVoice {
  std::string name;
  std::string source;  // the file it came from, or "upload"
  double seconds = 0;  // duration of the reference recording
  std::shared_ptr<const KelmVoice> voice;
};

using VoiceHandle = std::shared_ptr<const RegisteredVoice>;

// Letters, digits, '-' and '_', 1 to 64 of them: the only names that ever
// become part of a file path.
bool is_valid_voice_name(const std::string& name);

class VoiceRegistry {
 public:
  using Progress = std::function<void(const std::string& line)>;

  // `folder` may be empty: voices then live in memory only.
  explicit VoiceRegistry(std::string folder);

  // Registers every NAME.kelmvoice and NAME.wav of the folder (a voice file
  // first; a WAV's voice is computed and saved as NAME.kelmvoice when there is
  // none). Reports each voice, or why it was skipped, through `progress`.
  void load_folder(const Progress& progress);

  // The voice of that name; a voice file another server put into the shared
  // folder since the start is loaded on first use. Null when unknown.
  VoiceHandle find(const std::string& name);

  std::vector<VoiceHandle> list() const;

  // Computes a voice from the bytes of a recording (WAV, FLAC, MP3, Ogg/Opus,
  // M4A, ...) and registers it (and saves it to the folder). Throws ApiError:
  // 400 for a bad name or recording (the library's reason), 409 when the name
  // is taken, 500 when it cannot be stored.
  VoiceHandle add_from_recording(const std::string& name, const std::string& bytes);

  // Forgets the voice and deletes its files from the folder. False when unknown.
  bool remove(const std::string& name);

 private:
  std::string path_of(const std::string& name, const char* extension) const;
  VoiceHandle load_voice_file(const std::string& name);
  VoiceHandle insert(VoiceHandle voice);

  std::string folder_;
  mutable std::mutex mutex_;
  std::vector<VoiceHandle> voices_;  // sorted by name
  std::mutex upload_mutex_;          // one voice computed from an upload at a time
};
