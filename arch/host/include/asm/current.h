/* The running thread's record: each host thread plays one task on one CPU. */
#ifndef ASM_HOST_CURRENT_H
#define ASM_HOST_CURRENT_H

#include <asm/thread_info.h>

__BEGIN_DECLS
extern __thread struct thread_info host_thread_info;
__END_DECLS

static inline struct thread_info *current_thread_info(void) { return &host_thread_info; }

#endif
