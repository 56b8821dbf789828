/* The DMA-engine client interface: a driver asks for a channel (by name from its device's
 * description, or by a filter over the registered channels), configures it for its device,
 * prepares transfers over scatterlists, submits and starts them, and learns their progress
 * from the residue.
 *
 * PLACEHOLDER until the DMA-engine core lands (it replaces drivers/dma/
 * dmaengine_placeholder.cpp and grows this header): providers register with
 * dma_async_device_register and clients find their channels through a filter; no
 * device-tree provider exists, so a lookup by name finds none (-ENODEV). */
#ifndef OMBRI_DMAENGINE_H
#define OMBRI_DMAENGINE_H

#include <ombri/dma-direction.h>
#include <ombri/errno.h>
#include <ombri/list.h>
#include <ombri/types.h>

struct device;
struct scatterlist;

typedef s32 dma_cookie_t;

enum dma_status {
	DMA_COMPLETE,
	DMA_IN_PROGRESS,
	DMA_PAUSED,
	DMA_ERROR,
};

enum dma_transaction_type {
	DMA_SLAVE = 11,
};

enum dma_transfer_direction {
	DMA_MEM_TO_MEM,
	DMA_MEM_TO_DEV,
	DMA_DEV_TO_MEM,
	DMA_DEV_TO_DEV,
	DMA_TRANS_NONE,
};

enum dma_slave_buswidth {
	DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
	DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
	DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
	DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
};

/* How finely a channel reports what is left of a transfer. */
enum dma_residue_granularity {
	DMA_RESIDUE_GRANULARITY_DESCRIPTOR = 0,
	DMA_RESIDUE_GRANULARITY_SEGMENT = 1,
	DMA_RESIDUE_GRANULARITY_BURST = 2,
};

enum dma_ctrl_flags {
	DMA_PREP_INTERRUPT = 1 << 0,
	DMA_CTRL_ACK = 1 << 1,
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
	u32 directions;
	u32 max_burst;
	bool cmd_pause;
	bool cmd_terminate;
	enum dma_residue_granularity residue_granularity;
};

struct dma_tx_state {
	dma_cookie_t last;
	dma_cookie_t used;
	u32 residue;
};

typedef void (*dma_async_tx_callback)(void *param);

struct dma_chan;

struct dma_async_tx_descriptor {
	dma_cookie_t cookie;
	unsigned long flags;
	struct dma_chan *chan;
	dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
	dma_async_tx_callback callback;
	void *callback_param;
};

typedef struct {
	unsigned long bits[1];
} dma_cap_mask_t;

struct dma_device {
	struct device *dev;
	struct list_head channels;
	struct list_head global_node;
	dma_cap_mask_t cap_mask;
	u32 directions;
	u32 max_burst;
	enum dma_residue_granularity residue_granularity;
	int (*device_config)(struct dma_chan *chan, struct dma_slave_config *config);
	int (*device_pause)(struct dma_chan *chan);
	int (*device_resume)(struct dma_chan *chan);
	int (*device_terminate_all)(struct dma_chan *chan);
	struct dma_async_tx_descriptor *(*device_prep_slave_sg)(struct dma_chan *chan, struct scatterlist *sgl,
								  unsigned int sg_len,
								  enum dma_transfer_direction direction,
								  unsigned long flags, void *context);
	enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *txstate);
	void (*device_issue_pending)(struct dma_chan *chan);
};

struct dma_chan {
	struct dma_device *device;
	struct list_head device_node;
	int client_count;
	const char *name;
	void *private_;
};

typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);

__BEGIN_DECLS
int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
/* A channel of the device's description by name: an error pointer when none. */
struct dma_chan *dma_request_chan(struct device *dev, const char *name);
/* The first free channel of the capability that the filter accepts, or NULL. */
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
void dma_release_channel(struct dma_chan *chan);
int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps);
__END_DECLS

#define dma_request_channel(mask, x, y) __dma_request_channel(&(mask), x, y)

static inline void dma_cap_zero(dma_cap_mask_t *mask) { mask->bits[0] = 0; }
static inline void dma_cap_set(enum dma_transaction_type tx_type, dma_cap_mask_t *mask)
{
	mask->bits[0] |= 1UL << tx_type;
}
static inline bool dma_has_cap(enum dma_transaction_type tx_type, const dma_cap_mask_t *mask)
{
	return mask->bits[0] & (1UL << tx_type);
}

static inline const char *dma_chan_name(struct dma_chan *chan) { return chan->name ? chan->name : "dma"; }

static inline int dmaengine_slave_config(struct dma_chan *chan, struct dma_slave_config *config)
{
	return chan->device->device_config ? chan->device->device_config(chan, config) : -ENOSYS;
}

static inline struct dma_async_tx_descriptor *dmaengine_prep_slave_sg(struct dma_chan *chan, struct scatterlist *sgl,
								      unsigned int sg_len,
								      enum dma_transfer_direction dir,
								      unsigned long flags)
{
	if (!chan || !chan->device || !chan->device->device_prep_slave_sg)
		return NULL;
	return chan->device->device_prep_slave_sg(chan, sgl, sg_len, dir, flags, NULL);
}

static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc) { return desc->tx_submit(desc); }

static inline void dma_async_issue_pending(struct dma_chan *chan) { chan->device->device_issue_pending(chan); }

static inline enum dma_status dmaengine_tx_status(struct dma_chan *chan, dma_cookie_t cookie,
						  struct dma_tx_state *state)
{
	return chan->device->device_tx_status(chan, cookie, state);
}

static inline int dmaengine_pause(struct dma_chan *chan)
{
	return chan->device->device_pause ? chan->device->device_pause(chan) : -ENOSYS;
}

static inline int dmaengine_terminate_all(struct dma_chan *chan)
{
	return chan->device->device_terminate_all ? chan->device->device_terminate_all(chan) : -ENOSYS;
}

#endif
