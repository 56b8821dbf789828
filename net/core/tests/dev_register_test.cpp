// A device's life: allocation defaults, the refusals of registration and what they undo,
// batch unregistration, and the end of unregistration that waits for the last reference.
#include <atomic>
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/rcupdate.h>

namespace {

using namespace dev_test;
using strings = std::vector<std::string>;

TEST(DevRegister, AllocationDefaults)
{
	net_test::run_in_task([] {
		// A setup function that leaves the queue length at 0 gets 1000 and IFF_NO_QUEUE; any other
		// length is kept and the flag stays clear.
		const struct {
			unsigned int tx_queue_len;
			unsigned int want_len;
			bool no_queue;
		} cases[] = {
			{0, 1000, true},
			{1, 1, false},
			{500, 500, false},
		};
		for (const auto &c : cases) {
			script s;
			// The setup argument is a plain function pointer, and a lambda converts to one only if
			// it captures nothing. A static can be read without capture, so the row's length
			// travels through it.
			static unsigned int len;
			len = c.tx_queue_len;
			struct net_device *dev = new_device("t0", &s, [](struct net_device *d) {
				test_setup(d);
				d->tx_queue_len = len;
			});
			ASSERT_NE(dev, nullptr);
			EXPECT_EQ(dev->tx_queue_len, c.want_len) << c.tx_queue_len;
			EXPECT_EQ(!!(dev->priv_flags & IFF_NO_QUEUE), c.no_queue) << c.tx_queue_len;
			// Comparing the named flags with literal shifts checks two things at once: that both
			// are set by default and that they sit at bits 5 and 17.
			EXPECT_EQ(dev->priv_flags & (IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM),
				  (1U << 5) | (1U << 17));
			EXPECT_EQ(dev->gso_max_size, 65536u);
			EXPECT_EQ(dev->gso_max_segs, 65535u);
			EXPECT_EQ(dev->upper_level, 1);
			EXPECT_EQ(dev->lower_level, 1);
			EXPECT_EQ(dev_net(dev), &init_net);
			// The device and its private area must both start on a 32-byte boundary, that is, with
			// the low five address bits clear.
			EXPECT_EQ((uintptr_t)dev % 32, 0u);
			EXPECT_EQ((uintptr_t)netdev_priv(dev) % 32, 0u);
			// The primary address is the first entry of the device addresses, all zero.
			ASSERT_NE(dev->dev_addr, nullptr);
			EXPECT_EQ(dev->dev_addrs.count, 1);
			for (int i = 0; i < 32; i++)
				EXPECT_EQ(dev->dev_addr[i], 0);
			EXPECT_EQ(dev->num_tx_queues, 1u);
			EXPECT_EQ(dev->_tx[0].dev, dev);
			// The owner is a CPU number, so "nobody" has to be -1; 0 would name the first CPU as
			// the holder.
			EXPECT_EQ(dev->_tx[0].xmit_lock_owner, -1);
			EXPECT_EQ(dev->_rx[0].xdp_rxq.reg_state, (u32)RXQ_STATE_REGISTERED);
			// Never registered: freed at once.
			free_netdev(dev);
		}
	});
}

TEST(DevRegister, ZeroQueuesAreRefused)
{
	net_test::run_in_task([] {
		std::string out = vfs_test::captured([] {
			// Each call has just one of its two queue counts at zero, so each message can be tied
			// to its own check. Both return null and leave nothing to free.
			EXPECT_EQ(alloc_netdev_mqs(0, "t0", NET_NAME_USER, test_setup, 0, 1), nullptr);
			EXPECT_EQ(alloc_netdev_mqs(0, "t0", NET_NAME_USER, test_setup, 1, 0), nullptr);
		});
		EXPECT_NE(out.find("alloc_netdev: Unable to allocate device with zero queues\n"), std::string::npos);
		EXPECT_NE(out.find("alloc_netdev: Unable to allocate device with zero RX queues\n"), std::string::npos);
	});
}

TEST(DevRegister, RefusalsUndoTheDriversSetUp)
{
	net_test::run_in_task([] {
		script s0;
		struct net_device *t0 = registered("t0", &s0);
		EXPECT_GT(t0->ifindex, 0);
		take_driver_calls();

		// An index that is taken: the driver's init is undone.
		script s1;
		struct net_device *t1 = new_device("t1", &s1);
		// An index set before registration is a request for exactly that number, and t0 already
		// has it. The check comes after the driver's init, hence the uninit call expected below.
		t1->ifindex = t0->ifindex;
		t1->priv_destructor = test_driver::destructor;
		rtnl_lock();
		EXPECT_EQ(register_netdevice(t1), -EBUSY);
		rtnl_unlock();
		EXPECT_EQ(take_driver_calls(), (strings{"init t1", "uninit t1"}));
		// The private destructor runs on this failure path too, inside register_netdevice, so the
		// caller must not release the same things again.
		EXPECT_TRUE(s1.destructor_ran);
		// Still in its first state, the device can be freed directly and needs no unregistering.
		EXPECT_EQ(t1->reg_state, NETREG_UNINITIALIZED);
		free_netdev(t1);

		// A driver init's positive answer is an I/O error, with nothing to undo.
		script s2;
		s2.init_err = 1;
		struct net_device *t2 = new_device("t2", &s2);
		rtnl_lock();
		// Passing the 1 through would look like neither success nor an error code, so it becomes
		// -EIO. Since init itself failed, uninit must not run.
		EXPECT_EQ(register_netdevice(t2), -EIO);
		rtnl_unlock();
		EXPECT_EQ(take_driver_calls(), (strings{"init t2"}));
		free_netdev(t2);

		// A VLAN filter without the two VLAN operations.
		script s3;
		struct net_device *t3 = new_device("t3", &s3);
		t3->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
		std::string out = vfs_test::captured([&] {
			rtnl_lock();
			EXPECT_EQ(register_netdevice(t3), -EINVAL);
			rtnl_unlock();
		});
		// The state in brackets is "uninitialized" because the check is made before the device
		// counts as registered.
		EXPECT_NE(out.find("netdevice: t3 (uninitialized): Buggy VLAN acceleration in driver!\n"), std::string::npos)
			<< out;
		EXPECT_EQ(take_driver_calls(), (strings{"init t3", "uninit t3"}));
		free_netdev(t3);

		// A subscriber refusing the registration: torn down again, free to free.
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		log.take();
		log.refuse_event = NETDEV_REGISTER;
		log.refuse_dev = "t4";
		log.refuse_err = -ENOSPC;
		script s4;
		struct net_device *t4 = new_device("t4", &s4);
		rtnl_lock();
		EXPECT_EQ(register_netdevice(t4), -ENOSPC);
		EXPECT_EQ(__dev_get_by_name(&init_net, "t4"), nullptr);
		rtnl_unlock();
		// Unlike a refused replay, where the refused device gets no UNREGISTER, the subscriber
		// that refused here is sent one for t4.
		EXPECT_EQ(log.take(), (strings{"NETDEV_POST_INIT t4", "NETDEV_REGISTER t4", "NETDEV_UNREGISTER t4"}));
		// Registration had gone far enough to be torn down like a real one, so the state ends at
		// UNREGISTERED, not at UNINITIALIZED as for t1. With the references at 0 the device may be
		// freed.
		EXPECT_EQ(t4->reg_state, NETREG_UNREGISTERED);
		EXPECT_EQ(netdev_refcnt_read(t4), 0);
		free_netdev(t4);
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);

		gone({t0});
	});
}

TEST(DevRegister, RegistrationSetsFeaturesAndIndexes)
{
	net_test::run_in_task([] {
		script s0, s1;
		struct net_device *a = new_device("t%d", &s0);
		// TSO is offered in hw_features but left out of features. Registration derives from this
		// set: TSO brings in TSO_MANGLEID, for example, while GSO and GRO are switched on without
		// the driver naming them.
		a->hw_features = NETIF_F_SG | NETIF_F_TSO | NETIF_F_IP_CSUM;
		a->features = NETIF_F_SG | NETIF_F_IP_CSUM;
		rtnl_lock();
		ASSERT_EQ(register_netdevice(a), 0);
		rtnl_unlock();
		EXPECT_STREQ(a->name, "t0");
		EXPECT_EQ(a->reg_state, NETREG_REGISTERED);
		EXPECT_TRUE(netif_device_present(a));
		// Registration's own reference, one for each queue's sysfs object, and the IPv4
		// state's.
		EXPECT_EQ(netdev_refcnt_read(a), 4);
		EXPECT_TRUE(a->hw_features & NETIF_F_TSO_MANGLEID);
		EXPECT_TRUE(a->hw_features & NETIF_F_NOCACHE_COPY);
		EXPECT_TRUE(a->hw_features & NETIF_F_GRO_FRAGLIST);
		EXPECT_TRUE(a->features & NETIF_F_GSO);
		EXPECT_TRUE(a->features & NETIF_F_GRO);
		EXPECT_EQ(a->vlan_features, NETIF_F_HIGHDMA);
		EXPECT_EQ(a->hw_enc_features, NETIF_F_SG | NETIF_F_GSO_PARTIAL);
		EXPECT_EQ(a->mpls_features, NETIF_F_SG);
		// The next one takes the next index.
		struct net_device *b = registered("t%d", &s1);
		EXPECT_STREQ(b->name, "t1");
		EXPECT_EQ(b->ifindex, a->ifindex + 1);
		// These lookups take no reference, so what they return may be used only inside the
		// read-side section.
		rcu_read_lock();
		EXPECT_EQ(dev_get_by_index_rcu(&init_net, b->ifindex), b);
		EXPECT_EQ(dev_get_by_name_rcu(&init_net, "t0"), a);
		rcu_read_unlock();
		gone({a, b});
	});
}

// Unregistering in one batch closes all devices in one pass and announces them together.
TEST(DevRegister, ABatchIsClosedAndAnnouncedTogether)
{
	net_test::run_in_task([] {
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		auto batch = [](size_t n) {
			// Sized once, before any address is taken: each device keeps a pointer to its script,
			// and a vector that grew would move them.
			std::vector<script> scripts(n);
			std::vector<struct net_device *> devs;
			for (size_t i = 0; i < n; i++)
				devs.push_back(registered(("t" + std::to_string(i)).c_str(), &scripts[i]));
			rtnl_lock();
			for (auto *d : devs)
				EXPECT_EQ(dev_open(d, nullptr), 0);
			rtnl_unlock();
			LIST_HEAD(kill);
			rtnl_lock();
			for (auto *d : devs)
				unregister_netdevice_queue(d, &kill);
			// Queueing only collected the devices; closing, announcing and the drivers' uninit
			// happen in this call.
			unregister_netdevice_many(&kill);
			EXPECT_TRUE(list_empty(&kill));
			// The last stage of unregistration runs when the lock is released, so the devices can
			// be freed only after this line.
			rtnl_unlock();
			for (auto *d : devs)
				free_netdev(d);
		};
		batch(4);
		strings events = log.take();
		// Four devices with three events each make the last 12 entries; what stands before them
		// comes from the replay, registering and opening.
		strings teardown(events.end() - 12, events.end());
		EXPECT_EQ(teardown, (strings{"NETDEV_GOING_DOWN t0", "NETDEV_GOING_DOWN t1", "NETDEV_GOING_DOWN t2",
					     "NETDEV_GOING_DOWN t3", "NETDEV_DOWN t0", "NETDEV_DOWN t1", "NETDEV_DOWN t2",
					     "NETDEV_DOWN t3", "NETDEV_UNREGISTER t0", "NETDEV_UNREGISTER t1",
					     "NETDEV_UNREGISTER t2", "NETDEV_UNREGISTER t3"}));
		strings calls = take_driver_calls();
		// Two calls for each of four devices, stop and then uninit, are the last 8.
		strings stops(calls.end() - 8, calls.end());
		EXPECT_EQ(stops, (strings{"stop t0", "stop t1", "stop t2", "stop t3", "uninit t0", "uninit t1", "uninit t2",
					  "uninit t3"}));
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
	});
}

// A subscriber that notes when each NETDEV_UNREGISTER of one device came, in ticks.
struct unregister_times {
	struct notifier_block nb = {};
	// Guards the list of times, because call() runs in the waiting task while the main thread
	// reads through count().
	std::mutex lock;
	std::vector<unsigned long> at;
	std::string name;
	static int call(struct notifier_block *nb, unsigned long event, void *ptr)
	{
		// The chain hands back only the address of nb, so subtracting the member's offset recovers
		// the object around it.
		auto *self = (unregister_times *)((char *)nb - offsetof(unregister_times, nb));
		auto *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
		if (event == NETDEV_UNREGISTER && self->name == dev->name) {
			std::lock_guard<std::mutex> g(self->lock);
			self->at.push_back(jiffies);
		}
		return NOTIFY_DONE;
	}
	size_t count()
	{
		std::lock_guard<std::mutex> g(lock);
		return at.size();
	}
};

// The main thread plays the clock while a task waits for the last reference of t0.
TEST(DevRegister, TheEndOfUnregistrationWaitsForTheLastReference)
{
	net_test::machine_up();
	unregister_times times;
	times.nb.notifier_call = unregister_times::call;
	times.name = "t9";
	script s;
	struct net_device *dev = nullptr;
	net_test::run_in_task([&] {
		ASSERT_EQ(register_netdevice_notifier(&times.nb), 0);
		dev = registered("t9", &s);
		dev->priv_destructor = test_driver::destructor;
		// This extra reference is what keeps the wait going until the main thread drops it.
		dev_hold(dev);
	});
	ASSERT_NE(dev, nullptr);
	std::atomic<bool> unregistered{false};
	unsigned long start = 0;
	testing::internal::CaptureStderr();
	sim_task t;
	t.start(1, [&] {
		rtnl_lock();
		unregister_netdevice(dev);
		// Has to be set before the atomic flag: start is a plain variable, and the main thread
		// reads it only after seeing the flag true.
		start = jiffies;
		unregistered = true;
		rtnl_unlock();
	});
	ASSERT_TRUE(wait_until([&] { return unregistered.load(); }));
	ASSERT_TRUE(wait_until([&] { return times.count() == 1; }));
	// Just short of ten seconds: no word yet.
	while (jiffies - start < 2490)
		jiffy_passes();
	// At 250 ticks a second, 2490 ticks are 9.96 seconds. Taking the output here also ends the
	// first capture, so a second one can start below.
	std::string early = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(early.find("waiting for t9"), std::string::npos) << early;
	EXPECT_FALSE(t.done());
	testing::internal::CaptureStderr();
	// 2700 ticks are 10.8 seconds, past the first warning at ten seconds but far from a second
	// one, so the message must appear exactly once.
	while (jiffies - start < 2700)
		jiffy_passes();
	settle();
	EXPECT_FALSE(t.done());
	EXPECT_FALSE(s.destructor_ran);
	// The reference goes: the wait ends at its next look.
	dev_put(dev);
	// The clock has to keep moving, since the waiting task sleeps between its looks at the count.
	ASSERT_TRUE(t.finish_ticking());
	std::string late = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(vfs_test::count_of(late, "unregister_netdevice: waiting for t9 to become free. Usage count = 1\n"), 1u)
		<< late;
	EXPECT_TRUE(s.destructor_ran);
	EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
	{
		std::lock_guard<std::mutex> g(times.lock);
		// The first from the teardown, then one a second.
		ASSERT_GE(times.at.size(), 10u);
		// One event from the teardown and about ten repeats in 10.8 seconds give roughly 11, with
		// one to spare either way.
		ASSERT_LE(times.at.size(), 12u);
		// Starts at 2 because the gap between the teardown's event and the first repeat is not one
		// of the regular intervals.
		for (size_t i = 2; i < times.at.size(); i++) {
			EXPECT_GT(times.at[i] - times.at[i - 1], 250u) << i;
			// The waiter notices that a second has passed only when it next wakes, so a gap may
			// exceed 250 ticks by up to 70.
			EXPECT_LE(times.at[i] - times.at[i - 1], 320u) << i;
		}
	}
	net_test::run_in_task([&] {
		free_netdev(dev);
		ASSERT_EQ(unregister_netdevice_notifier(&times.nb), 0);
	});
}

TEST(DevRegister, DummyDevices)
{
	struct net_device dev;
	// Filled with a nonzero pattern first, so that the zero index and the empty list checked below
	// must come from the initialisation.
	memset(&dev, 0x5a, sizeof(dev));
	EXPECT_EQ(init_dummy_netdev(&dev), 0);
	EXPECT_EQ(dev.reg_state, NETREG_DUMMY);
	EXPECT_TRUE(netif_device_present(&dev));
	// Running without any dev_open: the initialisation sets the state itself.
	EXPECT_TRUE(netif_running(&dev));
	EXPECT_TRUE(list_empty(&dev.napi_list));
	EXPECT_EQ(dev.ifindex, 0);
	EXPECT_STREQ(netdev_reg_state(&dev), " (dummy)");
}

} // namespace

namespace {

using namespace dev_test;

TEST(DevRegister, StatisticsAddTheCoresOwnDrops)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = new_device("t0", &s);
		// Each of the 23 counters of the old record holds its own number.
		unsigned long *c = (unsigned long *)&dev->stats;
		// Counter i holds 100 + i, so a value copied to the wrong field shows: tx_dropped, at
		// position 7, starts from 107, and the last, tx_compressed, at position 22, is 122.
		for (int i = 0; i < 23; i++)
			c[i] = 100 + (unsigned long)i;
		atomic_long_add(5, &dev->rx_dropped);
		atomic_long_add(7, &dev->tx_dropped);
		atomic_long_add(9, &dev->rx_nohandler);
		struct rtnl_link_stats64 st;
		// Filling with ones exposes any field left unwritten. rx_nohandler has no place in the old
		// record and must come out as exactly 9.
		memset(&st, 0xff, sizeof(st));
		ASSERT_EQ(dev_get_stats(dev, &st), &st);
		EXPECT_EQ(st.rx_packets, 100u);
		EXPECT_EQ(st.tx_packets, 101u);
		// The core's drops are added to the driver's and do not replace them: 106 + 5 = 111 here,
		// 107 + 7 = 114 for transmit.
		EXPECT_EQ(st.rx_dropped, 106u + 5);
		EXPECT_EQ(st.tx_dropped, 107u + 7);
		EXPECT_EQ(st.tx_compressed, 122u);
		EXPECT_EQ(st.rx_nohandler, 9u);
		struct netdev_queue *q = dev_ingress_queue_create(dev);
		ASSERT_NE(q, nullptr);
		EXPECT_EQ(q->dev, dev);
		EXPECT_EQ(q->xmit_lock_owner, -1);
		// A second call returns the queue already made, so callers need not check whether one
		// exists.
		EXPECT_EQ(dev_ingress_queue_create(dev), q);
		free_netdev(dev);
	});
}

} // namespace
