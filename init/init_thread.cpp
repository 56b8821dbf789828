// The init thread (pid 1): the start-up that needs a scheduler, the initcalls in level order,
// and then the first user program, which it becomes. The test image runs its in-kernel
// tests once the initcalls are done, in place of the program when the command line selects
// some: they may block and sleep, and the machine powers off after them.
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
#include <ombri/async.h>
#include <ombri/binfmts.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/namei.h>
#include <ombri/panic.h>
#include <ombri/cpuset.h>
#include <ombri/pid.h>
#include <ombri/umh.h>
#include <uapi/ombri/fcntl.h>

#include "do_mounts.h"
#include <ombri/kernel_names.h>

__BEGIN_DECLS
int init_thread_entry(void *unused);
extern struct completion kthreadd_ready;
void free_initmem(void);
void mark_rodata_ro(void);
extern bool rodata_enabled;
extern const char *init_argv[];
extern const char *init_envp[];
extern char *init_command, *rdinit_command;
__END_DECLS

// The test image links its test runner in here; the production image has no entries.
extern "C" void (*const __ktest_entry_start[])(void);
extern "C" void (*const __ktest_entry_end[])(void);

namespace {

void __init boot_basic_setup(void)
{
	cpuset_init_smp();
	driver_init();
	usermodehelper_enable();
	for (int level = 0; level < INITCALL_LEVELS; level++)
		initcall_run_level(level);
}

void __init init_thread_prepare(void)
{
	wait_for_completion(&kthreadd_ready);
	// Allocations may sleep and do I/O from here on.
	gfp_allowed_mask = (gfp_t)0x17FFFFF;
	// Ctrl-Alt-Del is sent to the first program.
	cad_pid = get_task_pid(current, PIDTYPE_PID);
	smp_prepare_cpus(setup_max_cpus);
	// The first workers, then the queues that need them, before any initcall queues work.
	workqueue_init();
	initcall_run_early();
	smp_init();
	mm_internals_setup();
	// Also lets the boot thread, held on the boot CPU until now, onto the other CPUs that
	// are not set apart.
	sched_init_smp();
	page_alloc_init_late();
	boot_basic_setup();
}

// The initramfs stays the root when it holds the program "rdinit=" names (/init by
// default); else the real root is mounted.
void __init choose_root(void)
{
	if (!rdinit_command)
		rdinit_command = const_cast<char *>("/init");
	long err;
	{
		kernel_names kn;
		err = do_faccessat(AT_FDCWD, rdinit_command, 0);
	}
	if (err) {
		rdinit_command = nullptr;
		prepare_namespace();
	}
}

int exec_init_candidate(const char *path)
{
	init_argv[0] = path;
	pr_info("Run %s as init process\n", path);
	auto argv = reinterpret_cast<const char __user *const __user *>(init_argv);
	auto envp = reinterpret_cast<const char __user *const __user *>(init_envp);
	return do_execve(getname_kernel(path), argv, envp);
}

int try_init_candidate(const char *path)
{
	int ret = exec_init_candidate(path);
	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", path, ret);
	return ret;
}

} // namespace

int init_thread_entry(void *unused)
{
	(void)unused;
	init_thread_prepare();

	for (void (*const *entry)(void) = __ktest_entry_start; entry < __ktest_entry_end; entry++)
		(*entry)();

	console_on_fd012();
	choose_root();
	async_synchronize_full();
	free_initmem();
	if (rodata_enabled) {
		rcu_barrier();
		mark_rodata_ro();
	} else {
		pr_info("Kernel memory protection disabled.\n");
	}
	system_state = SYSTEM_RUNNING;
	rcu_end_inkernel_boot();

	// Success returns to user space at the program's entry.
	if (rdinit_command) {
		int ret = exec_init_candidate(rdinit_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", rdinit_command, ret);
	}
	if (init_command) {
		int ret = exec_init_candidate(init_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", init_command, ret);
	}
	static const char *const fallbacks[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
	for (const char *path : fallbacks)
		if (!try_init_candidate(path))
			return 0;
	panic("No working init found.  Try passing init= option to kernel. "
	      "See Ombri Documentation/admin-guide/init.rst for guidance.");
}
