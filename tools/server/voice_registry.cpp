#include "server/voice_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

// Writes `bytes` to a file that must not exist yet; 0, or the errno of the failure.
int write_new_file(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  int error = 0;
  while (error == 0 && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

const int OUT_OF_SPACE_ERRORS[] = {ENOSPC, EDQUOT, EFBIG};

bool is_out_of_space(int error) {
  return std::find(std::begin(OUT_OF_SPACE_ERRORS), std::end(OUT_OF_SPACE_ERRORS), error) !=
         std::end(OUT_OF_SPACE_ERRORS);
}

bool names_out_of_space(const std::string& cause) {
  return std::any_of(std::begin(OUT_OF_SPACE_ERRORS), std::end(OUT_OF_SPACE_ERRORS),
                     [&](int error) { return cause == std::strerror(error); });
}

// The library's reason for a failed write ends with the system's ("...: No
// space left on device"): that part alone, without the folder's paths.
std::string system_cause(const std::string& reason) {
  const size_t at = reason.rfind(": ");
  return at == std::string::npos ? reason : reason.substr(at + 2);
}

// 507 when the voices folder has no room left (a full disk, a quota, a file
// size limit), else 500.
ApiError storage_error(const std::string& what, const std::string& cause, bool out_of_space) {
  if (out_of_space)
    return ApiError(507, what + ": no room left in the voices folder (" + cause + ")", "",
                    "insufficient_storage");
  return ApiError(500, what + ": " + cause, "", "storage_failed");
}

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
    KelmVoice* voice = kelm_voice_from_wav(wav.c_str());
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

VoiceHandle VoiceRegistry::add_from_wav(const std::string& name, const std::string& wav_bytes) {
  if (!is_valid_voice_name(name))
    throw ApiError(400, "a voice name has 1 to 64 letters, digits, '-' or '_'", "name",
                   "invalid_value");
  std::lock_guard<std::mutex> upload(upload_mutex_);
  if (find(name)) throw ApiError(409, "a voice named '" + name + "' exists", "name", "voice_exists");
  TemporaryFile wav(folder_);
  if (const int error = write_new_file(wav.path(), wav_bytes))
    throw storage_error("cannot store the upload", std::strerror(error), is_out_of_space(error));
  std::string reason;
  KelmVoice* voice = computer_.from_wav(wav.path(), reason);
  if (!voice) {
    // The library names the file it read: say "the uploaded file" instead of our temporary name.
    const size_t at = reason.find(wav.path());
    if (at != std::string::npos) reason.replace(at, wav.path().size(), "the uploaded file");
    throw ApiError(400, reason, "file", "invalid_wav");
  }
  VoiceHandle entry = make_handle(name, "upload", voice);
  if (!folder_.empty() && kelm_voice_save(voice, path_of(name, VOICE_EXTENSION).c_str()) != 0) {
    const std::string cause = system_cause(library_error());
    throw storage_error("cannot save the voice", cause, names_out_of_space(cause));
  }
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
