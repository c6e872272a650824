// Raw KVRN bytes for tests that play one end of a connection by hand.
#ifndef KVRN_TESTING_WIRE_BYTES_H
#define KVRN_TESTING_WIRE_BYTES_H

#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/kvrn.h"

namespace kvrntest {

inline std::string bytesOf(const BtBinaryBuffer& body) {
    return std::string(reinterpret_cast<const char*>(body.begin()), body.size());
}

// BODY framed with its two-byte big-endian size.
inline std::string packet(const std::string& body) {
    std::string p;
    p += static_cast<char>((body.size() >> 8) & 0xff);
    p += static_cast<char>(body.size() & 0xff);
    return p + body;
}

inline std::string i32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return std::string{static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xff),
                       static_cast<char>((u >> 8) & 0xff), static_cast<char>(u & 0xff)};
}

inline std::string f32(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return i32(static_cast<int32_t>(u));
}

// A zero-terminated string as the wire carries it.
inline std::string str(const std::string& s) {
    return s + '\0';
}

}  // namespace kvrntest

#endif  // KVRN_TESTING_WIRE_BYTES_H
