// Asynchronous I/O contexts. io_setup maps a completion ring, the page cache of a file
// "[aio]" on the internal "aio" file system, into the process; the context's handle is the
// ring's address. Each request reserves a ring slot at submission (per-CPU batches of the
// shared free count) and posts one io_event into the ring when it completes; the process
// collects events with io_getevents or reads the ring itself. Killing a context unmaps the
// ring, cancels what can be cancelled once the last user reference goes, and frees the
// context after its last request and a grace period.
#include <ombri/anon_inodes.h>
#include <ombri/compat.h>
#include <ombri/completion.h>
#include <ombri/page_alloc.h>
#include <ombri/refcount.h>
#include <asm/cacheflush.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/eventfd.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/mount.h>
#include <ombri/pagemap.h>
#include <ombri/panic.h>
#include <ombri/percpu-refcount.h>
#include <ombri/percpu.h>
#include <ombri/poll.h>
#include <ombri/pseudo_fs.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_compat.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/sysctl.h>
#include <ombri/time64.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/aio_abi.h>
#include <ombri/aio.h>

// The magic and feature words are copied into the ring header by aio_setup_ring, so they are part
// of what a process sees in its mapping.
#define AIO_RING_MAGIC 0xa10a10a1
#define AIO_RING_COMPAT_FEATURES 1
#define AIO_RING_INCOMPAT_FEATURES 0
#define AIO_PLAIN_PAGES 8
// With 4096-byte pages and 32-byte events this is 128. The division is exact, so an event does not
// straddle two pages and ring_event can address it through a single page.
#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(struct io_event))

// The header at the start of the mapped ring, shared with the process, which can write it as well
// as read it. Completions move tail and readers move head; the ring is empty when they are equal.
// The kernel keeps its own tail in kioctx and does not read this one back when posting.
struct aio_ring {
	unsigned id;
	unsigned nr;
	unsigned head;
	unsigned tail;
	unsigned magic;
	unsigned compat_features;
	unsigned incompat_features;
	unsigned header_length;
	struct io_event io_events[];
};

static_assert(sizeof(struct iocb) == 64, "the control block is 64 bytes in both ABIs");
static_assert(__builtin_offsetof(struct iocb, aio_fildes) == 20 && __builtin_offsetof(struct iocb, aio_resfd) == 60,
	      "the control block's layout");
static_assert(sizeof(struct io_event) == 32, "an event is 32 bytes");
// ring_event and aio_read_events_ring add exactly one slot to skip the header. A header of another
// size would make them address events in the wrong place.
static_assert(sizeof(struct aio_ring) == 32, "the ring header fills one event slot");

// The contexts of one address space, indexed by the id stored in each ring header. Lookups walk it
// under RCU, so a grown table replaces the old one as a whole and the old one is freed after a
// grace period. Changes are made under the mm's ioctx_lock.
struct kioctx_table {
	struct rcu_head rcu;
	unsigned nr;
	struct kioctx *table[];
};

// Lets whoever tears contexts down sleep until their requests are gone. Each dying context takes
// one off the count, and the one that reaches zero completes comp. It lives on the waiter's stack.
struct ctx_rq_wait {
	struct completion comp;
	atomic_t count;
};

// One context. Two counts drive its end: users covers system calls working with it, reqs covers
// requests in flight. When users reaches zero the cancellable requests are cancelled, and when
// reqs reaches zero the memory is queued for freeing. The aligned groups put submission,
// cancellation, reading and completion data on separate cache lines.
struct kioctx {
	struct percpu_ref users;
	// Set once, by kill_ioctx or a failed setup. Readers and aio_ring_mremap test it to stop using
	// a context that is going away.
	atomic_t dead;
	struct percpu_ref reqs;
	unsigned long user_id; // the handle: the ring's user address
	// Free slots cached by each CPU, so that most submissions need no atomic operation on the
	// shared reqs_available.
	unsigned __percpu *cpu_slots;
	unsigned req_batch;
	// The size the caller asked for, which is what counts against aio_max_nr. nr_events is the
	// larger real capacity of the ring.
	unsigned max_reqs;
	unsigned nr_events;
	unsigned long mmap_base;
	unsigned long mmap_size;
	struct page **ring_pages;
	long nr_pages;
	struct rcu_work free_rwork;
	struct ctx_rq_wait *rq_wait;

	atomic_t reqs_available __attribute__((aligned(64)));
	spinlock_t ctx_lock __attribute__((aligned(64))); // guards active_reqs
	struct list_head active_reqs;

	// Serialises readers moving the head, and keeps page migration away while the ring is being
	// built or read.
	struct mutex ring_lock __attribute__((aligned(64)));
	struct wait_queue_head wait;

	// The position of the next event to post, guarded by completion_lock. It is kept outside the
	// ring because the process can overwrite the ring's copy.
	unsigned tail __attribute__((aligned(64)));
	// Events posted whose slots have not yet been handed back to the free count. refill_reqcnt
	// compares it with what is still in the ring to learn how many were consumed.
	unsigned completed_events;
	spinlock_t completion_lock;

	struct page *internal_pages[AIO_PLAIN_PAGES];
	struct file *aio_ring_file;
	unsigned id;
};

// State of one poll request. The wake-up, the work item and cancellation may race for it; the
// flags and the removal of wait from its queue are decided under the wait queue's lock.
struct poll_iocb {
	struct file *file;
	struct wait_queue_head *head;
	__poll_t events;
	bool cancelled;
	bool work_scheduled;
	bool work_need_resched;
	struct wait_queue_entry wait;
	struct work_struct work;
};

// State of one sync request. It runs later in a worker thread, so it carries the submitter's
// credentials with it.
struct fsync_iocb {
	struct file *file;
	struct work_struct work;
	bool datasync;
	struct cred *creds;
};

// One request in flight. Every member of the union must begin with the file pointer:
// __io_submit_one stores it through ki_filp, the operations read it through their own member, and
// iocb_destroy drops it through ki_filp again.
struct aio_kiocb {
	union {
		struct file *ki_filp;
		struct kiocb rw;
		struct fsync_iocb fsync;
		struct poll_iocb poll;
	};
	struct kioctx *ki_ctx;
	kiocb_cancel_fn ki_cancel;
	// The event to post, filled in as the request proceeds. Its obj field holds the user address
	// of the control block, which io_cancel uses to find the request.
	struct io_event ki_res;
	struct list_head ki_list;
	refcount_t ki_refcnt;
	struct eventfd_ctx *ki_eventfd;
};

// Guards aio_nr, the sum of max_reqs over all live contexts in the system. ioctx_alloc refuses a
// context that would take the sum above aio_max_nr.
static DEFINE_SPINLOCK(aio_nr_lock);
static unsigned long aio_nr;
static unsigned long aio_max_nr = 0x10000;

static struct kmem_cache *kiocb_cachep;
static struct kmem_cache *kioctx_cachep;
static struct vfsmount *aio_mnt;

extern const struct file_operations aio_ring_fops;
extern const struct address_space_operations aio_ctx_aops;

/* ---- the ring file and its pages ---- */

static struct file *aio_private_file(struct kioctx *ctx, loff_t nr_pages)
{
	struct inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
	if (IS_ERR(inode))
		return (struct file *)ERR_CAST(inode);
	inode->i_mapping->a_ops = &aio_ctx_aops;
	// Migration finds the context from the mapping through this pointer, and put_aio_ring_file
	// clears it before the context goes away.
	inode->i_mapping->private_data = ctx;
	inode->i_size = PAGE_SIZE * nr_pages;
	struct file *file = alloc_file_pseudo(inode, aio_mnt, "[aio]", O_RDWR, &aio_ring_fops);
	if (IS_ERR(file))
		iput(inode);
	return file;
}

// Cuts the link between the ring file and the context. Calling it again does nothing, because
// aio_ring_file is null by then.
static void put_aio_ring_file(struct kioctx *ctx)
{
	struct file *aio_ring_file = ctx->aio_ring_file;
	if (!aio_ring_file)
		return;
	truncate_setsize(file_inode(aio_ring_file), 0);
	struct address_space *i_mapping = aio_ring_file->f_mapping;
	// aio_migratepage holds the same lock for its whole run, so once the pointer is cleared here
	// no migration is still using the context and a later one sees null and gives up.
	spin_lock(&i_mapping->private_lock);
	i_mapping->private_data = NULL;
	ctx->aio_ring_file = NULL;
	spin_unlock(&i_mapping->private_lock);
	fput(aio_ring_file);
}

static void aio_free_ring(struct kioctx *ctx)
{
	// The file goes first, so that no migration can replace a page under us.
	put_aio_ring_file(ctx);
	for (long i = 0; i < ctx->nr_pages; i++) {
		if (ctx->ring_pages[i]) {
			// Drops the reference that find_or_create_page gave to the array, which is separate
			// from the one the page cache held.
			put_page(ctx->ring_pages[i]);
			ctx->ring_pages[i] = NULL;
		}
	}
	// Small rings use the array inside the context, which must not be passed to kfree.
	if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages) {
		kfree(ctx->ring_pages);
		ctx->ring_pages = NULL;
	}
}

// Called when the process moves the ring mapping. The handle is the ring's address, so it changes
// with the move and the process must pass the new address from then on. A dead context, or a file
// not found in the table, refuses the move with -EINVAL.
static int aio_ring_mremap(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct mm_struct *mm = vma->vm_mm;
	int res = -EINVAL;
	// kill_ioctx sets dead under this lock, so the address cannot change any more once a kill has
	// begun and the unmapping there uses the right one.
	spin_lock(&mm->ioctx_lock);
	rcu_read_lock();
	auto *table = (struct kioctx_table *)rcu_dereference(mm->ioctx_table);
	for (unsigned i = 0; table && i < table->nr; i++) {
		struct kioctx *ctx = rcu_dereference(table->table[i]);
		if (ctx && ctx->aio_ring_file == file) {
			if (!atomic_read(&ctx->dead)) {
				ctx->user_id = ctx->mmap_base = vma->vm_start;
				res = 0;
			}
			break;
		}
	}
	rcu_read_unlock();
	spin_unlock(&mm->ioctx_lock);
	return res;
}

static const struct vm_operations_struct aio_ring_vm_ops = {
	.mremap = aio_ring_mremap,
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

static int aio_ring_mmap(struct file *, struct vm_area_struct *vma)
{
	// The ring has a fixed number of pages, so the mapping may be moved but not grown.
	vma->vm_flags |= VM_DONTEXPAND;
	vma->vm_ops = &aio_ring_vm_ops;
	return 0;
}

const struct file_operations aio_ring_fops = {
	.mmap = aio_ring_mmap,
};

// Replaces one ring page by another for page migration. It takes private_lock, then ring_lock,
// then completion_lock, which shuts out teardown, readers and completions in turn. Both the page
// cache and ring_pages must end up pointing to the new page, or the kernel and the process would
// use different memory.
static int aio_migratepage(struct address_space *mapping, struct page *new_, struct page *old, int mode)
{
	// Moving a ring page without its contents would lose events.
	if (mode == MIGRATE_SYNC_NO_COPY)
		return -EINVAL;
	int rc = 0;
	spin_lock(&mapping->private_lock);
	auto *ctx = (struct kioctx *)mapping->private_data;
	if (!ctx) {
		rc = -EINVAL;
		goto out;
	}
	// The ring is being set up or read: try again later.
	if (!mutex_trylock(&ctx->ring_lock)) {
		rc = -EAGAIN;
		goto out;
	}
	{
		pgoff_t idx = old->index;
		if (idx < (pgoff_t)ctx->nr_pages) {
			// The slot holds something else while the ring is half built or after another
			// migration, so the caller is told to retry.
			if (ctx->ring_pages[idx] != old)
				rc = -EAGAIN;
		} else {
			rc = -EINVAL;
		}
		if (rc != 0)
			goto out_unlock;
		// This reference belongs to ring_pages. It is taken before the move and given back if the
		// move fails; after a successful move the old page's counterpart is dropped instead. The
		// last argument below tells the move to expect that one extra reference on the old page.
		get_page(new_);
		rc = migrate_page_move_mapping(mapping, new_, old, 1);
		if (rc != 0) {
			put_page(new_);
			goto out_unlock;
		}
		unsigned long flags;
		// The copy and the switch of pointers happen with no event being written.
		spin_lock_irqsave(&ctx->completion_lock, flags);
		migrate_page_copy(new_, old);
		ctx->ring_pages[idx] = new_;
		spin_unlock_irqrestore(&ctx->completion_lock, flags);
		put_page(old);
	}
out_unlock:
	mutex_unlock(&ctx->ring_lock);
out:
	spin_unlock(&mapping->private_lock);
	return rc;
}

const struct address_space_operations aio_ctx_aops = {
	.set_page_dirty = __set_page_dirty_no_writeback,
	.migratepage = aio_migratepage,
};

static struct aio_ring *ring_page0(struct kioctx *ctx) { return (struct aio_ring *)page_address(ctx->ring_pages[0]); }

// Builds the ring: file, pages, mapping, then header. The asked size is rounded up to whole pages
// and nr_events takes in the spare room. For 200 events and 4096-byte pages, 32 + 32 * 202 = 6496
// bytes need 2 pages, which hold (8192 - 32) / 32 = 255 events.
static int aio_setup_ring(struct kioctx *ctx, unsigned int nr_events)
{
	// The two extra events are slack on top of the request. One slot must stay empty in any case,
	// since a full ring would have head equal to tail and look empty.
	unsigned long size = sizeof(struct aio_ring) + sizeof(struct io_event) * ((unsigned long)nr_events + 2);
	long nr_pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (nr_pages < 0)
		return -EINVAL;
	struct file *file = aio_private_file(ctx, nr_pages);
	if (IS_ERR(file)) {
		ctx->aio_ring_file = NULL;
		return -ENOMEM;
	}
	ctx->aio_ring_file = file;
	ctx->ring_pages = ctx->internal_pages;
	if (nr_pages > AIO_PLAIN_PAGES) {
		ctx->ring_pages = (struct page **)kcalloc((size_t)nr_pages, sizeof(struct page *), GFP_KERNEL);
		if (!ctx->ring_pages) {
			put_aio_ring_file(ctx);
			return -ENOMEM;
		}
	}
	for (long i = 0; i < nr_pages; i++) {
		struct page *page = find_or_create_page(file->f_mapping, (pgoff_t)i, GFP_HIGHUSER | __GFP_ZERO);
		if (!page)
			break;
		SetPageUptodate(page);
		unlock_page(page);
		ctx->ring_pages[i] = page;
	}
	// Set even when the loop above stopped early, so that aio_free_ring walks the whole array and
	// drops the pages that were obtained. Entries not reached are null, and it skips them.
	ctx->nr_pages = nr_pages;
	for (long i = 0; i < nr_pages; i++) {
		if (!ctx->ring_pages[i]) {
			aio_free_ring(ctx);
			return -ENOMEM;
		}
	}
	ctx->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
	unsigned long addr = vm_mmap(ctx->aio_ring_file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	if (IS_ERR_VALUE(addr)) {
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		// An interrupted mapping is reported as such, while every other failure is folded into
		// -ENOMEM.
		return addr == (unsigned long)-EINTR ? -EINTR : -ENOMEM;
	}
	ctx->user_id = ctx->mmap_base = addr;
	ctx->nr_events = (unsigned)((ctx->mmap_size - sizeof(struct aio_ring)) / sizeof(struct io_event));
	struct aio_ring *ring = ring_page0(ctx);
	ring->nr = ctx->nr_events;
	// Not a valid table index, so a lookup through this ring finds no context until
	// ioctx_add_table stores the real id.
	ring->id = ~0U;
	ring->head = ring->tail = 0;
	ring->magic = AIO_RING_MAGIC;
	ring->compat_features = AIO_RING_COMPAT_FEATURES;
	ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
	ring->header_length = sizeof(struct aio_ring);
	flush_dcache_page(ctx->ring_pages[0]);
	return 0;
}

// Finds the kernel address of the event at pos, which must be below nr_events. With 128 events a
// page, pos 126 is the last slot of page 0 and pos 127 becomes 128, the first slot of page 1.
static struct io_event *ring_event(struct kioctx *ctx, unsigned pos)
{
	pos += 1; // the header takes the first slot
	return (struct io_event *)page_address(ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE]) + pos % AIO_EVENTS_PER_PAGE;
}

/* ---- the context table of an address space ---- */

static int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm)
{
	spin_lock(&mm->ioctx_lock);
	auto *table = (struct kioctx_table *)rcu_dereference_raw(mm->ioctx_table);
	for (;;) {
		if (table) {
			for (unsigned i = 0; i < table->nr; i++) {
				if (!rcu_access_pointer(table->table[i])) {
					ctx->id = i;
					rcu_assign_pointer(table->table[i], ctx);
					spin_unlock(&mm->ioctx_lock);
					// The ring was set up before the context was findable: a plain store.
					ring_page0(ctx)->id = ctx->id;
					return 0;
				}
			}
		}
		unsigned new_nr = (table ? table->nr : 1) * 4;
		// The allocation may sleep, so the spinlock is dropped around it. Another thread may
		// install a table or free a slot meanwhile, which is why the table is read again and the
		// search starts over.
		spin_unlock(&mm->ioctx_lock);
		auto *fresh = (struct kioctx_table *)kzalloc(sizeof(*table) + sizeof(struct kioctx *) * new_nr, GFP_KERNEL);
		if (!fresh)
			return -ENOMEM;
		fresh->nr = new_nr;
		spin_lock(&mm->ioctx_lock);
		struct kioctx_table *old = (struct kioctx_table *)rcu_dereference_raw(mm->ioctx_table);
		if (!old) {
			rcu_assign_pointer(mm->ioctx_table, (void *)fresh);
		} else if (fresh->nr > old->nr) {
			memcpy(fresh->table, old->table, old->nr * sizeof(struct kioctx *));
			rcu_assign_pointer(mm->ioctx_table, (void *)fresh);
			// A lookup may still be walking the old table under RCU, so it cannot be freed at
			// once. The fresh table in the other branch was not published and can be.
			kfree_rcu(old, rcu);
		} else {
			kfree(fresh);
		}
		table = (struct kioctx_table *)rcu_dereference_raw(mm->ioctx_table);
	}
}

// Gives a context's share back to the system-wide count. If nr were larger than aio_nr the
// unsigned difference would wrap and come out larger than aio_nr; the test catches that and resets
// the count to zero.
static void aio_nr_sub(unsigned nr)
{
	spin_lock(&aio_nr_lock);
	if (WARN_ON(aio_nr - nr > aio_nr))
		aio_nr = 0;
	else
		aio_nr -= nr;
	spin_unlock(&aio_nr_lock);
}

/* ---- context life ---- */

static void free_ioctx(struct work_struct *work)
{
	struct kioctx *ctx = container_of(container_of(work, struct rcu_work, work), struct kioctx, free_rwork);
	aio_free_ring(ctx);
	free_percpu(ctx->cpu_slots);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
}

// Runs when the last request reference is dropped. The freeing is deferred because this may run
// where sleeping is not allowed, and because lookups under RCU may still read the context.
static void free_ioctx_reqs(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, reqs);
	// Whoever destroys the context hears when its last request is gone.
	if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
		complete(&ctx->rq_wait->comp);
	INIT_RCU_WORK(&ctx->free_rwork, free_ioctx);
	queue_rcu_work(system_wq, &ctx->free_rwork);
}

// Runs when the last user reference is dropped after a kill. No system call can submit or read any
// more, so what is left on active_reqs is cancelled and the context then waits for its requests to
// drain.
static void free_ioctx_users(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, users);
	spin_lock_irq(&ctx->ctx_lock);
	while (!list_empty(&ctx->active_reqs)) {
		struct aio_kiocb *req = list_first_entry(&ctx->active_reqs, struct aio_kiocb, ki_list);
		// Called with ctx_lock held and interrupts off, so a cancel function must not sleep or
		// take ctx_lock. It starts the cancellation; the request finishes by its usual completion.
		req->ki_cancel(&req->rw);
		list_del_init(&req->ki_list);
	}
	spin_unlock_irq(&ctx->ctx_lock);
	// The kill drops the initial reference and the put drops the one ioctx_alloc took. With both
	// gone, the last request to finish triggers free_ioctx_reqs, or the put does so itself if
	// there are none.
	percpu_ref_kill(&ctx->reqs);
	percpu_ref_put(&ctx->reqs);
}

// Creates a context and enters it in the current process's table. For 100 events on 4 possible
// CPUs, max(100, 16) * 2 asks for 200 slots, the ring rounds that up to 255, 254 become available
// and the batch is 254 / 16 = 15. On success the caller holds an extra users reference and must
// drop it.
static struct kioctx *ioctx_alloc(unsigned nr_events)
{
	struct mm_struct *mm = current->mm;
	unsigned int max_reqs = nr_events;
	// Twice the asked size: slots sit in per-CPU batches, so not all are free at any time.
	unsigned long nr = (unsigned long)max(nr_events, num_possible_cpus() * 4) * 2;
	// Bounds the ring at 0x10000000 bytes of events, which is 8388608 slots. An nr_events above
	// 4194304 is therefore -EINVAL, while one above aio_max_nr gives -EAGAIN.
	if (nr > 0x10000000 / sizeof(struct io_event))
		return (struct kioctx *)ERR_PTR(-EINVAL);
	if (!nr || nr_events > aio_max_nr)
		return (struct kioctx *)ERR_PTR(-EAGAIN);
	// The zeroed memory matters to the error path, which releases members that may not have been
	// set up yet.
	auto *ctx = (struct kioctx *)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
	if (!ctx)
		return (struct kioctx *)ERR_PTR(-ENOMEM);
	ctx->max_reqs = max_reqs;
	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->completion_lock);
	mutex_init(&ctx->ring_lock);
	// Held for the whole setup: migration must not see a half-built ring.
	mutex_lock(&ctx->ring_lock);
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);
	int err = -ENOMEM;
	if (percpu_ref_init(&ctx->users, free_ioctx_users, 0, GFP_KERNEL))
		goto err;
	if (percpu_ref_init(&ctx->reqs, free_ioctx_reqs, 0, GFP_KERNEL))
		goto err;
	ctx->cpu_slots = alloc_percpu(unsigned);
	if (!ctx->cpu_slots)
		goto err;
	err = aio_setup_ring(ctx, (unsigned)nr);
	if (err < 0)
		goto err;
	// One less than the capacity, so the ring cannot fill up completely and make head equal to
	// tail.
	atomic_set(&ctx->reqs_available, (int)ctx->nr_events - 1);
	// The shared count is divided into about four batches per possible CPU. The floor of 1 is
	// needed because a batch of 0 would make the loop in put_reqs_available endless.
	ctx->req_batch = (ctx->nr_events - 1) / (num_possible_cpus() * 4);
	if (ctx->req_batch < 1)
		ctx->req_batch = 1;
	spin_lock(&aio_nr_lock);
	// The second test catches the sum wrapping around, which the first would miss when aio_max_nr
	// is close to the largest unsigned long.
	if (aio_nr + ctx->max_reqs > aio_max_nr || aio_nr + ctx->max_reqs < aio_nr) {
		spin_unlock(&aio_nr_lock);
		err = -EAGAIN;
		goto err_ctx;
	}
	aio_nr += ctx->max_reqs;
	spin_unlock(&aio_nr_lock);
	// Both references are taken before the context enters the table, because from then on another
	// thread can look it up and kill it.
	percpu_ref_get(&ctx->users); // io_setup drops it
	percpu_ref_get(&ctx->reqs);  // free_ioctx_users drops it
	err = ioctx_add_table(ctx, mm);
	if (err)
		goto err_cleanup;
	mutex_unlock(&ctx->ring_lock);
	return ctx;

err_cleanup:
	aio_nr_sub(ctx->max_reqs);
err_ctx:
	atomic_set(&ctx->dead, 1);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	aio_free_ring(ctx);
err:
	mutex_unlock(&ctx->ring_lock);
	free_percpu(ctx->cpu_slots);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
	return (struct kioctx *)ERR_PTR(err);
}

// Starts the teardown of a context and returns without waiting. The exchange of dead lets one
// caller through; a second gets -EINVAL, and its wait is not attached, so it must not wait on it.
static int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct ctx_rq_wait *wait)
{
	spin_lock(&mm->ioctx_lock);
	if (atomic_xchg(&ctx->dead, 1)) {
		spin_unlock(&mm->ioctx_lock);
		return -EINVAL;
	}
	auto *table = (struct kioctx_table *)rcu_dereference_raw(mm->ioctx_table);
	WARN_ON(ctx != rcu_access_pointer(table->table[ctx->id]));
	// No new lookup can find the context after this, though one already under way may still hold
	// the pointer; tryget_live on users settles that race.
	RCU_INIT_POINTER(table->table[ctx->id], (struct kioctx *)NULL);
	spin_unlock(&mm->ioctx_lock);
	// Readers waiting in getevents now see the context dead.
	wake_up_all(&ctx->wait);
	aio_nr_sub(ctx->max_reqs);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	// Must be stored before the kill, because dropping the last references can run free_ioctx_reqs
	// at once and that reads rq_wait.
	ctx->rq_wait = wait;
	percpu_ref_kill(&ctx->users);
	return 0;
}

// Kills all contexts of a dying address space and waits for their requests. The count starts at
// the table size and empty slots are taken off at the end. With 4 slots and 1 context, 4 - 3
// leaves 1, which that context's last request drops.
void exit_aio(struct mm_struct *mm)
{
	auto *table = (struct kioctx_table *)rcu_dereference_raw(mm->ioctx_table);
	if (!table)
		return;
	struct ctx_rq_wait wait;
	atomic_set(&wait.count, (int)table->nr);
	init_completion(&wait.comp);
	int skipped = 0;
	for (unsigned i = 0; i < table->nr; ++i) {
		struct kioctx *ctx = rcu_dereference_protected(table->table[i], true);
		if (!ctx) {
			skipped++;
			continue;
		}
		// The address space is going: nothing to unmap.
		ctx->mmap_size = 0;
		kill_ioctx(mm, ctx, &wait);
	}
	// Subtracting the empty slots after the loop keeps the count above zero until all contexts
	// have been killed, so an early finisher cannot complete the wait too soon. If this reaches
	// zero, everything is done and there is nothing to wait for.
	if (!atomic_sub_and_test(skipped, &wait.count))
		wait_for_completion(&wait.comp);
	RCU_INIT_POINTER(mm->ioctx_table, (void *)NULL);
	kfree(table);
}

// Turns a handle into a context with a users reference, or null. The id is read from the ring
// header in user memory and so can hold anything; the context counts as found when its own user_id
// equals the handle.
static struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
	// The handle is the process's word: 0 or any other address it passes is read as an
	// address (its fault means no context), never reached through a ring pointer.
	auto __user *idp = (unsigned __user *)(ctx_id + __builtin_offsetof(struct aio_ring, id));
	struct mm_struct *mm = current->mm;
	unsigned id;
	// Done before the RCU section, since reading user memory may fault and sleep.
	if (get_user(id, idp))
		return NULL;
	struct kioctx *ret = NULL;
	rcu_read_lock();
	auto *table = (struct kioctx_table *)rcu_dereference(mm->ioctx_table);
	if (!table || id >= table->nr)
		goto out;
	{
		struct kioctx *ctx = rcu_dereference(table->table[id]);
		// A context being killed can still be seen here. tryget_live fails once users has been
		// killed, so no new user joins after that.
		if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
			ret = ctx;
	}
out:
	rcu_read_unlock();
	return ret;
}

/* ---- ring slots ---- */

static void put_reqs_available(struct kioctx *ctx, unsigned nr)
{
	unsigned long flags;
	// Completions may return slots from interrupt context on the same CPU, and the cached count is
	// changed without atomics.
	local_irq_save(flags);
	unsigned *cpu_slots = this_cpu_ptr(ctx->cpu_slots);
	*cpu_slots += nr;
	while (*cpu_slots >= ctx->req_batch * 2) {
		*cpu_slots -= ctx->req_batch;
		atomic_add((int)ctx->req_batch, &ctx->reqs_available);
	}
	local_irq_restore(flags);
}

// Takes one slot from this CPU's cache, fetching a batch first if the cache is empty. It can fail
// with slots still free: with 10 left in the shared count and a batch of 15 nothing is taken.
static bool __get_reqs_available(struct kioctx *ctx)
{
	bool ret = false;
	unsigned long flags;
	local_irq_save(flags);
	unsigned *cpu_slots = this_cpu_ptr(ctx->cpu_slots);
	if (!*cpu_slots) {
		int old, avail = atomic_read(&ctx->reqs_available);
		do {
			if (avail < (int)ctx->req_batch)
				goto out;
			old = avail;
			// The exchange returns the value it found. If that is not the one expected, another
			// CPU got in first and the loop tries again with the new value.
			avail = atomic_cmpxchg(&ctx->reqs_available, avail, avail - (int)ctx->req_batch);
		} while (avail != old);
		*cpu_slots += ctx->req_batch;
	}
	ret = true;
	(*cpu_slots)--;
out:
	local_irq_restore(flags);
	return ret;
}

// Slots of events the process has consumed since they were posted go back to the pool.
static void refill_reqcnt(struct kioctx *ctx, unsigned tail, unsigned head)
{
	// The process may have written any value into head, and the remainder brings it back into the
	// ring.
	head %= ctx->nr_events;
	unsigned events_in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
	unsigned completed = ctx->completed_events;
	if (events_in_ring < completed)
		completed -= events_in_ring;
	else
		completed = 0;
	if (!completed)
		return;
	ctx->completed_events -= completed;
	put_reqs_available(ctx, completed);
}

// Finds slots the process freed by moving head in the mapped ring itself. The kernel is not told
// of that, so it is checked when a submission runs short.
static void user_refill_reqs_available(struct kioctx *ctx)
{
	spin_lock_irq(&ctx->completion_lock);
	if (ctx->completed_events) {
		unsigned head = READ_ONCE(ring_page0(ctx)->head);
		refill_reqcnt(ctx, ctx->tail, head);
	}
	spin_unlock_irq(&ctx->completion_lock);
}

static bool get_reqs_available(struct kioctx *ctx)
{
	if (__get_reqs_available(ctx))
		return true;
	user_refill_reqs_available(ctx);
	return __get_reqs_available(ctx);
}

/* ---- completion ---- */

static void aio_complete(struct aio_kiocb *iocb)
{
	struct kioctx *ctx = iocb->ki_ctx;
	unsigned long flags;
	// Completions can arrive on several CPUs and from interrupts. The lock gives each its own
	// position, and aio_migratepage takes it so that no event is written to a page being copied.
	spin_lock_irqsave(&ctx->completion_lock, flags);
	unsigned tail = ctx->tail;
	*ring_event(ctx, tail) = iocb->ki_res;
	flush_dcache_page(ctx->ring_pages[(tail + 1) / AIO_EVENTS_PER_PAGE]);
	// The event is complete before the process can see the tail move past it.
	smp_wmb();
	if (++tail >= ctx->nr_events)
		tail = 0;
	ctx->tail = tail;
	struct aio_ring *ring = ring_page0(ctx);
	unsigned head = ring->head;
	ring->tail = tail;
	flush_dcache_page(ctx->ring_pages[0]);
	ctx->completed_events++;
	// With a single outstanding completion it is the event just posted, so the refill is not worth
	// trying.
	if (ctx->completed_events > 1)
		refill_reqcnt(ctx, tail, head);
	spin_unlock_irqrestore(&ctx->completion_lock, flags);
	if (iocb->ki_eventfd)
		eventfd_signal(iocb->ki_eventfd, 1);
	// Pairs with the waiter's check in read_events.
	smp_mb();
	if (waitqueue_active(&ctx->wait))
		wake_up(&ctx->wait);
}

// Releases what a request holds, without posting an event. The context reference is dropped before
// the request's own memory, which comes from a cache that does not depend on the context.
static void iocb_destroy(struct aio_kiocb *iocb)
{
	if (iocb->ki_eventfd)
		eventfd_ctx_put(iocb->ki_eventfd);
	if (iocb->ki_filp)
		fput(iocb->ki_filp);
	percpu_ref_put(&iocb->ki_ctx->reqs);
	kmem_cache_free(kiocb_cachep, iocb);
}

// Submission and completion each hold one reference, and whichever is last posts the event. A
// transfer that finishes within the submission therefore cannot free the request while the
// submission still uses it.
static void iocb_put(struct aio_kiocb *iocb)
{
	if (refcount_dec_and_test(&iocb->ki_refcnt)) {
		aio_complete(iocb);
		iocb_destroy(iocb);
	}
}

// Lets the code that carries out a request make it cancellable. The kiocb must be the one inside
// an aio_kiocb, as the outer request is computed from its address, and it may be registered once.
void kiocb_set_cancel_fn(struct kiocb *iocb, kiocb_cancel_fn cancel)
{
	struct aio_kiocb *req = container_of(iocb, struct aio_kiocb, rw);
	struct kioctx *ctx = req->ki_ctx;
	unsigned long flags;
	if (WARN_ON_ONCE(!list_empty(&req->ki_list)))
		return;
	spin_lock_irqsave(&ctx->ctx_lock, flags);
	list_add_tail(&req->ki_list, &ctx->active_reqs);
	req->ki_cancel = cancel;
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

/* ---- reads and writes ---- */

static void aio_complete_rw(struct kiocb *kiocb, long res, long res2)
{
	struct aio_kiocb *iocb = container_of(kiocb, struct aio_kiocb, rw);
	// The list is empty if the request was not made cancellable or if a cancellation has already
	// removed it, and then the lock is not needed.
	if (!list_empty_careful(&iocb->ki_list)) {
		unsigned long flags;
		spin_lock_irqsave(&iocb->ki_ctx->ctx_lock, flags);
		list_del(&iocb->ki_list);
		spin_unlock_irqrestore(&iocb->ki_ctx->ctx_lock, flags);
	}
	// aio_write sets this flag right after taking freeze protection on a regular file, so the same
	// condition decides here whether to release it.
	if (kiocb->ki_flags & IOCB_WRITE) {
		struct inode *inode = file_inode(kiocb->ki_filp);
		if (S_ISREG(inode->i_mode))
			sb_end_write(inode->i_sb);
	}
	iocb->ki_res.res = res;
	iocb->ki_res.res2 = res2;
	iocb_put(iocb);
}

// Fills in the kiocb from the file's open flags and the control block. The per-request flags are
// applied last, on top of those from the file.
static int aio_prep_rw(struct kiocb *req, const struct iocb *iocb)
{
	struct file *file = req->ki_filp;
	req->ki_complete = aio_complete_rw;
	req->private_ = NULL;
	req->ki_pos = iocb->aio_offset;
	int flags = 0;
	if (file->f_flags & O_APPEND)
		flags |= IOCB_APPEND;
	if (file->f_flags & O_DIRECT)
		flags |= IOCB_DIRECT;
	if ((file->f_flags & O_DSYNC) || IS_SYNC(file->f_mapping->host))
		flags |= IOCB_DSYNC;
	if (file->f_flags & __O_SYNC)
		flags |= IOCB_SYNC;
	req->ki_flags = flags;
	if (iocb->aio_flags & IOCB_FLAG_RESFD)
		req->ki_flags |= IOCB_EVENTFD;
	req->ki_hint = 0;
	if (iocb->aio_flags & IOCB_FLAG_IOPRIO) {
		// Only the classes a user may ask for without privilege are taken as they are.
		int cls = ((u16)iocb->aio_reqprio) >> 13;
		if (cls == 1 && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (cls > 3)
			return -EINVAL;
		req->ki_ioprio = (u16)iocb->aio_reqprio;
	} else {
		req->ki_ioprio = 0;
	}
	int ret = kiocb_set_rw_flags(req, (int)iocb->aio_rw_flags);
	if (unlikely(ret))
		return ret;
	// Completions are not polled here.
	req->ki_flags &= ~IOCB_HIPRI;
	return 0;
}

// Describes the user's buffer as an iov_iter. On entry *iovec is the caller's inline array;
// afterwards it is something the caller can pass to kfree. A single range needs no array, so it is
// set to null here.
static ssize_t aio_setup_rw(int rw, const struct iocb *iocb, struct iovec **iovec, bool vectored, bool compat,
			    struct iov_iter *iter)
{
	void __user *buf = (void __user *)(uintptr_t)iocb->aio_buf;
	size_t len = iocb->aio_nbytes;
	if (!vectored) {
		ssize_t ret = import_single_range(rw, buf, len, *iovec, iter);
		*iovec = NULL;
		return ret;
	}
	if (compat)
		return compat_import_iovec(rw, (const struct compat_iovec __user *)buf, (unsigned)len, UIO_FASTIOV,
					   iovec, iter);
	return import_iovec(rw, (const struct iovec __user *)buf, (unsigned)len, UIO_FASTIOV, iovec, iter);
}

// Finishes a transfer that ended within the call. -EIOCBQUEUED means the completion callback will
// run later, so calling it here as well would complete the request twice.
static void aio_rw_done(struct kiocb *req, ssize_t ret)
{
	switch (ret) {
	case -EIOCBQUEUED:
		break;
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
	case -ERESTARTNOHAND:
	case -ERESTART_RESTARTBLOCK:
		// The request cannot be restarted: tell the process it was interrupted.
		ret = -EINTR;
		[[fallthrough]];
	default:
		req->ki_complete(req, ret, 0);
	}
}

// The checks and the buffer import that a read and a write share. On success the caller
// runs the transfer and frees *iovec (which the import set to an allocation or null).
static int aio_rw_begin(struct kiocb *req, const struct iocb *iocb, int rw, bool vectored, bool compat,
			struct iovec **iovec, struct iov_iter *iter)
{
	int ret = aio_prep_rw(req, iocb);
	if (ret)
		return ret;
	struct file *file = req->ki_filp;
	if (unlikely(!(file->f_mode & (rw == READ ? FMODE_READ : FMODE_WRITE))))
		return -EBADF;
	if (unlikely(!(rw == READ ? file->f_op->read_iter : file->f_op->write_iter)))
		return -EINVAL;
	ssize_t sret = aio_setup_rw(rw, iocb, iovec, vectored, compat, iter);
	if (sret < 0)
		return (int)sret;
	ret = rw_verify_area(rw, file, &req->ki_pos, iov_iter_count(iter));
	if (ret)
		kfree(*iovec);
	return ret;
}

// Once the transfer has been started this returns 0 even if the read failed, because the failure
// is reported in the event. A nonzero return means that nothing was started and no event will
// come.
static int aio_read(struct kiocb *req, const struct iocb *iocb, bool vectored, bool compat)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	int ret = aio_rw_begin(req, iocb, READ, vectored, compat, &iovec, &iter);
	if (ret)
		return ret;
	aio_rw_done(req, req->ki_filp->f_op->read_iter(req, &iter));
	// The request may be complete by now, but the array is a local pointer and the kernel no
	// longer needs it, since the transfer works from the iterator.
	kfree(iovec);
	return 0;
}

static int aio_write(struct kiocb *req, const struct iocb *iocb, bool vectored, bool compat)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	int ret = aio_rw_begin(req, iocb, WRITE, vectored, compat, &iovec, &iter);
	if (ret)
		return ret;
	struct file *file = req->ki_filp;
	// Freeze protection is held until the completion, which may come much later.
	if (S_ISREG(file_inode(file)->i_mode))
		sb_start_write(file_inode(file)->i_sb);
	// Set after aio_rw_begin, which assigns ki_flags afresh, and before the transfer, whose
	// completion relies on it.
	req->ki_flags |= IOCB_WRITE;
	aio_rw_done(req, file->f_op->write_iter(req, &iter));
	kfree(iovec);
	return 0;
}

/* ---- sync ---- */

static void aio_fsync_work(struct work_struct *work)
{
	struct aio_kiocb *iocb = container_of(work, struct aio_kiocb, fsync.work);
	const struct cred *old_cred = override_creds(iocb->fsync.creds);
	iocb->ki_res.res = vfs_fsync(iocb->fsync.file, iocb->fsync.datasync);
	revert_creds(old_cred);
	put_cred(iocb->fsync.creds);
	iocb_put(iocb);
}

// Queues a sync of the whole file. The fields that have no meaning for it must be zero, otherwise
// the request is refused.
static int aio_fsync(struct fsync_iocb *req, const struct iocb *iocb, bool datasync)
{
	if (unlikely(iocb->aio_buf || iocb->aio_offset || iocb->aio_nbytes || iocb->aio_rw_flags))
		return -EINVAL;
	if (unlikely(!req->file->f_op->fsync))
		return -EINVAL;
	req->creds = prepare_creds();
	if (!req->creds)
		return -ENOMEM;
	req->datasync = datasync;
	INIT_WORK(&req->work, aio_fsync_work);
	schedule_work(&req->work);
	return 0;
}

/* ---- poll ---- */

#define AIO_POLL_EVENTS_MASK 0x27e7u
// Limits what is reported in the event. It lets through the bits 0x18 that the request mask
// filters out.
#define AIO_POLL_RESULT_MASK 0x27ffu

static void aio_poll_complete_work(struct work_struct *work)
{
	struct poll_iocb *req = container_of(work, struct poll_iocb, work);
	struct aio_kiocb *iocb = container_of(req, struct aio_kiocb, poll);
	struct poll_table_struct pt = {};
	pt._key = req->events;
	struct kioctx *ctx = iocb->ki_ctx;
	__poll_t mask = 0;
	// The empty poll table has no queue callback, so this asks for the current state without
	// joining a wait queue a second time.
	if (!READ_ONCE(req->cancelled))
		mask = vfs_poll(req->file, &pt) & req->events;
	// Cancellers call aio_poll_cancel and unlink the request under this lock, so taking it here
	// makes the work wait until they have finished with the request. The wait queue's lock always
	// nests inside it.
	spin_lock_irq(&ctx->ctx_lock);
	struct wait_queue_head *head = smp_load_acquire(&req->head);
	if (head) {
		spin_lock(&head->lock);
		if (!mask && !READ_ONCE(req->cancelled)) {
			// Woken without an event ready: wait for the next wake-up, or run again if
			// one came meanwhile.
			if (req->work_need_resched) {
				schedule_work(&req->work);
				req->work_need_resched = false;
			} else {
				req->work_scheduled = false;
			}
			spin_unlock(&head->lock);
			spin_unlock_irq(&ctx->ctx_lock);
			return;
		}
		list_del_init(&req->wait.entry);
		spin_unlock(&head->lock);
	}
	list_del_init(&iocb->ki_list);
	iocb->ki_res.res = mask & AIO_POLL_RESULT_MASK;
	spin_unlock_irq(&ctx->ctx_lock);
	iocb_put(iocb);
}

// Called with ctx_lock held. It marks the request and leaves the completion to the work item. If
// the work is already running it tests cancelled again under the queue's lock, so a mark made
// after its first test is still seen.
static int aio_poll_cancel(struct kiocb *iocb)
{
	struct aio_kiocb *aiocb = container_of(iocb, struct aio_kiocb, rw);
	struct poll_iocb *req = &aiocb->poll;
	struct wait_queue_head *head = smp_load_acquire(&req->head);
	if (head) {
		spin_lock(&head->lock);
		WRITE_ONCE(req->cancelled, true);
		if (!req->work_scheduled) {
			schedule_work(&aiocb->poll.work);
			req->work_scheduled = true;
		}
		spin_unlock(&head->lock);
	}
	return 0;
}

// Called by the wait queue with its lock held. When the event is known and ctx_lock is free, the
// request is finished on the spot; otherwise the work item polls again and finishes it. A zero key
// means the waker did not say what happened, which also goes to the work.
static int aio_poll_wake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	struct poll_iocb *req = container_of(wait, struct poll_iocb, wait);
	struct aio_kiocb *iocb = container_of(req, struct aio_kiocb, poll);
	__poll_t mask = (__poll_t)(uintptr_t)key;
	// A wake-up for events nobody asked for.
	if (mask && !(mask & req->events))
		return 0;
	unsigned long flags;
	// The wait queue's lock is held: list_lock, which comes before it, may only be tried.
	if (mask && !req->work_scheduled && spin_trylock_irqsave(&iocb->ki_ctx->ctx_lock, flags)) {
		struct kioctx *ctx = iocb->ki_ctx;
		list_del_init(&req->wait.entry);
		list_del(&iocb->ki_list);
		iocb->ki_res.res = mask & AIO_POLL_RESULT_MASK;
		if (iocb->ki_eventfd && eventfd_signal_count()) {
			// Signalling from inside another counter's wake-up would be refused.
			iocb = NULL;
			INIT_WORK(&req->work, aio_poll_complete_work);
			schedule_work(&req->work);
		}
		spin_unlock_irqrestore(&ctx->ctx_lock, flags);
		if (iocb)
			iocb_put(iocb);
	} else {
		if (req->work_scheduled) {
			// The work may already have polled and found nothing. The mark makes it run again, so
			// that this wake-up is not lost.
			req->work_need_resched = true;
		} else {
			schedule_work(&req->work);
			req->work_scheduled = true;
		}
		if (mask & POLLFREE) {
			// The queue is going away: the work must not touch it again.
			WRITE_ONCE(req->cancelled, true);
			list_del_init(&req->wait.entry);
			// Stored last, with release ordering, so that whoever reads a null head also sees the
			// cancelled mark and the entry off the queue.
			smp_store_release(&req->head, (struct wait_queue_head *)NULL);
		}
	}
	return 1;
}

// Wraps the poll table handed to vfs_poll so that aio_poll_queue_proc can find the request and
// report back whether and how it was queued.
struct aio_poll_table {
	struct poll_table_struct pt;
	struct aio_kiocb *iocb;
	bool queued;
	int error;
};

// The callback a file's poll method reaches for each wait queue it uses. The request has room for
// one entry, so a second queue turns the submission into an error.
static void aio_poll_queue_proc(struct file *, struct wait_queue_head *head, struct poll_table_struct *p)
{
	struct aio_poll_table *pt = container_of(p, struct aio_poll_table, pt);
	// One wait queue per request.
	if (unlikely(pt->queued)) {
		pt->error = -EINVAL;
		return;
	}
	pt->queued = true;
	pt->error = 0;
	pt->iocb->poll.head = head;
	add_wait_queue(head, &pt->iocb->poll.wait);
}

static int aio_poll(struct aio_kiocb *aiocb, const struct iocb *iocb)
{
	struct kioctx *ctx = aiocb->ki_ctx;
	struct poll_iocb *req = &aiocb->poll;
	// The event mask travels in the buffer field and must fit in 16 bits: 0x10001 is refused, not
	// cut down to 1.
	if ((u16)iocb->aio_buf != iocb->aio_buf)
		return -EINVAL;
	if (iocb->aio_offset || iocb->aio_nbytes || iocb->aio_rw_flags)
		return -EINVAL;
	INIT_WORK(&req->work, aio_poll_complete_work);
	req->events = ((__poll_t)iocb->aio_buf & AIO_POLL_EVENTS_MASK) | EPOLLERR | EPOLLHUP;
	req->head = NULL;
	req->cancelled = false;
	req->work_scheduled = false;
	req->work_need_resched = false;
	struct aio_poll_table apt;
	apt.pt._qproc = aio_poll_queue_proc;
	apt.pt._key = req->events;
	apt.iocb = aiocb;
	apt.queued = false;
	apt.error = -EINVAL; // no wait queue: only an event ready now completes it
	// Makes the entry an empty list, so that testing or removing it is valid even if it was not
	// put on a queue.
	INIT_LIST_HEAD(&req->wait.entry);
	init_waitqueue_func_entry(&req->wait, aio_poll_wake);
	// The request may be queued during this call, and from that moment a wake-up can run on
	// another CPU before the call returns.
	__poll_t mask = vfs_poll(req->file, &apt.pt) & req->events;
	spin_lock_irq(&ctx->ctx_lock);
	if (likely(apt.queued)) {
		// A queue going away cleared the head; the entry is off it then.
		struct wait_queue_head *head = smp_load_acquire(&req->head);
		if (head)
			spin_lock(&head->lock);
		bool on_queue = head && !list_empty(&req->wait.entry);
		if (!on_queue || req->work_scheduled) {
			// Woken already: the wake-up or its work finishes the request.
			if (apt.error)
				req->cancelled = true;
			apt.error = 0;
			mask = 0;
		}
		if (mask || apt.error) {
			list_del_init(&req->wait.entry);
		} else if (req->cancelled) {
			// Left for the wake-up's work.
		} else {
			list_add_tail(&aiocb->ki_list, &ctx->active_reqs);
			aiocb->ki_cancel = aio_poll_cancel;
		}
		if (head)
			spin_unlock(&head->lock);
	}
	if (mask) {
		// Ready at once: the event is posted from within the submission.
		aiocb->ki_res.res = mask & AIO_POLL_RESULT_MASK;
		spin_unlock_irq(&ctx->ctx_lock);
		iocb_put(aiocb);
		return apt.error;
	}
	spin_unlock_irq(&ctx->ctx_lock);
	return apt.error;
}

/* ---- submission ---- */

static int __io_submit_one(struct kioctx *ctx, const struct iocb *iocb, struct iocb __user *user_iocb,
			   struct aio_kiocb *req, bool compat)
{
	req->ki_filp = fget(iocb->aio_fildes);
	if (unlikely(!req->ki_filp))
		return -EBADF;
	if (iocb->aio_flags & IOCB_FLAG_RESFD) {
		struct eventfd_ctx *eventfd = eventfd_ctx_fdget((int)iocb->aio_resfd);
		if (IS_ERR(eventfd))
			return (int)PTR_ERR(eventfd);
		req->ki_eventfd = eventfd;
	}
	// io_cancel insists on finding 0 in this field. The write also shows, before anything is
	// started, that the control block is writable.
	if (unlikely(put_user(0U, &user_iocb->aio_key)))
		return -EFAULT;
	req->ki_res.obj = (u64)(unsigned long)user_iocb;
	req->ki_res.data = iocb->aio_data;
	req->ki_res.res = 0;
	req->ki_res.res2 = 0;
	switch (iocb->aio_lio_opcode) {
	case IOCB_CMD_PREAD:
		return aio_read(&req->rw, iocb, false, compat);
	case IOCB_CMD_PWRITE:
		return aio_write(&req->rw, iocb, false, compat);
	case IOCB_CMD_PREADV:
		return aio_read(&req->rw, iocb, true, compat);
	case IOCB_CMD_PWRITEV:
		return aio_write(&req->rw, iocb, true, compat);
	case IOCB_CMD_FSYNC:
		return aio_fsync(&req->fsync, iocb, false);
	case IOCB_CMD_FDSYNC:
		return aio_fsync(&req->fsync, iocb, true);
	case IOCB_CMD_POLL:
		return aio_poll(req, iocb);
	default:
		return -EINVAL;
	}
}

static int io_submit_one(struct kioctx *ctx, struct iocb __user *user_iocb, bool compat)
{
	struct iocb iocb;
	if (unlikely(copy_from_user(&iocb, user_iocb, sizeof(iocb))))
		return -EFAULT;
	if (unlikely(iocb.aio_reserved2))
		return -EINVAL;
	if (unlikely((s64)iocb.aio_nbytes < 0))
		return -EINVAL;
	// The slot is reserved before anything else, so that a finished request is sure of a place in
	// the ring. With none left the caller gets -EAGAIN and can retry after collecting events.
	if (!get_reqs_available(ctx))
		return -EAGAIN;
	auto *req = (struct aio_kiocb *)kmem_cache_alloc(kiocb_cachep, GFP_KERNEL);
	if (unlikely(!req)) {
		put_reqs_available(ctx, 1);
		return -EAGAIN;
	}
	// Clearing the whole request leaves the file and eventfd pointers null, which is how
	// iocb_destroy knows what there is to drop.
	memset(req, 0, sizeof(*req));
	percpu_ref_get(&ctx->reqs);
	req->ki_ctx = ctx;
	INIT_LIST_HEAD(&req->ki_list);
	// One reference for the submission, one for the completion.
	refcount_set(&req->ki_refcnt, 2);
	req->ki_eventfd = NULL;
	int err = __io_submit_one(ctx, &iocb, user_iocb, req, compat);
	// Drops the submission's reference. If the operation has already finished this posts the
	// event; after an error the completion's reference is still there, so nothing is posted.
	iocb_put(req);
	if (unlikely(err)) {
		// Refused before it started: no event, and its slot goes back.
		iocb_destroy(req);
		put_reqs_available(ctx, 1);
	}
	return err;
}

SYSCALL_DEFINE2(io_setup, unsigned, nr_events, aio_context_t __user *, ctxp)
{
	unsigned long ctx;
	long ret = get_user(ctx, ctxp);
	if (unlikely(ret))
		return ret;
	// The handle must be zero on entry, which guards against overwriting one that is still in use.
	if (unlikely(ctx || nr_events == 0))
		return -EINVAL;
	struct kioctx *ioctx = ioctx_alloc(nr_events);
	ret = PTR_ERR(ioctx);
	if (!IS_ERR(ioctx)) {
		ret = put_user(ioctx->user_id, ctxp);
		// The process did not receive the handle and could not destroy the context itself, so it
		// is killed here.
		if (ret)
			kill_ioctx(current->mm, ioctx, NULL);
		percpu_ref_put(&ioctx->users);
	}
	return ret;
}

// The 32-bit form differs in the width of the handle it reads and writes.
COMPAT_SYSCALL_DEFINE2(io_setup, unsigned, nr_events, u32 __user *, ctx32p)
{
	u32 ctx;
	long ret = get_user(ctx, ctx32p);
	if (unlikely(ret))
		return ret;
	if (unlikely(ctx || nr_events == 0))
		return -EINVAL;
	struct kioctx *ioctx = ioctx_alloc(nr_events);
	ret = PTR_ERR(ioctx);
	if (!IS_ERR(ioctx)) {
		ret = put_user((u32)ioctx->user_id, ctx32p);
		if (ret)
			kill_ioctx(current->mm, ioctx, NULL);
		percpu_ref_put(&ioctx->users);
	}
	return ret;
}

SYSCALL_DEFINE1(io_destroy, aio_context_t, ctx)
{
	struct kioctx *ioctx = lookup_ioctx(ctx);
	if (likely(ioctx)) {
		struct ctx_rq_wait wait;
		init_completion(&wait.comp);
		atomic_set(&wait.count, 1);
		int ret = kill_ioctx(current->mm, ioctx, &wait);
		// The reference from the lookup has to go before the wait. While it is held users cannot
		// reach zero, the requests are not cancelled, and the wait might not end.
		percpu_ref_put(&ioctx->users);
		// Every request of the context has finished when this returns.
		if (!ret)
			wait_for_completion(&wait.comp);
		return ret;
	}
	return -EINVAL;
}

// Submits the control blocks in order and stops at the first failure. The result is the number
// submitted, or the error if the first one failed. If the fourth of five fails the result is 3,
// and the process meets the error when it submits the fourth again.
static long do_io_submit(aio_context_t ctx_id, long nr, void __user *iocbpp, bool compat)
{
	if (unlikely(nr < 0))
		return -EINVAL;
	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx))
		return -EINVAL;
	// More requests than the ring has slots could not all be in flight, so a larger count is cut
	// down without an error.
	if (nr > ctx->nr_events)
		nr = ctx->nr_events;
	long ret = 0, i;
	for (i = 0; i < nr; i++) {
		struct iocb __user *user_iocb;
		if (compat) {
			compat_uptr_t p;
			if (unlikely(get_user(p, (compat_uptr_t __user *)iocbpp + i))) {
				ret = -EFAULT;
				break;
			}
			user_iocb = (struct iocb __user *)compat_ptr(p);
		} else if (unlikely(get_user(user_iocb, (struct iocb __user *__user *)iocbpp + i))) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, user_iocb, compat);
		if (ret)
			break;
	}
	percpu_ref_put(&ctx->users);
	return i ? i : ret;
}

SYSCALL_DEFINE3(io_submit, aio_context_t, ctx_id, long, nr, struct iocb __user *__user *, iocbpp)
{
	return do_io_submit(ctx_id, nr, iocbpp, false);
}

COMPAT_SYSCALL_DEFINE3(io_submit, compat_ulong_t, ctx_id, int, nr, compat_uptr_t __user *, iocbpp)
{
	return do_io_submit(ctx_id, nr, iocbpp, true);
}

// Finds a request by the address of its control block and asks it to cancel. Only requests on
// active_reqs can be found, so one that registered no cancel function gives -EINVAL. Success is
// reported as -EINPROGRESS, and nothing is stored through result.
SYSCALL_DEFINE3(io_cancel, aio_context_t, ctx_id, struct iocb __user *, iocb, struct io_event __user *, result)
{
	u32 key;
	// Any address the process passes (0 too) is only read through, never dereferenced.
	auto __user *keyp = (u32 __user *)((unsigned long)iocb + __builtin_offsetof(struct iocb, aio_key));
	if (unlikely(get_user(key, keyp)))
		return -EFAULT;
	if (unlikely(key != 0))
		return -EINVAL;
	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx))
		return -EINVAL;
	u64 obj = (u64)(unsigned long)iocb;
	int ret = -EINVAL;
	spin_lock_irq(&ctx->ctx_lock);
	struct aio_kiocb *kiocb;
	list_for_each_entry(kiocb, &ctx->active_reqs, ki_list)
	{
		if (kiocb->ki_res.obj == obj) {
			ret = kiocb->ki_cancel(&kiocb->rw);
			list_del_init(&kiocb->ki_list);
			break;
		}
	}
	spin_unlock_irq(&ctx->ctx_lock);
	// The cancelled request's event still comes through the ring.
	if (!ret)
		ret = -EINPROGRESS;
	percpu_ref_put(&ctx->users);
	(void)result;
	return ret;
}

/* ---- collecting events ---- */

static long aio_read_events_ring(struct kioctx *ctx, struct io_event __user *event, long nr)
{
	long ret = 0;
	mutex_lock(&ctx->ring_lock);
	struct aio_ring *ring = ring_page0(ctx);
	unsigned head = ring->head, tail = ring->tail;
	// The events are read only after the tail that covers them.
	smp_rmb();
	if (head == tail)
		goto out;
	// Both words can be written by the process, and the remainders keep the positions inside the
	// ring.
	head %= ctx->nr_events;
	tail %= ctx->nr_events;
	while (ret < nr) {
		if (head == tail)
			break;
		long avail = (long)(head <= tail ? tail : ctx->nr_events) - head;
		unsigned pos = head + 1; // past the header slot
		struct page *page = ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE];
		unsigned in_page = pos % AIO_EVENTS_PER_PAGE;
		avail = min(avail, nr - ret);
		avail = min(avail, (long)(AIO_EVENTS_PER_PAGE - in_page));
		auto *ev = (struct io_event *)page_address(page);
		if (unlikely(copy_to_user(event + ret, ev + in_page, sizeof(*ev) * (size_t)avail))) {
			// The head is not moved on this path, so events copied in earlier rounds stay in the
			// ring and will be delivered again.
			ret = -EFAULT;
			goto out;
		}
		ret += avail;
		head += (unsigned)avail;
		head %= ctx->nr_events;
	}
	ring = ring_page0(ctx);
	ring->head = head;
	flush_dcache_page(ctx->ring_pages[0]);
out:
	mutex_unlock(&ctx->ring_lock);
	return ret;
}

// One attempt at collecting, used as the condition of the wait: true ends it. Progress is kept in
// *i across attempts. With min_nr 4 and nr 10, a first pass that finds 3 returns false, and the
// next one writes from event + 3 and takes at most 7.
static bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event, long *i)
{
	long ret = aio_read_events_ring(ctx, event + *i, nr - *i);
	if (ret > 0)
		*i += ret;
	if (unlikely(atomic_read(&ctx->dead)))
		ret = -EINVAL;
	// An error is passed on only when nothing has been collected; otherwise the count is kept, so
	// that events already copied are not lost to the caller.
	if (!*i)
		*i = ret;
	return ret < 0 || *i >= min_nr;
}

static long read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event, ktime_t until)
{
	long ret = 0;
	// A zero timeout means a single look at the ring without sleeping.
	if (until == 0)
		aio_read_events(ctx, min_nr, nr, event, &ret);
	else
		wait_event_interruptible_hrtimeout(ctx->wait, aio_read_events(ctx, min_nr, nr, event, &ret), until);
	return ret;
}

// The part shared by all the getevents calls. A null ts waits without limit. Requiring 0 <= min_nr
// <= nr also rules out a negative nr.
static long do_io_getevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event __user *events,
			    struct timespec64 *ts)
{
	// Seconds of 9223372036 or more are taken as no limit.
	ktime_t until = ts ? timespec64_to_ktime(*ts) : KTIME_MAX;
	struct kioctx *ioctx = lookup_ioctx(ctx_id);
	long ret = -EINVAL;
	if (likely(ioctx)) {
		if (likely(min_nr <= nr && min_nr >= 0))
			ret = read_events(ioctx, min_nr, nr, events, until);
		percpu_ref_put(&ioctx->users);
	}
	return ret;
}

SYSCALL_DEFINE5(io_getevents, aio_context_t, ctx_id, long, min_nr, long, nr, struct io_event __user *, events,
		struct __kernel_timespec __user *, timeout)
{
	struct timespec64 ts;
	if (timeout && unlikely(get_timespec64(&ts, timeout)))
		return -EFAULT;
	long ret = do_io_getevents(ctx_id, min_nr, nr, events, timeout ? &ts : NULL);
	// A signal is reported only if no events were collected. Otherwise the count is returned, as
	// those events have already left the ring.
	if (!ret && signal_pending(current))
		ret = -EINTR;
	return ret;
}

struct __aio_sigset {
	const sigset_t __user *sigmask;
	size_t sigsetsize;
};

struct __compat_aio_sigset {
	compat_uptr_t sigmask;
	compat_size_t sigsetsize;
};

// Ends a call that ran under a temporary signal mask. If a signal is pending the saved mask is not
// restored yet, so that the signal can be delivered under the temporary one.
static long pgetevents_finish(long ret)
{
	bool interrupted = signal_pending(current);
	restore_saved_sigmask_unless(interrupted);
	if (interrupted && !ret)
		ret = -ERESTARTNOHAND;
	return ret;
}

SYSCALL_DEFINE6(io_pgetevents, aio_context_t, ctx_id, long, min_nr, long, nr, struct io_event __user *, events,
		struct __kernel_timespec __user *, timeout, const struct __aio_sigset __user *, usig)
{
	struct __aio_sigset ksig = {NULL, 0};
	struct timespec64 ts;
	if (timeout && unlikely(get_timespec64(&ts, timeout)))
		return -EFAULT;
	if (usig && copy_from_user(&ksig, usig, sizeof(ksig)))
		return -EFAULT;
	// Done after all copying from user memory, so the early error returns have no mask to restore.
	long ret = set_user_sigmask(ksig.sigmask, ksig.sigsetsize);
	if (ret)
		return ret;
	return pgetevents_finish(do_io_getevents(ctx_id, min_nr, nr, events, timeout ? &ts : NULL));
}

// The 32-bit form with the old 32-bit timeout, which is widened before the common code sees it.
COMPAT_SYSCALL_DEFINE5(io_getevents, compat_ulong_t, ctx_id, compat_long_t, min_nr, compat_long_t, nr,
		       struct io_event __user *, events, struct old_timespec32 __user *, timeout)
{
	struct timespec64 t;
	if (timeout && get_old_timespec32(&t, timeout))
		return -EFAULT;
	long ret = do_io_getevents(ctx_id, min_nr, nr, events, timeout ? &t : NULL);
	if (!ret && signal_pending(current))
		ret = -EINTR;
	return ret;
}

// The 32-bit io_pgetevents forms, once their timeout is decoded.
static long compat_pgetevents(compat_ulong_t ctx_id, compat_long_t min_nr, compat_long_t nr,
			      struct io_event __user *events, struct timespec64 *t,
			      const struct __compat_aio_sigset __user *usig)
{
	struct __compat_aio_sigset ksig = {0, 0};
	if (usig && copy_from_user(&ksig, usig, sizeof(ksig)))
		return -EFAULT;
	long ret = set_compat_user_sigmask(compat_ptr(ksig.sigmask), ksig.sigsetsize);
	if (ret)
		return ret;
	return pgetevents_finish(do_io_getevents(ctx_id, min_nr, nr, events, t));
}

COMPAT_SYSCALL_DEFINE6(io_pgetevents, compat_ulong_t, ctx_id, compat_long_t, min_nr, compat_long_t, nr,
		       struct io_event __user *, events, struct old_timespec32 __user *, timeout,
		       const struct __compat_aio_sigset __user *, usig)
{
	struct timespec64 t;
	if (timeout && get_old_timespec32(&t, timeout))
		return -EFAULT;
	return compat_pgetevents(ctx_id, min_nr, nr, events, timeout ? &t : NULL, usig);
}

// Takes the 64-bit timeout layout but still a 32-bit signal set descriptor, hence the shared
// helper.
COMPAT_SYSCALL_DEFINE6(io_pgetevents_time64, compat_ulong_t, ctx_id, compat_long_t, min_nr, compat_long_t, nr,
		       struct io_event __user *, events, struct __kernel_timespec __user *, timeout,
		       const struct __compat_aio_sigset __user *, usig)
{
	struct timespec64 t;
	if (timeout && get_timespec64(&t, timeout))
		return -EFAULT;
	return compat_pgetevents(ctx_id, min_nr, nr, events, timeout ? &t : NULL, usig);
}

/* ---- start-up ---- */

static unsigned long aio_zero = 0, aio_ulong_max = ~0UL;

// aio-nr is readable only, since the code keeps it. Lowering aio-max-nr below the current total
// leaves existing contexts alone and makes ioctx_alloc refuse new ones.
static struct ctl_table aio_sysctls[] = {
	{.procname = "aio-nr", .data = &aio_nr, .maxlen = sizeof(aio_nr), .mode = 0444,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "aio-max-nr", .data = &aio_max_nr, .maxlen = sizeof(aio_max_nr), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax, .extra1 = &aio_zero, .extra2 = &aio_ulong_max},
	{},
};

// Sets up the internal file system that provides the ring inodes. Nothing on it may be executed.
static int aio_init_fs_context(struct fs_context *fc)
{
	if (!init_pseudo(fc, AIO_RING_MAGIC))
		return -ENOMEM;
	fc->s_iflags |= SB_I_NOEXEC;
	return 0;
}

static struct file_system_type aio_fs = {
	.name = "aio",
	.init_fs_context = aio_init_fs_context,
	.kill_sb = kill_anon_super,
};

// Runs once at boot. A failed mount panics and the caches are created with SLAB_PANIC, so the rest
// of the code can use all three without testing them.
int aio_setup(void)
{
	aio_mnt = kern_mount(&aio_fs);
	if (IS_ERR(aio_mnt))
		panic("Failed to create aio fs mount.");
	kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(struct aio_kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					 NULL);
	kioctx_cachep =
		kmem_cache_create("kioctx", sizeof(struct kioctx), 64, SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
	register_sysctl("fs", aio_sysctls);
	return 0;
}
fs_initcall(aio_setup);
