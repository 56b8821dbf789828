/* The timer report of /proc/timer_list, also written to the kernel log on request. */
#ifndef OMBRI_TIMER_LIST_H
#define OMBRI_TIMER_LIST_H

#include <ombri/types.h>

__BEGIN_DECLS
/* Every online CPU's hrtimers, tickless state and tick devices, into the kernel log. */
void sysrq_timer_list_show(void);
__END_DECLS

#endif
