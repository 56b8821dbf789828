// Network namespaces: the record's two counts and its life from creation to the batched
// tear-down on the "netns" queue, and the registry of per-namespace operations. Subsystems
// sit before devices on the registry, so that a device's set-up always finds the subsystems
// it uses ready, and its tear-down runs while they still stand.
#include <ombri/key.h>
#include <ombri/net_namespace.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/idr.h>
#include <ombri/netns_ids.h>
#include <ombri/rtnetlink.h>
#include <ombri/nsfs.h>
#include <ombri/nsproxy.h>
#include <ombri/panic.h>
#include <ombri/pid.h>
#include <ombri/proc_fs.h>
#include <ombri/proc_ns.h>
#include <ombri/random.h>
#include <ombri/rcupdate_wait.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/sched.h>

// Set-up walks this list forwards and tear-down walks it backwards, so each entry may rely on
// those before it. Changes need pernet_ops_rwsem held for writing; walks need it at least for
// reading.
LIST_HEAD(pernet_ops_list);
// Entries before it are subsystems, entries from it on devices; the head itself while no
// device has registered.
static struct list_head *pernet_first_device = &pernet_ops_list;

LIST_HEAD(net_namespace_list);
// Guards net_namespace_list. Where both semaphores are needed, pernet_ops_rwsem is taken first.
DECLARE_RWSEM(net_rwsem);
// Creating and destroying namespaces take it for reading, registering operations takes it for
// writing. The registry therefore cannot change halfway through a namespace's set-up or tear-down.
DECLARE_RWSEM(pernet_ops_rwsem);

// Length given to new generic arrays: one more than the highest id handed out, once that passes
// the initial value. It only grows, even when ids are freed.
unsigned int net_generic_slots = INITIAL_NET_GEN_PTRS;
static DEFINE_IDA(pernet_slot_ids);

struct kmem_cache *net_cachep;
struct workqueue_struct *netns_cleanup_wq;

// The initial namespace's key domain lives as long as the system.
constinit struct key_tag init_net_key_domain = {.rcu = {}, .usage = REFCOUNT_INIT(1), .removed = false};

// The counts are set statically, but the generic array and the registry's set-up come only with
// net_namespace_core_init.
constinit struct net init_net = {
	.passive = REFCOUNT_INIT(1),
	.count = REFCOUNT_INIT(1),
	.dev_base_seq = 1,
	.user_ns = &init_user_ns,
	.ns = {},
	.key_domain = &init_net_key_domain,
};

static struct llist_head cleanup_list;
static void net_cleanup_batch(struct work_struct *work);
DECLARE_WORK(net_cleanup_batch_work, net_cleanup_batch);

namespace {

struct net_generic *net_alloc_generic(void)
{
	// Read once, because net_alloc gets here without pernet_ops_rwsem and a registration may raise
	// the value meanwhile. The size and the stored length must come from the same reading; an
	// array that ends up too short is replaced in net_assign_generic.
	unsigned int slots = READ_ONCE(net_generic_slots);
	// Pointers are counted from MIN_PERNET_OPS_ID, since lower ids are never given out. With 10
	// slots and a minimum of 3, for example, there is room for 7 pointers, ids 3 to 9.
	size_t size = sizeof(struct net_generic) + (slots - MIN_PERNET_OPS_ID) * sizeof(void *);
	struct net_generic *ng = static_cast<struct net_generic *>(kzalloc(size, GFP_KERNEL));
	if (ng)
		ng->s.len = slots;
	return ng;
}

void net_generic_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct net_generic, s.rcu)); }

// Runs with pernet_ops_rwsem held for writing, or for a namespace nobody else sees yet.
int net_assign_generic(struct net *net, unsigned int id, void *data)
{
	BUG_ON(id < MIN_PERNET_OPS_ID);
	struct net_generic *old = rcu_dereference_protected(net->gen, true);
	// An id the array already covers is stored in place. Otherwise a longer copy is built, which
	// is sure to cover the id because registration raises net_generic_slots before any set-up
	// runs.
	if (old->s.len > id) {
		old->ptr[id] = data;
		return 0;
	}
	struct net_generic *ng = net_alloc_generic();
	if (!ng)
		return -ENOMEM;
	memcpy(&ng->ptr[MIN_PERNET_OPS_ID], &old->ptr[MIN_PERNET_OPS_ID],
	       (old->s.len - MIN_PERNET_OPS_ID) * sizeof(void *));
	ng->ptr[id] = data;
	// Published only once the copy is complete. Readers may still be using the old array, so it is
	// freed after a grace period.
	rcu_assign_pointer(net->gen, ng);
	call_rcu(&old->s.rcu, net_generic_free_rcu);
	return 0;
}

// Sets up one entry on one namespace, all or nothing: if it fails, its data is freed and its slot
// cleared. Callers therefore leave the failing entry out of what they undo.
int pernet_ops_init(const struct pernet_operations *ops, struct net *net)
{
	void *data = nullptr;
	int err = -ENOMEM;
	// Memory is allocated only if both id and size are given; an id with no size just reserves a
	// slot for the subsystem to fill itself.
	if (ops->id && ops->size) {
		data = kzalloc(ops->size, GFP_KERNEL);
		if (!data)
			return err;
		err = net_assign_generic(net, *ops->id, data);
		if (err) {
			kfree(data);
			return err;
		}
	}
	err = 0;
	if (ops->init)
		err = ops->init(net);
	if (!err)
		return 0;
	if (ops->id && ops->size) {
		// The array is fetched again since init may run after net_assign_generic replaced it. The
		// slot is emptied before the data it points to is freed.
		struct net_generic *ng = rcu_dereference_protected(net->gen, true);
		ng->ptr[*ops->id] = nullptr;
	}
	kfree(data);
	return err;
}

void pernet_ops_free(const struct pernet_operations *ops, struct net *net)
{
	if (ops->id && ops->size)
		kfree(net_generic(net, *ops->id));
}

void pernet_ops_pre_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;
	if (ops->pre_exit)
		list_for_each_entry(net, net_exit_list, exit_list)
			ops->pre_exit(net);
}

void pernet_ops_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;
	if (ops->exit)
		list_for_each_entry(net, net_exit_list, exit_list)
			ops->exit(net);
	// Runs once for the whole batch, after the single exits, so that costly work can be shared
	// between dying namespaces.
	if (ops->exit_batch)
		ops->exit_batch(net_exit_list);
}

void pernet_ops_free_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;
	if (ops->size && ops->id)
		list_for_each_entry(net, net_exit_list, exit_list)
			pernet_ops_free(ops, net);
}

// Undoes the operations from `last` (excluded) back to the list's start, on every namespace
// of the exit list: pre-exits, one grace period, exits, then the generic data.
void pernet_ops_undo(struct list_head *last, struct list_head *net_exit_list)
{
	struct list_head *pos;
	for (pos = last->prev; pos != &pernet_ops_list; pos = pos->prev)
		pernet_ops_pre_exit_list(list_entry(pos, struct pernet_operations, list), net_exit_list);
	// One grace period serves every entry and every namespace: readers that began before the
	// pre-exits are finished before any exit runs.
	synchronize_rcu();
	for (pos = last->prev; pos != &pernet_ops_list; pos = pos->prev)
		pernet_ops_exit_list(list_entry(pos, struct pernet_operations, list), net_exit_list);
	// Data is freed in a separate last pass, so an exit can still read the generic data of any
	// other entry.
	for (pos = last->prev; pos != &pernet_ops_list; pos = pos->prev)
		pernet_ops_free_list(list_entry(pos, struct pernet_operations, list), net_exit_list);
}

// Called with pernet_ops_rwsem held (for reading, or for writing at start-up).
int net_setup(struct net *net, struct user_namespace *user_ns)
{
	refcount_set(&net->count, 1);
	refcount_set(&net->passive, 1);
	get_random_bytes(&net->hash_mix, sizeof(u32));
	net->dev_base_seq = 1;
	net->user_ns = user_ns;
	spin_lock_init(&net->nsid_lock);
	spin_lock_init(&net->rules_mod_lock);
	idr_init(&net->netns_ids);

	int err = 0;
	const struct pernet_operations *ops;
	list_for_each_entry(ops, &pernet_ops_list, list) {
		err = pernet_ops_init(ops, net);
		if (err)
			break;
	}
	if (err) {
		LIST_HEAD(net_exit_list);
		list_add(&net->exit_list, &net_exit_list);
		// The failing entry is the excluded bound, as pernet_ops_init has already cleaned up after
		// it. If the third of five entries fails, the second and then the first are undone.
		pernet_ops_undo(const_cast<struct list_head *>(&ops->list), &net_exit_list);
		rcu_barrier();
		return err;
	}
	// The namespace becomes visible only when fully set up. As the caller still holds
	// pernet_ops_rwsem, a new registration either was in the walk above or will find this
	// namespace on the list; none can fall between.
	down_write(&net_rwsem);
	list_add_tail_rcu(&net->list, &net_namespace_list);
	up_write(&net_rwsem);
	return 0;
}

struct net *net_alloc(void)
{
	struct net_generic *ng = net_alloc_generic();
	if (!ng)
		return nullptr;
	struct net *net = static_cast<struct net *>(kmem_cache_zalloc(net_cachep, GFP_KERNEL));
	if (!net) {
		kfree(ng);
		return nullptr;
	}
	net->key_domain = key_tag_alloc();
	if (!net->key_domain) {
		kmem_cache_free(net_cachep, net);
		kfree(ng);
		return nullptr;
	}
	// Set here as well as in net_setup, because copy_net_ns may have to drop the record before
	// net_setup has run.
	refcount_set(&net->passive, 1);
	rcu_assign_pointer(net->gen, ng);
	return net;
}

struct ucounts *inc_net_namespaces(struct user_namespace *ns)
{
	return inc_ucount(ns, current_euid(), UCOUNT_NET_NAMESPACES);
}

void dec_net_namespaces(struct ucounts *ucounts) { dec_ucount(ucounts, UCOUNT_NET_NAMESPACES); }

} // namespace

// Drops a passive count; the last one frees the generic array and the record. Null is accepted. A
// sysfs mount holding a tag can keep the memory well after the tear-down.
void net_drop_ns(struct net *net)
{
	if (net && refcount_dec_and_test(&net->passive)) {
		kfree(rcu_access_pointer(net->gen));
		kmem_cache_free(net_cachep, net);
	}
}

// Without CLONE_NEWNET the old namespace is shared with one more count. Otherwise the result is a
// new namespace or an error pointer, never null.
struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
	if (!(flags & CLONE_NEWNET))
		return get_net(old_net);

	// Charged against the user's limit before anything is allocated; a refused charge is reported
	// as -ENOSPC. Each later failure must give the charge back.
	struct ucounts *ucounts = inc_net_namespaces(user_ns);
	if (!ucounts)
		return static_cast<struct net *>(ERR_PTR(-ENOSPC));
	struct net *net = net_alloc();
	if (!net) {
		dec_net_namespaces(ucounts);
		return static_cast<struct net *>(ERR_PTR(-ENOMEM));
	}
	net->ucounts = ucounts;
	get_user_ns(user_ns);

	// A fatal signal can end the wait. The jump then enters the block below past net_setup, which
	// is right because net_setup undoes its own work when it fails, so both cases have the same
	// things left to release.
	int rv = down_read_killable(&pernet_ops_rwsem);
	if (rv < 0)
		goto put_userns;
	rv = net_setup(net, user_ns);
	up_read(&pernet_ops_rwsem);
	if (rv < 0) {
put_userns:
		key_remove_domain(net->key_domain);
		put_user_ns(user_ns);
		net_drop_ns(net);
		dec_net_namespaces(ucounts);
		return static_cast<struct net *>(ERR_PTR(rv));
	}
	return net;
}

static void net_cleanup_batch(struct work_struct *)
{
	// Pushed last first: reversed, the batch is torn down in the order its namespaces died.
	struct llist_node *net_kill_list = llist_reverse_order(llist_del_all(&cleanup_list));
	LIST_HEAD(net_exit_list);
	struct net *net, *tmp;
	struct llist_node *node;

	// Taken for reading and held until the undo ends, so no operations can be registered or
	// removed while the batch is between states.
	down_read(&pernet_ops_rwsem);
	// Off the global list first, so that new walks, including the id clean-up that follows, no
	// longer meet the dying namespaces.
	down_write(&net_rwsem);
	llist_for_each(node, net_kill_list)
		list_del_rcu(&llist_entry(node, struct net, cleanup_list)->list);
	up_write(&net_rwsem);
	// Every live namespace forgets the ids it gave the dying ones, and tells its listeners.
	llist_for_each(node, net_kill_list)
		unhash_nsid(llist_entry(node, struct net, cleanup_list));
	llist_for_each(node, net_kill_list)
		list_add_tail(&llist_entry(node, struct net, cleanup_list)->exit_list, &net_exit_list);

	// The list head as the excluded bound means every registered entry is undone, devices before
	// subsystems.
	pernet_ops_undo(&pernet_ops_list, &net_exit_list);
	up_read(&pernet_ops_rwsem);
	// Callbacks queued by the exits may still use a namespace: they run before it goes.
	rcu_barrier();

	// The safe form is needed because net_drop_ns may free the entry. The user namespace is put
	// through net before that, as net must not be touched afterwards.
	list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
		list_del_init(&net->exit_list);
		dec_net_namespaces(net->ucounts);
		key_remove_domain(net->key_domain);
		put_user_ns(net->user_ns);
		net_drop_ns(net);
	}
}

// Tear-down sleeps, so it is left to the workqueue. Namespaces dying before the worker empties the
// list join the same batch; the first one after that queues the work again.
void __put_net(struct net *net)
{
	// Only the first namespace on an empty list queues the work: it takes all of them.
	if (llist_add(&net->cleanup_list, &cleanup_list))
		queue_work(netns_cleanup_wq, &net_cleanup_batch_work);
}

// Taking the semaphore for writing waits until every set-up or tear-down now holding it for
// reading is over; nothing is done under it.
void net_ns_barrier(void)
{
	down_write(&pernet_ops_rwsem);
	up_write(&pernet_ops_rwsem);
}

struct net *get_net_ns(struct ns_common *ns) { return get_net(container_of(ns, struct net, ns)); }

struct net *get_net_ns_by_fd(int fd)
{
	struct file *file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return static_cast<struct net *>(static_cast<void *>(file));
	struct ns_common *ns = static_cast<struct ns_common *>(file_inode(file)->i_private);
	struct net *net;
	// The operations table's address tells a network namespace from other kinds, and must be
	// checked before container_of. The count is taken before fput lets go of the file.
	if (ns->ops == &netns_operations)
		net = get_net(container_of(ns, struct net, ns));
	else
		net = static_cast<struct net *>(ERR_PTR(-EINVAL));
	fput(file);
	return net;
}

struct net *get_net_ns_by_pid(pid_t pid)
{
	// Stands both when no task has the pid and when the task has no nsproxy any more. RCU keeps
	// the task in place and task_lock keeps its nsproxy.
	struct net *net = static_cast<struct net *>(ERR_PTR(-ESRCH));
	rcu_read_lock();
	struct task_struct *tsk = find_task_by_vpid(pid);
	if (tsk) {
		task_lock(tsk);
		struct nsproxy *nsproxy = tsk->nsproxy;
		if (nsproxy)
			net = get_net(nsproxy->net_ns);
		task_unlock(tsk);
	}
	rcu_read_unlock();
	return net;
}

void net_ns_get_ownership(const struct net *, kuid_t *uid, kgid_t *gid)
{
	// Only the initial user namespace exists: every namespace is root's.
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;
}

// --- the registry ---

namespace {

// Inserts ops just before `list`. With subsystems A and B and device X registered, passing X's
// entry puts a new subsystem between B and X, while passing the head puts a new device at the end.
// The caller holds pernet_ops_rwsem for writing.
int register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
	if (ops->id) {
		int id = ida_alloc_min(&pernet_slot_ids, MIN_PERNET_OPS_ID, GFP_KERNEL);
		if (id < 0)
			return id;
		*ops->id = (unsigned int)id;
		if ((unsigned int)id >= net_generic_slots)
			WRITE_ONCE(net_generic_slots, (unsigned int)id + 1);
	}
	list_add_tail(&ops->list, list);
	if (ops->init || (ops->id && ops->size)) {
		LIST_HEAD(net_exit_list);
		struct net *net;
		int error = 0;
		down_read(&net_rwsem);
		// Namespaces that already exist are set up now; later ones meet the entry in net_setup.
		// Only those that succeeded join the exit list, so a failure undoes exactly those.
		for_each_net(net) {
			error = pernet_ops_init(ops, net);
			if (error)
				break;
			list_add_tail(&net->exit_list, &net_exit_list);
		}
		up_read(&net_rwsem);
		if (error) {
			list_del(&ops->list);
			pernet_ops_pre_exit_list(ops, &net_exit_list);
			synchronize_rcu();
			pernet_ops_exit_list(ops, &net_exit_list);
			pernet_ops_free_list(ops, &net_exit_list);
			rcu_barrier();
			// The id goes back last, because freeing the data still looks it up and a new owner
			// could be given the same slot.
			if (ops->id)
				ida_free(&pernet_slot_ids, *ops->id);
			return error;
		}
	}
	return 0;
}

void unregister_pernet_operations(struct pernet_operations *ops)
{
	LIST_HEAD(net_exit_list);
	struct net *net;
	// Once off the list, the entry is not seen by new namespaces; the existing ones are then taken
	// through the same pre-exit, grace period, exit and free order as in pernet_ops_undo.
	list_del(&ops->list);
	down_read(&net_rwsem);
	for_each_net(net)
		list_add_tail(&net->exit_list, &net_exit_list);
	up_read(&net_rwsem);
	pernet_ops_pre_exit_list(ops, &net_exit_list);
	synchronize_rcu();
	pernet_ops_exit_list(ops, &net_exit_list);
	pernet_ops_free_list(ops, &net_exit_list);
	rcu_barrier();
	if (ops->id)
		ida_free(&pernet_slot_ids, *ops->id);
}

} // namespace

int register_pernet_subsys(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	int error = register_pernet_operations(pernet_first_device, ops);
	up_write(&pernet_ops_rwsem);
	return error;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	unregister_pernet_operations(ops);
	up_write(&pernet_ops_rwsem);
}

int register_pernet_device(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	int error = register_pernet_operations(&pernet_ops_list, ops);
	// Only the first device moves the boundary, from the head to itself; later ones land after it.
	if (!error && pernet_first_device == &pernet_ops_list)
		pernet_first_device = &ops->list;
	up_write(&pernet_ops_rwsem);
	return error;
}

void unregister_pernet_device(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	// The boundary must move on before the entry is unlinked. If this was the only device, next is
	// the head, which again means no device.
	if (&ops->list == pernet_first_device)
		pernet_first_device = pernet_first_device->next;
	unregister_pernet_operations(ops);
	up_write(&pernet_ops_rwsem);
}

// --- the namespace files ---

namespace {

inline struct net *to_net_ns(struct ns_common *ns) { return container_of(ns, struct net, ns); }

// Returns a counted namespace, given back through netns_put, or null for a task that has no
// nsproxy.
struct ns_common *netns_get(struct task_struct *task)
{
	struct net *net = nullptr;
	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy)
		net = get_net(nsproxy->net_ns);
	task_unlock(task);
	return net ? &net->ns : nullptr;
}

void netns_put(struct ns_common *ns) { put_net(to_net_ns(ns)); }

int netns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct net *net = to_net_ns(ns);
	// The caller needs the capability twice: over the namespace being entered and in its own user
	// namespace.
	if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	put_net(nsproxy->net_ns);
	nsproxy->net_ns = get_net(net);
	return 0;
}

struct user_namespace *netns_owner(struct ns_common *ns) { return to_net_ns(ns)->user_ns; }

int net_ns_net_init(struct net *net)
{
	// get_net_ns_by_fd recognises a network namespace by this pointer.
	net->ns.ops = &netns_operations;
	return proc_alloc_inum(&net->ns.inum);
}

void net_ns_net_exit(struct net *net) { proc_free_inum(net->ns.inum); }

struct pernet_operations net_ns_ops = {
	.init = net_ns_net_init,
	.exit = net_ns_net_exit,
};

int net_defaults_init_net(struct net *net)
{
	// Each namespace gets its own copy of the limit, starting at 4096.
	net->core.sysctl_somaxconn = 4096;
	return 0;
}

struct pernet_operations net_defaults_ops = {
	.init = net_defaults_init_net,
};

} // namespace

const struct proc_ns_operations netns_operations = {
	.name = "net",
	.real_ns_name = nullptr,
	.type = CLONE_NEWNET,
	.get = netns_get,
	.put = netns_put,
	.install = netns_install,
	.owner = netns_owner,
	.get_parent = nullptr,
};

// --- start-up ---

int net_namespace_core_init(void)
{
	// SLAB_PANIC makes a failed creation fatal, so the result needs no check.
	net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	// The single-threaded kind: reclaim-safe, yet allowed to wait for the device core's
	// per-CPU work (the backlog flush of an unregistered device) on the ordinary queues.
	netns_cleanup_wq = create_singlethread_workqueue("netns");
	if (!netns_cleanup_wq)
		panic("Could not create netns workq");

	// Must precede net_setup, since net_assign_generic reads the length of the existing array.
	struct net_generic *ng = net_alloc_generic();
	if (!ng)
		panic("Could not allocate generic netns");
	rcu_assign_pointer(init_net.gen, ng);

	down_write(&pernet_ops_rwsem);
	if (net_setup(&init_net, &init_user_ns))
		panic("Could not setup the initial network namespace");
	up_write(&pernet_ops_rwsem);

	// The initial namespace is already on the list, so registering runs net_ns_net_init on it at
	// once.
	if (register_pernet_subsys(&net_ns_ops))
		panic("Could not register network namespace subsystems");
	// The flag makes both request handlers run without the RTNL lock held, so they must do their
	// own locking.
	rtnl_register(PF_UNSPEC, RTM_NEWNSID, rtnl_nsid_new, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
	rtnl_register(PF_UNSPEC, RTM_GETNSID, rtnl_nsid_get, rtnl_nsid_dump, RTNL_FLAG_DOIT_UNLOCKED);
	return 0;
}

int net_defaults_setup(void)
{
	if (register_pernet_subsys(&net_defaults_ops))
		panic("Cannot initialize net default settings");
	return 0;
}
