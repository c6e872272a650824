/*
 * Reads the real-time clock, subtracts times and prints times and durations.
 */
#include "base/timer.h"

#include <time.h>

#include <cmath>
#include <ostream>

Time currentTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Integer division drops the part below a millisecond: 1999999 ns counts as 1 ms.
    long ms = ts.tv_nsec / 1000000L;
    return Time(static_cast<double>(ts.tv_sec) + static_cast<double>(ms) / 1000.0);
}

TimeDiff operator-(const Time& a, const Time& b) {
    return TimeDiff(a.seconds() - b.seconds());
}

std::ostream& operator<<(std::ostream& out, const TimeDiff& d) {
    return out << d.seconds() << "s";
}

std::ostream& operator<<(std::ostream& out, const Time& t) {
    // Rounding down keeps the printed fraction from being negative: -0.25 gives -1 and 750 ms.
    double whole = std::floor(t.seconds());
    if (whole >= 0.0 && whole < 18446744073709551616.0) {
        out << static_cast<unsigned long long>(whole);
    } else {
        // Outside the unsigned range the conversion would be undefined.
        out << whole;
    }
    return out << "s + " << (t.seconds() - whole) * 1000.0 << "ms";
}
