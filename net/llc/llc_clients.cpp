// Clients of 802.2: a protocol bound to its own SAP, and SNAP clients, told apart by the
// 5-byte protocol identifier after the LLC header of frames to SAP 0xAA.
#include <ombri/export.h>
#include <ombri/llc.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>

namespace {

// Sends a client's data as a UI frame from its SAP to the same SAP of `dest`.
int p8022_request(struct datalink_proto *dl, struct sk_buff *skb, const unsigned char *dest)
{
	return llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->laddr.lsap);
}

LIST_HEAD(snap_list);
DEFINE_SPINLOCK(snap_lock);
// snap_request dereferences this, so snap_setup must have succeeded before a client sends.
struct llc_sap *snap_sap;

constexpr unsigned int SNAP_ID_LEN = 5;

struct datalink_proto *find_snap_client(const unsigned char *desc)
{
	struct datalink_proto *p;
	list_for_each_entry_rcu(p, &snap_list, node) {
		if (!memcmp(p->type, desc, SNAP_ID_LEN))
			return p;
	}
	return nullptr;
}

struct packet_type snap_packet_type = {
	.type = cpu_to_be16(ETH_P_SNAP),
};

// The SNAP SAP's receive function: 1 when the frame is dropped.
int snap_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	if (unlikely(!pskb_may_pull(skb, SNAP_ID_LEN)))
		goto drop;
	{
		// The read lock spans the client's handler as well as the look-up, because
		// unregister_snap_client waits for such readers before it frees the client.
		rcu_read_lock();
		struct datalink_proto *proto = find_snap_client(skb_transport_header(skb));
		if (!proto) {
			rcu_read_unlock();
			goto drop;
		}
		// The transport header and the data pointer move together past the identifier, so the
		// client finds both at its payload. The rcsum variant keeps a received checksum in step
		// with the bytes removed.
		skb->transport_header += SNAP_ID_LEN;
		skb_pull_rcsum(skb, SNAP_ID_LEN);
		int rc = proto->rcvfunc(skb, dev, &snap_packet_type, orig_dev);
		rcu_read_unlock();
		return rc;
	}
drop:
	kfree_skb(skb);
	return 1;
}

int snap_request(struct datalink_proto *dl, struct sk_buff *skb, const unsigned char *dest)
{
	// The identifier goes in first and the LLC header is then pushed before it, so the skb needs 5
	// + 3 = 8 bytes of headroom, plus room for the MAC header.
	memcpy(skb_push(skb, SNAP_ID_LEN), dl->type, SNAP_ID_LEN);
	return llc_build_and_send_ui_pkt(snap_sap, skb, dest, snap_sap->laddr.lsap);
}

} // namespace

struct datalink_proto *register_8022_client(unsigned char type, llc_rcv_fn func)
{
	struct datalink_proto *proto = (struct datalink_proto *)kzalloc(sizeof(*proto), GFP_ATOMIC);
	if (!proto)
		return nullptr;
	proto->type[0] = type;
	proto->header_length = 3;
	proto->request = p8022_request;
	// Null when the SAP is already open or memory runs out. The SAP keeps the handler;
	// proto->rcvfunc stays null.
	proto->sap = llc_sap_open(type, func);
	if (!proto->sap) {
		kfree(proto);
		return nullptr;
	}
	return proto;
}
EXPORT_SYMBOL(register_8022_client);

void unregister_8022_client(struct datalink_proto *proto)
{
	llc_sap_put(proto->sap);
	kfree(proto);
}
EXPORT_SYMBOL(unregister_8022_client);

struct datalink_proto *register_snap_client(const unsigned char *desc, llc_rcv_fn rcvfunc)
{
	struct datalink_proto *proto = nullptr;
	spin_lock_bh(&snap_lock);
	// Look-up and insertion share one hold of the lock, so two callers cannot both add the same
	// identifier. A duplicate returns null, just as a failed allocation does.
	if (find_snap_client(desc))
		goto out;
	proto = (struct datalink_proto *)kzalloc(sizeof(*proto), GFP_ATOMIC);
	if (!proto)
		goto out;
	memcpy(proto->type, desc, SNAP_ID_LEN);
	proto->rcvfunc = rcvfunc;
	proto->header_length = SNAP_ID_LEN + 3;
	proto->request = snap_request;
	// Published last, since snap_rcv may find the client at once and call rcvfunc.
	list_add_rcu(&proto->node, &snap_list);
out:
	spin_unlock_bh(&snap_lock);
	return proto;
}
EXPORT_SYMBOL(register_snap_client);

void unregister_snap_client(struct datalink_proto *proto)
{
	spin_lock_bh(&snap_lock);
	list_del_rcu(&proto->node);
	spin_unlock_bh(&snap_lock);
	// Waits out receivers that found the client before it was unlinked. This can sleep, so it
	// comes after the lock is dropped.
	synchronize_net();
	kfree(proto);
}
EXPORT_SYMBOL(unregister_snap_client);

int snap_setup(void)
{
	snap_sap = llc_sap_open(LLC_SAP_SNAP, snap_rcv);
	if (!snap_sap) {
		pr_crit("SNAP - unable to register with 802.2\n");
		return -EBUSY;
	}
	return 0;
}
