// The device control handlers of variable-length and negotiated records: receive
// classification, the RSS indirection table and key, tunables, per-queue coalescing and
// the link settings with their bitmap-size handshake.
#include "ethtool_internal.h"

#include <ombri/errno.h>
#include <ombri/netdevice.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/if.h>

using namespace ethtool_cmds;

namespace {

// The handlers below use the result without a null check, so they may be called only for a device
// that has ethtool_ops.
const struct ethtool_ops *ops_of(struct net_device *dev) { return dev->ethtool_ops; }

// The short form of the classification record: command, flow type and data.
constexpr size_t RXNFC_SHORT = offsetof(struct ethtool_rxnfc, fs);
// The size is part of the interface with user space: the short commands copy exactly this many
// bytes.
static_assert(RXNFC_SHORT == 16, "the hash-field form");
constexpr size_t RXNFC_FIXED = offsetof(struct ethtool_rxnfc, rule_locs);
// The most locations one array of 32-bit entries may hold.
constexpr u32 RULE_CNT_MAX = 1048576;

// Asks the driver for its number of receive rings through get_rxnfc, which the caller must have
// checked. *rings is written only on success.
int ring_count(struct net_device *dev, u32 *rings)
{
	struct ethtool_rxnfc rx_rings;
	memset(&rx_rings, 0, sizeof(rx_rings));
	rx_rings.cmd = ETHTOOL_GRXRINGS;
	int ret = ops_of(dev)->get_rxnfc(dev, &rx_rings, nullptr);
	if (ret)
		return ret;
	*rings = (u32)rx_rings.data;
	return 0;
}

// The default spread of a table over the rings.
int indir_default(u32 *indir, u32 size, u32 rings)
{
	// Without rings the modulo below would divide by zero. With 8 entries and 3 rings the table
	// becomes 0 1 2 0 1 2 0 1.
	if (!rings)
		return -EINVAL;
	for (u32 i = 0; i < size; i++)
		indir[i] = i % rings;
	return 0;
}

} // namespace

// Reads a record whose size depends on the command, lets the driver fill it, and writes back as
// many bytes as were read. For ETHTOOL_GRXCLSRLALL the rule locations follow the fixed part in the
// caller's memory.
int ethtool_get_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->get_rxnfc)
		return -EOPNOTSUPP;
	struct ethtool_rxnfc info;
	memset(&info, 0, sizeof(info));
	size_t info_size = sizeof(info);
	// Callers of this command may own only the short record, so reading or writing the full
	// structure would touch memory beyond it.
	if (cmd == ETHTOOL_GRXFH)
		info_size = RXNFC_SHORT;
	if (get(&info, useraddr, info_size))
		return -EFAULT;
	if (cmd == ETHTOOL_GRXFH && (info.flow_type & FLOW_RSS)) {
		// The long form names an RSS context; the record may have changed meanwhile.
		info_size = sizeof(info);
		if (get(&info, useraddr, info_size))
			return -EFAULT;
		if (!(info.flow_type & FLOW_RSS))
			return -EINVAL;
	}
	// The command is read again from user memory and could differ from the one dispatched on; a
	// mismatch would pair it with the wrong record size.
	if (info.cmd != cmd)
		return -EINVAL;
	u32 *rule_buf = nullptr;
	u32 allocated = 0;
	if (info.cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt) {
		// The count comes from the caller, so it is bounded before it sizes an allocation. At the
		// limit the buffer is 1048576 * 4 bytes, which is 4 MiB.
		if (info.rule_cnt > RULE_CNT_MAX)
			return -ENOMEM;
		allocated = info.rule_cnt;
		rule_buf = (u32 *)kvzalloc((size_t)allocated * sizeof(u32), GFP_USER);
		if (!rule_buf)
			return -ENOMEM;
	}
	// The driver may overwrite rule_cnt, which is why the room reserved was saved in allocated.
	// Only negative results count as errors here.
	int ret = ops->get_rxnfc(dev, &info, rule_buf);
	if (ret < 0)
		goto out;
	ret = put(useraddr, &info, info_size);
	if (!ret && rule_buf) {
		// The locations the caller made room for, however many the driver claims.
		u32 n = info.rule_cnt < allocated ? info.rule_cnt : allocated;
		// If the caller made room for 4 rules and the driver reports 10, four locations are
		// copied, while the record already sent back says 10.
		ret = put((char __user *)useraddr + RXNFC_FIXED, rule_buf, (size_t)n * sizeof(u32));
	}
out:
	// Reached with a null buffer for the commands without a rule list, which kvfree accepts.
	kvfree(rule_buf);
	return ret;
}

int ethtool_set_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->set_rxnfc)
		return -EOPNOTSUPP;
	struct ethtool_rxnfc info;
	memset(&info, 0, sizeof(info));
	size_t info_size = cmd == ETHTOOL_SRXFH ? RXNFC_SHORT : sizeof(info);
	if (get(&info, useraddr, info_size))
		return -EFAULT;
	int rc = ops->set_rxnfc(dev, &info);
	if (rc)
		return rc;
	// Only an insertion writes the record back, because the driver may have chosen the rule's
	// location itself and the caller needs to learn it.
	if (cmd == ETHTOOL_SRXCLSRLINS)
		return put(useraddr, &info, info_size);
	return 0;
}

// Works as a two-step exchange: the caller first passes size 0 to learn the table's size, then
// calls again with enough room.
int ethtool_get_rxfh_indir(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
		return -EOPNOTSUPP;
	u32 dev_size = ops->get_rxfh_indir_size(dev);
	if (dev_size == 0)
		return -EOPNOTSUPP;
	u32 user_size;
	char __user *sizeaddr = (char __user *)useraddr + offsetof(struct ethtool_rxfh_indir, size);
	if (get(&user_size, sizeaddr, sizeof(user_size)))
		return -EFAULT;
	// The real size is stored before the caller's size is judged, so a caller turned away with
	// -EINVAL still learns how much room it needs. A larger buffer is fine; only dev_size entries
	// are filled.
	if (put(sizeaddr, &dev_size, sizeof(dev_size)))
		return -EFAULT;
	// Size 0 asks only for the size.
	if (user_size < dev_size)
		return user_size == 0 ? 0 : -EINVAL;
	u32 *indir = (u32 *)kcalloc(dev_size, sizeof(indir[0]), GFP_USER);
	if (!indir)
		return -ENOMEM;
	int ret = ops->get_rxfh(dev, indir, nullptr, nullptr);
	if (!ret)
		ret = put((char __user *)useraddr + offsetof(struct ethtool_rxfh_indir, ring_index), indir,
			  dev_size * sizeof(indir[0]));
	kfree(indir);
	return ret;
}

// A size of 0 restores the default spread; otherwise the table must have exactly the device's
// size. get_rxnfc is required because both paths need the number of rings.
int ethtool_set_rxfh_indir(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc)
		return -EOPNOTSUPP;
	u32 dev_size = ops->get_rxfh_indir_size(dev);
	if (!dev_size)
		return -EOPNOTSUPP;
	u32 user_size;
	if (get(&user_size, (char __user *)useraddr + offsetof(struct ethtool_rxfh_indir, size), sizeof(user_size)))
		return -EFAULT;
	if (user_size != 0 && user_size != dev_size)
		return -EINVAL;
	u32 rings;
	int ret = ring_count(dev, &rings);
	if (ret)
		return ret;
	u32 *indir = (u32 *)kcalloc(dev_size, sizeof(indir[0]), GFP_USER);
	if (!indir)
		return -ENOMEM;
	// Caller-supplied entries are checked against the ring count, while the default spread cannot
	// exceed it. Either way the driver sees a full table of dev_size entries.
	if (user_size == 0)
		ret = indir_default(indir, dev_size, rings);
	else
		ret = ethtool_indir_copy_check(
			indir, (char __user *)useraddr + offsetof(struct ethtool_rxfh_indir, ring_index), rings, dev_size);
	if (!ret)
		ret = ops->set_rxfh(dev, indir, nullptr, ETH_RSS_HASH_NO_CHANGE);
	if (!ret) {
		// The flag records that the table was chosen by the user and not by default. It changes
		// only after the driver accepted the table, so a failure leaves the old state described
		// correctly.
		if (user_size == 0)
			dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
		else
			dev->priv_flags |= IFF_RXFH_CONFIGURED;
	}
	kfree(indir);
	return ret;
}

namespace {

// The RSS record's header with the driver's sizes: reserved fields must be zero, and a
// context other than 0 needs the driver's context operation.
int rss_header(struct net_device *dev, void __user *useraddr, struct ethtool_rxfh *rxfh, u32 *dev_indir_size,
	       u32 *dev_key_size, bool has_contexts)
{
	// A driver without a size operation counts as having size 0, so a caller's table or key of
	// real length later fails the size comparison.
	const struct ethtool_ops *ops = ops_of(dev);
	*dev_indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
	*dev_key_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
	if (get(rxfh, useraddr, sizeof(*rxfh)))
		return -EFAULT;
	if (rxfh->rsvd8[0] || rxfh->rsvd8[1] || rxfh->rsvd8[2] || rxfh->rsvd32)
		return -EINVAL;
	if (rxfh->rss_context && !has_contexts)
		return -EOPNOTSUPP;
	return 0;
}

} // namespace

// Returns the hash function and, where asked for, the indirection table and the key. Size 0 for
// either part leaves it out; with both 0 the caller still learns the sizes and the function.
int ethtool_get_rxfh(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->get_rxfh)
		return -EOPNOTSUPP;
	u32 dev_indir_size, dev_key_size;
	struct ethtool_rxfh rxfh;
	int err = rss_header(dev, useraddr, &rxfh, &dev_indir_size, &dev_key_size, ops->get_rxfh_context != nullptr);
	if (err)
		return err;
	u32 user_indir_size = rxfh.indir_size, user_key_size = rxfh.key_size;
	rxfh.indir_size = dev_indir_size;
	rxfh.key_size = dev_key_size;
	// Writes indir_size and key_size in one go, which relies on the two being neighbours in the
	// record. It happens before the sizes are compared, so a mismatch also tells the caller the
	// right values.
	if (put((char __user *)useraddr + offsetof(struct ethtool_rxfh, indir_size), &rxfh.indir_size,
		2 * sizeof(u32)))
		return -EFAULT;
	if ((user_indir_size && user_indir_size != dev_indir_size) || (user_key_size && user_key_size != dev_key_size))
		return -EINVAL;
	size_t indir_bytes = (size_t)user_indir_size * sizeof(u32);
	size_t total = indir_bytes + user_key_size;
	// Table and key share one buffer, the table first. At least one byte is requested so that a
	// call without either part still gets an ordinary buffer. Zeroing keeps old kernel memory from
	// reaching the caller where the driver fills nothing in.
	u8 *rss_config = (u8 *)kzalloc(total ? total : 1, GFP_USER);
	if (!rss_config)
		return -ENOMEM;
	// A null pointer tells the driver that this part is not wanted.
	u32 *indir = user_indir_size ? (u32 *)rss_config : nullptr;
	u8 *hkey = user_key_size ? rss_config + indir_bytes : nullptr;
	u8 dev_hfunc = 0;
	int ret = rxfh.rss_context ? ops->get_rxfh_context(dev, indir, hkey, &dev_hfunc, rxfh.rss_context)
				   : ops->get_rxfh(dev, indir, hkey, &dev_hfunc);
	if (ret)
		goto out;
	ret = put((char __user *)useraddr + offsetof(struct ethtool_rxfh, hfunc), &dev_hfunc, sizeof(dev_hfunc));
	if (!ret)
		ret = put((char __user *)useraddr + offsetof(struct ethtool_rxfh, rss_config), rss_config, total);
out:
	kfree(rss_config);
	return ret;
}

// Changes table, key and hash function together, for the main context or a numbered one.
// Everything is copied and checked before the driver is called, so a bad table or key leaves the
// device as it was.
int ethtool_set_rxfh(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->get_rxnfc || !ops->set_rxfh)
		return -EOPNOTSUPP;
	u32 dev_indir_size, dev_key_size;
	struct ethtool_rxfh rxfh;
	int hdr = rss_header(dev, useraddr, &rxfh, &dev_indir_size, &dev_key_size, ops->set_rxfh_context != nullptr);
	if (hdr)
		return hdr;
	// A table of the device's size, the default, or none; a key of the device's size or
	// none; and something to change.
	if ((rxfh.indir_size && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE && rxfh.indir_size != dev_indir_size) ||
	    (rxfh.key_size && rxfh.key_size != dev_key_size) ||
	    (rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE && rxfh.key_size == 0 && rxfh.hfunc == ETH_RSS_HASH_NO_CHANGE))
		return -EINVAL;
	u32 rings;
	int ret = ring_count(dev, &rings);
	if (ret)
		return ret;
	// The table's space is reserved at the device's size even when indir_size is 0, and the key is
	// expected after it in the caller's memory too. With 128 entries and a 40-byte key, the key
	// starts at byte 512 and the total is 552.
	size_t indir_bytes = rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE ? (size_t)dev_indir_size * sizeof(u32) : 0;
	size_t total = indir_bytes + rxfh.key_size;
	u8 *rss_config = (u8 *)kzalloc(total ? total : 1, GFP_USER);
	if (!rss_config)
		return -ENOMEM;
	u32 *indir = nullptr;
	u8 *hkey = nullptr;
	bool delete_ = false;
	char __user *data = (char __user *)useraddr + offsetof(struct ethtool_rxfh, rss_config);
	// Three cases follow: a given table is copied and checked, size 0 on context 0 means the
	// default spread, and size 0 on another context asks for that context's deletion.
	// ETH_RXFH_INDIR_NO_CHANGE skips them all and leaves indir null.
	if (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE) {
		indir = (u32 *)rss_config;
		if (rxfh.indir_size) {
			ret = ethtool_indir_copy_check(indir, data, rings, rxfh.indir_size);
			if (ret)
				goto out;
		} else if (rxfh.rss_context == 0) {
			ret = indir_default(indir, dev_indir_size, rings);
			if (ret)
				goto out;
		} else {
			delete_ = true;
			indir = nullptr;
		}
	}
	if (rxfh.key_size) {
		hkey = rss_config + indir_bytes;
		if (get(hkey, data + indir_bytes, rxfh.key_size)) {
			ret = -EFAULT;
			goto out;
		}
	}
	// The context number is passed by pointer so that the driver can replace it, for instance when
	// it creates a context; the value is copied back to the caller below.
	if (rxfh.rss_context)
		ret = ops->set_rxfh_context(dev, indir, hkey, rxfh.hfunc, &rxfh.rss_context, delete_);
	else
		ret = ops->set_rxfh(dev, indir, hkey, rxfh.hfunc);
	if (ret)
		goto out;
	ret = put((char __user *)useraddr + offsetof(struct ethtool_rxfh, rss_context), &rxfh.rss_context,
		  sizeof(rxfh.rss_context));
	// The flag describes the main table only, so other contexts and calls that leave the table
	// alone do not touch it.
	if (rxfh.rss_context == 0 && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE) {
		if (rxfh.indir_size == 0)
			dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
		else
			dev->priv_flags |= IFF_RXFH_CONFIGURED;
	}
out:
	kfree(rss_config);
	return ret;
}

/* ---- tunables ---- */

namespace {

// The id's required value type and length, from a table of (id, type, length).
struct tunable_shape {
	u32 id, type_id, len;
};

// Both length and type must match the table exactly; an id that is not listed is refused with
// -EINVAL. This also limits the length that driver_tunable allocates and copies.
int shape_valid(const struct ethtool_tunable *tuna, const struct tunable_shape *shapes, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (shapes[i].id == tuna->id)
			return tuna->len == shapes[i].len && tuna->type_id == shapes[i].type_id ? 0 : -EINVAL;
	return -EINVAL;
}

constexpr struct tunable_shape tunable_shapes[] = {
	{ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, sizeof(u32)},
	{ETHTOOL_TX_COPYBREAK, ETHTOOL_TUNABLE_U32, sizeof(u32)},
	{ETHTOOL_PFC_PREVENTION_TOUT, ETHTOOL_TUNABLE_U16, sizeof(u16)},
};
constexpr struct tunable_shape phy_tunable_shapes[] = {
	{ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, sizeof(u8)},
	{ETHTOOL_PHY_FAST_LINK_DOWN, ETHTOOL_TUNABLE_U8, sizeof(u8)},
	{ETHTOOL_PHY_EDPD, ETHTOOL_TUNABLE_U16, sizeof(u16)},
};

int tunable_valid(const struct ethtool_tunable *tuna)
{
	return shape_valid(tuna, tunable_shapes, ARRAY_SIZE(tunable_shapes));
}

int phy_tunable_valid(const struct ethtool_tunable *tuna)
{
	return shape_valid(tuna, phy_tunable_shapes, ARRAY_SIZE(phy_tunable_shapes));
}

} // namespace

namespace {

// A tunable's value goes out after the header for a get and comes in from there for a set.
int driver_tunable(struct net_device *dev, void __user *useraddr, bool set)
{
	const struct ethtool_ops *ops = ops_of(dev);
	// Support is tested for the requested direction only: a driver may offer reading without
	// writing.
	if (set ? !ops->set_tunable : !ops->get_tunable)
		return -EOPNOTSUPP;
	struct ethtool_tunable tuna;
	if (get(&tuna, useraddr, sizeof(tuna)))
		return -EFAULT;
	int ret = tunable_valid(&tuna);
	if (ret)
		return ret;
	// The length was checked against the table first, so this is at most four bytes despite coming
	// from the caller.
	void *data = kzalloc(tuna.len, GFP_USER);
	if (!data)
		return -ENOMEM;
	char __user *value = (char __user *)useraddr + sizeof(tuna);
	// For a set, the value must arrive in full before the driver sees it; for a get, it is copied
	// out only if the driver succeeded.
	if (set) {
		ret = get(data, value, tuna.len);
		if (!ret)
			ret = ops->set_tunable(dev, &tuna, data);
	} else {
		ret = ops->get_tunable(dev, &tuna, data);
		if (!ret)
			ret = put(value, data, tuna.len);
	}
	kfree(data);
	return ret;
}

} // namespace

int ethtool_get_tunable(struct net_device *dev, void __user *useraddr) { return driver_tunable(dev, useraddr, false); }

int ethtool_set_tunable(struct net_device *dev, void __user *useraddr) { return driver_tunable(dev, useraddr, true); }

// The header is still checked, so a malformed request gets -EINVAL and a well-formed one
// -EOPNOTSUPP.
int ethtool_phy_tunable(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_tunable tuna;
	if (get(&tuna, useraddr, sizeof(tuna)))
		return -EFAULT;
	int ret = phy_tunable_valid(&tuna);
	if (ret)
		return ret;
	// PHY tunables belong to a PHY driver, and none is built.
	return -EOPNOTSUPP;
}

/* ---- per-queue coalescing ---- */

namespace {

constexpr size_t PER_QUEUE_HEAD = sizeof(struct ethtool_per_queue_op);

// Queue 37, for example, is bit 5 of word 1.
bool queue_selected(const u32 *mask, u32 bit) { return mask[bit / 32] & (1U << (bit % 32)); }

// Writes one record per selected queue, packed behind the header in ascending queue order with no
// gaps for unselected queues. If a queue fails, the records before it have already been written.
int get_per_queue_coalesce(struct net_device *dev, char __user *useraddr, const struct ethtool_per_queue_op *op)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->get_per_queue_coalesce)
		return -EOPNOTSUPP;
	char __user *out = useraddr + PER_QUEUE_HEAD;
	for (u32 bit = 0; bit < MAX_NUM_QUEUE; bit++) {
		if (!queue_selected(op->queue_mask, bit))
			continue;
		struct ethtool_coalesce coalesce;
		// The record is cleared for each queue so that fields the driver leaves alone do not carry
		// over stack contents or the previous queue's values.
		memset(&coalesce, 0, sizeof(coalesce));
		coalesce.cmd = ETHTOOL_GCOALESCE;
		int ret = ops->get_per_queue_coalesce(dev, bit, &coalesce);
		if (ret)
			return ret;
		if (put(out, &coalesce, sizeof(coalesce)))
			return -EFAULT;
		out += sizeof(coalesce);
	}
	return 0;
}

// Applies one packed record per selected queue, saving each queue's old settings first so that a
// failure part way can be undone. The get operation is needed for those savings.
int set_per_queue_coalesce(struct net_device *dev, char __user *useraddr, const struct ethtool_per_queue_op *op)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->set_per_queue_coalesce || !ops->get_per_queue_coalesce)
		return -EOPNOTSUPP;
	u32 n_queue = 0;
	// Counts the selected queues to size the backup, which holds one entry per selected queue and
	// not per possible queue.
	for (u32 w = 0; w < MAX_NUM_QUEUE / 32; w++)
		n_queue += (u32)__builtin_popcount(op->queue_mask[w]);
	if (!n_queue)
		return 0;
	struct ethtool_coalesce *backup = (struct ethtool_coalesce *)kcalloc(n_queue, sizeof(struct ethtool_coalesce), GFP_KERNEL);
	if (!backup)
		return -ENOMEM;
	char __user *in = useraddr + PER_QUEUE_HEAD;
	u32 done = 0;
	int ret = 0;
	for (u32 bit = 0; bit < MAX_NUM_QUEUE; bit++) {
		if (!queue_selected(op->queue_mask, bit))
			continue;
		// The old settings must be read before the new ones are applied, or there would be nothing
		// to restore.
		ret = ops->get_per_queue_coalesce(dev, bit, &backup[done]);
		if (ret)
			break;
		struct ethtool_coalesce coalesce;
		if (get(&coalesce, in, sizeof(coalesce))) {
			ret = -EFAULT;
			break;
		}
		ret = ops->set_per_queue_coalesce(dev, bit, &coalesce);
		if (ret)
			break;
		in += sizeof(coalesce);
		// Counted only after the driver accepted the settings, so a queue that fails is not among
		// those restored.
		done++;
	}
	if (ret) {
		// Put back what the queues before the failing one had.
		u32 k = 0;
		// Walks the mask in the same ascending order as above, so backup entry k belongs to the
		// k-th selected queue. If queues 2, 5 and 9 are selected and 9 fails, entries 0 and 1 go
		// back to 2 and 5. Results are ignored here, and ret keeps the first error.
		for (u32 bit = 0; bit < MAX_NUM_QUEUE && k < done; bit++)
			if (queue_selected(op->queue_mask, bit))
				ops->set_per_queue_coalesce(dev, bit, &backup[k++]);
	}
	kfree(backup);
	return ret;
}

} // namespace

// Copies the header with its queue mask into kernel memory once, and the helpers work from that
// copy. The sub-command in it must equal the one the dispatcher passed, since user memory may have
// changed in between.
int ethtool_set_per_queue(struct net_device *dev, void __user *useraddr, u32 sub_cmd)
{
	auto *op = (struct ethtool_per_queue_op *)kmalloc(sizeof(struct ethtool_per_queue_op), GFP_KERNEL);
	if (!op)
		return -ENOMEM;
	int ret;
	if (get(op, useraddr, sizeof(*op)))
		ret = -EFAULT;
	else if (op->sub_command != sub_cmd)
		ret = -EINVAL;
	else if (op->sub_command == ETHTOOL_GCOALESCE)
		ret = get_per_queue_coalesce(dev, (char __user *)useraddr, op);
	else if (op->sub_command == ETHTOOL_SCOALESCE)
		ret = set_per_queue_coalesce(dev, (char __user *)useraddr, op);
	else
		ret = -EOPNOTSUPP;
	kfree(op);
	return ret;
}

/* ---- link settings ---- */

namespace {

constexpr u32 NWORDS = __ETHTOOL_LINK_MODE_MASK_NU32;

// The layout user space sees: bitmaps are arrays of 32-bit words, unlike the unsigned long maps
// inside the kernel, so the two forms are converted word by word.
struct link_usettings {
	struct ethtool_link_settings base;
	struct {
		u32 supported[NWORDS];
		u32 advertising[NWORDS];
		u32 lp_advertising[NWORDS];
	} link_modes;
};
// A 48-byte base plus 3 * 3 * 4 = 36 bytes of maps. A change in the number of modes that needs
// another word stops the build here, as the conversions below are written for exactly three.
static_assert(sizeof(struct link_usettings) == 84, "base and three 3-word maps");

void bitmap_to_words(u32 *dst, const unsigned long *src)
{
	// The low half goes first whatever the machine's byte order: mode 35 ends up as bit 3 of word
	// 1, and mode 64 as bit 0 of word 2.
	dst[0] = (u32)src[0];
	dst[1] = (u32)(src[0] >> 32);
	dst[2] = (u32)src[1];
}

void words_to_bitmap(unsigned long *dst, const u32 *src)
{
	dst[0] = (unsigned long)src[0] | (unsigned long)src[1] << 32;
	// Bits past the last defined mode are dropped, so the driver is not handed modes that do not
	// exist.
	dst[1] = src[2] & ((1UL << (__ETHTOOL_LINK_MODE_MASK_NBITS - 64)) - 1);
}

} // namespace

// The caller states how many words its maps have; a wrong number gets the right one in reply, and
// the matching number gets the settings.
int ethtool_get_link_ksettings(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->get_link_ksettings)
		return -EOPNOTSUPP;
	struct ethtool_link_settings base;
	if (get(&base, useraddr, sizeof(base)))
		return -EFAULT;
	if (base.link_mode_masks_nwords != (s8)NWORDS) {
		// The handshake: tell the caller the size to come back with.
		memset(&base, 0, sizeof(base));
		base.cmd = ETHTOOL_GLINKSETTINGS;
		// The negative value, -3, marks this as a size reply and not as settings. It is returned
		// with success, so the caller must look at the sign.
		base.link_mode_masks_nwords = -(s8)NWORDS;
		return put(useraddr, &base, sizeof(base));
	}
	struct ethtool_link_ksettings ks;
	int err = __ethtool_get_link_ksettings(dev, &ks);
	if (err < 0)
		return err;
	struct link_usettings u;
	memset(&u, 0, sizeof(u));
	u.base = ks.base;
	// The driver's base was copied over the whole header, so the command and the word count are
	// set afterwards.
	u.base.cmd = ETHTOOL_GLINKSETTINGS;
	u.base.link_mode_masks_nwords = (s8)NWORDS;
	bitmap_to_words(u.link_modes.supported, ks.link_modes.supported);
	bitmap_to_words(u.link_modes.advertising, ks.link_modes.advertising);
	bitmap_to_words(u.link_modes.lp_advertising, ks.link_modes.lp_advertising);
	return put(useraddr, &u, sizeof(u));
}

int ethtool_set_link_ksettings(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = ops_of(dev);
	if (!ops->set_link_ksettings)
		return -EOPNOTSUPP;
	struct ethtool_link_settings base;
	if (get(&base, useraddr, sizeof(base)))
		return -EFAULT;
	// Setting has no size exchange: a caller must already know the right count, normally from an
	// earlier get. The check comes before the full record is read, as a caller with smaller maps
	// may not own that much memory.
	if (base.link_mode_masks_nwords != (s8)NWORDS)
		return -EINVAL;
	struct link_usettings u;
	if (get(&u, useraddr, sizeof(u)))
		return -EFAULT;
	// The record may have changed between the two reads.
	if (u.base.link_mode_masks_nwords != (s8)NWORDS)
		return -EINVAL;
	struct ethtool_link_ksettings ks;
	// Clears any part of the settings beyond the base and the three maps, so the driver does not
	// read leftover stack contents there.
	memset(&ks, 0, sizeof(ks));
	ks.base = u.base;
	words_to_bitmap(ks.link_modes.supported, u.link_modes.supported);
	words_to_bitmap(ks.link_modes.advertising, u.link_modes.advertising);
	words_to_bitmap(ks.link_modes.lp_advertising, u.link_modes.lp_advertising);
	return ops->set_link_ksettings(dev, &ks);
}
