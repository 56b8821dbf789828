/* The per-thread record: the host port keeps the arm64 layout unchanged, so that the
 * portable code sees one layout in both builds. Every host thread has its own record (see
 * <asm/current.h>). */
#ifndef ASM_HOST_THREAD_INFO_H
#define ASM_HOST_THREAD_INFO_H

#include "../../../arm64/include/asm/thread_info.h"

#endif
