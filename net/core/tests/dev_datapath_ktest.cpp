// The data path on four real CPUs: frames of the local experimental Ethertype sent on "lo"
// from every CPU by per-CPU senders, each received exactly once by a counting packet type;
// and a CPU taken offline while its backlog holds frames, whose frames a surviving CPU
// takes over, none lost and none twice; NAPI scheduled from a timer, as an interrupt
// would, delivering every frame through GRO; and a receive queue's CPU map sending what
// arrives on CPU 0 to CPUs 1-3.
#include <ombri/atomic.h>
#include <ombri/bottom_half.h>
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/etherdevice.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/softirq.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/vmalloc.h>


namespace {

constexpr unsigned int kCpus = 4;
constexpr u16 kTestType = 0x88B5;

// The test packet type: counts frames per CPU and marks each frame's (sender, number)
// once in a table, counting any second arrival.
struct counting_type {
	struct packet_type pt;
	atomic_t per_cpu[kCpus];
	atomic_t twice;
	atomic_t total;
	u8 *seen; // kCpus x per_sender entries
	unsigned int per_sender;
};
counting_type counter;

int count_frame(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	atomic_inc(&counter.per_cpu[raw_smp_processor_id() % kCpus]);
	atomic_inc(&counter.total);
	u32 sender = 0, number = 0;
	if (skb->len >= 8) {
		memcpy(&sender, skb->data, 4);
		memcpy(&number, skb->data + 4, 4);
		if (sender < kCpus && number < counter.per_sender &&
		    __atomic_exchange_n(&counter.seen[sender * counter.per_sender + number], 1, __ATOMIC_RELAXED))
			atomic_inc(&counter.twice);
	}
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

void counter_start(struct net_device *dev, unsigned int per_sender)
{
	memset(&counter, 0, sizeof(counter));
	counter.per_sender = per_sender;
	counter.seen = (u8 *)vzalloc(kCpus * per_sender);
	counter.pt.type = cpu_to_be16(kTestType);
	counter.pt.dev = dev;
	counter.pt.func = count_frame;
	dev_add_pack(&counter.pt);
}

unsigned int counter_missing()
{
	unsigned int missing = 0;
	for (unsigned int i = 0; i < kCpus * counter.per_sender; i++)
		missing += !counter.seen[i];
	return missing;
}

void counter_stop()
{
	dev_remove_pack(&counter.pt);
	vfree(counter.seen);
}

// A frame of len bytes to the device's own address carrying (sender, number).
struct sk_buff *test_frame(struct net_device *dev, unsigned int len, u32 sender, u32 number)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8 *p = (u8 *)skb_put(skb, len);
	memset(p, 0x5a, len);
	memcpy(p, dev->dev_addr, ETH_ALEN);
	p[12] = kTestType >> 8;
	p[13] = kTestType & 0xff;
	memcpy(p + 14, &sender, 4);
	memcpy(p + 18, &number, 4);
	skb->dev = dev;
	skb_set_network_header(skb, ETH_HLEN);
	return skb;
}

// The per-CPU kernel sender: count frames of len bytes on dev from its CPU.
struct sender {
	struct net_device *dev;
	unsigned int count, len, cpu;
	int failures;
	struct completion done;
	struct task_struct *task;
};
sender senders[kCpus];

int sender_main(void *data)
{
	sender *s = (sender *)data;
	for (unsigned int i = 0; i < s->count; i++) {
		struct sk_buff *skb = test_frame(s->dev, s->len, s->cpu, i);
		if (!skb || dev_queue_xmit(skb) != NETDEV_TX_OK)
			s->failures++;
		// Let the softirq keep up so that the backlog never overflows.
		if (i % 32 == 31)
			cond_resched();
	}
	complete(&s->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void frames_on_lo_from_four_cpus_arrive_once(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	struct net_device *lo = init_net.loopback_dev;
	KTEST_EXPECT(t, lo != nullptr);
	if (!lo)
		return;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(lo, nullptr), 0);
	rtnl_unlock();
	constexpr unsigned int per_sender = 25000;
	counter_start(lo, per_sender);
	struct rtnl_link_stats64 before = {}, after = {};
	dev_get_stats(lo, &before);
	long dropped_before = atomic_long_read(&lo->rx_dropped);
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		sender *s = &senders[cpu];
		*s = {};
		s->dev = lo;
		s->count = per_sender;
		s->len = 64;
		s->cpu = cpu;
		init_completion(&s->done);
		s->task = kthread_create_on_cpu(sender_main, s, cpu, "lo_send/%u");
		KTEST_EXPECT(t, !IS_ERR(s->task));
		if (IS_ERR(s->task))
			return;
		wake_up_process(s->task);
	}
	for (auto &s : senders) {
		wait_for_completion(&s.done);
		kthread_stop(s.task);
		KTEST_EXPECT_EQ(t, s.failures, 0);
	}
	// The last frames may still be in a backlog.
	for (int i = 0; i < 500 && atomic_read(&counter.total) < (int)(kCpus * per_sender); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&counter.total), (int)(kCpus * per_sender));
	KTEST_EXPECT_EQ(t, atomic_read(&counter.twice), 0);
	KTEST_EXPECT_EQ(t, counter_missing(), 0u);
	KTEST_EXPECT_EQ(t, atomic_long_read(&lo->rx_dropped), dropped_before);
	dev_get_stats(lo, &after);
	KTEST_EXPECT_EQ(t, after.tx_packets - before.tx_packets, (u64)kCpus * per_sender);
	KTEST_EXPECT_EQ(t, after.rx_packets - before.rx_packets, after.tx_packets - before.tx_packets);
	// Each sender's frames were received on its own CPU: loopback queues where it sends.
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		KTEST_EXPECT_EQ(t, atomic_read(&counter.per_cpu[cpu]), (int)per_sender);
	counter_stop();
}

// A device whose frames come only from the test: it is up and sends nothing.
netdev_tx_t quiet_xmit(struct sk_buff *skb, struct net_device *)
{
	consume_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops quiet_ops = {.ndo_start_xmit = quiet_xmit};
void quiet_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &quiet_ops;
	dev->priv_flags |= IFF_NO_QUEUE;
}

// A registered, open device of the quiet driver named from pattern, with the address
// 02:00:00:00:12:<last>; NULL (and a failed expectation) when it cannot be made.
struct net_device *quiet_device(struct ktest *t, const char *pattern, u8 last)
{
	struct net_device *dev = alloc_netdev(0, pattern, NET_NAME_USER, quiet_setup);
	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return nullptr;
	KTEST_EXPECT_EQ(t, register_netdev(dev), 0);
	const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x12, last};
	memcpy(dev->dev_addr, mac, ETH_ALEN);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(dev, nullptr), 0);
	rtnl_unlock();
	return dev;
}

struct filler {
	struct net_device *dev;
	unsigned int count;
	struct completion queued;
	int accepted;
	struct task_struct *task;
};

// Queues its frames on this CPU's backlog and leaves them there: the receive softirq it
// raised is taken back before bottom halves come on again.
int filler_main(void *data)
{
	filler *f = (filler *)data;
	struct sk_buff **frames = (struct sk_buff **)kcalloc(f->count, sizeof(*frames), GFP_KERNEL);
	for (unsigned int i = 0; frames && i < f->count; i++) {
		frames[i] = test_frame(f->dev, 64, 2, i);
		if (frames[i])
			frames[i]->protocol = eth_type_trans(frames[i], f->dev);
	}
	local_bh_disable();
	for (unsigned int i = 0; frames && i < f->count; i++)
		if (frames[i] && netif_rx(frames[i]) == NET_RX_SUCCESS)
			f->accepted++;
	local_irq_disable();
	set_softirq_pending(local_softirq_pending() & ~(1U << NET_RX_SOFTIRQ));
	local_irq_enable();
	local_bh_enable();
	kfree(frames);
	complete(&f->queued);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void a_dead_cpus_backlog_moves_to_a_survivor(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	struct net_device *dev = quiet_device(t, "dpt%d", 0x5);
	if (!dev)
		return;
	constexpr unsigned int count = 600;
	counter_start(dev, count);
	filler f = {};
	f.dev = dev;
	f.count = count;
	init_completion(&f.queued);
	f.task = kthread_create_on_cpu(filler_main, &f, 2, "dp_fill/%u");
	KTEST_EXPECT(t, !IS_ERR(f.task));
	if (IS_ERR(f.task))
		return;
	wake_up_process(f.task);
	wait_for_completion(&f.queued);
	KTEST_EXPECT_EQ(t, f.accepted, (int)count);
	struct softnet_data *sd2 = &per_cpu(softnet_data, 2);
	unsigned int held = skb_queue_len(&sd2->input_pkt_queue) + skb_queue_len(&sd2->process_queue);
	KTEST_EXPECT_EQ(t, held, count);
	kthread_stop(f.task);
	KTEST_EXPECT_EQ(t, cpu_down(2), 0);
	for (int i = 0; i < 500 && atomic_read(&counter.total) < (int)count; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&counter.total), (int)count);
	KTEST_EXPECT_EQ(t, atomic_read(&counter.twice), 0);
	KTEST_EXPECT_EQ(t, counter_missing(), (unsigned int)((kCpus - 1) * count));
	KTEST_EXPECT_EQ(t, atomic_read(&counter.per_cpu[2]), 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&sd2->input_pkt_queue) + skb_queue_len(&sd2->process_queue), 0u);
	KTEST_EXPECT_EQ(t, cpu_up(2), 0);
	counter_stop();
	unregister_netdev(dev);
	free_netdev(dev);
}

// NAPI fed as a driver's interrupt would feed it: a high-resolution timer schedules the
// context, whose poll hands prepared frames to GRO through a test offload that holds each
// frame without merging; completion and poll ends must let every one go up.
constexpr unsigned int kGroFrames = 2000;
struct sk_buff *gro_frames[kGroFrames];
unsigned int gro_next;
struct napi_struct gro_napi;
struct hrtimer gro_timer;
atomic_t timer_schedules;

struct sk_buff *hold_all(struct list_head *head, struct sk_buff *skb)
{
	struct sk_buff *p;
	list_for_each_entry(p, head, list)
		NAPI_GRO_CB(p)->same_flow = 0;
	return nullptr;
}
struct packet_offload hold_offload;

int gro_poll(struct napi_struct *napi, int budget)
{
	int work = 0;
	while (work < budget && gro_next < kGroFrames) {
		napi_gro_receive(napi, gro_frames[gro_next]);
		gro_frames[gro_next++] = nullptr;
		work++;
	}
	if (work < budget)
		napi_complete_done(napi, work);
	return work;
}

enum hrtimer_restart gro_timer_fn(struct hrtimer *timer)
{
	atomic_inc(&timer_schedules);
	napi_schedule(&gro_napi);
	if (READ_ONCE(gro_next) >= kGroFrames)
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, ktime_get(), 100 * 1000);
	return HRTIMER_RESTART;
}

void napi_from_a_timer_delivers_every_frame_through_gro(struct ktest *t)
{
	struct net_device *dev = quiet_device(t, "dpg%d", 0x6);
	if (!dev)
		return;
	dev->features |= NETIF_F_GRO;
	counter_start(dev, kGroFrames);
	hold_offload = {};
	hold_offload.type = cpu_to_be16(kTestType);
	hold_offload.callbacks.gro_receive = hold_all;
	dev_add_offload(&hold_offload);
	for (unsigned int i = 0; i < kGroFrames; i++) {
		gro_frames[i] = test_frame(dev, 64, 0, i);
		KTEST_EXPECT(t, gro_frames[i] != nullptr);
		if (!gro_frames[i])
			return;
		gro_frames[i]->protocol = eth_type_trans(gro_frames[i], dev);
		gro_frames[i]->hash = i; // spread over the eight buckets
	}
	gro_next = 0;
	atomic_set(&timer_schedules, 0);
	netif_napi_add(dev, &gro_napi, gro_poll, NAPI_POLL_WEIGHT);
	napi_enable(&gro_napi);
	hrtimer_init(&gro_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	gro_timer.function = gro_timer_fn;
	hrtimer_start(&gro_timer, 100 * 1000, HRTIMER_MODE_REL_HARD);
	for (int i = 0; i < 500 && atomic_read(&counter.total) < (int)kGroFrames; i++)
		msleep(10);
	hrtimer_cancel(&gro_timer);
	KTEST_EXPECT_EQ(t, atomic_read(&counter.total), (int)kGroFrames);
	KTEST_EXPECT_EQ(t, atomic_read(&counter.twice), 0);
	KTEST_EXPECT_EQ(t, counter_missing(), (unsigned int)((kCpus - 1) * kGroFrames));
	KTEST_EXPECT(t, atomic_read(&timer_schedules) > 0);
	napi_disable(&gro_napi);
	netif_napi_del(&gro_napi);
	dev_remove_offload(&hold_offload);
	counter_stop();
	unregister_netdev(dev);
	free_netdev(dev);
}

// Frames arriving on CPU 0 with spread hashes; the receive queue's map names CPUs 1-3.
struct steer_feed {
	struct net_device *dev;
	unsigned int count;
	int accepted;
	struct completion done;
	struct task_struct *task;
};

int steer_feed_main(void *data)
{
	steer_feed *f = (steer_feed *)data;
	for (unsigned int i = 0; i < f->count; i++) {
		struct sk_buff *skb = test_frame(f->dev, 64, 0, i);
		if (!skb)
			continue;
		skb->protocol = eth_type_trans(skb, f->dev);
		// Never 0, which would be no flow at all and stay here.
		skb->hash = (i + 1) * 0x9e3779b9u;
		skb->l4_hash = 1;
		// Runs the softirq that kicks the chosen CPUs before the next frame.
		if (netif_rx_ni(skb) == NET_RX_SUCCESS)
			f->accepted++;
		if (i % 32 == 31)
			cond_resched();
	}
	complete(&f->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void a_cpu_map_moves_frames_from_cpu0_to_cpus_1_to_3(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	struct net_device *dev = quiet_device(t, "dps%d", 0x7);
	if (!dev)
		return;
	KTEST_EXPECT_EQ(t, store_rps_map(&dev->_rx[0], "e\n", 2), 2);
	char shown[16] = {};
	KTEST_EXPECT_EQ(t, show_rps_map(&dev->_rx[0], shown), 2);
	KTEST_EXPECT_EQ(t, strcmp(shown, "e\n"), 0);
	constexpr unsigned int count = 3000;
	counter_start(dev, count);
	unsigned int rps_before[kCpus], processed0 = per_cpu(softnet_data, 0).processed;
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		rps_before[cpu] = per_cpu(softnet_data, cpu).received_rps;
	steer_feed f = {};
	f.dev = dev;
	f.count = count;
	init_completion(&f.done);
	f.task = kthread_create_on_cpu(steer_feed_main, &f, 0, "dp_steer/%u");
	KTEST_EXPECT(t, !IS_ERR(f.task));
	if (IS_ERR(f.task))
		return;
	wake_up_process(f.task);
	wait_for_completion(&f.done);
	kthread_stop(f.task);
	KTEST_EXPECT_EQ(t, f.accepted, (int)count);
	for (int i = 0; i < 500 && atomic_read(&counter.total) < (int)count; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&counter.total), (int)count);
	KTEST_EXPECT_EQ(t, atomic_read(&counter.twice), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&counter.per_cpu[0]), 0);
	KTEST_EXPECT_EQ(t, per_cpu(softnet_data, 0).processed, processed0);
	for (unsigned int cpu = 1; cpu < kCpus; cpu++) {
		KTEST_EXPECT(t, atomic_read(&counter.per_cpu[cpu]) > 0);
		KTEST_EXPECT(t, per_cpu(softnet_data, cpu).received_rps > rps_before[cpu]);
	}
	KTEST_EXPECT_EQ(t, per_cpu(softnet_data, 0).received_rps, rps_before[0]);
	counter_stop();
	unregister_netdev(dev);
	free_netdev(dev);
}

const struct ktest_case netdev_datapath_cases[] = {
	KTEST_CASE(a_cpu_map_moves_frames_from_cpu0_to_cpus_1_to_3),
	KTEST_CASE(frames_on_lo_from_four_cpus_arrive_once),
	KTEST_CASE(a_dead_cpus_backlog_moves_to_a_survivor),
	KTEST_CASE(napi_from_a_timer_delivers_every_frame_through_gro),
	{},
};

} // namespace

KTEST_SUITE(netdev_datapath, netdev_datapath_cases);
