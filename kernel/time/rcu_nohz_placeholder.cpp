// PLACEHOLDER: what tickless idle asks of RCU, until RCU lands (it provides rcu_needs_cpu
// and deletes this file). Before RCU there are no callbacks waiting on a grace period, so
// no CPU has to keep ticking for RCU and RCU has no event of its own.
#include <ombri/ktime.h>

extern "C" int rcu_needs_cpu(u64 basemono, u64 *nextevt);

int rcu_needs_cpu(u64 basemono, u64 *nextevt)
{
	(void)basemono;
	*nextevt = (u64)KTIME_MAX;
	return 0;
}
