// The window-assisted load tracker's boot-time settings. The tracker itself reads these
// when it starts; until then they only hold what the command line asked for.
#include "sched.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>

unsigned int sched_ravg_window = WALT_DEFAULT_WINDOW;
unsigned int new_sched_ravg_window = WALT_DEFAULT_WINDOW;
unsigned int sched_predl = 1;

// Below the minimum a window holds too few ticks to say anything about a task; above the
// maximum the frequency governor would follow load seconds late.
int sched_ravg_window_setup(char *str)
{
	unsigned int window;
	if (!str || kstrtouint(str, 0, &window) || window < WALT_MIN_WINDOW || window > WALT_MAX_WINDOW) {
		WARN(1, "Invalid sched_ravg_window %s\n", str ? str : "");
		return -EINVAL;
	}
	sched_ravg_window = window;
	new_sched_ravg_window = window;
	return 0;
}
early_param("sched_ravg_window", sched_ravg_window_setup);

int sched_predl_setup(char *str)
{
	unsigned int on;
	if (!str || kstrtouint(str, 0, &on))
		return -EINVAL;
	sched_predl = on ? 1 : 0;
	return 0;
}
early_param("sched_predl", sched_predl_setup);
