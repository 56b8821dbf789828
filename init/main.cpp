// start_kernel: the first C code. It runs on the boot task's stack on one CPU with
// interrupts masked and brings the kernel's services up in a fixed order.
#include <asm/debug-monitors.h>
#include <ombri/taskstats.h>
#include <ombri/perf_event.h>
#include <ombri/key.h>
#include <ombri/cgroup.h>
#include <ombri/cpuset.h>
#include <ombri/cred.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <asm/boot.h>
#include <asm/irq.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/extable.h>
#include <ombri/moduleparam.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/init.h>
#include <ombri/irqdesc.h>
#include <ombri/irqflags.h>
#include <ombri/mman.h>
#include <ombri/vmalloc.h>
#include <ombri/printk.h>
#include <ombri/radix-tree.h>
#include <ombri/reboot.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/pid_namespace.h>
#include <ombri/task.h>
#include <ombri/utsname.h>
#include <ombri/kthread.h>
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/rcupdate.h>
#include <ombri/bug.h>
#include <ombri/preempt.h>
#include <ombri/proc_fs.h>
#include <ombri/sched_isolation.h>
#include <ombri/smp.h>
#include <ombri/softirq.h>
#include <uapi/ombri/sched.h>
#include <ombri/hrtimer.h>
#include <ombri/tick.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/version.h>
#include <ombri/workqueue.h>
#include <ombri/fs.h>
#include <ombri/pagemap.h>
#include <ombri/nsfs.h>
#include <ombri/random.h>
#include <ombri/jump_label.h>
#include <ombri/profile.h>
#include <ombri/mmzone.h>
#include <ombri/trace.h>
#include <asm/memory.h>

__BEGIN_DECLS
void smp_setup_processor_id(void);
void smp_prepare_boot_cpu(void);
void setup_arch(char **cmdline_p);
void setup_command_line(char *command_line);
void parse_early_param(void);
int boot_unknown_option(char *param, char *val, const char *doing, void *arg);
int boot_set_init_arg(char *param, char *val, const char *doing, void *arg);
extern const char *boot_overflow_kind, *boot_overflow_word;
extern char *boot_parse_line;
void ioremap_huge_init(void);
void mem_init(void);
extern bool boot_irqs_masked;
extern void (*late_time_init)(void);
extern int initrd_below_start_ok;
extern unsigned long __stack_chk_guard;
extern unsigned long min_low_pfn;
void setup_nr_cpu_ids(void);
void (*late_time_init)(void);
int initrd_below_start_ok;

namespace {

// Every stack variable starts at zero (the compiler's choice for this build); the heap is
// cleared on allocation or free as the two static keys say.
void meminit_report(void)
{
	bool on_free = static_branch_unlikely(&init_on_free);
	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "all(zero)",
		static_branch_likely(&init_on_alloc) ? "on" : "off", on_free ? "on" : "off");
	if (on_free)
		pr_info("mem auto-init: clearing system memory may take some time...\n");
}

// The stack-protector guard gets its random value: the low byte stays zero, so a string
// overrun stops at it. Functions whose frames are live keep the value they started with;
// start_kernel never returns to check its own.
__always_inline void boot_init_stack_canary(void)
{
	unsigned long canary;
	get_random_bytes(&canary, sizeof(canary));
	canary ^= 0x0504E9UL;
	canary &= ~0xffUL;
	init_task.stack_canary = canary;
	__stack_chk_guard = canary;
}

// A RAM disk the memory map starts above was overwritten by the kernel's own data.
void initrd_check_overwritten(void)
{
	if (initrd_start && !initrd_below_start_ok && PFN_DOWN(__pa(initrd_start)) < min_low_pfn) {
		pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", PFN_DOWN(__pa(initrd_start)),
			min_low_pfn);
		initrd_start = 0;
	}
}

} // namespace
extern const char ombri_banner[];
__noreturn void arch_call_rest_init(void);
__noreturn void rest_init(void);
int init_thread_entry(void *unused);
extern struct completion kthreadd_ready;
__END_DECLS

bool boot_irqs_masked;
// The init thread may not run its start-up before kthreadd exists to start threads for it.
constinit DECLARE_COMPLETION(kthreadd_ready);

const char ombri_banner[] = "Ombri version " OMBRI_RELEASE " (" OMBRI_BUILD_USER "@" OMBRI_BUILD_HOST ") ("
			    OMBRI_COMPILER ") #1 SMP PREEMPT " OMBRI_BUILD_DATE "\n";

void start_kernel(void)
{
	char *command_line;

	set_task_stack_end_magic(&init_task);
	smp_setup_processor_id();
	cgroup_init_early();
	local_irq_disable();
	boot_cpu_init();
	boot_irqs_masked = true;
	printk(KERN_NOTICE "%s", ombri_banner);
	early_security_init();
	setup_arch(&command_line);
	// The early options are parsed and boot memory exists: a larger log can be had now,
	// before the per-CPU areas take their share of memory.
	setup_log_buf(1);
	setup_command_line(command_line);
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	boot_cpu_hotplug_init();
	build_all_zonelists(nullptr);
	page_alloc_init();
	printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
	parse_early_param();
	char *after_dashes = parse_args("Booting kernel", boot_parse_line, __start___param,
					(unsigned)(__stop___param - __start___param), -1, -1, nullptr, boot_unknown_option);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, boot_set_init_arg);
	// The per-CPU areas exist now: the log's per-CPU side buffers and deferred output start.
	setup_log_buf(0);
	// The name and inode hash tables come from boot memory, before the page allocator
	// takes it over.
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();
	meminit_report();
	mem_init();
	kmem_cache_init();
	vmalloc_init();
	ioremap_huge_init();
	early_trace_init();
	// The boot task becomes the boot CPU's idle task, before any other task can exist.
	sched_init();
	// The boot task is the idle task now; it keeps preemption off for good.
	preempt_disable();
	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();
	radix_tree_init();
	// Anything may queue work from here on; it runs once the workers start.
	workqueue_init_early();
	rcu_init();
	trace_init();
	if (initcall_debug)
		initcall_debug_attach();
	early_irq_init();
	init_IRQ();
	tick_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	arm64_timer_startup();
	random_init(command_line);
	boot_init_stack_canary();
	profile_init();
	call_function_init();
	perf_event_init();

	if (!irqs_disabled())
		pr_warn("Interrupts were enabled early\n");
	boot_irqs_masked = false;
	local_irq_enable();
	// The consoles that must work before the initcalls, after interrupts are on.
	console_init();
	// Only now can the reason be read.
	if (boot_overflow_kind)
		panic("Too many boot %s vars at `%s'", boot_overflow_kind, boot_overflow_word);
	initrd_check_overwritten();

	setup_per_cpu_pageset();
	if (late_time_init)
		late_time_init();
	housekeeping_init();
	sched_clock_init();
	calibrate_delay();
	pid_idr_init();
	cred_init();
	fork_init();
	proc_caches_init();
	signals_init();
	mmap_init();
	uts_ns_init();
	key_init();
	security_init();
	vfs_caches_init();
	// The page wait table, then the dirty limits.
	pagecache_init();
	nsfs_init();
	proc_root_init();
	cpuset_init();
	cgroup_init();
	taskstats_init_early();

	arch_call_rest_init();
}

void arch_call_rest_init(void)
{
	rest_init();
}

// The boot task's last work: the init thread (pid 1) and kthreadd (pid 2), then it becomes
// the boot CPU's idle task.
void rest_init(void)
{
	rcu_scheduler_starting();
	pid_t pid = kernel_thread(init_thread_entry, nullptr, CLONE_FS);
	if (pid < 0)
		panic("rest_init: cannot start the init thread (error %d)\n", pid);
	rcu_read_lock();
	struct task_struct *init = find_task_by_pid_ns(pid, &init_pid_ns);
	struct cpumask here;
	cpumask_clear(&here);
	cpumask_set_cpu(smp_processor_id(), &here);
	set_cpus_allowed_ptr(init, &here);
	rcu_read_unlock();

	pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	rcu_read_lock();
	kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
	rcu_read_unlock();

	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_ready);

	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
	unreachable();
}
