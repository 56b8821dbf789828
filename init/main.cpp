// start_kernel: the first C code. It runs on the boot task's stack on one CPU with
// interrupts masked and brings the kernel's services up in a fixed order.
#include <asm/boot.h>
#include <ombri/extable.h>
#include <ombri/init.h>
#include <ombri/irqdesc.h>
#include <ombri/irqflags.h>
#include <ombri/printk.h>
#include <ombri/reboot.h>
#include <ombri/sched.h>
#include <ombri/version.h>

__BEGIN_DECLS
void smp_setup_processor_id(void);
void setup_arch(char **cmdline_p);
extern bool boot_irqs_masked;
extern const char ombri_banner[];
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
	printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
	sort_main_extable();
	early_irq_init();

	for (void (*const *entry)(void) = __ktest_entry_start; entry < __ktest_entry_end; entry++)
		(*entry)();

	// The boot goes no further yet: stop the machine in an orderly way.
	machine_power_off();
}
