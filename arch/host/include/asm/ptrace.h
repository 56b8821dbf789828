/* The exception register frame: the arm64 layout unchanged, so that portable code can ask
 * whether an interrupt came from user mode. */
#ifndef ASM_HOST_PTRACE_H
#define ASM_HOST_PTRACE_H

#include "../../../arm64/include/asm/ptrace.h"

#endif
