// Wall-clock time in seconds (millisecond resolution) and durations, with
// their printed forms.
#ifndef KVRN_BASE_TIMER_H
#define KVRN_BASE_TIMER_H

#include <iosfwd>

class TimeDiff {
  public:
    explicit TimeDiff(double seconds = 0.0) : _seconds(seconds) {}
    double seconds() const { return _seconds; }

  private:
    double _seconds;
};

class Time {
  public:
    explicit Time(double seconds = 0.0) : _seconds(seconds) {}
    // Seconds since the epoch.
    double seconds() const { return _seconds; }

  private:
    double _seconds;
};

// Whole seconds + milliseconds / 1000.0 of the real-time clock.
Time currentTime();
TimeDiff operator-(const Time& a, const Time& b);

// The seconds in the stream's number format, then "s".
std::ostream& operator<<(std::ostream& out, const TimeDiff& d);
// Whole seconds, "s + ", 1000 * the fraction in the stream's number format, "ms".
std::ostream& operator<<(std::ostream& out, const Time& t);

#endif  // KVRN_BASE_TIMER_H
