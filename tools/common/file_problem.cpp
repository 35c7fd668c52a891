#include "common/file_problem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string unreadable_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return path + ": " + std::strerror(errno);
  struct stat info {};
  const bool folder = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  close(fd);
  return folder ? path + ": " + std::strerror(EISDIR) : "";
}

std::string unreadable_model_file(const std::string& archive, const std::string& vocab) {
  // In the order the library reads them: the vocabulary first.
  const std::string vocab_problem = unreadable_file(vocab);
  return vocab_problem.empty() ? unreadable_file(archive) : vocab_problem;
}
