/*
 * Keeps named voices in a map and, when a folder is set, uses the map as a cache of that folder. A
 * lookup there takes a stamp of the name's file and reads the file again only when the stamp
 * differs from the remembered one. An upload is written to a temporary file, computed on the
 * VoiceComputer's thread, linked into the folder under its final name and then remembered. mutex_
 * guards both maps and is not held while a voice is read or computed. upload_mutex_ is taken
 * before mutex_, so code holding mutex_ must not ask for upload_mutex_.
 */
#include "server/voice_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "server/api_error.h"
#include "server/library_warnings.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_NAME_LENGTH = 64;
const char* const VOICE_EXTENSION = ".kelmvoice";
const char* const WAV_EXTENSION = ".wav";

// The deleter travels with the shared_ptr, so the last holder frees the voice through the library.
// The cast is needed because the pointer is kept const.
std::shared_ptr<const KelmVoice> own(KelmVoice* voice) {
  return std::shared_ptr<const KelmVoice>(voice, [](const KelmVoice* v) {
    kelm_voice_free(const_cast<KelmVoice*>(v));
  });
}

// Takes over `voice`, which must not be null: callers test it first and never free it themselves.
// They may go on using the raw pointer while they hold the handle.
VoiceHandle make_handle(const std::string& name, const std::string& source, KelmVoice* voice) {
  auto entry = std::make_shared<RegisteredVoice>();
  entry->name = name;
  entry->source = source;
  entry->seconds = kelm_voice_reference_seconds(voice);
  entry->voice = own(voice);
  return entry;
}

// A hidden file in the folder (or the temporary folder) with a name of the
// server's choosing; removed when it goes out of scope.
class TemporaryFile {
 public:
  // Only picks the name; whoever writes to path() creates the file. The process id keeps servers
  // on one machine apart and the counter keeps threads apart: process 1234 gets
  // .upload-1234-0.wav, then .upload-1234-1.kelmvoice.
  TemporaryFile(const std::string& folder, const char* extension) {
    static std::atomic<unsigned> counter{0};
    const fs::path base = folder.empty() ? fs::temp_directory_path() : fs::path(folder);
    path_ = (base / (".upload-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                     extension))
                .string();
  }
  ~TemporaryFile() {
    // The error_code overload reports failure without throwing, and a file that was never created
    // is no error.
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
  // O_EXCL makes open fail with EEXIST instead of writing over a file that is already there.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  int error = 0;
  while (error == 0 && done < bytes.size()) {
    // A write may take less than it was offered: if 4096 of 10000 bytes go out, the next turn
    // offers the 5904 from offset 4096.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno, so EIO is used to end the loop, which would otherwise repeat
    // without progress.
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  // Some file systems report a full disk or quota only at close, so its result counts too. An
  // earlier error is kept, being the first cause.
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

const int OUT_OF_SPACE_ERRORS[] = {ENOSPC, EDQUOT, EFBIG};

bool is_out_of_space(int error) {
  return std::find(std::begin(OUT_OF_SPACE_ERRORS), std::end(OUT_OF_SPACE_ERRORS), error) !=
         std::end(OUT_OF_SPACE_ERRORS);
}

// The library passes its failure on as text, so the text is compared with strerror's wording. The
// match is exact: pass what system_cause returns, not the whole reason.
bool names_out_of_space(const std::string& cause) {
  return std::any_of(std::begin(OUT_OF_SPACE_ERRORS), std::end(OUT_OF_SPACE_ERRORS),
                     [&](int error) { return cause == std::strerror(error); });
}

// The library's reason for a failed write ends with the system's ("...: No
// space left on device"): that part alone, without the folder's paths.
std::string system_cause(const std::string& reason) {
  // Searches from the end because a path may contain ": " as well: "cannot write /a: b/x: No space
  // left on device" gives "No space left on device".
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

// With position 0, rfind tests only the first character. names_in_folder relies on this to pass
// over temporary files without reporting them.
bool is_hidden(const fs::path& path) { return path.filename().string().rfind('.', 0) == 0; }

// Saves the voice under a temporary name and links it to `target`, so that
// the file appears whole or not at all and never replaces one that another
// server put there. Returns an empty text, or why it failed ("exists" when
// the target is taken).
std::string store_voice(const KelmVoice* voice, const std::string& folder,
                        const std::string& target) {
  // Placed in the target's own folder because a hard link cannot cross file systems. The
  // destructor removes only this name; a linked target keeps the data.
  const TemporaryFile file(folder, VOICE_EXTENSION);
  if (kelm_voice_save(voice, file.path().c_str()) != 0) return library_error();
  // link fails with EEXIST where a rename would replace the target.
  if (link(file.path().c_str(), target.c_str()) == 0) return "";
  return errno == EEXIST ? "exists" : std::strerror(errno);
}

}  // namespace

// Compares ASCII ranges, so the locale has no say. Without '.' and '/', a name can neither hide
// its file nor lead out of the folder.
bool is_valid_voice_name(const std::string& name) {
  if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

// A file replaced by a rename shows by its inode, one rewritten in place by its size or time.
bool VoiceRegistry::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_ns == other.modified_ns;
}

// On false `stamp` is left as it was. A directory that is named like a voice counts as missing.
bool VoiceRegistry::stamp_of(const std::string& path, FileStamp& stamp) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = static_cast<uint64_t>(info.st_size);
  // Widened before multiplying so that the product is computed in 64 bits: 5 s and 7 ns give
  // 5000000007.
  stamp.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return true;
}

VoiceRegistry::VoiceRegistry(std::string folder, Progress report)
    : folder_(std::move(folder)), report_(std::move(report)) {}

std::string VoiceRegistry::path_of(const std::string& name, const char* extension) const {
  return (fs::path(folder_) / (name + extension)).string();
}

std::vector<std::string> VoiceRegistry::names_in_folder(const Progress& skipped) const {
  // The set merges NAME.kelmvoice and NAME.wav into one name and gives the sorted order that the
  // binary search in list() needs.
  std::set<std::string> names;
  std::error_code error;
  // A folder that cannot be opened gives no names instead of an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_, error)) {
    const fs::path& path = entry.path();
    const std::string extension = path.extension().string();
    if (is_hidden(path) || !entry.is_regular_file(error) ||
        (extension != VOICE_EXTENSION && extension != WAV_EXTENSION))
      continue;
    const std::string name = path.stem().string();
    if (is_valid_voice_name(name)) {
      names.insert(name);
    } else if (skipped) {
      skipped("skipped " + path.filename().string() +
              ": a voice name has 1 to 64 letters, digits, '-' or '_'");
    }
  }
  return {names.begin(), names.end()};
}

void VoiceRegistry::load_folder(const Progress& progress) {
  if (folder_.empty()) return;
  for (const std::string& name : names_in_folder(progress)) {
    const std::string voice_file = path_of(name, VOICE_EXTENSION);
    const std::string wav = path_of(name, WAV_EXTENSION);
    FileStamp stamp;
    const bool has_voice_file = stamp_of(voice_file, stamp);
    // When the voice file cannot be used, read_voice has dealt with the report and the WAV below
    // gets its turn.
    if (has_voice_file) {
      if (KelmVoice* voice = read_voice(name, voice_file, true, stamp)) {
        remember(name, make_handle(name, name + VOICE_EXTENSION, voice), stamp);
        progress("voice " + name + " from " + name + VOICE_EXTENSION);
        continue;
      }
    }
    FileStamp wav_stamp;
    if (!stamp_of(wav, wav_stamp)) continue;
    KelmVoice* voice = kelm_voice_from_audio(wav.c_str());
    if (!voice) {
      progress("skipped " + name + WAV_EXTENSION + ": " + library_error());
      // unusable_ holds one stamp for a name. After a failed voice file that stamp is already the
      // one find() compares; putting the WAV's over it would make find() read the bad voice file
      // again.
      if (!has_voice_file) mark_unusable(name, wav_stamp);
      continue;
    }
    const VoiceHandle handle = make_handle(name, name + WAV_EXTENSION, voice);
    std::string saved;
    // A voice file that is there but unusable is not replaced. The WAV's voice then stays in
    // memory under that file's stamp, and find() returns it until the file changes.
    if (!has_voice_file) {
      const std::string failure = store_voice(voice, folder_, voice_file);
      saved = failure.empty() ? ", saved as " + name + VOICE_EXTENSION : ", not saved: " + failure;
    }
    // Kept under the file that find() reads for this name.
    if (stamp_of(voice_file, stamp) || stamp_of(wav, stamp)) remember(name, handle, stamp);
    progress("voice " + name + " computed from " + name + WAV_EXTENSION + saved);
  }
}

VoiceHandle VoiceRegistry::remember(const std::string& name, VoiceHandle voice,
                                    const FileStamp& stamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  voices_[name] = Entry{voice, stamp};
  return voice;
}

bool VoiceRegistry::forget(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return voices_.erase(name) > 0;
}

VoiceHandle VoiceRegistry::find(const std::string& name) {
  if (!is_valid_voice_name(name)) return nullptr;
  if (!folder_.empty()) return find_in_folder(name);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = voices_.find(name);
  return at == voices_.end() ? nullptr : at->second.voice;
}

// The voice file of the name (else its WAV), read again when it is not the
// file that was read before.
VoiceHandle VoiceRegistry::find_in_folder(const std::string& name) {
  const std::string voice_file = path_of(name, VOICE_EXTENSION);
  const std::string wav = path_of(name, WAV_EXTENSION);
  FileStamp stamp;
  // The stamp is taken before the file is read. If the file is replaced in between, the older
  // stamp is remembered and the next lookup reads again; the other order could keep an old voice
  // under the new stamp.
  const bool is_voice_file = stamp_of(voice_file, stamp);
  if (!is_voice_file && !stamp_of(wav, stamp)) {
    forget(name);
    return nullptr;
  }
  {
    // The lock ends before any reading, so a slow file does not hold up other lookups. Two threads
    // may then read the same file; the later remember() wins and both handles stay usable.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = voices_.find(name);
    if (at != voices_.end() && at->second.stamp == stamp) return at->second.voice;
  }
  const std::string& path = is_voice_file ? voice_file : wav;
  KelmVoice* voice = read_voice(name, path, is_voice_file, stamp);
  if (!voice) return nullptr;
  return remember(name, make_handle(name, fs::path(path).filename().string(), voice), stamp);
}

// The voice of a file of the folder; null, said once for each version of the
// file, when it cannot be used.
KelmVoice* VoiceRegistry::read_voice(const std::string& name, const std::string& path,
                                     bool is_voice_file, const FileStamp& stamp) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A file that failed before is not tried again until its stamp differs, which spares a costly
    // read at each lookup.
    const auto failed = unusable_.find(name);
    if (failed != unusable_.end() && failed->second == stamp) return nullptr;
  }
  KelmVoice* voice =
      is_voice_file ? kelm_voice_load(path.c_str()) : kelm_voice_from_audio(path.c_str());
  if (voice) return voice;
  if (report_) report_("cannot use " + fs::path(path).filename().string() + ": " + library_error());
  mark_unusable(name, stamp);
  return nullptr;
}

void VoiceRegistry::mark_unusable(const std::string& name, const FileStamp& stamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  unusable_[name] = stamp;
}

std::vector<VoiceHandle> VoiceRegistry::list() {
  std::vector<VoiceHandle> found;
  if (folder_.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& named : voices_) found.push_back(named.second.voice);
    return found;
  }
  const std::vector<std::string> names = names_in_folder(nullptr);
  for (const std::string& name : names)
    if (VoiceHandle voice = find_in_folder(name)) found.push_back(voice);
  // Drops remembered voices whose files are gone. One uploaded after `names` was gathered may be
  // dropped too, which costs only a new read at its next lookup.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto at = voices_.begin(); at != voices_.end();)
    at = std::binary_search(names.begin(), names.end(), at->first) ? std::next(at) : voices_.erase(at);
  return found;
}

VoiceHandle VoiceRegistry::add_from_recording(const std::string& name, const std::string& bytes,
                                              std::vector<std::string>& warnings) {
  if (!is_valid_voice_name(name))
    throw ApiError(400, "a voice name has 1 to 64 letters, digits, '-' or '_'", "name",
                   "invalid_value");
  // Held to the end, so that testing the name and registering it are one step in this process.
  // Otherwise two uploads named "alto" could both pass the test below.
  std::lock_guard<std::mutex> upload(upload_mutex_);
  const auto taken = [&] {
    return ApiError(409, "a voice named '" + name + "' exists", "name", "voice_exists");
  };
  // find() is also null for a voice file that cannot be used. Such a name passes here, but the
  // link in store_voice then meets the file and the answer is still 409.
  if (find(name)) throw taken();
  TemporaryFile recording(folder_, WAV_EXTENSION);
  if (const int error = write_new_file(recording.path(), bytes))
    throw storage_error("cannot store the upload", std::strerror(error), is_out_of_space(error));
  // The library names the file it read: say "the uploaded file" instead of our temporary name.
  const auto about_upload = [&](std::string text) {
    const size_t at = text.find(recording.path());
    if (at != std::string::npos) text.replace(at, recording.path().size(), "the uploaded file");
    return text;
  };
  std::string reason;
  std::vector<std::string> lines;
  KelmVoice* voice = computer_.from_recording(recording.path(), reason, lines);
  if (!voice) throw library_failure(400, about_upload(reason), "file", "invalid_wav");
  for (const std::string& line : lines) warnings.push_back(about_upload(line));
  // The handle owns the voice from here on, so the throws below free it.
  const VoiceHandle entry = make_handle(name, "upload", voice);
  FileStamp stamp;
  if (!folder_.empty()) {
    const std::string target = path_of(name, VOICE_EXTENSION);
    const std::string failure = store_voice(voice, folder_, target);
    if (failure == "exists") throw taken();  // another server stored one meanwhile
    if (!failure.empty()) {
      const std::string cause = system_cause(failure);
      ApiError error = storage_error("cannot save the voice", cause, names_out_of_space(cause));
      error.from_library = true;
      throw error;
    }
    // With the stamp of the file just saved, the next find() returns this entry without reading
    // the file back.
    stamp_of(target, stamp);
  }
  return remember(name, entry, stamp);
}

bool VoiceRegistry::remove(const std::string& name) {
  if (!is_valid_voice_name(name)) return false;
  // With a folder this result is not the answer: another server's voice may never have been read
  // here, so the deleted files decide.
  const bool known = forget(name);
  if (folder_.empty()) return known;
  std::error_code ignored;
  const bool had_voice_file = fs::remove(path_of(name, VOICE_EXTENSION), ignored);
  // The WAV has to go as well, or the next find() would compute the voice from it again.
  const bool had_wav = fs::remove(path_of(name, WAV_EXTENSION), ignored);
  return had_voice_file || had_wav;
}
