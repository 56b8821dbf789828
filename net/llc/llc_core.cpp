// The LLC core: the registry of open service access points, reception of 802.2 frames with
// dispatch by destination SAP and frame class, and unnumbered-information sends.
//
// Reception runs in softirqs under RCU: SAPs are found with a reference that is taken only
// while the count is not already zero, and the class and station handlers are published
// after a write barrier and waited for (synchronize_net) before they go away.
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/llc.h>
#include <ombri/net_namespace.h>
#include <ombri/neighbour.h>
#include <ombri/netdevice.h>
#include <ombri/bottom_half.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <uapi/ombri/if_arp.h>

namespace {

LIST_HEAD(llc_sap_list);
DEFINE_SPINLOCK(llc_sap_list_spinlock);

// Handlers by destination class (only LLC_DEST_SAP and LLC_DEST_CONN have one), and the
// station's for frames to SAP 0.
void (*llc_type_handlers[2])(struct llc_sap *sap, struct sk_buff *skb);
void (*llc_station_handler)(struct sk_buff *skb);

struct llc_sap *__llc_sap_find(unsigned char sap_value)
{
	struct llc_sap *sap;
	list_for_each_entry_rcu(sap, &llc_sap_list, node) {
		if (sap->laddr.lsap == sap_value)
			return sap;
	}
	return nullptr;
}

void llc_sap_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct llc_sap, rcu)); }

// The class of a frame by its control field: connection frames (I, S and the
// connection-mode U commands) and those of the SAP itself (UI, XID, TEST).
int llc_pdu_type(u8 control)
{
	if ((control & 3) != LLC_PDU_TYPE_U)
		return LLC_DEST_CONN;
	switch (control & LLC_U_CMD_MASK) {
	case LLC_1_PDU_CMD_UI:
	case LLC_1_PDU_CMD_XID:
	case LLC_1_PDU_CMD_TEST:
		return LLC_DEST_SAP;
	case LLC_2_PDU_CMD_SABME:
	case LLC_2_PDU_CMD_DISC:
	case LLC_2_PDU_RSP_UA:
	case LLC_2_PDU_RSP_DM:
	case LLC_2_PDU_RSP_FRMR:
		return LLC_DEST_CONN;
	default:
		return LLC_DEST_INVALID;
	}
}

// Makes the LLC header readable and leaves the data after it; for 802.2 over Ethernet the
// packet is cut to the length the Ethernet header gives. False: drop the frame.
bool llc_fixup_skb(struct sk_buff *skb)
{
	if (unlikely(!pskb_may_pull(skb, 3)))
		return false;
	skb_reset_network_header(skb);
	int llc_len = (skb->data[2] & 3) == LLC_PDU_TYPE_U ? 3 : 4;
	if (unlikely(!pskb_may_pull(skb, (unsigned int)llc_len)))
		return false;
	skb_set_transport_header(skb, llc_len);
	skb_pull(skb, (unsigned int)llc_len);
	if (skb->protocol == cpu_to_be16(ETH_P_802_2)) {
		int data_size = (int)be16_to_cpu(eth_hdr(skb)->h_proto) - llc_len;
		if (data_size < 0 || !pskb_may_pull(skb, (unsigned int)data_size))
			return false;
		if (unlikely(pskb_trim_rcsum(skb, (unsigned int)data_size)))
			return false;
	}
	return true;
}

struct packet_type llc_packet_type = {
	.type = cpu_to_be16(ETH_P_802_2),
	.func = llc_rcv,
};
struct packet_type llc_tr_packet_type = {
	.type = cpu_to_be16(ETH_P_TR_802_2),
	.func = llc_rcv,
};

} // namespace

struct llc_sap *llc_sap_open(unsigned char lsap, llc_rcv_fn func)
{
	struct llc_sap *sap = nullptr;
	spin_lock_bh(&llc_sap_list_spinlock);
	if (__llc_sap_find(lsap))
		goto out;
	sap = (struct llc_sap *)kzalloc(sizeof(*sap), GFP_ATOMIC);
	if (!sap)
		goto out;
	sap->state = LLC_SAP_STATE_ACTIVE;
	refcount_set(&sap->refcnt, 1);
	sap->laddr.lsap = lsap;
	sap->rcv_func = func;
	spin_lock_init(&sap->sk_lock);
	for (int i = 0; i < LLC_SK_LADDR_HASH_ENTRIES; i++)
		sap->sk_laddr_hash[i].first = (uintptr_t)(2 * i + 1);
	for (int i = 0; i < LLC_SK_DEV_HASH_ENTRIES; i++)
		INIT_HLIST_HEAD(&sap->sk_dev_hash[i]);
	list_add_tail_rcu(&sap->node, &llc_sap_list);
out:
	spin_unlock_bh(&llc_sap_list_spinlock);
	return sap;
}
EXPORT_SYMBOL(llc_sap_open);

struct llc_sap *llc_sap_find(unsigned char sap_value)
{
	local_bh_disable();
	rcu_read_lock();
	struct llc_sap *sap = __llc_sap_find(sap_value);
	if (sap && !refcount_inc_not_zero(&sap->refcnt))
		sap = nullptr;
	rcu_read_unlock();
	local_bh_enable();
	return sap;
}
EXPORT_SYMBOL(llc_sap_find);

void llc_sap_close(struct llc_sap *sap)
{
	WARN_ON(sap->sk_count);
	spin_lock_bh(&llc_sap_list_spinlock);
	list_del_rcu(&sap->node);
	spin_unlock_bh(&llc_sap_list_spinlock);
	call_rcu(&sap->rcu, llc_sap_free_rcu);
}
EXPORT_SYMBOL(llc_sap_close);

void llc_add_pack(int type, void (*handler)(struct llc_sap *sap, struct sk_buff *skb))
{
	smp_wmb();
	if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
		WRITE_ONCE(llc_type_handlers[type - 1], handler);
}
EXPORT_SYMBOL(llc_add_pack);

void llc_remove_pack(int type)
{
	if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
		WRITE_ONCE(llc_type_handlers[type - 1], nullptr);
	synchronize_net();
}
EXPORT_SYMBOL(llc_remove_pack);

void llc_set_station_handler(void (*handler)(struct sk_buff *skb))
{
	if (handler) {
		smp_wmb();
		WRITE_ONCE(llc_station_handler, handler);
		return;
	}
	WRITE_ONCE(llc_station_handler, nullptr);
	synchronize_net();
}
EXPORT_SYMBOL(llc_set_station_handler);

int llc_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	// SAPs are not per namespace; frames of other namespaces and promiscuous captures of
	// frames for other hosts are not ours.
	if (!net_eq(dev_net(dev), &init_net) || skb->pkt_type == PACKET_OTHERHOST)
		goto drop;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		return 0;
	if (unlikely(!llc_fixup_skb(skb)))
		goto drop;
	{
		const u8 *pdu = llc_pdu_hdr(skb);
		unsigned char dsap = pdu[0];
		if (unlikely(dsap == LLC_SAP_NULL)) {
			void (*sta)(struct sk_buff *) = READ_ONCE(llc_station_handler);
			if (!sta)
				goto drop;
			sta(skb);
			return 0;
		}
		struct llc_sap *sap = llc_sap_find(dsap);
		if (unlikely(!sap))
			goto drop;
		int dest = llc_pdu_type(pdu[2]);
		void (*rcv)(struct llc_sap *, struct sk_buff *) =
			dest != LLC_DEST_INVALID ? READ_ONCE(llc_type_handlers[dest - 1]) : nullptr;
		if (rcv) {
			// The SAP's own receive function sees a clone; the class handler the frame.
			if (sap->rcv_func) {
				struct sk_buff *cskb = skb_clone(skb, GFP_ATOMIC);
				if (cskb)
					sap->rcv_func(cskb, dev, pt, orig_dev);
			}
			rcv(sap, skb);
		} else if (sap->rcv_func) {
			sap->rcv_func(skb, dev, pt, orig_dev);
		} else {
			kfree_skb(skb);
		}
		llc_sap_put(sap);
		return 0;
	}
drop:
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(llc_rcv);

int llc_mac_hdr_init(struct sk_buff *skb, const unsigned char *sa, const unsigned char *da)
{
	switch (skb->dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_LOOPBACK: {
		int rc = dev_hard_header(skb, skb->dev, ETH_P_802_2, da, sa, skb->len);
		return rc > 0 ? 0 : rc;
	}
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(llc_mac_hdr_init);

int llc_build_and_send_ui_pkt(struct llc_sap *sap, struct sk_buff *skb, const unsigned char *dmac,
			      unsigned char dsap)
{
	u8 *pdu = (u8 *)skb_push(skb, 3);
	skb_reset_network_header(skb);
	pdu[0] = dsap;
	pdu[1] = sap->laddr.lsap;
	pdu[2] = LLC_UI_CONTROL;
	int rc = llc_mac_hdr_init(skb, skb->dev->dev_addr, dmac);
	if (likely(!rc))
		return dev_queue_xmit(skb);
	kfree_skb(skb);
	return rc;
}
EXPORT_SYMBOL(llc_build_and_send_ui_pkt);

int llc_packet_setup(void)
{
	dev_add_pack(&llc_packet_type);
	dev_add_pack(&llc_tr_packet_type);
	return 0;
}
