/* FIB notifiers: one chain for every forwarding-table change of every family and namespace,
 * and the per-namespace operations that let a new listener replay the current state. */
#ifndef OMBRI_FIB_NOTIFIER_H
#define OMBRI_FIB_NOTIFIER_H

#include <ombri/list.h>
#include <ombri/notifier.h>
#include <ombri/rcupdate.h>
#include <ombri/types.h>

struct net;
struct module;
struct netlink_ext_ack;

/* The head of every family's event record. */
struct fib_notifier_info {
	struct net *net;
	int family;
	struct netlink_ext_ack *extack;
};

enum fib_event_type {
	FIB_EVENT_ENTRY_REPLACE,
	FIB_EVENT_ENTRY_APPEND,
	FIB_EVENT_ENTRY_ADD,
	FIB_EVENT_ENTRY_DEL,
	FIB_EVENT_RULE_ADD,
	FIB_EVENT_RULE_DEL,
	FIB_EVENT_NH_ADD,
	FIB_EVENT_NH_DEL,
	FIB_EVENT_VIF_ADD,
	FIB_EVENT_VIF_DEL,
};

/* One family's change counter and full replay in a namespace. */
struct fib_notifier_ops {
	int family;
	struct list_head list;
	unsigned int (*fib_seq_read)(struct net *net);
	int (*fib_dump)(struct net *net, struct notifier_block *nb);
	struct module *owner;
	struct rcu_head rcu;
};

__BEGIN_DECLS
int call_fib_notifier(struct notifier_block *nb, struct net *net, enum fib_event_type event_type,
		      struct fib_notifier_info *info);
int call_fib_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info);
int register_fib_notifier(struct notifier_block *nb, void (*cb)(struct notifier_block *nb));
int unregister_fib_notifier(struct notifier_block *nb);
struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl, struct net *net);
void fib_notifier_ops_unregister(struct fib_notifier_ops *ops);
/* Start-up: every namespace gets its empty list of operations. */
int fib_notifier_setup(void);
__END_DECLS

#endif
