// Neighbour parameter sets (the table default and one per device), their sysctl
// directories with the conversion handlers, the rule that copies a changed default to the
// devices not set by hand, the per-CPU statistics file and the /proc iterator.
#include "neighbour_internal.h"

#include <ombri/net_core.h>
#include <ombri/byteorder.h>
#include <uapi/ombri/rtnetlink.h>
#include <uapi/ombri/socket.h>

#include <ombri/export.h>
#include <ombri/netevent.h>
#include <ombri/net_sysctl.h>
#include <ombri/printk.h>
#include <ombri/prandom.h>
#include <ombri/random.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/bug.h>
#include <ombri/fs.h>

unsigned long neigh_rand_reach_time(unsigned long base)
{
	return base ? (prandom_u32() % base) + (base >> 1) : 0;
}
EXPORT_SYMBOL(neigh_rand_reach_time);

namespace {
void neigh_parms_free(struct neigh_parms *parms) { kfree(parms); }
void neigh_rcu_free_parms(struct rcu_head *head)
{
	neigh_parms_put(container_of(head, struct neigh_parms, rcu_head));
}
} // namespace

void neigh_parms_put(struct neigh_parms *parms)
{
	if (refcount_dec_and_test(&parms->refcnt))
		neigh_parms_free(parms);
}
EXPORT_SYMBOL(neigh_parms_put);

struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
	struct neigh_parms *p = (struct neigh_parms *)kmemdup(&tbl->parms, sizeof(*p), GFP_KERNEL);
	if (!p)
		return nullptr;
	p->tbl = tbl;
	refcount_set(&p->refcnt, 1);
	p->reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	dev_hold(dev);
	p->dev = dev;
	p->net = dev_net(dev);
	p->sysctl_table = nullptr;
	p->dead = 0;
	if (dev->netdev_ops->ndo_neigh_setup && dev->netdev_ops->ndo_neigh_setup(dev, p)) {
		dev_put(dev);
		kfree(p);
		return nullptr;
	}
	write_lock_bh(&tbl->lock);
	// The default set stays first.
	list_add(&p->list, &tbl->parms.list);
	write_unlock_bh(&tbl->lock);
	bitmap_zero(p->data_state, NEIGH_VAR_DATA_MAX);
	return p;
}
EXPORT_SYMBOL(neigh_parms_alloc);

void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
	if (!parms || parms == &tbl->parms)
		return;
	write_lock_bh(&tbl->lock);
	list_del(&parms->list);
	parms->dead = 1;
	write_unlock_bh(&tbl->lock);
	if (parms->dev)
		dev_put(parms->dev);
	call_rcu(&parms->rcu_head, neigh_rcu_free_parms);
}
EXPORT_SYMBOL(neigh_parms_release);

/* Sysctl files. Entries hold the position of their value within the record; registration
 * turns it into a pointer into the set it serves. */
namespace {

constexpr int neigh_max_qlen_pkts = INT_MAX / SKB_TRUESIZE_ETH_FRAME;

struct neigh_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table neigh_vars[NEIGH_VAR_MAX + 1];
};

void neigh_copy_dflt_parms(struct net *net, struct neigh_parms *p, int index)
{
	struct neigh_table *tbl = p->tbl;
	struct neigh_parms *dp;
	// The device sets of this table in the namespace that were not written by hand.
	read_lock_bh(&tbl->lock);
	list_for_each_entry(dp, &tbl->parms_list, list) {
		if (dp->dev && net_eq(dp->net, net) && !test_bit(index, dp->data_state))
			dp->data[index] = p->data[index];
	}
	read_unlock_bh(&tbl->lock);
}

void neigh_proc_update(struct ctl_table *ctl, int write)
{
	struct net_device *dev = (struct net_device *)ctl->extra1;
	struct neigh_parms *p = (struct neigh_parms *)ctl->extra2;
	if (!write)
		return;
	int index = (int)((int *)ctl->data - p->data);
	set_bit(index, p->data_state);
	if (index == NEIGH_VAR_DELAY_PROBE_TIME)
		call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
	if (!dev)
		neigh_copy_dflt_parms(p->net, p, index);
}

int neigh_proc_int_nonneg(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp = *ctl;
	tmp.extra1 = SYSCTL_ZERO;
	tmp.extra2 = SYSCTL_INT_MAX;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_userhz_ticks(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);
	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_unres_qlen_pkts(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	static const int qlen_max = neigh_max_qlen_pkts;
	struct ctl_table tmp = *ctl;
	int size = *(int *)ctl->data / SKB_TRUESIZE_ETH_FRAME;
	tmp.extra1 = SYSCTL_ZERO;
	tmp.extra2 = (void *)&qlen_max;
	tmp.data = &size;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret)
		*(int *)ctl->data = size * SKB_TRUESIZE_ETH_FRAME;
	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_reachable_base(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct neigh_parms *p = (struct neigh_parms *)ctl->extra2;
	int ret;
	if (!strcmp(ctl->procname, "base_reachable_time"))
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "base_reachable_time_ms"))
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;
	// The new base takes effect at once, not at the next re-randomisation.
	if (write && ret == 0)
		p->reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	return ret;
}

// The stored value behind each of the per-set entries (the aliases share theirs).
constexpr int neigh_sysctl_data_index[NEIGH_VAR_GC_INTERVAL] = {
	NEIGH_VAR_MCAST_PROBES,	  NEIGH_VAR_UCAST_PROBES,	   NEIGH_VAR_APP_PROBES,
	NEIGH_VAR_MCAST_REPROBES, NEIGH_VAR_RETRANS_TIME,	   NEIGH_VAR_BASE_REACHABLE_TIME,
	NEIGH_VAR_DELAY_PROBE_TIME, NEIGH_VAR_GC_STALETIME,	   NEIGH_VAR_QUEUE_LEN_BYTES,
	NEIGH_VAR_PROXY_QLEN,	  NEIGH_VAR_ANYCAST_DELAY,	   NEIGH_VAR_PROXY_DELAY,
	NEIGH_VAR_LOCKTIME,	  NEIGH_VAR_QUEUE_LEN_BYTES,	   NEIGH_VAR_RETRANS_TIME,
	NEIGH_VAR_BASE_REACHABLE_TIME,
};

#define NEIGH_SYSCTL_ENTRY(attr, data_attr, name, proc) \
	{.procname = name, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc}

const struct neigh_sysctl_table neigh_sysctl_template = {
	.sysctl_header = nullptr,
	.neigh_vars = {
		NEIGH_SYSCTL_ENTRY(MCAST_PROBES, MCAST_PROBES, "mcast_solicit", neigh_proc_int_nonneg),
		NEIGH_SYSCTL_ENTRY(UCAST_PROBES, UCAST_PROBES, "ucast_solicit", neigh_proc_int_nonneg),
		NEIGH_SYSCTL_ENTRY(APP_PROBES, APP_PROBES, "app_solicit", neigh_proc_int_nonneg),
		NEIGH_SYSCTL_ENTRY(MCAST_REPROBES, MCAST_REPROBES, "mcast_resolicit", neigh_proc_int_nonneg),
		NEIGH_SYSCTL_ENTRY(RETRANS_TIME, RETRANS_TIME, "retrans_time", neigh_proc_userhz_ticks),
		NEIGH_SYSCTL_ENTRY(BASE_REACHABLE_TIME, BASE_REACHABLE_TIME, "base_reachable_time",
				   neigh_proc_dointvec_jiffies),
		NEIGH_SYSCTL_ENTRY(DELAY_PROBE_TIME, DELAY_PROBE_TIME, "delay_first_probe_time",
				   neigh_proc_dointvec_jiffies),
		NEIGH_SYSCTL_ENTRY(GC_STALETIME, GC_STALETIME, "gc_stale_time", neigh_proc_dointvec_jiffies),
		NEIGH_SYSCTL_ENTRY(QUEUE_LEN_BYTES, QUEUE_LEN_BYTES, "unres_qlen_bytes", neigh_proc_int_nonneg),
		NEIGH_SYSCTL_ENTRY(PROXY_QLEN, PROXY_QLEN, "proxy_qlen", neigh_proc_int_nonneg),
		NEIGH_SYSCTL_ENTRY(ANYCAST_DELAY, ANYCAST_DELAY, "anycast_delay", neigh_proc_userhz_ticks),
		NEIGH_SYSCTL_ENTRY(PROXY_DELAY, PROXY_DELAY, "proxy_delay", neigh_proc_userhz_ticks),
		NEIGH_SYSCTL_ENTRY(LOCKTIME, LOCKTIME, "locktime", neigh_proc_userhz_ticks),
		NEIGH_SYSCTL_ENTRY(QUEUE_LEN, QUEUE_LEN_BYTES, "unres_qlen", neigh_proc_unres_qlen_pkts),
		NEIGH_SYSCTL_ENTRY(RETRANS_TIME_MS, RETRANS_TIME, "retrans_time_ms", neigh_proc_dointvec_ms_jiffies),
		NEIGH_SYSCTL_ENTRY(BASE_REACHABLE_TIME_MS, BASE_REACHABLE_TIME, "base_reachable_time_ms",
				   neigh_proc_dointvec_ms_jiffies),
		{.procname = "gc_interval", .maxlen = sizeof(int), .mode = 0644,
					   .proc_handler = proc_dointvec_jiffies},
		{.procname = "gc_thresh1", .maxlen = sizeof(int), .mode = 0644,
					  .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
					  .extra2 = SYSCTL_INT_MAX},
		{.procname = "gc_thresh2", .maxlen = sizeof(int), .mode = 0644,
					  .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
					  .extra2 = SYSCTL_INT_MAX},
		{.procname = "gc_thresh3", .maxlen = sizeof(int), .mode = 0644,
					  .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
					  .extra2 = SYSCTL_INT_MAX},
		{.procname = "neigh_probe", .maxlen = sizeof(int), .mode = 0644,
				     .proc_handler = proc_dointvec},
		{},
	},
};

} // namespace

int neigh_proc_dointvec(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec);

int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_jiffies);

int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_ms_jiffies);

int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler *handler)
{
	struct neigh_sysctl_table *t =
		(struct neigh_sysctl_table *)kmemdup(&neigh_sysctl_template, sizeof(*t), GFP_KERNEL);
	if (!t)
		return -ENOBUFS;
	for (int i = 0; i < NEIGH_VAR_GC_INTERVAL; i++) {
		t->neigh_vars[i].data = &p->data[neigh_sysctl_data_index[i]];
		t->neigh_vars[i].extra1 = dev;
		t->neigh_vars[i].extra2 = p;
	}
	const char *dev_name_source;
	if (dev) {
		dev_name_source = dev->name;
		// The per-device directory ends after the millisecond aliases.
		memset(&t->neigh_vars[NEIGH_VAR_GC_INTERVAL], 0, sizeof(t->neigh_vars[NEIGH_VAR_GC_INTERVAL]));
	} else {
		struct neigh_table *tbl = p->tbl;
		dev_name_source = "default";
		t->neigh_vars[NEIGH_VAR_GC_INTERVAL].data = &tbl->gc_interval;
		t->neigh_vars[NEIGH_VAR_GC_THRESH1].data = &tbl->gc_thresh1;
		t->neigh_vars[NEIGH_VAR_GC_THRESH2].data = &tbl->gc_thresh2;
		t->neigh_vars[NEIGH_VAR_GC_THRESH3].data = &tbl->gc_thresh3;
		t->neigh_vars[NEIGH_VAR_PROBE].data = &sysctl_neigh_probe;
	}
	if (handler) {
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = handler;
	} else {
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = neigh_proc_reachable_base;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = neigh_proc_reachable_base;
	}
	// A namespace of another user namespace gets empty directories.
	if (p->net->user_ns != &init_user_ns)
		t->neigh_vars[0].procname = nullptr;

	const char *p_name;
	switch (p->tbl->family) {
	case AF_INET:
		p_name = "ipv4";
		break;
	case AF_INET6:
		p_name = "ipv6";
		break;
	default:
		BUG();
	}
	char neigh_path[sizeof("net//neigh/") + 4 + IFNAMSIZ + IFNAMSIZ];
	snprintf(neigh_path, sizeof(neigh_path), "net/%s/neigh/%s", p_name, dev_name_source);
	t->sysctl_header = register_net_sysctl(p->net, neigh_path, t->neigh_vars);
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl_table = t;
	return 0;
}
EXPORT_SYMBOL(neigh_sysctl_register);

void neigh_sysctl_unregister(struct neigh_parms *p)
{
	if (p->sysctl_table) {
		struct neigh_sysctl_table *t = (struct neigh_sysctl_table *)p->sysctl_table;
		p->sysctl_table = nullptr;
		unregister_net_sysctl_table(t->sysctl_header);
		kfree(t);
	}
}
EXPORT_SYMBOL(neigh_sysctl_unregister);

/* The statistics file: a header, then one line per possible CPU. */
namespace {

struct neigh_table *neigh_stat_table(struct seq_file *seq) { return (struct neigh_table *)PDE_DATA(file_inode(seq->file)); }

void *neigh_stat_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	struct neigh_table *tbl = neigh_stat_table(seq);
	for (int cpu = (int)*pos - 1; cpu < (int)nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	return nullptr;
}

void *neigh_stat_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct neigh_table *tbl = neigh_stat_table(seq);
	for (int cpu = (int)*pos; cpu < (int)nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	(*pos)++;
	return nullptr;
}

void neigh_stat_seq_stop(struct seq_file *seq, void *v) {}

int neigh_stat_seq_show(struct seq_file *seq, void *v)
{
	struct neigh_table *tbl = neigh_stat_table(seq);
	struct neigh_statistics *st = (struct neigh_statistics *)v;
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
			      "rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
		return 0;
	}
	seq_printf(seq,
		   "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx %08lx\n",
		   atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
		   st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
		   st->forced_gc_runs, st->unres_discards, st->table_fulls);
	return 0;
}

const struct seq_operations neigh_stat_seq_ops = {
	.start = neigh_stat_seq_start,
	.stop = neigh_stat_seq_stop,
	.next = neigh_stat_seq_next,
	.show = neigh_stat_seq_show,
};

} // namespace

int neigh_stat_proc_create(struct neigh_table *tbl)
{
	if (!proc_create_seq_data(tbl->id, 0444, init_net.proc_net_stat, &neigh_stat_seq_ops, tbl))
		return -ENOMEM;
	return 0;
}

void neigh_stat_proc_remove(struct neigh_table *tbl) { remove_proc_entry(tbl->id, init_net.proc_net_stat); }

/* The iterator the protocols' table listings are built on. */
namespace {

struct neighbour *neigh_get_first(struct seq_file *seq)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_hash_table *nht = state->nht;
	struct neighbour *n = nullptr;
	unsigned int bucket;

	state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
	for (bucket = 0; bucket < (1U << nht->hash_shift); bucket++) {
		for (n = rcu_dereference(nht->hash_buckets[bucket]); n; n = rcu_dereference(n->next)) {
			if (!net_eq(dev_net(n->dev), net))
				continue;
			if (state->neigh_sub_iter) {
				loff_t fakep = 0;
				if (state->neigh_sub_iter(state, n, &fakep))
					break;
				continue;
			}
			if (!(state->flags & NEIGH_SEQ_SKIP_NOARP))
				break;
			if (n->nud_state & ~NUD_NOARP)
				break;
		}
		if (n)
			break;
	}
	state->bucket = bucket;
	return n;
}

struct neighbour *neigh_get_next(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_hash_table *nht = state->nht;

	if (state->neigh_sub_iter) {
		void *v = state->neigh_sub_iter(state, n, pos);
		if (v)
			return n;
	}
	n = rcu_dereference(n->next);
	for (;;) {
		while (n) {
			if (net_eq(dev_net(n->dev), net)) {
				if (state->neigh_sub_iter) {
					void *v = state->neigh_sub_iter(state, n, pos);
					if (v)
						return n;
				} else if (!(state->flags & NEIGH_SEQ_SKIP_NOARP) || (n->nud_state & ~NUD_NOARP)) {
					break;
				}
			}
			n = rcu_dereference(n->next);
		}
		if (n)
			break;
		if (++state->bucket >= (1U << nht->hash_shift))
			break;
		n = rcu_dereference(nht->hash_buckets[state->bucket]);
	}
	if (n && pos)
		--(*pos);
	return n;
}

struct neighbour *neigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct neighbour *n = neigh_get_first(seq);
	if (n) {
		--(*pos);
		while (*pos) {
			n = neigh_get_next(seq, n, pos);
			if (!n)
				break;
		}
	}
	return *pos ? nullptr : n;
}

struct pneigh_entry *pneigh_get_first(struct seq_file *seq)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_table *tbl = state->tbl;
	struct pneigh_entry *pn = nullptr;
	unsigned int bucket;

	state->flags |= NEIGH_SEQ_IS_PNEIGH;
	for (bucket = 0; bucket <= PNEIGH_HASHMASK; bucket++) {
		pn = tbl->phash_buckets[bucket];
		while (pn && !net_eq(pn->net, net))
			pn = pn->next;
		if (pn)
			break;
	}
	state->bucket = bucket;
	return pn;
}

struct pneigh_entry *pneigh_get_next(struct seq_file *seq, struct pneigh_entry *pn, loff_t *pos)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_table *tbl = state->tbl;

	do {
		pn = pn->next;
	} while (pn && !net_eq(pn->net, net));
	while (!pn) {
		if (++state->bucket > PNEIGH_HASHMASK)
			break;
		pn = tbl->phash_buckets[state->bucket];
		while (pn && !net_eq(pn->net, net))
			pn = pn->next;
		if (pn)
			break;
	}
	if (pn && pos)
		--(*pos);
	return pn;
}

struct pneigh_entry *pneigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct pneigh_entry *pn = pneigh_get_first(seq);
	if (pn) {
		--(*pos);
		while (*pos) {
			pn = pneigh_get_next(seq, pn, pos);
			if (!pn)
				break;
		}
	}
	return *pos ? nullptr : pn;
}

void *neigh_get_idx_any(struct seq_file *seq, loff_t *pos)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	loff_t idxpos = *pos;
	void *rc = neigh_get_idx(seq, &idxpos);
	if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
		rc = pneigh_get_idx(seq, &idxpos);
	return rc;
}

} // namespace

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	state->tbl = tbl;
	state->bucket = 0;
	state->flags = (neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH);
	local_bh_disable();
	rcu_read_lock();
	state->nht = rcu_dereference(tbl->nht);
	read_lock(&tbl->lock);
	return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}
EXPORT_SYMBOL(neigh_seq_start);

void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	void *rc;
	if (v == SEQ_START_TOKEN) {
		rc = neigh_get_first(seq);
		goto out;
	}
	if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
		rc = neigh_get_next(seq, (struct neighbour *)v, nullptr);
		if (rc)
			goto out;
		if (!(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_get_first(seq);
	} else {
		rc = pneigh_get_next(seq, (struct pneigh_entry *)v, nullptr);
	}
out:
	++(*pos);
	return rc;
}
EXPORT_SYMBOL(neigh_seq_next);

void neigh_seq_stop(struct seq_file *seq, void *v)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	read_unlock(&state->tbl->lock);
	rcu_read_unlock();
	local_bh_enable();
}
EXPORT_SYMBOL(neigh_seq_stop);
