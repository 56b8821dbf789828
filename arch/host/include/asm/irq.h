/* The architecture's interrupt hooks: the arm64 ones unchanged. */
#ifndef ASM_HOST_IRQ_H
#define ASM_HOST_IRQ_H

#include "../../../arm64/include/asm/irq.h"

#endif
