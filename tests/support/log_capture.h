// Captures what the process logger writes to standard output, into a temporary file, for the
// tests that check log lines (and that no secret reaches them); CountOf counts the lines of a
// kind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/logger.h"
#include "support/process.h"

namespace flx::testsupport {

class LogCapture {
 public:
  LogCapture() {
    runtime::LogToStdout(true);
    runtime::Drain();
    fflush(stdout);
    char tmpl[] = "/tmp/flx-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    path_ = tmpl;
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~LogCapture() {
    std::string text = Text();
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
    // The test's own failure messages went to the file too: show them with the log.
    if (::testing::Test::HasFailure()) fprintf(stderr, "--- captured output ---\n%s", text.c_str());
    unlink(path_.c_str());
  }
  // Everything logged so far.
  std::string Text() {
    runtime::Drain();
    fflush(stdout);
    return Slurp(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// How often `what` stands in `text`: the lines of one kind in a captured log.
inline size_t CountOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace flx::testsupport
