// Notifier chains. The list walk and its ordering rules are shared by all four kinds of
// head; each kind only adds its own guard around them.
#include <ombri/notifier.h>
#include <ombri/bug.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/vmalloc.h>

namespace {

// A block already on the chain stays there once: linking it in again would make the
// chain a loop. The plain registration warns about it, the conditional one does not.
int notifier_chain_insert(struct notifier_block **nl, struct notifier_block *n, bool warn_double)
{
	while (*nl) {
		if (unlikely(*nl == n)) {
			WARN(warn_double, "double register detected");
			return 0;
		}
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	return notifier_chain_insert(nl, n, true);
}

int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
	return notifier_chain_insert(nl, n, false);
}

int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = rcu_dereference_raw(*nl);

	while (nb && nr_to_call) {
		// The callback may unregister its own block.
		struct notifier_block *next_nb = rcu_dereference_raw(nb->next);
		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

// Boot runs on one CPU with no other task, so early registrations need no lock (and the
// locks' sleeping paths may not be usable yet).
bool booting() { return system_state == SYSTEM_BOOTING; }

void chain_lock(struct blocking_notifier_head *nh) { down_write(&nh->rwsem); }
void chain_unlock(struct blocking_notifier_head *nh) { up_write(&nh->rwsem); }
void chain_lock(struct srcu_notifier_head *nh) { mutex_lock(&nh->mutex); }
void chain_unlock(struct srcu_notifier_head *nh) { mutex_unlock(&nh->mutex); }

using chain_op = int (*)(struct notifier_block **nl, struct notifier_block *n);

// A change to a sleeping chain under its writers' lock, which boot may go without.
template <typename Head> int chain_change(Head *nh, struct notifier_block *n, chain_op op, bool lockless_at_boot)
{
	if (lockless_at_boot && unlikely(booting()))
		return op(&nh->head, n);
	chain_lock(nh);
	int ret = op(&nh->head, n);
	chain_unlock(nh);
	return ret;
}

} // namespace

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_register(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_unregister(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	// A caller that is still walking may be inside the block's callback.
	synchronize_rcu();
	return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
				 int *nr_calls)
{
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return chain_change(nh, n, notifier_chain_register, true);
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return chain_change(nh, n, notifier_chain_cond_register, false);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return chain_change(nh, n, notifier_chain_unregister, true);
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
				   int *nr_calls)
{
	int ret = NOTIFY_DONE;
	// An empty chain is called often and must not cost a semaphore round trip; a block
	// registered meanwhile would not have been called anyway.
	if (rcu_access_pointer(nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	return chain_change(nh, n, notifier_chain_register, true);
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret = chain_change(nh, n, notifier_chain_unregister, true);
	// A caller still walking the chain may be inside the block's callback.
	if (!booting())
		synchronize_srcu(&nh->srcu);
	return ret;
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	// The caller cannot be told: without its reader state the chain would be unusable,
	// so a failure here is fatal rather than silent.
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

namespace {
ATOMIC_NOTIFIER_HEAD(die_chain);
}

int register_die_notifier(struct notifier_block *nb)
{
	vmalloc_sync_mappings();
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}

int notify_die(int val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	struct die_args args = {
		.regs = regs,
		.str = str,
		.err = err,
		.trapnr = trap,
		.signr = sig,
	};
	return atomic_notifier_call_chain(&die_chain, (unsigned long)val, &args);
}
