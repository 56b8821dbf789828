// The device control ioctl: one interface request names the device and points at a
// command record whose first word is the command. The dispatcher checks privilege,
// brackets the command with the driver's begin and complete hooks and announces a change
// of the active features once; each handler copies its record and calls one operation.
#include "ethtool_internal.h"

#include <ombri/capability.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/socket.h>

namespace ethtool_cmds {

// A copy in of n bytes of the record, -EFAULT when it faults.
int get(void *dst, const void __user *src, size_t n) { return copy_from_user(dst, src, n) ? -EFAULT : 0; }
// Mirrors get for the way out: 0 when all n bytes arrived, -EFAULT otherwise. Handlers return its
// result directly as the result of the ioctl.
int put(void __user *dst, const void *src, size_t n) { return copy_to_user(dst, src, n) ? -EFAULT : 0; }

// Reports that a driver counts zero entries in a set. The handlers carry on or fail as they see
// fit; this only logs.
void warn_empty_set(const char *what)
{
	// One flag serves every caller, so the first report silences the rest: after a warning about
	// an empty "test" set, an empty "string" set is no longer logged.
	static bool told;
	if (!told) {
		told = true;
		pr_warn("ethtool: a driver reports an empty %s set\n", what);
	}
}

} // namespace ethtool_cmds

using namespace ethtool_cmds;

namespace {

// dev_ethtool refuses a device without ethtool_ops before any handler runs, so handlers check the
// single slots and not the table itself.
const struct ethtool_ops *ops_of(struct net_device *dev) { return dev->ethtool_ops; }

// A name cut to its field, NUL-terminated (the record was zeroed).
void copy_name(char *dst, const char *src, size_t size)
{
	// Stops one byte short of the field, which leaves the zeroed last byte as the terminator: a
	// 32-byte field takes at most 31 characters of the name.
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
}

// Leaves the calling handler with -EOPNOTSUPP when the driver lacks the operation. It expects a
// local variable called ops, and because it hides a return it must stand before anything is
// allocated or locked.
#define NEED(slot) \
	do { \
		if (!ops->slot) \
			return -EOPNOTSUPP; \
	} while (0)

/* ---- link settings, driver information, registers ---- */

int get_settings(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_link_ksettings ks;
	int err = __ethtool_get_link_ksettings(dev, &ks);
	if (err < 0)
		return err;
	struct ethtool_cmd cmd;
	// The settings are read in the newer form and converted to the legacy record. The command word
	// is written after the conversion, so the reply carries ETHTOOL_GSET whatever the conversion
	// left there.
	ethtool_link_ksettings_to_legacy(&cmd, &ks);
	cmd.cmd = ETHTOOL_GSET;
	return put(useraddr, &cmd, sizeof(cmd));
}

// Converts the legacy record to the newer form, the only one handed to the driver here. A record
// the conversion rejects ends in -EINVAL before the driver sees it.
int set_settings(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	struct ethtool_cmd cmd;
	if (get(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	NEED(set_link_ksettings);
	struct ethtool_link_ksettings ks;
	if (!ethtool_link_ksettings_from_legacy(&ks, &cmd))
		return -EINVAL;
	// The legacy record has no mask size to copy, so the kernel's own number of mask words is
	// filled in for the driver.
	ks.base.link_mode_masks_nwords = __ETHTOOL_LINK_MODE_MASK_NU32;
	return ops->set_link_ksettings(dev, &ks);
}

// The driver's own answer comes first, then the names of the parent device and its driver. With
// neither there is nothing to report and the command fails.
int get_drvinfo(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	struct ethtool_drvinfo info;
	// Zeroing the whole record does three jobs: it terminates the names made by copy_name, leaves
	// uncounted lengths at 0 and keeps stray stack bytes from reaching user space.
	memset(&info, 0, sizeof(info));
	info.cmd = ETHTOOL_GDRVINFO;
	if (ops->get_drvinfo) {
		ops->get_drvinfo(dev, &info);
	} else if (dev->dev.parent && dev->dev.parent->driver) {
		copy_name(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
		copy_name(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
	} else {
		return -EOPNOTSUPP;
	}
	if (ops->get_sset_count) {
		int rc = ops->get_sset_count(dev, ETH_SS_TEST);
		// A negative count is an error for that one set only. The field then stays 0 and the rest
		// of the record is still reported.
		if (rc >= 0)
			info.testinfo_len = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_STATS);
		if (rc >= 0)
			info.n_stats = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
		if (rc >= 0)
			info.n_priv_flags = (u32)rc;
	}
	if (ops->get_regs_len) {
		int rc = ops->get_regs_len(dev);
		if (rc > 0)
			info.regdump_len = (u32)rc;
	}
	if (ops->get_eeprom_len)
		info.eedump_len = (u32)ops->get_eeprom_len(dev);
	return put(useraddr, &info, sizeof(info));
}

// Replies with the record followed by the register dump. The buffer is sized by the driver's
// length while the copy is limited by the user's, since get_regs is told the buffer only through
// its record.
int get_regs(struct net_device *dev, char __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	NEED(get_regs);
	NEED(get_regs_len);
	struct ethtool_regs regs;
	if (get(&regs, useraddr, sizeof(regs)))
		return -EFAULT;
	int reglen = ops->get_regs_len(dev);
	// A length of 0 returns 0, so the command succeeds without writing to the user's record; a
	// negative length is passed on as the error.
	if (reglen <= 0)
		return reglen;
	// With a driver length of 1024, a user length of 4096 is cut to 1024, while a user length of
	// 256 stays and only 256 bytes are copied out.
	if (regs.len > (u32)reglen)
		regs.len = (u32)reglen;
	void *buf = kvzalloc((size_t)reglen, GFP_USER);
	if (!buf)
		return -ENOMEM;
	ops->get_regs(dev, &regs, buf);
	// The driver may have changed len; never copy more than the buffer holds.
	if (regs.len > (u32)reglen)
		regs.len = (u32)reglen;
	int ret = put(useraddr, &regs, sizeof(regs));
	if (!ret && regs.len)
		ret = put(useraddr + sizeof(regs), buf, regs.len);
	kvfree(buf);
	return ret;
}

// The driver gets the address of the flags word and may change it. The changed word goes back to
// the user only when the reset succeeds; on an error the user's record keeps its old content.
int reset(struct net_device *dev, char __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	NEED(reset);
	struct ethtool_value reset;
	if (get(&reset, useraddr, sizeof(reset)))
		return -EFAULT;
	int ret = ops->reset(dev, &reset.data);
	if (ret)
		return ret;
	return put(useraddr, &reset, sizeof(reset));
}

/* ---- plain records ---- */

// A record the driver fills from zero, with the command preset; a driver whose operation
// answers gets its error passed on.
template <typename R, typename Op> int get_record(struct net_device *dev, void __user *useraddr, u32 cmd, Op op)
{
	if (!op)
		return -EOPNOTSUPP;
	R rec;
	memset(&rec, 0, sizeof(rec));
	rec.cmd = cmd;
	// Chosen at compile time from the operation's return type. Both void and int operations can
	// share this template because the branch that does not fit is never instantiated.
	if constexpr (__is_same(decltype(op(dev, &rec)), void)) {
		op(dev, &rec);
	} else {
		int err = op(dev, &rec);
		if (err)
			return err;
	}
	return put(useraddr, &rec, sizeof(rec));
}

// The counterpart of get_record: the record goes from the user to the driver unchecked by this
// layer, and the driver's result is the command's result. Records that need limits checked have
// handlers of their own, such as set_ringparam.
template <typename R, typename Op> int set_record(struct net_device *dev, void __user *useraddr, Op op)
{
	if (!op)
		return -EOPNOTSUPP;
	R rec;
	if (get(&rec, useraddr, sizeof(rec)))
		return -EFAULT;
	return op(dev, &rec);
}

// For operations that return a bare word. They have no way to report an error, so only a missing
// operation or a failed copy makes this fail.
int get_value(struct net_device *dev, char __user *useraddr, u32 cmd, u32 (*op)(struct net_device *))
{
	if (!op)
		return -EOPNOTSUPP;
	struct ethtool_value edata = {cmd, op(dev)};
	return put(useraddr, &edata, sizeof(edata));
}

// Like set_value, but for an operation that returns nothing: once the word has been read the
// command counts as done.
int set_value_void(struct net_device *dev, char __user *useraddr, void (*op)(struct net_device *, u32))
{
	if (!op)
		return -EOPNOTSUPP;
	struct ethtool_value edata;
	if (get(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	op(dev, edata.data);
	return 0;
}

int set_value(struct net_device *dev, char __user *useraddr, int (*op)(struct net_device *, u32))
{
	if (!op)
		return -EOPNOTSUPP;
	struct ethtool_value edata;
	if (get(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	return op(dev, edata.data);
}

int get_link(struct net_device *dev, char __user *useraddr)
{
	return get_value(dev, useraddr, ETHTOOL_GLINK, ops_of(dev)->get_link);
}

/* ---- EEPROMs ---- */

using eeprom_source = int (*)(struct net_device *, struct ethtool_eeprom *, u8 *);

// Reads a range of an EEPROM through a one-page buffer, copying each piece out before fetching the
// next. The header is rewritten at the end with the bytes actually delivered, even when a later
// piece failed. Both the device's EEPROM and a plug-in module's use it, differing in getter and
// total_len.
int get_any_eeprom(struct net_device *dev, void __user *useraddr, eeprom_source getter, u32 total_len)
{
	struct ethtool_eeprom eeprom;
	if (get(&eeprom, useraddr, sizeof(eeprom)))
		return -EFAULT;
	// Neither empty nor wrapping, and inside the EEPROM.
	if (eeprom.offset + eeprom.len <= eeprom.offset)
		return -EINVAL;
	// The sum is known not to have wrapped here. For a total of 256, offset 200 with length 56
	// just fits and length 57 is refused; offset 0xFFFFFFF0 with length 0x20 wraps to 0x10 and was
	// caught above.
	if (eeprom.offset + eeprom.len > total_len)
		return -EINVAL;
	u8 *data = (u8 *)kzalloc(PAGE_SIZE, GFP_USER);
	if (!data)
		return -ENOMEM;
	u32 bytes_remaining = eeprom.len;
	u32 offset = eeprom.offset;
	char __user *userbuf = (char __user *)useraddr + sizeof(eeprom);
	int ret = 0;
	while (bytes_remaining > 0) {
		// The header is set up anew on each round, because the driver may have changed it. With
		// 4096-byte pages a length of 5000 takes two rounds, 4096 bytes and then 904.
		eeprom.len = bytes_remaining < PAGE_SIZE ? bytes_remaining : (u32)PAGE_SIZE;
		eeprom.offset = offset;
		ret = getter(dev, &eeprom, data);
		if (ret)
			break;
		// A driver that claims more than it was asked for gets no more copied.
		u32 chunk = eeprom.len > PAGE_SIZE ? (u32)PAGE_SIZE : eeprom.len;
		// Keeps the unsigned count of remaining bytes from wrapping below zero when the driver
		// reports more than the last, shorter request.
		if (chunk > bytes_remaining)
			chunk = bytes_remaining;
		// A driver that delivers nothing would keep the loop from ever advancing. Stopping here
		// leaves ret at 0, and the shortfall shows in the length written back.
		if (!chunk)
			break;
		if (copy_to_user(userbuf, data, chunk)) {
			ret = -EFAULT;
			break;
		}
		userbuf += chunk;
		offset += chunk;
		bytes_remaining -= chunk;
	}
	struct ethtool_eeprom head;
	// The user's header is read again because the local copy was overwritten piece by piece; this
	// way the other fields go back as the user has them.
	if (copy_from_user(&head, useraddr, sizeof(head)) == 0) {
		// The advance of userbuf is the number of bytes delivered, and taking it from the current
		// offset gives back the start. A start of 100 with 5000 bytes read ends at offset 5100, so
		// length 5000 and offset 100 are reported.
		head.len = (u32)(userbuf - ((char __user *)useraddr + sizeof(eeprom)));
		head.offset = offset - head.len;
		if (put(useraddr, &head, sizeof(head)))
			ret = -EFAULT;
	} else {
		ret = -EFAULT;
	}
	kfree(data);
	return ret;
}

int get_eeprom(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	// An EEPROM of length 0 is treated like one that is not there.
	if (!ops->get_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
		return -EOPNOTSUPP;
	return get_any_eeprom(dev, useraddr, ops->get_eeprom, (u32)ops->get_eeprom_len(dev));
}

// Writes a range page by page: each piece is copied in whole before the driver sees it. An error
// stops the loop, but pieces already handed over stay written and the user's header is not updated
// to tell how many.
int set_eeprom(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->set_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
		return -EOPNOTSUPP;
	struct ethtool_eeprom eeprom;
	if (get(&eeprom, useraddr, sizeof(eeprom)))
		return -EFAULT;
	// Refuses an empty range and one whose 32-bit end wraps, so that the limit check that follows
	// compares a true end.
	if (eeprom.offset + eeprom.len <= eeprom.offset)
		return -EINVAL;
	if (eeprom.offset + eeprom.len > (u32)ops->get_eeprom_len(dev))
		return -EINVAL;
	u8 *data = (u8 *)kzalloc(PAGE_SIZE, GFP_USER);
	if (!data)
		return -ENOMEM;
	u32 bytes_remaining = eeprom.len;
	u32 offset = eeprom.offset;
	char __user *userbuf = (char __user *)useraddr + sizeof(eeprom);
	int ret = 0;
	while (bytes_remaining > 0) {
		u32 chunk = bytes_remaining < PAGE_SIZE ? bytes_remaining : (u32)PAGE_SIZE;
		eeprom.len = chunk;
		eeprom.offset = offset;
		if (copy_from_user(data, userbuf, chunk)) {
			ret = -EFAULT;
			break;
		}
		ret = ops->set_eeprom(dev, &eeprom, data);
		if (ret)
			break;
		userbuf += chunk;
		offset += chunk;
		bytes_remaining -= chunk;
	}
	kfree(data);
	return ret;
}

/* ---- rings, channels ---- */

int set_ringparam(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	NEED(set_ringparam);
	NEED(get_ringparam);
	struct ethtool_ringparam ringparam, max;
	if (get(&ringparam, useraddr, sizeof(ringparam)))
		return -EFAULT;
	// The limits are asked from the driver at the time of the request. The maxima in the user's
	// record are never consulted; only its four pending counts are compared.
	memset(&max, 0, sizeof(max));
	max.cmd = ETHTOOL_GRINGPARAM;
	ops->get_ringparam(dev, &max);
	if (ringparam.rx_pending > max.rx_max_pending || ringparam.rx_mini_pending > max.rx_mini_max_pending ||
	    ringparam.rx_jumbo_pending > max.rx_jumbo_max_pending || ringparam.tx_pending > max.tx_max_pending)
		return -EINVAL;
	return ops->set_ringparam(dev, &ringparam);
}

// The receive and transmit queue counts may differ, so each array is indexed only after a check
// against its own count. An index beyond both simply has no such memory.
bool queue_has_umem(struct net_device *dev, u16 i)
{
	if (i < dev->real_num_rx_queues && dev->_rx[i].umem)
		return true;
	return i < dev->real_num_tx_queues && dev->_tx[i].umem;
}

// Checks the new counts against the driver's maxima, then the indirection table, then the queues
// that would disappear, and calls the driver only when all three allow it.
int set_channels(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	NEED(set_channels);
	NEED(get_channels);
	struct ethtool_channels channels, curr;
	memset(&curr, 0, sizeof(curr));
	curr.cmd = ETHTOOL_GCHANNELS;
	if (get(&channels, useraddr, sizeof(channels)))
		return -EFAULT;
	ops->get_channels(dev, &curr);
	if (channels.rx_count > curr.max_rx || channels.tx_count > curr.max_tx ||
	    channels.combined_count > curr.max_combined || channels.other_count > curr.max_other)
		return -EINVAL;
	// The user's indirection table must keep pointing at rings that exist.
	u32 max_rx_in_use = 0;
	// Rings are numbered from 0, hence the >=. If the table uses ring 7, 4 combined and 4 receive
	// channels suffice, while 4 and 3 are refused. The test applies only to a table the user
	// configured, and is skipped when its highest ring cannot be determined.
	if ((dev->priv_flags & IFF_RXFH_CONFIGURED) && !ethtool_rxfh_max_ring(dev, &max_rx_in_use) &&
	    max_rx_in_use >= channels.combined_count + channels.rx_count)
		return -EINVAL;
	// Queues about to go away must carry no zero-copy memory.
	u16 from = (u16)(channels.combined_count + (channels.rx_count < channels.tx_count ? channels.rx_count
											    : channels.tx_count));
	// The start takes the smaller new count and the end the larger current one, so a queue losing
	// just one direction is covered too. New counts of 2 combined, 1 rx, 3 tx start at 3; current
	// counts of 4 combined, 2 rx, 0 tx end at 6; queues 3, 4 and 5 are checked. A growing device
	// leaves the range empty.
	u16 to = (u16)(curr.combined_count + (curr.rx_count > curr.tx_count ? curr.rx_count : curr.tx_count));
	for (u16 i = from; i < to; i++)
		if (queue_has_umem(dev, i))
			return -EINVAL;
	return ops->set_channels(dev, &channels);
}

/* ---- self test, strings, statistics, identify ---- */

int self_test(struct net_device *dev, char __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->self_test || !ops->get_sset_count)
		return -EOPNOTSUPP;
	int test_len = ops->get_sset_count(dev, ETH_SS_TEST);
	if (test_len < 0)
		return test_len;
	if (test_len == 0)
		warn_empty_set("test");
	struct ethtool_test test;
	if (get(&test, useraddr, sizeof(test)))
		return -EFAULT;
	test.len = (u32)test_len;
	// An empty test set still gets room for one element, so a null result can only mean that
	// memory ran out. The copy below then moves 0 bytes.
	u64 *data = (u64 *)kcalloc((size_t)test_len ? (size_t)test_len : 1, sizeof(u64), GFP_USER);
	if (!data)
		return -ENOMEM;
	ops->self_test(dev, &test, data);
	// Restored after the driver had the record in hand, so the count the user reads matches the
	// results that follow it.
	test.len = (u32)test_len;
	int ret = put(useraddr, &test, sizeof(test));
	if (!ret)
		ret = put(useraddr + sizeof(test), data, (size_t)test_len * sizeof(u64));
	kfree(data);
	return ret;
}

// Replies with the header, whose len counts strings and not bytes, followed by that many
// fixed-size names. The user's own len is ignored, so user space must learn the count beforehand
// to make enough room.
int get_strings(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_gstrings gstrings;
	if (get(&gstrings, useraddr, sizeof(gstrings)))
		return -EFAULT;
	int ret = ethtool_string_set_count(dev, (int)gstrings.string_set);
	if (ret < 0)
		return ret;
	// Keeps the byte size of the table within a signed 32-bit number before it is multiplied out.
	if (ret > S32_MAX / ETH_GSTRING_LEN)
		return -ENOMEM;
	gstrings.len = (u32)ret;
	u8 *data = nullptr;
	if (gstrings.len) {
		data = (u8 *)kvzalloc((size_t)gstrings.len * ETH_GSTRING_LEN, GFP_USER);
		if (!data)
			return -ENOMEM;
		ethtool_string_set_fill(dev, gstrings.string_set, data);
	} else {
		warn_empty_set("string");
	}
	ret = put(useraddr, &gstrings, sizeof(gstrings));
	if (!ret && gstrings.len)
		ret = put((char __user *)useraddr + sizeof(gstrings), data, (size_t)gstrings.len * ETH_GSTRING_LEN);
	kvfree(data);
	return ret;
}

// One flag for all devices: only one identification runs at a time and a second request gets
// -EBUSY. It is read and written with the rtnl lock held, which makes the test and the later set
// one step.
bool phys_id_busy;

// Entered with the rtnl lock held and returns with it held, but sleeps without it in between.
// Device state read before the sleep may therefore be out of date afterwards.
int phys_id(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	NEED(set_phys_id);
	if (phys_id_busy)
		return -EBUSY;
	struct ethtool_value id;
	if (get(&id, useraddr, sizeof(id)))
		return -EFAULT;
	// The answer selects who does the blinking: negative is an error, 0 means the driver blinks by
	// itself until told to stop, and a positive number asks this function for that many on-off
	// cycles a second.
	int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
	if (rc < 0)
		return rc;
	// The driver blinks while the lock is free for others; the reference keeps the device.
	phys_id_busy = true;
	dev_hold(dev);
	rtnl_unlock();
	if (rc == 0) {
		// The driver blinks alone, so this only waits for the seconds asked. A request of 0 waits
		// until a signal arrives.
		schedule_timeout_interruptible(id.data ? (long)id.data * HZ : MAX_SCHEDULE_TIMEOUT);
	} else {
		// On and off, n steps a second, for the seconds asked or until a signal.
		u64 n = (u64)rc * 2, i = 0;
		// Each cycle is two steps. For rc 2, n is 4 and each step lasts a quarter of a second;
		// with 3 seconds asked the loop ends after 4 * 3 = 12 steps.
		long interval = (long)(HZ / n);
		do {
			rtnl_lock();
			// Even steps switch on and odd ones off, starting with on. The result replaces the
			// cycle count in rc, so a finished run returns 0 and a failed step its error.
			rc = ops->set_phys_id(dev, (i++ & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
			rtnl_unlock();
			if (rc)
				break;
			schedule_timeout_interruptible(interval);
		} while (!signal_pending(current) && (id.data == 0 || i < n * id.data));
	}
	// The lock is taken back before the flag is cleared and the driver is told to stop, and the
	// caller gets it back as it was on entry.
	rtnl_lock();
	dev_put(dev);
	phys_id_busy = false;
	ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
	return rc;
}

// The statistics records of the driver and of the PHY share their shape.
int get_stats_like(struct net_device *dev, void __user *useraddr, int n_stats,
		   void (*fill)(struct net_device *, struct ethtool_stats *, u64 *), bool empty_is_error)
{
	// A negative count is the driver's error, passed through by both callers without a check of
	// their own.
	if (n_stats < 0)
		return n_stats;
	// Each counter takes 8 bytes, so more than 268435455 of them would exceed a signed 32-bit
	// size.
	if (n_stats > S32_MAX / (int)sizeof(u64))
		return -ENOMEM;
	struct ethtool_stats stats;
	if (n_stats == 0) {
		warn_empty_set("statistics");
		// The driver's statistics accept an empty set and answer with a header whose count is 0;
		// the PHY's treat it as unsupported.
		if (empty_is_error)
			return -EOPNOTSUPP;
	}
	if (get(&stats, useraddr, sizeof(stats)))
		return -EFAULT;
	stats.n_stats = (u32)n_stats;
	u64 *data = nullptr;
	if (n_stats) {
		data = (u64 *)kvzalloc((size_t)n_stats * sizeof(u64), GFP_USER);
		if (!data)
			return -ENOMEM;
		fill(dev, &stats, data);
		// Set again after the fill so that the reported count agrees with the size of the array
		// copied below, whatever the driver wrote there.
		stats.n_stats = (u32)n_stats;
	}
	int ret = put(useraddr, &stats, sizeof(stats));
	if (!ret && n_stats)
		ret = put((char __user *)useraddr + sizeof(stats), data, (size_t)n_stats * sizeof(u64));
	kvfree(data);
	return ret;
}

int get_stats(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->get_ethtool_stats || !ops->get_sset_count)
		return -EOPNOTSUPP;
	return get_stats_like(dev, useraddr, ops->get_sset_count(dev, ETH_SS_STATS), ops->get_ethtool_stats, false);
}

int get_phy_stats(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	// A PHY answers for itself when the driver does not; no PHY driver is built, so a PHY
	// is one without a driver.
	if (dev->phydev && !ops->get_ethtool_phy_stats)
		return -EIO;
	if (!ops->get_ethtool_phy_stats || !ops->get_sset_count)
		return -EOPNOTSUPP;
	return get_stats_like(dev, useraddr, ops->get_sset_count(dev, ETH_SS_PHY_STATS), ops->get_ethtool_phy_stats,
			      true);
}

int get_perm_addr(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_perm_addr epaddr;
	if (get(&epaddr, useraddr, sizeof(epaddr)))
		return -EFAULT;
	// The user states how much room it has. With a 6-byte address a size of 4 fails, while a size
	// of 32 succeeds and comes back as 6, followed by just those 6 bytes.
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;
	if (put(useraddr, &epaddr, sizeof(epaddr)))
		return -EFAULT;
	return put((char __user *)useraddr + sizeof(epaddr), dev->perm_addr, epaddr.size);
}

/* ---- features ---- */

constexpr netdev_features_t NETIF_F_NEVER_CHANGE = NETIF_F_VLAN_CHALLENGED | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;
// All defined feature bits less those that may never change. set_features refuses a request that
// marks anything outside this mask as valid.
constexpr netdev_features_t NETIF_F_ETHTOOL_BITS = (((netdev_features_t)1 << NETDEV_FEATURE_COUNT) - 1) & ~NETIF_F_NEVER_CHANGE;
// Rounds up to whole 32-bit words: 32 features would need one word, 33 two.
constexpr unsigned int FEATURE_WORDS = (NETDEV_FEATURE_COUNT + 31) / 32;

// Splits each 64-bit feature set into 32-bit words, lowest first, with word i holding bits 32*i to
// 32*i+31.
int get_features(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_gfeatures cmd = {ETHTOOL_GFEATURES, FEATURE_WORDS};
	struct ethtool_get_features_block features[FEATURE_WORDS];
	for (unsigned int i = 0; i < FEATURE_WORDS; i++) {
		features[i].available = (u32)(dev->hw_features >> (32 * i));
		features[i].requested = (u32)(dev->wanted_features >> (32 * i));
		features[i].active = (u32)(dev->features >> (32 * i));
		features[i].never_changed = (u32)(NETIF_F_NEVER_CHANGE >> (32 * i));
	}
	char __user *sizeaddr = (char __user *)useraddr + offsetof(struct ethtool_gfeatures, size);
	u32 copy_size;
	if (get_user(copy_size, (u32 __user *)sizeaddr))
		return -EFAULT;
	if (copy_size > FEATURE_WORDS)
		copy_size = FEATURE_WORDS;
	// The header always reports the kernel's full number of words, while only as many blocks
	// follow as the user made room for. A caller with too little room can thus see the size to ask
	// for.
	if (put(useraddr, &cmd, sizeof(cmd)))
		return -EFAULT;
	return put((char __user *)useraddr + sizeof(cmd), features, copy_size * sizeof(features[0]));
}

// Unlike the plain setters this can return a positive value: flags saying that some of the request
// could not be changed or did not take effect. The size must match exactly, since a partial set of
// words is not accepted.
int set_features(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_sfeatures cmd;
	if (get(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	if (cmd.size != FEATURE_WORDS)
		return -EINVAL;
	struct ethtool_set_features_block features[FEATURE_WORDS];
	if (get(features, (char __user *)useraddr + sizeof(cmd), sizeof(features)))
		return -EFAULT;
	netdev_features_t valid = 0, wanted = 0;
	for (unsigned int i = 0; i < FEATURE_WORDS; i++) {
		valid |= (netdev_features_t)features[i].valid << (32 * i);
		wanted |= (netdev_features_t)features[i].requested << (32 * i);
	}
	if (valid & ~NETIF_F_ETHTOOL_BITS)
		return -EINVAL;
	int ret = 0;
	// Bits the device cannot switch are dropped and flagged, and the rest still goes ahead. With
	// valid 0b110 and hw_features 0b010, only bit 1 is applied and ETHTOOL_F_UNSUPPORTED is
	// returned.
	if (valid & ~dev->hw_features) {
		valid &= dev->hw_features;
		ret |= ETHTOOL_F_UNSUPPORTED;
	}
	// Clears the bits in question and then sets those requested, so wanted features outside valid
	// keep their state.
	dev->wanted_features &= ~valid;
	dev->wanted_features |= wanted & valid;
	__netdev_update_features(dev);
	// The update may settle on something other than what was wanted. A difference in the bits just
	// requested is reported as ETHTOOL_F_WISH, not as an error.
	if ((dev->wanted_features ^ dev->features) & valid)
		ret |= ETHTOOL_F_WISH;
	return ret;
}

// The legacy on/off switches, each over a group of features.
netdev_features_t legacy_feature_mask(u32 eth_cmd)
{
	switch (eth_cmd) {
	case ETHTOOL_GTXCSUM:
	case ETHTOOL_STXCSUM:
		return NETIF_F_CSUM_MASK | NETIF_F_FCOE_CRC | NETIF_F_SCTP_CRC;
	case ETHTOOL_GRXCSUM:
	case ETHTOOL_SRXCSUM:
		return NETIF_F_RXCSUM;
	case ETHTOOL_GSG:
	case ETHTOOL_SSG:
		return NETIF_F_SG | NETIF_F_FRAGLIST;
	case ETHTOOL_GTSO:
	case ETHTOOL_STSO:
		return NETIF_F_ALL_TSO;
	case ETHTOOL_GGSO:
	case ETHTOOL_SGSO:
		return NETIF_F_GSO;
	case ETHTOOL_GGRO:
	case ETHTOOL_SGRO:
		return NETIF_F_GRO;
	}
	// Reached only by a command outside the pairs above. run_command sends just those here, so a
	// new legacy switch needs its case in both places.
	BUG();
}

// Answers 1 when at least one feature of the group is active, so scatter-gather without fragment
// lists still reads as on.
int get_one_feature(struct net_device *dev, char __user *useraddr, u32 ethcmd)
{
	struct ethtool_value edata = {ethcmd, (dev->features & legacy_feature_mask(ethcmd)) ? 1U : 0U};
	return put(useraddr, &edata, sizeof(edata));
}

int set_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
	struct ethtool_value edata;
	if (get(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	// Only the part of the group that the device can switch is touched. If nothing is left, the
	// switch is unsupported; otherwise the command returns 0 without comparing the outcome with
	// the wish.
	netdev_features_t mask = legacy_feature_mask(ethcmd) & dev->hw_features;
	if (!mask)
		return -EOPNOTSUPP;
	if (edata.data)
		dev->wanted_features |= mask;
	else
		dev->wanted_features &= ~mask;
	__netdev_update_features(dev);
	return 0;
}

int get_flags(struct net_device *dev, char __user *useraddr)
{
	struct ethtool_value edata = {ETHTOOL_GFLAGS, ethtool_flags_get(dev)};
	return put(useraddr, &edata, sizeof(edata));
}

int set_flags(struct net_device *dev, char __user *useraddr)
{
	struct ethtool_value edata;
	if (get(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	return ethtool_flags_set(dev, edata.data);
}

/* ---- string-set information, flashing, dumps ---- */

int get_sset_info(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_sset_info info;
	if (get(&info, useraddr, sizeof(info)))
		return -EFAULT;
	u64 sset_mask = info.sset_mask;
	if (!sset_mask)
		return 0;
	// One slot for each set asked for is the most that can be filled, as a set that fails to count
	// takes none.
	unsigned int n_bits = (unsigned int)__builtin_popcountll(sset_mask);
	u32 *info_buf = (u32 *)kcalloc(n_bits, sizeof(u32), GFP_USER);
	if (!info_buf)
		return -ENOMEM;
	// The mask is rebuilt from the sets that answer. Asking for sets 1 and 3 when 3 is unknown
	// returns a mask with bit 1 alone and a single count.
	info.sset_mask = 0;
	u32 *p = info_buf;
	for (unsigned int i = 0; i < 64; i++) {
		if (!(sset_mask & (1ULL << i)))
			continue;
		int rc = ethtool_string_set_count(dev, (int)i);
		if (rc >= 0) {
			info.sset_mask |= 1ULL << i;
			*p++ = (u32)rc;
		}
	}
	info.cmd = ETHTOOL_GSSET_INFO;
	int ret = put(useraddr, &info, sizeof(info));
	if (!ret)
		ret = put((char __user *)useraddr + sizeof(info), info_buf, (size_t)(p - info_buf) * sizeof(u32));
	kfree(info_buf);
	return ret;
}

int flash_device(struct net_device *dev, char __user *useraddr)
{
	struct ethtool_flash efl;
	if (get(&efl, useraddr, sizeof(efl)))
		return -EFAULT;
	// The file name comes from user space and need not be terminated. Forcing the last byte to 0
	// bounds it before the driver reads it as a string.
	efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = 0;
	const struct ethtool_ops *ops = ops_of(dev);
	NEED(flash_device);
	return ops->flash_device(dev, &efl);
}

int get_dump_flag(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	NEED(get_dump_flag);
	struct ethtool_dump dump;
	if (get(&dump, useraddr, sizeof(dump)))
		return -EFAULT;
	int ret = ops->get_dump_flag(dev, &dump);
	if (ret)
		return ret;
	return put(useraddr, &dump, sizeof(dump));
}

// First asks the driver for the length of its dump, then fetches it and copies out no more than
// the user has room for.
int get_dump_data(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->get_dump_data || !ops->get_dump_flag)
		return -EOPNOTSUPP;
	struct ethtool_dump dump, tmp;
	if (get(&dump, useraddr, sizeof(dump)))
		return -EFAULT;
	memset(&tmp, 0, sizeof(tmp));
	tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
	int ret = ops->get_dump_flag(dev, &tmp);
	if (ret)
		return ret;
	// With a driver length of 8192 and room for 4096, len is 4096 and the buffer below still gets
	// 8192 bytes. The driver may then fill its whole dump whichever length it goes by.
	u32 len = tmp.len < dump.len ? tmp.len : dump.len;
	if (!len)
		return -EFAULT;
	// The reply's length is what user space made room for, at most the driver's length.
	dump.len = len;
	void *data = kvzalloc(tmp.len, GFP_USER);
	if (!data)
		return -ENOMEM;
	ret = ops->get_dump_data(dev, &dump, data);
	if (ret)
		goto out;
	// A driver that changed the length to anything else still gets only len copied.
	if (dump.len != len) {
		// Reporting the full driver length is tolerated without a message; any other change is
		// logged. Either way len is put back, so header and data agree.
		if (dump.len != tmp.len)
			pr_warn("ethtool: %s changed its dump length\n", dev->name);
		dump.len = len;
	}
	ret = put(useraddr, &dump, sizeof(dump));
	if (!ret)
		ret = put((char __user *)useraddr + offsetof(struct ethtool_dump, data), data, len);
out:
	kvfree(data);
	return ret;
}

/* ---- time stamping and modules ---- */

int get_ts_info(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	struct ethtool_ts_info info;
	memset(&info, 0, sizeof(info));
	info.cmd = ETHTOOL_GET_TS_INFO;
	int err = 0;
	// A PHY with its own clock would answer first; no PHY driver is built.
	if (ops->get_ts_info) {
		err = ops->get_ts_info(dev, &info);
	} else {
		// Without a driver operation only software receive stamps are claimed, and an index of -1
		// says that there is no hardware clock.
		info.so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
		info.phc_index = -1;
	}
	if (err)
		return err;
	return put(useraddr, &info, sizeof(info));
}

// Shared by the module information and the module EEPROM commands. A device with an sfp_bus is
// refused before its driver is asked.
int module_info(struct net_device *dev, struct ethtool_modinfo *modinfo)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (dev->sfp_bus)
		return -EOPNOTSUPP;
	if (ops->get_module_info)
		return ops->get_module_info(dev, modinfo);
	return -EOPNOTSUPP;
}

int get_module_info(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_modinfo modinfo;
	if (get(&modinfo, useraddr, sizeof(modinfo)))
		return -EFAULT;
	int ret = module_info(dev, &modinfo);
	if (ret)
		return ret;
	return put(useraddr, &modinfo, sizeof(modinfo));
}

// Needs the module information first, because its eeprom_len is the limit that get_any_eeprom
// checks the user's range against.
int get_module_eeprom(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_modinfo modinfo;
	memset(&modinfo, 0, sizeof(modinfo));
	int ret = module_info(dev, &modinfo);
	if (ret)
		return ret;
	const struct ethtool_ops *ops = ops_of(dev);
	if (dev->sfp_bus || !ops->get_module_eeprom)
		return -EOPNOTSUPP;
	return get_any_eeprom(dev, useraddr, ops->get_module_eeprom, modinfo.eeprom_len);
}

/* ---- the command table ---- */

bool is_query(u32 sub_cmd)
{
	switch (sub_cmd) {
	case ETHTOOL_GSET:
	case ETHTOOL_GDRVINFO:
	case ETHTOOL_GMSGLVL:
	case ETHTOOL_GLINK:
	case ETHTOOL_GCOALESCE:
	case ETHTOOL_GRINGPARAM:
	case ETHTOOL_GPAUSEPARAM:
	case ETHTOOL_GRXCSUM:
	case ETHTOOL_GTXCSUM:
	case ETHTOOL_GSG:
	case ETHTOOL_GSTRINGS:
	case ETHTOOL_GSTATS:
	case ETHTOOL_GTSO:
	case ETHTOOL_GPERMADDR:
	case ETHTOOL_GUFO:
	case ETHTOOL_GGSO:
	case ETHTOOL_GFLAGS:
	case ETHTOOL_GPFLAGS:
	case ETHTOOL_GRXFH:
	case ETHTOOL_GGRO:
	case ETHTOOL_GRXRINGS:
	case ETHTOOL_GRXCLSRLCNT:
	case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_GRXCLSRLALL:
	case ETHTOOL_GSSET_INFO:
	case ETHTOOL_GRXFHINDIR:
	case ETHTOOL_GFEATURES:
	case ETHTOOL_GCHANNELS:
	case ETHTOOL_GET_TS_INFO:
	case ETHTOOL_GEEE:
	case ETHTOOL_GRSSH:
	case ETHTOOL_GTUNABLE:
	case ETHTOOL_GPHYSTATS:
	case ETHTOOL_GLINKSETTINGS:
	case ETHTOOL_PHY_GTUNABLE:
	case ETHTOOL_GFECPARAM:
		return true;
	}
	return false;
}

// Picks the handler by ethcmd. sub_cmd differs from it only for ETHTOOL_PERQUEUE and is used only
// there. Operations passed to the record and value helpers may be null, as the helpers check them.
int run_command(struct net_device *dev, char __user *useraddr, u32 ethcmd, u32 sub_cmd)
{
	const struct ethtool_ops *ops = ops_of(dev);
	switch (ethcmd) {
	case ETHTOOL_GSET:
		return get_settings(dev, useraddr);
	case ETHTOOL_SSET:
		return set_settings(dev, useraddr);
	case ETHTOOL_GDRVINFO:
		return get_drvinfo(dev, useraddr);
	case ETHTOOL_GREGS:
		return get_regs(dev, useraddr);
	case ETHTOOL_GWOL:
		return get_record<struct ethtool_wolinfo>(dev, useraddr, ETHTOOL_GWOL, ops->get_wol);
	case ETHTOOL_SWOL:
		return set_record<struct ethtool_wolinfo>(dev, useraddr, ops->set_wol);
	case ETHTOOL_GMSGLVL:
		return get_value(dev, useraddr, ETHTOOL_GMSGLVL, ops->get_msglevel);
	case ETHTOOL_SMSGLVL:
		return set_value_void(dev, useraddr, ops->set_msglevel);
	case ETHTOOL_NWAY_RST:
		return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
	case ETHTOOL_GLINK:
		return get_link(dev, useraddr);
	case ETHTOOL_GEEPROM:
		return get_eeprom(dev, useraddr);
	case ETHTOOL_SEEPROM:
		return set_eeprom(dev, useraddr);
	case ETHTOOL_GCOALESCE:
		return get_record<struct ethtool_coalesce>(dev, useraddr, ETHTOOL_GCOALESCE, ops->get_coalesce);
	case ETHTOOL_SCOALESCE:
		return set_record<struct ethtool_coalesce>(dev, useraddr, ops->set_coalesce);
	case ETHTOOL_GRINGPARAM:
		return get_record<struct ethtool_ringparam>(dev, useraddr, ETHTOOL_GRINGPARAM, ops->get_ringparam);
	case ETHTOOL_SRINGPARAM:
		return set_ringparam(dev, useraddr);
	case ETHTOOL_GPAUSEPARAM:
		return get_record<struct ethtool_pauseparam>(dev, useraddr, ETHTOOL_GPAUSEPARAM, ops->get_pauseparam);
	case ETHTOOL_SPAUSEPARAM:
		return set_record<struct ethtool_pauseparam>(dev, useraddr, ops->set_pauseparam);
	case ETHTOOL_TEST:
		return self_test(dev, useraddr);
	case ETHTOOL_GSTRINGS:
		return get_strings(dev, useraddr);
	case ETHTOOL_PHYS_ID:
		return phys_id(dev, useraddr);
	case ETHTOOL_GSTATS:
		return get_stats(dev, useraddr);
	case ETHTOOL_GPERMADDR:
		return get_perm_addr(dev, useraddr);
	case ETHTOOL_GFLAGS:
		return get_flags(dev, useraddr);
	case ETHTOOL_SFLAGS:
		return set_flags(dev, useraddr);
	case ETHTOOL_GPFLAGS:
		return get_value(dev, useraddr, ETHTOOL_GPFLAGS, ops->get_priv_flags);
	case ETHTOOL_SPFLAGS:
		return set_value(dev, useraddr, ops->set_priv_flags);
	case ETHTOOL_GRXFH:
	case ETHTOOL_GRXRINGS:
	case ETHTOOL_GRXCLSRLCNT:
	case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_GRXCLSRLALL:
		return ethtool_get_rxnfc(dev, ethcmd, useraddr);
	case ETHTOOL_SRXFH:
	case ETHTOOL_SRXCLSRLDEL:
	case ETHTOOL_SRXCLSRLINS:
		return ethtool_set_rxnfc(dev, ethcmd, useraddr);
	case ETHTOOL_FLASHDEV:
		return flash_device(dev, useraddr);
	case ETHTOOL_RESET:
		return reset(dev, useraddr);
	case ETHTOOL_GSSET_INFO:
		return get_sset_info(dev, useraddr);
	case ETHTOOL_GRXFHINDIR:
		return ethtool_get_rxfh_indir(dev, useraddr);
	case ETHTOOL_SRXFHINDIR:
		return ethtool_set_rxfh_indir(dev, useraddr);
	case ETHTOOL_GRSSH:
		return ethtool_get_rxfh(dev, useraddr);
	case ETHTOOL_SRSSH:
		return ethtool_set_rxfh(dev, useraddr);
	case ETHTOOL_GFEATURES:
		return get_features(dev, useraddr);
	case ETHTOOL_SFEATURES:
		return set_features(dev, useraddr);
	case ETHTOOL_GTXCSUM:
	case ETHTOOL_GRXCSUM:
	case ETHTOOL_GSG:
	case ETHTOOL_GTSO:
	case ETHTOOL_GGSO:
	case ETHTOOL_GGRO:
		return get_one_feature(dev, useraddr, ethcmd);
	case ETHTOOL_STXCSUM:
	case ETHTOOL_SRXCSUM:
	case ETHTOOL_SSG:
	case ETHTOOL_STSO:
	case ETHTOOL_SGSO:
	case ETHTOOL_SGRO:
		return set_one_feature(dev, useraddr, ethcmd);
	case ETHTOOL_GCHANNELS:
		return get_record<struct ethtool_channels>(dev, useraddr, ETHTOOL_GCHANNELS, ops->get_channels);
	case ETHTOOL_SCHANNELS:
		return set_channels(dev, useraddr);
	case ETHTOOL_SET_DUMP:
		return set_record<struct ethtool_dump>(dev, useraddr, ops->set_dump);
	case ETHTOOL_GET_DUMP_FLAG:
		return get_dump_flag(dev, useraddr);
	case ETHTOOL_GET_DUMP_DATA:
		return get_dump_data(dev, useraddr);
	case ETHTOOL_GET_TS_INFO:
		return get_ts_info(dev, useraddr);
	case ETHTOOL_GMODULEINFO:
		return get_module_info(dev, useraddr);
	case ETHTOOL_GMODULEEEPROM:
		return get_module_eeprom(dev, useraddr);
	case ETHTOOL_GEEE:
		return get_record<struct ethtool_eee>(dev, useraddr, ETHTOOL_GEEE, ops->get_eee);
	case ETHTOOL_SEEE:
		return set_record<struct ethtool_eee>(dev, useraddr, ops->set_eee);
	case ETHTOOL_GTUNABLE:
		return ethtool_get_tunable(dev, useraddr);
	case ETHTOOL_STUNABLE:
		return ethtool_set_tunable(dev, useraddr);
	case ETHTOOL_GPHYSTATS:
		return get_phy_stats(dev, useraddr);
	case ETHTOOL_PERQUEUE:
		return ethtool_set_per_queue(dev, useraddr, sub_cmd);
	case ETHTOOL_GLINKSETTINGS:
		return ethtool_get_link_ksettings(dev, useraddr);
	case ETHTOOL_SLINKSETTINGS:
		return ethtool_set_link_ksettings(dev, useraddr);
	case ETHTOOL_PHY_GTUNABLE:
	case ETHTOOL_PHY_STUNABLE:
		return ethtool_phy_tunable(dev, useraddr);
	case ETHTOOL_GFECPARAM:
		return get_record<struct ethtool_fecparam>(dev, useraddr, ETHTOOL_GFECPARAM, ops->get_fecparam);
	case ETHTOOL_SFECPARAM:
		return set_record<struct ethtool_fecparam>(dev, useraddr, ops->set_fecparam);
	}
	// A command without a case ends here, after the privilege check and the driver's begin hook,
	// and complete still runs.
	return -EOPNOTSUPP;
}

} // namespace

// Must be called with the rtnl lock held: phys_id drops and retakes it, and the device lookup
// takes no reference of its own, which is why phys_id takes one before it sleeps.
int dev_ethtool(struct net *net, struct ifreq *ifr)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	void __user *useraddr = ifr->ifr_data;
	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	if (!dev->ethtool_ops)
		return -EOPNOTSUPP;
	u32 ethcmd, sub_cmd;
	if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
		return -EFAULT;
	// A per-queue command wraps another one, found in the second word. The privilege check uses
	// the wrapped command, so a per-queue read of coalescing needs no privilege while a write
	// does.
	if (ethcmd == ETHTOOL_PERQUEUE) {
		if (copy_from_user(&sub_cmd, (char __user *)useraddr + sizeof(ethcmd), sizeof(sub_cmd)))
			return -EFAULT;
	} else {
		sub_cmd = ethcmd;
	}
	if (!is_query(sub_cmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	int rc;
	if (ops->begin) {
		rc = ops->begin(dev);
		// A failed begin skips the command and complete as well, so complete runs only after a
		// begin that succeeded or was absent.
		if (rc < 0)
			goto out;
	}
	{
		// The inner block keeps this initialised variable out of scope at the label; C++ does not
		// allow the goto above to jump past it otherwise.
		netdev_features_t old_features = dev->features;
		rc = run_command(dev, (char __user *)useraddr, ethcmd, sub_cmd);
		if (ops->complete)
			ops->complete(dev);
		// Compares the feature sets after complete and regardless of rc, so a command that changed
		// features and then failed is still announced.
		if (old_features != dev->features)
			netdev_features_change(dev);
	}
out:
	return rc;
}
EXPORT_SYMBOL(dev_ethtool);
