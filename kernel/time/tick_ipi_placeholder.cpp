// PLACEHOLDER: the architecture's timer IPI (IPI 4), until the arm64 SMP work lands (it
// provides tick_broadcast with the receiving side of the IPI and deletes this file). The
// IPI goes out through the interrupt controller's sender once it has registered one.
#include <ombri/tick.h>
#include <ombri/cpumask.h>

#include "../../drivers/irqchip/neighbours_placeholder.h"

void tick_broadcast(const struct cpumask *mask)
{
	if (smp_cross_call)
		smp_cross_call(mask, 4);
}
