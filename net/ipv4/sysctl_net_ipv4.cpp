// The "net/ipv4" files: one global table for the settings every namespace shares, and one
// per-namespace table (a copy, its data moved into the namespace, for every namespace but
// the first) with the two port bitmaps. The handlers of the port range, the unprivileged
// port start, the ping group range, the forwarding priority and TCP's names and keys check
// and store pairs and strings that a plain integer file cannot.
#include "ping_internal.h"
#include "sysctl_net_ipv4.h"

#include <ombri/bitmap.h>
#include <ombri/byteorder.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/inetpeer.h>
#include <ombri/jiffies.h>
#include <ombri/jump_label.h>
#include <ombri/kernel.h>
#include <ombri/net_namespace.h>
#include <ombri/net_sysctl.h>
#include <ombri/netevent.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/user_namespace.h>

#include <stddef.h>

// The global settings of other IPv4 layers, at the values they start with; TCP and UDP
// size their memory limits at start-up.
int sysctl_tcp_max_orphans = 8192;
// Starts zeroed. The "tcp_mem" row hands the whole array to its handler, so one write can set the
// three values together.
long sysctl_tcp_mem[3];
int sysctl_tcp_low_latency;
int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;
long sysctl_udp_mem[3];
// 512 * 1024 = 524288 bytes, inside the 65536 to 67108864 that the "fib_sync_mem" row accepts.
unsigned int sysctl_fib_sync_mem = 512 * 1024;
// Both keys start off. Their rows in ipv4_table pass the inner key to proc_do_static_key, which
// switches the branch itself rather than storing an integer.
DEFINE_STATIC_KEY_FALSE(tcp_rx_skb_cache_key);
DEFINE_STATIC_KEY_FALSE(tcp_tx_skb_cache_key);

// Reads the two ends as one pair without taking the lock: if a writer ran meanwhile, the sequence
// has changed and both ends are read again. With a change from 32768-60999 to 10000-20000 under
// way, a plain read could return 10000 with 60999, a range nobody set.
void inet_get_local_port_range(struct net *net, int *low, int *high)
{
	unsigned int seq;
	do {
		seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
		*low = net->ipv4.ip_local_ports.range[0];
		*high = net->ipv4.ip_local_ports.range[1];
	} while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));
}

// One int, so no lock is needed; READ_ONCE pairs with the WRITE_ONCE in
// ipv4_unprivileged_ports_handler.
int inet_prot_sock(struct net *net) { return READ_ONCE(net->ipv4.sysctl_ip_prot_sock); }

// A namespace has no bitmap until ipv4_sysctl_net_init allocates it, nor after its exit; a null
// map counts as "not reserved". An unsigned short cannot exceed 65535, so the port needs no check
// against the map's 65536 bits.
bool inet_is_local_reserved_port(struct net *net, unsigned short port)
{
	unsigned long *map = net->ipv4.sysctl_local_reserved_ports;
	return map && test_bit(port, map);
}

// Same lookup as for reserved ports, in the second bitmap, with a null map again meaning no.
bool inet_is_local_unbindable_port(struct net *net, unsigned short port)
{
	unsigned long *map = net->ipv4.sysctl_local_unbindable_ports;
	return map && test_bit(port, map);
}

namespace {

// Port 0 is refused as either end of the range; the order of the ends and the privileged limit are
// left to the handler.
int ip_local_port_range_min[] = {1, 1};
int ip_local_port_range_max[] = {65535, 65535};
int ip_ttl_min = 1;
int ip_ttl_max = 255;
int ip_privileged_port_min = 0;
int ip_privileged_port_max = 65535;
// Group ids pass through the integer handler as signed ints, so INT_MAX is the highest id that can
// be written.
int ip_ping_group_range_min[] = {0, 0};
int ip_ping_group_range_max[] = {INT_MAX, INT_MAX};
int tcp_min_snd_mss_min = 48;
int tcp_min_snd_mss_max = 65535;
// At 250 ticks a second, 17179869 * 250 = 4294967250, just below 2^32 = 4294967296.
unsigned int tcp_probe_interval_max = 17179869; // seconds whose jiffies still fit 32 bits
int tcp_syn_retries_min = 1;
int tcp_syn_retries_max = 127;
int tcp_retr1_max = 255;
int two = 2;
int four = 4;
int thousand = 1000;
int tcp_adv_win_scale_min = -31;
int tcp_adv_win_scale_max = 31;
int gso_max_segs = 65535;
int one_day_secs = 24 * 3600;
int comp_sack_nr_max = 255;
unsigned int fib_sync_mem_min = 64 * 1024;
unsigned int fib_sync_mem_max = 64 * 1024 * 1024;

constexpr int TCP_CA_BUF_MAX = 2048;
// Two keys as "%08x-%08x-%08x-%08x", a comma and room to spare.
constexpr int TCP_FASTOPEN_KEY_BUF_LENGTH = 2 * TCP_FASTOPEN_KEY_LENGTH * 2 + 10;

// Finds the namespace from a row's data pointer by stepping back over the member's offset. The
// row's data must point at exactly the member named here, or the result is a wrong address. In a
// copied table the data already points into its own namespace, so the same handler serves them
// all.
#define table_net(table, member) ((struct net *)((char *)(table)->data - offsetof(struct net, member)))

// Stores a pair the caller has already checked. Bottom halves are off while the lock is held: a
// softirq reader that interrupted the writer on the same CPU would otherwise retry without end, as
// the sequence could not move on.
void set_local_port_range(struct net *net, const int range[2])
{
	// The XOR's lowest bit is 0 when both ends are even or both odd. 32768 and 60999 differ,
	// giving 28232 ports, half even and half odd; 1024 and 2048 match, giving 1025 ports, one more
	// even than odd.
	bool same_parity = !((range[0] ^ range[1]) & 1);
	write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
	// The flag is tested and set under the lock, so a namespace gets the message once. It is
	// advice: the range is stored all the same.
	if (same_parity && !net->ipv4.ip_local_ports.warned) {
		net->ipv4.ip_local_ports.warned = true;
		pr_err_ratelimited("ip_local_port_range: prefer different parity for start/end values.\n");
	}
	net->ipv4.ip_local_ports.range[0] = range[0];
	net->ipv4.ip_local_ports.range[1] = range[1];
	write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
}

// Parses into a copy on the stack, so a refused write leaves the live pair as it was and readers
// do not see a half-parsed one.
int ipv4_local_port_range_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = table_net(table, ipv4.ip_local_ports.range);
	int range[2];
	struct ctl_table tmp = {};
	tmp.data = range;
	tmp.maxlen = sizeof(range);
	tmp.mode = table->mode;
	tmp.extra1 = ip_local_port_range_min;
	tmp.extra2 = ip_local_port_range_max;
	// Filled for writes too: if only one number is written, the high end keeps its present value
	// and the pair is still checked whole.
	inet_get_local_port_range(net, &range[0], &range[1]);
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	// With the privileged limit at 1024, "1000 2000" fails and "1024 2000" is stored. Equal ends
	// are accepted, as a range of one port. ipv4_unprivileged_ports_handler guards the same rule
	// from the other side.
	if (write && ret == 0) {
		// The range must not start among the privileged ports.
		if (range[1] < range[0] || range[0] < READ_ONCE(net->ipv4.sysctl_ip_prot_sock))
			ret = -EINVAL;
		else
			set_local_port_range(net, range);
	}
	return ret;
}

// Moves the first unprivileged port, keeping it at or below the start of the local port range. The
// new value stays in a local variable until that check has passed.
int ipv4_unprivileged_ports_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = table_net(table, ipv4.sysctl_ip_prot_sock);
	int pports = READ_ONCE(net->ipv4.sysctl_ip_prot_sock);
	struct ctl_table tmp = {};
	tmp.data = &pports;
	tmp.maxlen = sizeof(pports);
	tmp.mode = table->mode;
	tmp.extra1 = &ip_privileged_port_min;
	tmp.extra2 = &ip_privileged_port_max;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		int range[2];
		inet_get_local_port_range(net, &range[0], &range[1]);
		// If the local range starts at 32768, a limit of 32768 is accepted and 32769 is refused.
		// To go higher, the local range has to be moved up first.
		if (range[0] < pports)
			ret = -EINVAL;
		else
			WRITE_ONCE(net->ipv4.sysctl_ip_prot_sock, pports);
	}
	return ret;
}

// The range is stored as kernel-wide group ids but read and written in the numbers of the caller's
// user namespace, so two readers may see different figures for one stored range.
int ipv4_ping_group_range_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = table_net(table, ipv4.ping_group_range.range);
	struct user_namespace *user_ns = current_user_ns();
	kgid_t low, high;
	inet_get_ping_group_range_net(net, &low, &high);
	// The munged form shows the overflow id for a group without a mapping in the caller's
	// namespace, where the plain conversion would give -1.
	int urange[2] = {(int)from_kgid_munged(user_ns, low), (int)from_kgid_munged(user_ns, high)};
	struct ctl_table tmp = {};
	tmp.data = urange;
	tmp.maxlen = sizeof(urange);
	tmp.mode = table->mode;
	tmp.extra1 = ip_ping_group_range_min;
	tmp.extra2 = ip_ping_group_range_max;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		// A typed id that the caller's namespace does not map becomes an invalid kgid, and the
		// write fails before anything is stored.
		low = make_kgid(user_ns, (gid_t)urange[0]);
		high = make_kgid(user_ns, (gid_t)urange[1]);
		if (!gid_valid(low) || !gid_valid(high))
			return -EINVAL;
		// Checked both as typed and after mapping, because a mapping can turn the order round: if
		// 0 maps to 2000 and 1 to 1000, "0 1" becomes 2000 to 1000. A reversed range is not an
		// error here; it is stored as 1 to 0, which no group id can satisfy.
		if (urange[1] < urange[0] || gid_lt(high, low)) {
			// The empty range.
			low = KGIDT_INIT(1);
			high = KGIDT_INIT(0);
		}
		// Both ends change inside one write section, so a reader that retries on this lock gets a
		// matching pair.
		write_seqlock(&net->ipv4.ping_group_range.lock);
		net->ipv4.ping_group_range.range[0] = low;
		net->ipv4.ping_group_range.range[1] = high;
		write_sequnlock(&net->ipv4.ping_group_range.lock);
	}
	return ret;
}

// Uses the row itself, so the bounds 0 and 1 come from the table and the value is already in the
// namespace when the notifiers run. A successful write notifies even if the value is unchanged; a
// failed one does not.
int ipv4_fwd_update_priority_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = table_net(table, ipv4.sysctl_ip_fwd_update_priority);
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (write && ret == 0)
		call_netevent_notifiers(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE, net);
	return ret;
}

int tcp_congestion_control_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// This row's data is the start of the namespace's ipv4 part and serves just to find the
	// namespace; the text goes through val, since the string handler must not write over that
	// structure.
	struct net *net = table_net(table, ipv4);
	char val[TCP_CA_NAME_MAX];
	struct ctl_table tmp = {};
	tmp.data = val;
	tmp.maxlen = TCP_CA_NAME_MAX;
	tcp_get_default_congestion_control(net, val);
	int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	// The name is judged by the setter, and its error becomes the result of the write.
	if (write && ret == 0)
		ret = tcp_set_default_congestion_control(net, val);
	return ret;
}

// The three name lists: filled by TCP's registries into a buffer of their own.
int tcp_name_list(void (*fill)(char *, size_t), int (*set)(char *), int write, void *buffer, size_t *lenp,
		  loff_t *ppos)
{
	struct ctl_table tbl = {};
	tbl.maxlen = TCP_CA_BUF_MAX;
	// Taken from the heap because 2048 bytes are too much for a kernel stack. Each call has its
	// own buffer, so concurrent readers do not share one.
	tbl.data = kmalloc(tbl.maxlen, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	fill((char *)tbl.data, TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	// A list without a setter passes nullptr, and written text would then be dropped. The buffer
	// is freed right after this call, so a setter must not keep pointers into it.
	if (write && ret == 0 && set)
		ret = set((char *)tbl.data);
	kfree(tbl.data);
	return ret;
}

// No setter is passed, in line with the row's read-only mode 0444.
int tcp_available_cc_handler(struct ctl_table *, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return tcp_name_list(tcp_get_available_congestion_control, nullptr, write, buffer, lenp, ppos);
}

// The one list of the three with a setter: written text goes to TCP's registry, which decides
// whether to accept it.
int tcp_allowed_cc_handler(struct ctl_table *, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return tcp_name_list(tcp_get_allowed_congestion_control, tcp_set_allowed_congestion_control, write, buffer,
			     lenp, ppos);
}

int tcp_available_ulp_handler(struct ctl_table *, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return tcp_name_list(tcp_get_available_ulp, nullptr, write, buffer, lenp, ppos);
}

// Shows the namespace's Fast Open keys as hex text and takes one key, or two parted by a comma.
// The row's mode is 0600 because the keys are secret. As with the congestion control name, the
// row's data serves just to find the namespace.
int tcp_fastopen_key_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = table_net(table, ipv4);
	u32 user_key[TCP_FASTOPEN_KEY_MAX * 4] = {};
	__le32 key[TCP_FASTOPEN_KEY_MAX * 4] = {};
	struct ctl_table tbl = {};
	tbl.maxlen = TCP_FASTOPEN_KEY_BUF_LENGTH;
	tbl.data = kmalloc(tbl.maxlen, GFP_KERNEL);
	if (!tbl.data)
		return -ENOMEM;
	char *data = (char *)tbl.data;
	int n_keys = tcp_fastopen_get_cipher(net, nullptr, (u64 *)key);
	if (!n_keys) {
		// No key: one all-zero key is shown.
		memset(key, 0, TCP_FASTOPEN_KEY_LENGTH);
		n_keys = 1;
	}
	// The key is kept as little-endian words, so converting them gives the same text on any
	// machine: bytes 01 02 03 04 are shown as 04030201.
	for (int i = 0; i < n_keys * 4; i++)
		user_key[i] = le32_to_cpu(key[i]);
	// off is where the next piece starts. A key takes 4 * 8 + 3 = 35 characters, so two with a
	// comma and the final null need 72 bytes. That fits the buffer, and the size left for snprintf
	// stays positive; a longer format needs a larger buffer constant.
	int off = 0;
	for (int i = 0; i < n_keys; i++) {
		off += snprintf(data + off, (size_t)(tbl.maxlen - off), "%08x-%08x-%08x-%08x", user_key[i * 4],
				user_key[i * 4 + 1], user_key[i * 4 + 2], user_key[i * 4 + 3]);
		if (i + 1 < n_keys)
			off += snprintf(data + off, (size_t)(tbl.maxlen - off), ",");
	}
	// On a write the typed text replaces the keys just formatted in data, and the parsing below
	// works on that.
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		// Cuts the text at the first comma: the main key ends there and backup points just past
		// it, or stays null when one key was written.
		char *backup = strchr(data, ',');
		if (backup)
			*backup++ = '\0';
		// Four groups are required for each key given, but a group may be short: "1-2-3-4" is
		// accepted and gives the words 1, 2, 3 and 4. "1-2-3-4," fails, because an empty second
		// key has no groups.
		if (sscanf(data, "%x-%x-%x-%x", &user_key[0], &user_key[1], &user_key[2], &user_key[3]) != 4 ||
		    (backup &&
		     sscanf(backup, "%x-%x-%x-%x", &user_key[4], &user_key[5], &user_key[6], &user_key[7]) != 4)) {
			ret = -EINVAL;
		} else {
			// Converts all the words even when one key was written. The second half may then still
			// hold the old second key, which does no harm as nullptr is passed in its place. Word
			// 4 is where the second key begins.
			for (int i = 0; i < TCP_FASTOPEN_KEY_MAX * 4; i++)
				key[i] = cpu_to_le32(user_key[i]);
			ret = tcp_fastopen_reset_cipher(net, nullptr, key, backup ? key + 4 : nullptr);
		}
	}
	kfree(tbl.data);
	return ret;
}

// A successful write also puts the namespace's disable count back to 0, even when the same timeout
// is written again; a read or a failed write leaves it alone.
int tcp_fastopen_blackhole_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = table_net(table, ipv4.sysctl_tcp_fastopen_blackhole_timeout);
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (write && ret == 0)
		atomic_set(&net->ipv4.tfo_active_disable_times, 0);
	return ret;
}

// Rows here point at plain globals, and sysctl_ipv4_init registers the table for the first
// namespace alone. The name lists have no data because their handlers make their own buffer. The
// empty row marks the end, so new rows go before it.
struct ctl_table ipv4_table[] = {
	{.procname = "tcp_max_orphans", .data = &sysctl_tcp_max_orphans, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_threshold", .data = &inet_peer_threshold, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_minttl", .data = &inet_peer_minttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "inet_peer_maxttl", .data = &inet_peer_maxttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "tcp_mem", .data = &sysctl_tcp_mem, .maxlen = sizeof(sysctl_tcp_mem), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "tcp_low_latency", .data = &sysctl_tcp_low_latency, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "tcp_available_congestion_control", .maxlen = TCP_CA_BUF_MAX, .mode = 0444,
	 .proc_handler = tcp_available_cc_handler},
	{.procname = "tcp_allowed_congestion_control", .maxlen = TCP_CA_BUF_MAX, .mode = 0644,
	 .proc_handler = tcp_allowed_cc_handler},
	{.procname = "tcp_available_ulp", .maxlen = TCP_CA_BUF_MAX, .mode = 0444,
	 .proc_handler = tcp_available_ulp_handler},
	{.procname = "icmp_msgs_per_sec", .data = &sysctl_icmp_msgs_per_sec, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
	{.procname = "icmp_msgs_burst", .data = &sysctl_icmp_msgs_burst, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
	{.procname = "udp_mem", .data = &sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "fib_sync_mem", .data = &sysctl_fib_sync_mem, .maxlen = sizeof(unsigned int), .mode = 0644,
	 .proc_handler = proc_douintvec_minmax, .extra1 = &fib_sync_mem_min, .extra2 = &fib_sync_mem_max},
	{.procname = "tcp_rx_skb_cache", .data = &tcp_rx_skb_cache_key.key, .mode = 0644,
	 .proc_handler = proc_do_static_key},
	{.procname = "tcp_tx_skb_cache", .data = &tcp_tx_skb_cache_key.key, .mode = 0644,
	 .proc_handler = proc_do_static_key},
	{.procname = "tcp_delack_seg", .data = &sysctl_tcp_delack_seg, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = tcp_proc_delayed_ack_control, .extra1 = &tcp_delack_seg_min, .extra2 = &tcp_delack_seg_max},
	{.procname = "tcp_use_userconfig", .data = &sysctl_tcp_use_userconfig, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = tcp_use_userconfig_sysctl_handler, .extra1 = &tcp_use_userconfig_min,
	 .extra2 = &tcp_use_userconfig_max},
	{},
};

} // namespace

// Points at the first namespace's field; ipv4_sysctl_net_init shifts that address for the others.
// A row that pointed at an ordinary global instead would be shared by all namespaces.
#define NS(field) (&init_net.ipv4.field)
// The field must be as wide as an int, since sizeof(int) is what the handler is told to read and
// write.
#define INT_ROW(name, field, handler) \
	{.procname = name, .data = NS(field), .maxlen = sizeof(int), .mode = 0644, .proc_handler = handler}
// lo and hi are pointers, and nullptr leaves that side open. They point at variables outside the
// namespace, so copied tables share them, and they must live as long as the table. The bounds work
// only with a handler that looks at extra1 and extra2.
#define INT_ROW_BOUNDED(name, field, handler, lo, hi)                                                        \
	{.procname = name, .data = NS(field), .maxlen = sizeof(int), .mode = 0644, .proc_handler = handler, \
	 .extra1 = lo, .extra2 = hi}

// Used directly by the first namespace and as the pattern for the rest. The port bitmap rows give
// the address of the pointer field, not of the bitmap, so the bitmap can be allocated after the
// table is registered; their maxlen counts bits. The two rows pointing at the whole ipv4 part need
// handlers that do not treat data as a value.
struct ctl_table ipv4_net_table[] = {
	INT_ROW("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all, proc_dointvec),
	INT_ROW("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts, proc_dointvec),
	INT_ROW("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses, proc_dointvec),
	INT_ROW("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr, proc_dointvec),
	INT_ROW("icmp_ratelimit", sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies),
	INT_ROW("icmp_ratemask", sysctl_icmp_ratemask, proc_dointvec),
	{.procname = "ping_group_range", .data = NS(ping_group_range.range), .maxlen = sizeof(gid_t) * 2,
	 .mode = 0644, .proc_handler = ipv4_ping_group_range_handler},
	INT_ROW("tcp_ecn", sysctl_tcp_ecn, proc_dointvec),
	INT_ROW("tcp_ecn_fallback", sysctl_tcp_ecn_fallback, proc_dointvec),
	INT_ROW("ip_dynaddr", sysctl_ip_dynaddr, proc_dointvec),
	INT_ROW("ip_early_demux", sysctl_ip_early_demux, proc_dointvec),
	INT_ROW("udp_early_demux", sysctl_udp_early_demux, proc_douintvec),
	INT_ROW("tcp_early_demux", sysctl_tcp_early_demux, proc_douintvec),
	INT_ROW_BOUNDED("ip_default_ttl", sysctl_ip_default_ttl, proc_dointvec_minmax, &ip_ttl_min, &ip_ttl_max),
	{.procname = "ip_local_port_range", .data = NS(ip_local_ports.range), .maxlen = sizeof(int) * 2,
	 .mode = 0644, .proc_handler = ipv4_local_port_range_handler},
	{.procname = "ip_local_reserved_ports", .data = NS(sysctl_local_reserved_ports), .maxlen = 65536,
	 .mode = 0644, .proc_handler = proc_do_large_bitmap},
	{.procname = "ip_local_unbindable_ports", .data = NS(sysctl_local_unbindable_ports), .maxlen = 65536,
	 .mode = 0644, .proc_handler = proc_do_large_bitmap},
	INT_ROW("ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc, proc_dointvec),
	INT_ROW("ip_forward_use_pmtu", sysctl_ip_fwd_use_pmtu, proc_dointvec),
	INT_ROW_BOUNDED("ip_forward_update_priority", sysctl_ip_fwd_update_priority,
			ipv4_fwd_update_priority_handler, SYSCTL_ZERO, SYSCTL_ONE),
	INT_ROW("ip_nonlocal_bind", sysctl_ip_nonlocal_bind, proc_dointvec),
	INT_ROW("fwmark_reflect", sysctl_fwmark_reflect, proc_dointvec),
	INT_ROW("tcp_fwmark_accept", sysctl_tcp_fwmark_accept, proc_dointvec),
	INT_ROW("tcp_mtu_probing", sysctl_tcp_mtu_probing, proc_dointvec),
	INT_ROW("tcp_base_mss", sysctl_tcp_base_mss, proc_dointvec),
	INT_ROW_BOUNDED("tcp_min_snd_mss", sysctl_tcp_min_snd_mss, proc_dointvec_minmax, &tcp_min_snd_mss_min,
			&tcp_min_snd_mss_max),
	INT_ROW_BOUNDED("tcp_mtu_probe_floor", sysctl_tcp_mtu_probe_floor, proc_dointvec_minmax,
			&tcp_min_snd_mss_min, &tcp_min_snd_mss_max),
	INT_ROW("tcp_probe_threshold", sysctl_tcp_probe_threshold, proc_dointvec),
	{.procname = "tcp_probe_interval", .data = NS(sysctl_tcp_probe_interval), .maxlen = sizeof(unsigned int),
	 .mode = 0644, .proc_handler = proc_douintvec_minmax, .extra2 = &tcp_probe_interval_max},
	INT_ROW("igmp_link_local_mcast_reports", sysctl_igmp_llm_reports, proc_dointvec),
	INT_ROW("igmp_max_memberships", sysctl_igmp_max_memberships, proc_dointvec),
	INT_ROW("igmp_max_msf", sysctl_igmp_max_msf, proc_dointvec),
	INT_ROW_BOUNDED("igmp_qrv", sysctl_igmp_qrv, proc_dointvec_minmax, SYSCTL_ONE, nullptr),
	{.procname = "tcp_congestion_control", .data = &init_net.ipv4, .maxlen = TCP_CA_NAME_MAX, .mode = 0644,
	 .proc_handler = tcp_congestion_control_handler},
	INT_ROW("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
	INT_ROW("tcp_keepalive_probes", sysctl_tcp_keepalive_probes, proc_dointvec),
	INT_ROW("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
	INT_ROW_BOUNDED("tcp_syn_retries", sysctl_tcp_syn_retries, proc_dointvec_minmax, &tcp_syn_retries_min,
			&tcp_syn_retries_max),
	INT_ROW("tcp_synack_retries", sysctl_tcp_synack_retries, proc_dointvec),
	INT_ROW("tcp_syncookies", sysctl_tcp_syncookies, proc_dointvec),
	INT_ROW("tcp_reordering", sysctl_tcp_reordering, proc_dointvec),
	INT_ROW_BOUNDED("tcp_retries1", sysctl_tcp_retries1, proc_dointvec_minmax, nullptr, &tcp_retr1_max),
	INT_ROW("tcp_retries2", sysctl_tcp_retries2, proc_dointvec),
	INT_ROW("tcp_orphan_retries", sysctl_tcp_orphan_retries, proc_dointvec),
	INT_ROW("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
	{.procname = "tcp_notsent_lowat", .data = NS(sysctl_tcp_notsent_lowat), .maxlen = sizeof(unsigned int),
	 .mode = 0644, .proc_handler = proc_douintvec},
	INT_ROW_BOUNDED("tcp_tw_reuse", sysctl_tcp_tw_reuse, proc_dointvec_minmax, SYSCTL_ZERO, &two),
	INT_ROW("tcp_max_tw_buckets", sysctl_tcp_max_tw_buckets, proc_dointvec),
	INT_ROW("tcp_max_syn_backlog", sysctl_max_syn_backlog, proc_dointvec),
	INT_ROW("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec),
	{.procname = "tcp_fastopen_key", .data = &init_net.ipv4, .maxlen = TCP_FASTOPEN_KEY_BUF_LENGTH, .mode = 0600,
	 .proc_handler = tcp_fastopen_key_handler},
	INT_ROW_BOUNDED("tcp_fastopen_blackhole_timeout_sec", sysctl_tcp_fastopen_blackhole_timeout,
			tcp_fastopen_blackhole_handler, SYSCTL_ZERO, nullptr),
	INT_ROW_BOUNDED("ip_unprivileged_port_start", sysctl_ip_prot_sock, ipv4_unprivileged_ports_handler,
			&ip_privileged_port_min, &ip_privileged_port_max),
	INT_ROW("tcp_sack", sysctl_tcp_sack, proc_dointvec),
	INT_ROW("tcp_window_scaling", sysctl_tcp_window_scaling, proc_dointvec),
	INT_ROW("tcp_timestamps", sysctl_tcp_timestamps, proc_dointvec),
	INT_ROW_BOUNDED("tcp_early_retrans", sysctl_tcp_early_retrans, proc_dointvec_minmax, SYSCTL_ZERO, &four),
	INT_ROW("tcp_recovery", sysctl_tcp_recovery, proc_dointvec),
	INT_ROW("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts, proc_dointvec),
	INT_ROW("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, proc_dointvec),
	INT_ROW("tcp_retrans_collapse", sysctl_tcp_retrans_collapse, proc_dointvec),
	INT_ROW("tcp_stdurg", sysctl_tcp_stdurg, proc_dointvec),
	INT_ROW("tcp_rfc1337", sysctl_tcp_rfc1337, proc_dointvec),
	INT_ROW("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, proc_dointvec),
	INT_ROW("tcp_fack", sysctl_tcp_fack, proc_dointvec),
	INT_ROW("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec),
	INT_ROW("tcp_dsack", sysctl_tcp_dsack, proc_dointvec),
	INT_ROW("tcp_app_win", sysctl_tcp_app_win, proc_dointvec),
	INT_ROW_BOUNDED("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, proc_dointvec_minmax, &tcp_adv_win_scale_min,
			&tcp_adv_win_scale_max),
	INT_ROW("tcp_frto", sysctl_tcp_frto, proc_dointvec),
	INT_ROW("tcp_no_metrics_save", sysctl_tcp_nometrics_save, proc_dointvec),
	INT_ROW("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, proc_dointvec),
	INT_ROW("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, proc_dointvec),
	INT_ROW("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows, proc_dointvec),
	INT_ROW("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec),
	INT_ROW("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec),
	INT_ROW_BOUNDED("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, proc_dointvec_minmax, SYSCTL_ONE, &gso_max_segs),
	INT_ROW_BOUNDED("tcp_min_rtt_wlen", sysctl_tcp_min_rtt_wlen, proc_dointvec_minmax, SYSCTL_ZERO,
			&one_day_secs),
	INT_ROW_BOUNDED("tcp_autocorking", sysctl_tcp_autocorking, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
	INT_ROW("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies),
	INT_ROW_BOUNDED("tcp_pacing_ss_ratio", sysctl_tcp_pacing_ss_ratio, proc_dointvec_minmax, SYSCTL_ZERO,
			&thousand),
	INT_ROW_BOUNDED("tcp_pacing_ca_ratio", sysctl_tcp_pacing_ca_ratio, proc_dointvec_minmax, SYSCTL_ZERO,
			&thousand),
	{.procname = "tcp_wmem", .data = NS(sysctl_tcp_wmem), .maxlen = sizeof(int) * 3, .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE},
	{.procname = "tcp_rmem", .data = NS(sysctl_tcp_rmem), .maxlen = sizeof(int) * 3, .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE},
	{.procname = "tcp_comp_sack_delay_ns", .data = NS(sysctl_tcp_comp_sack_delay_ns),
	 .maxlen = sizeof(unsigned long), .mode = 0644, .proc_handler = proc_doulongvec_minmax},
	INT_ROW_BOUNDED("tcp_comp_sack_nr", sysctl_tcp_comp_sack_nr, proc_dointvec_minmax, SYSCTL_ZERO,
			&comp_sack_nr_max),
	INT_ROW_BOUNDED("udp_rmem_min", sysctl_udp_rmem_min, proc_dointvec_minmax, SYSCTL_ONE, nullptr),
	INT_ROW_BOUNDED("udp_wmem_min", sysctl_udp_wmem_min, proc_dointvec_minmax, SYSCTL_ONE, nullptr),
	{},
};

namespace {

// Once registered, init runs for the namespaces that exist and for later ones as they are created;
// exit runs when a namespace goes away.
struct pernet_operations ipv4_sysctl_ops = {
	.init = ipv4_sysctl_net_init,
	.exit = ipv4_sysctl_net_exit,
};

} // namespace

// Rows of the table for tests and the per-namespace copy.
const unsigned int ipv4_net_table_rows = ARRAY_SIZE(ipv4_net_table) - 1;

// Sets up one namespace's files and port bitmaps. It returns 0 or -ENOMEM, and on failure undoes
// the finished steps in reverse, leaving nothing registered or allocated.
int ipv4_sysctl_net_init(struct net *net)
{
	struct ctl_table *table = ipv4_net_table;
	if (!net_eq(net, &init_net)) {
		// A copy is needed because one row can hold just one data address. It takes in the closing
		// empty row, which registration needs to find the end.
		table = (struct ctl_table *)kmemdup(table, sizeof(ipv4_net_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		// Every row's data moves from the first namespace into this one.
		char *lo = (char *)&init_net, *hi = lo + sizeof(init_net);
		for (unsigned int i = 0; i < ipv4_net_table_rows; i++) {
			char *d = (char *)table[i].data;
			// The end is exclusive. A field 256 bytes into init_net lands 256 bytes into net; an
			// address outside init_net, or null, is kept as it is.
			if (d >= lo && d < hi)
				table[i].data = (char *)net + (d - lo);
		}
	}
	net->ipv4.ipv4_hdr = register_net_sysctl(net, "net/ipv4", table);
	if (!net->ipv4.ipv4_hdr)
		goto err_reg;
	// 65536 bits take 8192 bytes and start at zero, so no port is reserved at first.
	net->ipv4.sysctl_local_reserved_ports = bitmap_zalloc(65536, GFP_KERNEL);
	if (!net->ipv4.sysctl_local_reserved_ports)
		goto err_ports;
	net->ipv4.sysctl_local_unbindable_ports = bitmap_zalloc(65536, GFP_KERNEL);
	if (!net->ipv4.sysctl_local_unbindable_ports)
		goto err_unbindable;
	return 0;
// The labels fall through, so a later failure also runs the steps below it. The pointer is cleared
// after the free so that the port lookup sees no map instead of freed memory.
err_unbindable:
	bitmap_free(net->ipv4.sysctl_local_reserved_ports);
	net->ipv4.sysctl_local_reserved_ports = nullptr;
err_ports:
	unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
	net->ipv4.ipv4_hdr = nullptr;
err_reg:
	// Comes after unregistering, since a registered table is still in use. The first namespace's
	// table is static and must not be passed to kfree.
	if (table != ipv4_net_table)
		kfree(table);
	return -ENOMEM;
}

// Undoes a successful init; the header is used without a null check, so init must have completed
// for this namespace.
void ipv4_sysctl_net_exit(struct net *net)
{
	bitmap_free(net->ipv4.sysctl_local_unbindable_ports);
	net->ipv4.sysctl_local_unbindable_ports = nullptr;
	bitmap_free(net->ipv4.sysctl_local_reserved_ports);
	net->ipv4.sysctl_local_reserved_ports = nullptr;
	// Fetched before unregistering, because the header may be gone afterwards and holds the
	// remaining pointer to a copied table.
	struct ctl_table *table = net->ipv4.ipv4_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
	net->ipv4.ipv4_hdr = nullptr;
	if (table != ipv4_net_table)
		kfree(table);
}

// Registers the global table first, then the per-namespace part, which sets up the first namespace
// at once. The header is not kept on success, so the global files stay for the life of the kernel.
int sysctl_ipv4_init(void)
{
	struct ctl_table_header *hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
	if (!hdr)
		return -ENOMEM;
	// Any failure here takes the global table down again and is reported as -ENOMEM, whatever code
	// the registration returned.
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_net_sysctl_table(hdr);
		return -ENOMEM;
	}
	return 0;
}
