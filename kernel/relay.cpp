// Relay channels: each CPU's buffer is a ring of equal sub-buffers in one virtually
// contiguous mapping. The producer writes without locks on its own CPU and only calls in here
// to switch sub-buffers; readers move the consumed counters under the file's inode lock.
#include <asm/barrier.h>
#include <asm/pgtable-prot.h>
#include <ombri/cpumask.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/irqflags.h>
#include <ombri/mm.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/relay.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/splice.h>
#include <ombri/sprintf.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/eventpoll.h>

namespace {

// Moves data from per-CPU producers to user space through rings of sub-buffers. relay_open builds
// a channel with one buffer per online CPU, or a single shared one if the client makes it global,
// and relay_switch_subbuf closes a sub-buffer and opens the next. The free-running counts
// subbufs_produced and subbufs_consumed tell how full a ring is, and padding records the unused
// tail of each sub-buffer. Read, mmap and splice take the data out; read and splice advance the
// consumed count themselves. Channel and buffers are reference counted, so an open file or a
// spliced page outlives relay_close.
LIST_HEAD(relay_channels);
DEFINE_MUTEX(relay_chan_list_mutex);

// The padding array and the page array must each fit one allocation.
constexpr size_t RELAY_MAX_SUBBUFS = 524288;
constexpr unsigned int RELAY_SPLICE_PAGES = 16;

// Refuses the next sub-buffer while the ring is full, so unread data is kept and new data is
// dropped. A client that wants overwriting supplies a callback that returns nonzero.
int subbuf_start_default(struct rchan_buf *buf, void *, void *, size_t) { return !relay_buf_full(buf); }
void buf_mapped_default(struct rchan_buf *, struct file *) {}
void buf_unmapped_default(struct rchan_buf *, struct file *) {}
// A null dentry makes relay_open_buf fail, so a client has to supply its own create_buf_file for a
// channel to open.
struct dentry *create_buf_file_default(const char *, struct dentry *, umode_t, struct rchan_buf *, int *)
{
	return nullptr;
}
int remove_buf_file_default(struct dentry *) { return -EINVAL; }

// At most 254 characters of the client's name.
void set_base_filename(struct rchan *chan, const char *name)
{
	size_t n = strnlen(name, RELAY_NAME_MAX - 1);
	memcpy(chan->base_filename, name, n);
	chan->base_filename[n] = 0;
}

struct rchan_buf **cpu_slot(struct rchan *chan, unsigned int cpu) { return per_cpu_ptr(chan->buf, cpu); }

// The client's callbacks with every missing one taken from the defaults; the copy lives with
// the channel.
struct rchan_with_callbacks {
	// relay_destroy_channel gets from this member back to the whole allocation, so a struct rchan
	// must come from relay_open and not be allocated alone.
	struct rchan chan;
	struct rchan_callbacks cb;
};

void complete_callbacks(struct rchan_with_callbacks *c, const struct rchan_callbacks *cb)
{
	// Filled in before any buffer is opened, so the callers of chan->cb need no null checks.
	c->cb = cb ? *cb : rchan_callbacks{};
	if (!c->cb.subbuf_start)
		c->cb.subbuf_start = subbuf_start_default;
	if (!c->cb.buf_mapped)
		c->cb.buf_mapped = buf_mapped_default;
	if (!c->cb.buf_unmapped)
		c->cb.buf_unmapped = buf_unmapped_default;
	if (!c->cb.create_buf_file)
		c->cb.create_buf_file = create_buf_file_default;
	if (!c->cb.remove_buf_file)
		c->cb.remove_buf_file = remove_buf_file_default;
	c->chan.cb = &c->cb;
}

// Runs when the last reference goes: relay_open holds one and each buffer another, so the channel
// outlives relay_close while a buffer is still in use.
void relay_destroy_channel(struct kref *kref)
{
	struct rchan *chan = container_of(kref, struct rchan, kref);
	free_percpu(chan->buf);
	kfree(container_of(chan, struct rchan_with_callbacks, chan));
}

void relay_free_page_array(struct page **array) { kvfree(array); }

// Builds the ring from single pages mapped side by side, so no large physically contiguous block
// is needed. On failure the pages obtained so far and the array are freed and page_array is null
// again.
void *relay_alloc_buf(struct rchan_buf *buf, size_t *size)
{
	*size = PAGE_ALIGN(*size);
	unsigned int n_pages = (unsigned int)(*size >> PAGE_SHIFT);
	size_t bytes = n_pages * sizeof(struct page *);
	// Up to 512 pointers come from kzalloc and larger arrays from vzalloc; kvfree in
	// relay_free_page_array handles both. With 4096-byte pages, 512 pointers describe a 2 MiB
	// buffer.
	buf->page_array = static_cast<struct page **>(bytes <= 512 * sizeof(struct page *) ? kzalloc(bytes, GFP_KERNEL)
											      : vzalloc(bytes));
	if (!buf->page_array)
		return nullptr;
	unsigned int i;
	for (i = 0; i < n_pages; i++) {
		buf->page_array[i] = alloc_page(GFP_KERNEL);
		if (!buf->page_array[i])
			goto depopulate;
		// Lets the splice code find the owning buffer when it has only the page.
		set_page_private(buf->page_array[i], (unsigned long)buf);
	}
	{
		void *mem = vmap(buf->page_array, n_pages, VM_MAP, PAGE_KERNEL);
		if (!mem)
			goto depopulate;
		// The pages were not allocated zeroed and can be mapped by user space, so their old
		// contents are wiped here.
		memset(mem, 0, *size);
		buf->page_count = n_pages;
		return mem;
	}
depopulate:
	// Here i is the number of pages obtained: the index that failed, or n_pages when vmap failed.
	for (unsigned int j = 0; j < i; j++)
		__free_page(buf->page_array[j]);
	relay_free_page_array(buf->page_array);
	buf->page_array = nullptr;
	return nullptr;
}

struct rchan_buf *relay_create_buf(struct rchan *chan)
{
	if (chan->n_subbufs > RELAY_MAX_SUBBUFS)
		return nullptr;
	auto *buf = static_cast<struct rchan_buf *>(kzalloc(sizeof(struct rchan_buf), GFP_KERNEL));
	if (!buf)
		return nullptr;
	buf->padding = static_cast<size_t *>(kmalloc_array(chan->n_subbufs, sizeof(size_t), GFP_KERNEL));
	if (!buf->padding)
		goto free_buf;
	buf->start = relay_alloc_buf(buf, &chan->alloc_size);
	if (!buf->start)
		goto free_buf;
	buf->chan = chan;
	// Each buffer pins its channel; relay_destroy_buf gives the reference back.
	kref_get(&buf->chan->kref);
	return buf;
free_buf:
	kfree(buf->padding);
	kfree(buf);
	return nullptr;
}

void relay_destroy_buf(struct rchan_buf *buf)
{
	struct rchan *chan = buf->chan;
	if (buf->start) {
		vunmap(buf->start);
		for (unsigned int i = 0; i < buf->page_count; i++)
			__free_page(buf->page_array[i]);
		relay_free_page_array(buf->page_array);
	}
	*cpu_slot(chan, buf->cpu) = nullptr;
	kfree(buf->padding);
	kfree(buf);
	// Last, because this may free the channel, which the lines above still use.
	kref_put(&chan->kref, relay_destroy_channel);
}

void relay_remove_buf(struct kref *kref) { relay_destroy_buf(container_of(kref, struct rchan_buf, kref)); }

// Readers are woken from interrupt work: the producer may be inside the scheduler.
void wakeup_readers(struct irq_work *work)
{
	struct rchan_buf *buf = container_of(work, struct rchan_buf, wakeup_work);
	wake_up_interruptible(&buf->read_wait);
}

// Returns a buffer to its empty state. Only the first call sets up the wait queue, the reference
// count and the interrupt work; a later reset must keep the references and sleepers that exist,
// and waits for a wakeup already under way.
void __relay_reset(struct rchan_buf *buf, bool init)
{
	if (init) {
		init_waitqueue_head(&buf->read_wait);
		kref_init(&buf->kref);
		init_irq_work(&buf->wakeup_work, wakeup_readers);
	} else {
		irq_work_sync(&buf->wakeup_work);
	}
	buf->subbufs_produced = 0;
	buf->subbufs_consumed = 0;
	buf->bytes_consumed = 0;
	buf->finalized = 0;
	buf->data = buf->start;
	buf->offset = 0;
	for (size_t i = 0; i < buf->chan->n_subbufs; i++)
		buf->padding[i] = 0;
	// A null previous sub-buffer tells the client that this is the first one. The result is
	// ignored, as an empty ring has room.
	buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

void relay_set_buf_dentry(struct rchan_buf *buf, struct dentry *dentry)
{
	buf->dentry = dentry;
	// Bytes produced before the file existed were gathered in early_bytes and become its initial
	// size.
	d_inode(buf->dentry)->i_size = (loff_t)buf->early_bytes;
}

struct dentry *relay_create_buf_file(struct rchan *chan, struct rchan_buf *buf, unsigned int cpu)
{
	char tmpname[RELAY_NAME_MAX];
	// The CPU number is appended to the base name: base "trace" on CPU 3 gives "trace3".
	snprintf(tmpname, sizeof(tmpname), "%s%d", chan->base_filename, (int)cpu);
	struct dentry *dentry = chan->cb->create_buf_file(tmpname, chan->parent, S_IRUSR, buf, &chan->is_global);
	if (IS_ERR(dentry))
		dentry = nullptr;
	return dentry;
}

// Returns the buffer for one CPU without filling that CPU's slot, which is left to the caller.
// Called with relay_chan_list_mutex held. In a global channel the first call creates the buffer
// and later calls return the same one from slot 0.
struct rchan_buf *relay_open_buf(struct rchan *chan, unsigned int cpu)
{
	if (chan->is_global)
		return *cpu_slot(chan, 0);
	struct rchan_buf *buf = relay_create_buf(chan);
	if (!buf)
		return nullptr;
	if (chan->has_base_filename) {
		struct dentry *dentry = relay_create_buf_file(chan, buf, cpu);
		if (!dentry)
			goto free_buf;
		// Only this branch gives the buffer a dentry. Without a base name it stays null, and
		// relay_switch_subbuf counts into early_bytes until relay_late_setup_files attaches a
		// file.
		relay_set_buf_dentry(buf, dentry);
	} else {
		// Asked only so that the client can make the channel global.
		struct dentry *dentry = chan->cb->create_buf_file(nullptr, nullptr, S_IRUSR, buf, &chan->is_global);
		if (IS_ERR_OR_NULL(dentry))
			goto free_buf;
	}
	buf->cpu = cpu;
	__relay_reset(buf, true);
	// Tested again because create_buf_file may just have set is_global through the pointer it was
	// given.
	if (chan->is_global) {
		*cpu_slot(chan, 0) = buf;
		buf->cpu = 0;
	}
	return buf;
free_buf:
	relay_destroy_buf(buf);
	return nullptr;
}

void relay_close_buf(struct rchan_buf *buf)
{
	// Set first, so that poll reports an error from now on. The pending wakeup is then waited for,
	// because dropping the reference below may free the buffer it uses.
	buf->finalized = 1;
	irq_work_sync(&buf->wakeup_work);
	buf->chan->cb->remove_buf_file(buf->dentry);
	kref_put(&buf->kref, relay_remove_buf);
}

} // namespace

int relay_buf_full(struct rchan_buf *buf)
{
	// The counts are never reduced modulo the ring size, and their unsigned difference stays right
	// when they wrap. With 8 sub-buffers, 10 produced and 2 consumed make the ring full.
	size_t ready = buf->subbufs_produced - buf->subbufs_consumed;
	return ready >= buf->chan->n_subbufs;
}
EXPORT_SYMBOL_GPL(relay_buf_full);

// Gives a CPU its buffer in every open channel. A slot that is already filled is kept, so a CPU
// that comes back continues with its old buffer. On failure, buffers created for earlier channels
// stay in place.
int relay_prepare_cpu(unsigned int cpu)
{
	mutex_lock(&relay_chan_list_mutex);
	struct rchan *chan;
	list_for_each_entry(chan, &relay_channels, list) {
		if (*cpu_slot(chan, cpu))
			continue;
		struct rchan_buf *buf = relay_open_buf(chan, cpu);
		if (!buf) {
			pr_err("relay: cpu %d buffer creation failed\n", (int)cpu);
			mutex_unlock(&relay_chan_list_mutex);
			return -ENOMEM;
		}
		*cpu_slot(chan, cpu) = buf;
	}
	mutex_unlock(&relay_chan_list_mutex);
	return 0;
}

struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size, size_t n_subbufs,
			 const struct rchan_callbacks *cb, void *private_data)
{
	if (!subbuf_size || !n_subbufs)
		return nullptr;
	// Keeps the product within 32 bits by dividing instead of multiplying. With 4 sub-buffers the
	// largest size accepted is 1073741823 bytes, one less than 1 GiB.
	if (subbuf_size > 0xffffffffUL / n_subbufs)
		return nullptr;
	auto *c = static_cast<struct rchan_with_callbacks *>(kzalloc(sizeof(struct rchan_with_callbacks), GFP_KERNEL));
	if (!c)
		return nullptr;
	struct rchan *chan = &c->chan;
	chan->buf = alloc_percpu(struct rchan_buf *);
	if (!chan->buf) {
		kfree(c);
		return nullptr;
	}
	chan->version = RELAYFS_CHANNEL_VERSION;
	chan->n_subbufs = n_subbufs;
	chan->subbuf_size = subbuf_size;
	chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
	chan->parent = parent;
	chan->private_data = private_data;
	if (base_filename) {
		chan->has_base_filename = 1;
		set_base_filename(chan, base_filename);
	}
	complete_callbacks(c, cb);
	kref_init(&chan->kref);

	// Held across both the creation of the buffers and the list insertion, so relay_prepare_cpu
	// cannot find a half-built channel.
	mutex_lock(&relay_chan_list_mutex);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct rchan_buf *buf = relay_open_buf(chan, cpu);
		if (!buf)
			goto free_bufs;
		*cpu_slot(chan, cpu) = buf;
	}
	list_add(&chan->list, &relay_channels);
	mutex_unlock(&relay_chan_list_mutex);
	return chan;

free_bufs:
	// The slots start out null, so only the buffers that were created are closed. The channel was
	// not listed yet and needs no list_del.
	for_each_possible_cpu(cpu) {
		struct rchan_buf *buf = *cpu_slot(chan, cpu);
		if (buf)
			relay_close_buf(buf);
	}
	// Drops the reference from kref_init; the channel goes once its buffers have dropped theirs.
	kref_put(&chan->kref, relay_destroy_channel);
	mutex_unlock(&relay_chan_list_mutex);
	return nullptr;
}
EXPORT_SYMBOL_GPL(relay_open);

namespace {

struct rchan_percpu_buf_dispatcher {
	struct rchan_buf *buf;
	struct dentry *dentry;
};

// Runs on the buffer's own CPU, with interrupts off, so the producer never sees a half-set
// file.
void __relay_set_buf_dentry(void *info)
{
	auto *p = static_cast<struct rchan_percpu_buf_dispatcher *>(info);
	relay_set_buf_dentry(p->buf, p->dentry);
}

} // namespace

// Gives files to a channel opened without a base name, so that logging can begin before a
// filesystem is available. The name is taken before any file exists, so a second call gets -EEXIST
// even if the first one failed.
int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent)
{
	if (!chan || !base_filename)
		return -EINVAL;
	mutex_lock(&relay_chan_list_mutex);
	if (chan->has_base_filename) {
		mutex_unlock(&relay_chan_list_mutex);
		return -EEXIST;
	}
	set_base_filename(chan, base_filename);
	chan->has_base_filename = 1;
	chan->parent = parent;

	int err = 0;
	if (chan->is_global) {
		struct rchan_buf *buf = *cpu_slot(chan, 0);
		if (!WARN_ONCE(!buf, "CPU 0 has no buffer!\n")) {
			struct dentry *dentry = relay_create_buf_file(chan, buf, 0);
			// The callback can change is_global; an answer that no longer says global is refused.
			if (dentry && chan->is_global)
				relay_set_buf_dentry(buf, dentry);
			else
				err = -EINVAL;
		} else {
			err = -EINVAL;
		}
		mutex_unlock(&relay_chan_list_mutex);
		return err;
	}

	static bool warned;
	// Stays on this CPU, so that the comparison with curr_cpu below remains true.
	unsigned int curr_cpu = get_cpu();
	unsigned int i;
	for_each_online_cpu(i) {
		struct rchan_buf *buf = *cpu_slot(chan, i);
		if (!buf) {
			if (!warned) {
				warned = true;
				pr_err("CPU has no buffer!\n");
			}
			err = -EINVAL;
			break;
		}
		struct dentry *dentry = relay_create_buf_file(chan, buf, i);
		if (!dentry) {
			err = -EINVAL;
			break;
		}
		if (curr_cpu == i) {
			unsigned long flags;
			// A switch in an interrupt here could add to early_bytes after it was copied to
			// i_size, and those bytes would be lost from the size.
			local_irq_save(flags);
			relay_set_buf_dentry(buf, dentry);
			local_irq_restore(flags);
		} else {
			struct rchan_percpu_buf_dispatcher disp = {buf, dentry};
			// The last argument waits for the remote call to finish, which keeps disp, on this
			// stack, valid while it is used.
			err = smp_call_function_single((int)i, __relay_set_buf_dentry, &disp, 1);
		}
		if (err)
			break;
	}
	put_cpu();
	mutex_unlock(&relay_chan_list_mutex);
	return err;
}
EXPORT_SYMBOL_GPL(relay_late_setup_files);

// Closes the current sub-buffer and opens the next for an item of `length` bytes. Returns the
// length when the item fits, or 0 when it is too big or the client refuses the new sub-buffer. A
// length of 0 just forces the switch, as relay_flush does.
size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length)
{
	struct rchan *chan = buf->chan;
	if (length > chan->subbuf_size)
		goto toobig;
	// An offset of subbuf_size + 1 marks a switch that was refused earlier. That sub-buffer has
	// already been counted, so a retry only asks for the next one again.
	if (buf->offset != chan->subbuf_size + 1) {
		// With a size of 4096 and an offset of 4000, the padding is 96 and the file grows by 4000
		// bytes.
		buf->prev_padding = chan->subbuf_size - buf->offset;
		size_t old_subbuf = buf->subbufs_produced % chan->n_subbufs;
		buf->padding[old_subbuf] = buf->prev_padding;
		buf->subbufs_produced++;
		if (buf->dentry)
			d_inode(buf->dentry)->i_size += (loff_t)(chan->subbuf_size - buf->padding[old_subbuf]);
		else
			buf->early_bytes += chan->subbuf_size - buf->padding[old_subbuf];
		// Orders the new subbufs_produced before the look at the wait queue. Otherwise a reader
		// going to sleep could miss the count while this CPU misses the reader.
		smp_mb();
		if (waitqueue_active(&buf->read_wait))
			irq_work_queue(&buf->wakeup_work);
	}
	{
		void *old = buf->data;
		size_t new_subbuf = buf->subbufs_produced % chan->n_subbufs;
		void *next = (char *)buf->start + new_subbuf * chan->subbuf_size;
		// Cleared before the callback, which can raise it to reserve room at the start of the
		// sub-buffer; the length is therefore checked once more below.
		buf->offset = 0;
		if (!chan->cb->subbuf_start(buf, next, old, buf->prev_padding)) {
			// No valid write position has this value, so it makes the next attempt come back here.
			// data still points to the old sub-buffer.
			buf->offset = chan->subbuf_size + 1;
			return 0;
		}
		buf->data = next;
		buf->padding[new_subbuf] = 0;
	}
	if (buf->offset + length > chan->subbuf_size)
		goto toobig;
	return length;
toobig:
	// Kept for the warning that relay_close prints.
	chan->last_toobig = length;
	return 0;
}
EXPORT_SYMBOL_GPL(relay_switch_subbuf);

void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t subbufs_consumed)
{
	if (!chan || cpu >= NR_CPUS)
		return;
	struct rchan_buf *buf = *cpu_slot(chan, cpu);
	if (!buf || subbufs_consumed > chan->n_subbufs)
		return;
	// Clamped so that the consumed count cannot pass the produced one, which would make the
	// unsigned difference in relay_buf_full huge.
	if (subbufs_consumed > buf->subbufs_produced - buf->subbufs_consumed)
		buf->subbufs_consumed = buf->subbufs_produced;
	else
		buf->subbufs_consumed += subbufs_consumed;
}
EXPORT_SYMBOL_GPL(relay_subbufs_consumed);

void relay_close(struct rchan *chan)
{
	if (!chan)
		return;
	mutex_lock(&relay_chan_list_mutex);
	struct rchan_buf *buf;
	// A global channel has the same buffer in several slots, so it must be closed through slot 0
	// alone; the loop would drop its reference once per slot.
	if (chan->is_global && (buf = *cpu_slot(chan, 0))) {
		relay_close_buf(buf);
	} else {
		unsigned int i;
		for_each_possible_cpu(i)
			if ((buf = *cpu_slot(chan, i)))
				relay_close_buf(buf);
	}
	if (chan->last_toobig)
		pr_warn("relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
			(ssize_t)chan->last_toobig, (ssize_t)chan->subbuf_size);
	list_del(&chan->list);
	// Drops the opener's reference. The memory stays until files and spliced pages have let go of
	// the buffers.
	kref_put(&chan->kref, relay_destroy_channel);
	mutex_unlock(&relay_chan_list_mutex);
}
EXPORT_SYMBOL_GPL(relay_close);

void relay_flush(struct rchan *chan)
{
	if (!chan)
		return;
	struct rchan_buf *buf;
	// The shared buffer is switched once; going through the slots would switch it once for each
	// CPU.
	if (chan->is_global && (buf = *cpu_slot(chan, 0))) {
		relay_switch_subbuf(buf, 0);
		return;
	}
	mutex_lock(&relay_chan_list_mutex);
	unsigned int i;
	for_each_possible_cpu(i)
		if ((buf = *cpu_slot(chan, i)))
			relay_switch_subbuf(buf, 0);
	mutex_unlock(&relay_chan_list_mutex);
}
EXPORT_SYMBOL_GPL(relay_flush);

void relay_reset(struct rchan *chan)
{
	if (!chan)
		return;
	struct rchan_buf *buf;
	if (chan->is_global && (buf = *cpu_slot(chan, 0))) {
		__relay_reset(buf, false);
		return;
	}
	mutex_lock(&relay_chan_list_mutex);
	unsigned int i;
	for_each_possible_cpu(i)
		if ((buf = *cpu_slot(chan, i)))
			__relay_reset(buf, false);
	mutex_unlock(&relay_chan_list_mutex);
}
EXPORT_SYMBOL_GPL(relay_reset);

namespace {

// The buffer files.

bool relay_buf_empty(struct rchan_buf *buf) { return buf->subbufs_produced == buf->subbufs_consumed; }

int relay_file_open(struct inode *inode, struct file *filp)
{
	auto *buf = static_cast<struct rchan_buf *>(inode->i_private);
	// Dropped in relay_file_release. It keeps the buffer readable after the channel is closed.
	kref_get(&buf->kref);
	filp->private_data = buf;
	return nonseekable_open(inode, filp);
}

int relay_file_release(struct inode *, struct file *filp)
{
	auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
	kref_put(&buf->kref, relay_remove_buf);
	return 0;
}

vm_fault_t relay_buf_fault(struct vm_fault *vmf)
{
	auto *buf = static_cast<struct rchan_buf *>(vmf->vma->vm_private_data);
	if (!buf)
		return VM_FAULT_OOM;
	// pgoff counts pages from the start of the buffer, so it indexes page_array directly; anything
	// past the end gets SIGBUS.
	if (vmf->pgoff >= buf->page_count)
		return VM_FAULT_SIGBUS;
	struct page *page = buf->page_array[vmf->pgoff];
	// This reference belongs to the new mapping and is dropped when the page is unmapped.
	get_page(page);
	vmf->page = page;
	return 0;
}

void relay_file_mmap_close(struct vm_area_struct *vma)
{
	auto *buf = static_cast<struct rchan_buf *>(vma->vm_private_data);
	buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

const struct vm_operations_struct relay_file_mmap_ops = {
	.close = relay_file_mmap_close,
	.fault = relay_buf_fault,
};

int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
	auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
	if (!buf)
		return -EBADF;
	unsigned long length = vma->vm_end - vma->vm_start;
	// Only the whole buffer can be mapped: 8 sub-buffers of 65536 bytes need a mapping of exactly
	// 524288 bytes.
	if (length != (unsigned long)buf->chan->alloc_size)
		return -EINVAL;
	vma->vm_ops = &relay_file_mmap_ops;
	vma->vm_flags |= VM_DONTEXPAND;
	// No reference is taken: the mapping holds the file open, and the file holds the buffer.
	vma->vm_private_data = buf;
	buf->chan->cb->buf_mapped(buf, filp);
	return 0;
}

__poll_t relay_file_poll(struct file *filp, poll_table *wait)
{
	auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
	if (buf->finalized)
		return EPOLLERR;
	__poll_t mask = 0;
	if (filp->f_mode & FMODE_READ) {
		poll_wait(filp, &buf->read_wait, wait);
		// Looks at finished sub-buffers only, so poll can stay silent although read would return
		// bytes from the one being written.
		if (!relay_buf_empty(buf))
			mask |= EPOLLIN | EPOLLRDNORM;
	}
	return mask;
}

} // namespace

namespace {

// Reading: positions are byte offsets into the buffer; the consumed counters say where the
// reader is in the ring, and a sub-buffer's padding is never read.

// Accounts `bytes` read at `read_pos`; a sub-buffer read up to its padding is consumed,
// unless it is the one being written and exactly full.
void relay_file_read_consume(struct rchan_buf *buf, size_t read_pos, size_t bytes_consumed)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	// The reader has caught up with the writer inside the current sub-buffer, so there is nothing
	// to account.
	if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
		return;
	// These bytes no longer fit in the current sub-buffer, so it is finished first and they count
	// towards the next.
	if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
	buf->bytes_consumed += bytes_consumed;
	// Position 0 means no explicit position, and the sub-buffer then follows from the consumed
	// count.
	size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
	if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
		// The producer has filled this sub-buffer but not switched yet, so it is not in
		// subbufs_produced. Counting it would be clamped to nothing, while clearing bytes_consumed
		// would make the reader read it again.
		if (read_subbuf == buf->subbufs_produced % n_subbufs && buf->offset == subbuf_size)
			return;
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
}

// Whether anything is left to read; a reader overrun by the producer moves up to the oldest
// sub-buffer still whole.
bool relay_file_read_avail(struct rchan_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t produced = buf->subbufs_produced;
	// With no bytes to add, this only settles a sub-buffer that was read to its end before the
	// producer switched away from it.
	relay_file_read_consume(buf, 0, 0);
	size_t consumed = buf->subbufs_consumed;
	// The producer is stopped on a full ring and has no write position, so the counts alone
	// decide.
	if (buf->offset > subbuf_size)
		return produced != consumed;
	if (produced - consumed >= n_subbufs) {
		// The slot being written has lost its old contents, which leaves n_subbufs - 1 whole ones.
		// With 4 sub-buffers, 9 produced and 3 consumed, the reader moves to 6 and can still read
		// 6, 7 and 8.
		consumed = produced - n_subbufs + 1;
		buf->subbufs_consumed = consumed;
		buf->bytes_consumed = 0;
	}
	size_t write_pos = (produced % n_subbufs) * subbuf_size + buf->offset;
	size_t read_pos = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	// The writer has wrapped round and the reader has not, so one ring length is added. With 4
	// sub-buffers, 5 produced and 3 consumed, the slots are 1 and 3, and the writer counts as
	// being in slot 5.
	if (read_pos > write_pos)
		write_pos += n_subbufs * subbuf_size;
	// Equal positions mean empty, except when the current sub-buffer is exactly full and its end
	// meets the oldest unread one. With 4 sub-buffers, 4 produced and 1 consumed, both positions
	// are the start of slot 1 although the ring is full of data.
	if (read_pos == write_pos)
		return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
	return true;
}

// Bytes readable from `read_pos` to the end of its sub-buffer's data.
size_t relay_file_read_subbuf_avail(size_t read_pos, struct rchan_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t write_subbuf = (size_t)((char *)buf->data - (char *)buf->start) / subbuf_size;
	// The stopped marker subbuf_size + 1 counts as a completely written sub-buffer.
	size_t write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t read_offset = read_pos % subbuf_size;
	size_t padding = buf->padding[read_subbuf];
	if (read_subbuf == write_subbuf) {
		if (read_offset + padding < write_offset)
			return write_offset - (read_offset + padding);
		return 0;
	}
	if (read_offset + padding >= subbuf_size)
		return 0;
	// With a size of 4096, a padding of 96 and a read offset of 1000, 3000 bytes are left.
	return subbuf_size - padding - read_offset;
}

// Where a read starts: the file position, or the reader's place when it is 0, moved out of
// any padding to the next sub-buffer.
size_t relay_file_read_start_pos(size_t read_pos, struct rchan_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t consumed = buf->subbufs_consumed % n_subbufs;
	if (!read_pos)
		read_pos = consumed * subbuf_size + buf->bytes_consumed;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t padding = buf->padding[read_subbuf];
	size_t padding_start = (read_subbuf + 1) * subbuf_size - padding;
	size_t padding_end = (read_subbuf + 1) * subbuf_size;
	// With a size of 4096 and a padding of 96 in slot 0, positions 4000 to 4095 move to 4096. From
	// the last slot the position wraps to 0.
	if (read_pos >= padding_start && read_pos < padding_end) {
		read_subbuf = (read_subbuf + 1) % n_subbufs;
		read_pos = read_subbuf * subbuf_size;
	}
	return read_pos;
}

// Works out the file position after a read. A read that ends where the padding begins skips it:
// with a size of 4096 and a padding of 96, 1000 bytes from 3000 end at 4096, not 4000. The end of
// the ring becomes 0, which makes the next read start from the consumed counters.
size_t relay_file_read_end_pos(struct rchan_buf *buf, size_t read_pos, size_t count)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t padding = buf->padding[read_subbuf];
	size_t end_pos;
	if (read_pos % subbuf_size + count + padding == subbuf_size)
		end_pos = (read_subbuf + 1) * subbuf_size;
	else
		end_pos = read_pos + count;
	if (end_pos >= subbuf_size * n_subbufs)
		end_pos = 0;
	return end_pos;
}

ssize_t relay_file_read(struct file *filp, char __user *buffer, size_t count, loff_t *ppos)
{
	auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
	if (!count)
		return 0;
	size_t written = 0;
	// Readers of the same file share the consumed counters and must take turns.
	inode_lock(file_inode(filp));
	// Each pass stays within one sub-buffer, so a large read takes several passes and steps over
	// the padding between them.
	do {
		if (!relay_file_read_avail(buf))
			break;
		size_t read_start = relay_file_read_start_pos((size_t)*ppos, buf);
		size_t avail = relay_file_read_subbuf_avail(read_start, buf);
		if (!avail)
			break;
		if (avail > count)
			avail = count;
		if (copy_to_user(buffer + written, (char *)buf->start + read_start, avail))
			break;
		written += avail;
		count -= avail;
		relay_file_read_consume(buf, read_start, avail);
		*ppos = (loff_t)relay_file_read_end_pos(buf, read_start, avail);
	} while (count);
	inode_unlock(file_inode(filp));
	return (ssize_t)written;
}

// Splicing: the buffer's own pages go to the pipe. Each holds a reference on its buffer, so
// closing the channel while they sit in a pipe leaves them valid; giving one back counts its
// bytes (and, for the last piece of a sub-buffer, its padding) consumed.
void relay_consume_bytes(struct rchan_buf *rbuf, size_t bytes_consumed)
{
	rbuf->bytes_consumed += bytes_consumed;
	// A sub-buffer counts as consumed once its data and padding have both been given back; what is
	// left over belongs to the next one.
	if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
		relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
		rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
	}
}

void relay_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	auto *rbuf = reinterpret_cast<struct rchan_buf *>(page_private(buf->page));
	// private_ is the length of the piece plus, on the last piece of a sub-buffer, its padding.
	// This must come before the reference is dropped, as that may free the buffer.
	relay_consume_bytes(rbuf, buf->private_);
	kref_put(&rbuf->kref, relay_remove_buf);
}

// Refuses a second holder of the piece, whose release would count the same bytes as consumed
// twice.
bool relay_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *) { return false; }

// Nonzero refuses to give the page away; it stays part of the ring and will be written again.
int relay_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *) { return 1; }

const struct pipe_buf_operations relay_pipe_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = relay_pipe_buf_release,
	.steal = relay_pipe_buf_steal,
	.get = relay_pipe_buf_get,
	.reserved = {},
};

// A piece the pipe did not take drops the reference it was given.
void relay_page_release(struct splice_pipe_desc *spd, unsigned int i)
{
	auto *rbuf = reinterpret_cast<struct rchan_buf *>(page_private(spd->pages[i]));
	kref_put(&rbuf->kref, relay_remove_buf);
}

// Passes pages from one sub-buffer to the pipe. The return value is the distance to move the file
// position, including any padding passed, while nonpad_ret receives the bytes of real data. It
// returns 0 when no finished sub-buffer is waiting or the position is already in padding.
ssize_t subbuf_splice_actor(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			    unsigned int, size_t *nonpad_ret)
{
	auto *rbuf = static_cast<struct rchan_buf *>(in->private_data);
	if (rbuf->subbufs_produced == rbuf->subbufs_consumed)
		return 0;
	size_t subbuf_size = rbuf->chan->subbuf_size;
	// Splice lets the file position grow past the end of the buffer, so it is reduced to a place
	// in the ring here.
	size_t read_start = (size_t)*ppos % rbuf->chan->alloc_size;
	struct page *pages[RELAY_SPLICE_PAGES];
	struct partial_page partial[RELAY_SPLICE_PAGES];
	struct splice_pipe_desc spd = {};
	spd.pages = pages;
	spd.partial = partial;
	spd.nr_pages_max = RELAY_SPLICE_PAGES;
	spd.ops = &relay_pipe_buf_ops;
	spd.spd_release = relay_page_release;

	size_t read_subbuf = read_start / subbuf_size;
	size_t padding = rbuf->padding[read_subbuf];
	// First byte of the padding: in slot 2, with a size of 4096 and a padding of 96, it is 8192 +
	// 4000 = 12192.
	size_t nonpad_end = read_subbuf * subbuf_size + (subbuf_size - padding);
	if (read_start >= nonpad_end)
		return 0;
	size_t rest = nonpad_end - read_start;
	if (len > rest)
		len = rest;
	unsigned int subbuf_pages = rbuf->page_count;
	unsigned int pidx = (unsigned int)((read_start / PAGE_SIZE) % subbuf_pages);
	size_t poff = read_start & ~PAGE_MASK;
	unsigned int nr_pages = subbuf_pages < RELAY_SPLICE_PAGES ? subbuf_pages : RELAY_SPLICE_PAGES;
	size_t total_len = 0;
	for (; (unsigned int)spd.nr_pages < nr_pages && len; spd.nr_pages++) {
		size_t cur_pos = read_start + total_len;
		// Only the first piece can start inside a page. With 4096-byte pages, a start at 5000
		// gives page 1, offset 904 and at most 3192 bytes.
		size_t this_len = len < PAGE_SIZE - poff ? len : PAGE_SIZE - poff;
		size_t private_len = this_len;
		spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
		spd.partial[spd.nr_pages].offset = (unsigned int)poff;
		size_t this_end = cur_pos + this_len;
		if (this_end >= nonpad_end) {
			this_len = nonpad_end - cur_pos;
			// The last piece carries the padding in its private length, so that releasing it
			// completes the sub-buffer; the pipe sees only the data length.
			private_len = this_len + padding;
		}
		spd.partial[spd.nr_pages].len = (unsigned int)this_len;
		spd.partial[spd.nr_pages].private_ = private_len;
		// One reference per piece, dropped by relay_pipe_buf_release or, if the pipe does not take
		// the piece, by relay_page_release.
		kref_get(&rbuf->kref);
		len -= this_len;
		total_len += this_len;
		poff = 0;
		pidx = (pidx + 1) % subbuf_pages;
		if (this_end >= nonpad_end) {
			spd.nr_pages++;
			break;
		}
	}
	*nonpad_ret = 0;
	ssize_t ret = splice_to_pipe(pipe, &spd);
	if (ret < 0)
		return ret;
	*nonpad_ret = (size_t)ret;
	// The pipe took only part, so the position stops within the data and the padding is not
	// skipped yet.
	if ((size_t)ret < total_len)
		return ret;
	// With 4000 bytes of data and a padding of 96, 4096 is returned and the next splice starts at
	// the next sub-buffer.
	if (read_start + (size_t)ret == nonpad_end)
		ret += (ssize_t)padding;
	return ret;
}

ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags)
{
	ssize_t ret = 0;
	size_t spliced = 0;
	// Ends as soon as some data has been spliced, so one call delivers from a single sub-buffer at
	// most.
	while (len && !spliced) {
		size_t nonpad_ret = 0;
		ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
		if (ret < 0)
			break;
		if (!ret) {
			if (flags & SPLICE_F_NONBLOCK)
				ret = -EAGAIN;
			break;
		}
		*ppos += ret;
		// ret can include padding and be larger than len: with len 4000 and ret 4096 a plain
		// subtraction would wrap.
		len = (size_t)ret > len ? 0 : len - (size_t)ret;
		spliced += nonpad_ret;
	}
	// The caller is told only the real data bytes; the padding shows up in the file position
	// alone.
	if (spliced)
		return (ssize_t)spliced;
	return ret;
}

} // namespace

const struct file_operations relay_file_operations = {
	.llseek = no_llseek,
	.read = relay_file_read,
	.poll = relay_file_poll,
	.mmap = relay_file_mmap,
	.open = relay_file_open,
	.release = relay_file_release,
	.splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL_GPL(relay_file_operations);
