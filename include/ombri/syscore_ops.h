/* System-core operations: callbacks of core hardware (interrupt controllers, timers, clocks)
 * that suspend after every device with one CPU running and interrupts off, resume before
 * every device, and shut down last at restart. */
#ifndef OMBRI_SYSCORE_OPS_H
#define OMBRI_SYSCORE_OPS_H

#include <ombri/list.h>

struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

__BEGIN_DECLS
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);
__END_DECLS

#endif
