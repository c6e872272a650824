#include "base/btsystem.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

const char* BtGetEnv(const char* name) {
    return name ? std::getenv(name) : nullptr;
}

long BtClkTck() {
    // Configuration variable 3 is what the socket layer's nap is defined in.
    long t = sysconf(3);
    return t > 0 ? t : 1;
}

namespace {

void sleepFor(timespec ts) {
    // Resume after signals so that the full time passes.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

}  // namespace

void BtNap(long n) {
    if (n <= 0) {
        return;
    }
    long t = BtClkTck();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(n / t);
    ts.tv_nsec = (1000000000L / t) * (n % t);
    sleepFor(ts);
}

void BtMilliSleep(long ms) {
    if (ms <= 0) {
        return;
    }
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = (ms % 1000) * 1000000L;
    sleepFor(ts);
}
