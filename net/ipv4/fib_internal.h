/* What the IPv4 FIB's files share among themselves and with their tests: the trie's
 * records, the route alias, and the helpers between trie, records and front end. */
#ifndef NET_IPV4_FIB_INTERNAL_H
#define NET_IPV4_FIB_INTERNAL_H

#include <ombri/ip_fib.h>
#include <ombri/list.h>

#define KEYLENGTH 32

/* Every trie element: a leaf (nbits 0) with its routes, or an internal node with
 * 2^nbits child slots. The table's root vector has shift 32 and one slot. */
struct fib_trie_node {
	u32 key;
	unsigned char shift;
	unsigned char nbits;
	unsigned char suffix_max;
	union {
		struct hlist_head leaf;
		struct fib_trie_node *slot[0];
	};
};

struct fib_trie_node_hdr {
	struct rcu_head rcu; /* its next pointer also chains nodes freed together */
	u32 empty_slots;
	u32 full_slots;
	struct fib_trie_node *parent;
	struct fib_trie_node kv[1];
};

/* The trie proper, in a table's data area. */
struct fib_trie {
	struct fib_trie_node kv[1];
};

struct fib_route_alias {
	struct hlist_node fa_list;
	struct fib_info *fa_info;
	u8 fa_tos;
	u8 fa_type;
	u8 fa_state;
	u8 fa_slen;
	u32 tb_id;
	s16 fa_default;
	struct rcu_head rcu;
};
#define FA_S_ACCESSED 0x01

static inline struct fib_trie_node_hdr *fib_tn_info(struct fib_trie_node *kv)
{
	return container_of(kv, struct fib_trie_node_hdr, kv[0]);
}
static inline bool fib_is_trie(const struct fib_trie_node *n) { return n->shift >= KEYLENGTH; }
static inline bool fib_is_leaf(const struct fib_trie_node *n) { return !n->nbits; }
static inline struct fib_trie_node *fib_node_parent(struct fib_trie_node *n)
{
	return __atomic_load_n(&fib_tn_info(n)->parent, __ATOMIC_CONSUME);
}
static inline unsigned long fib_child_length(const struct fib_trie_node *tn) { return (1UL << tn->nbits) & ~1UL; }
static inline struct fib_trie_node *fib_child(struct fib_trie_node *tn, unsigned long i)
{
	return __atomic_load_n(&tn->slot[i], __ATOMIC_CONSUME);
}
static inline unsigned long fib_get_index(u32 key, const struct fib_trie_node *kv)
{
	u64 index = (u64)(key ^ kv->key);
	if (kv->shift >= KEYLENGTH)
		return 0;
	return (unsigned long)(index >> kv->shift);
}

__BEGIN_DECLS
/* The route attributes' policy, shared by route requests and route queries. */
extern const struct nla_policy rtm_ipv4_policy[];
/* The first leaf at or above key from the node in *tn; *tn moves to where the next search
 * starts. */
struct fib_trie_node *fib_trie_leaf_walk(struct fib_trie_node **tn, u32 key);
struct fib_trie_node *fib_trie_root(struct fib_table *tb);
const char *fib_trie_verify(struct fib_table *tb);
size_t fib_trie_leaf_size(void);
size_t fib_trie_tnode_size(void);
size_t fib_alias_size(void);

/* Between the records and the front end. */
void fib_address_route(int cmd, int type, __be32 dst, int dst_len, struct in_ifaddr *ifa, u32 rt_priority);
unsigned int fib_info_in_use(void);
struct fib_table *fib_table_by_hash(struct net *net, unsigned int bucket, struct hlist_node **pos);
/* A route nexthop made and checked as a route's own is, for nexthop objects too. */
int fib_nh_init(struct net *net, struct fib_nh *nh, struct fib_config *cfg, int nh_weight,
		struct netlink_ext_ack *extack);
int fib_check_nh(struct net *net, struct fib_nh *nh, u32 table, u8 scope, struct netlink_ext_ack *extack);
/* Next hops over IPv6 gateways: IPv6's to build. */
int fib6_nh_init_stub(struct netlink_ext_ack *extack);
int fib_proc_init(struct net *net);
void fib_proc_exit(struct net *net);
__END_DECLS

#endif
