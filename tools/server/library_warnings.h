// The library's messages about one call: its last error, and its warnings for
// answers that should carry them (the library logs on the calling thread, so a
// capture sees that thread's lines).
#pragma once

#include <string>
#include <vector>

// The library's last error text on this thread.
std::string library_error();

class WarningCapture {
 public:
  WarningCapture();
  ~WarningCapture();
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  // The warnings logged on this thread since the capture began, without
  // their "[module] WARN: " tag.
  const std::vector<std::string>& lines() const { return lines_; }

  // Called by the server's log sink with every library line.
  static void offer(int level, const char* line);

 private:
  std::vector<std::string> lines_;
  WarningCapture* outer_;
};
