/* PLACEHOLDER for user-space probes, until the probe work lands (that work replaces this
 * header and keeps the names). No probe can be placed, so nothing sets TIF_UPROBE; a task
 * that finds it set anyway has no probe to step and only drops it. */
#ifndef OMBRI_UPROBES_H
#define OMBRI_UPROBES_H

#include <asm/thread_info.h>

struct pt_regs;

static inline void uprobe_notify_resume(struct pt_regs *regs)
{
	(void)regs;
	clear_thread_flag(TIF_UPROBE);
}

#endif
