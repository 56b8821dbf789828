// /proc/net's views of the IPv4 FIB: "fib_trie" draws every table's trie node by node,
// "fib_triestat" counts each trie, and "route" lists the main table in the fixed-width
// format of the old routing tools. All read under RCU and change nothing.
#include "fib_internal.h"

#include <ombri/errno.h>
#include <ombri/inetdevice.h>
#include <ombri/net_namespace.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/string.h>

namespace {

const char *const rtn_type_names[RTN_MAX + 1] = {
	"UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST",
	"BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE",
};

const char *rtn_scope(char *buf, size_t len, unsigned char s)
{
	switch (s) {
	case RT_SCOPE_UNIVERSE:
		return "universe";
	case RT_SCOPE_SITE:
		return "site";
	case RT_SCOPE_LINK:
		return "link";
	case RT_SCOPE_HOST:
		return "host";
	case RT_SCOPE_NOWHERE:
		return "nowhere";
	default:
		snprintf(buf, len, "scope=%d", s);
		return buf;
	}
}

const char *rtn_type(char *buf, size_t len, unsigned int t)
{
	if (t <= RTN_MAX)
		return rtn_type_names[t];
	snprintf(buf, len, "type %u", t);
	return buf;
}

void fib_table_print(struct seq_file *seq, struct fib_table *tb)
{
	if (tb->tb_id == RT_TABLE_LOCAL)
		seq_puts(seq, "Local:\n");
	else if (tb->tb_id == RT_TABLE_MAIN)
		seq_puts(seq, "Main:\n");
	else
		seq_printf(seq, "Id %d:\n", tb->tb_id);
}

// The walk of one trie in pre-order: the node after `n`, with its depth.
struct trie_iter {
	struct seq_net_private p;
	struct fib_table *tb;
	struct fib_trie_node *tnode;
	unsigned int index;
	unsigned int depth;
};

struct fib_trie_node *fib_trie_get_next(struct trie_iter *iter)
{
	unsigned long cindex = iter->index;
	struct fib_trie_node *pn = iter->tnode;
	while (!fib_is_trie(pn)) {
		while (cindex < (1UL << pn->nbits)) {
			struct fib_trie_node *n = fib_child(pn, cindex++);
			if (!n)
				continue;
			if (fib_is_leaf(n)) {
				iter->tnode = pn;
				iter->index = (unsigned int)cindex;
			} else {
				// Push down one level.
				iter->tnode = n;
				iter->index = 0;
				++iter->depth;
			}
			return n;
		}
		// The node is done: back to its parent's next slot.
		u32 pkey = pn->key;
		pn = fib_node_parent(pn);
		cindex = fib_get_index(pkey, pn) + 1;
		--iter->depth;
	}
	// The root vector's one slot was the top node: the walk is over.
	iter->tnode = pn;
	iter->index = 0;
	return nullptr;
}

struct fib_trie_node *fib_trie_get_first(struct trie_iter *iter, struct fib_trie_node *root)
{
	if (!root)
		return nullptr;
	struct fib_trie_node *n = fib_child(root, 0);
	if (!n)
		return nullptr;
	if (fib_is_leaf(n)) {
		iter->tnode = root;
		iter->index = 1;
		iter->depth = 0;
	} else {
		iter->tnode = n;
		iter->index = 0;
		iter->depth = 1;
	}
	return n;
}

struct trie_stat {
	unsigned int totdepth;
	unsigned int maxdepth;
	unsigned int tnodes;
	unsigned int leaves;
	unsigned int nullpointers;
	unsigned int prefixes;
	unsigned int nodesizes[KEYLENGTH];
};

void trie_collect_stats(struct fib_table *tb, struct trie_stat *s)
{
	struct trie_iter iter = {};
	struct fib_trie_node *n;
	memset(s, 0, sizeof(*s));
	rcu_read_lock();
	for (n = fib_trie_get_first(&iter, fib_trie_root(tb)); n; n = fib_trie_get_next(&iter)) {
		if (fib_is_leaf(n)) {
			struct fib_route_alias *fa;
			s->leaves++;
			s->totdepth += iter.depth;
			if (iter.depth > s->maxdepth)
				s->maxdepth = iter.depth;
			hlist_for_each_entry_rcu(fa, &n->leaf, fa_list)
				++s->prefixes;
		} else {
			s->tnodes++;
			if (n->nbits < KEYLENGTH)
				s->nodesizes[n->nbits]++;
			s->nullpointers += fib_tn_info(n)->empty_slots;
		}
	}
	rcu_read_unlock();
}

void trie_show_stats(struct seq_file *seq, struct trie_stat *stat)
{
	unsigned int i, max, pointers, bytes, avdepth;
	if (stat->leaves)
		avdepth = stat->totdepth * 100 / stat->leaves;
	else
		avdepth = 0;
	seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, avdepth % 100);
	seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);
	seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
	bytes = (unsigned int)fib_trie_leaf_size() * stat->leaves;
	seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
	bytes += (unsigned int)fib_alias_size() * stat->prefixes;
	seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);
	bytes += (unsigned int)fib_trie_tnode_size() * stat->tnodes;
	max = KEYLENGTH;
	while (max > 0 && stat->nodesizes[max - 1] == 0)
		max--;
	pointers = 0;
	for (i = 1; i < max; i++)
		if (stat->nodesizes[i] != 0) {
			seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
			pointers += (1U << i) * stat->nodesizes[i];
		}
	seq_putc(seq, '\n');
	seq_printf(seq, "\tPointers: %u\n", pointers);
	bytes += (unsigned int)sizeof(struct fib_trie_node *) * pointers;
	seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
	seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

int fib_triestat_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	seq_printf(seq, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", fib_trie_leaf_size(),
		   fib_trie_tnode_size());
	rcu_read_lock();
	for (unsigned int h = 0; h < 256; h++) {
		struct fib_table *tb;
		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			struct trie_stat stat;
			if (!tb->tb_data)
				continue;
			fib_table_print(seq, tb);
			trie_collect_stats(tb, &stat);
			trie_show_stats(seq, &stat);
		}
	}
	rcu_read_unlock();
	return 0;
}

// Position n of "fib_trie": the n-th node of the walk over every table.
struct fib_trie_node *fib_trie_get_idx(struct seq_file *seq, loff_t pos)
{
	struct trie_iter *iter = (struct trie_iter *)seq->private_;
	struct net *net = seq_file_net(seq);
	loff_t idx = 0;
	for (unsigned int h = 0; h < 256; h++) {
		struct fib_table *tb;
		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			struct fib_trie_node *n;
			for (n = fib_trie_get_first(iter, fib_trie_root(tb)); n; n = fib_trie_get_next(iter))
				if (pos == idx++) {
					iter->tb = tb;
					return n;
				}
		}
	}
	return nullptr;
}

void *fib_trie_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return fib_trie_get_idx(seq, *pos);
}

void *fib_trie_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	struct trie_iter *iter = (struct trie_iter *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct fib_table *tb = iter->tb;
	struct fib_trie_node *n;
	struct hlist_node *tb_node;
	unsigned int h;
	++*pos;
	n = fib_trie_get_next(iter);
	if (n)
		return n;
	// The next table: on in this chain, then the following buckets.
	h = tb->tb_id & 255;
	while ((tb_node = __atomic_load_n(&tb->tb_hlist.next, __ATOMIC_CONSUME))) {
		tb = hlist_entry(tb_node, struct fib_table, tb_hlist);
		n = fib_trie_get_first(iter, fib_trie_root(tb));
		if (n)
			goto found;
	}
	while (++h < 256) {
		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			n = fib_trie_get_first(iter, fib_trie_root(tb));
			if (n)
				goto found;
		}
	}
	return nullptr;
found:
	iter->tb = tb;
	return n;
}

void fib_trie_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

void seq_indent(struct seq_file *seq, int n)
{
	while (n-- > 0)
		seq_puts(seq, "   ");
}

int fib_trie_seq_show(struct seq_file *seq, void *v)
{
	const struct trie_iter *iter = (const struct trie_iter *)seq->private_;
	struct fib_trie_node *n = (struct fib_trie_node *)v;
	if (fib_is_trie(fib_node_parent(n)))
		fib_table_print(seq, iter->tb);
	if (!fib_is_leaf(n)) {
		__be32 prf = cpu_to_be32(n->key);
		seq_indent(seq, (int)iter->depth - 1);
		seq_printf(seq, "  +-- %pI4/%zu %u %u %u\n", &prf, (size_t)(KEYLENGTH - n->shift - n->nbits), n->nbits,
			   fib_tn_info(n)->full_slots, fib_tn_info(n)->empty_slots);
	} else {
		__be32 val = cpu_to_be32(n->key);
		struct fib_route_alias *fa;
		seq_indent(seq, (int)iter->depth);
		seq_printf(seq, "  |-- %pI4\n", &val);
		hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
			char buf1[32], buf2[32];
			seq_indent(seq, (int)iter->depth + 1);
			seq_printf(seq, "  /%zu %s %s", (size_t)(KEYLENGTH - fa->fa_slen),
				   rtn_scope(buf1, sizeof(buf1), fa->fa_info->fib_scope),
				   rtn_type(buf2, sizeof(buf2), fa->fa_type));
			if (fa->fa_tos)
				seq_printf(seq, " tos=%d", fa->fa_tos);
			seq_putc(seq, '\n');
		}
	}
	return 0;
}

const struct seq_operations fib_trie_seq_ops = {
	.start = fib_trie_seq_start,
	.stop = fib_trie_seq_stop,
	.next = fib_trie_seq_next,
	.show = fib_trie_seq_show,
};

struct fib_route_iter {
	struct seq_net_private p;
	struct fib_table *main_tb;
	struct fib_trie_node *tnode;
	loff_t pos;
	u32 key;
};

struct fib_trie_node *fib_route_get_idx(struct fib_route_iter *iter, loff_t pos)
{
	struct fib_trie_node *l = nullptr;
	u32 key;
	// Resume from the remembered leaf when going forward; else from the start.
	if (iter->pos > 0 && pos >= iter->pos) {
		key = iter->key;
	} else {
		iter->pos = 1;
		key = 0;
	}
	pos -= iter->pos;
	while ((l = fib_trie_leaf_walk(&iter->tnode, key)) && (pos-- > 0)) {
		key = l->key + 1;
		iter->pos++;
		l = nullptr;
		// The walk wrapped.
		if (!key)
			break;
	}
	if (l)
		iter->key = l->key;
	else
		iter->pos = 0;
	return l;
}

void *fib_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct fib_route_iter *iter = (struct fib_route_iter *)seq->private_;
	struct fib_table *tb;
	rcu_read_lock();
	tb = fib_get_table(seq_file_net(seq), RT_TABLE_MAIN);
	if (!tb)
		return nullptr;
	iter->main_tb = tb;
	iter->tnode = fib_trie_root(tb);
	if (*pos != 0)
		return fib_route_get_idx(iter, *pos);
	iter->pos = 0;
	iter->key = 0xFFFFFFFFU;
	return SEQ_START_TOKEN;
}

void *fib_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct fib_route_iter *iter = (struct fib_route_iter *)seq->private_;
	struct fib_trie_node *l = nullptr;
	u32 key = iter->key + 1;
	++*pos;
	// The walk wrapped.
	if ((v == SEQ_START_TOKEN) || key)
		l = fib_trie_leaf_walk(&iter->tnode, key);
	if (l) {
		iter->key = l->key;
		iter->pos++;
	} else {
		iter->pos = 0;
	}
	return l;
}

void fib_route_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

unsigned int fib_flag_trans(int type, __be32 mask, struct fib_info *fi)
{
	unsigned int flags = 0;
	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags = 0x0200; // RTF_REJECT
	if (fi && fi->fib_nhs) {
		u32 gw;
		memcpy(&gw, &fi->fib_nh[0].nh_common.nhc_gw, 4);
		if (gw)
			flags |= 0x0002; // RTF_GATEWAY
	}
	if (mask == cpu_to_be32(0xFFFFFFFF))
		flags |= 0x0004; // RTF_HOST
	flags |= 0x0001; // RTF_UP
	return flags;
}

int fib_route_seq_show(struct seq_file *seq, void *v)
{
	struct fib_route_iter *iter = (struct fib_route_iter *)seq->private_;
	struct fib_table *tb = iter->main_tb;
	struct fib_route_alias *fa;
	struct fib_trie_node *l = (struct fib_trie_node *)v;
	__be32 prefix;
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
		return 0;
	}
	prefix = cpu_to_be32(l->key);
	hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
		struct fib_info *fi = fa->fa_info;
		__be32 mask = inet_make_mask(KEYLENGTH - fa->fa_slen);
		unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);
		if ((fa->fa_type == RTN_BROADCAST) || (fa->fa_type == RTN_MULTICAST))
			continue;
		if (fa->tb_id != tb->tb_id)
			continue;
		seq_setwidth(seq, 127);
		if (fi) {
			struct fib_nh_common *nhc = fi->fib_nhs ? &fi->fib_nh[0].nh_common : nullptr;
			__be32 gw = 0;
			if (nhc && nhc->nhc_gw_family == AF_INET)
				gw = nhc->nhc_gw.ipv4;
			u32 advmss = fi->fib_advmss;
			seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
				   nhc && nhc->nhc_dev ? nhc->nhc_dev->name : "*", prefix, gw, flags, 0, 0,
				   fi->fib_priority, mask, advmss ? (int)advmss + 40 : 0, fi->fib_window,
				   fi->fib_rtt >> 3);
		} else {
			seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0, flags, 0, 0, 0,
				   mask, 0, 0, 0);
		}
		seq_pad(seq, '\n');
	}
	return 0;
}

const struct seq_operations fib_route_seq_ops = {
	.start = fib_route_seq_start,
	.stop = fib_route_seq_stop,
	.next = fib_route_seq_next,
	.show = fib_route_seq_show,
};

} // namespace

int fib_proc_init(struct net *net)
{
	if (!proc_create_net_data("fib_trie", 0444, net->proc_net, &fib_trie_seq_ops, sizeof(struct trie_iter),
				  nullptr))
		goto out1;
	if (!proc_create_net_single("fib_triestat", 0444, net->proc_net, fib_triestat_seq_show, nullptr))
		goto out2;
	if (!proc_create_net_data("route", 0444, net->proc_net, &fib_route_seq_ops, sizeof(struct fib_route_iter),
				  nullptr))
		goto out3;
	return 0;
out3:
	remove_proc_entry("fib_triestat", net->proc_net);
out2:
	remove_proc_entry("fib_trie", net->proc_net);
out1:
	return -ENOMEM;
}

void fib_proc_exit(struct net *net)
{
	remove_proc_entry("fib_trie", net->proc_net);
	remove_proc_entry("fib_triestat", net->proc_net);
	remove_proc_entry("route", net->proc_net);
}
