// The host-name and release sysctls: the 65-byte strings of the caller's UTS namespace.
#include <ombri/init.h>
#include <ombri/nsproxy.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/utsname.h>

namespace {

// The table names fields of the first namespace; the caller's own is the one served.
void *get_uts(struct ctl_table *table)
{
	char *which = (char *)table->data;
	struct uts_namespace *uts_ns = current->nsproxy->uts_ns;
	return which - (char *)&init_uts_ns + (char *)uts_ns;
}

int proc_do_uts_string(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Copied out and back so that the string is never read or written half-changed.
	char tmp_data[__NEW_UTS_LEN + 1];
	struct ctl_table uts_table = *table;
	uts_table.data = tmp_data;
	down_read(&uts_sem);
	memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
	up_read(&uts_sem);
	int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write) {
		down_write(&uts_sem);
		memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
		up_write(&uts_sem);
	}
	return r;
}

struct ctl_table uts_kern_table[] = {
	{.procname = "ostype", .data = init_uts_ns.name.sysname, .maxlen = sizeof(init_uts_ns.name.sysname),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "osrelease", .data = init_uts_ns.name.release, .maxlen = sizeof(init_uts_ns.name.release),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "version", .data = init_uts_ns.name.version, .maxlen = sizeof(init_uts_ns.name.version),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "hostname", .data = init_uts_ns.name.nodename, .maxlen = sizeof(init_uts_ns.name.nodename),
	 .mode = 0644, .proc_handler = proc_do_uts_string},
	{.procname = "domainname", .data = init_uts_ns.name.domainname, .maxlen = sizeof(init_uts_ns.name.domainname),
	 .mode = 0644, .proc_handler = proc_do_uts_string},
	{},
};

int utsname_sysctl_init()
{
	register_sysctl("kernel", uts_kern_table);
	return 0;
}

} // namespace

device_initcall(utsname_sysctl_init);
