// epoll: an instance keeps its items in a tree ordered by (file, fd) and hooks a wake-up
// callback into every wait queue the target's poll names, so a wait costs what is ready, not
// what is registered. While a scan has the ready list out, wake-ups chain items on the
// overflow list instead, and the scan puts them back in arrival order when it is done.
//
// Lock order: ep_global_mutex, then an outer instance's mtx, then inner instances' mtx (by
// depth), then a target's f_lock or an instance's lock. The wake callback runs under the
// target's queue lock, possibly in interrupt context, and takes only the instance's lock.
#include <ombri/anon_inodes.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/eventpoll.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/hrtimer.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/ktime.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/rbtree.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/sched_user.h>
#include <ombri/seq_file.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/syscalls.h>
#include <ombri/sysctl.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <ombri/wait.h>

// Lets a task wait on many files at once and learn which are ready. do_epoll_ctl adds, changes and
// drops items; an add polls its target once, which hooks ep_poll_callback into the target's wait
// queues, and later wake-ups list the item as ready. ep_wait_events sleeps until something is
// listed, then ep_scan_ready has listed items polled again before they are reported, because a
// place on the list is a hint and not a fact. An instance can itself be polled, so instances nest,
// and an add that could close a loop or multiply wake-up paths is first checked under
// ep_global_mutex.
#define EP_PRIVATE_BITS (EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE)
#define EPOLLINOUT_BITS (EPOLLIN | EPOLLOUT)
// What may accompany EPOLLEXCLUSIVE on an add; do_epoll_ctl answers another bit, such as
// EPOLLONESHOT, with -EINVAL.
#define EPOLLEXCLUSIVE_OK_BITS (EPOLLINOUT_BITS | EPOLLERR | EPOLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE)

struct eventpoll_epi;
// Marks both an instance with no scan under way and an item that is on no overflow list. NULL
// cannot serve for this, because it already stands for an empty list during a scan and for the end
// of the chain.
#define EP_OVF_INACTIVE ((struct eventpoll_epi *)-1L)

struct eventpoll {
	// Held across a whole scan and while the tree changes. Its holder may sleep, so the wake
	// callback cannot take it and relies on lock alone.
	struct mutex mtx;
	// Tasks in ep_wait_events sleep here; poll_wait below is for those that poll the instance
	// itself, outer instances among them.
	struct wait_queue_head wq;
	struct wait_queue_head poll_wait;
	struct list_head ready_list; // under lock
	rwlock_t lock;
	struct rb_root_cached items; // under mtx
	struct eventpoll_epi *ovf_list; // under lock
	struct user_struct *user;
	struct file *file;
	// Equal to ep_loop_gen once the running check has visited this instance, which spares a second
	// walk where two paths meet.
	u64 loop_gen; // under ep_global_mutex
	unsigned int napi_id;
};

struct eventpoll_epi {
	union {
		struct rb_node rbn;
		struct rcu_head rcu; // once out of the tree
	};
	// Links the item into ready_list or into a scan's private list. An empty link means it is on
	// neither, which is what ep_is_linked tests, so removal has to use list_del_init.
	struct list_head rdllink;
	struct eventpoll_epi *ovf_next;
	struct file *tfile;
	int tfd;
	// The number of wait queues hooked during the add, or -1 once an allocation failed; further
	// queues of the same poll are then passed over.
	int nwait;
	struct list_head pwqlist;
	struct eventpoll *ep;
	struct list_head fllink; // in tfile->f_ep_links, walked under RCU
	struct epoll_event event;
};

// One hook in one wait queue. A target's poll may name several queues, so an item keeps a list of
// these, and the callback finds its way from wait to the item through base.
struct eventpoll_pwq {
	struct list_head llink;
	struct eventpoll_epi *base;
	struct wait_queue_entry wait;
	struct wait_queue_head *whead; // NULL once the queue announced its end (POLLFREE)
};

// The hooking table of an add: the poll callback finds the item through it.
struct ep_pqueue {
	poll_table pt;
	struct eventpoll_epi *epi;
};

// One active ep_nested_call. It lives on that call's stack, so it must leave ep_nested_calls
// before the call returns.
struct ep_nested_node {
	struct list_head llink;
	void *cookie;
	struct task_struct *task;
};

static DEFINE_MUTEX(ep_global_mutex);
static LIST_HEAD(ep_check_file_list); // under ep_global_mutex
static u64 ep_loop_gen;
static LIST_HEAD(ep_nested_calls);
static DEFINE_SPINLOCK(ep_nested_lock);
// Wake-up paths found so far for the target being checked, indexed by nesting depth and cleared
// for each target.
static int ep_path_count[EP_MAX_NESTS + 1];
// The limit at index 0 is not consulted, since ep_path_count_inc lets direct watchers through.
static const int ep_path_limits[EP_MAX_NESTS + 1] = {1000, 500, 100, 50, 10};
long max_user_watches;
static long long_zero;
static long long_max = 0x7fffffffffffffffL;

static struct kmem_cache *epi_cache;
static struct kmem_cache *pwq_cache;

extern const struct file_operations eventpoll_fops;

bool is_file_epoll(struct file *f) { return f->f_op == &eventpoll_fops; }

static bool ep_is_linked(struct eventpoll_epi *epi) { return !list_empty(&epi->rdllink); }

// A scan under way counts as available, because the list it took out may still hold events.
// Without the instance's lock the answer is a hint: the start of a scan empties ready_list before
// it opens the overflow list, and a reader in between sees neither.
static bool ep_events_available(struct eventpoll *ep)
{
	return !list_empty_careful(&ep->ready_list) || READ_ONCE(ep->ovf_list) != EP_OVF_INACTIVE;
}

// Callers drop the instance's lock first: the wake-up can run ep_poll_callback for an outer
// instance, which takes that instance's lock, and the two are not to be held together.
static void ep_poll_safewake(struct eventpoll *ep) { wake_up_poll(&ep->poll_wait, EPOLLIN); }

// Runs proc with (task, cookie) noted as active; refuses a cookie the task already has on
// its way (a loop) and more than EP_MAX_NESTS active calls of the task (too deep).
static int ep_nested_call(int (*proc)(void *, void *, int), void *priv, void *cookie)
{
	struct ep_nested_node node;
	int depth = 0;
	unsigned long flags;
	spin_lock_irqsave(&ep_nested_lock, flags);
	struct ep_nested_node *cur;
	list_for_each_entry(cur, &ep_nested_calls, llink) {
		if (cur->task != current)
			continue;
		// depth counts the calls this task already has active, so with two of them the new call
		// runs at depth 2. With EP_MAX_NESTS active a call is still accepted, at depth
		// EP_MAX_NESTS, the last valid index of ep_path_count.
		if (cur->cookie == cookie || ++depth > EP_MAX_NESTS) {
			spin_unlock_irqrestore(&ep_nested_lock, flags);
			return -1;
		}
	}
	node.task = current;
	node.cookie = cookie;
	list_add(&node.llink, &ep_nested_calls);
	spin_unlock_irqrestore(&ep_nested_lock, flags);
	// The spinlock is not held here, because proc may come back into this function and, in
	// ep_loop_walk, sleeps on a mutex.
	int error = proc(priv, cookie, depth);
	spin_lock_irqsave(&ep_nested_lock, flags);
	list_del(&node.llink);
	spin_unlock_irqrestore(&ep_nested_lock, flags);
	return error;
}

static void ep_remove_wait_queue(struct eventpoll_pwq *pwq)
{
	rcu_read_lock();
	// Pairs with the release store in ep_poll_callback: NULL means the callback is done with the
	// entry and the queue may be gone. If the queue was read just before that store, the RCU
	// section has to keep it alive for the removal, and unlinking the entry a second time does no
	// harm because the callback used list_del_init.
	struct wait_queue_head *whead = smp_load_acquire(&pwq->whead);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

// Once this returns, no wake-up can reach the item through its hooks, so callers run it before
// they unlink the item.
static void ep_unregister_pollwait(struct eventpoll_epi *epi)
{
	while (!list_empty(&epi->pwqlist)) {
		struct eventpoll_pwq *pwq = list_first_entry(&epi->pwqlist, struct eventpoll_pwq, llink);
		list_del(&pwq->llink);
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

typedef __poll_t (*ep_scan_fn)(struct eventpoll *ep, struct list_head *txlist, void *arg);

// Moves the ready list to a private one, runs fn on that without the instance's lock, so that fn
// may poll and copy to user space, then merges what is left. locked says that the caller already
// holds mtx; depth is the lockdep level of mtx in a chain of nested instances.
static __poll_t ep_scan_ready(struct eventpoll *ep, ep_scan_fn fn, void *arg, int depth, bool locked)
{
	LIST_HEAD(txlist);
	if (!locked)
		mutex_lock_nested(&ep->mtx, depth);
	write_lock_irq(&ep->lock);
	list_splice_init(&ep->ready_list, &txlist);
	// NULL, an empty chain, sends ep_poll_callback to the overflow list. It is set before the lock
	// is dropped, because fn changes ready_list and the items' links without the lock.
	WRITE_ONCE(ep->ovf_list, (struct eventpoll_epi *)NULL);
	write_unlock_irq(&ep->lock);

	__poll_t res = fn(ep, &txlist, arg);

	write_lock_irq(&ep->lock);
	// What woke during the scan, newest first: each goes to the head, so the oldest leads.
	struct eventpoll_epi *epi = ep->ovf_list;
	while (epi) {
		struct eventpoll_epi *next = epi->ovf_next;
		epi->ovf_next = EP_OVF_INACTIVE;
		// The item may be linked already, when fn left it on txlist or put it back as
		// level-triggered. It then keeps its place and is not added twice.
		if (!ep_is_linked(epi))
			list_add(&epi->rdllink, &ep->ready_list);
		epi = next;
	}
	WRITE_ONCE(ep->ovf_list, EP_OVF_INACTIVE);
	// Leftovers go in front. If fn stopped after delivering a level-triggered A from A, B, C while
	// D woke, ready_list becomes B, C, D, A, so a small maxevents does not keep serving the same
	// item.
	list_splice(&txlist, &ep->ready_list);
	bool pwake = false;
	// Wake-ups during the scan woke nobody, so sleepers are woken here for whatever is listed now.
	// Pollers of the instance are only noted and are woken after the lock is released.
	if (!list_empty(&ep->ready_list)) {
		if (waitqueue_active(&ep->wq))
			wake_up(&ep->wq);
		pwake = waitqueue_active(&ep->poll_wait);
	}
	write_unlock_irq(&ep->lock);
	if (!locked)
		mutex_unlock(&ep->mtx);
	if (pwake)
		ep_poll_safewake(ep);
	return res;
}

static void ep_ptable_queue_proc(struct file *, struct wait_queue_head *whead, poll_table *pt);

static __poll_t ep_any_ready(struct eventpoll *ep, struct list_head *txlist, void *arg);

// An item's readiness now; a nested instance answers through its own ready list.
static __poll_t ep_item_check(struct eventpoll_epi *epi, poll_table *pt, int depth)
{
	// The key tells the target which events are wanted. A null pt asks for readiness only and
	// hooks onto nothing.
	if (pt)
		pt->_key = epi->event.events;
	// A nested instance does not go through vfs_poll, because ep_eventpoll_poll would start again
	// at depth 0 and take the inner mtx even where it is already held.
	if (!is_file_epoll(epi->tfile))
		return vfs_poll(epi->tfile, pt) & epi->event.events;
	struct eventpoll *ep = (struct eventpoll *)epi->tfile->private_data;
	poll_wait(epi->tfile, &ep->poll_wait, pt);
	// An add that hooks onto a nested instance holds its mtx already.
	bool locked = pt && pt->_qproc == ep_ptable_queue_proc;
	return ep_scan_ready(ep, ep_any_ready, &depth, depth, locked) & epi->event.events;
}

// Stops at the first ready item and leaves it listed, so a later scan finds it again. Going one
// level deeper per nested instance gives each mtx its own lockdep level.
static __poll_t ep_any_ready(struct eventpoll *, struct list_head *txlist, void *arg)
{
	int depth = *(int *)arg;
	struct eventpoll_epi *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, txlist, rdllink) {
		if (ep_item_check(epi, NULL, depth + 1))
			return EPOLLIN | EPOLLRDNORM;
		// Not ready: a level-triggered item leaves the list until it wakes again.
		list_del_init(&epi->rdllink);
	}
	return 0;
}

// Answers for an instance that is itself polled. The caller is hooked to poll_wait before the
// scan, so an item that becomes ready after the scan still wakes it.
static __poll_t ep_eventpoll_poll(struct file *file, poll_table *wait)
{
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	int depth = 0;
	poll_wait(file, &ep->poll_wait, wait);
	return ep_scan_ready(ep, ep_any_ready, &depth, 0, false);
}

// Called under the target's queue lock, in any context, concurrently on several CPUs.
static int ep_poll_callback(struct wait_queue_entry *wait, unsigned int, int, void *key)
{
	struct eventpoll_pwq *pwq = container_of(wait, struct eventpoll_pwq, wait);
	struct eventpoll_epi *epi = pwq->base;
	struct eventpoll *ep = epi->ep;
	__poll_t pollflags = key_to_poll(key);
	int ewake = 0;
	bool pwake = false;
	unsigned long flags;

	write_lock_irqsave(&ep->lock, flags);
	// Disabled (a one-shot item after its event), or not an event the item wants.
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	// A key of 0 means that the waker named no events. The item is then listed as possibly ready,
	// and the poll during the scan decides.
	if (pollflags && !(pollflags & epi->event.events))
		goto out_unlock;
	// During a scan the ready links belong to the scan, so the item is chained instead. An
	// ovf_next other than EP_OVF_INACTIVE shows that it is chained already, even at the end of the
	// chain, where ovf_next is NULL. The end of the scan does the waking.
	if (ep->ovf_list != EP_OVF_INACTIVE) {
		if (epi->ovf_next == EP_OVF_INACTIVE) {
			epi->ovf_next = ep->ovf_list;
			ep->ovf_list = epi;
		}
		goto out_unlock;
	}
	if (!ep_is_linked(epi))
		list_add_tail(&epi->rdllink, &ep->ready_list);
	if (waitqueue_active(&ep->wq)) {
		// The return value tells the target's queue whether an exclusive waiter used the wake-up.
		// An EPOLLEXCLUSIVE item gives 1 only if a task sleeps on the instance and the event fits:
		// EPOLLIN for an item that wants EPOLLIN gives 1, while EPOLLIN and EPOLLOUT together
		// match no case and leave 0, so the queue goes on to its next exclusive waiter.
		if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
			switch (pollflags & EPOLLINOUT_BITS) {
			case EPOLLIN:
				ewake = !!(epi->event.events & EPOLLIN);
				break;
			case EPOLLOUT:
				ewake = !!(epi->event.events & EPOLLOUT);
				break;
			case 0:
				ewake = 1;
				break;
			}
		}
		wake_up(&ep->wq);
	}
	pwake = waitqueue_active(&ep->poll_wait);
out_unlock:
	write_unlock_irqrestore(&ep->lock, flags);
	if (pwake)
		ep_poll_safewake(ep);
	// Without EPOLLEXCLUSIVE the hook is not queued as an exclusive waiter, so its 1 uses up
	// nobody's wake-up.
	if (!(epi->event.events & EPOLLEXCLUSIVE))
		ewake = 1;
	if (pollflags & POLLFREE) {
		// The queue is going away: leave it, and tell removal not to touch it again.
		list_del_init(&wait->entry);
		// This is the last access to pwq: once ep_remove_wait_queue sees NULL it no longer takes
		// the queue lock, and the hook can be freed at once. The entry therefore has to be
		// unlinked before.
		smp_store_release(&pwq->whead, (struct wait_queue_head *)NULL);
	}
	return ewake;
}

// The target's poll gets here through poll_wait, once for each queue it names. There is no way to
// return an error, so a failed allocation is noted in nwait, which ep_add_item looks at after the
// poll.
static void ep_ptable_queue_proc(struct file *, struct wait_queue_head *whead, poll_table *pt)
{
	struct eventpoll_epi *epi = container_of(pt, struct ep_pqueue, pt)->epi;
	if (epi->nwait < 0)
		return;
	struct eventpoll_pwq *pwq = (struct eventpoll_pwq *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (!pwq) {
		epi->nwait = -1;
		return;
	}
	init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
	pwq->whead = whead;
	pwq->base = epi;
	if (epi->event.events & EPOLLEXCLUSIVE)
		add_wait_queue_exclusive(whead, &pwq->wait);
	else
		add_wait_queue(whead, &pwq->wait);
	list_add_tail(&pwq->llink, &epi->pwqlist);
	epi->nwait++;
}

// Orders by file address, then by descriptor, so one file registered under descriptors 3 and 5
// gives two items. The subtraction cannot overflow, because descriptors that passed fdget are not
// negative.
static int ep_cmp(struct file *f1, int fd1, struct file *f2, int fd2)
{
	if (f1 != f2)
		return f1 > f2 ? 1 : -1;
	return fd1 - fd2;
}

// Needs mtx, and a key that ep_find did not find under the same hold: an equal key would be linked
// on the left as a second item.
static void ep_rbtree_insert(struct eventpoll *ep, struct eventpoll_epi *epi)
{
	struct rb_node **p = &ep->items.rb_root.rb_node, *parent = NULL;
	// Stays true if the walk turns left at each step; the new node is then the first in order, and
	// the cached root must learn of it.
	bool leftmost = true;
	while (*p) {
		parent = *p;
		struct eventpoll_epi *e = rb_entry(parent, struct eventpoll_epi, rbn);
		if (ep_cmp(epi->tfile, epi->tfd, e->tfile, e->tfd) > 0) {
			p = &parent->rb_right;
			leftmost = false;
		} else {
			p = &parent->rb_left;
		}
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color_cached(&epi->rbn, &ep->items, leftmost);
}

static struct eventpoll_epi *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	struct rb_node *rbp = ep->items.rb_root.rb_node;
	while (rbp) {
		struct eventpoll_epi *epi = rb_entry(rbp, struct eventpoll_epi, rbn);
		int kcmp = ep_cmp(file, fd, epi->tfile, epi->tfd);
		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return NULL;
}

static void epi_rcu_free(struct rcu_head *head)
{
	struct eventpoll_epi *epi = container_of(head, struct eventpoll_epi, rcu);
	kmem_cache_free(epi_cache, epi);
}

// Takes the item out of the target's list, the tree and the ready list; mtx held.
static void ep_unlink_item(struct eventpoll *ep, struct eventpoll_epi *epi)
{
	struct file *file = epi->tfile;
	spin_lock(&file->f_lock);
	list_del_rcu(&epi->fllink);
	spin_unlock(&file->f_lock);
	rb_erase_cached(&epi->rbn, &ep->items);
	// Holding mtx is not enough here, as wake-ups of other items may be changing ready_list at the
	// same time.
	write_lock_irq(&ep->lock);
	if (ep_is_linked(epi))
		list_del_init(&epi->rdllink);
	write_unlock_irq(&ep->lock);
	// The target's list is walked under RCU (the wake-up path checks).
	call_rcu(&epi->rcu, epi_rcu_free);
}

// The hooks go first: a wake-up after the unlink would put the item back on ready_list although
// its memory is about to be freed. The watch given back here was counted at the end of
// ep_add_item.
static void ep_drop_item(struct eventpoll *ep, struct eventpoll_epi *epi)
{
	ep_unregister_pollwait(epi);
	ep_unlink_item(ep, epi);
	atomic_long_dec(&ep->user->epoll_watches);
}

static int ep_path_count_inc(int nests)
{
	// Any number of unwatched instances may watch a file directly.
	if (nests == 0)
		return 0;
	if (++ep_path_count[nests] > ep_path_limits[nests])
		return -1;
	return 0;
}

// Climbs from a file to the instances that watch it and counts a path wherever it meets one that
// nobody watches. If A watches the file and an unwatched B watches A, the call for the file runs
// at depth 0 and the call for A at depth 1, so ep_path_count[1] grows by one. A non-zero result
// ends the whole climb.
static int reverse_path_check_proc(void *priv, void *, int depth)
{
	struct file *file = (struct file *)priv;
	int error = 0;
	rcu_read_lock();
	struct eventpoll_epi *epi;
	list_for_each_entry_rcu(epi, &file->f_ep_links, fllink) {
		struct file *child = epi->ep->file;
		if (!is_file_epoll(child)) {
			pr_err("reverse_path_check_proc: file is not an ep!\n");
			continue;
		}
		if (list_empty(&child->f_ep_links))
			error = ep_path_count_inc(depth);
		else
			error = ep_nested_call(reverse_path_check_proc, child, child);
		if (error)
			break;
	}
	rcu_read_unlock();
	return error;
}

// Expects the new item to be in its target's f_ep_links already, so that the paths it adds are
// counted. The caller holds ep_global_mutex, which guards the list and the counters.
static int ep_reverse_paths_check(void)
{
	struct file *file;
	list_for_each_entry(file, &ep_check_file_list, f_tfile_llink) {
		memset(ep_path_count, 0, sizeof(ep_path_count));
		int error = ep_nested_call(reverse_path_check_proc, file, file);
		if (error)
			return error;
	}
	return 0;
}

static int ep_add_item(struct eventpoll *ep, const struct epoll_event *event, struct file *tfile, int fd,
		       bool full_check)
{
	if (atomic_long_read(&ep->user->epoll_watches) >= max_user_watches)
		return -ENOSPC;
	struct eventpoll_epi *epi = (struct eventpoll_epi *)kmem_cache_zalloc(epi_cache, GFP_KERNEL);
	if (!epi)
		return -ENOMEM;
	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	epi->ep = ep;
	epi->tfile = tfile;
	epi->tfd = fd;
	epi->event = *event;
	epi->nwait = 0;
	epi->ovf_next = EP_OVF_INACTIVE;
	// EPOLLWAKEUP is kept in the events and reported back; nothing can suspend yet, so the
	// item holds no wakeup source.

	spin_lock(&tfile->f_lock);
	list_add_tail_rcu(&epi->fllink, &tfile->f_ep_links);
	spin_unlock(&tfile->f_lock);
	ep_rbtree_insert(ep, epi);

	int error = 0;
	// Comes before the hooks are placed, so a refused item has not been woken yet.
	if (full_check && ep_reverse_paths_check()) {
		error = -EINVAL;
		goto undo;
	}
	{
		struct ep_pqueue epq;
		epq.epi = epi;
		init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
		// One poll does two jobs: it hooks the item onto the target's queues through
		// ep_ptable_queue_proc, and its result catches an event that was there before the hooks.
		__poll_t revents = ep_item_check(epi, &epq.pt, 1);
		if (epi->nwait < 0) {
			error = -ENOMEM;
			goto undo;
		}
		bool pwake = false;
		write_lock_irq(&ep->lock);
		// A wake-up may have listed the item between the poll and this lock; it then did the
		// waking too.
		if (revents && !ep_is_linked(epi)) {
			list_add_tail(&epi->rdllink, &ep->ready_list);
			if (waitqueue_active(&ep->wq))
				wake_up(&ep->wq);
			pwake = waitqueue_active(&ep->poll_wait);
		}
		write_unlock_irq(&ep->lock);
		atomic_long_inc(&ep->user->epoll_watches);
		if (pwake)
			ep_poll_safewake(ep);
	}
	return 0;
// An early wake-up may already have listed the item, and ep_unlink_item takes it off again. The
// watch count has not been raised at this point, so it is not lowered.
undo:
	ep_unregister_pollwait(epi);
	ep_unlink_item(ep, epi);
	return error;
}

// Changes the wanted events in place and leaves the hooks alone. The poll is needed because a
// target that is ready already may send no further wake-up for the new events. This is also how an
// EPOLLONESHOT item is armed again after its event.
static int ep_change_item(struct eventpoll *ep, struct eventpoll_epi *epi, const struct epoll_event *event)
{
	epi->event.events = event->events;
	epi->event.data = event->data;
	// The new events are seen by a wake-up that follows the check below.
	smp_mb();
	if (ep_item_check(epi, NULL, 1)) {
		bool pwake = false;
		write_lock_irq(&ep->lock);
		if (!ep_is_linked(epi)) {
			list_add_tail(&epi->rdllink, &ep->ready_list);
			if (waitqueue_active(&ep->wq))
				wake_up(&ep->wq);
			pwake = waitqueue_active(&ep->poll_wait);
		}
		write_unlock_irq(&ep->lock);
		if (pwake)
			ep_poll_safewake(ep);
	}
	return 0;
}

// Takes the arguments and the result of ep_copy_ready_to_user through the single void pointer of
// ep_scan_ready. res is the number of events copied, or -EFAULT if the first copy failed.
struct ep_send_args {
	struct epoll_event __user *events;
	int maxevents;
	int res;
};

static __poll_t ep_copy_ready_to_user(struct eventpoll *ep, struct list_head *txlist, void *arg)
{
	struct ep_send_args *a = (struct ep_send_args *)arg;
	struct eventpoll_epi *epi, *tmp;
	a->res = 0;
	list_for_each_entry_safe(epi, tmp, txlist, rdllink) {
		if (a->res >= a->maxevents)
			break;
		// Unlinked before the poll, so an item that turns out not to be ready stays off the list
		// until it wakes again. Items beyond maxevents are not reached and go back with the
		// leftovers.
		list_del_init(&epi->rdllink);
		__poll_t revents = ep_item_check(epi, NULL, 1);
		if (!revents)
			continue;
		struct epoll_event __user *uevent = a->events + a->res;
		if (put_user(revents, &uevent->events) || put_user(epi->event.data, &uevent->data)) {
			// The item stays ready for the next wait.
			list_add(&epi->rdllink, txlist);
			// Events already copied count as success: with two copied and the third failing, the
			// call returns 2.
			if (!a->res)
				a->res = -EFAULT;
			break;
		}
		a->res++;
		// Keeping only the private bits disables the item: ep_poll_callback ignores its wake-ups
		// until EPOLL_CTL_MOD sets events again. An EPOLLET item stays enabled but off the list,
		// so it takes a new wake-up or a MOD to report it again.
		if (epi->event.events & EPOLLONESHOT)
			epi->event.events &= EP_PRIVATE_BITS;
		else if (!(epi->event.events & EPOLLET))
			// Level-triggered: back on the ready list, which no wake-up touches during a
			// scan, so the next wait polls it again.
			list_add_tail(&epi->rdllink, &ep->ready_list);
	}
	return 0;
}

static int ep_autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	// Each wake-up takes its waiter off, so the next event reaches the next waiter.
	list_del_init(&wq_entry->entry);
	return ret;
}

// timeout is in milliseconds; a negative one waits without limit and 0 looks once without
// sleeping. A wake-up may yield nothing, because another waiter took the events or the target is
// no longer ready. The loop then sleeps again towards the same absolute deadline, so repeated
// wake-ups do not stretch the wait.
static int ep_wait_events(struct eventpoll *ep, struct epoll_event __user *events, int maxevents, long timeout)
{
	ktime_t expires, *to = NULL;
	u64 slack = 0;
	bool timed_out = false, eavail;
	int res = 0;

	if (timeout > 0) {
		expires = ktime_add_safe(ktime_get(), (ktime_t)timeout * NSEC_PER_MSEC);
		slack = current->timer_slack_ns;
		to = &expires;
	} else if (timeout == 0) {
		timed_out = true;
		// There is no second look in this case, so the check takes the lock, which closes the gap
		// that ep_events_available has without it.
		read_lock_irq(&ep->lock);
		eavail = ep_events_available(ep);
		read_unlock_irq(&ep->lock);
		goto send_events;
	}

	for (;;) {
		eavail = ep_events_available(ep);
		if (!eavail) {
			struct wait_queue_entry wait;
			init_wait_entry(&wait, 0);
			wait.func = ep_autoremove_wake_function;
			// ep_poll_callback lists items under this same lock. A wake-up thus comes either
			// before the check, which sees the item, or after the entry is queued, which wakes the
			// task.
			write_lock_irq(&ep->lock);
			__set_current_state(TASK_INTERRUPTIBLE);
			eavail = ep_events_available(ep);
			if (!eavail) {
				if (signal_pending(current))
					res = -EINTR;
				else {
					spin_lock(&ep->wq.lock);
					// Exclusive, so that a wake_up rouses one waiter and not the whole queue.
					__add_wait_queue_exclusive(&ep->wq, &wait);
					spin_unlock(&ep->wq.lock);
				}
			}
			write_unlock_irq(&ep->lock);
			if (!eavail && !res)
				timed_out = !schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS);
			__set_current_state(TASK_RUNNING);
			eavail = true;
			// ep_autoremove_wake_function empties the entry, so one that is still queued means
			// that the timer or a signal ended the sleep. The test is repeated under the locks,
			// since a wake-up may arrive in between.
			if (!list_empty_careful(&wait.entry)) {
				write_lock_irq(&ep->lock);
				spin_lock(&ep->wq.lock);
				// Timed out: events count only if a wake-up took the entry off first.
				if (timed_out)
					eavail = list_empty(&wait.entry);
				if (!list_empty(&wait.entry))
					__remove_wait_queue(&ep->wq, &wait);
				spin_unlock(&ep->wq.lock);
				write_unlock_irq(&ep->lock);
			}
			if (res)
				return res;
		}
	send_events:
		// A task that is being killed leaves before it takes events off the list.
		if (fatal_signal_pending(current))
			return -EINTR;
		if (eavail) {
			struct ep_send_args a = {events, maxevents, 0};
			ep_scan_ready(ep, ep_copy_ready_to_user, &a, 0, false);
			if (a.res || timed_out)
				return a.res;
		} else if (timed_out) {
			return 0;
		}
	}
}

static int do_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents, int timeout)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(events, (unsigned long)maxevents * sizeof(struct epoll_event)))
		return -EFAULT;
	// The reference keeps the instance alive during the sleep, even if another thread closes epfd.
	struct fd f = fdget((unsigned int)epfd);
	if (!f.file)
		return -EBADF;
	int error = -EINVAL;
	if (is_file_epoll(f.file))
		error = ep_wait_events((struct eventpoll *)f.file->private_data, events, maxevents, timeout);
	fdput(f);
	return error;
}

// Walks a nested instance for the loop check: stamps it visited, descends into nested
// instances not yet visited, and gathers plain targets for the wake-up path check.
static int ep_loop_walk(void *priv, void *, int depth)
{
	struct file *file = (struct file *)priv;
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	int error = 0;
	// The target of the add is walked at depth 0 and gets level 1, and instances below it get
	// higher levels.
	mutex_lock_nested(&ep->mtx, depth + 1);
	ep->loop_gen = ep_loop_gen;
	for (struct rb_node *rbp = rb_first_cached(&ep->items); rbp; rbp = rb_next(rbp)) {
		struct eventpoll_epi *epi = rb_entry(rbp, struct eventpoll_epi, rbn);
		if (is_file_epoll(epi->tfile)) {
			struct eventpoll *inner = (struct eventpoll *)epi->tfile->private_data;
			if (inner->loop_gen != ep_loop_gen) {
				error = ep_nested_call(ep_loop_walk, epi->tfile, inner);
				if (error)
					break;
			}
		} else if (list_empty(&epi->tfile->f_tfile_llink)) {
			// A file on its last put can still be in the tree until eventpoll_release_file drops
			// its item. Its count is zero by then and must not be raised again.
			if (atomic_long_inc_not_zero(&epi->tfile->f_count))
				list_add(&epi->tfile->f_tfile_llink, &ep_check_file_list);
		}
	}
	mutex_unlock(&ep->mtx);
	return error;
}

// The cookie is the outer instance although the walk starts at the target. If A is to watch B and
// B already watches A, the walk of B meets A's cookie and fails, and do_epoll_ctl returns -ELOOP.
// A chain that is too deep fails the same way.
static int ep_loop_check(struct eventpoll *ep, struct file *file)
{
	return ep_nested_call(ep_loop_walk, file, ep);
}

// Gives back the references taken by get_file or in ep_loop_walk. list_del_init leaves the link
// empty, which ep_loop_walk reads as not yet gathered.
static void ep_clear_check_file_list(void)
{
	while (!list_empty(&ep_check_file_list)) {
		struct file *file = list_first_entry(&ep_check_file_list, struct file, f_tfile_llink);
		list_del_init(&file->f_tfile_llink);
		fput(file);
	}
}

static bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }

static int do_epoll_ctl(int epfd, int op, int fd, struct epoll_event *epds)
{
	int error = -EBADF;
	bool full_check = false;
	struct eventpoll *tep = NULL;
	struct fd f = fdget((unsigned int)epfd);
	if (!f.file)
		return -EBADF;
	struct fd tf = fdget((unsigned int)fd);
	if (!tf.file)
		goto out_f;
	error = -EPERM;
	if (!tf.file->f_op->poll)
		goto out_tf;
	if (ep_op_has_event(op) && (epds->events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		epds->events &= ~EPOLLWAKEUP;
	error = -EINVAL;
	if (f.file == tf.file || !is_file_epoll(f.file))
		goto out_tf;
	// EPOLLEXCLUSIVE decides how the hook is queued during the add. A MOD can therefore neither
	// set it nor, further down, change an item that has it; both give -EINVAL.
	if (ep_op_has_event(op) && (epds->events & EPOLLEXCLUSIVE)) {
		if (op == EPOLL_CTL_MOD)
			goto out_tf;
		if (op == EPOLL_CTL_ADD && (is_file_epoll(tf.file) || (epds->events & ~EPOLLEXCLUSIVE_OK_BITS)))
			goto out_tf;
	}
	{
		struct eventpoll *ep = (struct eventpoll *)f.file->private_data;
		mutex_lock_nested(&ep->mtx, 0);
		// An add needs the full check if the instance is itself watched, was visited by a check
		// still under way, or is to watch another instance. Since ep_global_mutex ranks before
		// mtx, mtx is given up and taken again, and ep_find must come after that.
		if (op == EPOLL_CTL_ADD &&
		    (!list_empty(&f.file->f_ep_links) || ep->loop_gen == ep_loop_gen || is_file_epoll(tf.file))) {
			full_check = true;
			mutex_unlock(&ep->mtx);
			mutex_lock(&ep_global_mutex);
			if (is_file_epoll(tf.file)) {
				error = -ELOOP;
				if (ep_loop_check(ep, tf.file) != 0)
					goto out_check;
			} else {
				get_file(tf.file);
				list_add(&tf.file->f_tfile_llink, &ep_check_file_list);
			}
			mutex_lock_nested(&ep->mtx, 0);
			// The add polls the target with ep_ptable_queue_proc, and for such a poll
			// ep_item_check takes the inner mtx as held.
			if (is_file_epoll(tf.file)) {
				tep = (struct eventpoll *)tf.file->private_data;
				mutex_lock_nested(&tep->mtx, 1);
			}
		}
		struct eventpoll_epi *epi = ep_find(ep, tf.file, fd);
		error = -EINVAL;
		switch (op) {
		case EPOLL_CTL_ADD:
			if (!epi) {
				// Errors and hang-ups are reported whether the caller asked for them or not.
				epds->events |= EPOLLERR | EPOLLHUP;
				error = ep_add_item(ep, epds, tf.file, fd, full_check);
			} else {
				error = -EEXIST;
			}
			break;
		case EPOLL_CTL_DEL:
			if (epi) {
				ep_drop_item(ep, epi);
				error = 0;
			} else {
				error = -ENOENT;
			}
			break;
		case EPOLL_CTL_MOD:
			if (epi) {
				if (!(epi->event.events & EPOLLEXCLUSIVE)) {
					epds->events |= EPOLLERR | EPOLLHUP;
					error = ep_change_item(ep, epi, epds);
				}
			} else {
				error = -ENOENT;
			}
			break;
		}
		if (tep)
			mutex_unlock(&tep->mtx);
		mutex_unlock(&ep->mtx);
	}
// After -ELOOP control arrives here with mtx already released. Raising the generation makes the
// stamps of this check stale, so the next one visits those instances again.
out_check:
	if (full_check) {
		ep_clear_check_file_list();
		ep_loop_gen++;
		mutex_unlock(&ep_global_mutex);
	}
out_tf:
	fdput(tf);
out_f:
	fdput(f);
	return error;
}

static void ep_destroy(struct eventpoll *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(ep);
	// Keeps eventpoll_release_file and the path check from reaching this instance through a
	// target's list while it is taken apart.
	mutex_lock(&ep_global_mutex);
	// Unhook first, so no wake-up reaches an item while the tree is taken apart.
	for (struct rb_node *rbp = rb_first_cached(&ep->items); rbp; rbp = rb_next(rbp))
		ep_unregister_pollwait(rb_entry(rbp, struct eventpoll_epi, rbn));
	mutex_lock(&ep->mtx);
	struct rb_node *rbp;
	while ((rbp = rb_first_cached(&ep->items)) != NULL) {
		struct eventpoll_epi *epi = rb_entry(rbp, struct eventpoll_epi, rbn);
		ep_unlink_item(ep, epi);
		atomic_long_dec(&ep->user->epoll_watches);
	}
	mutex_unlock(&ep->mtx);
	mutex_unlock(&ep_global_mutex);
	free_uid(ep->user);
	kfree(ep);
}

static int ep_eventpoll_release(struct inode *, struct file *file)
{
	if (file->private_data)
		ep_destroy((struct eventpoll *)file->private_data);
	return 0;
}

// Drops a file's items from the instances that still watch it. Items hold no reference to their
// target, so this must happen before the file's memory goes. ep_global_mutex also keeps an
// instance from being destroyed between the read of epi->ep and the lock of its mtx.
void eventpoll_release_file(struct file *file)
{
	mutex_lock(&ep_global_mutex);
	struct eventpoll_epi *epi, *next;
	list_for_each_entry_safe(epi, next, &file->f_ep_links, fllink) {
		struct eventpoll *ep = epi->ep;
		mutex_lock_nested(&ep->mtx, 0);
		ep_drop_item(ep, epi);
		mutex_unlock(&ep->mtx);
	}
	mutex_unlock(&ep_global_mutex);
}

static void ep_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventpoll *ep = (struct eventpoll *)f->private_data;
	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->items); rbp; rbp = rb_next(rbp)) {
		struct eventpoll_epi *epi = rb_entry(rbp, struct eventpoll_epi, rbn);
		struct inode *inode = file_inode(epi->tfile);
		seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->tfd,
			   epi->event.events, (unsigned long long)epi->event.data, (long long)epi->tfile->f_pos,
			   inode->i_ino, (unsigned int)inode->i_sb->s_dev);
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}

const struct file_operations eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = ep_eventpoll_poll,
	.release = ep_eventpoll_release,
	.show_fdinfo = ep_show_fdinfo,
};

static long do_epoll_create(int flags)
{
	if (flags & ~EPOLL_CLOEXEC)
		return -EINVAL;
	struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);
	if (!ep)
		return -ENOMEM;
	mutex_init(&ep->mtx);
	rwlock_init(&ep->lock);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->ready_list);
	ep->items = RB_ROOT_CACHED;
	// The zero left by kzalloc would mean a scan in progress and send wake-ups to the overflow
	// list.
	ep->ovf_list = EP_OVF_INACTIVE;
	ep->user = get_uid(current_user());
	int fd = get_unused_fd_flags((unsigned int)(O_RDWR | (flags & O_CLOEXEC)));
	if (fd < 0) {
		free_uid(ep->user);
		kfree(ep);
		return fd;
	}
	struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		free_uid(ep->user);
		kfree(ep);
		return PTR_ERR(file);
	}
	// A back pointer without a reference, since the file owns the instance. It is set before
	// fd_install, after which other threads can use the descriptor and the path check may read it.
	ep->file = file;
	fd_install((unsigned int)fd, file);
	return fd;
}

SYSCALL_DEFINE1(epoll_create1, int, flags) { return do_epoll_create(flags); }

// size must be positive but sets no capacity.
SYSCALL_DEFINE1(epoll_create, int, size)
{
	if (size <= 0)
		return -EINVAL;
	return do_epoll_create(0);
}

SYSCALL_DEFINE4(epoll_ctl, int, epfd, int, op, int, fd, struct epoll_event __user *, event)
{
	struct epoll_event epds = {};
	// EPOLL_CTL_DEL needs no event, so its pointer is not read and may be null.
	if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(epds)))
		return -EFAULT;
	return do_epoll_ctl(epfd, op, fd, &epds);
}

SYSCALL_DEFINE4(epoll_wait, int, epfd, struct epoll_event __user *, events, int, maxevents, int, timeout)
{
	return do_epoll_wait(epfd, events, maxevents, timeout);
}

static long do_epoll_pwait(int epfd, struct epoll_event __user *events, int maxevents, int timeout,
			   const void __user *sigmask, size_t sigsetsize, bool compat)
{
	int error = compat ? set_compat_user_sigmask(sigmask, sigsetsize)
			   : set_user_sigmask((const sigset_t __user *)sigmask, sigsetsize);
	if (error)
		return error;
	error = do_epoll_wait(epfd, events, maxevents, timeout);
	// Interrupted: the handler runs under the caller's temporary mask, restored after it.
	restore_saved_sigmask_unless(error == -EINTR);
	return error;
}

SYSCALL_DEFINE6(epoll_pwait, int, epfd, struct epoll_event __user *, events, int, maxevents, int, timeout,
		const sigset_t __user *, sigmask, size_t, sigsetsize)
{
	return do_epoll_pwait(epfd, events, maxevents, timeout, sigmask, sigsetsize, false);
}

COMPAT_SYSCALL_DEFINE6(epoll_pwait, int, epfd, struct epoll_event __user *, events, int, maxevents, int, timeout,
		       const compat_sigset_t __user *, sigmask, compat_size_t, sigsetsize)
{
	return do_epoll_pwait(epfd, events, maxevents, timeout, sigmask, sigsetsize, true);
}

// The limit is compared when an item is added, so lowering it leaves existing items in place.
struct ctl_table epoll_table[] = {
	{.procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(max_user_watches), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax, .extra1 = &long_zero, .extra2 = &long_max},
	{},
};

// With 4 KiB pages and 1 GiB of memory there are 262144 pages; a 25th is 10485 pages or 42946560
// bytes, which allows 214732 watches per user.
int eventpoll_init(void)
{
	// 4% of low memory, at 200 bytes an item.
	max_user_watches = (long)(((totalram_pages() / 25) << PAGE_SHIFT) / 200);
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct eventpoll_epi), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, NULL);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eventpoll_pwq), 0, SLAB_PANIC | SLAB_ACCOUNT,
				      NULL);
	register_sysctl("fs/epoll", epoll_table);
	return 0;
}
fs_initcall(eventpoll_init);
