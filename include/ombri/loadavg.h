/* The system load average: decayed averages over 1, 5 and 15 minutes of the tasks that
 * are runnable or in uninterruptible sleep, in fixed point with 11 fraction bits. */
#ifndef OMBRI_LOADAVG_H
#define OMBRI_LOADAVG_H

#include <ombri/jiffies.h>
#include <ombri/types.h>

#define FSHIFT 11
#define FIXED_1 (1 << FSHIFT)
#define LOAD_FREQ (5 * HZ + 1)
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037
#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

__BEGIN_DECLS
extern unsigned long avenrun[3];
extern unsigned long load_avg_next_sample;
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active);
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n);
/* Called after each advance of jiffies on the CPU that advances them. */
void calc_global_load(unsigned long ticks);
/* This CPU stops or restarts its tick. */
void calc_load_nohz_start(void);
void calc_load_nohz_stop(void);
__END_DECLS

#endif
