/* The DMA engine: providers (DMA controller drivers) register a dma_device with its channels,
 * capabilities and operations; clients take channels by device-tree name, through a
 * provider's filter map, by capability mask and filter, or as anonymous public channels, then
 * configure them, prepare transfers, submit and start them and learn their progress. Every
 * channel is a device of the class "dma" named "dma<provider>chan<index>". */
#ifndef OMBRI_DMAENGINE_H
#define OMBRI_DMAENGINE_H

#include <ombri/atomic.h>
#include <ombri/device.h>
#include <ombri/dma-direction.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kref.h>
#include <ombri/list.h>
#include <ombri/types.h>

struct device;
struct device_node;
struct module;
struct scatterlist;

typedef s32 dma_cookie_t;
/* Valid cookies start above zero, which leaves 0 for a descriptor that has none pending and
   negative values for errors. */
#define DMA_MIN_COOKIE 1

/* A failed submit returns its negative errno in place of a cookie, so the cookie itself is the
   error code. Zero and positive cookies give 0. */
static inline int dma_submit_error(dma_cookie_t cookie) { return cookie < 0 ? cookie : 0; }

enum dma_status {
	DMA_COMPLETE,
	DMA_IN_PROGRESS,
	DMA_PAUSED,
	DMA_ERROR,
};

/* The enumerators are bit numbers in dma_cap_mask_t, not masks: DMA_SLAVE is 10, so its capability
   bit is 1UL << 10, or 0x400. New types go before DMA_TX_TYPE_END, which the size check of the
   mask relies on. */
enum dma_transaction_type {
	DMA_MEMCPY,
	DMA_XOR,
	DMA_PQ,
	DMA_XOR_VAL,
	DMA_PQ_VAL,
	DMA_MEMSET,
	DMA_MEMSET_SG,
	DMA_INTERRUPT,
	DMA_PRIVATE,
	DMA_ASYNC_TX,
	DMA_SLAVE,
	DMA_CYCLIC,
	DMA_INTERLEAVE,
	DMA_TX_TYPE_END,
};

/* Not interchangeable with enum dma_data_direction, which serves cache maintenance: 0 is
   DMA_MEM_TO_MEM here but DMA_BIDIRECTIONAL there, and only 1 and 2 happen to agree. */
enum dma_transfer_direction {
	DMA_MEM_TO_MEM,
	DMA_MEM_TO_DEV,
	DMA_DEV_TO_MEM,
	DMA_DEV_TO_DEV,
	DMA_TRANS_NONE,
};

/* Each value is the width in bytes, so it can be used directly in arithmetic; there is no code for
   3. */
enum dma_slave_buswidth {
	DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
	DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
	DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
	DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
	DMA_SLAVE_BUSWIDTH_8_BYTES = 8,
};

/* How finely a channel reports what is left of a transfer. */
enum dma_residue_granularity {
	DMA_RESIDUE_GRANULARITY_DESCRIPTOR = 0,
	DMA_RESIDUE_GRANULARITY_SEGMENT = 1,
	DMA_RESIDUE_GRANULARITY_BURST = 2,
};

/* Separate bits, to be combined with | into the flags argument of the prepare operations. */
enum dma_ctrl_flags {
	DMA_PREP_INTERRUPT = 1 << 0,
	DMA_CTRL_ACK = 1 << 1,
	/* The descriptor may be submitted again after it completed. */
	DMA_CTRL_REUSE = 1 << 2,
};

enum sum_check_flags {
	SUM_CHECK_P_RESULT = 1 << 0,
	SUM_CHECK_Q_RESULT = 1 << 1,
};

struct dma_slave_config {
	enum dma_transfer_direction direction;
	phys_addr_t src_addr;
	phys_addr_t dst_addr;
	enum dma_slave_buswidth src_addr_width;
	enum dma_slave_buswidth dst_addr_width;
	u32 src_maxburst;
	u32 dst_maxburst;
	bool device_fc;
};

struct dma_slave_caps {
	u32 src_addr_widths;
	u32 dst_addr_widths;
	u32 directions;
	u32 max_burst;
	bool cmd_pause;
	bool cmd_resume;
	bool cmd_terminate;
	enum dma_residue_granularity residue_granularity;
	bool descriptor_reuse;
};

/* Filled by a status query: last is the newest completed cookie, used the newest one handed out.
   The two are equal when nothing is outstanding. */
struct dma_tx_state {
	dma_cookie_t last;
	dma_cookie_t used;
	u32 residue;
};

/* Success is zero, so a zeroed dmaengine_result reads as a transfer without error. */
enum dmaengine_tx_result {
	DMA_TRANS_NOERROR = 0,
	DMA_TRANS_READ_FAILED,
	DMA_TRANS_WRITE_FAILED,
	DMA_TRANS_ABORTED,
};

struct dmaengine_result {
	enum dmaengine_tx_result result;
	u32 residue;
};

typedef void (*dma_async_tx_callback)(void *param);
typedef void (*dma_async_tx_callback_result)(void *param, const struct dmaengine_result *result);

struct dma_chan;
struct dmaengine_unmap_data;
struct dma_interleaved_template;

/* One prepared transfer. Its cookie is given by dma_cookie_assign on the way through tx_submit and
   cleared again by dma_cookie_complete, so a client must keep the value that submit returned
   rather than read it from here later. */
struct dma_async_tx_descriptor {
	dma_cookie_t cookie;
	unsigned long flags;
	struct dma_chan *chan;
	dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
	int (*desc_free)(struct dma_async_tx_descriptor *tx);
	dma_async_tx_callback callback;
	dma_async_tx_callback_result callback_result;
	/* One parameter serves both callback forms; they differ in whether the outcome is passed as
	   well. */
	void *callback_param;
	struct dmaengine_unmap_data *unmap;
};

/* Mapping bookkeeping of a memory-to-memory transfer: the to-device addresses first, then
 * the from-device ones, then the bidirectional ones. */
struct dmaengine_unmap_data {
	/* The counts are eight bits wide, so one record describes at most 255 addresses. */
	u8 map_cnt;
	u8 to_cnt;
	/* The groups in addr have no separators, so positions follow from the counts: with to_cnt 2
	   and from_cnt 1, the from-device address is addr[2] and the bidirectional ones start at
	   addr[3]. */
	u8 from_cnt;
	u8 bidi_cnt;
	struct device *dev;
	struct kref kref;
	size_t len;
	/* Flexible array: sizeof the structure does not include it, so the allocation must add room
	   for the addresses. */
	dma_addr_t addr[];
};

typedef struct {
	unsigned long bits[1];
} dma_cap_mask_t;
/* The helpers below touch bits[0] alone, so a type numbered past the word would shift out of
   range. This stops the build before that can happen. */
static_assert(DMA_TX_TYPE_END <= 8 * sizeof(unsigned long), "the mask is one word");

/* A provider's board-level routing: a client device and its channel name to a filter
 * parameter. */
struct dma_slave_map {
	const char *devname;
	const char *slave;
	void *param;
};

typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);

/* The map has no terminating entry; mapcnt alone bounds it and must match the array. */
struct dma_filter {
	dma_filter_fn fn;
	int mapcnt;
	const struct dma_slave_map *map;
};

struct dma_router {
	struct device *dev;
	void (*route_free)(struct device *dev, void *route_data);
};

/* Kept per CPU so that counting a transfer needs no cache line shared between processors; a total
   is the sum over the CPUs. */
struct dma_chan_percpu {
	unsigned long memcpy_count;
	unsigned long bytes_transferred;
};

/* The class device of one channel; it outlives the channel while sysfs holds it. */
struct dma_chan_dev {
	struct dma_chan *chan;
	struct device device;
	int dev_id;
	atomic_t *idr_ref;
};

struct dma_device;

/* One channel of a provider. Progress is told by two numbers alone: cookie, the last handed out,
   and completed_cookie, the last finished. The distance between them is the work outstanding, and
   dma_cookie_status derives its answer from the pair. */
struct dma_chan {
	struct dma_device *device;
	dma_cookie_t cookie;
	dma_cookie_t completed_cookie;
	int chan_id;
	struct dma_chan_dev *dev;
	struct list_head device_node;
	struct dma_chan_percpu __percpu *local;
	int client_count;
	int table_count;
	struct dma_router *router;
	/* Opaque to the engine's types: it is the argument that the router's route_free takes back, so
	   it belongs with the router set beside it. */
	void *route_data;
	void *private_;
};

/* What a provider fills in. The client wrappers at the end of this header reach the operations
   through chan->device; some of them tolerate an empty slot and others call it unconditionally, as
   noted at each. */
struct dma_device {
	unsigned int chancnt;
	unsigned int privatecnt;
	struct list_head channels;
	struct list_head global_node;
	struct dma_filter filter;
	dma_cap_mask_t cap_mask;
	int dev_id;
	struct device *dev;
	struct module *owner;
	u32 src_addr_widths;
	u32 dst_addr_widths;
	u32 directions;
	u32 max_burst;
	bool descriptor_reuse;
	enum dma_residue_granularity residue_granularity;

	int (*device_alloc_chan_resources)(struct dma_chan *chan);
	void (*device_free_chan_resources)(struct dma_chan *chan);
	struct dma_async_tx_descriptor *(*device_prep_dma_memcpy)(struct dma_chan *chan, dma_addr_t dst,
								  dma_addr_t src, size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_xor)(struct dma_chan *chan, dma_addr_t dst,
							       dma_addr_t *src, unsigned int src_cnt, size_t len,
							       unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_xor_val)(struct dma_chan *chan, dma_addr_t *src,
								   unsigned int src_cnt, size_t len,
								   enum sum_check_flags *result, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_pq)(struct dma_chan *chan, dma_addr_t *dst,
							      dma_addr_t *src, unsigned int src_cnt,
							      const unsigned char *scf, size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_pq_val)(struct dma_chan *chan, dma_addr_t *pq,
								  dma_addr_t *src, unsigned int src_cnt,
								  const unsigned char *scf, size_t len,
								  enum sum_check_flags *pqres, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_memset)(struct dma_chan *chan, dma_addr_t dest, int value,
								  size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_memset_sg)(struct dma_chan *chan, struct scatterlist *sg,
								     unsigned int nents, int value,
								     unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_interrupt)(struct dma_chan *chan, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_slave_sg)(struct dma_chan *chan, struct scatterlist *sgl,
								  unsigned int sg_len,
								  enum dma_transfer_direction direction,
								  unsigned long flags, void *context);
	struct dma_async_tx_descriptor *(*device_prep_dma_cyclic)(struct dma_chan *chan, dma_addr_t buf_addr,
								  size_t buf_len, size_t period_len,
								  enum dma_transfer_direction direction,
								  unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_interleaved_dma)(struct dma_chan *chan,
								       struct dma_interleaved_template *xt,
								       unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_imm_data)(struct dma_chan *chan, dma_addr_t dst, u64 data,
								    unsigned long flags);
	int (*device_config)(struct dma_chan *chan, struct dma_slave_config *config);
	int (*device_pause)(struct dma_chan *chan);
	int (*device_resume)(struct dma_chan *chan);
	int (*device_terminate_all)(struct dma_chan *chan);
	void (*device_synchronize)(struct dma_chan *chan);
	/* dmaengine_tx_status calls this without testing the pointer, so a provider whose clients ask
	   for progress must set it. dma_cookie_status can do the cookie part of the work. */
	enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *txstate);
	/* Also called untested, by dma_async_issue_pending. */
	void (*device_issue_pending)(struct dma_chan *chan);
};

__BEGIN_DECLS
/* Providers. */
int dma_async_device_register(struct dma_device *device);
int dmaenginem_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan);
struct dma_chan *dma_get_any_slave_channel(struct dma_device *device);

/* Clients. */
struct dma_chan *dma_request_chan(struct device *dev, const char *name);
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name);
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param,
				       struct device_node *np);
struct dma_chan *dma_request_chan_by_mask(const dma_cap_mask_t *mask);
struct dma_chan *dma_get_slave_channel(struct dma_chan *chan);
void dma_release_channel(struct dma_chan *chan);
void dmaengine_get(void);
void dmaengine_put(void);
struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type);
void dma_issue_pending_all(void);
enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie);
enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx);
int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps);
struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags);
void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap);
void dma_run_dependencies(struct dma_async_tx_descriptor *tx);

/* The start-up steps (architecture level): the per-CPU channel tables, then the unmap pool
 * and the class "dma". */
int dma_channel_table_init(void);
int dma_bus_init(void);
__END_DECLS

#define dma_request_channel(mask, x, y) __dma_request_channel(&(mask), x, y, NULL)

static inline void dma_cap_zero(dma_cap_mask_t *mask) { mask->bits[0] = 0; }
static inline void dma_cap_set(enum dma_transaction_type tx_type, dma_cap_mask_t *mask)
{
	/* The shift is done in unsigned long, the type of the mask word. The update is a plain
	   read-modify-write, so concurrent changes to one mask need a lock outside. */
	mask->bits[0] |= 1UL << tx_type;
}
static inline void dma_cap_clear(enum dma_transaction_type tx_type, dma_cap_mask_t *mask)
{
	mask->bits[0] &= ~(1UL << tx_type);
}
static inline bool dma_has_cap(enum dma_transaction_type tx_type, const dma_cap_mask_t *mask)
{
	return mask->bits[0] & (1UL << tx_type);
}

/* Needs chan->dev to be set already; the name is the class device's own and is not copied. */
static inline const char *dma_chan_name(struct dma_chan *chan) { return dev_name(&chan->dev->device); }

/* Cookies: 1 is the first, and they wrap back to 1 rather than turn negative. */
static inline enum dma_status dma_async_is_complete(dma_cookie_t cookie, dma_cookie_t last_complete,
						    dma_cookie_t last_used)
{
	/* No wrap between the two. With last_complete 5 and last_used 7, cookie 4 is done and 6 is
	   still running, while 9 was never reached in this round, so it must date from before a wrap
	   and counts as done. */
	if (last_complete <= last_used) {
		if (cookie <= last_complete || cookie > last_used)
			return DMA_COMPLETE;
	} else if (cookie <= last_complete && cookie > last_used) {
		/* The counter wrapped after the last completion. With last_complete 0x7ffffffe and
		   last_used 2, cookie 100 is done, but 0x7fffffff, 1 and 2 are still outstanding. */
		return DMA_COMPLETE;
	}
	return DMA_IN_PROGRESS;
}

static inline void dma_cookie_init(struct dma_chan *chan)
{
	/* Equal values mean nothing is outstanding. The first dma_cookie_assign after this hands out
	   2, and 1 comes up only after a wrap; until then a query for 1 reads as complete. */
	chan->cookie = DMA_MIN_COOKIE;
	chan->completed_cookie = DMA_MIN_COOKIE;
}

static inline dma_cookie_t dma_cookie_assign(struct dma_async_tx_descriptor *tx)
{
	struct dma_chan *chan = tx->chan;
	/* Widened to 64 bits because adding one to 0x7fffffff would overflow a signed 32-bit cookie.
	   That step gives 0x80000000 here, which the next line turns into 1. */
	s64 next = (s64)chan->cookie + 1;
	dma_cookie_t cookie = next > 0x7fffffff ? DMA_MIN_COOKIE : (dma_cookie_t)next;
	/* Catches a channel whose counter was negative: from -5 the sum is -4, and a submit returning
	   it would look like an error. */
	if (cookie < DMA_MIN_COOKIE)
		cookie = DMA_MIN_COOKIE;
	/* Channel and descriptor must agree, as completion copies the descriptor's value back to the
	   channel. Nothing here locks, so the provider has to serialise submissions on one channel, or
	   two transfers could share a cookie. */
	tx->cookie = chan->cookie = cookie;
	return cookie;
}

static inline void dma_cookie_complete(struct dma_async_tx_descriptor *tx)
{
	/* A plain store, not a maximum, so descriptors must be completed in submission order:
	   finishing 6 and then 5 would leave 5 and make 6 look unfinished. It also has to come before
	   the cookie is cleared below. */
	tx->chan->completed_cookie = tx->cookie;
	/* Zero marks the descriptor as no longer pending. Completing it a second time without a new
	   submit would store that zero as the channel's completed cookie. */
	tx->cookie = 0;
}

static inline enum dma_status dma_cookie_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *state)
{
	/* Each counter is loaded exactly once, so the values reported in state are the same ones the
	   verdict is based on, even while the channel moves on. */
	dma_cookie_t used = READ_ONCE(chan->cookie);
	dma_cookie_t complete = READ_ONCE(chan->completed_cookie);
	if (state) {
		state->last = complete;
		state->used = used;
		/* Cookies say nothing about bytes left. A provider that can measure a running transfer
		   overwrites this zero after the call. */
		state->residue = 0;
	}
	return dma_async_is_complete(cookie, complete, used);
}

static inline int dmaengine_slave_config(struct dma_chan *chan, struct dma_slave_config *config)
{
	/* Without the operation the client gets -ENOSYS, which it can tell from a configuration the
	   provider refused with another code. */
	return chan->device->device_config ? chan->device->device_config(chan, config) : -ENOSYS;
}

static inline struct dma_async_tx_descriptor *dmaengine_prep_slave_sg(struct dma_chan *chan, struct scatterlist *sgl,
								      unsigned int sg_len,
								      enum dma_transfer_direction dir,
								      unsigned long flags)
{
	/* An absent channel and a provider without the operation both give NULL, so the client has a
	   single test to make before it sets a callback or submits. */
	if (!chan || !chan->device || !chan->device->device_prep_slave_sg)
		return NULL;
	return chan->device->device_prep_slave_sg(chan, sgl, sg_len, dir, flags, NULL);
}

static inline struct dma_async_tx_descriptor *dmaengine_prep_dma_memcpy(struct dma_chan *chan, dma_addr_t dest,
									dma_addr_t src, size_t len,
									unsigned long flags)
{
	if (!chan || !chan->device || !chan->device->device_prep_dma_memcpy)
		return NULL;
	/* The destination comes before the source, as in memcpy; both are bus addresses of the same
	   type, so swapping them would not be caught by the compiler. */
	return chan->device->device_prep_dma_memcpy(chan, dest, src, len, flags);
}

/* Submitting yields the cookie but need not start anything; dma_async_issue_pending tells the
   provider to begin. Check the result with dma_submit_error before using it in a status query. */
static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc) { return desc->tx_submit(desc); }

static inline void dma_async_issue_pending(struct dma_chan *chan) { chan->device->device_issue_pending(chan); }

static inline enum dma_status dmaengine_tx_status(struct dma_chan *chan, dma_cookie_t cookie,
						  struct dma_tx_state *state)
{
	/* state may be NULL as far as dma_cookie_status is concerned, when only the verdict is wanted. */
	return chan->device->device_tx_status(chan, cookie, state);
}

static inline int dmaengine_pause(struct dma_chan *chan)
{
	return chan->device->device_pause ? chan->device->device_pause(chan) : -ENOSYS;
}

static inline int dmaengine_resume(struct dma_chan *chan)
{
	return chan->device->device_resume ? chan->device->device_resume(chan) : -ENOSYS;
}

static inline int dmaengine_terminate_all(struct dma_chan *chan)
{
	/* Stopping and waiting are separate operations: dmaengine_synchronize is the one to call
	   before freeing what a callback might still use. */
	return chan->device->device_terminate_all ? chan->device->device_terminate_all(chan) : -ENOSYS;
}

static inline void dmaengine_synchronize(struct dma_chan *chan)
{
	/* An empty slot is passed over silently, and with a void result the caller cannot learn
	   whether the provider waited for anything. */
	if (chan->device->device_synchronize)
		chan->device->device_synchronize(chan);
}

#endif
