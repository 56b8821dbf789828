// PLACEHOLDER: see process_placeholder.h.
#include "process_placeholder.h"

#include <ombri/sched.h>


void hw_breakpoint_thread_switch(struct task_struct *) {}
void flush_ptrace_hw_breakpoint(struct task_struct *) {}

