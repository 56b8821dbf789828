// IPv4's start-up. The address layer comes first: the FIB listens on its chain, and the
// FIB's per-namespace set-up reads the settings blocks the address layer's makes.
#include <ombri/inet_init.h>
#include <ombri/inetdevice.h>
#include <ombri/ip_fib.h>
#include <ombri/printk.h>

int inet_init(void)
{
	int err = devinet_init();
	if (err) {
		pr_crit("%s: cannot set up IPv4 addresses\n", __func__);
		return err;
	}
	return ip_fib_init();
}
