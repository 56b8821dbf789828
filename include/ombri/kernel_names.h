/* Kernel code calling the system-call bodies with names and buffers in kernel memory (the
 * boot's file calls, a helper's wait): inside a kernel_names block the address limit is
 * raised, so the bodies accept them. */
#ifndef OMBRI_KERNEL_NAMES_H
#define OMBRI_KERNEL_NAMES_H

#include <ombri/task.h>
#include <asm/thread_info.h>

struct kernel_names {
	u64 saved = current->thread_info.addr_limit;
	kernel_names() { current->thread_info.addr_limit = KERNEL_DS; }
	~kernel_names() { current->thread_info.addr_limit = saved; }
	kernel_names(const kernel_names &) = delete;
	kernel_names &operator=(const kernel_names &) = delete;
};

#endif
