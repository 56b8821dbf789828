/* What usr/core_crash.c sets up before it faults, shared with the suite that reads its
 * core file. */
#ifndef USR_CORE_CRASH_SLOTS_H
#define USR_CORE_CRASH_SLOTS_H

/* Results slots (8 bytes each). */
#define R_MMAP 0
#define R_THREAD 1
#define R_DONE 2

/* The anonymous area: a page of pattern (byte i is i * 7 + 3), the flag the second thread
 * sets, and its stack. */
#define CORE_AREA 0x80000000UL
#define CORE_AREA_SIZE 0x20000UL
#define CORE_FLAG_OFFSET 0x1000UL
#define CORE_THREAD_STACK_TOP 0x20000UL

#define CORE_FAULT_ADDR 0x10UL
#if defined(__aarch64__) || !defined(__arm__)
#define CORE_X19 0x1919191919191919UL
#define CORE_X20 0x2020202020202020UL
#define CORE_THREAD_X19 0x7777777777777777UL
#endif
#define CORE_R4 0x44444444UL
#define CORE_R5 0x55555555UL
#define CORE_THREAD_R4 0x66666666UL

#endif
