/*
 * Loads a key from the first line of a file and checks Authorization header values against it.
 * Loading throws when there is no usable key, so an empty one is not returned. The check folds
 * every mismatch, of scheme, length or byte, into one value that is tested at the end.
 */
#include "server/auth.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {
const char* const BEARER = "Bearer ";
const char* const WHITE_SPACE = " \t\r\n";
}  // namespace

std::string read_api_key(const std::string& path, void (*warn)(const std::string&)) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) throw std::runtime_error("cannot read the API key file " + path);
  const size_t first = line.find_first_not_of(WHITE_SPACE);
  if (first == std::string::npos) throw std::runtime_error("the API key file " + path + " is empty");
  // For "  abc \r" first is 2 and the last kept position is 4, so the length is 3. A carriage
  // return from a CRLF file is dropped this way.
  const std::string key = line.substr(first, line.find_last_not_of(WHITE_SPACE) - first + 1);
  struct stat info {};
  // If stat() fails, only the warning is skipped; the key is still returned.
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0)
    warn("the API key file " + path + " is readable by other users (chmod 600 it)");
  return key;
}

bool authorization_matches(const std::string& header, const std::string& key) {
  // The scheme is case-insensitive ("bearer" works too); the key is compared
  // in constant time.
  const size_t scheme = std::strlen(BEARER);
  const bool bearer = header.size() >= scheme && strncasecmp(header.c_str(), BEARER, scheme) == 0;
  const std::string given = bearer ? header.substr(scheme) : std::string();
  // Starts at 1 for a wrong scheme or length. The loop only ORs bits in, so a longer value that
  // begins with the key still fails.
  unsigned char difference = bearer && given.size() == key.size() ? 0 : 1;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = i < given.size() ? given[i] : '\0';
    difference |= static_cast<unsigned char>(c ^ key[i]);
  }
  return difference == 0;
}
