// The few system helpers the libraries above use.
#ifndef KVRN_BASE_BTSYSTEM_H
#define KVRN_BASE_BTSYSTEM_H

// Value of the environment variable, or null when it is not set.
const char* BtGetEnv(const char* name);
// The tick rate BtNap counts in: sysconf(3), as the socket layer expects.
// Never below 1.
long BtClkTck();
// Sleeps for n ticks of 1 / BtClkTck() seconds; nothing for n <= 0.
void BtNap(long n);
// Sleeps for ms milliseconds; nothing for ms <= 0.
void BtMilliSleep(long ms);

#endif  // KVRN_BASE_BTSYSTEM_H
