// The init thread (pid 1): the start-up that needs a scheduler, the initcalls in level order,
// and then the first user program. No program can be executed yet, so the boot ends there,
// and the test image runs its in-kernel tests in its place: they may block and sleep.
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/smp.h>
#include <ombri/init.h>
#include <ombri/gfp.h>
#include <ombri/kernel.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/reboot.h>
#include <ombri/sched.h>
#include <ombri/shmem_fs.h>
#include <ombri/task.h>
#include <ombri/vmstat.h>
#include <ombri/workqueue.h>

__BEGIN_DECLS
int init_thread_entry(void *unused);
extern struct completion kthreadd_ready;
void free_initmem(void);
void mark_rodata_ro(void);
extern bool rodata_enabled;
__END_DECLS

// The test image links its test runner in here; the production image has no entries.
extern "C" void (*const __ktest_entry_start[])(void);
extern "C" void (*const __ktest_entry_end[])(void);

namespace {

void __init boot_basic_setup(void)
{
	// Shared anonymous memory and memory files need the internal tmpfs before any driver.
	shmem_init();
	driver_init();
	for (int level = 0; level < INITCALL_LEVELS; level++)
		initcall_run_level(level);
}

void __init init_thread_prepare(void)
{
	wait_for_completion(&kthreadd_ready);
	// Allocations may sleep and do I/O from here on.
	gfp_allowed_mask = (gfp_t)0x17FFFFF;
	smp_prepare_cpus(setup_max_cpus);
	// The first workers, then the queues that need them, before any initcall queues work.
	workqueue_init();
	initcall_run_early();
	smp_init();
	mm_internals_setup();
	sched_init_smp();
	page_alloc_init_late();
	boot_basic_setup();
}

} // namespace

int init_thread_entry(void *unused)
{
	(void)unused;
	init_thread_prepare();

	for (void (*const *entry)(void) = __ktest_entry_start; entry < __ktest_entry_end; entry++)
		(*entry)();

	free_initmem();
	if (rodata_enabled) {
		rcu_barrier();
		mark_rodata_ro();
	} else {
		pr_info("Kernel memory protection disabled.\n");
	}
	system_state = SYSTEM_RUNNING;
	rcu_end_inkernel_boot();

	// No program can be executed yet: stop the machine in an orderly way.
	system_state = SYSTEM_POWER_OFF;
	machine_power_off();
	machine_halt();
}
