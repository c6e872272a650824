// A base header that reaches up into the protocol: check_layers.cmake must
// refuse it (the layering test runs the check on this folder).
#ifndef KVRN_CMAKE_LAYERS_FIXTURE_BASE_UPWARD_H
#define KVRN_CMAKE_LAYERS_FIXTURE_BASE_UPWARD_H

#include "protocol/kvrn.h"

#endif  // KVRN_CMAKE_LAYERS_FIXTURE_BASE_UPWARD_H
