/*
 * Points descriptor 2 at an unlinked temporary file, then restores it and reads the file back as
 * the captured text. A non-negative _saved marks a running capture, so start() during one changes
 * nothing and finish() without one returns an empty string.
 */
#include "testing/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kvrntest {

namespace {

// Both layers of buffering, so nothing written before a switch lands after it.
void FlushStreams() {
    std::cerr.flush();
    std::fflush(stderr);
}

}  // namespace

StderrCapture::StderrCapture() {
    start();
}

StderrCapture::~StderrCapture() {
    finish();
}

void StderrCapture::start() {
    if (_saved >= 0) {
        return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvrn-stderr-XXXXXX";
    // mkstemp fills in the X's in place, so path then holds the real name that unlink needs.
    _file = ::mkstemp(&path[0]);
    if (_file < 0) {
        std::perror("StderrCapture: mkstemp");
        std::abort();
    }
    ::unlink(path.c_str());
    FlushStreams();
    _saved = ::dup(2);
    if (_saved < 0 || ::dup2(_file, 2) < 0) {
        std::perror("StderrCapture: dup2");
        std::abort();
    }
}

std::string StderrCapture::finish() {
    if (_saved < 0) {
        return std::string();
    }
    FlushStreams();
    ::dup2(_saved, 2);
    ::close(_saved);
    _saved = -1;
    std::string text;
    char buf[4096];
    // Descriptor 2 was a duplicate of _file and moved their shared offset to the end, so pread
    // takes explicit positions from 0.
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(_file, buf, sizeof buf, at);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    ::close(_file);
    _file = -1;
    return text;
}

}  // namespace kvrntest
