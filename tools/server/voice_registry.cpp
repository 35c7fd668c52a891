#include "server/voice_registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "server/api_error.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_NAME_LENGTH = 64;
const char* const VOICE_EXTENSION = ".kelmvoice";
const char* const WAV_EXTENSION = ".wav";

std::string library_error() {
  const char* e = kelm_get_last_error();
  return e ? e : "unknown error";
}

std::shared_ptr<const KelmVoice> own(KelmVoice* voice) {
  return std::shared_ptr<const KelmVoice>(voice, [](const KelmVoice* v) {
    kelm_voice_free(const_cast<KelmVoice*>(v));
  });
}

VoiceHandle make_handle(const std::string& name, const std::string& source, KelmVoice* voice) {
  auto entry = std::make_shared<RegisteredVoice>();
  entry->name = name;
  entry->source = source;
  entry->seconds = kelm_voice_reference_seconds(voice);
  entry->voice = own(voice);
  return entry;
}

// A file in the folder (or the temporary folder) with a name of the server's
// choosing; removed when it goes out of scope.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& folder) {
    static std::atomic<unsigned> counter{0};
    const fs::path base = folder.empty() ? fs::temp_directory_path() : fs::path(folder);
    path_ = (base / (".upload-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                     WAV_EXTENSION))
                .string();
  }
  ~TemporaryFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool is_valid_voice_name(const std::string& name) {
  if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

VoiceRegistry::VoiceRegistry(std::string folder) : folder_(std::move(folder)) {}

std::string VoiceRegistry::path_of(const std::string& name, const char* extension) const {
  return (fs::path(folder_) / (name + extension)).string();
}

void VoiceRegistry::load_folder(const Progress& progress) {
  if (folder_.empty()) return;
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
    const fs::path& path = entry.path();
    const std::string extension = path.extension().string();
    if (!entry.is_regular_file() || (extension != VOICE_EXTENSION && extension != WAV_EXTENSION))
      continue;
    const std::string name = path.stem().string();
    if (name.rfind(".upload-", 0) == 0) continue;
    if (!is_valid_voice_name(name)) {
      progress("skipped " + path.filename().string() +
               ": a voice name has 1 to 64 letters, digits, '-' or '_'");
      continue;
    }
    names.insert(name);
  }
  for (const std::string& name : names) {
    const std::string voice_file = path_of(name, VOICE_EXTENSION);
    const std::string wav = path_of(name, WAV_EXTENSION);
    const bool has_voice_file = fs::exists(voice_file);
    if (has_voice_file) {
      if (KelmVoice* voice = kelm_voice_load(voice_file.c_str())) {
        insert(make_handle(name, name + VOICE_EXTENSION, voice));
        progress("voice " + name + " from " + name + VOICE_EXTENSION);
        continue;
      }
      progress("cannot use " + name + VOICE_EXTENSION + ": " + library_error());
    }
    if (!fs::exists(wav)) continue;
    KelmVoice* voice = kelm_voice_from_audio(wav.c_str());
    if (!voice) {
      progress("skipped " + name + WAV_EXTENSION + ": " + library_error());
      continue;
    }
    std::string saved;
    if (!has_voice_file) {
      saved = kelm_voice_save(voice, voice_file.c_str()) == 0
                  ? ", saved as " + name + VOICE_EXTENSION
                  : ", not saved: " + library_error();
    }
    insert(make_handle(name, name + WAV_EXTENSION, voice));
    progress("voice " + name + " computed from " + name + WAV_EXTENSION + saved);
  }
}

VoiceHandle VoiceRegistry::insert(VoiceHandle voice) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = std::lower_bound(voices_.begin(), voices_.end(), voice->name,
                                   [](const VoiceHandle& v, const std::string& n) { return v->name < n; });
  if (at != voices_.end() && (*at)->name == voice->name) return *at;
  voices_.insert(at, voice);
  return voice;
}

VoiceHandle VoiceRegistry::find(const std::string& name) {
  if (!is_valid_voice_name(name)) return nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const VoiceHandle& voice : voices_)
      if (voice->name == name) return voice;
  }
  return load_voice_file(name);
}

VoiceHandle VoiceRegistry::load_voice_file(const std::string& name) {
  if (folder_.empty()) return nullptr;
  const std::string path = path_of(name, VOICE_EXTENSION);
  if (!fs::exists(path)) return nullptr;
  KelmVoice* voice = kelm_voice_load(path.c_str());
  if (!voice) return nullptr;
  return insert(make_handle(name, name + VOICE_EXTENSION, voice));
}

std::vector<VoiceHandle> VoiceRegistry::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return voices_;
}

VoiceHandle VoiceRegistry::add_from_recording(const std::string& name, const std::string& bytes) {
  if (!is_valid_voice_name(name))
    throw ApiError(400, "a voice name has 1 to 64 letters, digits, '-' or '_'", "name",
                   "invalid_value");
  std::lock_guard<std::mutex> upload(upload_mutex_);
  if (find(name)) throw ApiError(409, "a voice named '" + name + "' exists", "name", "voice_exists");
  TemporaryFile wav(folder_);
  {
    std::ofstream out(wav.path(), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw ApiError(500, "cannot store the upload", "", "storage_failed");
  }
  KelmVoice* voice = kelm_voice_from_audio(wav.path().c_str());
  if (!voice) {
    // The library names the file it read: say "the uploaded file" instead of our temporary name.
    std::string reason = library_error();
    const size_t at = reason.find(wav.path());
    if (at != std::string::npos) reason.replace(at, wav.path().size(), "the uploaded file");
    throw ApiError(400, reason, "file", "invalid_wav");
  }
  VoiceHandle entry = make_handle(name, "upload", voice);
  if (!folder_.empty() && kelm_voice_save(voice, path_of(name, VOICE_EXTENSION).c_str()) != 0)
    throw ApiError(500, "cannot save the voice: " + library_error(), "", "storage_failed");
  return insert(entry);
}

bool VoiceRegistry::remove(const std::string& name) {
  if (!is_valid_voice_name(name)) return false;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = std::find_if(voices_.begin(), voices_.end(),
                                 [&](const VoiceHandle& v) { return v->name == name; });
    if (at != voices_.end()) {
      voices_.erase(at);
      known = true;
    }
  }
  if (folder_.empty()) return known;
  std::error_code ignored;
  const bool had_file = fs::remove(path_of(name, VOICE_EXTENSION), ignored);
  fs::remove(path_of(name, WAV_EXTENSION), ignored);
  return known || had_file;
}
