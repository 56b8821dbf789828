/* PLACEHOLDER for the running task's record, until tasks and the context switch land (that
 * work points current_thread_info() at the task in SP_EL0 and deletes this header and
 * kernel/current_placeholder.cpp). With no tasks, each CPU runs one flow of control, so
 * a record per CPU is the running "task's" record. */
#ifndef ASM_ARM64_CURRENT_H
#define ASM_ARM64_CURRENT_H

#include <asm/thread_info.h>
#include <asm/processor.h>

#define ARM64_BOOT_THREAD_INFOS 32

__BEGIN_DECLS
extern struct thread_info arm64_boot_thread_info[ARM64_BOOT_THREAD_INFOS];
__END_DECLS

static inline struct thread_info *current_thread_info(void)
{
	return &arm64_boot_thread_info[raw_smp_processor_id()];
}

#endif
