// PLACEHOLDER: the initcalls run at the end of start_kernel, on the boot task, until the
// init thread exists. The scheduler's boot work runs them from init_thread_entry (the
// early table before the secondary CPUs, the levels from boot_basic_setup) and deletes
// this file.
#include <ombri/init.h>

extern "C" void initcalls_run_placeholder(void);

void initcalls_run_placeholder(void)
{
	initcall_run_early();
	for (int level = 0; level < INITCALL_LEVELS; level++)
		initcall_run_level(level);
}
