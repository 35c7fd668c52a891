// The voices requests may name: computed once, shared by the requests that
// speak with them (a voice removed while a request uses it lives until that
// request ends), and kept as voice files in the voices folder, which servers
// sharing it treat as the one list of voices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelm_engine.h"
#include "server/voice_computer.h"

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

  // `folder` may be empty: voices then live in memory only. With a folder,
  // the folder is what every server using it agrees on: a voice exists while
  // its NAME.kelmvoice (or NAME.wav) is there, whichever server put it there.
  // A voice file of the folder that cannot be used is reported through
  // `report`, once for each version of the file.
  explicit VoiceRegistry(std::string folder, Progress report = {});

  // Registers every NAME.kelmvoice and NAME.wav of the folder (a voice file
  // first; a WAV's voice is computed and saved as NAME.kelmvoice when there is
  // none). Reports each voice, or why it was skipped, through `progress`.
  void load_folder(const Progress& progress);

  // The voice of that name as the folder has it now (read again when its
  // file changed). Null when unknown.
  VoiceHandle find(const std::string& name);

  // The voices of the folder now, sorted by name.
  std::vector<VoiceHandle> list();

  // Computes a voice from the bytes of a recording (WAV, FLAC, MP3, Ogg/Opus,
  // M4A, ...) and registers it (and saves it to the folder, where it appears
  // whole or not at all). The library's warnings about the recording (too
  // short, nearly silent) go into `warnings`. Throws ApiError: 400 for a bad
  // name or recording (the library's reason), 409 when the name is taken, 507
  // when the folder has no room for it, 500 when it cannot be stored
  // otherwise; a failed upload leaves no file behind.
  VoiceHandle add_from_recording(const std::string& name, const std::string& bytes,
                                 std::vector<std::string>& warnings);

  // Forgets the voice and deletes its files from the folder. False when unknown.
  bool remove(const std::string& name);

 private:
  // Which file a voice was read from, to notice when another server replaced it.
  struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileStamp& other) const;
  };
  struct Entry {
    VoiceHandle voice;
    FileStamp stamp;
  };

  std::string path_of(const std::string& name, const char* extension) const;
  std::vector<std::string> names_in_folder(const Progress& skipped) const;
  VoiceHandle find_in_folder(const std::string& name);
  KelmVoice* read_voice(const std::string& name, const std::string& path, bool is_voice_file,
                        const FileStamp& stamp);
  void mark_unusable(const std::string& name, const FileStamp& stamp);
  VoiceHandle remember(const std::string& name, VoiceHandle voice, const FileStamp& stamp);
  bool forget(const std::string& name);
  static bool stamp_of(const std::string& path, FileStamp& stamp);

  std::string folder_;
  Progress report_;
  std::mutex mutex_;
  std::map<std::string, Entry> voices_;  // without a folder: all voices; with one: those read
  std::map<std::string, FileStamp> unusable_;  // the files of names that failed, as they were
  std::mutex upload_mutex_;              // one voice computed from an upload at a time
  VoiceComputer computer_;
};
