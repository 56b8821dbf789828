// The spanning-tree SAP (0x42): one generic STP handler and 16 GARP applications, each on
// its group address 01:80:C2:00:00:20..2F. The SAP is open while anyone is registered.
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/llc.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>

namespace {

// Routes spanning-tree PDUs to the handler that serves their destination address. A last address
// byte in 0x20..0x2F picks a GARP slot, and any other byte picks the generic handler. Registering
// and unregistering change the pointers and the user count under the mutex, while the receive path
// reads the pointers under RCU alone.
constexpr u8 GARP_ADDR_MIN = 0x20, GARP_ADDR_MAX = 0x2F;
constexpr int GARP_ADDR_RANGE = GARP_ADDR_MAX - GARP_ADDR_MIN + 1;

const struct stp_proto *garp_protos[GARP_ADDR_RANGE];
const struct stp_proto *stp_generic;

struct llc_sap *sap;
unsigned int sap_registered;
DEFINE_MUTEX(stp_proto_mutex);

// Called under RCU from llc_rcv.
int stp_pdu_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	const struct ethhdr *eh = eth_hdr(skb);
	const u8 *pdu = llc_pdu_hdr(skb);
	const struct stp_proto *proto;
	if (pdu[0] != LLC_SAP_BSPAN || pdu[1] != LLC_SAP_BSPAN || pdu[2] != LLC_UI_CONTROL)
		goto drop;
	// Byte 0x21 picks slot 1. An empty slot drops the frame rather than falling back to the
	// generic handler.
	if (eh->h_dest[5] >= GARP_ADDR_MIN && eh->h_dest[5] <= GARP_ADDR_MAX) {
		proto = rcu_dereference(garp_protos[eh->h_dest[5] - GARP_ADDR_MIN]);
		// The slot is picked by the last byte alone, so the full address is compared here.
		if (proto && !ether_addr_equal(eh->h_dest, proto->group_address))
			goto drop;
	} else {
		proto = rcu_dereference(stp_generic);
	}
	if (!proto)
		goto drop;
	proto->rcv(proto, skb, dev);
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

bool stp_is_generic(const struct stp_proto *proto) { return is_zero_ether_addr(proto->group_address); }

} // namespace

int stp_proto_register(const struct stp_proto *proto)
{
	int err = 0;
	mutex_lock(&stp_proto_mutex);
	if (sap_registered++ == 0) {
		sap = llc_sap_open(LLC_SAP_BSPAN, stp_pdu_rcv);
		if (!sap) {
			// Takes the count back so that the next caller tries the open again.
			sap_registered--;
			err = -ENOMEM;
			goto out;
		}
	}
	if (stp_is_generic(proto))
		rcu_assign_pointer(stp_generic, proto);
	else
		rcu_assign_pointer(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], proto);
out:
	mutex_unlock(&stp_proto_mutex);
	return err;
}
EXPORT_SYMBOL(stp_proto_register);

void stp_proto_unregister(const struct stp_proto *proto)
{
	mutex_lock(&stp_proto_mutex);
	if (stp_is_generic(proto))
		RCU_INIT_POINTER(stp_generic, nullptr);
	else
		RCU_INIT_POINTER(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], nullptr);
	// After this no receiver still uses the old pointer, so the caller may free its record.
	synchronize_rcu();
	if (--sap_registered == 0)
		llc_sap_put(sap);
	mutex_unlock(&stp_proto_mutex);
}
EXPORT_SYMBOL(stp_proto_unregister);
