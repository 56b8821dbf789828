/* Why the system woke up, as recorded for the power-management reports.
 *
 * PLACEHOLDER until system suspend lands (that work replaces this header and
 * kernel/power/wakeup_reason_placeholder.cpp): the abnormal reason is recorded as stated,
 * and read back by what reports it. */
#ifndef OMBRI_WAKEUP_REASON_H
#define OMBRI_WAKEUP_REASON_H

#include <ombri/types.h>

#define MAX_SUSPEND_ABORT_LEN 256

__BEGIN_DECLS
/* Records the first reason since the last clearing; later ones are ignored. */
__printf(1, 2) void log_abnormal_wakeup_reason(const char *fmt, ...);
void clear_wakeup_reasons(void);
/* The recorded abnormal reason, or NULL. */
const char *abnormal_wakeup_reason(void);
__END_DECLS

#endif
