// PLACEHOLDER: the abnormal wake-up reason, see <ombri/wakeup_reason.h>.
#include <ombri/wakeup_reason.h>
#include <ombri/kernel.h>
#include <ombri/spinlock.h>

namespace {
DEFINE_RAW_SPINLOCK(wakeup_reason_lock);
char abnormal_reason[MAX_SUSPEND_ABORT_LEN];
bool reason_recorded;
}

void log_abnormal_wakeup_reason(const char *fmt, ...)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&wakeup_reason_lock, flags);
	// The first reason since the last clear is kept, so follow-on reports cannot overwrite what
	// came first.
	if (!reason_recorded) {
		va_list args;
		va_start(args, fmt);
		// A longer text is cut to the buffer size and still ends in NUL.
		vsnprintf(abnormal_reason, sizeof(abnormal_reason), fmt, args);
		va_end(args);
		reason_recorded = true;
	}
	raw_spin_unlock_irqrestore(&wakeup_reason_lock, flags);
}

void clear_wakeup_reasons(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&wakeup_reason_lock, flags);
	reason_recorded = false;
	abnormal_reason[0] = '\0';
	raw_spin_unlock_irqrestore(&wakeup_reason_lock, flags);
}

// Null means that nothing was logged since clear_wakeup_reasons; otherwise the caller gets the
// shared buffer itself, not a copy.
const char *abnormal_wakeup_reason(void)
{
	return reason_recorded ? abnormal_reason : nullptr;
}
