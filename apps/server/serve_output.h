// What kvrn-serve prints, and how: events on standard output, problems on standard error
// prefixed "kvrn-serve: ". Lines that the protocol and socket libraries write to standard error
// themselves are relayed with the prefix "kvrn-serve: socket layer: ", so a reader knows where
// they come from. A run of identical lines (one end mark per recorded node of a client) is
// printed once, with its count, when the run ends: at a different line, or 50 ms after the
// last repeat.
#pragma once

#include <string>

namespace kvrnserve {

// Routes the process's standard error through the relay; until then Warn and the libraries
// write to standard error directly. Call once.
void StartOutput();
// Prints everything held back and restores standard error. Also runs at exit.
void StopOutput();

// An event line on standard output.
void Say(const std::string& line);
// A problem on standard error: "kvrn-serve: " + line.
void Warn(const std::string& line);

}  // namespace kvrnserve
