// The network event chain: atomic, because the neighbour timers announce from softirq.
#include <ombri/export.h>
#include <ombri/netevent.h>

namespace {
// Private to this file, so the functions below are the way to reach it.
ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);
}

int register_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}
EXPORT_SYMBOL_GPL(register_netevent_notifier);

int unregister_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_netevent_notifier);

// Callbacks run in the caller's context and must not sleep, the chain being atomic; the chain's
// result goes back to the caller.
int call_netevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}
EXPORT_SYMBOL_GPL(call_netevent_notifiers);
