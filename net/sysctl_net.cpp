// The "net" sysctl root: one directory shared by every network namespace, under which each
// namespace's own set of tables hangs. A reader sees its own namespace's set; an
// administrator of the namespace gets the owner's rights on its entries.
#include <ombri/net_sysctl.h>
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/net_namespace.h>
#include <ombri/nsproxy.h>
#include <ombri/sched.h>
#include <ombri/task.h>

namespace {

struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *) { return &current->nsproxy->net_ns->sysctls; }

int is_seen(struct ctl_table_set *set) { return &current->nsproxy->net_ns->sysctls == set; }

// The owner's bits repeated for group and others for a task that may administer the
// namespace; the entry's own mode for everybody else.
int net_ctl_permissions(struct ctl_table_header *head, struct ctl_table *table)
{
	struct net *net = container_of(head->set, struct net, sysctls);
	if (ns_capable_noaudit(net->user_ns, CAP_NET_ADMIN)) {
		int mode = (table->mode >> 6) & 7;
		return (mode << 6) | (mode << 3) | mode;
	}
	return table->mode;
}

void net_ctl_set_ownership(struct ctl_table_header *head, struct ctl_table *, kuid_t *uid, kgid_t *gid)
{
	struct net *net = container_of(head->set, struct net, sysctls);
	net_ns_get_ownership(net, uid, gid);
}

struct ctl_table_root net_sysctl_root = {
	.default_set = {},
	.lookup = net_ctl_header_lookup,
	.set_ownership = net_ctl_set_ownership,
	.permissions = net_ctl_permissions,
};

int sysctl_net_init(struct net *net)
{
	setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
	return 0;
}

void sysctl_net_exit(struct net *net) { retire_sysctl_set(&net->sysctls); }

struct pernet_operations sysctl_pernet_ops = {
	.init = sysctl_net_init,
	.exit = sysctl_net_exit,
};

struct ctl_table empty[1];

} // namespace

int net_sysctl_init(void)
{
	// The shared directory itself, empty: the namespaces' tables show through links in it.
	struct ctl_table_header *net_header = register_sysctl("net", empty);
	if (!net_header)
		return -ENOMEM;
	int ret = register_pernet_subsys(&sysctl_pernet_ops);
	if (ret) {
		unregister_sysctl_table(net_header);
		return ret;
	}
	return 0;
}

struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table)
{
	return __register_sysctl_table(&net->sysctls, path, table);
}

void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }
