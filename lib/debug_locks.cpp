// The switches around lock debugging and oops printing: debugging turns itself off after
// the first problem it reports, and an oops in progress lets the console through.
#include <ombri/atomic.h>
#include <ombri/barrier.h>
#include <ombri/console.h>
#include <ombri/panic.h>
#include <ombri/printk.h>

__BEGIN_DECLS
extern int debug_locks_silent;
__END_DECLS

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off(void)
{
	if (debug_locks && __atomic_full(__atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST))) {
		if (!debug_locks_silent) {
			// Let everything that follows about the problem reach the console.
			if (console_loglevel)
				console_loglevel = 15;
			return 1;
		}
	}
	return 0;
}

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
		return;
	}
	console_unblank();
	// An unbalanced call must not drive the count below zero.
	if (oops_in_progress > 0 && --oops_in_progress == 0)
		wake_up_klogd();
}
