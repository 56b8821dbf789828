/* What host tests of the interrupt core need of the boot before the first interrupt: the
 * descriptor table's radix-tree cache, the clock and timers under the spurious poller, the
 * softirqs that resend, and CPU 0 as a scheduler CPU for threaded handlers. Include after
 * gtest and the host headers. */
#ifndef KERNEL_IRQ_TESTS_IRQ_MACHINE_H
#define KERNEL_IRQ_TESTS_IRQ_MACHINE_H

#include <asm/host.h>
#include <ombri/hrtimer.h>
#include <ombri/radix-tree.h>
#include <ombri/softirq.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>

namespace irq_test {

inline void machine_up()
{
	radix_tree_init();
	timekeeping_init();
	hrtimers_init();
	init_timers();
	softirq_init();
	host_sched_start(1);
}

} // namespace irq_test

#endif
