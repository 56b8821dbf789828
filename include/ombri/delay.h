/* Busy-wait delays and the loops-per-jiffy value they are scaled by. */
#ifndef OMBRI_DELAY_H
#define OMBRI_DELAY_H

#include <ombri/types.h>

__BEGIN_DECLS
/* The value in use: counter ticks per jiffy. */
extern unsigned long loops_per_jiffy;
/* Derived from the timer frequency at timer start-up; 0 until then. */
extern unsigned long lpj_fine;
/* From "lpj="; 0 when not given. */
extern unsigned long preset_lpj;

void __delay(unsigned long ticks);
void calibrate_delay(void);
__END_DECLS

#endif
