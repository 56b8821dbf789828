// IPv4 packets from the wire: each input is a run of packets, each a control byte, a
// two-byte length and that many bytes from the IPv4 header on. The control byte picks the
// device (t0 or t1), the form (ip_rcv, or gathered for one ip_list_rcv), whether the
// addresses are replaced (to this host, through it to a forwarded destination, to an
// unroutable one), whether tot_len and the checksum are fixed, and one of four
// identifiers, so that fragments of different packets meet in the same queues. Reassembly
// runs under a small "ipfrag_high_thresh". No byte outside a packet is read (the sanitizers
// watch), every packet is counted in InReceives, and once the queues time out the
// fragment directory holds no byte and nothing leaks.
#include <cstring>
#include <vector>

#include "../../net/core/tests/rtnl_fixture.h"
#include "fuzz_kernel.h"
#include "ipv4_devices.h"

#include <ombri/bottom_half.h>
#include <ombri/inet_frag.h>
#include <ombri/inetdevice.h>
#include <ombri/ip.h>
#include <ombri/protocol.h>
#include <ombri/timer.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/sockios.h>

namespace {

struct net_device *t0, *t1;

int take(struct sk_buff *skb)
{
	consume_skb(skb);
	return 0;
}
struct net_protocol test_proto = {.handler = take, .netns_ok = 1};

u64 in_receives()
{
	return snmp_fold_field(init_net.mib.ip_statistics, IPSTATS_MIB_INPKTS);
}

// Every queue times out and goes, with what it held.
void expire_queues()
{
	for (int i = 0; i < 4; i++) {
		jiffies_advance(9000);
		local_bh_disable();
		timer_softirq_action(nullptr);
		local_bh_enable();
	}
	rcu_barrier();
}

struct sk_buff *build(u8 ctl, const u8 *p, size_t len, struct net_device **devp)
{
	struct net_device *dev = (ctl & 0x20) ? t1 : t0;
	struct sk_buff *skb = alloc_skb((unsigned int)len + 64, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	u8 *d = (u8 *)skb_put(skb, (unsigned int)len);
	memcpy(d, p, len);
	if (len >= 20) {
		struct iphdr h;
		memcpy(&h, d, sizeof(h));
		static const u32 dsts[] = {0x0a000001, 0x0a010002, 0xc0000201};
		unsigned int cls = ctl & 3;
		if (cls < 3) {
			h.saddr = cpu_to_be32(dev == t1 ? 0x0a010005 : 0x0a000002);
			h.daddr = cpu_to_be32(dsts[cls]);
		}
		h.id = cpu_to_be16((u16)(ctl >> 6));
		if (ctl & 0x08)
			h.tot_len = cpu_to_be16((u16)len);
		memcpy(d, &h, sizeof(h));
		unsigned int ihl = h.ihl * 4u;
		if ((ctl & 0x04) && ihl >= 20 && ihl <= len) {
			std::vector<u32> words(ihl / 4);
			memcpy(words.data(), d, ihl);
			words[2] &= cpu_to_be32(0xffff0000); // the checksum's half of the third word
			__sum16 sum = ip_fast_csum(words.data(), h.ihl);
			memcpy(d + 10, &sum, 2);
		}
	}
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	*devp = dev;
	return skb;
}

void one_input(const uint8_t *data, size_t size)
{
	fuzz::heap_watch watch;
	u64 before = in_receives();
	u64 packets = 0;
	struct list_head list;
	INIT_LIST_HEAD(&list);
	while (size >= 3) {
		u8 ctl = data[0];
		size_t len = ((size_t)data[1] << 8 | data[2]) % 2048;
		data += 3;
		size -= 3;
		if (len > size)
			len = size;
		struct net_device *dev;
		struct sk_buff *skb = build(ctl, data, len, &dev);
		data += len;
		size -= len;
		if (!skb)
			continue;
		packets++;
		if (ctl & 0x10) {
			list_add_tail(&skb->list, &list);
			continue;
		}
		local_bh_disable();
		rcu_read_lock();
		ip_rcv(skb, dev, nullptr, dev);
		rcu_read_unlock();
		local_bh_enable();
	}
	if (!list_empty(&list)) {
		local_bh_disable();
		rcu_read_lock();
		ip_list_rcv(&list, nullptr, nullptr);
		rcu_read_unlock();
		local_bh_enable();
		FUZZ_CHECK(list_empty(&list));
	}
	FUZZ_CHECK_MSG(in_receives() - before == packets, "%llu packets, %llu counted", (unsigned long long)packets,
		       (unsigned long long)(in_receives() - before));
	expire_queues();
	FUZZ_CHECK_MSG(frag_mem_limit(init_net.ipv4.fqdir) == 0, "%ld bytes left in the fragment directory",
		       frag_mem_limit(init_net.ipv4.fqdir));
	flush_scheduled_work();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nl_test::machine_up();
	vfs_test::run_in_task([] {
		t0 = fuzz::ipv4_up("t0", "10.0.0.1");
		t1 = fuzz::ipv4_up("t1", "10.1.0.1");
		init_net.ipv4.devconf_all->data[IPV4_DEVCONF_FORWARDING - 1] = 1;
		rtnl_lock();
		__in_dev_get_rtnl(t0)->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
		__in_dev_get_rtnl(t1)->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
		rtnl_unlock();
		FUZZ_CHECK(inet_add_protocol(&test_proto, 253) == 0);
		// A small directory, so that the threshold is reached.
		init_net.ipv4.fqdir->low_thresh = 32 * 1024;
		init_net.ipv4.fqdir->high_thresh = 64 * 1024;
		// A first round of what the path makes once (routes cached in next hops, peers).
		static const u8 warm[] = {0x45, 0, 0, 28, 0, 0, 0x20, 0, 64, 253, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
					  1, 2, 3, 4, 5, 6, 7, 8};
		for (u8 ctl : {0x0c, 0x0d, 0x0e, 0x2c, 0x2d})
			for (int round = 0; round < 2; round++) {
				struct net_device *dev;
				struct sk_buff *skb = build(ctl, warm, sizeof(warm), &dev);
				local_bh_disable();
				rcu_read_lock();
				ip_rcv(skb, dev, nullptr, dev);
				rcu_read_unlock();
				local_bh_enable();
			}
		expire_queues();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 8192)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
