/* A free-running cycle counter: the host's time-stamp counter. */
#ifndef ASM_HOST_TIMEX_H
#define ASM_HOST_TIMEX_H

typedef unsigned long cycles_t;

static inline cycles_t get_cycles(void) { return __builtin_readcyclecounter(); }

#endif
