// Virtqueues over the split ring and the packed ring. The rings live in memory the device
// writes too, so nothing read back from them is trusted for our own bookkeeping: the free
// descriptor chain, each buffer's chain and its mappings are kept in the driver's own arrays,
// and what the device hands back (ids, lengths, links) is checked against them. A device
// that breaks the rules breaks the queue, never our memory.
#include <ombri/barrier.h>
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/dma-mapping.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/virtio.h>
#include <ombri/virtio_config.h>
#include <ombri/virtio_ring.h>

namespace {

// One buffer's record, kept at its head (split) or its id (packed).
struct slot {
	// Non-null marks the slot as the head of a buffer in flight. used_slot relies on this, which
	// is why add_common refuses null data.
	void *token;
	// The indirect table when indirect_num is nonzero, otherwise the caller's ctx. The two cannot
	// collide, because add_common refuses a ctx on a queue that uses indirect tables.
	void *indirect_or_ctx;
	u16 count;	  // descriptors the buffer uses in the ring
	u16 next_free;	  // packed: next id of the free-id chain
	u16 chain_last;	  // packed: the id that ends the buffer's chain
	u16 indirect_num; // entries of the indirect table, 0 without one
	u32 in_len;	  // bytes the device may write
};

// What the driver wrote into one split descriptor: the free chain and every buffer's chain
// are walked here, not in the ring.
struct split_desc_rec {
	dma_addr_t addr;
	u32 len;
	u16 flags;
	// Set at creation and relinked by detach_split. add_split follows it without changing it, so a
	// failed add leaves the free chain intact.
	u16 next;
};

// What was mapped for one packed id. The device overwrites ring descriptors when it marks them
// used, so detach_packed unmaps from this copy. Filled only when map_via_dma is set.
struct packed_dma {
	dma_addr_t addr;
	u32 len;
	u16 flags;
};

// The driver's private side of a virtqueue; to_vq gets from the public member back to it.
// is_packed selects which of the two nested structs is in use. Nothing here takes a lock, so
// callers must serialise the calls that add, get or kick on one queue.
struct vq_ring {
	struct virtqueue vq;
	bool is_packed;
	bool map_via_dma;
	bool weak_barriers;
	// Set by BAD_RING, by a failed notify or by virtio_break_device, and not cleared again: a
	// broken queue has to be deleted and rebuilt.
	bool is_broken;
	bool use_indirect;
	bool use_event_idx;
	// Start of the free chain: a descriptor index in the split ring, a buffer id in the packed
	// one. Meaningful only while vq.num_free is nonzero.
	unsigned int free_first;
	// Counts buffers in the split ring and descriptors in the packed ring, the same units as the
	// position that the matching kick_prepare function subtracts it from.
	unsigned int added_since_kick;
	// Split: a free-running 16-bit count, masked when used as an index. Packed: a position below
	// num, with its lap kept in used_wrap.
	u16 used_seen_idx;
	struct {
		struct vring vring;
		// The driver's own view of whether callbacks are off. With event indices the ring's flags
		// field is not updated, so this copy is the one to test.
		u16 avail_flags_copy;
		u16 avail_idx_copy;
		struct slot *slot_state;
		struct split_desc_rec *desc_rec;
		dma_addr_t ring_bus_addr;
		size_t ring_bytes;
	} split;
	struct {
		unsigned int num;
		struct vring_packed_desc *desc;
		struct vring_packed_desc_event *driver;
		struct vring_packed_desc_event *device;
		// Lap parity of the next position to fill, as used_wrap is for the next position to read
		// back. Both start true and flip when their position passes the end of the ring.
		bool avail_wrap;
		bool used_wrap;
		// The bits that mark a descriptor available in the current lap: PACKED_AVAIL alone in the
		// first lap, PACKED_USED alone in the second, and so on in turn.
		u16 lap_flags;
		u16 next_slot;
		u16 event_flags_copy;
		struct slot *slot_state;
		struct packed_dma *slot_dma;
		dma_addr_t desc_ring_bus_addr;
		dma_addr_t driver_area_bus_addr;
		dma_addr_t device_area_bus_addr;
		size_t desc_ring_bytes;
		size_t event_area_bytes;
	} packed;
	vq_notify_fn *notify;
	// False when the ring was built over the caller's pages. The bus addresses are then unset, and
	// deletion leaves the ring memory alone.
	bool owns_ring;
};

constexpr u16 PACKED_AVAIL = 1u << VRING_PACKED_DESC_F_AVAIL;
constexpr u16 PACKED_USED = 1u << VRING_PACKED_DESC_F_USED;
// A ring position has to fit in 15 bits, because the top bit of off_wrap carries the wrap counter.
constexpr unsigned int PACKED_MAX = 1u << 15;

vq_ring *to_vq(struct virtqueue *vq) { return container_of(vq, vq_ring, vq); }

// The smp_ forms order memory between processors, which is enough when the device side is software
// on the same coherent machine. The others also order accesses as seen by a device on a bus.
void virtio_mb(bool weak)
{
	if (weak)
		smp_mb();
	else
		mb();
}
void virtio_rmb(bool weak)
{
	if (weak)
		smp_rmb();
	else
		rmb();
}
void virtio_wmb(bool weak)
{
	if (weak)
		smp_wmb();
	else
		wmb();
}

// The device answered something impossible: the queue stops here.
#define BAD_RING(r, fmt, ...)                                                                     \
	do {                                                                                      \
		dev_err(&(r)->vq.vdev->dev, "%s:" fmt, (r)->vq.name, ##__VA_ARGS__);              \
		(r)->is_broken = true;                                                            \
	} while (0)

// Decides between DMA addresses and plain physical ones. Queues record the answer in map_via_dma,
// while alloc_ring and free_ring ask afresh, so the feature must be settled before a queue is
// created and stay unchanged until it is deleted.
bool vring_use_dma(struct virtio_device *vdev)
{
	return virtio_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM) && vdev->dev.parent;
}

struct device *dma_dev(vq_ring *r) { return r->vq.vdev->dev.parent; }

void *alloc_ring(struct virtio_device *vdev, size_t size, dma_addr_t *bus, gfp_t gfp)
{
	if (vring_use_dma(vdev))
		return dma_alloc_coherent(vdev->dev.parent, size, bus, gfp);
	// Rounded up to whole pages; free_ring has to round the same way. The zeroing matters, because
	// a new ring must show no used entries and index 0.
	void *p = alloc_pages_exact(PAGE_ALIGN(size), gfp | __GFP_ZERO);
	if (p)
		*bus = virt_to_phys(p);
	return p;
}

void free_ring(struct virtio_device *vdev, size_t size, void *p, dma_addr_t bus)
{
	if (vring_use_dma(vdev))
		dma_free_coherent(vdev->dev.parent, size, p, bus);
	else
		free_pages_exact(p, PAGE_ALIGN(size));
}

dma_addr_t map_one_sg(vq_ring *r, struct scatterlist *sg, enum dma_data_direction dir)
{
	if (!r->map_via_dma)
		return (dma_addr_t)virt_to_phys(sg_virt(sg));
	return dma_map_page(dma_dev(r), sg_page(sg), sg->offset, sg->length, dir);
}

dma_addr_t map_single(vq_ring *r, void *p, size_t size, enum dma_data_direction dir)
{
	if (!r->map_via_dma)
		return (dma_addr_t)virt_to_phys(p);
	return dma_map_single(dma_dev(r), p, size, dir);
}

// A physical address cannot fail, so without the DMA API the mapping steps of an add always
// succeed.
bool map_failed(vq_ring *r, dma_addr_t addr) { return r->map_via_dma && dma_mapping_error(dma_dev(r), addr); }

// The flags must be those the entry was mapped with, as they give the direction. An entry with
// indirect_flag is a table from map_single and needs the matching unmap call. Callers pass 0 for
// that flag where no entry can be a table.
void unmap_one(vq_ring *r, dma_addr_t addr, u32 len, u16 flags, u16 write_flag, u16 indirect_flag)
{
	if (!r->map_via_dma)
		return;
	if (flags & indirect_flag)
		dma_unmap_single(dma_dev(r), addr, len, DMA_TO_DEVICE);
	else
		dma_unmap_page(dma_dev(r), addr, len, (flags & write_flag) ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
}

// The buffer's entries in order: device-readable lists first, then device-writable ones.
struct sg_walk {
	struct scatterlist **sgs;
	const unsigned int *limit; // entries of each list, or null for "to its end"
	unsigned int out_sgs, in_sgs;

	// Calls fn(sg, in) for the entries in turn and stops with false at the first refusal. An add
	// walks the lists twice, to count and then to map, so they must not change in between. With
	// out_sgs 1 and in_sgs 2, list 0 is readable and lists 1 and 2 are writable.
	template <typename Fn> bool each(Fn fn)
	{
		for (unsigned int n = 0; n < out_sgs + in_sgs; n++) {
			// With a limit, a list ends at its last entry or at the limit, whichever comes first.
			unsigned int left = limit ? limit[n] : ~0u;
			for (struct scatterlist *sg = sgs[n]; sg && left; sg = sg_next(sg), left--)
				if (!fn(sg, n >= out_sgs))
					return false;
		}
		return true;
	}
};

// The buffer a used entry names, or none (and the queue broken) when the device named
// something it was never given or wrote more than the buffer holds.
struct slot *used_slot(vq_ring *r, struct slot *states, unsigned int num, u32 id, u32 used_len)
{
	if (id >= num) {
		BAD_RING(r, "id %u out of range\n", id);
		return nullptr;
	}
	// Indexing is allowed only after the range check above, since the id was read from the ring.
	struct slot *s = &states[id];
	if (!s->token) {
		BAD_RING(r, "id %u is not a head!\n", id);
		return nullptr;
	}
	// Writable entries of 512 and 1 bytes make in_len 513, so a reported 514 breaks the queue. A
	// buffer with nothing writable has in_len 0 and must come back with length 0.
	if (used_len > s->in_len) {
		BAD_RING(r, "id %u used length %u beyond the buffer's %u\n", id, used_len, s->in_len);
		return nullptr;
	}
	return s;
}

// Undoes the mappings of the first n entries of an indirect table (either layout: the
// address and length lead, the flags are the table's own).
template <typename Desc> void unmap_table(vq_ring *r, const Desc *table, unsigned int n)
{
	for (unsigned int j = 0; j < n; j++)
		unmap_one(r, le64_to_cpu(table[j].addr), le32_to_cpu(table[j].len), le16_to_cpu(table[j].flags),
			  VRING_DESC_F_WRITE, 0);
}

// ---- split ring -------------------------------------------------------------------------

struct vring_desc *alloc_indirect_split(unsigned int total_sg, gfp_t gfp)
{
	// The processor fills the table through a kernel address, so high memory is ruled out whatever
	// the caller's flags say.
	return (struct vring_desc *)kmalloc_array(total_sg, sizeof(struct vring_desc), gfp & ~__GFP_HIGHMEM);
}

// The record is the source and the ring entry its copy; detach_split later compares the two.
void put_split_desc(vq_ring *r, unsigned int i)
{
	struct split_desc_rec *rec = &r->split.desc_rec[i];
	struct vring_desc *d = &r->split.vring.desc[i];
	d->addr = cpu_to_le64(rec->addr);
	d->len = cpu_to_le32(rec->len);
	d->flags = cpu_to_le16(rec->flags);
	d->next = cpu_to_le16(rec->next);
}

// Maps the buffer, fills the driver's records or the table, and touches the shared ring only after
// the mappings have succeeded. A failure therefore has just mappings and the table to undo. Three
// entries take three ring descriptors directly, or one through an indirect table.
int add_split(vq_ring *r, sg_walk &walk, unsigned int total_sg, void *data, void *ctx, gfp_t gfp)
{
	const unsigned int num = r->split.vring.num;
	unsigned int head = r->free_first;
	struct vring_desc *table = nullptr;
	// If the table cannot be allocated, the buffer goes into ring descriptors instead, provided
	// enough of them are free.
	if (r->use_indirect && total_sg > 1 && r->vq.num_free)
		table = alloc_indirect_split(total_sg, gfp);
	if (!table)
		WARN_ON_ONCE(total_sg > num);
	unsigned int descs_used = table ? 1 : total_sg;
	if (r->vq.num_free < descs_used) {
		// The device may be waiting for what is already queued.
		if (walk.out_sgs)
			r->notify(&r->vq);
		kfree(table);
		return -ENOSPC;
	}

	// i is the entry to fill next, prev the one filled last, and done the number mapped so far,
	// which bounds the undo.
	unsigned int i = table ? 0 : head, prev = i, done = 0;
	u32 in_len = 0;
	bool ok = walk.each([&](struct scatterlist *sg, bool in) {
		dma_addr_t addr = map_one_sg(r, sg, in ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
		if (map_failed(r, addr))
			return false;
		// NEXT is set on each entry here and taken off the last one after the walk.
		u16 flags = VRING_DESC_F_NEXT | (in ? VRING_DESC_F_WRITE : 0);
		if (in)
			in_len += sg->length;
		prev = i;
		if (table) {
			table[i] = {cpu_to_le64(addr), cpu_to_le32(sg->length), cpu_to_le16(flags), cpu_to_le16(i + 1)};
			i++;
		} else {
			struct split_desc_rec *rec = &r->split.desc_rec[i];
			rec->addr = addr;
			rec->len = sg->length;
			rec->flags = flags;
			// The free chain already holds the right link. With free descriptors 5, 2, 7, 1 in
			// chain order, three entries use 5, 2 and 7 and leave i at 1, which becomes the new
			// free_first.
			i = rec->next;
		}
		done++;
		return true;
	});
	if (ok) {
		// prev names a real entry, because add_common refuses a buffer without entries.
		if (table)
			table[prev].flags &= cpu_to_le16((u16)~VRING_DESC_F_NEXT);
		else
			r->split.desc_rec[prev].flags &= (u16)~VRING_DESC_F_NEXT;
	}
	dma_addr_t table_addr = 0;
	if (ok && table) {
		// Mapped only after the last entry's NEXT is cleared: once mapped for the device, the
		// table must not be written by the processor.
		table_addr = map_single(r, table, total_sg * sizeof(struct vring_desc), DMA_TO_DEVICE);
		ok = !map_failed(r, table_addr);
	}
	if (!ok) {
		// Undo what was mapped, in the order it was mapped.
		unsigned int j = table ? 0 : head;
		// Bounded by done, since the entry whose mapping failed has nothing to unmap. free_first
		// and num_free have not moved yet, so the caller can offer the same buffer again.
		for (unsigned int n = 0; n < done; n++) {
			if (table) {
				unmap_one(r, le64_to_cpu(table[j].addr), le32_to_cpu(table[j].len),
					  le16_to_cpu(table[j].flags), VRING_DESC_F_WRITE, 0);
				j++;
			} else {
				struct split_desc_rec *rec = &r->split.desc_rec[j];
				unmap_one(r, rec->addr, rec->len, rec->flags, VRING_DESC_F_WRITE, 0);
				j = rec->next;
			}
		}
		kfree(table);
		return -ENOMEM;
	}

	if (table) {
		struct split_desc_rec *rec = &r->split.desc_rec[head];
		rec->addr = table_addr;
		rec->len = total_sg * sizeof(struct vring_desc);
		rec->flags = VRING_DESC_F_INDIRECT;
		put_split_desc(r, head);
		r->free_first = rec->next;
	} else {
		// Counted rather than run to an end marker, because the last record's next still points on
		// into the free chain.
		for (unsigned int j = head, n = 0; n < total_sg; j = r->split.desc_rec[j].next, n++)
			put_split_desc(r, j);
		r->free_first = i;
	}
	r->vq.num_free -= descs_used;
	struct slot *s = &r->split.slot_state[head];
	s->token = data;
	s->indirect_or_ctx = table ? (void *)table : ctx;
	s->count = (u16)descs_used;
	s->indirect_num = table ? (u16)total_sg : 0;
	s->in_len = in_len;

	struct vring *vr = &r->split.vring;
	// The mask works because num is a power of two. In a ring of 256, index 65535 lands in slot
	// 255 and the following index, 0, in slot 0.
	vr->avail->ring[r->split.avail_idx_copy & (num - 1)] = cpu_to_le16((u16)head);
	// The device must see the descriptors before the index that offers them.
	virtio_wmb(r->weak_barriers);
	r->split.avail_idx_copy++;
	// From this store on, the device may take the buffer, even without a kick if it is polling.
	WRITE_ONCE(vr->avail->idx, cpu_to_le16(r->split.avail_idx_copy));
	// At 65536 unannounced buffers the old and new index would look equal to kick_prepare_split,
	// so the count is not allowed past 65535.
	r->added_since_kick++;
	// The kick decision's window is 16 bits wide.
	if (r->added_since_kick == 0xffff)
		virtqueue_kick(&r->vq);
	return 0;
}

// Returns the buffer at head to the free chain. The chain is the driver's own record; a
// device that rewrote a link or a flag of it has broken the ring, which is noted after the
// buffer's descriptors (and only those) are back on the free chain.
void detach_split(vq_ring *r, unsigned int head, void **ctx)
{
	const unsigned int num = r->split.vring.num;
	struct slot *s = &r->split.slot_state[head];
	// Makes used_slot refuse a second completion of the same head.
	s->token = nullptr;
	bool tampered = false;
	unsigned int i = head, n = 0;
	for (;;) {
		struct split_desc_rec *rec = &r->split.desc_rec[i];
		struct vring_desc *d = &r->split.vring.desc[i];
		u16 ring_flags = le16_to_cpu(READ_ONCE(d->flags));
		// Only the bits that decide how the chain is walked are compared; a changed WRITE bit is
		// not noticed here, and the unmapping takes its direction from the record.
		const u16 shape = VRING_DESC_F_NEXT | VRING_DESC_F_INDIRECT;
		if ((ring_flags & shape) != (rec->flags & shape))
			tampered = true;
		unmap_one(r, rec->addr, rec->len, rec->flags, VRING_DESC_F_WRITE, VRING_DESC_F_INDIRECT);
		n++;
		// Stops at the recorded end of the chain or at the recorded count, whichever comes first;
		// a disagreement between them is reported below.
		if (!(rec->flags & VRING_DESC_F_NEXT) || n >= s->count)
			break;
		u16 ring_next = le16_to_cpu(READ_ONCE(d->next));
		if (ring_next >= num || ring_next != rec->next)
			tampered = true;
		i = rec->next;
	}
	if (n != s->count || (r->split.desc_rec[i].flags & VRING_DESC_F_NEXT))
		tampered = true;
	// Puts the whole chain in front of the free chain. If the buffer used 5, 2 and 7 and
	// free_first was 1, then 7 now links to 1 and free_first becomes 5.
	r->split.desc_rec[i].next = (u16)r->free_first;
	r->split.vring.desc[i].next = cpu_to_le16((u16)r->free_first);
	r->free_first = head;
	r->vq.num_free += n;

	// The table pointer and its entry count come from the slot; the ring's flag and length are
	// read just to detect a change.
	if (s->indirect_num) {
		auto *table = (struct vring_desc *)s->indirect_or_ctx;
		struct vring_desc *d = &r->split.vring.desc[head];
		u16 ring_flags = le16_to_cpu(READ_ONCE(d->flags));
		u32 ring_len = le32_to_cpu(READ_ONCE(d->len));
		if (!(ring_flags & VRING_DESC_F_INDIRECT) || ring_len != s->indirect_num * sizeof(struct vring_desc))
			tampered = true;
		unmap_table(r, table, s->indirect_num);
		kfree(table);
		s->indirect_num = 0;
	} else if (ctx) {
		*ctx = s->indirect_or_ctx;
	}
	s->indirect_or_ctx = nullptr;
	// Reported last, so get_buf_split still returns this buffer's token. Later calls stop at
	// is_broken.
	if (tampered)
		BAD_RING(r, "device changed the descriptor chain of head %u\n", head);
}

// Both counters run freely through 16 bits, so the test is for difference; "greater than" would
// fail at the wrap.
bool more_used_split(vq_ring *r)
{
	return r->used_seen_idx != le16_to_cpu(READ_ONCE(r->split.vring.used->idx));
}

void *get_buf_split(vq_ring *r, unsigned int *len, void **ctx)
{
	if (!more_used_split(r))
		return nullptr;
	// The entry is read only after its index was seen.
	virtio_rmb(r->weak_barriers);
	const unsigned int num = r->split.vring.num;
	struct vring_used_elem *e = &r->split.vring.used->ring[r->used_seen_idx & (num - 1)];
	u32 id = le32_to_cpu(READ_ONCE(e->id));
	u32 used_len = le32_to_cpu(READ_ONCE(e->len));
	// Stored before the checks, so the caller may use the length only when a token is returned.
	if (len)
		*len = used_len;
	struct slot *s = used_slot(r, r->split.slot_state, num, id, used_len);
	if (!s)
		return nullptr;
	// Read before detach_split clears it.
	void *token = s->token;
	detach_split(r, id, ctx);
	r->used_seen_idx++;
	// While callbacks are on, asks for an interrupt at the very next completion. The barrier puts
	// that store ahead of the caller's next look at the used index; without it, a completion
	// between the two could go unnoticed.
	if (!(r->split.avail_flags_copy & VRING_AVAIL_F_NO_INTERRUPT)) {
		WRITE_ONCE(vring_used_event(&r->split.vring), cpu_to_le16(r->used_seen_idx));
		virtio_mb(r->weak_barriers);
	}
	return token;
}

bool kick_prepare_split(vq_ring *r)
{
	// The new available index must be visible before the device's wish for kicks is read.
	// Otherwise each side could miss the other's update and both would wait.
	virtio_mb(r->weak_barriers);
	u16 new_idx = r->split.avail_idx_copy;
	u16 old = (u16)(new_idx - r->added_since_kick);
	r->added_since_kick = 0;
	// Kicks if the device's event index lies among the entries just added. For old 10 and new 13,
	// an event index of 11 gives a kick and 13 gives none.
	if (r->use_event_idx)
		return vring_need_event(le16_to_cpu(READ_ONCE(vring_avail_event(&r->split.vring))), new_idx, old);
	return !(le16_to_cpu(READ_ONCE(r->split.vring.used->flags)) & VRING_USED_F_NO_NOTIFY);
}

void set_avail_flags(vq_ring *r)
{
	// With event indices this field is left alone; interrupts are then steered by the used event
	// index.
	if (!r->use_event_idx)
		WRITE_ONCE(r->split.vring.avail->flags, cpu_to_le16(r->split.avail_flags_copy));
}

void *detach_unused_split(vq_ring *r)
{
	for (unsigned int i = 0; i < r->split.vring.num; i++) {
		struct slot *s = &r->split.slot_state[i];
		if (!s->token)
			continue;
		void *token = s->token;
		detach_split(r, i, nullptr);
		// Takes back one available index for the withdrawn buffer. This makes sense only once the
		// device has stopped reading the ring.
		r->split.avail_idx_copy--;
		WRITE_ONCE(r->split.vring.avail->idx, cpu_to_le16(r->split.avail_idx_copy));
		return token;
	}
	// With no buffer left, an unbroken queue must have its descriptors all free again.
	WARN_ON(!r->is_broken && r->vq.num_free != r->split.vring.num);
	return nullptr;
}

// ---- packed ring ------------------------------------------------------------------------

bool is_used_packed(vq_ring *r, u16 idx, bool wrap)
{
	u16 flags = le16_to_cpu(READ_ONCE(r->packed.desc[idx].flags));
	bool avail = flags & PACKED_AVAIL;
	bool used = flags & PACKED_USED;
	return avail == used && used == wrap;
}

// In a ring of 4, slot 3 is followed by slot 0 and the lap state flips. That state belongs to the
// queue, not to i, so a caller that may back out has to save it first.
void step_slot(vq_ring *r, unsigned int &i)
{
	if (++i >= r->packed.num) {
		i = 0;
		r->packed.lap_flags ^= PACKED_AVAIL | PACKED_USED;
		r->packed.avail_wrap = !r->packed.avail_wrap;
	}
}

// Takes over the table: it is freed here on failure, otherwise kept in the slot until
// detach_packed frees it. The buffer costs one ring position and one id, however many entries it
// has.
int add_indirect_packed(vq_ring *r, sg_walk &walk, unsigned int total_sg, void *data, struct vring_packed_desc *table)
{
	unsigned int head = r->packed.next_slot, id = r->free_first, done = 0;
	u32 in_len = 0;
	bool ok = walk.each([&](struct scatterlist *sg, bool in) {
		dma_addr_t addr = map_one_sg(r, sg, in ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
		if (map_failed(r, addr))
			return false;
		if (in)
			in_len += sg->length;
		// Entries of a packed table are read in order up to the table's length, so they need
		// neither a link nor NEXT.
		table[done++] = {cpu_to_le64(addr), cpu_to_le32(sg->length), 0, cpu_to_le16(in ? VRING_DESC_F_WRITE : 0)};
		return true;
	});
	size_t table_bytes = total_sg * sizeof(struct vring_packed_desc);
	dma_addr_t addr = 0;
	if (ok) {
		addr = map_single(r, table, table_bytes, DMA_TO_DEVICE);
		ok = !map_failed(r, addr);
	}
	if (!ok) {
		unmap_table(r, table, done);
		kfree(table);
		return -ENOMEM;
	}
	struct vring_packed_desc *d = &r->packed.desc[head];
	d->addr = cpu_to_le64(addr);
	d->len = cpu_to_le32((u32)table_bytes);
	d->id = cpu_to_le16((u16)id);
	// Has to be taken before step_slot, which may flip the lap bits for the following position.
	u16 head_flags = VRING_DESC_F_INDIRECT | r->packed.lap_flags;
	// INDIRECT stays in the recorded flags, so unmap_one later treats the address as a table.
	if (r->map_via_dma)
		r->packed.slot_dma[id] = {addr, (u32)table_bytes, head_flags};
	unsigned int i = head;
	step_slot(r, i);
	r->packed.next_slot = (u16)i;
	r->vq.num_free -= 1;
	struct slot *s = &r->packed.slot_state[id];
	r->free_first = s->next_free;
	s->token = data;
	s->indirect_or_ctx = table;
	s->count = 1;
	s->chain_last = (u16)id;
	s->indirect_num = (u16)total_sg;
	s->in_len = in_len;
	// The head becomes available last, once everything it points at is written.
	virtio_wmb(r->weak_barriers);
	WRITE_ONCE(d->flags, cpu_to_le16(head_flags));
	r->added_since_kick += 1;
	return 0;
}

int add_packed(vq_ring *r, sg_walk &walk, unsigned int total_sg, void *data, void *ctx, gfp_t gfp)
{
	if (r->use_indirect && total_sg > 1 && r->vq.num_free) {
		auto *table = (struct vring_packed_desc *)kmalloc_array(total_sg, sizeof(struct vring_packed_desc),
									gfp & ~__GFP_HIGHMEM);
		// Without a table the buffer falls through to ring descriptors.
		if (table)
			return add_indirect_packed(r, walk, total_sg, data, table);
	} else if (!r->use_indirect) {
		WARN_ON_ONCE(total_sg > r->packed.num);
	}
	if (r->vq.num_free < total_sg)
		return -ENOSPC;

	// Two sequences run side by side: ring positions from head, which are consecutive, and ids
	// from the free-id chain. In a ring of 8 with next_slot 6, three entries fill positions 6, 7
	// and 0. If the free ids run 2, 5, 3, the three descriptors carry id 2, while 5 and 3 just
	// hold mapping records.
	const unsigned int head = r->packed.next_slot, id = r->free_first;
	// step_slot changes both of these during the walk, so they are saved for the case that a
	// mapping fails.
	const u16 lap_before = r->packed.lap_flags;
	const bool wrap_before = r->packed.avail_wrap;
	unsigned int i = head, curr = id, prev = id, done = 0;
	u16 head_flags = 0;
	u32 in_len = 0;
	bool ok = walk.each([&](struct scatterlist *sg, bool in) {
		dma_addr_t addr = map_one_sg(r, sg, in ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
		if (map_failed(r, addr))
			return false;
		if (in)
			in_len += sg->length;
		// NEXT is decided from the count in advance, because these flags go into the ring during
		// the walk. The lap bits are read afresh per entry, as a chain may cross the end of the
		// ring.
		u16 flags = r->packed.lap_flags | (done + 1 < total_sg ? VRING_DESC_F_NEXT : 0) |
			    (in ? VRING_DESC_F_WRITE : 0);
		struct vring_packed_desc *d = &r->packed.desc[i];
		d->addr = cpu_to_le64(addr);
		d->len = cpu_to_le32(sg->length);
		d->id = cpu_to_le16((u16)id);
		// True for the first entry alone: total_sg does not exceed the free count, so the walk
		// cannot come round to head again.
		if (i == head)
			head_flags = flags;
		else
			WRITE_ONCE(d->flags, cpu_to_le16(flags));
		if (r->map_via_dma)
			r->packed.slot_dma[curr] = {addr, sg->length, flags};
		prev = curr;
		curr = r->packed.slot_state[curr].next_free;
		step_slot(r, i);
		done++;
		return true;
	});
	if (!ok) {
		for (unsigned int n = 0, c = id; n < done; n++, c = r->packed.slot_state[c].next_free)
			unmap_one(r, r->packed.slot_dma[c].addr, r->packed.slot_dma[c].len, r->packed.slot_dma[c].flags,
				  VRING_DESC_F_WRITE, VRING_DESC_F_INDIRECT);
		r->packed.lap_flags = lap_before;
		r->packed.avail_wrap = wrap_before;
		return -EIO;
	}
	r->vq.num_free -= total_sg;
	r->packed.next_slot = (u16)i;
	// curr is the first id after the buffer's own, and prev, kept as chain_last, is where
	// detach_packed will join the chains again.
	r->free_first = curr;
	struct slot *s = &r->packed.slot_state[id];
	s->token = data;
	s->indirect_or_ctx = ctx;
	s->count = (u16)total_sg;
	s->chain_last = (u16)prev;
	s->indirect_num = 0;
	s->in_len = in_len;
	// The chain becomes visible to the device only once it is complete.
	virtio_wmb(r->weak_barriers);
	WRITE_ONCE(r->packed.desc[head].flags, cpu_to_le16(head_flags));
	r->added_since_kick += total_sg;
	return 0;
}

// Returns the buffer's whole id chain in one step. For ids 2, 5, 3 and free_first 7, id 3 is
// linked to 7 and free_first becomes 2. The links inside the chain are untouched, so the unmapping
// loop can still follow them for count steps.
void detach_packed(vq_ring *r, unsigned int id, void **ctx)
{
	struct slot *s = &r->packed.slot_state[id];
	s->token = nullptr;
	r->packed.slot_state[s->chain_last].next_free = (u16)r->free_first;
	r->free_first = id;
	r->vq.num_free += s->count;
	if (r->map_via_dma) {
		unsigned int c = id;
		for (unsigned int n = 0; n < s->count; n++, c = r->packed.slot_state[c].next_free)
			unmap_one(r, r->packed.slot_dma[c].addr, r->packed.slot_dma[c].len, r->packed.slot_dma[c].flags,
				  VRING_DESC_F_WRITE, VRING_DESC_F_INDIRECT);
	}
	if (s->indirect_num) {
		auto *table = (struct vring_packed_desc *)s->indirect_or_ctx;
		unmap_table(r, table, s->indirect_num);
		kfree(table);
		s->indirect_num = 0;
	} else if (ctx) {
		*ctx = s->indirect_or_ctx;
	}
	s->indirect_or_ctx = nullptr;
}

void *get_buf_packed(vq_ring *r, unsigned int *len, void **ctx)
{
	if (!is_used_packed(r, r->used_seen_idx, r->packed.used_wrap))
		return nullptr;
	// The id and length may be read only after the flags have shown the descriptor to be used.
	virtio_rmb(r->weak_barriers);
	struct vring_packed_desc *d = &r->packed.desc[r->used_seen_idx];
	u16 id = le16_to_cpu(READ_ONCE(d->id));
	u32 used_len = le32_to_cpu(READ_ONCE(d->len));
	if (len)
		*len = used_len;
	struct slot *s = used_slot(r, r->packed.slot_state, r->packed.num, id, used_len);
	if (!s)
		return nullptr;
	void *token = s->token;
	// The device writes one used descriptor for a whole chain, so the position moves by the
	// buffer's count. In a ring of 8, position 6 with a count of 3 gives 9, which becomes 1 with
	// the wrap flipped.
	unsigned int next = r->used_seen_idx + s->count;
	detach_packed(r, id, ctx);
	if (next >= r->packed.num) {
		next -= r->packed.num;
		r->packed.used_wrap = !r->packed.used_wrap;
	}
	r->used_seen_idx = (u16)next;
	// In this mode the device interrupts at a named position, which must follow the reader. The
	// barrier orders this store before the next look at the ring, as in get_buf_split.
	if (r->packed.event_flags_copy == VRING_PACKED_EVENT_FLAG_DESC) {
		WRITE_ONCE(r->packed.driver->off_wrap,
			   cpu_to_le16((u16)(r->used_seen_idx | (r->packed.used_wrap << VRING_PACKED_EVENT_F_WRAP_CTR))));
		virtio_mb(r->weak_barriers);
	}
	return token;
}

bool kick_prepare_packed(vq_ring *r)
{
	virtio_mb(r->weak_barriers);
	u16 new_idx = r->packed.next_slot;
	u16 old = (u16)(new_idx - r->added_since_kick);
	r->added_since_kick = 0;
	// Offset and flags as one snapshot.
	u32 snap = le32_to_cpu(READ_ONCE(*(__le32 *)r->packed.device));
	u16 off_wrap = (u16)snap, flags = (u16)(snap >> 16);
	// Outside descriptor mode the position has no meaning: the device wants either a kick for any
	// addition or none.
	if (flags != VRING_PACKED_EVENT_FLAG_DESC)
		return flags != VRING_PACKED_EVENT_FLAG_DISABLE;
	bool wrap = off_wrap >> VRING_PACKED_EVENT_F_WRAP_CTR;
	u16 event_idx = off_wrap & (u16)~(1u << VRING_PACKED_EVENT_F_WRAP_CTR);
	// An event position from the previous lap is moved below zero to compare with the new one. In
	// a ring of 8 with 4 descriptors added and next_slot now 2, old is -2; event position 7 of the
	// last lap becomes -1, which lies between them, so a kick is due. The 16-bit arithmetic
	// handles the negative values.
	if (wrap != r->packed.avail_wrap)
		event_idx = (u16)(event_idx - r->packed.num);
	return vring_need_event(event_idx, new_idx, old);
}

// The copy lets the other functions test the current mode without reading shared memory.
void set_driver_flags(vq_ring *r, u16 flags)
{
	r->packed.event_flags_copy = flags;
	WRITE_ONCE(r->packed.driver->flags, cpu_to_le16(flags));
}

// Searches by id, so buffers come back in id order and not in the order they were added.
void *detach_unused_packed(vq_ring *r)
{
	for (unsigned int i = 0; i < r->packed.num; i++) {
		struct slot *s = &r->packed.slot_state[i];
		if (!s->token)
			continue;
		void *token = s->token;
		detach_packed(r, i, nullptr);
		return token;
	}
	WARN_ON(!r->is_broken && r->vq.num_free != r->packed.num);
	return nullptr;
}

struct virtqueue *create_packed(unsigned int index, unsigned int num, struct virtio_device *vdev, bool weak_barriers,
				bool context, vq_notify_fn *notify, vq_callback_t *callback, const char *name)
{
	// Unlike the split ring, num need not be a power of two, because positions wrap by comparison
	// and not by a mask.
	if (!num || num > PACKED_MAX)
		return nullptr;
	const gfp_t gfp = GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN;
	size_t ring_bytes = num * sizeof(struct vring_packed_desc);
	size_t event_bytes = sizeof(struct vring_packed_desc_event);
	dma_addr_t ring_bus = 0, driver_bus = 0, device_bus = 0;
	// Each allocation is tried only if the one before it worked, so on failure the non-null
	// pointers are exactly what must be freed.
	void *ring = alloc_ring(vdev, ring_bytes, &ring_bus, gfp);
	void *driver = ring ? alloc_ring(vdev, event_bytes, &driver_bus, gfp) : nullptr;
	void *device = driver ? alloc_ring(vdev, event_bytes, &device_bus, gfp) : nullptr;
	auto *r = device ? (vq_ring *)kzalloc(sizeof(vq_ring), GFP_KERNEL) : nullptr;
	if (r) {
		r->packed.slot_state = (struct slot *)kcalloc(num, sizeof(struct slot), GFP_KERNEL);
		r->packed.slot_dma = (struct packed_dma *)kcalloc(num, sizeof(struct packed_dma), GFP_KERNEL);
	}
	if (!r || !r->packed.slot_state || !r->packed.slot_dma) {
		if (r) {
			kfree(r->packed.slot_state);
			kfree(r->packed.slot_dma);
			kfree(r);
		}
		if (device)
			free_ring(vdev, event_bytes, device, device_bus);
		if (driver)
			free_ring(vdev, event_bytes, driver, driver_bus);
		if (ring)
			free_ring(vdev, ring_bytes, ring, ring_bus);
		return nullptr;
	}
	r->vq.callback = callback;
	r->vq.vdev = vdev;
	r->vq.name = name;
	r->vq.num_free = num;
	r->vq.index = index;
	r->is_packed = true;
	r->owns_ring = true;
	r->notify = notify;
	// VIRTIO_F_ORDER_PLATFORM overrides the caller's choice and demands the full barriers.
	r->weak_barriers = weak_barriers && !virtio_has_feature(vdev, VIRTIO_F_ORDER_PLATFORM);
	r->map_via_dma = vring_use_dma(vdev);
	// A queue with per-buffer contexts gives up indirect tables, because the slot has one field
	// for both.
	r->use_indirect = virtio_has_feature(vdev, VIRTIO_RING_F_INDIRECT_DESC) && !context;
	r->use_event_idx = virtio_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX);
	r->packed.num = num;
	r->packed.desc = (struct vring_packed_desc *)ring;
	r->packed.driver = (struct vring_packed_desc_event *)driver;
	r->packed.device = (struct vring_packed_desc_event *)device;
	r->packed.desc_ring_bus_addr = ring_bus;
	r->packed.driver_area_bus_addr = driver_bus;
	r->packed.device_area_bus_addr = device_bus;
	r->packed.desc_ring_bytes = ring_bytes;
	r->packed.event_area_bytes = event_bytes;
	r->packed.avail_wrap = true;
	r->packed.used_wrap = true;
	r->packed.lap_flags = PACKED_AVAIL;
	// The last id's link stays 0. It is not followed as a free id, since num_free is 0 by the time
	// that id has been handed out.
	for (unsigned int i = 0; i + 1 < num; i++)
		r->packed.slot_state[i].next_free = (u16)(i + 1);
	// Nobody would handle an interrupt, so the device is asked for none from the start.
	if (!callback)
		set_driver_flags(r, VRING_PACKED_EVENT_FLAG_DISABLE);
	// virtio_break_device finds the queue through this list.
	list_add_tail(&r->vq.list, &vdev->vqs);
	return &r->vq;
}

// Common entry of the add functions: checks the arguments, counts the entries, then hands over to
// the layout's own add. A broken queue gives -EIO; null data, an empty buffer, or a ctx on a queue
// with indirect tables gives -EINVAL.
int add_common(struct virtqueue *_vq, sg_walk &walk, void *data, void *ctx, gfp_t gfp)
{
	vq_ring *r = to_vq(_vq);
	if (WARN_ON_ONCE(!data) || WARN_ON_ONCE(ctx && r->use_indirect))
		return -EINVAL;
	if (r->is_broken)
		return -EIO;
	unsigned int total_sg = 0;
	walk.each([&](struct scatterlist *, bool) {
		total_sg++;
		return true;
	});
	if (WARN_ON_ONCE(!total_sg))
		return -EINVAL;
	return r->is_packed ? add_packed(r, walk, total_sg, data, ctx, gfp) : add_split(r, walk, total_sg, data, ctx, gfp);
}

bool more_used(vq_ring *r)
{
	return r->is_packed ? is_used_packed(r, r->used_seen_idx, r->packed.used_wrap) : more_used_split(r);
}

} // namespace

// ---- the interface ----------------------------------------------------------------------

int virtqueue_add_sgs(struct virtqueue *vq, struct scatterlist *sgs[], unsigned int out_sgs, unsigned int in_sgs,
		      void *data, gfp_t gfp)
{
	// Without limits, each list runs to its own end, so the scatterlists must be properly
	// terminated.
	sg_walk walk{sgs, nullptr, out_sgs, in_sgs};
	return add_common(vq, walk, data, nullptr, gfp);
}

int virtqueue_add_outbuf(struct virtqueue *vq, struct scatterlist *sg, unsigned int num, void *data, gfp_t gfp)
{
	sg_walk walk{&sg, &num, 1, 0};
	return add_common(vq, walk, data, nullptr, gfp);
}

int virtqueue_add_inbuf(struct virtqueue *vq, struct scatterlist *sg, unsigned int num, void *data, gfp_t gfp)
{
	sg_walk walk{&sg, &num, 0, 1};
	return add_common(vq, walk, data, nullptr, gfp);
}

int virtqueue_add_inbuf_ctx(struct virtqueue *vq, struct scatterlist *sg, unsigned int num, void *data, void *ctx,
			    gfp_t gfp)
{
	// The ctx comes back through virtqueue_get_buf_ctx. If indirect descriptors were negotiated,
	// the queue must have been created with context set, or the add is refused.
	sg_walk walk{&sg, &num, 0, 1};
	return add_common(vq, walk, data, ctx, gfp);
}

// Resets the count of unannounced buffers, so a true result must be followed by virtqueue_notify,
// or the device may not learn of them.
bool virtqueue_kick_prepare(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	return r->is_packed ? kick_prepare_packed(r) : kick_prepare_split(r);
}

bool virtqueue_notify(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	if (r->is_broken)
		return false;
	// A transport that cannot deliver the notification marks the queue broken, and later adds and
	// gets fail at once.
	if (!r->notify(vq)) {
		r->is_broken = true;
		return false;
	}
	return true;
}

bool virtqueue_kick(struct virtqueue *vq)
{
	if (virtqueue_kick_prepare(vq))
		return virtqueue_notify(vq);
	// True also when the device wanted no kick; false means that the queue is broken.
	return true;
}

void *virtqueue_get_buf_ctx(struct virtqueue *vq, unsigned int *len, void **ctx)
{
	vq_ring *r = to_vq(vq);
	// Null therefore means either nothing used or a broken queue; virtqueue_is_broken tells them
	// apart.
	if (r->is_broken)
		return nullptr;
	return r->is_packed ? get_buf_packed(r, len, ctx) : get_buf_split(r, len, ctx);
}

void *virtqueue_get_buf(struct virtqueue *vq, unsigned int *len) { return virtqueue_get_buf_ctx(vq, len, nullptr); }

// A hint to the device, not a barrier: a callback may still come afterwards. In the split ring
// with event indices only the driver's copy changes, and get_buf_split then stops moving the used
// event index forward.
void virtqueue_disable_cb(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	if (r->is_packed) {
		if (r->packed.event_flags_copy != VRING_PACKED_EVENT_FLAG_DISABLE)
			set_driver_flags(r, VRING_PACKED_EVENT_FLAG_DISABLE);
	} else if (!(r->split.avail_flags_copy & VRING_AVAIL_F_NO_INTERRUPT)) {
		r->split.avail_flags_copy |= VRING_AVAIL_F_NO_INTERRUPT;
		set_avail_flags(r);
	}
}

// Turns callbacks on and returns the current read position for virtqueue_poll. In the packed ring
// the top bit of that value is the wrap counter, so callers should pass it on unchanged.
unsigned int virtqueue_enable_cb_prepare(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	if (r->is_packed) {
		u16 pos = (u16)(r->used_seen_idx | (r->packed.used_wrap << VRING_PACKED_EVENT_F_WRAP_CTR));
		if (r->use_event_idx) {
			WRITE_ONCE(r->packed.driver->off_wrap, cpu_to_le16(pos));
			// The position must be visible before descriptor mode is switched on, or the device
			// could act on an old one.
			virtio_wmb(r->weak_barriers);
		}
		if (r->packed.event_flags_copy == VRING_PACKED_EVENT_FLAG_DISABLE)
			set_driver_flags(r, r->use_event_idx ? VRING_PACKED_EVENT_FLAG_DESC : VRING_PACKED_EVENT_FLAG_ENABLE);
		return pos;
	}
	if (r->split.avail_flags_copy & VRING_AVAIL_F_NO_INTERRUPT) {
		r->split.avail_flags_copy &= (u16)~VRING_AVAIL_F_NO_INTERRUPT;
		set_avail_flags(r);
	}
	WRITE_ONCE(vring_used_event(&r->split.vring), cpu_to_le16(r->used_seen_idx));
	return r->used_seen_idx;
}

bool virtqueue_poll(struct virtqueue *vq, unsigned int last_used_idx)
{
	vq_ring *r = to_vq(vq);
	if (r->is_broken)
		return false;
	// Orders the enabling of callbacks before the look at the ring. Without it, a buffer used in
	// between could bring neither an interrupt nor a true result here.
	virtio_mb(r->weak_barriers);
	if (!r->is_packed)
		return (u16)last_used_idx != le16_to_cpu(READ_ONCE(r->split.vring.used->idx));
	// Splits the value from virtqueue_enable_cb_prepare: 0x8003 is position 3 with wrap counter 1.
	u16 idx = (u16)(last_used_idx & ~(1u << VRING_PACKED_EVENT_F_WRAP_CTR));
	bool wrap = (last_used_idx >> VRING_PACKED_EVENT_F_WRAP_CTR) & 1;
	return idx < r->packed.num && is_used_packed(r, idx, wrap);
}

// False means that more buffers were used in the meantime. The caller should then process them
// before relying on a callback, since no interrupt need follow for them.
bool virtqueue_enable_cb(struct virtqueue *vq)
{
	unsigned int pos = virtqueue_enable_cb_prepare(vq);
	return !virtqueue_poll(vq, pos);
}

// Like virtqueue_enable_cb, but with event indices it asks for the interrupt only after about
// three quarters of the outstanding work is done, which saves interrupts when completions are not
// urgent.
bool virtqueue_enable_cb_delayed(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	if (r->is_packed) {
		if (r->use_event_idx) {
			// In a full ring of 8 read up to position 4, bufs is 6 and the target 10, which
			// becomes position 2 of the next lap with the wrap flipped.
			unsigned int bufs = (r->packed.num - r->vq.num_free) * 3 / 4;
			unsigned int target = r->used_seen_idx + bufs;
			bool wrap = r->packed.used_wrap;
			if (target >= r->packed.num) {
				target -= r->packed.num;
				wrap = !wrap;
			}
			WRITE_ONCE(r->packed.driver->off_wrap,
				   cpu_to_le16((u16)(target | (wrap << VRING_PACKED_EVENT_F_WRAP_CTR))));
			virtio_wmb(r->weak_barriers);
		}
		if (r->packed.event_flags_copy == VRING_PACKED_EVENT_FLAG_DISABLE)
			set_driver_flags(r, r->use_event_idx ? VRING_PACKED_EVENT_FLAG_DESC : VRING_PACKED_EVENT_FLAG_ENABLE);
		virtio_mb(r->weak_barriers);
		return !is_used_packed(r, r->used_seen_idx, r->packed.used_wrap);
	}
	if (r->split.avail_flags_copy & VRING_AVAIL_F_NO_INTERRUPT) {
		r->split.avail_flags_copy &= (u16)~VRING_AVAIL_F_NO_INTERRUPT;
		set_avail_flags(r);
	}
	// With 20 buffers offered and 12 seen, 8 are outstanding and bufs is 6, so the event index is
	// 18. The result below is false if the device has already used more than 6 of them, as it may
	// have passed that mark unnoticed.
	u16 bufs = (u16)((u16)(r->split.avail_idx_copy - r->used_seen_idx) * 3 / 4);
	WRITE_ONCE(vring_used_event(&r->split.vring), cpu_to_le16((u16)(r->used_seen_idx + bufs)));
	virtio_mb(r->weak_barriers);
	return (u16)(le16_to_cpu(READ_ONCE(r->split.vring.used->idx)) - r->used_seen_idx) <= bufs;
}

// For teardown: once the device is stopped, call it until it returns null to get back the tokens
// of buffers the device did not complete. Their mappings are undone on the way.
void *virtqueue_detach_unused_buf(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	return r->is_packed ? detach_unused_packed(r) : detach_unused_split(r);
}

irqreturn_t vring_interrupt(int, void *_vq)
{
	vq_ring *r = to_vq((struct virtqueue *)_vq);
	// IRQ_NONE lets a shared interrupt line go on to its other handlers.
	if (!more_used(r))
		return IRQ_NONE;
	if (r->is_broken)
		return IRQ_HANDLED;
	if (r->vq.callback)
		r->vq.callback(&r->vq);
	return IRQ_HANDLED;
}

// Builds the driver's state over an existing split ring. owns_ring stays false from kzalloc;
// vring_create_virtqueue sets it afterwards for memory it allocated itself.
struct virtqueue *__vring_new_virtqueue(unsigned int index, struct vring vring, struct virtio_device *vdev,
					bool weak_barriers, bool context, vq_notify_fn *notify, vq_callback_t *callback,
					const char *name)
{
	if (virtio_has_feature(vdev, VIRTIO_F_RING_PACKED))
		return nullptr;
	auto *r = (vq_ring *)kzalloc(sizeof(vq_ring), GFP_KERNEL);
	if (!r)
		return nullptr;
	r->split.slot_state = (struct slot *)kcalloc(vring.num, sizeof(struct slot), GFP_KERNEL);
	r->split.desc_rec = (struct split_desc_rec *)kcalloc(vring.num, sizeof(struct split_desc_rec), GFP_KERNEL);
	if (!r->split.slot_state || !r->split.desc_rec) {
		kfree(r->split.slot_state);
		kfree(r->split.desc_rec);
		kfree(r);
		return nullptr;
	}
	r->vq.callback = callback;
	r->vq.vdev = vdev;
	r->vq.name = name;
	r->vq.num_free = vring.num;
	r->vq.index = index;
	r->notify = notify;
	r->weak_barriers = weak_barriers && !virtio_has_feature(vdev, VIRTIO_F_ORDER_PLATFORM);
	r->map_via_dma = vring_use_dma(vdev);
	r->use_indirect = virtio_has_feature(vdev, VIRTIO_RING_F_INDIRECT_DESC) && !context;
	r->use_event_idx = virtio_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX);
	r->split.vring = vring;
	// Comes after the vring is stored, because set_avail_flags writes through it.
	if (!callback) {
		r->split.avail_flags_copy |= VRING_AVAIL_F_NO_INTERRUPT;
		set_avail_flags(r);
	}
	// Links the free chain in both the records and the ring. The driver walks the records alone.
	for (unsigned int i = 0; i + 1 < vring.num; i++) {
		r->split.desc_rec[i].next = (u16)(i + 1);
		vring.desc[i].next = cpu_to_le16((u16)(i + 1));
	}
	list_add_tail(&r->vq.list, &vdev->vqs);
	return &r->vq;
}

struct virtqueue *vring_create_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
					 struct virtio_device *vdev, bool weak_barriers, bool may_reduce_num, bool context,
					 vq_notify_fn *notify, vq_callback_t *callback, const char *name)
{
	if (virtio_has_feature(vdev, VIRTIO_F_RING_PACKED))
		return create_packed(index, num, vdev, weak_barriers, context, notify, callback, name);
	// Split ring indices are masked with num - 1, which needs a power of two.
	if (num & (num - 1)) {
		dev_warn(&vdev->dev, "Bad virtqueue length %u\n", num);
		return nullptr;
	}
	// The used ring's id field and the indices are 16 bits wide.
	if (!num || num > 32768)
		return nullptr;
	void *queue = nullptr;
	dma_addr_t bus = 0;
	// Tries the full size first and halves it after each failure if the caller allows that. Once
	// the ring fits in a page, the loop ends and the last attempt below is made without
	// __GFP_NOWARN, so its failure is logged.
	for (; num && vring_size(num, vring_align) > PAGE_SIZE; num /= 2) {
		queue = alloc_ring(vdev, vring_size(num, vring_align), &bus, GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO);
		if (queue)
			break;
		if (!may_reduce_num)
			return nullptr;
	}
	// Halving can run down to 0 when even the smallest ring is larger than a page at this
	// alignment.
	if (!num)
		return nullptr;
	if (!queue) {
		queue = alloc_ring(vdev, vring_size(num, vring_align), &bus, GFP_KERNEL | __GFP_ZERO);
		if (!queue)
			return nullptr;
	}
	struct vring vring;
	vring_init(&vring, num, queue, vring_align);
	struct virtqueue *vq = __vring_new_virtqueue(index, vring, vdev, weak_barriers, context, notify, callback, name);
	if (!vq) {
		free_ring(vdev, vring_size(num, vring_align), queue, bus);
		return nullptr;
	}
	vq_ring *r = to_vq(vq);
	// Recorded with the final num, which may be smaller than requested; vring_del_virtqueue frees
	// by these values.
	r->split.ring_bus_addr = bus;
	r->split.ring_bytes = vring_size(num, vring_align);
	r->owns_ring = true;
	return vq;
}

// The caller keeps ownership of pages and must hold them until the queue is deleted. Such a queue
// has no bus address of its own, so the address getters warn about it.
struct virtqueue *vring_new_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
				      struct virtio_device *vdev, bool weak_barriers, bool context, void *pages,
				      vq_notify_fn *notify, vq_callback_t *callback, const char *name)
{
	if (virtio_has_feature(vdev, VIRTIO_F_RING_PACKED))
		return nullptr;
	struct vring vring;
	vring_init(&vring, num, pages, vring_align);
	return __vring_new_virtqueue(index, vring, vdev, weak_barriers, context, notify, callback, name);
}

// The device must have stopped using the ring. Buffers still in flight are neither unmapped nor
// handed back here, so drain them first with virtqueue_detach_unused_buf.
void vring_del_virtqueue(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	struct virtio_device *vdev = vq->vdev;
	if (r->is_packed) {
		free_ring(vdev, r->packed.desc_ring_bytes, r->packed.desc, r->packed.desc_ring_bus_addr);
		free_ring(vdev, r->packed.event_area_bytes, r->packed.driver, r->packed.driver_area_bus_addr);
		free_ring(vdev, r->packed.event_area_bytes, r->packed.device, r->packed.device_area_bus_addr);
		kfree(r->packed.slot_state);
		kfree(r->packed.slot_dma);
	} else {
		if (r->owns_ring)
			free_ring(vdev, r->split.ring_bytes, r->split.vring.desc, r->split.ring_bus_addr);
		kfree(r->split.slot_state);
		kfree(r->split.desc_rec);
	}
	list_del(&vq->list);
	kfree(r);
}

// Drops the transport feature bits that this ring code does not implement, so they are not
// accepted by accident. Support for a new one needs a case here.
void vring_transport_features(struct virtio_device *vdev)
{
	for (unsigned int i = VIRTIO_TRANSPORT_F_START; i < VIRTIO_TRANSPORT_F_END; i++) {
		switch (i) {
		case VIRTIO_RING_F_INDIRECT_DESC:
		case VIRTIO_RING_F_EVENT_IDX:
		case VIRTIO_F_VERSION_1:
		case VIRTIO_F_IOMMU_PLATFORM:
		case VIRTIO_F_RING_PACKED:
		case VIRTIO_F_ORDER_PLATFORM:
			break;
		default:
			__virtio_clear_bit(vdev, i);
		}
	}
}

// May be less than was asked for, if vring_create_virtqueue had to shrink the ring.
unsigned int virtqueue_get_vring_size(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	return r->is_packed ? r->packed.num : r->split.vring.num;
}

bool virtqueue_is_broken(struct virtqueue *vq) { return READ_ONCE(to_vq(vq)->is_broken); }

// For a device that is gone: further adds return -EIO, gets return null and interrupts no longer
// reach the callbacks. Buffers in flight stay where they are until they are detached.
void virtio_break_device(struct virtio_device *dev)
{
	struct virtqueue *vq;
	list_for_each_entry(vq, &dev->vqs, list)
		WRITE_ONCE(to_vq(vq)->is_broken, true);
}

dma_addr_t virtqueue_get_desc_addr(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	WARN_ON_ONCE(!r->owns_ring);
	return r->is_packed ? r->packed.desc_ring_bus_addr : r->split.ring_bus_addr;
}

dma_addr_t virtqueue_get_avail_addr(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	WARN_ON_ONCE(!r->owns_ring);
	if (r->is_packed)
		return r->packed.driver_area_bus_addr;
	// The split ring is one allocation, so the part's offset from the descriptor table carries
	// over to the bus address. With 256 descriptors of 16 bytes, the available ring starts 4096
	// bytes in.
	return r->split.ring_bus_addr + ((char *)r->split.vring.avail - (char *)r->split.vring.desc);
}

dma_addr_t virtqueue_get_used_addr(struct virtqueue *vq)
{
	vq_ring *r = to_vq(vq);
	WARN_ON_ONCE(!r->owns_ring);
	if (r->is_packed)
		return r->packed.device_area_bus_addr;
	return r->split.ring_bus_addr + ((char *)r->split.vring.used - (char *)r->split.vring.desc);
}

// Has content only for a split queue; for a packed one this struct stays zeroed.
const struct vring *virtqueue_get_vring(struct virtqueue *vq) { return &to_vq(vq)->split.vring; }

// Largest single mapping a driver may put in one entry. Without the DMA API there is no such
// limit.
size_t virtio_max_dma_size(struct virtio_device *vdev)
{
	if (vring_use_dma(vdev))
		return dma_max_mapping_size(vdev->dev.parent);
	return SIZE_MAX;
}
