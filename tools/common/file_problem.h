// Why a file a program was given cannot be read, for error messages that say
// the cause ("x.json: No such file or directory") beside the library's text.
#pragma once

#include <string>

// "PATH: REASON" when the file cannot be opened for reading (or is a
// folder); empty when it can.
std::string unreadable_file(const std::string& path);

// The first of the model's vocabulary and archive (the order the library
// reads them in) that cannot be read, as unreadable_file() says it; empty
// when both can.
std::string unreadable_model_file(const std::string& archive, const std::string& vocab);
