/* Why the system woke up, or why a suspend was aborted: recorded while a suspend is in
 * progress, summed up at resume and shown in /sys/kernel/wakeup_reasons. */
#ifndef OMBRI_WAKEUP_REASON_H
#define OMBRI_WAKEUP_REASON_H

#include <ombri/types.h>

#define MAX_SUSPEND_ABORT_LEN 256

enum wakeup_reason_kind {
	WAKE_REASON_NONE = 0,
	WAKE_REASON_IRQ = 1,
	WAKE_REASON_ABORT = 2,
	WAKE_REASON_ABNORMAL = 3,
};

__BEGIN_DECLS
/* The interrupt that woke the system. */
void log_irq_wakeup_reason(int irq);
/* A leaf interrupt delivered through the chained controller's parent_irq. */
void log_threaded_irq_wakeup_reason(int irq, int parent_irq);
/* Only the first abort or abnormal reason of a suspend is kept. */
__printf(1, 2) void log_suspend_abort_reason(const char *fmt, ...);
__printf(1, 2) void log_abnormal_wakeup_reason(const char *fmt, ...);
/* Forgets every reason and starts capturing. */
void clear_wakeup_reasons(void);
/* The recorded abnormal reason, or NULL. */
const char *abnormal_wakeup_reason(void);
/* Start-up (a late initcall; host tests call it once). */
int wakeup_reason_init(void);
__END_DECLS

#endif
