// Virtual channels: the descriptor lists of providers that queue work in software, and the
// completion tasklet that runs the clients' callbacks outside the channel's lock.
#include <ombri/dmaengine.h>
#include <ombri/interrupt.h>
#include <ombri/spinlock.h>

#include "virt-dma.h"

namespace {

// Carries a descriptor through the channel's lists: submission gives it a cookie and queues it,
// and once the provider completes it the tasklet reports to the client, then recycles or frees it.
// The lists and the cyclic pointer are shared under vc->lock, which the tasklet drops before
// callbacks run. vchan_init must come first, and desc_free must be set before a descriptor is
// released.
void vchan_complete(unsigned long arg)
{
	auto *vc = (struct virt_dma_chan *)arg;
	LIST_HEAD(head);
	dma_async_tx_callback cyclic_cb = nullptr;
	dma_async_tx_callback_result cyclic_result = nullptr;
	void *cyclic_param = nullptr;
	struct dmaengine_result cyclic_res = {};

	spin_lock_irq(&vc->lock);
	list_splice_tail_init(&vc->desc_completed, &head);
	struct virt_dma_desc *vd = vc->cyclic;
	// A cyclic descriptor is only reported here, not freed. The pointer is cleared under the lock,
	// so however often it was set before this run, one callback follows.
	if (vd) {
		vc->cyclic = nullptr;
		cyclic_cb = vd->tx.callback;
		cyclic_result = vd->tx.callback_result;
		cyclic_param = vd->tx.callback_param;
		cyclic_res = vd->tx_result;
	}
	spin_unlock_irq(&vc->lock);

	if (cyclic_result)
		cyclic_result(cyclic_param, &cyclic_res);
	else if (cyclic_cb)
		cyclic_cb(cyclic_param);

	struct virt_dma_desc *next;
	list_for_each_entry_safe(vd, next, &head, node) {
		dma_async_tx_callback cb = vd->tx.callback;
		dma_async_tx_callback_result cb_result = vd->tx.callback_result;
		void *param = vd->tx.callback_param;
		struct dmaengine_result res = vd->tx_result;
		list_del(&vd->node);
		if (cb_result)
			cb_result(param, &res);
		else if (cb)
			cb(param);
		// The flag is read after the callback, so the descriptor must still exist when the
		// callback returns.
		if (vd->tx.flags & DMA_CTRL_REUSE) {
			spin_lock_irq(&vc->lock);
			list_add(&vd->node, &vc->desc_allocated);
			spin_unlock_irq(&vc->lock);
		} else {
			vc->desc_free(vd);
		}
	}
}

} // namespace

dma_cookie_t vchan_tx_submit(struct dma_async_tx_descriptor *tx)
{
	struct virt_dma_chan *vc = to_virt_chan(tx->chan);
	struct virt_dma_desc *vd = to_virt_desc(tx);
	unsigned long flags;
	spin_lock_irqsave(&vc->lock, flags);
	// The cookie and the queueing share one critical section, which keeps desc_submitted in cookie
	// order.
	dma_cookie_t cookie = dma_cookie_assign(tx);
	list_move_tail(&vd->node, &vc->desc_submitted);
	spin_unlock_irqrestore(&vc->lock, flags);
	return cookie;
}

int vchan_tx_desc_free(struct dma_async_tx_descriptor *tx)
{
	struct virt_dma_chan *vc = to_virt_chan(tx->chan);
	struct virt_dma_desc *vd = to_virt_desc(tx);
	unsigned long flags;
	spin_lock_irqsave(&vc->lock, flags);
	list_del(&vd->node);
	spin_unlock_irqrestore(&vc->lock, flags);
	vc->desc_free(vd);
	return 0;
}

struct virt_dma_desc *vchan_find_desc(struct virt_dma_chan *vc, dma_cookie_t cookie)
{
	struct virt_dma_desc *vd;
	// A descriptor still on desc_submitted is not found. The walk takes no lock, so the caller
	// must hold vc->lock.
	list_for_each_entry(vd, &vc->desc_issued, node) if (vd->tx.cookie == cookie) return vd;
	return nullptr;
}

void vchan_dma_desc_free_list(struct virt_dma_chan *vc, struct list_head *head)
{
	struct virt_dma_desc *vd, *next;
	list_for_each_entry_safe(vd, next, head, node) {
		// vchan_free_chan_resources clears this flag beforehand, so its descriptors all take the
		// freeing branch.
		if (vd->tx.flags & DMA_CTRL_REUSE) {
			list_move_tail(&vd->node, &vc->desc_allocated);
		} else {
			list_del(&vd->node);
			vc->desc_free(vd);
		}
	}
}

void vchan_init(struct virt_dma_chan *vc, struct dma_device *dmadev)
{
	dma_cookie_init(&vc->chan);
	spin_lock_init(&vc->lock);
	INIT_LIST_HEAD(&vc->desc_allocated);
	INIT_LIST_HEAD(&vc->desc_submitted);
	INIT_LIST_HEAD(&vc->desc_issued);
	INIT_LIST_HEAD(&vc->desc_completed);
	vc->cyclic = nullptr;
	tasklet_init(&vc->task, vchan_complete, (unsigned long)vc);
	vc->chan.device = dmadev;
	// dmadev->channels must already be an initialised list head.
	list_add_tail(&vc->chan.device_node, &dmadev->channels);
}
