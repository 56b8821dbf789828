// The network device record's own helpers.
#include <ombri/cpumask.h>
#include <ombri/export.h>
#include <ombri/netdevice.h>

// References are taken per CPU and may be dropped on another, so only the sum means anything.
int netdev_refcnt_read(const struct net_device *dev)
{
	int refcnt = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		refcnt += *per_cpu_ptr(dev->pcpu_refcnt, cpu);
	return refcnt;
}
EXPORT_SYMBOL(netdev_refcnt_read);
