// XDP receive-queue records: a driver registers each receive queue it runs programs on, and
// the state catches drivers that register twice or register a queue they promised not to.
#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/netdevice.h>
#include <ombri/string.h>

void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq)
{
	// A queue declared unused was never registered: there is nothing to take down.
	if (xdp_rxq->reg_state == RXQ_STATE_UNUSED)
		return;
	WARN(!(xdp_rxq->reg_state == RXQ_STATE_REGISTERED), "Driver BUG");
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
