/* Hardware offload of classifier rules: a device-neutral rule (a match over flow-dissector
 * keys and masks, and a list of actions), the callbacks a driver attaches to a classifier
 * block, and the registry of indirect callbacks through which a driver offloads rules for
 * devices it does not own. */
#ifndef OMBRI_FLOW_OFFLOAD_H
#define OMBRI_FLOW_OFFLOAD_H

#include <ombri/flow_dissector.h>
#include <ombri/list.h>
#include <ombri/types.h>

/* A hardware rule is described here apart from the channel that delivers it. A flow_rule holds one
   dissector with two untyped buffers, the key to match and the mask of bits that count, and keeps
   its actions in the same block of memory; the flow_rule_match functions give a driver typed
   pointers to a single kind of key. Delivery goes through flow_block_cb records, each with two
   list nodes, and through a flow_block_offload request that says whether a block is being bound or
   unbound. */
struct net;
struct net_device;
struct netlink_ext_ack;
enum tc_setup_type : int;
/* The enum is declared with int as its fixed underlying type but without its enumerators, so it
   can be used by value in the signatures below; the cast gives this one value a name. */
#define TC_SETUP_BLOCK ((enum tc_setup_type)5)

struct flow_match {
	struct flow_dissector *dissector;
	void *mask;
	/* The one dissector describes both buffers: a kind of key sits at the same offset in key and
	   in mask, so dissector_uses_key has to be asked before either is read for that kind. */
	void *key;
};

/* Declares a pair of typed pointers for one kind of key. FLOW_MATCH(ports) gives struct
   flow_match_ports, whose key and mask both have the type struct flow_dissector_key_ports *. The
   kind is pasted into both names, so it must be the suffix of an existing flow_dissector_key type. */
#define FLOW_MATCH(kind) \
	struct flow_match_##kind { \
		struct flow_dissector_key_##kind *key, *mask; \
	}
FLOW_MATCH(meta);
FLOW_MATCH(basic);
FLOW_MATCH(control);
FLOW_MATCH(eth_addrs);
FLOW_MATCH(vlan);
FLOW_MATCH(ipv4_addrs);
FLOW_MATCH(ipv6_addrs);
FLOW_MATCH(ip);
FLOW_MATCH(ports);
FLOW_MATCH(tcp);
FLOW_MATCH(icmp);
FLOW_MATCH(mpls);
FLOW_MATCH(keyid);
FLOW_MATCH(enc_opts);
#undef FLOW_MATCH

enum flow_action_id {
	FLOW_ACTION_ACCEPT = 0,
	FLOW_ACTION_DROP,
	FLOW_ACTION_TRAP,
	FLOW_ACTION_GOTO,
	FLOW_ACTION_REDIRECT,
	FLOW_ACTION_MIRRED,
	FLOW_ACTION_REDIRECT_INGRESS,
	FLOW_ACTION_MIRRED_INGRESS,
	FLOW_ACTION_VLAN_PUSH,
	FLOW_ACTION_VLAN_POP,
	FLOW_ACTION_VLAN_MANGLE,
	FLOW_ACTION_TUNNEL_ENCAP,
	FLOW_ACTION_TUNNEL_DECAP,
	FLOW_ACTION_MANGLE,
	FLOW_ACTION_ADD,
	FLOW_ACTION_CSUM,
	FLOW_ACTION_MARK,
	FLOW_ACTION_PTYPE,
	FLOW_ACTION_WAKE,
	FLOW_ACTION_QUEUE,
	FLOW_ACTION_SAMPLE,
	FLOW_ACTION_POLICE,
	FLOW_ACTION_CT,
	FLOW_ACTION_MPLS_PUSH,
	FLOW_ACTION_MPLS_POP,
	FLOW_ACTION_MPLS_MANGLE,
	/* Stays last: the list starts at 0 and has no gaps, so this equals the number of actions, 26.
	   A new action goes above it. */
	NUM_FLOW_ACTIONS,
};

/* One action: 48 bytes, its arguments by kind. */
struct flow_action_entry {
	enum flow_action_id id;
	/* id decides which member is valid; the members overlap, so reading one that belongs to
	   another id gives that action's bytes. */
	union {
		u32 chain_index;
		struct net_device *dev;
		struct {
			u16 proto;
			u16 vid;
			u8 prio;
		} vlan;
		u32 csum_flags;
		u32 mark;
		u16 ptype;
		struct {
			u32 ctx;
			u32 index;
			u8 vf;
		} queue;
		struct {
			s64 burst;
			u64 rate_bytes_ps;
		} police;
		/* Fixes the union at 40 bytes, more than police, the largest named member, needs (16).
		   With the 4-byte id and 4 bytes of padding before the 8-byte aligned union this makes the
		   48 asserted below. */
		u8 room_[40];
	};
};
static_assert(sizeof(struct flow_action_entry) == 48, "flow_action_entry");

struct flow_action {
	unsigned int num_entries;
	/* A flexible array adds nothing to sizeof, so whoever allocates the structure has to add the
	   room for num_entries elements. */
	struct flow_action_entry entries[];
};

struct flow_rule {
	struct flow_match match;
	/* Must stay the last member, because its entries run on past the end of the structure. */
	struct flow_action action;
};
/* Three pointers take 24 bytes, and the count padded to the entries' alignment takes 8. A rule
   with two actions therefore spans 32 + 2 * 48 = 128 bytes. */
static_assert(sizeof(struct flow_rule) == 32, "flow_rule");

enum flow_block_command { FLOW_BLOCK_BIND, FLOW_BLOCK_UNBIND };
enum flow_block_binder_type {
	FLOW_BLOCK_BINDER_TYPE_UNSPEC,
	FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS,
	FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS,
};

struct flow_block {
	struct list_head cb_list;
};

struct flow_block_offload {
	enum flow_block_command command;
	enum flow_block_binder_type binder_type;
	bool block_shared;
	bool unlocked_driver_cb;
	struct net *net;
	struct flow_block *block;
	/* The request has a list head of its own, separate from block->cb_list, so callbacks can be
	   gathered here without touching the block's list. */
	struct list_head cb_list;
	struct list_head *driver_block_list;
	struct netlink_ext_ack *extack;
};

typedef int flow_setup_cb_t(enum tc_setup_type type, void *type_data, void *cb_priv);

struct flow_block_cb {
	/* Two nodes let one record sit on a driver's own list and on the list of a block or request at
	   the same time; it has to leave both before it is freed. */
	struct list_head driver_list;
	struct list_head list;
	flow_setup_cb_t *cb;
	void *cb_ident;
	void *cb_priv;
	void (*release)(void *cb_priv);
	/* A plain integer with no lock in the record, so changes to it rely on serialisation from
	   outside. */
	unsigned int refcnt;
};
/* Two list nodes make 32 bytes, four pointers another 32, and the count with its padding 8. */
static_assert(sizeof(struct flow_block_cb) == 72, "flow_block_cb");

typedef int flow_indr_block_bind_cb_t(struct net_device *dev, void *cb_priv, enum tc_setup_type type,
				      void *type_data);
typedef void flow_indr_block_cmd_t(struct net_device *dev, flow_indr_block_bind_cb_t *cb, void *cb_priv,
				   enum flow_block_command command);

struct flow_indr_block_entry {
	flow_indr_block_cmd_t *cb;
	/* The node is embedded, so an entry has to stay allocated for as long as it is linked. */
	struct list_head list;
};

__BEGIN_DECLS
struct flow_rule *flow_rule_alloc(unsigned int num_actions);

void flow_rule_match_meta(const struct flow_rule *rule, struct flow_match_meta *out);
void flow_rule_match_basic(const struct flow_rule *rule, struct flow_match_basic *out);
void flow_rule_match_control(const struct flow_rule *rule, struct flow_match_control *out);
void flow_rule_match_eth_addrs(const struct flow_rule *rule, struct flow_match_eth_addrs *out);
void flow_rule_match_vlan(const struct flow_rule *rule, struct flow_match_vlan *out);
/* The inner VLAN tag has the same layout as the outer one, so it is returned in the same type;
   likewise the enc_ functions below reuse the types of the plain keys, and only the function
   called tells tunnel header from inner header. */
void flow_rule_match_cvlan(const struct flow_rule *rule, struct flow_match_vlan *out);
void flow_rule_match_ipv4_addrs(const struct flow_rule *rule, struct flow_match_ipv4_addrs *out);
void flow_rule_match_ipv6_addrs(const struct flow_rule *rule, struct flow_match_ipv6_addrs *out);
void flow_rule_match_ip(const struct flow_rule *rule, struct flow_match_ip *out);
void flow_rule_match_ports(const struct flow_rule *rule, struct flow_match_ports *out);
void flow_rule_match_tcp(const struct flow_rule *rule, struct flow_match_tcp *out);
void flow_rule_match_icmp(const struct flow_rule *rule, struct flow_match_icmp *out);
void flow_rule_match_mpls(const struct flow_rule *rule, struct flow_match_mpls *out);
void flow_rule_match_enc_control(const struct flow_rule *rule, struct flow_match_control *out);
void flow_rule_match_enc_ipv4_addrs(const struct flow_rule *rule, struct flow_match_ipv4_addrs *out);
void flow_rule_match_enc_ipv6_addrs(const struct flow_rule *rule, struct flow_match_ipv6_addrs *out);
void flow_rule_match_enc_ip(const struct flow_rule *rule, struct flow_match_ip *out);
void flow_rule_match_enc_ports(const struct flow_rule *rule, struct flow_match_ports *out);
void flow_rule_match_enc_keyid(const struct flow_rule *rule, struct flow_match_keyid *out);
void flow_rule_match_enc_opts(const struct flow_rule *rule, struct flow_match_enc_opts *out);

struct flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
					  void (*release)(void *cb_priv));
void flow_block_cb_free(struct flow_block_cb *block_cb);
struct flow_block_cb *flow_block_cb_lookup(struct flow_block *block, flow_setup_cb_t *cb, void *cb_ident);
void *flow_block_cb_priv(struct flow_block_cb *block_cb);
void flow_block_cb_incref(struct flow_block_cb *block_cb);
unsigned int flow_block_cb_decref(struct flow_block_cb *block_cb);
bool flow_block_cb_is_busy(flow_setup_cb_t *cb, void *cb_ident, struct list_head *driver_block_list);
int flow_block_cb_setup_simple(struct flow_block_offload *f, struct list_head *driver_block_list,
			       flow_setup_cb_t *cb, void *cb_ident, void *cb_priv, bool ingress_only);

int __flow_indr_block_cb_register(struct net_device *dev, void *cb_priv, flow_indr_block_bind_cb_t *cb,
				  void *cb_ident);
void __flow_indr_block_cb_unregister(struct net_device *dev, flow_indr_block_bind_cb_t *cb, void *cb_ident);
int flow_indr_block_cb_register(struct net_device *dev, void *cb_priv, flow_indr_block_bind_cb_t *cb,
				void *cb_ident);
void flow_indr_block_cb_unregister(struct net_device *dev, flow_indr_block_bind_cb_t *cb, void *cb_ident);
void flow_indr_block_call(struct net_device *dev, struct flow_block_offload *bo, enum flow_block_command command);
void flow_indr_add_block_cb(struct flow_indr_block_entry *entry);
void flow_indr_del_block_cb(struct flow_indr_block_entry *entry);
int flow_indr_table_init(void);
__END_DECLS

#endif
