// Reassembly from four CPUs at once: each of 10,000 datagrams is cut into four fragments,
// and CPU k hands fragment k of every datagram to ip_defrag, so each queue is filled by all
// four CPUs in whatever order they meet it. Every datagram completes exactly once, whole,
// and the namespace's queues and their memory ("FRAG" in sockstat) go back to 0.
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/inet_frag.h>
#include <ombri/ip.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/skbuff.h>
#include <ombri/string.h>

namespace {

constexpr unsigned int kCpus = 4, kDatagrams = 10000, kPiece = 64, kBatch = 100;
// Datagram i is four pieces of 64 bytes; byte j of it is (i + j) & 0xff.
u8 byte_of(unsigned int i, unsigned int j) { return (u8)(i + j); }

atomic_t delivered[kDatagrams];
atomic_t bad_payload, refused, batch_arrivals;
struct completion go;

struct feeder {
	unsigned int piece;
	struct task_struct *task;
	struct completion done;
};
feeder feeders[kCpus];

struct sk_buff *piece(unsigned int i, unsigned int k)
{
	struct sk_buff *skb = alloc_skb(128 + kPiece, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put_zero(skb, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = 252;
	iph->tot_len = cpu_to_be16(20 + kPiece);
	// A source per datagram, so that the distance check per source never restarts a queue.
	iph->saddr = cpu_to_be32(0x0a000000 | i << 8 | 2);
	iph->daddr = cpu_to_be32(0x0a000001);
	iph->id = cpu_to_be16((u16)i);
	iph->frag_off = cpu_to_be16((u16)((k * kPiece / 8) | (k + 1 < kCpus ? IP_MF : 0)));
	ip_send_check(iph);
	u8 *p = (u8 *)skb_put(skb, kPiece);
	for (unsigned int j = 0; j < kPiece; j++)
		p[j] = byte_of(i, k * kPiece + j);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = init_net.loopback_dev;
	skb->skb_iif = skb->dev->ifindex;
	return skb;
}

void check_whole(unsigned int i, struct sk_buff *skb)
{
	u8 buf[kCpus * kPiece];
	bool ok = skb->len == ip_hdrlen(skb) + sizeof(buf) &&
		  !skb_copy_bits(skb, (int)ip_hdrlen(skb), buf, (int)sizeof(buf));
	for (unsigned int j = 0; ok && j < sizeof(buf); j++)
		ok = buf[j] == byte_of(i, j);
	if (!ok)
		atomic_inc(&bad_payload);
}

int feeder_main(void *data)
{
	feeder *f = (feeder *)data;
	wait_for_completion(&go);
	for (unsigned int i = 0; i < kDatagrams; i++) {
		// Every CPU finishes a batch before any starts the next, so that the queues in
		// flight stay far below "ipfrag_high_thresh".
		if (i && i % kBatch == 0) {
			atomic_inc(&batch_arrivals);
			while ((unsigned int)atomic_read(&batch_arrivals) < i / kBatch * kCpus)
				cond_resched();
		}
		struct sk_buff *skb = piece(i, f->piece);
		if (!skb) {
			atomic_inc(&refused);
			continue;
		}
		local_bh_disable();
		int err = ip_defrag(&init_net, skb, IP_DEFRAG_LOCAL_DELIVER);
		local_bh_enable();
		if (err == 0) {
			atomic_inc(&delivered[i]);
			check_whole(i, skb);
			kfree_skb(skb);
		} else if (err != -EINPROGRESS) {
			atomic_inc(&refused);
		}
	}
	complete(&f->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void every_datagram_once_from_four_cpus(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	struct fqdir *fqdir = init_net.ipv4.fqdir;
	KTEST_EXPECT(t, fqdir != nullptr);
	if (!fqdir || num_online_cpus() != kCpus)
		return;
	for (auto &d : delivered)
		atomic_set(&d, 0);
	atomic_set(&bad_payload, 0);
	atomic_set(&refused, 0);
	atomic_set(&batch_arrivals, 0);
	init_completion(&go);
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		feeder *f = &feeders[cpu];
		f->piece = cpu;
		init_completion(&f->done);
		f->task = kthread_create_on_cpu(feeder_main, f, cpu, "defrag/%u");
		KTEST_EXPECT(t, !IS_ERR(f->task));
		if (IS_ERR(f->task))
			return;
		wake_up_process(f->task);
	}
	complete_all(&go);
	for (auto &f : feeders) {
		wait_for_completion(&f.done);
		kthread_stop(f.task);
	}
	unsigned int once = 0, twice = 0;
	for (auto &d : delivered) {
		once += atomic_read(&d) == 1;
		twice += atomic_read(&d) > 1;
	}
	KTEST_EXPECT_EQ(t, once, kDatagrams);
	KTEST_EXPECT_EQ(t, twice, 0u);
	KTEST_EXPECT_EQ(t, atomic_read(&bad_payload), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&refused), 0);
	// The queues leave the table at completion and their memory after a grace period.
	unsigned long start = jiffies;
	while ((atomic_read(&fqdir->rhashtable.nelems) || atomic_long_read(&fqdir->mem)) &&
	       time_before(jiffies, start + 10 * HZ)) {
		rcu_barrier();
		msleep(10);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&fqdir->rhashtable.nelems), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&fqdir->mem), 0L);
}

const struct ktest_case ip_defrag_cases[] = {
	KTEST_CASE(every_datagram_once_from_four_cpus),
	{},
};

} // namespace

KTEST_SUITE(ip_defrag, ip_defrag_cases);
