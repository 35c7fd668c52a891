// Command-line parsing shared by the programs: options with a value
// ('--opt VALUE' or '--opt=VALUE'), flags, '--' ending the options, strict
// numbers whose errors name the range, and the usage-error convention.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// A usage error: printed with a hint at --help, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class CommandAction { RUN, HELP, VERSION };

using ValuedOption = std::function<void(const std::string& name, const std::string& value)>;
using FlagOption = std::function<void()>;

// Applies every option of argv; the other arguments (and all after '--') go
// to `words`. Throws UsageError for an unknown option, a missing value or a
// value given to a flag. -h/--help and --version stop the parse.
CommandAction parse_options(int argc, char** argv, const std::map<std::string, ValuedOption>& valued,
                            const std::map<std::string, FlagOption>& flags,
                            std::vector<std::string>& words);

// A number in [low, high] (above low when low is excluded); `range` says so
// in words for the error.
double parse_number(const std::string& option, const std::string& text, double low, double high,
                    bool low_included, const char* range);

// A whole number of digits only, in [low, high].
uint64_t parse_whole(const std::string& option, const std::string& text, uint64_t low,
                     uint64_t high);

// The body of main: parses (HELP and VERSION print to standard output), runs,
// and turns a UsageError into exit status 2 and any other exception into 1.
int run_program(const char* program, const char* usage, const std::function<CommandAction()>& parse,
                const std::function<int()>& run);
