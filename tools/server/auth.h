// The API key a server may require: read from a file, compared in constant time.
#pragma once

#include <string>

// The first line of the file, without surrounding white space. Throws
// std::runtime_error when the file cannot be read or holds no key; warns
// through `warn` when other users may read it.
std::string read_api_key(const std::string& path, void (*warn)(const std::string&));

// True when the Authorization header value is "Bearer KEY", the scheme in any
// case ("bearer KEY" too). Takes the same time for every value of the same
// length as the expected key, and does not stop early at the first differing
// byte.
bool authorization_matches(const std::string& header, const std::string& key);
