/* IEEE 802.2 Logical Link Control: the open service access points (SAPs) with their receive
 * functions, reception and dispatch by destination SAP, unnumbered-information sends, the
 * 802.2 and SNAP client registries and the STP/GARP demultiplexer on SAP 0x42. */
#ifndef OMBRI_LLC_H
#define OMBRI_LLC_H

#include <ombri/compiler.h>
#include <ombri/list.h>
#include <ombri/netdevice.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/skbuff.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <uapi/ombri/if_ether.h>

#define LLC_SAP_NULL 0x00
#define LLC_SAP_BSPAN 0x42
#define LLC_SAP_SNAP 0xAA

#define LLC_SAP_STATE_INACTIVE 1
#define LLC_SAP_STATE_ACTIVE 2

/* Destination classes of a received frame. */
enum { LLC_DEST_INVALID = 0, LLC_DEST_SAP = 1, LLC_DEST_CONN = 2 };

/* Control field: unnumbered (U) frames have both low bits set and one byte; I and S frames
 * two. The command of a U frame is control & 0xEC. */
#define LLC_PDU_TYPE_U 3
#define LLC_U_CMD_MASK 0xEC
#define LLC_1_PDU_CMD_UI 0x00
#define LLC_1_PDU_CMD_XID 0xAC
#define LLC_1_PDU_CMD_TEST 0xE0
#define LLC_2_PDU_CMD_SABME 0x6C
#define LLC_2_PDU_CMD_DISC 0x40
#define LLC_2_PDU_RSP_UA 0x60
#define LLC_2_PDU_RSP_DM 0x0C
#define LLC_2_PDU_RSP_FRMR 0x84
/* The control byte of an unnumbered-information command. */
#define LLC_UI_CONTROL 0x03

#define LLC_SK_LADDR_HASH_ENTRIES 64
#define LLC_SK_DEV_HASH_ENTRIES 64

struct llc_addr {
	unsigned char lsap;
	unsigned char mac[ETH_ALEN];
};

/* A socket-hash chain head ended by its own marker (2 x index + 1), so a lock-free walker
 * that lands on another chain can tell. */
struct llc_nulls_head {
	uintptr_t first;
};

typedef int (*llc_rcv_fn)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			  struct net_device *orig_dev);

struct llc_sap {
	unsigned char state;
	unsigned char p_bit;
	unsigned char f_bit;
	refcount_t refcnt;
	llc_rcv_fn rcv_func;
	struct llc_addr laddr;
	struct list_head node;
	spinlock_t sk_lock;
	int sk_count;
	struct llc_nulls_head sk_laddr_hash[LLC_SK_LADDR_HASH_ENTRIES];
	struct hlist_head sk_dev_hash[LLC_SK_DEV_HASH_ENTRIES];
	struct rcu_head rcu;
};

/* A client of 802.2 or SNAP: its SAP number or 5-byte identifier, the header it puts in
 * front of its data, and how it sends. */
struct datalink_proto {
	unsigned char type[8];
	struct llc_sap *sap;
	unsigned short header_length;
	llc_rcv_fn rcvfunc;
	int (*request)(struct datalink_proto *proto, struct sk_buff *skb, const unsigned char *dest);
	struct list_head node;
};

/* A user of the spanning-tree SAP: the generic handler (group address all zero) or the
 * GARP application of one group address 01:80:C2:00:00:20..2F. */
struct stp_proto {
	unsigned char group_address[ETH_ALEN];
	void (*rcv)(const struct stp_proto *proto, struct sk_buff *skb, struct net_device *dev);
	void *data;
};

/* The LLC header of a received frame: the network header; llc_rcv leaves the data and the
 * transport header after it. */
static inline const u8 *llc_pdu_hdr(const struct sk_buff *skb) { return skb_network_header(skb); }

__BEGIN_DECLS
struct llc_sap *llc_sap_open(unsigned char lsap, llc_rcv_fn func);
struct llc_sap *llc_sap_find(unsigned char sap_value);
void llc_sap_close(struct llc_sap *sap);
static inline void llc_sap_hold(struct llc_sap *sap) { refcount_inc(&sap->refcnt); }
static inline void llc_sap_put(struct llc_sap *sap)
{
	if (refcount_dec_and_test(&sap->refcnt))
		llc_sap_close(sap);
}

void llc_add_pack(int type, void (*handler)(struct llc_sap *sap, struct sk_buff *skb));
void llc_remove_pack(int type);
void llc_set_station_handler(void (*handler)(struct sk_buff *skb));

int llc_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int llc_mac_hdr_init(struct sk_buff *skb, const unsigned char *sa, const unsigned char *da);
int llc_build_and_send_ui_pkt(struct llc_sap *sap, struct sk_buff *skb, const unsigned char *dmac,
			      unsigned char dsap);

struct datalink_proto *register_8022_client(unsigned char type, llc_rcv_fn func);
void unregister_8022_client(struct datalink_proto *proto);
struct datalink_proto *register_snap_client(const unsigned char *desc, llc_rcv_fn rcvfunc);
void unregister_snap_client(struct datalink_proto *proto);

int stp_proto_register(const struct stp_proto *proto);
void stp_proto_unregister(const struct stp_proto *proto);

/* Device-level start-up: the LLC packet handler, then the SNAP SAP. */
int llc_packet_setup(void);
int snap_setup(void);
__END_DECLS

#endif
