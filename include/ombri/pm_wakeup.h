/* The wake-up core: what tells a system suspend that a wake-up event arrived. */
#ifndef OMBRI_PM_WAKEUP_H
#define OMBRI_PM_WAKEUP_H

#include <ombri/types.h>

__BEGIN_DECLS
/* The interrupt that woke the system from the last suspend (0: none yet). */
extern unsigned int pm_wakeup_irq;
/* An armed wake-up interrupt fired while suspending or suspended. */
void pm_system_irq_wakeup(unsigned int irq_number);
__END_DECLS

#endif
