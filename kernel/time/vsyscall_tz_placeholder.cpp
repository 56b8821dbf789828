// PLACEHOLDER: the vDSO's copy of the time zone, until the vDSO lands with the signals work
// (it provides update_vsyscall_tz beside update_vsyscall and deletes this file). Before
// then no data page exists for user space to read, so there is nothing to copy: every
// reader of the zone asks gettimeofday, which reads sys_tz itself.
#include <ombri/timekeeper_internal.h>

void update_vsyscall_tz(void) {}
