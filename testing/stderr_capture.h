// Standard error captured into a string, for tests that check the diagnostics a
// unit prints. It redirects file descriptor 2 itself (dup2), so the C and C++
// streams and direct write(2) calls are all caught.
#ifndef KVRN_TESTING_STDERR_CAPTURE_H
#define KVRN_TESTING_STDERR_CAPTURE_H

#include <string>

namespace kvrntest {

// Captures from construction until finish(); start() captures again after
// that. The destructor puts standard error back if a capture is still running.
// One capture at a time per process; what other threads write meanwhile is
// captured too. Not copyable.
//
//   kvrntest::StderrCapture capture;
//   Work();
//   std::string err = capture.finish();
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Starts a new capture. REQUIRES: none is running.
    void start();
    // Puts standard error back and returns what was written since start();
    // empty when no capture was running.
    std::string finish();

  private:
    int _saved = -1;  // the original descriptor 2 while capturing
    int _file = -1;   // the unlinked temporary file that takes the output
};

}  // namespace kvrntest

#endif  // KVRN_TESTING_STDERR_CAPTURE_H
