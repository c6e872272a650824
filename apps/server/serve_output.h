// What kvrn-serve prints, and how: events on standard output, problems on standard error
// prefixed "kvrn-serve: ". Lines that the protocol and socket libraries write to standard error
// themselves get the prefix "kvrn-serve: socket layer: ", so a reader knows where they come
// from. A run of identical event lines (one end mark per recorded node of a client) is printed
// once, with its count, when the run ends: at a different line, or 50 ms after the last repeat.
// Problems are printed at once, before whatever they cause next; identical ones that follow
// are counted in one line after them, "kvrn-serve: (the line above N more times)".
#ifndef KVRN_APPS_SERVER_SERVE_OUTPUT_H
#define KVRN_APPS_SERVER_SERVE_OUTPUT_H

#include <string>

namespace kvrnserve {

// Routes the libraries' standard error (stderr and std::cerr) through the prefix and the
// counting; until then Warn and the libraries write to standard error directly. Call once.
void StartOutput();
// Prints everything held back and restores the libraries' standard error. Also runs at exit.
void StopOutput();

// An event line on standard output.
void Say(const std::string& line);
// A problem on standard error: "kvrn-serve: " + line.
void Warn(const std::string& line);

}  // namespace kvrnserve

#endif  // KVRN_APPS_SERVER_SERVE_OUTPUT_H
