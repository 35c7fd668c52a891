#include "common/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

CommandAction parse_options(int argc, char** argv, const std::map<std::string, ValuedOption>& valued,
                            const std::map<std::string, FlagOption>& flags,
                            std::vector<std::string>& words) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return CommandAction::HELP;
    if (arg == "--version") return CommandAction::VERSION;
    std::optional<std::string> value;
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    if (const auto flag = flags.find(arg); flag != flags.end()) {
      if (value) throw UsageError(arg + " takes no value");
      flag->second();
    } else if (const auto option = valued.find(arg); option != valued.end()) {
      if (!value) {
        if (i + 1 >= argc) throw UsageError("missing value for " + arg);
        value = argv[++i];
      }
      option->second(arg, *value);
    } else {
      throw UsageError("unknown option " + arg + " (an argument starting with '-' goes after --)");
    }
  }
  return CommandAction::RUN;
}

double parse_number(const std::string& option, const std::string& text, double low, double high,
                    bool low_included, const char* range) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  const bool in_range = (low_included ? value >= low : value > low) && value <= high;
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value) || !in_range) {
    throw UsageError(option + " takes a number " + range + ", not '" + text + "'");
  }
  return value;
}

uint64_t parse_whole(const std::string& option, const std::string& text, uint64_t low,
                     uint64_t high) {
  errno = 0;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  const unsigned long long value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
  if (!digits || errno == ERANGE || value < low || value > high) {
    throw UsageError(option + " takes a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
  }
  return value;
}

int run_program(const char* program, const char* usage, const std::function<CommandAction()>& parse,
                const std::function<int()>& run) {
  try {
    const CommandAction action = parse();
    if (action == CommandAction::HELP) {
      std::fputs(usage, stdout);
      return 0;
    }
    if (action == CommandAction::VERSION) {
      std::printf("%s %s\n", program, KELM_VERSION);
      return 0;
    }
    return run();
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, e.what(),
                 program);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}
