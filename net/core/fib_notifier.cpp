// The FIB notifier chain: listeners that mirror the forwarding tables (switch drivers that
// offload them) hear every change of every family, and get a consistent first copy by
// replaying each family's tables and retrying while the tables changed meanwhile.
#include <ombri/export.h>
#include <ombri/fib_notifier.h>
#include <ombri/module.h>
#include <ombri/net_namespace.h>
#include <ombri/rtnetlink.h>
#include <ombri/rwsem.h>
#include <ombri/slab.h>

namespace {

// Keeps one chain of listeners shared by all namespaces, and in each namespace a list of family
// operations that can count changes and replay tables. Registration sums the counters, replays the
// tables to the new listener, puts it on the chain and sums again; equal sums accept the copy,
// otherwise the listener comes off the chain and the round starts over. A family has to raise its
// counter for each change it reports, or a stale copy would pass as complete.
ATOMIC_NOTIFIER_HEAD(fib_event_chain);

constexpr int FIB_DUMP_MAX_RETRIES = 5;

// The sum of every family's change counter in every namespace.
unsigned int fib_seq_total(void)
{
	unsigned int fib_seq = 0;
	// RTNL comes before net_rwsem. The rules' counter reader asserts RTNL, so it must be held for
	// the whole walk.
	rtnl_lock();
	down_read(&net_rwsem);
	struct net *net;
	for_each_net(net) {
		struct fib_notifier_ops *ops;
		list_for_each_entry_rcu(ops, &net->fib_notifier_ops, list) {
			if (!try_module_get(ops->owner))
				continue;
			fib_seq += ops->fib_seq_read(net);
			module_put(ops->owner);
		}
	}
	up_read(&net_rwsem);
	rtnl_unlock();
	return fib_seq;
}

int fib_net_dump(struct notifier_block *nb)
{
	int err = 0;
	rcu_read_lock();
	struct net *net;
	for_each_net_rcu(net) {
		struct fib_notifier_ops *ops;
		list_for_each_entry_rcu(ops, &net->fib_notifier_ops, list) {
			if (!try_module_get(ops->owner))
				continue;
			// Runs inside the RCU read section, so a family's replay must not sleep. The first
			// error ends the walk over the namespaces too.
			err = ops->fib_dump(net, nb);
			module_put(ops->owner);
			if (err)
				goto unlock;
		}
	}
unlock:
	rcu_read_unlock();
	return err;
}

// Joins the chain before counting again: a later change reaches the listener live, and an earlier
// one shows as a different sum. On a mismatch the listener leaves the chain before cb runs, so cb
// can drop the partial copy without new events arriving.
bool fib_dump_is_consistent(struct notifier_block *nb, void (*cb)(struct notifier_block *nb),
			    unsigned int fib_seq)
{
	atomic_notifier_chain_register(&fib_event_chain, nb);
	if (fib_seq == fib_seq_total())
		return true;
	atomic_notifier_chain_unregister(&fib_event_chain, nb);
	if (cb)
		cb(nb);
	return false;
}

int fib_notifier_net_init(struct net *net)
{
	INIT_LIST_HEAD(&net->fib_notifier_ops);
	return 0;
}

void fib_notifier_net_exit(struct net *net)
{
	// Every family took its operations away with its own namespace state.
	WARN_ON_ONCE(!list_empty(&net->fib_notifier_ops));
}

struct pernet_operations fib_notifier_net_ops = {
	.init = fib_notifier_net_init,
	.exit = fib_notifier_net_exit,
};

} // namespace

int call_fib_notifier(struct notifier_block *nb, struct net *net, enum fib_event_type event_type,
		      struct fib_notifier_info *info)
{
	info->net = net;
	// The answer becomes 0 or a negative error: 0x8017 loses its stop bit, leaves 23 and gives 1 -
	// 23 = -22.
	return notifier_to_errno(nb->notifier_call(nb, event_type, info));
}
EXPORT_SYMBOL(call_fib_notifier);

int call_fib_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	info->net = net;
	return notifier_to_errno(atomic_notifier_call_chain(&fib_event_chain, event_type, info));
}
EXPORT_SYMBOL(call_fib_notifiers);

int register_fib_notifier(struct notifier_block *nb, void (*cb)(struct notifier_block *nb))
{
	for (int retries = 0; retries < FIB_DUMP_MAX_RETRIES; retries++) {
		unsigned int fib_seq = fib_seq_total();
		int err = fib_net_dump(nb);
		if (err)
			return err;
		if (fib_dump_is_consistent(nb, cb, fib_seq))
			return 0;
	}
	// Every round saw a change; the listener is not on the chain.
	return -EBUSY;
}
EXPORT_SYMBOL(register_fib_notifier);

int unregister_fib_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&fib_event_chain, nb);
}
EXPORT_SYMBOL(unregister_fib_notifier);

struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl, struct net *net)
{
	struct fib_notifier_ops *ops = (struct fib_notifier_ops *)kmemdup(tmpl, sizeof(*ops), GFP_KERNEL);
	if (!ops)
		return (struct fib_notifier_ops *)ERR_PTR(-ENOMEM);
	struct fib_notifier_ops *o;
	list_for_each_entry(o, &net->fib_notifier_ops, list) {
		if (o->family == ops->family) {
			kfree(ops);
			return (struct fib_notifier_ops *)ERR_PTR(-EEXIST);
		}
	}
	list_add_tail_rcu(&ops->list, &net->fib_notifier_ops);
	return ops;
}
EXPORT_SYMBOL(fib_notifier_ops_register);

void fib_notifier_ops_unregister(struct fib_notifier_ops *ops)
{
	list_del_rcu(&ops->list);
	// Readers may still be walking past the entry, so the memory outlives their RCU sections.
	kfree_rcu(ops, rcu);
}
EXPORT_SYMBOL(fib_notifier_ops_unregister);

int fib_notifier_setup(void)
{
	register_pernet_subsys(&fib_notifier_net_ops);
	return 0;
}
