/* The preemption counter: the arm64 word and its operations unchanged, over the host
 * thread's own record. */
#ifndef ASM_HOST_PREEMPT_H
#define ASM_HOST_PREEMPT_H

#include "../../../arm64/include/asm/preempt.h"

#endif
