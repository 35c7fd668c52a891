// Helpers shared by the test programs.
#pragma once

#include <string>

namespace kelm_test {

// A directory private to this test process (created on first use, removed at exit).
std::string temp_dir();

// temp_dir() + "/" + name.
std::string temp_path(const std::string& name);

// Path of a file under tests/fixtures.
std::string fixture_path(const std::string& name);

// Runs a shell command, returns its exit status.
int run_shell(const std::string& command);

// Writes bytes to a file (binary).
void write_file(const std::string& path, const std::string& bytes);

// Reads a whole file (binary); empty when missing.
std::string read_file(const std::string& path);

// True when KELM_TEST_SHORT is set to anything but "" or "0" (the sanitizer
// stage sets it): the full-size tests then run the same paths with less work.
bool short_run();

}  // namespace kelm_test
