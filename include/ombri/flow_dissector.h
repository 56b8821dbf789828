/* The flow dissector: parses a packet's headers (or a bare header buffer) into keys the caller
 * chooses, and the flow hashes and payload offsets built on those keys. The dissector is
 * re-entrant and runs in any context; keys a dissector does not use are never written. */
#ifndef OMBRI_FLOW_DISSECTOR_H
#define OMBRI_FLOW_DISSECTOR_H

#include <ombri/siphash.h>
#include <ombri/skbuff.h>
#include <ombri/types.h>

struct sk_buff;
struct net;

/* Control flags of the dissected packet. */
#define FLOW_DIS_IS_FRAGMENT	1u
#define FLOW_DIS_FIRST_FRAG	2u
#define FLOW_DIS_ENCAPSULATION	4u

/* Dissection flags (the flow-dissector programs see the same values). */
#define FLOW_DISSECTOR_F_PARSE_1ST_FRAG		1u
#define FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL	2u
#define FLOW_DISSECTOR_F_STOP_AT_ENCAP		4u

/* Encapsulations followed before the parse stops with success. */
#define MAX_FLOW_DISSECT_HDRS 15

enum flow_dissector_key_id {
	FLOW_DISSECTOR_KEY_CONTROL,
	FLOW_DISSECTOR_KEY_BASIC,
	FLOW_DISSECTOR_KEY_IPV4_ADDRS,
	FLOW_DISSECTOR_KEY_IPV6_ADDRS,
	FLOW_DISSECTOR_KEY_PORTS,
	FLOW_DISSECTOR_KEY_PORTS_RANGE,
	FLOW_DISSECTOR_KEY_ICMP,
	FLOW_DISSECTOR_KEY_ETH_ADDRS,
	FLOW_DISSECTOR_KEY_TIPC,
	FLOW_DISSECTOR_KEY_ARP,
	FLOW_DISSECTOR_KEY_VLAN,
	FLOW_DISSECTOR_KEY_FLOW_LABEL,
	FLOW_DISSECTOR_KEY_GRE_KEYID,
	FLOW_DISSECTOR_KEY_MPLS_ENTROPY,
	FLOW_DISSECTOR_KEY_ENC_KEYID,
	FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS,
	FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS,
	FLOW_DISSECTOR_KEY_ENC_CONTROL,
	FLOW_DISSECTOR_KEY_ENC_PORTS,
	FLOW_DISSECTOR_KEY_MPLS,
	FLOW_DISSECTOR_KEY_TCP,
	FLOW_DISSECTOR_KEY_IP,
	FLOW_DISSECTOR_KEY_CVLAN,
	FLOW_DISSECTOR_KEY_ENC_IP,
	FLOW_DISSECTOR_KEY_ENC_OPTS,
	FLOW_DISSECTOR_KEY_META,
	FLOW_DISSECTOR_KEY_CT,
	FLOW_DISSECTOR_KEY_MAX,
};

struct flow_dissector_key_control {
	u16 thoff;     /* offset of the transport header */
	u16 addr_type; /* key id of the address key filled */
	u32 flags;     /* FLOW_DIS_* */
};

struct flow_dissector_key_basic {
	__be16 n_proto; /* ether type of the innermost network header */
	u8 ip_proto;
	u8 padding;
};

struct flow_dissector_key_tags {
	u32 flow_label;
};

struct flow_dissector_key_vlan {
	u16 vlan_id : 12, vlan_dei : 1, vlan_priority : 3;
	__be16 vlan_tpid;
	__be16 vlan_eth_type;
	u16 padding;
};

struct flow_dissector_key_mpls {
	u32 mpls_ttl : 8, mpls_bos : 1, mpls_tc : 3, mpls_label : 20;
};

struct flow_dissector_key_keyid {
	__be32 keyid;
};

struct flow_dissector_key_ipv4_addrs {
	__be32 src;
	__be32 dst;
};

struct flow_dissector_key_ipv6_addrs {
	u8 src[16];
	u8 dst[16];
};

struct flow_dissector_key_tipc {
	__be32 key;
};

struct flow_dissector_key_addrs {
	union {
		struct flow_dissector_key_ipv4_addrs v4addrs;
		struct flow_dissector_key_ipv6_addrs v6addrs;
		struct flow_dissector_key_tipc tipckey;
	};
};

struct flow_dissector_key_arp {
	__u32 sip;
	__u32 tip;
	__u8 op;
	unsigned char sha[6];
	unsigned char tha[6];
};

struct flow_dissector_key_ports {
	union {
		__be32 ports;
		struct {
			__be16 src;
			__be16 dst;
		};
	};
};

struct flow_dissector_key_icmp {
	union {
		__be16 icmp;
		struct {
			u8 type;
			u8 code;
		};
	};
};

struct flow_dissector_key_eth_addrs {
	unsigned char dst[6];
	unsigned char src[6];
};

struct flow_dissector_key_tcp {
	__be16 flags;
};

struct flow_dissector_key_ip {
	__u8 tos;
	__u8 ttl;
};

struct flow_dissector_key_enc_opts {
	u8 data[255];
	u8 len;
	__be16 dst_opt_type;
};

struct flow_dissector_key_meta {
	int ingress_ifindex;
};

struct flow_dissector_key_ct {
	u16 ct_state;
	u16 ct_zone;
	u32 ct_mark;
	u32 ct_labels[4];
};

/* One (key id, offset in the caller's target) pair of a dissector's description. */
struct flow_dissector_key {
	enum flow_dissector_key_id key_id;
	size_t offset;
};

struct flow_dissector {
	unsigned int used_keys; /* bit per key id */
	unsigned short offset[FLOW_DISSECTOR_KEY_MAX];
};

/* The shared target of the hashing dissectors. The hashed bytes start at basic, 8-byte aligned
 * so the hash reads whole words, and end inside addrs by the address type. */
struct flow_keys {
	struct flow_dissector_key_control control;
#define FLOW_KEYS_HASH_START_FIELD basic
	struct flow_dissector_key_basic basic __attribute__((aligned(8)));
	struct flow_dissector_key_tags tags;
	struct flow_dissector_key_vlan vlan;
	struct flow_dissector_key_vlan cvlan;
	struct flow_dissector_key_keyid keyid;
	struct flow_dissector_key_ports ports;
	struct flow_dissector_key_addrs addrs; /* always last */
};

#define FLOW_KEYS_HASH_OFFSET __builtin_offsetof(struct flow_keys, FLOW_KEYS_HASH_START_FIELD)

/* A short summary of a flow for statistics: n_proto, ip_proto, pad, ports, IPv4 pair. */
struct flow_keys_digest {
	u8 data[16];
};

__BEGIN_DECLS
extern struct flow_dissector flow_keys_dissector;
extern struct flow_dissector flow_keys_basic_dissector;

void skb_flow_dissector_init(struct flow_dissector *flow_dissector, const struct flow_dissector_key *key,
			     unsigned int key_count);
bool __skb_flow_dissect(const struct net *net, const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			void *target_container, const void *data, __be16 proto, int nhoff, int hlen,
			unsigned int flags);
__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, const void *data, int hlen);
void skb_flow_dissect_meta(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			   void *target_container);

/* Builds the three dissectors and the namespace tear-down of a flow-dissector program. */
int flow_dissectors_setup(void);

/* Hashes and offsets over the keys. */
u32 flow_hash_from_keys(struct flow_keys *keys);
void __skb_get_hash(struct sk_buff *skb);
u32 __skb_get_hash_symmetric(const struct sk_buff *skb);
u32 skb_get_hash_perturb(const struct sk_buff *skb, const siphash_key_t *perturb);
__be32 flow_get_u32_src(const struct flow_keys *flow);
__be32 flow_get_u32_dst(const struct flow_keys *flow);
void make_flow_keys_digest(struct flow_keys_digest *digest, const struct flow_keys *flow);
u32 skb_get_poff(const struct sk_buff *skb);
u32 __skb_get_poff(const struct sk_buff *skb, const void *data, const struct flow_keys *keys, int hlen);
/* Runs a dissector program over ctx's data (its keys cleared first); true when the program
 * understood the headers. The offsets it leaves are clamped into the data. */
struct bpf_prog;
struct bpf_flow_dissector;
bool bpf_flow_dissect(struct bpf_prog *prog, struct bpf_flow_dissector *ctx, __be16 proto, int nhoff, int hlen,
		      unsigned int flags);
/* The namespace's program hook: attached, detached and queried through the bpf call. A
 * dissection in a namespace with a program runs it instead of the built-in parser
 * (skb_flow_dissect_bpf: false when none is attached, else the verdict in *result). */
union bpf_attr;
int skb_flow_dissector_bpf_setup(void);
int skb_flow_dissector_bpf_prog_attach(const union bpf_attr *attr, struct bpf_prog *prog);
int skb_flow_dissector_bpf_prog_detach(const union bpf_attr *attr);
int skb_flow_dissector_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr);
bool skb_flow_dissect_bpf(const struct net *net, const struct sk_buff *skb, struct flow_dissector *d, void *target,
			  const void *data, __be16 proto, int nhoff, int hlen, unsigned int flags, bool *result);
__END_DECLS

static inline bool dissector_uses_key(const struct flow_dissector *flow_dissector, enum flow_dissector_key_id key_id)
{
	return (flow_dissector->used_keys & (1u << key_id)) != 0;
}

static inline void *skb_flow_dissector_target(struct flow_dissector *flow_dissector,
					      enum flow_dissector_key_id key_id, void *target_container)
{
	return (char *)target_container + flow_dissector->offset[key_id];
}

static inline bool skb_flow_dissect(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				    void *target_container, unsigned int flags)
{
	return __skb_flow_dissect(nullptr, skb, flow_dissector, target_container, nullptr, 0, 0, 0, flags);
}

static inline bool skb_flow_dissect_flow_keys(const struct sk_buff *skb, struct flow_keys *flow,
					      unsigned int flags)
{
	__builtin_memset(flow, 0, sizeof(*flow));
	return __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, flow, nullptr, 0, 0, 0, flags);
}

/* Control and basic keys only, of an skb or of a bare header buffer (data, proto, nhoff, hlen). */
static inline bool skb_flow_dissect_flow_keys_basic(const struct net *net, const struct sk_buff *skb,
						    struct flow_keys *flow, const void *data, __be16 proto,
						    int nhoff, int hlen, unsigned int flags)
{
	__builtin_memset(flow, 0, sizeof(*flow));
	return __skb_flow_dissect(net, skb, &flow_keys_basic_dissector, flow, data, proto, nhoff, hlen, flags);
}

static inline __be32 skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto)
{
	return __skb_flow_get_ports(skb, thoff, ip_proto, nullptr, 0);
}

static inline bool flow_keys_have_l4(const struct flow_keys *keys)
{
	return keys->ports.ports || keys->tags.flow_label;
}

/* The packet's flow hash, computed on first use and kept in the skb (0 never: it means none). */
static inline u32 skb_get_hash(struct sk_buff *skb)
{
	if (!skb->l4_hash && !skb->sw_hash)
		__skb_get_hash(skb);
	return skb->hash;
}

static inline u32 skb_get_hash_raw(const struct sk_buff *skb) { return skb->hash; }

#endif
