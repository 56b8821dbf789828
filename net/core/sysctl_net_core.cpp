// net/core: the socket and device core's tunables, with the handlers that keep derived
// state (the device weights, the receive flow table, the flow-limit records) in step with
// what is written, and the one per-namespace entry, "somaxconn".
#include <ombri/net_core.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/memblock.h>
#include <ombri/mutex.h>
#include <ombri/net_namespace.h>
#include <ombri/net_sysctl.h>
#include <ombri/rcupdate_wait.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>

// Defines the core networking tunables with their defaults, and the tables that expose them under
// net/core. Plain integers go through stock handlers. The handlers written here parse first and
// then update what depends on the value: weight products, an RCU-published flow table, per-CPU
// flow-limit records. Each such update runs under its own mutex, with old tables and records freed
// after a grace period. Setup registers the global table for the initial namespace, then
// per-namespace operations that give other namespaces their own copy of "somaxconn".
int sysctl_wmem_max = 229376, sysctl_rmem_max = 229376, sysctl_wmem_default = 229376, sysctl_rmem_default = 229376;
int weight_p = 64, dev_weight_rx_bias = 1, dev_weight_tx_bias = 1, dev_rx_weight = 64, dev_tx_weight = 64;
int netdev_max_backlog = 1000, netdev_tstamp_prequeue = 1, netdev_budget = 300;
// Two timer ticks in microseconds: 2000 at HZ = 1000, 8000 at HZ = 250.
unsigned int netdev_budget_usecs = 2 * 1000000 / HZ;
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
int sysctl_optmem_max = 20480, sysctl_tstamp_allow_data = 1;
unsigned int sysctl_net_busy_poll, sysctl_net_busy_read;
int net_msg_warn, sysctl_max_skb_frags = MAX_SKB_FRAGS;
int sysctl_fb_tunnels_only_for_init_net, sysctl_devconf_inherit_init_net;
int gro_normal_batch = 8;
unsigned int netdev_flow_limit_table_len = 4096;
DEFINE_STATIC_KEY_FALSE(net_high_order_alloc_disable_key);
DEFINE_STATIC_KEY_FALSE(rps_needed);
DEFINE_STATIC_KEY_FALSE(rfs_needed);
// Replaced under sock_flow_mutex and read under RCU. While a table is installed it holds one count
// on both rps_needed and rfs_needed.
struct rps_sock_flow_table *rps_sock_flow_table;
u32 rps_cpu_mask;

namespace {

// Table rows store the addresses of their limits, so these bounds must be objects with static
// lifetime, not plain constants.
const int min_sndbuf = SOCK_MIN_SNDBUF;
const int min_rcvbuf = SOCK_MIN_RCVBUF;
const int max_skb_frags = MAX_SKB_FRAGS;
const int two = 2;

DEFINE_MUTEX(dev_weight_mutex);
DEFINE_MUTEX(sock_flow_mutex);
// Shared by the CPU bitmap and table length handlers, so that records are never sized from a
// length that is about to be rejected and rolled back.
DEFINE_MUTEX(flow_limit_update_mutex);

} // namespace

// The product of a weight and its bias, held to what an int can show: both are plain
// integers an administrator may set to anything, and an overflowing product would wrap.
int dev_weight_product(int weight, int bias)
{
	// Widening before the multiply keeps the product exact: 100000 * 100000 gives 10000000000,
	// which is then clamped to INT_MAX instead of wrapping.
	long long p = (long long)weight * bias;
	return p > INT_MAX ? INT_MAX : p < INT_MIN ? INT_MIN : (int)p;
}

namespace {

int proc_do_dev_weight(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&dev_weight_mutex);
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// The same handler serves the weight and both biases, so either product may be stale after a
	// write and both are recomputed. With weight 64 and receive bias 2, dev_rx_weight becomes 128.
	if (!ret && write) {
		dev_rx_weight = dev_weight_product(weight_p, dev_weight_rx_bias);
		dev_tx_weight = dev_weight_product(weight_p, dev_weight_tx_bias);
	}
	mutex_unlock(&dev_weight_mutex);
	return ret;
}

int proc_do_rss_key(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Three characters per byte is an exact fit: the first byte takes two, later ones three with
	// the colon, and the terminator takes the last. A 4-byte key would need 11 characters plus the
	// terminator, 12 in all.
	char buf[NETDEV_RSS_KEY_LEN * 3];
	char *pos = buf;
	for (int i = 0; i < NETDEV_RSS_KEY_LEN; i++)
		pos += snprintf(pos, sizeof(buf) - (size_t)(pos - buf), i ? ":%02x" : "%02x", netdev_rss_key[i]);
	// The row's data is the raw key, so a copy of the row points the string handler at the
	// formatted text instead. The shared row stays untouched for concurrent readers.
	struct ctl_table fake = *table;
	fake.data = buf;
	fake.maxlen = sizeof(buf);
	return proc_dostring(&fake, write, buffer, lenp, ppos);
}

void rps_sock_flow_table_free(struct rps_sock_flow_table *table)
{
	kvfree(table);
}

int rps_sock_flow_sysctl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&sock_flow_mutex);
	struct rps_sock_flow_table *orig_sock_table = rps_sock_flow_table, *sock_table = orig_sock_table;
	// The size is not stored separately: it comes back from the mask, so a mask of 1023 reads as
	// 1024 entries and no table reads as 0.
	unsigned int orig_size = orig_sock_table ? orig_sock_table->mask + 1 : 0;
	unsigned int size = orig_size;
	struct ctl_table tmp = *table;
	tmp.data = &size;
	tmp.maxlen = sizeof(size);
	int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (size) {
			if (size > RPS_SOCK_FLOW_MAX) {
				mutex_unlock(&sock_flow_mutex);
				return -EINVAL;
			}
			// A power of two lets size - 1 serve as an index mask: writing 1000 gives 1024 entries
			// and mask 1023. Zero has been excluded above because it has no such rounding.
			size = (unsigned int)roundup_pow_of_two(size);
			if (size != orig_size) {
				sock_table = static_cast<struct rps_sock_flow_table *>(
					kvmalloc_node(sizeof(*sock_table) + size * sizeof(u32), GFP_KERNEL, NUMA_NO_NODE));
				if (!sock_table) {
					mutex_unlock(&sock_flow_mutex);
					return -ENOMEM;
				}
				// With 6 possible CPU ids this gives 8 - 1 = 7. It is set before the new table is
				// published.
				rps_cpu_mask = (u32)roundup_pow_of_two(nr_cpu_ids) - 1;
				sock_table->mask = size - 1;
			}
			// Also runs when the rounded size is unchanged: the live table is then kept and its
			// entries are reset in place, with no swap below.
			for (unsigned int i = 0; i < size; i++)
				sock_table->ents[i] = RPS_NO_CPU;
		} else {
			// Writing 0 removes the table.
			sock_table = nullptr;
		}
		if (sock_table != orig_sock_table) {
			rcu_assign_pointer(rps_sock_flow_table, sock_table);
			// The new table's counts are taken before the old one's are dropped, so replacing one
			// table by another never lets the keys fall to zero in between.
			if (sock_table) {
				static_branch_inc(&rps_needed);
				static_branch_inc(&rfs_needed);
			}
			if (orig_sock_table) {
				static_branch_dec(&rps_needed);
				static_branch_dec(&rfs_needed);
				// Readers may still hold the old pointer, so the free has to wait for them. The
				// pointer was already replaced above, so no new reader can find it.
				synchronize_rcu();
				rps_sock_flow_table_free(orig_sock_table);
			}
		}
	}
	mutex_unlock(&sock_flow_mutex);
	return ret;
}

int flow_limit_cpu_sysctl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct cpumask mask;
	if (write) {
		// The text is the handler's own copy: cut it at the length written.
		char *text = static_cast<char *>(buffer);
		size_t len = *lenp;
		// Parsed before the mutex is taken and before any record changes, so malformed text leaves
		// the current set as it was.
		int ret = bitmap_parse(text, (unsigned int)len, cpumask_bits(&mask), (int)nr_cpumask_bits);
		if (ret)
			return ret;
		mutex_lock(&flow_limit_update_mutex);
		unsigned int len_buckets = netdev_flow_limit_table_len;
		int i;
		for_each_possible_cpu(i) {
			struct sd_flow_limit **slot = sd_flow_limit_slot(i);
			struct sd_flow_limit *cur = *slot;
			// Only differences are acted on. A CPU that stays in the mask keeps its record and its
			// old bucket count, so a new table length reaches it only after it is removed and
			// added again.
			if (cur && !cpumask_test_cpu(i, &mask)) {
				rcu_assign_pointer(*slot, nullptr);
				synchronize_rcu();
				kfree(cur);
			} else if (!cur && cpumask_test_cpu(i, &mask)) {
				cur = static_cast<struct sd_flow_limit *>(
					kzalloc_node(sizeof(*cur) + len_buckets, GFP_KERNEL, NUMA_NO_NODE));
				if (!cur) {
					// Records made so far stay: they are whole and usable.
					mutex_unlock(&flow_limit_update_mutex);
					return -ENOMEM;
				}
				// The count must be in place before the pointer is published, since readers take
				// no mutex.
				cur->num_buckets = len_buckets;
				rcu_assign_pointer(*slot, cur);
			}
		}
		mutex_unlock(&flow_limit_update_mutex);
		*ppos += (loff_t)*lenp;
		return 0;
	}
	char kbuf[128];
	// The whole mask is returned by the first read; a later read at a nonzero offset gets zero
	// bytes, which ends the file for the reader.
	if (*ppos || !*lenp) {
		*lenp = 0;
		return 0;
	}
	cpumask_clear(&mask);
	int i;
	rcu_read_lock();
	for_each_possible_cpu(i)
		if (rcu_dereference(*sd_flow_limit_slot(i)))
			cpumask_set_cpu(i, &mask);
	rcu_read_unlock();
	// scnprintf keeps one byte of this for its terminator, and the newline later takes that place.
	// With *lenp = 4, at most 3 digits are printed and the newline makes 4, so the caller's buffer
	// is not overrun.
	size_t len = min(sizeof(kbuf) - 1, *lenp);
	len = (size_t)scnprintf(kbuf, len, "%*pb", cpumask_pr_args(&mask));
	if (!len) {
		*lenp = 0;
		return 0;
	}
	if (len < *lenp)
		kbuf[len++] = '\n';
	memcpy(buffer, kbuf, len);
	*lenp = len;
	*ppos += (loff_t)len;
	return 0;
}

int flow_limit_table_len_sysctl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned int *ptr = static_cast<unsigned int *>(table->data);
	mutex_lock(&flow_limit_update_mutex);
	unsigned int old = *ptr;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// The value is already stored by now, so a bad one is undone by restoring the old. Zero is not
	// a power of two and is refused as well.
	if (!ret && write && !is_power_of_2(*ptr)) {
		*ptr = old;
		ret = -EINVAL;
	}
	mutex_unlock(&flow_limit_update_mutex);
	return ret;
}

int set_default_qdisc(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char id[16];
	struct ctl_table tbl = *table;
	tbl.data = id;
	tbl.maxlen = sizeof(id);
	// Filling the buffer first makes a read show the current default; on a write the string
	// handler replaces it with the new name.
	qdisc_get_default(id, sizeof(id));
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = qdisc_set_default(id);
	return ret;
}

// MIN and MAX are pointers to the limits, not values, and nullptr leaves that side unbounded. The
// cast drops const to fit the table's fields.
#define ROW(NAME, DATA, LEN, MODE, HANDLER, MIN, MAX)                                                       \
	{                                                                                                    \
		.procname = NAME, .data = DATA, .maxlen = LEN, .mode = MODE, .child = nullptr,               \
		.proc_handler = HANDLER, .poll = nullptr, .extra1 = (void *)(MIN), .extra2 = (void *)(MAX), \
	}
#define INT_ROW(NAME, VAR, HANDLER) ROW(NAME, &VAR, sizeof(int), 0644, HANDLER, nullptr, nullptr)
#define MINMAX_ROW(NAME, VAR, MIN, MAX) ROW(NAME, &VAR, sizeof(int), 0644, proc_dointvec_minmax, MIN, MAX)

} // namespace

// Rows with null data depend on handlers that supply their own storage, so they cannot be switched
// to a stock handler as they are. The empty last row ends the table.
struct ctl_table net_core_table[] = {
	MINMAX_ROW("wmem_max", sysctl_wmem_max, &min_sndbuf, nullptr),
	MINMAX_ROW("rmem_max", sysctl_rmem_max, &min_rcvbuf, nullptr),
	MINMAX_ROW("wmem_default", sysctl_wmem_default, &min_sndbuf, nullptr),
	MINMAX_ROW("rmem_default", sysctl_rmem_default, &min_rcvbuf, nullptr),
	INT_ROW("dev_weight", weight_p, proc_do_dev_weight),
	INT_ROW("dev_weight_rx_bias", dev_weight_rx_bias, proc_do_dev_weight),
	INT_ROW("dev_weight_tx_bias", dev_weight_tx_bias, proc_do_dev_weight),
	INT_ROW("netdev_max_backlog", netdev_max_backlog, proc_dointvec),
	ROW("netdev_rss_key", netdev_rss_key, sizeof(int), 0444, proc_do_rss_key, nullptr, nullptr),
	INT_ROW("netdev_tstamp_prequeue", netdev_tstamp_prequeue, proc_dointvec),
	ROW("message_cost", &net_ratelimit_state.interval, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr),
	INT_ROW("message_burst", net_ratelimit_state.burst, proc_dointvec),
	INT_ROW("optmem_max", sysctl_optmem_max, proc_dointvec),
	MINMAX_ROW("tstamp_allow_data", sysctl_tstamp_allow_data, SYSCTL_ZERO, SYSCTL_ONE),
	ROW("rps_sock_flow_entries", nullptr, sizeof(int), 0644, rps_sock_flow_sysctl, nullptr, nullptr),
	ROW("flow_limit_cpu_bitmap", nullptr, 0, 0644, flow_limit_cpu_sysctl, nullptr, nullptr),
	INT_ROW("flow_limit_table_len", netdev_flow_limit_table_len, flow_limit_table_len_sysctl),
	ROW("busy_poll", &sysctl_net_busy_poll, sizeof(unsigned int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
	ROW("busy_read", &sysctl_net_busy_read, sizeof(unsigned int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
	ROW("default_qdisc", nullptr, 16, 0644, set_default_qdisc, nullptr, nullptr),
	INT_ROW("netdev_budget", netdev_budget, proc_dointvec),
	INT_ROW("warnings", net_msg_warn, proc_dointvec),
	MINMAX_ROW("max_skb_frags", sysctl_max_skb_frags, SYSCTL_ONE, &max_skb_frags),
	ROW("netdev_budget_usecs", &netdev_budget_usecs, sizeof(unsigned int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
	    nullptr),
	MINMAX_ROW("fb_tunnels_only_for_init_net", sysctl_fb_tunnels_only_for_init_net, SYSCTL_ZERO, SYSCTL_ONE),
	MINMAX_ROW("devconf_inherit_init_net", sysctl_devconf_inherit_init_net, SYSCTL_ZERO, &two),
	ROW("high_order_alloc_disable", &net_high_order_alloc_disable_key.key, 0, 0644, proc_do_static_key, nullptr,
	    nullptr),
	MINMAX_ROW("gro_normal_batch", gro_normal_batch, SYSCTL_ONE, nullptr),
	{},
};

namespace {

struct ctl_table netns_core_table[] = {
	ROW("somaxconn", &init_net.core.sysctl_somaxconn, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
	    nullptr),
	{},
};

int sysctl_core_net_init(struct net *net)
{
	struct ctl_table *tbl = netns_core_table;
	// The initial namespace uses the static table directly; any other needs a copy, because the
	// data pointer must lead to its own value.
	if (!net_eq(net, &init_net)) {
		tbl = static_cast<struct ctl_table *>(kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL));
		if (!tbl)
			return -ENOMEM;
		tbl[0].data = &net->core.sysctl_somaxconn;
		// A namespace of another owner does not show the entry.
		if (net->user_ns != &init_user_ns)
			tbl[0].procname = nullptr;
	}
	net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
	if (!net->core.sysctl_hdr) {
		// Only a copy came from the heap; the static table must not be freed.
		if (tbl != netns_core_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void sysctl_core_net_exit(struct net *net)
{
	// Fetched first, because the header must not be touched once it is unregistered. The table
	// itself is freed only after that, when the entry can no longer be reached.
	struct ctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->core.sysctl_hdr);
	// The initial namespace is not expected to exit, and its static table must never reach kfree.
	BUG_ON(tbl == netns_core_table);
	kfree(tbl);
}

struct pernet_operations sysctl_core_ops = {
	.init = sysctl_core_net_init,
	.exit = sysctl_core_net_exit,
};

} // namespace

int sysctl_core_setup(void)
{
	register_net_sysctl(&init_net, "net/core", net_core_table);
	// Runs the init operation for namespaces that already exist, the initial one included, and for
	// each one created later.
	return register_pernet_subsys(&sysctl_core_ops);
}
