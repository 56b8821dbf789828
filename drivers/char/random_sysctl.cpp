// The random driver's sysctl directory kernel/random: the fixed pool size, the credited bits,
// two settings kept for old tools that may write them but change nothing, the boot id and a
// fresh UUID on every read.
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/sprintf.h>
#include <ombri/sysctl.h>

#include "random_internal.h"

namespace {

int sysctl_poolsize = 256;
int sysctl_random_write_wakeup_bits = 256;
int sysctl_random_min_urandom_seed = 60;
u8 sysctl_bootid[16];

} // namespace

extern "C" {

// A read gives the value; a write is accepted and forgotten (there is nothing left to tune).
int random_proc_rointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write) {
		*ppos += (loff_t)*lenp;
		return 0;
	}
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

// The credited bits as they are now.
int random_proc_entropy(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int bits = (int)random_credited_bits();
	struct ctl_table copy = *table;
	copy.data = &bits;
	return proc_dointvec(&copy, write, buffer, lenp, ppos);
}

// "uuid" has no data and is new each time; "boot_id" is made on its first read and kept.
int random_proc_uuid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write)
		return -EPERM;
	u8 tmp_uuid[16];
	if (table->data)
		random_boot_id(tmp_uuid);
	else
		generate_random_uuid(tmp_uuid);
	char uuid_string[37];
	snprintf(uuid_string, sizeof(uuid_string), "%pU", tmp_uuid);
	struct ctl_table fake_table = {};
	fake_table.data = uuid_string;
	fake_table.maxlen = 36;
	return proc_dostring(&fake_table, 0, buffer, lenp, ppos);
}

struct ctl_table random_table[] = {
	{.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
	{.procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444, .proc_handler = random_proc_entropy},
	{.procname = "write_wakeup_threshold", .data = &sysctl_random_write_wakeup_bits, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = random_proc_rointvec},
	{.procname = "urandom_min_reseed_secs", .data = &sysctl_random_min_urandom_seed, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = random_proc_rointvec},
	{.procname = "boot_id", .data = &sysctl_bootid, .mode = 0444, .proc_handler = random_proc_uuid},
	{.procname = "uuid", .mode = 0444, .proc_handler = random_proc_uuid},
	{},
};

int random_sysctls_init(void)
{
	register_sysctl("kernel/random", random_table);
	return 0;
}
device_initcall(random_sysctls_init);

} // extern "C"
