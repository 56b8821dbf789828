/* The converging measurement of the delay loop, apart from the clock it runs on, so that
 * the host build can drive it with a clock of its own. */
#ifndef INIT_CALIBRATE_H
#define INIT_CALIBRATE_H

#include <ombri/types.h>

struct delay_clock {
	unsigned long (*read_jiffies)(void);
	void (*delay)(unsigned long loops);
};

__BEGIN_DECLS
unsigned long calibrate_delay_converge(const struct delay_clock *clk);
__END_DECLS

#endif
