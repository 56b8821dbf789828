// IPv4's start-up. The route settings come first, then the route lists and cache the FIB's
// next hops keep routes in, then the address layer (the FIB listens on its chain, and the
// FIB's per-namespace set-up reads the settings blocks the address layer's makes), the
// FIB, and last the per-namespace route state and the route query.
#include <ombri/inet_init.h>
#include <ombri/inetdevice.h>
#include <ombri/ip_fib.h>
#include <ombri/printk.h>
#include <ombri/route.h>

int inet_init(void)
{
	int err = ip_static_sysctl_init();
	if (err)
		pr_crit("%s: cannot register the route settings\n", __func__);
	err = ip_rt_init_early();
	if (err)
		return err;
	err = devinet_init();
	if (err) {
		pr_crit("%s: cannot set up IPv4 addresses\n", __func__);
		return err;
	}
	err = ip_fib_init();
	if (err)
		return err;
	return ip_rt_init_late();
}
