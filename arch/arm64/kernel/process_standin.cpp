// Stand-in for the architecture's task set-up and switch until its own lands (that work
// replaces this file and switch_standin.S): kernel tasks only.
#include <asm/switch_to.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>

__BEGIN_DECLS
struct task_struct *cpu_switch_to(struct task_struct *prev, struct task_struct *next);
void ret_from_fork(void);
__END_DECLS

// Return addresses only: 1 KiB is deep enough for the shadow call stack.
static constexpr size_t shadow_stack_size = 1024;

int copy_thread_tls(unsigned long clone_flags, unsigned long fn, unsigned long arg, struct task_struct *p,
		    unsigned long tls)
{
	(void)clone_flags;
	(void)tls;
	memset(&p->thread.cpu_context, 0, sizeof(p->thread.cpu_context));
	void *scs = kzalloc(shadow_stack_size, GFP_KERNEL);
	if (!scs)
		return -ENOMEM;
	p->thread_info.scs_base = scs;
	p->thread_info.shadow_call_stack = scs;
	p->thread.cpu_context.x19 = fn;
	p->thread.cpu_context.x20 = arg;
	p->thread.cpu_context.pc = (unsigned long)ret_from_fork;
	p->thread.cpu_context.sp = (unsigned long)p->stack + KERNEL_TASK_STACK_SIZE;
	return 0;
}

void release_thread(struct task_struct *p)
{
	kfree(p->thread_info.scs_base);
	p->thread_info.scs_base = nullptr;
}

struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next)
{
	return cpu_switch_to(prev, next);
}

// WFI with interrupts unmasked around it would race with an interrupt that arrives
// between the unmask and the wait; a masked WFI still wakes on a pending interrupt.
void arch_cpu_idle(void)
{
	__asm__ __volatile__("dsb sy; wfi" ::: "memory");
	__asm__ __volatile__("msr daifclr, #2" ::: "memory");
}

void smp_send_reschedule(int cpu)
{
	// Only the boot CPU runs until secondary bring-up exists: nobody to interrupt.
	(void)cpu;
}
