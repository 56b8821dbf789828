// start_kernel: the first C code. It runs on the boot task's stack on one CPU with
// interrupts masked and brings the kernel's services up in a fixed order.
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
#include <ombri/printk.h>
#include <ombri/radix-tree.h>
#include <ombri/reboot.h>
#include <ombri/sched.h>
#include <ombri/hrtimer.h>
#include <ombri/tick.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/version.h>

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
extern const char ombri_banner[];
void initcalls_run_placeholder(void);
__END_DECLS

bool boot_irqs_masked;

const char ombri_banner[] = "Ombri version " OMBRI_RELEASE " (" OMBRI_BUILD_USER "@" OMBRI_BUILD_HOST ") ("
			    OMBRI_COMPILER ") #1 SMP PREEMPT " OMBRI_BUILD_DATE "\n";

// The test image links its test runner in here; the production image has no entries.
extern "C" void (*const __ktest_entry_start[])(void);
extern "C" void (*const __ktest_entry_end[])(void);

void start_kernel(void)
{
	char *command_line;

	set_task_stack_end_magic(&init_task);
	smp_setup_processor_id();
	local_irq_disable();
	boot_irqs_masked = true;
	printk(KERN_NOTICE "%s", ombri_banner);
	setup_arch(&command_line);
	setup_command_line(command_line);
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	build_all_zonelists(nullptr);
	page_alloc_init();
	printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
	parse_early_param();
	char *after_dashes = parse_args("Booting kernel", boot_parse_line, __start___param,
					(unsigned)(__stop___param - __start___param), -1, -1, nullptr, boot_unknown_option);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, boot_set_init_arg);
	sort_main_extable();
	mem_init();
	kmem_cache_init();
	ioremap_huge_init();
	// The boot task becomes the boot CPU's idle task, before any other task can exist.
	sched_init();
	radix_tree_init();

	if (boot_overflow_kind)
		panic("Too many boot %s vars at `%s'", boot_overflow_kind, boot_overflow_word);
	early_irq_init();
	init_IRQ();
	tick_init();
	init_timers();
	hrtimers_init();
	timekeeping_init();
	arm64_timer_startup();

	if (!irqs_disabled())
		pr_warn("Interrupts were enabled early\n");
	boot_irqs_masked = false;
	local_irq_enable();

	setup_per_cpu_pageset();
	sched_clock_init();
	calibrate_delay();

	initcalls_run_placeholder();

	for (void (*const *entry)(void) = __ktest_entry_start; entry < __ktest_entry_end; entry++)
		(*entry)();

	// The boot goes no further yet: stop the machine in an orderly way.
	machine_power_off();
}
