// The product version: the device's version text and every tool's --version print this.
#ifndef KVRN_BASE_BTVERSION_H
#define KVRN_BASE_BTVERSION_H

#define KVRN_VERSION "1.5.3"

// The text the device shows the host as its version information.
#define KVRN_VERSION_INFO "KVRN v" KVRN_VERSION

#endif  // KVRN_BASE_BTVERSION_H
