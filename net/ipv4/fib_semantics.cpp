// Route records: the shared description a trie alias points at (type, scope, protocol,
// priority, preferred source, metrics, one next hop). Equal descriptions are one record,
// found through a content hash; records with a preferred source sit in a second hash and
// next hops with a device in a third, so address and device events find theirs. Built and
// released under the RTNL; fib_info_table_lock guards the hashes against the readers of
// ip_fib_check_default.
#include "fib_internal.h"

#include <ombri/nexthop.h>
#include <ombri/route.h>

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/hash.h>
#include <ombri/inetdevice.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <uapi/ombri/socket.h>

// Builds, shares, reports and retires route records. fib_info_create fills a candidate, resolves
// its next hop, and then either returns an equal existing record or links the new one into the
// hashes. fib_info_release undoes that when the last tree reference goes, and the memory follows
// after an RCU grace period. The sync functions walk the device and source hashes to flag records
// dead or alive, while the fill and notify functions turn a record into netlink messages. The
// count here drives the growth of the two resizable hashes.
unsigned int fib_info_count;
int fib_sync_mem = 512 * 1024;

namespace {

DEFINE_SPINLOCK(fib_info_table_lock);
struct hlist_head *fib_info_table;
struct hlist_head *fib_info_src_table;
unsigned int fib_info_table_size;

constexpr unsigned int DEVINDEX_HASHBITS = 8;
constexpr unsigned int DEVINDEX_HASHSIZE = 1U << DEVINDEX_HASHBITS;
// Unlike the other two tables this one has a fixed size of 256 buckets, so growth never moves its
// entries.
struct hlist_head fib_info_dev_table[DEVINDEX_HASHSIZE];

// Mixing in the namespace's own value spreads equal interface indexes from different namespaces
// over different buckets.
inline unsigned int fib_info_hashfn_1(u32 key, const struct net *net)
{
	return hash_32(key ^ net->hash_mix, DEVINDEX_HASHBITS);
}
inline unsigned int fib_info_hashfn_result(u32 val)
{
	// The mask works because the size is a power of two. With 16 buckets, 0x2FC gives 0x2FC ^ 5 ^
	// 0 = 0x2F9, and so bucket 9.
	unsigned int mask = fib_info_table_size - 1;
	return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}
inline u32 fib_info_hashval(const struct fib_info *fi)
{
	// Every field mixed in here must also be compared by fib_find_info, and must stay fixed while
	// the record is linked. With one next hop, protocol 2 and scope 253 this first step gives 1 ^
	// 0x2FD = 0x2FC.
	u32 val = (u32)fi->fib_nhs ^ ((u32)fi->fib_protocol << 8 | fi->fib_scope);
	val ^= (u32)fi->fib_prefsrc;
	val ^= fi->fib_priority;
	if (fi->nh)
		val ^= hash_32(fi->nh->id, 8);
	else if (fi->fib_nhs)
		val ^= hash_32((u32)fi->fib_nh[0].fib_nh_oif, 8);
	return val;
}
inline struct hlist_head *fib_info_hash_bucket(const struct fib_info *fi)
{
	return &fib_info_table[fib_info_hashfn_result(fib_info_hashval(fi))];
}
inline unsigned int fib_laddr_hashfn(__be32 val)
{
	u32 a = (u32)val;
	return (a ^ (a >> 7) ^ (a >> 14)) & (fib_info_table_size - 1);
}
// Different devices can share a bucket, so walkers must still compare the device pointer of the
// next hops they meet.
inline struct hlist_head *fib_info_devhash_bucket(const struct net_device *dev)
{
	return &fib_info_dev_table[fib_info_hashfn_1((u32)dev->ifindex, dev_net(dev))];
}

void fib_info_hash_move(struct hlist_head *new_info_hash, struct hlist_head *new_laddrhash, unsigned int new_size)
{
	struct hlist_head *old_info_hash = fib_info_table, *old_laddrhash = fib_info_src_table;
	unsigned int old_size = fib_info_table_size;
	spin_lock_bh(&fib_info_table_lock);
	// The new pointers and size go in before the loop because the bucket functions read these
	// globals; rehashing against the old size would put records in the wrong chains.
	fib_info_table = new_info_hash;
	fib_info_src_table = new_laddrhash;
	fib_info_table_size = new_size;
	for (unsigned int i = 0; i < old_size; i++) {
		struct hlist_node *n;
		struct fib_info *fi;
		// The safe iterator saves the next node first, since adding the record to its new chain
		// overwrites its links.
		hlist_for_each_entry_safe(fi, n, &old_info_hash[i], fib_hash)
			hlist_add_head(&fi->fib_hash, fib_info_hash_bucket(fi));
		hlist_for_each_entry_safe(fi, n, &old_laddrhash[i], fib_lhash)
			hlist_add_head(&fi->fib_lhash, &fib_info_src_table[fib_laddr_hashfn(fi->fib_prefsrc)]);
	}
	spin_unlock_bh(&fib_info_table_lock);
	kvfree(old_info_hash);
	kvfree(old_laddrhash);
}

// Runs after the grace period, when lockless readers are done with the record. The next hops lie
// in the same allocation, so their devices and cached routes are let go before the single kfree.
void free_fib_info_rcu(struct rcu_head *head)
{
	struct fib_info *fi = container_of(head, struct fib_info, rcu);
	// A nexthop object's reference went when the record left the tables.
	for (int i = 0; i < fi->fib_nhs; i++)
		fib_nh_common_release(&fi->fib_nh[i].nh_common);
	ip_fib_metrics_put(fi->fib_metrics);
	kfree(fi);
}

// Indexes both arrays by the first record's count, so the caller must have checked that the counts
// are equal, as fib_find_info does.
bool nh_comp(const struct fib_info *fi, const struct fib_info *ofi)
{
	// Records that use a nexthop object are equal only if they share the very same object; a
	// record with an object never equals one with its own path.
	if (fi->nh || ofi->nh)
		return fi->nh == ofi->nh;
	for (int i = 0; i < fi->fib_nhs; i++) {
		const struct fib_nh *nh = &fi->fib_nh[i], *onh = &ofi->fib_nh[i];
		// The gateway is compared as the whole union. That works for IPv4 because records are
		// allocated zeroed, which leaves the unused bytes equal.
		if (nh->fib_nh_oif != onh->fib_nh_oif || nh->fib_nh_gw_family != onh->fib_nh_gw_family ||
		    nh->fib_nh_scope != onh->fib_nh_scope ||
		    memcmp(&nh->nh_common.nhc_gw, &onh->nh_common.nhc_gw, sizeof(nh->nh_common.nhc_gw)) ||
		    ((nh->fib_nh_flags ^ onh->fib_nh_flags) & ~RTNH_COMPARE_MASK))
			return false;
	}
	return true;
}

// Takes no table lock: changes to this hash are made under the RTNL, which the caller holds.
struct fib_info *fib_find_info(struct fib_info *nfi)
{
	struct hlist_head *head = fib_info_hash_bucket(nfi);
	struct fib_info *fi;
	hlist_for_each_entry(fi, head, fib_hash) {
		// The hash does not include the namespace, so records of several namespaces can meet in
		// one chain.
		if (!net_eq(fi->fib_net, nfi->fib_net))
			continue;
		if (fi->fib_nhs != nfi->fib_nhs)
			continue;
		// State bits in RTNH_COMPARE_MASK are left out of the flag comparison, so a change of link
		// state does not make an otherwise equal route look different.
		if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
		    nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
		    nfi->fib_type == fi->fib_type && nfi->fib_tb_id == fi->fib_tb_id &&
		    memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * RTAX_MAX) == 0 &&
		    !((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK) && nh_comp(fi, nfi))
			return fi;
	}
	return nullptr;
}

int fib_nh_common_init(struct fib_nh_common *nhc, struct nlattr *encap, u16 encap_type,
		       struct netlink_ext_ack *extack)
{
	// Encapsulation is refused in either case; the type only decides whether the request is
	// malformed or merely unsupported.
	if (encap) {
		if (encap_type == 0) {
			NL_SET_ERR_MSG(extack, "LWT encap type not specified");
			return -EINVAL;
		}
		return -EOPNOTSUPP;
	}
	return fib_nh_common_alloc_routes(nhc);
}

} // namespace

// Copies the request without checking the gateway or device; fib_check_nh does that later and may
// replace the interface index.
int fib_nh_init(struct net *net, struct fib_nh *nh, struct fib_config *cfg, int nh_weight,
		struct netlink_ext_ack *extack)
{
	(void)net;
	nh->nh_common.nhc_family = AF_INET;
	// Comes first because it can fail; the remaining steps are plain assignments.
	int err = fib_nh_common_init(&nh->nh_common, cfg->fc_encap, cfg->fc_encap_type, extack);
	if (err)
		return err;
	nh->fib_nh_oif = cfg->fc_oif;
	nh->fib_nh_gw_family = cfg->fc_gw_family;
	if (cfg->fc_gw_family == AF_INET)
		nh->fib_nh_gw4 = cfg->fc_gw4;
	else if (cfg->fc_gw_family == AF_INET6)
		nh->fib_nh_gw6 = cfg->fc_gw6;
	nh->fib_nh_flags = (unsigned char)cfg->fc_flags;
	nh->nh_common.nhc_weight = nh_weight;
	return 0;
}

namespace {

// Resolves an IPv4 gateway to a device and scope. An onlink next hop takes the caller's device on
// trust, while other gateways must be reachable through a route that already exists.
int fib_check_nh_v4_gw(struct net *net, struct fib_nh *nh, u32 table, u8 scope, struct netlink_ext_ack *extack)
{
	struct net_device *dev;
	struct fib_result res;
	int err = 0;

	if (nh->fib_nh_flags & RTNH_F_ONLINK) {
		unsigned int addr_type;
		// A higher scope number means a narrower reach. A link or host route cannot have a
		// gateway, as nothing closer is left to reach it through.
		if (scope >= RT_SCOPE_LINK) {
			NL_SET_ERR_MSG(extack, "Nexthop has invalid scope");
			return -EINVAL;
		}
		dev = __dev_get_by_index(net, nh->fib_nh_oif);
		if (!dev) {
			NL_SET_ERR_MSG(extack, "Nexthop device required for onlink");
			return -ENODEV;
		}
		if (!(dev->flags & IFF_UP)) {
			NL_SET_ERR_MSG(extack, "Nexthop device is not up");
			return -ENETDOWN;
		}
		// The onlink flag skips the route lookup, so the address type is checked here to refuse
		// local, broadcast and multicast gateways.
		addr_type = inet_addr_type_dev_table(net, dev, nh->fib_nh_gw4);
		if (addr_type != RTN_UNICAST) {
			NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
			return -EINVAL;
		}
		if (!netif_carrier_ok(dev))
			nh->fib_nh_flags |= RTNH_F_LINKDOWN;
		nh->fib_nh_dev = dev;
		dev_hold(dev);
		nh->fib_nh_scope = RT_SCOPE_LINK;
		return 0;
	}
	rcu_read_lock();
	{
		struct flowi4 fl4 = {};
		fl4.daddr = nh->fib_nh_gw4;
		// The gateway must be reached by a route narrower than the one being added, which keeps
		// gateways from resolving through each other. A universe route (0) asks for 1, raised to
		// link scope (253) below; a link route asks for 254.
		fl4.flowi4_scope = (u8)(scope + 1);
		fl4.flowi4_oif = nh->fib_nh_oif;
		fl4.flowi4_iif = 1; // the loopback device
		if (fl4.flowi4_scope < RT_SCOPE_LINK)
			fl4.flowi4_scope = RT_SCOPE_LINK;
		// Preset so that the general lookup below also runs when no table was named, the table is
		// main, or the named one does not exist.
		err = -EAGAIN;
		if (table && table != RT_TABLE_MAIN) {
			struct fib_table *tbl = fib_get_table(net, table);
			if (tbl)
				err = fib_table_lookup(tbl, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF);
		}
		// Not in the named table: the namespace's own look-up.
		if (err) {
			err = fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
		}
		if (err) {
			NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
			goto out;
		}
	}
	err = -EINVAL;
	if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
		NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
		goto out;
	}
	// The route that was found supplies scope and interface, so a request without an interface
	// ends up with a real one. Hashing and comparison rely on these resolved values.
	nh->fib_nh_scope = res.scope;
	nh->fib_nh_oif = FIB_RES_OIF(res);
	nh->fib_nh_dev = dev = FIB_RES_DEV(res);
	if (!dev) {
		NL_SET_ERR_MSG(extack, "No egress device for nexthop gateway");
		goto out;
	}
	// The reference is taken before the up check, so even the -ENETDOWN return leaves a held
	// device; fib_nh_common_release drops it.
	dev_hold(dev);
	if (!netif_carrier_ok(dev))
		nh->fib_nh_flags |= RTNH_F_LINKDOWN;
	err = (dev->flags & IFF_UP) ? 0 : -ENETDOWN;
out:
	rcu_read_unlock();
	return err;
}

// Handles a next hop without gateway: the destination is directly on the link, so the interface
// must exist, have IPv4 state and be up.
int fib_check_nh_nongw(struct net *net, struct fib_nh *nh, struct netlink_ext_ack *extack)
{
	struct in_device *in_dev;
	int err;
	if (nh->fib_nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
		NL_SET_ERR_MSG(extack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
		return -EINVAL;
	}
	rcu_read_lock();
	err = -ENODEV;
	in_dev = inetdev_by_index(net, nh->fib_nh_oif);
	if (!in_dev)
		goto out;
	err = -ENETDOWN;
	if (!(in_dev->dev->flags & IFF_UP)) {
		NL_SET_ERR_MSG(extack, "Device for nexthop is not up");
		goto out;
	}
	nh->fib_nh_dev = in_dev->dev;
	// The RCU section protects the device only until it ends; this reference keeps it for the life
	// of the record.
	dev_hold(nh->fib_nh_dev);
	nh->fib_nh_scope = RT_SCOPE_LINK;
	if (!netif_carrier_ok(nh->fib_nh_dev))
		nh->fib_nh_flags |= RTNH_F_LINKDOWN;
	err = 0;
out:
	rcu_read_unlock();
	return err;
}

} // namespace

int fib_check_nh(struct net *net, struct fib_nh *nh, u32 table, u8 scope, struct netlink_ext_ack *extack)
{
	if (nh->fib_nh_gw_family == AF_INET)
		return fib_check_nh_v4_gw(net, nh, table, scope, extack);
	if (nh->fib_nh_gw_family == AF_INET6)
		return fib6_nh_init_stub(extack);
	return fib_check_nh_nongw(net, nh, extack);
}

namespace {

void fib_info_hash_grow(void)
{
	unsigned int new_size = fib_info_table_size << 1;
	// The first call finds size 0, which doubling cannot grow, so it starts at 16; later calls
	// give 32, 64 and so on.
	if (!new_size)
		new_size = 16;
	size_t bytes = new_size * sizeof(struct hlist_head);
	struct hlist_head *new_info_hash = (struct hlist_head *)kvzalloc(bytes, GFP_KERNEL);
	struct hlist_head *new_laddrhash = (struct hlist_head *)kvzalloc(bytes, GFP_KERNEL);
	// Both tables are needed, since they share one size. If either allocation fails the old pair
	// stays in use with longer chains.
	if (!new_info_hash || !new_laddrhash) {
		kvfree(new_info_hash);
		kvfree(new_laddrhash);
		return;
	}
	fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
}

} // namespace

// Expects fib_dead to be set already. A live record may still be linked in the hashes, so it is
// reported and kept rather than freed.
void free_fib_info(struct fib_info *fi)
{
	if (fi->fib_dead == 0) {
		pr_warn("Freeing alive fib_info %p\n", fi);
		return;
	}
	// The count drops at once though the memory waits for the grace period, so it tells how many
	// records are in use, not how many are allocated.
	fib_info_count--;
	call_rcu(&fi->rcu, free_fib_info_rcu);
}

// Drops one tree reference. The last one unlinks the record, while holders of client references
// can keep its memory alive for longer.
void fib_info_release(struct fib_info *fi)
{
	if (!fi)
		return;
	spin_lock_bh(&fib_info_table_lock);
	if (--fi->fib_treeref == 0) {
		// The conditions below mirror those in fib_info_create: the source hash needs a preferred
		// source, the device hash a device. Deleting a node that was never linked would corrupt
		// memory.
		hlist_del(&fi->fib_hash);
		if (fi->fib_prefsrc)
			hlist_del(&fi->fib_lhash);
		// The object goes a grace period after its last reference, so readers that still
		// hold this record find it whole; dropping it only once the record is freed would
		// chain a second grace period behind the record's.
		if (fi->nh) {
			list_del(&fi->nh_list);
			nexthop_put(fi->nh);
		}
		for (int i = 0; i < fi->fib_nhs; i++) {
			if (!fi->fib_nh[i].fib_nh_dev)
				continue;
			hlist_del(&fi->fib_nh[i].nh_hash);
		}
		// Must precede the put, because free_fib_info refuses a record that is not marked dead.
		fi->fib_dead = 1;
		spin_unlock_bh(&fib_info_table_lock);
		fib_info_put(fi);
		return;
	}
	spin_unlock_bh(&fib_info_table_lock);
}

unsigned int fib_info_in_use(void) { return fib_info_count; }

namespace {

// A preferred source must be a local address, in the route's table or the local one.
bool fib_valid_prefsrc(struct fib_config *cfg, __be32 fib_prefsrc)
{
	// A local route whose preferred source is its own destination is accepted without a lookup, as
	// the route itself is what makes that address local.
	if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fib_prefsrc != cfg->fc_dst) {
		u32 tb_id = cfg->fc_table;
		unsigned int rc;
		// Local addresses are kept in the local table, so a route in main is checked there.
		// Another table is tried first by its own id, then local.
		if (tb_id == RT_TABLE_MAIN)
			tb_id = RT_TABLE_LOCAL;
		rc = inet_addr_type_table(cfg->fc_nlinfo.nl_net, fib_prefsrc, tb_id);
		if (rc != RTN_LOCAL && tb_id != RT_TABLE_LOCAL)
			rc = inet_addr_type_table(cfg->fc_nlinfo.nl_net, fib_prefsrc, RT_TABLE_LOCAL);
		if (rc != RTN_LOCAL)
			return false;
	}
	return true;
}

} // namespace

// Returns a record holding one tree reference for the caller, or an error pointer. The record may
// be an older equal one, so callers must not assume it is theirs alone.
struct fib_info *fib_info_create(struct fib_config *cfg, struct netlink_ext_ack *extack)
{
	int err;
	struct fib_info *fi = nullptr;
	struct fib_info *ofi;
	struct nexthop *nh = nullptr;
	int nhs = 1;
	struct net *net = cfg->fc_nlinfo.nl_net;

	// This bound must be checked first, as the type indexes fib_props on the next test.
	if (cfg->fc_type > RTN_MAX)
		goto err_inval;
	if (fib_props[cfg->fc_type].scope > cfg->fc_scope) {
		NL_SET_ERR_MSG(extack, "Invalid scope");
		goto err_inval;
	}
	if (cfg->fc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
		NL_SET_ERR_MSG(extack, "Invalid rtm_flags - can not contain DEAD or LINKDOWN");
		goto err_inval;
	}
	if (cfg->fc_nh_id) {
		nh = nexthop_find_by_id(net, cfg->fc_nh_id);
		if (!nh) {
			NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
			goto err_inval;
		}
		// The object's paths serve the route: it has none of its own.
		nhs = 0;
	}

	err = -ENOBUFS;
	// A growth failure is tolerated once tables exist. Only the very first one is fatal, since
	// there would be no bucket to link into.
	if (fib_info_count >= fib_info_table_size)
		fib_info_hash_grow();
	if (!fib_info_table_size)
		goto failure;

	// Zeroed memory matters: null device and object pointers tell the failure path what has not
	// been acquired yet. With a nexthop object, nhs is 0 and no next hop is allocated.
	fi = (struct fib_info *)kzalloc(sizeof(*fi) + nhs * sizeof(struct fib_nh), GFP_KERNEL);
	if (!fi)
		goto failure;
	err = ip_fib_metrics_init(net, cfg->fc_mx, cfg->fc_mx_len, extack, &fi->fib_metrics);
	if (err) {
		// Freed directly because the record has not been counted yet; free_fib_info would lower a
		// count that was never raised.
		kfree(fi);
		fi = nullptr;
		goto failure;
	}
	fib_info_count++;
	fi->fib_net = net;
	fi->fib_protocol = cfg->fc_protocol;
	fi->fib_scope = cfg->fc_scope;
	fi->fib_flags = cfg->fc_flags;
	fi->fib_priority = cfg->fc_priority;
	fi->fib_prefsrc = cfg->fc_prefsrc;
	fi->fib_type = cfg->fc_type;
	fi->fib_tb_id = cfg->fc_table;
	fi->fib_nhs = nhs;

	err = -EINVAL;
	if (nh) {
		// Finding the object took no reference, so it may already be on its way out. fi->nh is set
		// only on success, which keeps the failure path from putting a reference it does not own.
		if (!nexthop_get(nh)) {
			NL_SET_ERR_MSG(extack, "Nexthop has been deleted");
			goto failure;
		}
		fi->nh = nh;
	} else {
		fi->fib_nh[0].nh_parent = fi;
		if (cfg->fc_mp) {
			NL_SET_ERR_MSG(extack, "Multipath support not enabled in kernel");
			goto failure;
		}
		err = fib_nh_init(net, &fi->fib_nh[0], cfg, 1, extack);
		if (err)
			goto failure;
	}

	// Types that stand for an error, such as unreachable, forward nothing, so a path is refused
	// and the device checks are skipped.
	if (fib_props[cfg->fc_type].error) {
		if (cfg->fc_gw_family || cfg->fc_oif || cfg->fc_mp) {
			NL_SET_ERR_MSG(extack, "Gateway, device and multipath can not be specified for this route type");
			err = -EINVAL;
			goto failure;
		}
		goto link_it;
	}
	switch (cfg->fc_type) {
	case RTN_UNICAST:
	case RTN_LOCAL:
	case RTN_BROADCAST:
	case RTN_ANYCAST:
	case RTN_MULTICAST:
		break;
	default:
		NL_SET_ERR_MSG(extack, "Invalid route type");
		err = -EINVAL;
		goto failure;
	}
	if (cfg->fc_scope > RT_SCOPE_HOST) {
		NL_SET_ERR_MSG(extack, "Invalid scope");
		err = -EINVAL;
		goto failure;
	}
	if (fi->nh) {
		err = fib_check_nexthop(fi->nh, cfg->fc_scope, extack);
		if (err)
			goto failure;
	} else if (cfg->fc_scope == RT_SCOPE_HOST) {
		// A host-scope route delivers on this machine. Scope "nowhere" marks its next hop as
		// final, and fib_sync_down_dev spares that scope unless forced.
		struct fib_nh *nh = fi->fib_nh;
		err = -EINVAL;
		if (nh->fib_nh_gw_family) {
			NL_SET_ERR_MSG(extack, "Route with host scope can not have a gateway");
			goto failure;
		}
		nh->fib_nh_scope = RT_SCOPE_NOWHERE;
		// Takes a device reference, matching the one fib_check_nh takes in the other branch, so
		// release treats both alike.
		nh->fib_nh_dev = dev_get_by_index(net, nh->fib_nh_oif);
		err = -ENODEV;
		if (!nh->fib_nh_dev)
			goto failure;
	} else {
		err = fib_check_nh(net, &fi->fib_nh[0], cfg->fc_table, cfg->fc_scope, extack);
		if (err != 0)
			goto failure;
		if (fi->fib_nh[0].fib_nh_flags & RTNH_F_LINKDOWN)
			fi->fib_flags |= RTNH_F_LINKDOWN;
	}
	if (fi->fib_prefsrc && !fib_valid_prefsrc(cfg, fi->fib_prefsrc)) {
		NL_SET_ERR_MSG(extack, "Invalid prefsrc address");
		err = -EINVAL;
		goto failure;
	}
	// The source address is cached now so that fib_result_prefsrc need not select one per lookup
	// until the namespace's addresses change.
	if (!fi->nh) {
		fib_info_update_nhc_saddr(net, &fi->fib_nh[0].nh_common, fi->fib_scope);
		if (fi->fib_nh[0].fib_nh_gw_family == AF_INET6)
			fi->fib_nh_is_v6 = true;
	}

link_it:
	// The search has to wait until the checks are done, because they fill in the interface and
	// scope that the hash and comparison use.
	ofi = fib_find_info(fi);
	if (ofi) {
		// The candidate was never linked, so it goes straight to the free path. Its object
		// reference is put here because the RCU callback does not do it.
		fi->fib_dead = 1;
		if (fi->nh)
			nexthop_put(fi->nh);
		free_fib_info(fi);
		ofi->fib_treeref++;
		return ofi;
	}
	// The tree references together own one client reference, which fib_info_release gives up when
	// the last of them goes.
	fi->fib_treeref++;
	refcount_set(&fi->fib_clntref, 1);
	spin_lock_bh(&fib_info_table_lock);
	hlist_add_head(&fi->fib_hash, fib_info_hash_bucket(fi));
	if (fi->fib_prefsrc)
		hlist_add_head(&fi->fib_lhash, &fib_info_src_table[fib_laddr_hashfn(fi->fib_prefsrc)]);
	if (fi->nh)
		list_add(&fi->nh_list, &fi->nh->fi_list);
	// Next hops without a device, as in error routes, stay out of the device hash and so never see
	// device events.
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nexthop_nh = &fi->fib_nh[i];
		if (!nexthop_nh->fib_nh_dev)
			continue;
		hlist_add_head(&nexthop_nh->nh_hash, fib_info_devhash_bucket(nexthop_nh->fib_nh_dev));
	}
	spin_unlock_bh(&fib_info_table_lock);
	return fi;

err_inval:
	err = -EINVAL;
failure:
	// Undoes a half-built record. Marking it dead gets it past the check in free_fib_info, and a
	// device already held is released in the callback.
	if (fi) {
		if (fi->nh)
			nexthop_put(fi->nh);
		fi->fib_dead = 1;
		free_fib_info(fi);
	}
	return (struct fib_info *)ERR_PTR(err);
}

void fib_nh_common_release(struct fib_nh_common *nhc)
{
	fib_nh_common_release_routes(nhc);
	if (nhc->nhc_dev)
		dev_put(nhc->nhc_dev);
	nhc->nhc_dev = nullptr;
}

// Returns 0 for a match and 1 otherwise. Fields left at zero in the request match anything, so a
// delete may name just the parts it cares about.
int fib_route_nh_match(struct fib_config *cfg, struct fib_info *fi, struct netlink_ext_ack *extack)
{
	(void)extack;
	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;
	if (cfg->fc_nh_id)
		return (fi->nh && cfg->fc_nh_id == fi->nh->id) ? 0 : 1;
	// A record with a nexthop object has no path of its own to compare, so a request that spells
	// out a device, gateway or multipath cannot mean it.
	if (fi->nh)
		return (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_mp) ? 1 : 0;
	if (cfg->fc_oif || cfg->fc_gw_family) {
		struct fib_nh *nh = fi->fib_nh;
		if (cfg->fc_oif && cfg->fc_oif != nh->fib_nh_oif)
			return 1;
		if (cfg->fc_gw_family) {
			if (cfg->fc_gw_family != nh->fib_nh_gw_family)
				return 1;
			switch (cfg->fc_gw_family) {
			case AF_INET:
				if (cfg->fc_gw4 != nh->fib_nh_gw4)
					return 1;
				break;
			case AF_INET6:
				if (memcmp(&cfg->fc_gw6, &nh->fib_nh_gw6, 16))
					return 1;
				break;
			}
		}
	}
	return 0;
}

// Checks only the metrics the request lists; others set on the record do not prevent a match, and
// a request without any matches every record.
bool fib_route_metrics_match(struct fib_config *cfg, struct fib_info *fi)
{
	if (!cfg->fc_mx)
		return true;
	int remaining = cfg->fc_mx_len;
	for (struct nlattr *nla = cfg->fc_mx; nla_ok(nla, remaining); nla = nla_next(nla, &remaining)) {
		int type = nla_type(nla);
		if (!type)
			continue;
		// Guards the array access below: metrics are stored from index 0, so type 1 reads slot 0
		// and RTAX_MAX reads the last.
		if (type > RTAX_MAX)
			return false;
		// Congestion-control names have no keys here: no metrics are kept at all.
		if (type == RTAX_CC_ALGO)
			return false;
		if (nla_len(nla) != 4)
			return false;
		u32 val = nla_get_u32(nla);
		u32 fi_val = fi->fib_metrics->metrics[type - 1];
		// Bit 31 is dropped from the stored value so that a request without it can still match.
		if (type == RTAX_FEATURES)
			fi_val &= ~(1U << 31);
		if (fi_val != val)
			return false;
	}
	return true;
}

// Adds one path's attributes and ORs its state into *flags, so the caller must initialise that
// byte.
int fib_nexthop_info(struct sk_buff *skb, const struct fib_nh_common *nhc, u8 rt_family, unsigned char *flags,
		     bool skip_oif)
{
	if (nhc->nhc_flags & RTNH_F_DEAD)
		*flags |= RTNH_F_DEAD;
	if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
		*flags |= RTNH_F_LINKDOWN;
		rcu_read_lock();
		struct in_device *in_dev = nhc->nhc_dev ? __in_dev_get_rcu(nhc->nhc_dev) : nullptr;
		// A path that has merely lost carrier is reported dead too when its device is set to
		// ignore such routes, since lookups would pass over it.
		if (in_dev && IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev))
			*flags |= RTNH_F_DEAD;
		rcu_read_unlock();
	}
	switch (nhc->nhc_gw_family) {
	case AF_INET:
		if (nla_put_in_addr(skb, RTA_GATEWAY, nhc->nhc_gw.ipv4))
			goto nla_put_failure;
		break;
	case AF_INET6:
		if (rt_family == AF_INET6) {
			if (nla_put(skb, RTA_GATEWAY, 16, &nhc->nhc_gw.ipv6))
				goto nla_put_failure;
		} else {
			// An IPv6 gateway on an IPv4 route does not fit the plain gateway attribute, whose
			// family is implied. RTA_VIA states it: 2 bytes of family plus 16 of address make 18.
			u8 via[18];
			u16 fam = AF_INET6;
			memcpy(via, &fam, 2);
			memcpy(via + 2, &nhc->nhc_gw.ipv6, 16);
			if (nla_put(skb, RTA_VIA, 18, via))
				goto nla_put_failure;
		}
		break;
	}
	*flags |= (nhc->nhc_flags & (RTNH_F_ONLINK | RTNH_F_OFFLOAD));
	if (!skip_oif && nhc->nhc_dev && nla_put_u32(skb, RTA_OIF, (u32)nhc->nhc_dev->ifindex))
		goto nla_put_failure;
	return 0;
nla_put_failure:
	return -EMSGSIZE;
}

int fib_route_fill(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, __be32 dst,
		   int dst_len, u8 tos, struct fib_info *fi, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(nlh);
	rtm->rtm_family = AF_INET;
	rtm->rtm_dst_len = (unsigned char)dst_len;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = tos;
	// The header field has 8 bits. Table 100 is stored as is, while 1000 becomes RT_TABLE_COMPAT
	// and the real id is found in RTA_TABLE.
	rtm->rtm_table = (unsigned char)(tb_id < 256 ? tb_id : RT_TABLE_COMPAT);
	if (nla_put_u32(skb, RTA_TABLE, tb_id))
		goto nla_put_failure;
	rtm->rtm_type = type;
	rtm->rtm_flags = fi->fib_flags;
	rtm->rtm_scope = fi->fib_scope;
	rtm->rtm_protocol = fi->fib_protocol;
	if (rtm->rtm_dst_len && nla_put_in_addr(skb, RTA_DST, dst))
		goto nla_put_failure;
	if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
		goto nla_put_failure;
	if (rtnetlink_put_metrics(skb, fi->fib_metrics->metrics) < 0)
		goto nla_put_failure;
	if (fi->fib_prefsrc && nla_put_in_addr(skb, RTA_PREFSRC, fi->fib_prefsrc))
		goto nla_put_failure;
	if (fi->nh) {
		if (nla_put_u32(skb, RTA_NH_ID, fi->nh->id))
			goto nla_put_failure;
		// The object decides the fate of the packets, so its blackhole state overrides the type
		// the route was added with.
		if (nexthop_is_blackhole(fi->nh))
			rtm->rtm_type = RTN_BLACKHOLE;
	}
	if ((fi->nh ? nexthop_num_path(fi->nh) : (unsigned int)fi->fib_nhs) == 1) {
		unsigned char nh_flags = 0;
		const struct fib_nh_common *nhc = fi->nh ? nexthop_fib_nhc(fi->nh, 0) : &fi->fib_nh[0].nh_common;
		if (fib_nexthop_info(skb, nhc, AF_INET, &nh_flags, false) < 0)
			goto nla_put_failure;
		// For a single path, its flags replace the record's flags written earlier.
		rtm->rtm_flags = nh_flags;
	}
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	// Removes the half-written message, so a buffer that already holds others stays valid for the
	// caller.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

namespace {

// An upper bound, counting attributes that the record may not have. It must grow along with
// whatever fib_route_fill and fib_nexthop_info can emit.
size_t fib_nlmsg_size(struct fib_info *fi)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) /* RTA_TABLE */
			 + nla_total_size(4)                                      /* RTA_DST */
			 + nla_total_size(4)                                      /* RTA_PRIORITY */
			 + nla_total_size(4)                                      /* RTA_PREFSRC */
			 + nla_total_size(16);                                     /* RTAX_CC_ALGO */
	payload += nla_total_size((RTAX_MAX * nla_total_size(4)));
	// RTA_NH_ID, and the attributes of the object's path when it has one.
	if (fi->nh)
		payload += nla_total_size(4) + nla_total_size(18) + nla_total_size(4);
	if (fi->fib_nhs) {
		size_t nh_encapsize = 0;
		size_t nhsize = nla_total_size(sizeof(struct rtnexthop)) + nla_total_size(4) /* RTA_GATEWAY */
				+ nla_total_size(18) + nla_total_size(4) + nla_total_size(4);
		payload += nla_total_size(0) + (size_t)fi->fib_nhs * (nhsize + nh_encapsize);
	}
	return payload;
}

} // namespace

void rtmsg_fib_notify(int event, __be32 key, int dst_len, u8 tos, u8 type, u32 tb_id, struct fib_info *fi,
		      struct nl_info *info, unsigned int nlm_flags)
{
	struct sk_buff *skb;
	// Changes that no netlink request caused have no header to answer, so they carry sequence
	// number 0.
	u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	int err = -ENOBUFS;
	skb = nlmsg_new(fib_nlmsg_size(fi), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = fib_route_fill(skb, info->portid, seq, event, tb_id, type, key, dst_len, tos, fi, nlm_flags);
	if (err < 0) {
		// The buffer was sized for this record, so running out of room means that fib_nlmsg_size
		// is out of step with the fill code.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
	return;
errout:
	// Listeners cannot get the event itself, so an error is set on their sockets to show that
	// something was missed.
	rtnl_set_sk_err(info->nl_net, RTNLGRP_IPV4_ROUTE, err);
}

__be32 fib_info_update_nhc_saddr(struct net *net, struct fib_nh_common *nhc, unsigned char scope)
{
	struct fib_nh *nh = container_of(nhc, struct fib_nh, nh_common);
	__be32 saddr;
	if (!nhc->nhc_dev)
		return 0;
	// An IPv4 gateway is passed as a hint so that an address on its subnet is preferred; for other
	// gateways 0 means no preference.
	saddr = inet_select_addr(nhc->nhc_dev, nhc->nhc_gw_family == AF_INET ? nhc->nhc_gw.ipv4 : 0, scope);
	nh->nh_saddr = saddr;
	// Stamps the cached address with the current generation; a later address change moves the
	// counter and makes the entry stale.
	nh->nh_saddr_genid = __atomic_load_n(&net->ipv4.dev_addr_genid, __ATOMIC_RELAXED);
	return saddr;
}

// The order is the configured source, then the cached one while its stamp is current, then a fresh
// selection that refills the cache.
__be32 fib_result_prefsrc(struct net *net, struct fib_result *res)
{
	struct fib_nh_common *nhc = res->nhc;
	if (res->fi->fib_prefsrc)
		return res->fi->fib_prefsrc;
	if (nhc->nhc_family == AF_INET) {
		struct fib_nh *nh = container_of(nhc, struct fib_nh, nh_common);
		if (nh->nh_saddr_genid == __atomic_load_n(&net->ipv4.dev_addr_genid, __ATOMIC_RELAXED))
			return nh->nh_saddr;
	}
	return fib_info_update_nhc_saddr(net, nhc, res->fi->fib_scope);
}

bool fib_info_nh_uses_dev(struct fib_info *fi, const struct net_device *dev)
{
	if (fi->nh)
		return nexthop_uses_dev(fi->nh, dev);
	return fi->fib_nhs && fi->fib_nh[0].fib_nh_dev == dev;
}

// Marks dead the main-table records that prefer the vanished address and returns how many. They
// stay linked; nothing is freed here.
int fib_sync_down_addr(struct net_device *dev, __be32 local)
{
	int tb_id = RT_TABLE_MAIN;
	struct net *net = dev_net(dev);
	int found = 0;
	// The table is null until the first record is created, and records without a preferred source
	// are not in it, so address 0 has nothing to find.
	if (!fib_info_src_table || local == 0)
		return 0;
	struct hlist_head *head = &fib_info_src_table[fib_laddr_hashfn(local)];
	struct fib_info *fi;
	hlist_for_each_entry(fi, head, fib_lhash) {
		if (!net_eq(fi->fib_net, net) || fi->fib_tb_id != (u32)tb_id)
			continue;
		if (fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_F_DEAD;
			found++;
		}
	}
	return found;
}

namespace {

int call_fib_nh_notifiers(struct fib_nh *nh, enum fib_event_type event_type)
{
	// Next-hop events carry the path; the chain's listeners read the record through it.
	struct fib_entry_notifier_info info = {};
	info.fi = nh->nh_parent;
	return call_fib4_notifiers(dev_net(nh->fib_nh_dev), event_type, &info.info);
}

} // namespace

// Returns how many records the event left without a usable path, so a caller can tell whether
// anything needs flushing.
int fib_sync_down_dev(struct net_device *dev, unsigned long event, bool force)
{
	int ret = 0;
	int scope = RT_SCOPE_NOWHERE;
	struct hlist_head *head = fib_info_devhash_bucket(dev);
	struct fib_nh *nh;
	if (force)
		scope = -1;
	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int dead;
		BUG_ON(!fi->fib_nhs);
		if (nh->fib_nh_dev != dev || fi == nullptr)
			continue;
		dead = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];
			// Paths that were already dead still count, otherwise a record could never reach its
			// full total below.
			if (nexthop_nh->fib_nh_flags & RTNH_F_DEAD)
				dead++;
			else if (nexthop_nh->fib_nh_dev == dev && nexthop_nh->fib_nh_scope != scope) {
				switch (event) {
				// Down and unregister set both flags by falling through. A carrier change sets
				// LINKDOWN alone, which lookups may still accept.
				case NETDEV_DOWN:
				case NETDEV_UNREGISTER:
					nexthop_nh->fib_nh_flags |= RTNH_F_DEAD;
					[[fallthrough]];
				case NETDEV_CHANGE:
					nexthop_nh->fib_nh_flags |= RTNH_F_LINKDOWN;
					break;
				}
				struct in_device *idev = __in_dev_get_rtnl(dev);
				// Listeners are told to drop the path only if it is really unusable: dead, or
				// without carrier on a device that ignores such routes.
				if ((nexthop_nh->fib_nh_flags & RTNH_F_DEAD) ||
				    (idev && IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(idev)))
					call_fib_nh_notifiers(nexthop_nh, FIB_EVENT_NH_DEL);
				dead++;
			}
		}
		// The record's own flags follow once all its paths are down; with one path, dead == 1 is
		// enough.
		if (dead == fi->fib_nhs) {
			switch (event) {
			case NETDEV_DOWN:
			case NETDEV_UNREGISTER:
				fi->fib_flags |= RTNH_F_DEAD;
				[[fallthrough]];
			case NETDEV_CHANGE:
				fi->fib_flags |= RTNH_F_LINKDOWN;
				break;
			}
			ret++;
		}
	}
	return ret;
}

// The reverse of fib_sync_down_dev: clears the given flags from paths on the device and returns
// how many records have a live path.
int fib_sync_up(struct net_device *dev, unsigned char nh_flags)
{
	int ret = 0;
	if (!(dev->flags & IFF_UP))
		return 0;
	// Taking a device down set both flags, so reviving it clears LINKDOWN too, but only if the
	// device reports itself running or with its lower layer up.
	if (nh_flags & RTNH_F_DEAD) {
		unsigned int flags = dev_get_flags(dev);
		if (flags & (IFF_RUNNING | IFF_LOWER_UP))
			nh_flags |= RTNH_F_LINKDOWN;
	}
	struct hlist_head *head = fib_info_devhash_bucket(dev);
	struct fib_nh *nh;
	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int alive;
		if (nh->fib_nh_dev != dev || fi == nullptr)
			continue;
		alive = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];
			// A path with none of the given flags needs no change and counts as alive, so its
			// record is included in the result.
			if (!(nexthop_nh->fib_nh_flags & nh_flags)) {
				alive++;
				continue;
			}
			if (!nexthop_nh->fib_nh_dev || !(nexthop_nh->fib_nh_dev->flags & IFF_UP))
				continue;
			// A device that is up but has no IPv4 state cannot carry the path yet, so its flags
			// stay.
			if (nexthop_nh->fib_nh_dev != dev || !__in_dev_get_rtnl(dev))
				continue;
			alive++;
			nexthop_nh->fib_nh_flags &= ~nh_flags;
			call_fib_nh_notifiers(nexthop_nh, FIB_EVENT_NH_ADD);
		}
		if (alive > 0) {
			fi->fib_flags &= ~nh_flags;
			ret++;
		}
	}
	return ret;
}

void fib_sync_mtu(struct net_device *dev, u32 orig_mtu)
{
	struct hlist_head *head = fib_info_devhash_bucket(dev);
	struct fib_nh *nh;
	hlist_for_each_entry(nh, head, nh_hash) {
		if (nh->fib_nh_dev == dev)
			fib_nhc_update_mtu(&nh->nh_common, dev->mtu, orig_mtu);
	}
}

// Returns 0 if a live next hop uses this gateway on this device and -1 if not. The lock keeps the
// chain stable for callers outside the RTNL.
int ip_fib_check_default(__be32 gw, struct net_device *dev)
{
	struct hlist_head *head;
	struct fib_nh *nh;
	spin_lock(&fib_info_table_lock);
	head = fib_info_devhash_bucket(dev);
	hlist_for_each_entry(nh, head, nh_hash) {
		if (nh->fib_nh_dev == dev && nh->fib_nh_gw4 == gw && !(nh->fib_nh_flags & RTNH_F_DEAD)) {
			spin_unlock(&fib_info_table_lock);
			return 0;
		}
	}
	spin_unlock(&fib_info_table_lock);
	return -1;
}
