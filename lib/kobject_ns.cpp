// The registry of kernel-object namespace types: one slot per type, filled once by the
// subsystem that owns the namespace, consulted under one lock.
#include <ombri/kobject.h>

#include <ombri/spinlock.h>

static DEFINE_SPINLOCK(kobj_ns_type_lock);
static const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// The table stores the pointer itself, so ops must stay valid for as long as it can be looked up.
// A taken slot is refused even when it holds the same ops.
int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	enum kobj_ns_type type = ops->type;

	spin_lock_guard guard(&kobj_ns_type_lock);
	// Checked before the table is touched, because type is the index.
	if (type >= KOBJ_NS_TYPES || type <= KOBJ_NS_TYPE_NONE)
		return -EINVAL;
	if (kobj_ns_ops_tbl[type])
		return -EBUSY;
	kobj_ns_ops_tbl[type] = ops;
	return 0;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
	spin_lock_guard guard(&kobj_ns_type_lock);
	return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type];
}

// Asks the parent's type rather than the table, so the result need not be registered; create_dir
// checks that separately.
const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return NULL;
}

// kobj must not be NULL, but its parent may be: an object at the top has no operations.
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
	return kobj_child_ns_ops(kobj->parent);
}

// The registered operations of a valid type, looked up with the lock held by the caller.
static const struct kobj_ns_type_operations *registered_ops(enum kobj_ns_type type)
{
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES)
		return kobj_ns_ops_tbl[type];
	return NULL;
}

// Allows by default: only a registered callback can refuse. It runs with the spinlock held, as do
// the callbacks below, so none of them may sleep.
bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	spin_lock_guard guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	return !ops || !ops->current_may_mount || ops->current_may_mount();
}

// NULL when the type is out of range, unregistered or has no such callback.
void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	spin_lock_guard guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	return ops && ops->grab_current_ns ? ops->grab_current_ns() : NULL;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	spin_lock_guard guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	return ops && ops->netlink_ns ? ops->netlink_ns(sk) : NULL;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	spin_lock_guard guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	return ops && ops->initial_ns ? ops->initial_ns() : NULL;
}

// Without a registered drop_ns, ns is left as it is and nothing is reported.
void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	spin_lock_guard guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	if (ops && ops->drop_ns)
		ops->drop_ns(ns);
}
