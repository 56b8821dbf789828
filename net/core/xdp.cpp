// XDP receive-queue records and memory models: a driver registers each receive queue it runs
// programs on, with the state catching drivers that register twice or a queue they promised
// not to; and it names how a received frame's memory is given back, so that whoever
// finishes with a frame that left the driver returns it to the right allocator.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/idr.h>
#include <ombri/mm.h>
#include <ombri/mutex.h>
#include <ombri/netdevice.h>
#include <ombri/page_alloc.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/xdp.h>

// Keeps a state per receive queue and, for memory models with an allocator, an id that leads back
// to it. Registering such a model takes an id from mem_id_pool and inserts an entry in mem_id_ht;
// the queue's mem then holds type and id. __xdp_return switches on that type and, for zero-copy
// memory, looks the entry up by id under RCU. Table changes and id allocation happen under
// mem_id_lock, while a removed entry and its id are released later from an RCU callback.
#define REG_STATE_NEW 0x0
#define MEM_ID_MAX 0xFFFE
// Ids start at 1 because an id of 0 in a queue's mem means that no allocator was registered.
#define MEM_ID_MIN 1

namespace {

DEFINE_MUTEX(mem_id_lock);
DEFINE_IDA(mem_id_pool);
int mem_id_next = MEM_ID_MIN;
bool mem_id_init;
struct rhashtable mem_id_ht;

u32 xdp_mem_id_hashfn(const void *data, u32 len, u32 seed)
{
	// The id is its own hash: ids are handed out densely.
	return *(const u32 *)data;
}

int xdp_mem_id_cmp(struct rhashtable_compare_arg *arg, const void *ptr)
{
	const struct xdp_mem_allocator *xa = (const struct xdp_mem_allocator *)ptr;
	u32 mem_id = *(const u32 *)arg->key;
	return xa->mem.id != mem_id;
}

const struct rhashtable_params mem_id_rht_params = {
	.nelem_hint = 64,
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct xdp_mem_allocator, mem.id),
	.head_offset = offsetof(struct xdp_mem_allocator, node),
	.max_size = MEM_ID_MAX,
	.min_size = 8,
	.automatic_shrinking = true,
	.hashfn = xdp_mem_id_hashfn,
	.obj_hashfn = nullptr,
	.obj_cmpfn = xdp_mem_id_cmp,
};

void __xdp_mem_allocator_rcu_free(struct rcu_head *rcu)
{
	struct xdp_mem_allocator *xa = container_of(rcu, struct xdp_mem_allocator, rcu);
	// The id goes back to the pool after the grace period, so it is not given to a new allocator
	// while a reader may still be using this entry. This has to come before the field is
	// overwritten below.
	ida_free(&mem_id_pool, xa->mem.id);
	// What a late reader would still find is plainly dead.
	xa->mem.id = 0xFFFF;
	xa->mem.type = 0xF0F0;
	xa->allocator = (void *)0xDEAD9001;
	kfree(xa);
}

void mem_id_disconnect(int id)
{
	mutex_lock(&mem_id_lock);
	auto *xa = (struct xdp_mem_allocator *)rhashtable_lookup_fast(&mem_id_ht, &id);
	if (!xa) {
		mutex_unlock(&mem_id_lock);
		WARN(1, "Request remove non-existing id(%d), driver bug?", id);
		return;
	}
	if (!rhashtable_remove_fast(&mem_id_ht, &xa->node))
		call_rcu(&xa->rcu, __xdp_mem_allocator_rcu_free);
	mutex_unlock(&mem_id_lock);
}

int __mem_id_init_hash_table(void)
{
	// The caller tests the flag without the lock first; this second test, under mem_id_lock, stops
	// two callers from both building the table.
	if (likely(mem_id_init))
		return 0;
	int ret = rhashtable_init(&mem_id_ht, &mem_id_rht_params);
	if (ret < 0) {
		WARN(1, "rhashtable_init failed: %d\n", ret);
		return ret;
	}
	// The table is complete before anyone sees it marked made.
	smp_mb();
	mem_id_init = true;
	return 0;
}

// The next free id from where the last one was taken, once around to the lowest.
int __mem_id_cyclic_get(gfp_t gfp)
{
	// One wrap is allowed. With mem_id_next at 65534 the range up to 65533 is empty, so the search
	// restarts at 1; a second -ENOSPC means every id is taken and is returned.
	int retries = 1;
	int id;
again:
	id = ida_alloc_range(&mem_id_pool, (unsigned int)mem_id_next, MEM_ID_MAX - 1, gfp);
	if (id < 0) {
		if (id == -ENOSPC && retries--) {
			mem_id_next = MEM_ID_MIN;
			goto again;
		}
		return id;
	}
	mem_id_next = id + 1;
	return id;
}

bool __is_supported_mem_type(enum xdp_mem_type type)
{
	if (type == MEM_TYPE_PAGE_POOL)
		return false;
	return type < MEM_TYPE_MAX;
}

// Call it inside an RCU read section and use the result there alone, since the entry may be freed
// once the section ends.
struct xdp_mem_allocator *mem_allocator_of(u32 id)
{
	return (struct xdp_mem_allocator *)rhashtable_lookup(&mem_id_ht, &id);
}

void __xdp_return(void *data, struct xdp_mem_info *mem, bool napi_direct, unsigned long handle)
{
	switch (mem->type) {
	case MEM_TYPE_PAGE_POOL:
		// No page pool exists here: nothing holds such a frame's page.
		rcu_read_lock();
		(void)mem_allocator_of(mem->id);
		rcu_read_unlock();
		break;
	case MEM_TYPE_PAGE_SHARED:
		page_frag_free(data);
		break;
	case MEM_TYPE_PAGE_ORDER0:
		put_page(virt_to_page(data));
		break;
	case MEM_TYPE_ZERO_COPY: {
		// The read section spans the callback, so the entry, which holds the allocator pointer,
		// cannot be freed while it runs.
		rcu_read_lock();
		struct xdp_mem_allocator *xa = mem_allocator_of(mem->id);
		if (xa)
			xa->zc_alloc->free(xa->zc_alloc, handle);
		rcu_read_unlock();
		break;
	}
	default:
		break;
	}
}

} // namespace

void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq)
{
	// A queue declared unused was never registered: there is nothing to take down.
	if (xdp_rxq->reg_state == RXQ_STATE_UNUSED)
		return;
	WARN(!(xdp_rxq->reg_state == RXQ_STATE_REGISTERED), "Driver BUG");
	// This must come before the state changes, as it refuses a queue that is not registered and
	// needs mem.id and mem.type, which are cleared below.
	xdp_rxq_info_unreg_mem_model(xdp_rxq);
	xdp_rxq->reg_state = RXQ_STATE_UNREGISTERED;
	xdp_rxq->dev = nullptr;
	xdp_rxq->mem.id = 0;
	xdp_rxq->mem.type = 0;
}
EXPORT_SYMBOL(xdp_rxq_info_unreg);

int xdp_rxq_info_reg(struct xdp_rxq_info *xdp_rxq, struct net_device *dev, u32 queue_index)
{
	if (xdp_rxq->reg_state == RXQ_STATE_UNUSED) {
		WARN(1, "Driver promised not to register this");
		return -EINVAL;
	}
	if (xdp_rxq->reg_state == RXQ_STATE_REGISTERED) {
		WARN(1, "Missing unregister, handled but fix driver");
		// The old allocator id has to be released before the memset below wipes it from the
		// record.
		xdp_rxq_info_unreg(xdp_rxq);
	}
	if (!dev) {
		WARN(1, "Missing net_device from driver");
		return -ENODEV;
	}
	memset(xdp_rxq, 0, sizeof(*xdp_rxq));
	xdp_rxq->dev = dev;
	xdp_rxq->queue_index = queue_index;
	xdp_rxq->reg_state = RXQ_STATE_REGISTERED;
	return 0;
}
EXPORT_SYMBOL(xdp_rxq_info_reg);

void xdp_rxq_info_unused(struct xdp_rxq_info *xdp_rxq) { xdp_rxq->reg_state = RXQ_STATE_UNUSED; }
EXPORT_SYMBOL(xdp_rxq_info_unused);

bool xdp_rxq_info_is_reg(struct xdp_rxq_info *xdp_rxq) { return xdp_rxq->reg_state == RXQ_STATE_REGISTERED; }
EXPORT_SYMBOL(xdp_rxq_info_is_reg);

int xdp_rxq_info_reg_mem_model(struct xdp_rxq_info *xdp_rxq, enum xdp_mem_type type, void *allocator)
{
	if (xdp_rxq->reg_state != RXQ_STATE_REGISTERED) {
		WARN(1, "Missing register, driver bug");
		return -EFAULT;
	}
	if (!__is_supported_mem_type(type))
		return -EOPNOTSUPP;
	xdp_rxq->mem.type = type;
	if (!allocator) {
		if (type == MEM_TYPE_PAGE_POOL || type == MEM_TYPE_ZERO_COPY)
			return -EINVAL;
		return 0;
	}
	if (!mem_id_init) {
		mutex_lock(&mem_id_lock);
		int ret = __mem_id_init_hash_table();
		mutex_unlock(&mem_id_lock);
		if (ret < 0)
			return ret;
	}
	auto *xdp_alloc = (struct xdp_mem_allocator *)kzalloc(sizeof(struct xdp_mem_allocator), GFP_KERNEL);
	if (!xdp_alloc)
		return -ENOMEM;
	mutex_lock(&mem_id_lock);
	int id = __mem_id_cyclic_get(GFP_KERNEL);
	if (id < 0) {
		mutex_unlock(&mem_id_lock);
		kfree(xdp_alloc);
		return id;
	}
	xdp_rxq->mem.id = (u32)id;
	// The entry's copy of mem holds the table key, so it is taken after the id is set and before
	// the insert.
	xdp_alloc->mem = xdp_rxq->mem;
	xdp_alloc->allocator = allocator;
	int err = rhashtable_insert_fast(&mem_id_ht, &xdp_alloc->node);
	if (err) {
		// The entry never reached the table, so no reader can hold it and it is undone at once,
		// without a grace period.
		ida_free(&mem_id_pool, (unsigned int)id);
		xdp_rxq->mem.id = 0;
		mutex_unlock(&mem_id_lock);
		kfree(xdp_alloc);
		return err;
	}
	mutex_unlock(&mem_id_lock);
	return 0;
}
EXPORT_SYMBOL(xdp_rxq_info_reg_mem_model);

void xdp_rxq_info_unreg_mem_model(struct xdp_rxq_info *xdp_rxq)
{
	if (xdp_rxq->reg_state != RXQ_STATE_REGISTERED) {
		WARN(1, "Missing register, driver bug");
		return;
	}
	int id = (int)xdp_rxq->mem.id;
	if (id == 0)
		return;
	if (xdp_rxq->mem.type == MEM_TYPE_ZERO_COPY) {
		mem_id_disconnect(id);
		return;
	}
	if (xdp_rxq->mem.type == MEM_TYPE_PAGE_POOL) {
		rcu_read_lock();
		(void)mem_allocator_of((u32)id);
		rcu_read_unlock();
	}
}
EXPORT_SYMBOL(xdp_rxq_info_unreg_mem_model);

// The frame carries its own memory record, so the receive queue is not consulted.
void xdp_return_frame(struct xdp_frame *xdpf) { __xdp_return(xdpf->data, &xdpf->mem, false, 0); }
EXPORT_SYMBOL(xdp_return_frame);

void xdp_return_frame_rx_napi(struct xdp_frame *xdpf) { __xdp_return(xdpf->data, &xdpf->mem, true, 0); }
EXPORT_SYMBOL(xdp_return_frame_rx_napi);

// The memory record comes from the buffer's queue here, so xdp->rxq must be set.
void xdp_return_buff(struct xdp_buff *xdp) { __xdp_return(xdp->data, &xdp->rxq->mem, true, xdp->handle); }
EXPORT_SYMBOL(xdp_return_buff);

void __xdp_release_frame(void *data, struct xdp_mem_info *mem)
{
	// Only page-pool frames are accounted, and no pool exists here.
	rcu_read_lock();
	(void)mem_allocator_of(mem->id);
	rcu_read_unlock();
}
EXPORT_SYMBOL(__xdp_release_frame);

// Copies the buffer into a fresh page laid out as frame header, metadata, data. On success the
// buffer has been given back; on null it is still the caller's.
struct xdp_frame *xdp_convert_zc_to_xdp_frame(struct xdp_buff *xdp)
{
	// A data_meta beyond data marks a buffer without metadata.
	unsigned int metasize = xdp->data_meta <= xdp->data ? (unsigned int)((char *)xdp->data - (char *)xdp->data_meta) : 0;
	unsigned int totsize = (unsigned int)((char *)xdp->data_end - (char *)xdp->data) + metasize;
	if (sizeof(struct xdp_frame) + totsize > PAGE_SIZE)
		return nullptr;
	struct page *page = alloc_page(GFP_ATOMIC | __GFP_MEMALLOC);
	if (!page)
		return nullptr;
	char *addr = (char *)page_address(page);
	memset(addr, 0, sizeof(struct xdp_frame));
	auto *xdpf = (struct xdp_frame *)addr;
	addr += sizeof(*xdpf);
	memcpy(addr, xdp->data_meta <= xdp->data ? xdp->data_meta : xdp->data, totsize);
	xdpf->data = addr + metasize;
	xdpf->len = (u16)(totsize - metasize);
	xdpf->headroom = 0;
	xdpf->metasize = (u16)metasize;
	xdpf->mem.type = MEM_TYPE_PAGE_ORDER0;
	// The copy is finished, so the buffer can go back; doing this earlier would let it be reused
	// while still being read.
	xdp_return_buff(xdp);
	return xdpf;
}
EXPORT_SYMBOL(xdp_convert_zc_to_xdp_frame);
