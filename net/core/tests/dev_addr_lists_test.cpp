// Hardware address lists: counted users, exclusive adds, the primary address, sync into a
// lower device and into a counting hardware filter; and link watch with the messages about
// devices.
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>
#include <ombri/jiffies.h>

namespace {

using namespace dev_test;
using strings = std::vector<std::string>;

// The two differ in the last byte alone, which is also the number the hardware callbacks further
// down write into their log.
const unsigned char A1[6] = {0x02, 0, 0, 0, 0, 1};
const unsigned char A2[6] = {0x02, 0, 0, 0, 0, 2};

// Returns the list's own entry, so the pointer must not be kept across a delete of that address.
// Null means the address is absent.
struct netdev_hw_addr *find(struct netdev_hw_addr_list *list, const unsigned char *addr)
{
	struct netdev_hw_addr *ha;
	netdev_hw_addr_list_for_each(ha, list)
		if (!memcmp(ha->addr, addr, 6))
			return ha;
	return nullptr;
}

TEST(DevAddrLists, CountedUsers)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		EXPECT_EQ(dev_uc_add(dev, A1), 0);
		EXPECT_EQ(dev_uc_add(dev, A1), 0);
		EXPECT_EQ(dev_uc_del(dev, A1), 0);
		ASSERT_NE(find(&dev->uc, A1), nullptr);
		// Two adds and one delete leave one user. The count checked next is of addresses, not of
		// users.
		EXPECT_EQ(find(&dev->uc, A1)->refcount, 1);
		EXPECT_EQ(netdev_uc_count(dev), 1);
		EXPECT_EQ(dev_uc_add_excl(dev, A1), -EEXIST);
		EXPECT_EQ(dev_uc_add_excl(dev, A2), 0);
		EXPECT_EQ(dev_uc_del(dev, A1), 0);
		EXPECT_EQ(dev_uc_del(dev, A1), -ENOENT);
		EXPECT_EQ(find(&dev->uc, A1), nullptr);
		EXPECT_EQ(dev_uc_del(dev, A2), 0);
		EXPECT_EQ(netdev_uc_count(dev), 0);
		// A global user counts once, and only it may drop its share.
		EXPECT_EQ(dev_mc_add(dev, A1), 0);
		// The address is on the list, but no global user has taken it, so there is no global share
		// to drop.
		EXPECT_EQ(dev_mc_del_global(dev, A1), -ENOENT);
		EXPECT_EQ(dev_mc_add_global(dev, A1), 0);
		EXPECT_EQ(dev_mc_add_global(dev, A1), 0);
		// One plain user and one global user make 2; the second global add changes nothing.
		EXPECT_EQ(find(&dev->mc, A1)->refcount, 2);
		EXPECT_EQ(dev_mc_del_global(dev, A1), 0);
		EXPECT_EQ(dev_mc_del(dev, A1), 0);
		EXPECT_EQ(netdev_mc_count(dev), 0);
		gone({dev});
	});
}

TEST(DevAddrLists, ThePrimaryAddressStays)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		rtnl_lock();
		memcpy(dev->dev_addr, A1, 6);
		// Registering a notifier replays events for devices that already exist. Those are dropped
		// here, so the log holds just what the calls below cause.
		log.take();
		// The device's own use is the last one on this address, and it cannot be deleted.
		EXPECT_EQ(dev_addr_del(dev, A1, NETDEV_HW_ADDR_T_LAN), -ENOENT);
		// Adds a second user to the same entry, which the next call takes away again, so the list
		// still has one address.
		EXPECT_EQ(dev_addr_add(dev, A1, NETDEV_HW_ADDR_T_LAN), 0);
		EXPECT_EQ(dev_addr_del(dev, A1, NETDEV_HW_ADDR_T_LAN), 0);
		EXPECT_EQ(dev->dev_addrs.count, 1);
		EXPECT_EQ(memcmp(dev->dev_addr, A1, 6), 0);
		// The add accounts for the first two events and the successful delete for the third. The
		// refused delete announces nothing.
		EXPECT_EQ(log.take(), (strings{"NETDEV_PRE_CHANGEADDR t0", "NETDEV_CHANGEADDR t0", "NETDEV_CHANGEADDR t0"}));
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({dev});
	});
}

TEST(DevAddrLists, SyncIntoALowerDevice)
{
	net_test::run_in_task([] {
		script su, sl, sw;
		struct net_device *up = registered("u0", &su), *low = registered("l0", &sl), *wide = registered("w0", &sw);
		// A device whose address length differs from the upper one's 6 bytes must refuse the sync
		// and receive nothing.
		wide->addr_len = 8;
		EXPECT_EQ(dev_uc_add(up, A1), 0);
		// The caller holds the lock of the source list during a sync; the call locks the
		// destination itself.
		netif_addr_lock_bh(up);
		EXPECT_EQ(dev_uc_sync(low, up), 0);
		EXPECT_EQ(dev_uc_sync(wide, up), -EINVAL);
		netif_addr_unlock_bh(up);
		EXPECT_EQ(netdev_uc_count(wide), 0);
		ASSERT_NE(find(&low->uc, A1), nullptr);
		EXPECT_EQ(find(&up->uc, A1)->sync_cnt, 1);
		// One reference is the user's and one belongs to the copy in the lower device.
		EXPECT_EQ(find(&up->uc, A1)->refcount, 2);
		// The user deletes it above: the next sync takes it away below.
		EXPECT_EQ(dev_uc_del(up, A1), 0);
		// The delete took only the user's share. The sync's share keeps the entry alive above, and
		// the address below, until the next sync sees that no user is left.
		ASSERT_NE(find(&low->uc, A1), nullptr);
		netif_addr_lock_bh(up);
		EXPECT_EQ(dev_uc_sync(low, up), 0);
		netif_addr_unlock_bh(up);
		EXPECT_EQ(find(&low->uc, A1), nullptr);
		EXPECT_EQ(find(&up->uc, A1), nullptr);
		gone({up, low, wide});
	});
}

// A hardware filter that counts its users per address.
std::vector<std::string> hw_calls;
// Logs the last address byte and the count. Returning 0 tells the sync that the filter took the
// address.
int hw_sync(struct net_device *, const unsigned char *addr, int count)
{
	hw_calls.push_back("sync " + std::to_string(addr[5]) + " " + std::to_string(count));
	return 0;
}
int hw_unsync(struct net_device *, const unsigned char *addr, int count)
{
	hw_calls.push_back("unsync " + std::to_string(addr[5]) + " " + std::to_string(count));
	return 0;
}

TEST(DevAddrLists, CountedHardwareSync)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(dev_mc_add(dev, A1), 0);
		hw_calls.clear();
		EXPECT_EQ(__hw_addr_ref_sync_dev(&dev->mc, dev, hw_sync, hw_unsync), 0);
		EXPECT_EQ(hw_calls, (strings{"sync 1 3"}));
		// The three users plus as many references held for the hardware make 6.
		EXPECT_EQ(find(&dev->mc, A1)->refcount, 6);
		hw_calls.clear();
		EXPECT_EQ(__hw_addr_ref_sync_dev(&dev->mc, dev, hw_sync, hw_unsync), 0);
		EXPECT_TRUE(hw_calls.empty()) << "steady";
		EXPECT_EQ(dev_mc_del(dev, A1), 0);
		EXPECT_EQ(__hw_addr_ref_sync_dev(&dev->mc, dev, hw_sync, hw_unsync), 0);
		// One delete leaves 5 references, 3 of them the hardware's, so 2 users remain. The
		// callback is given that new count, and the total settles at twice 2.
		EXPECT_EQ(hw_calls, (strings{"unsync 1 2"}));
		EXPECT_EQ(find(&dev->mc, A1)->refcount, 4);
		hw_calls.clear();
		__hw_addr_ref_unsync_dev(&dev->mc, dev, hw_unsync);
		// Here the 2 is the hardware's whole share, which is given up and leaves the users' 2
		// references.
		EXPECT_EQ(hw_calls, (strings{"unsync 1 2"}));
		EXPECT_EQ(find(&dev->mc, A1)->refcount, 2);
		gone({dev});
	});
}

TEST(DevMessages, NamesAndStates)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = new_device("eth%d", &s);
		// The name is still the template "eth%d", which counts as no name, so the message shows
		// the placeholder.
		std::string out = vfs_test::captured([&] { netdev_info(dev, "hello %d\n", 7); });
		EXPECT_NE(out.find("(unnamed net_device) (uninitialized): hello 7\n"), std::string::npos) << out;
		const struct {
			enum netdev_reg_state state;
			const char *suffix;
		} cases[] = {
			{NETREG_UNINITIALIZED, " (uninitialized)"}, {NETREG_REGISTERED, ""},
			{NETREG_UNREGISTERING, " (unregistering)"}, {NETREG_UNREGISTERED, " (unregistered)"},
			{NETREG_RELEASED, " (released)"},	     {NETREG_DUMMY, " (dummy)"},
		};
		for (const auto &c : cases) {
			dev->reg_state = c.state;
			EXPECT_STREQ(netdev_reg_state(dev), c.suffix);
		}
		// Must be restored before free_netdev(), which frees a device directly only in its
		// never-registered state.
		dev->reg_state = NETREG_UNINITIALIZED;
		dev->name[0] = 0;
		EXPECT_STREQ(netdev_name(dev), "(unnamed net_device)");
		free_netdev(dev);
		struct net_device *t0 = registered("t0", &s);
		out = vfs_test::captured([&] { netdev_info(t0, "up\n"); });
		EXPECT_NE(out.find("t0: up\n"), std::string::npos) << out;
		gone({t0});
	});
}

// Link watch runs on the system queue from its timer; the main thread plays the clock.
TEST(LinkWatch, RateLimitAndUrgentDevices)
{
	net_test::machine_up();
	script s0, s1;
	struct net_device *plain = nullptr, *slave = nullptr;
	event_log log;
	net_test::run_in_task([&] {
		plain = registered("t0", &s0);
		slave = registered("t1", &s1);
		// Together with IFF_BONDING this makes the device a bonding slave, whose carrier changes
		// skip the rate limit.
		slave->flags |= IFF_SLAVE;
		slave->priv_flags |= IFF_BONDING;
		rtnl_lock();
		ASSERT_EQ(dev_open(plain, nullptr), 0);
		ASSERT_EQ(dev_open(slave, nullptr), 0);
		rtnl_unlock();
		// A first ordinary run, so that the next one waits a second.
		netif_carrier_off(plain);
		netif_carrier_on(plain);
	});
	auto idle = [&] {
		return !test_bit(__LINK_STATE_LINKWATCH_PENDING, &plain->state) &&
		       !test_bit(__LINK_STATE_LINKWATCH_PENDING, &slave->state);
	};
	// The work depends on the timer, so time is moved one jiffy at a time until neither device is
	// pending, with 300 as the bound.
	for (int i = 0; i < 300 && !idle(); i++)
		jiffy_passes();
	ASSERT_TRUE(idle());
	net_test::run_in_task([&] { ASSERT_EQ(register_netdevice_notifier(&log.nb), 0); });
	net_test::run_in_task([&] { log.take(); });
	unsigned long start = jiffies;
	// Registration's reference, one for each queue's sysfs object and the IPv4 state's.
	const int held = 2 + (int)(plain->real_num_rx_queues + plain->real_num_tx_queues);
	net_test::run_in_task([&] {
		// Two changes within the second: one entry, one reference.
		netif_carrier_off(plain);
		netif_carrier_on(plain);
		// The pending bit lets a device onto the event list once. The second change finds it set
		// and takes no further reference.
		EXPECT_EQ(netdev_refcnt_read(plain), held + 1);
		// The state is not recomputed by the carrier calls themselves but when the event is
		// handled, so it still shows the old value.
		EXPECT_EQ(plain->operstate, IF_OPER_UP);
		// The bonding slave's change is handled at once.
		netif_carrier_off(slave);
	});
	ASSERT_TRUE(wait_until([&] { return !test_bit(__LINK_STATE_LINKWATCH_PENDING, &slave->state); }));
	EXPECT_EQ(slave->operstate, IF_OPER_DOWN);
	EXPECT_TRUE(test_bit(__LINK_STATE_LINKWATCH_PENDING, &plain->state));
	// The bound counts from before the changes, so a device that is never handled ends the loop
	// and fails the check below.
	while (test_bit(__LINK_STATE_LINKWATCH_PENDING, &plain->state) && jiffies - start < 400)
		jiffy_passes();
	EXPECT_FALSE(test_bit(__LINK_STATE_LINKWATCH_PENDING, &plain->state));
	net_test::run_in_task([&] {
		EXPECT_EQ(netdev_refcnt_read(plain), held);
		// Announced once each.
		EXPECT_EQ(log.take(), (strings{"NETDEV_CHANGE t1", "NETDEV_CHANGE t0"}));
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({plain, slave});
	});
}

TEST(LinkWatch, OperationalState)
{
	net_test::machine_up();
	const struct {
		bool dormant_mode, carrier, dormant, stacked;
		unsigned char want;
	} cases[] = {
		{false, true, false, false, IF_OPER_UP},
		{true, true, false, false, IF_OPER_DORMANT},
		{false, true, true, false, IF_OPER_DORMANT},
		{false, false, false, false, IF_OPER_DOWN},
		{false, false, false, true, IF_OPER_LOWERLAYERDOWN},
	};
	for (const auto &c : cases) {
		script s;
		struct net_device *dev = nullptr;
		net_test::run_in_task([&] {
			dev = registered("t0", &s);
			// An iflink other than the device's own ifindex marks it as stacked on another device,
			// so a missing carrier is reported as the lower layer being down.
			if (c.stacked)
				s.iflink = dev->ifindex + 100;
			dev->link_mode = c.dormant_mode ? IF_LINK_MODE_DORMANT : IF_LINK_MODE_DEFAULT;
			rtnl_lock();
			ASSERT_EQ(dev_open(dev, nullptr), 0);
			rtnl_unlock();
			// Dropping the carrier first makes the following carrier-on a real change.
			netif_carrier_off(dev);
			if (c.carrier)
				netif_carrier_on(dev);
			if (c.dormant)
				netif_dormant_on(dev);
		});
		// Allows for the one-second rate limit, which an earlier case's event may have started.
		for (int i = 0; i < 600 && test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state); i++)
			jiffy_passes();
		// The pending bit clears before the state is worked out, under the
		// lock the event holds: taking it waits for the event to finish.
		net_test::run_in_task([] {
			rtnl_lock();
			rtnl_unlock();
		});
		EXPECT_EQ(dev->operstate, c.want) << c.dormant_mode << c.carrier << c.dormant << c.stacked;
		net_test::run_in_task([&] {
			netif_dormant_off(dev);
			gone({dev});
		});
	}
}

} // namespace
