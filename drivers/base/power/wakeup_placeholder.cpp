// PLACEHOLDER for the wake-up core, until the system-sleep core lands (that work deletes this
// file and serves pm_system_irq_wakeup in full): nothing suspends the system yet, so there is
// no suspend to abort; the first interrupt reported is kept as the wake-up source.
#include <ombri/pm_wakeup.h>

unsigned int pm_wakeup_irq;

void pm_system_irq_wakeup(unsigned int irq_number)
{
	if (!pm_wakeup_irq)
		pm_wakeup_irq = irq_number;
}
