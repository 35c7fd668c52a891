/*
 * Gives the test programs a scratch directory, fixture paths, shell commands and whole-file binary
 * I/O. The directory's path lives in one global: the first temp_dir() call creates the directory
 * and registers the exit handler that deletes it, and temp_path() goes through temp_dir(), so
 * asking for a path is enough.
 */
#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelm_test {

namespace {

std::string g_temp_dir;

void remove_temp_dir() {
  if (!g_temp_dir.empty()) run_shell("rm -rf '" + g_temp_dir + "'");
}

}  // namespace

std::string temp_dir() {
  if (g_temp_dir.empty()) {
    std::string pattern = "/tmp/kelm-test-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    g_temp_dir = pattern;
    std::atexit(remove_temp_dir);
  }
  return g_temp_dir;
}

std::string temp_path(const std::string& name) { return temp_dir() + "/" + name; }

std::string fixture_path(const std::string& name) {
  return std::string(KELM_FIXTURES_DIR) + "/" + name;
}

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system returns a wait status; a command ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool short_run() {
  const char* value = std::getenv("KELM_TEST_SHORT");
  return value && *value && std::string(value) != "0";
}

}  // namespace kelm_test
