// The "queue" directory of a registered disk: its attributes, registration and removal,
// and the release of the queue once its last reference is gone.
#include <ombri/backing-dev.h>
#include <ombri/blk-cgroup.h>
#include <ombri/blkdev.h>
#include <ombri/elevator.h>
#include <ombri/iocontext.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

#include "blk-stat.h"
#include "blk-mq.h"
#include "blk.h"

// Exposes a request queue's limits, flags and tunables as small text files and ties the directory
// to the disk's registration. A read or write enters through queue_attr_show or queue_attr_store,
// which recover the queue from its kobject and the handler pair from the attribute, take
// sysfs_lock, turn away a dying queue and then run the handler. blk_register_queue adds the
// directory, then the multi-queue and scheduler entries; blk_unregister_queue removes those
// entries before the directory. Both hold sysfs_dir_lock, with sysfs_lock nested inside. Once the
// kobject's last reference is dropped, release passes through a work item and an RCU callback
// before blk_free_queue runs.
struct queue_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct request_queue *, char *);
	ssize_t (*store)(struct request_queue *, const char *, size_t);
};

static ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

/* Decimal text as an unsigned long; values that do not fit 32 bits are refused. */
static ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
	unsigned long v;
	int err = kstrtoul(page, 10, &v);
	// The text is parsed into a local, so *var stays untouched on failure. 4294967295 passes and
	// 4294967296 gets -EINVAL; the bound lets callers narrow the value to unsigned int without
	// losing bits.
	if (err || v > UINT_MAX)
		return -EINVAL;
	*var = v;
	// Returning the full count tells sysfs that the whole write was consumed. Handlers that parse
	// through this function hand the same value back as their own result.
	return (ssize_t)count;
}

static ssize_t queue_requests_show(struct request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }
static ssize_t queue_requests_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long nr;
	// Changing the depth is the multi-queue engine's; a bio-based queue has none.
	if (!queue_is_mq(q))
		return -EINVAL;
	ssize_t ret = queue_var_store(&nr, page, count);
	if (ret < 0)
		return ret;
	// A depth below the minimum is raised to it instead of refused. No upper bound is checked
	// here, and an error from blk_mq_update_nr_requests replaces the byte count as the result.
	if (nr < BLKDEV_MIN_RQ)
		nr = BLKDEV_MIN_RQ;
	int err = blk_mq_update_nr_requests(q, (unsigned int)nr);
	return err ? err : ret;
}

static ssize_t queue_ra_show(struct request_queue *q, char *page)
{
	// ra_pages counts pages while the file counts KiB. With 4 KiB pages PAGE_SHIFT is 12 and the
	// shift 2, so 32 pages read as 128.
	return queue_var_show(q->backing_dev_info->ra_pages << (PAGE_SHIFT - 10), page);
}
static ssize_t queue_ra_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long ra_kb;
	ssize_t ret = queue_var_store(&ra_kb, page, count);
	if (ret < 0)
		return ret;
	// Rounds down to whole pages: with 4 KiB pages, writing 130 stores 32 pages and reads back as
	// 128, and a value below 4 stores 0.
	q->backing_dev_info->ra_pages = ra_kb >> (PAGE_SHIFT - 10);
	return ret;
}

static ssize_t queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
	// The limit is in 512-byte sectors, so halving it gives KiB: 2048 sectors read as 1024.
	return queue_var_show(q->limits.max_hw_sectors >> 1, page);
}
static ssize_t queue_max_sectors_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.max_sectors >> 1, page);
}
// Accepts a size from one page up to the smaller of the two fixed limits. With 4 KiB pages,
// max_hw_sectors 2048 and max_dev_sectors 1024 the range is 4 to 512 KiB: writing 256 stores
// max_sectors 512 and io_pages 64, while 1024 gets -EINVAL.
static ssize_t queue_max_sectors_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long max_sectors_kb, max_hw_sectors_kb = q->limits.max_hw_sectors >> 1,
				      page_kb = 1 << (PAGE_SHIFT - 10);
	ssize_t ret = queue_var_store(&max_sectors_kb, page, count);
	if (ret < 0)
		return ret;
	// A max_dev_sectors of zero means that no device limit is set. A nonzero one can lower the
	// ceiling but not raise it.
	if (q->limits.max_dev_sectors && (q->limits.max_dev_sectors >> 1) < max_hw_sectors_kb)
		max_hw_sectors_kb = q->limits.max_dev_sectors >> 1;
	// The lower bound also keeps io_pages, computed below by dividing by the page size, at 1 or
	// more.
	if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < page_kb)
		return -EINVAL;
	// max_sectors and io_pages express one limit in two units, so both are changed within the same
	// queue_lock section.
	spin_lock_irq(&q->queue_lock);
	q->limits.max_sectors = (unsigned)max_sectors_kb << 1;
	q->backing_dev_info->io_pages = max_sectors_kb >> (PAGE_SHIFT - 10);
	spin_unlock_irq(&q->queue_lock);
	return ret;
}

// The expression is expanded inside the generated function, so it may refer to the parameter q.
// The result passes through queue_var_show as an unsigned long.
#define QUEUE_SHOW(name, expr) \
	static ssize_t queue_##name##_show(struct request_queue *q, char *page) { return queue_var_show((expr), page); }
// Converts a 32-bit sector count to bytes. The cast binds before the shift, so the arithmetic is
// done in 64 bits: 8388608 sectors give 4294967296, which would wrap to 0 in 32 bits.
#define QUEUE_SHOW_BYTES(name, field) \
	static ssize_t queue_##name##_show(struct request_queue *q, char *page) \
	{ \
		return sprintf(page, "%llu\n", (unsigned long long)q->limits.field << 9); \
	}

// Two of the handlers generated here, discard_zeroes_data and nr_zones, answer a constant 0
// whatever the queue holds.
QUEUE_SHOW(max_segments, q->limits.max_segments)
QUEUE_SHOW(max_discard_segments, q->limits.max_discard_segments)
QUEUE_SHOW(max_integrity_segments, q->limits.max_integrity_segments)
QUEUE_SHOW(max_segment_size, q->limits.max_segment_size)
QUEUE_SHOW(logical_block_size, queue_logical_block_size(q))
QUEUE_SHOW(physical_block_size, q->limits.physical_block_size)
QUEUE_SHOW(chunk_sectors, q->limits.chunk_sectors)
QUEUE_SHOW(io_min, q->limits.io_min)
QUEUE_SHOW(io_opt, q->limits.io_opt)
QUEUE_SHOW(discard_granularity, q->limits.discard_granularity)
QUEUE_SHOW(discard_zeroes_data, 0UL)
QUEUE_SHOW(nr_zones, 0UL)
QUEUE_SHOW_BYTES(discard_max, max_discard_sectors)
QUEUE_SHOW_BYTES(discard_max_hw, max_hw_discard_sectors)
QUEUE_SHOW_BYTES(write_same_max, max_write_same_sectors)
QUEUE_SHOW_BYTES(write_zeroes_max, max_write_zeroes_sectors)

static ssize_t queue_discard_max_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long max_discard;
	ssize_t ret = queue_var_store(&max_discard, page, count);
	if (ret < 0)
		return ret;
	// The mask picks out the remainder when the granularity is a power of two: with 4096, a write
	// of 1048576 passes and 1049000 gets -EINVAL. A granularity of zero skips the test, which
	// would otherwise mask with all ones.
	if (q->limits.discard_granularity && (max_discard & (q->limits.discard_granularity - 1)))
		return -EINVAL;
	max_discard >>= 9;
	// Unlike max_sectors_kb, a value above the hardware limit is lowered to it silently, so the
	// file may read back less than was written. Writing 0 sets the limit to zero sectors.
	if (max_discard > q->limits.max_hw_discard_sectors)
		max_discard = q->limits.max_hw_discard_sectors;
	q->limits.max_discard_sectors = (unsigned)max_discard;
	return ret;
}

static ssize_t queue_scheduler_show(struct request_queue *q, char *page) { return elv_iosched_show(q, page); }
static ssize_t queue_scheduler_store(struct request_queue *q, const char *page, size_t count)
{
	return elv_iosched_store(q, page, count);
}

// Generates both handlers for a file backed by one queue flag. With neg set, the file shows the
// opposite of the flag, and the store inverts the input before choosing between set and clear. A
// nonzero number counts as 1.
#define QUEUE_FLAG_SHOW_STORE(name, flag, neg) \
	static ssize_t queue_##name##_show(struct request_queue *q, char *page) \
	{ \
		int bit = test_bit(QUEUE_FLAG_##flag, &q->queue_flags); \
		return queue_var_show((unsigned long)(neg ? !bit : bit), page); \
	} \
	static ssize_t queue_##name##_store(struct request_queue *q, const char *page, size_t count) \
	{ \
		unsigned long val; \
		ssize_t ret = queue_var_store(&val, page, count); \
		if (ret < 0) \
			return ret; \
		if (neg) \
			val = !val; \
		if (val) \
			blk_queue_flag_set(QUEUE_FLAG_##flag, q); \
		else \
			blk_queue_flag_clear(QUEUE_FLAG_##flag, q); \
		return ret; \
	}

// The file behind this pair is "rotational", the opposite of the flag: writing 0 turns into 1 and
// sets QUEUE_FLAG_NONROT, after which the file reads 0.
QUEUE_FLAG_SHOW_STORE(nonrot, NONROT, 1)
QUEUE_FLAG_SHOW_STORE(random, ADD_RANDOM, 0)
QUEUE_FLAG_SHOW_STORE(iostats, IO_STAT, 0)

static ssize_t queue_zoned_show(struct request_queue *q, char *page)
{
	switch (q->limits.zoned) {
	case BLK_ZONED_HA: return sprintf(page, "host-aware\n");
	case BLK_ZONED_HM: return sprintf(page, "host-managed\n");
	default: return sprintf(page, "none\n");
	}
}

static ssize_t queue_nomerges_show(struct request_queue *q, char *page)
{
	// Packs two flags into one number: NOMERGES alone reads as 2, NOXMERGES alone as 1, neither as
	// 0.
	return queue_var_show((unsigned long)((blk_queue_nomerges(q) << 1) | blk_queue_noxmerges(q)), page);
}
static ssize_t queue_nomerges_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long nm;
	ssize_t ret = queue_var_store(&nm, page, count);
	if (ret < 0)
		return ret;
	// Both flags are cleared first, so a write leaves at most one of them set: 2 sets NOMERGES,
	// any other nonzero number sets NOXMERGES, and 0 leaves both clear. Between the steps, code
	// testing the flags can briefly see neither.
	blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
	blk_queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
	if (nm == 2)
		blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
	else if (nm)
		blk_queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
	return ret;
}

static ssize_t queue_rq_affinity_show(struct request_queue *q, char *page)
{
	bool set = test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags);
	bool force = test_bit(QUEUE_FLAG_SAME_FORCE, &q->queue_flags);
	// The shift encodes both flags: SAME_COMP alone gives 1 << 0 = 1, both give 1 << 1 = 2, and
	// without SAME_COMP the result is 0 whatever SAME_FORCE holds.
	return queue_var_show((unsigned long)(set << force), page);
}
static ssize_t queue_rq_affinity_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long val;
	ssize_t ret = queue_var_store(&val, page, count);
	if (ret < 0)
		return ret;
	// The inverse of the encoding in queue_rq_affinity_show. Each of the three levels writes both
	// flags, so nothing is left over from the previous level.
	if (val == 2) {
		blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
		blk_queue_flag_set(QUEUE_FLAG_SAME_FORCE, q);
	} else if (val == 1) {
		blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
		blk_queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
	} else if (val == 0) {
		blk_queue_flag_clear(QUEUE_FLAG_SAME_COMP, q);
		blk_queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
	}
	return ret;
}

static ssize_t queue_poll_show(struct request_queue *q, char *page)
{
	return queue_var_show((unsigned long)test_bit(QUEUE_FLAG_POLL, &q->queue_flags), page);
}
/* Polling needs a tag set with poll queues, which only multi-queue drivers have. */
static ssize_t queue_poll_store(struct request_queue *q, const char *page, size_t count)
{
	// The order of the tests matters: a bio-based queue may have no tag set, and
	// map[HCTX_TYPE_POLL] is meaningful once nr_maps is known to reach past that index.
	if (!q->tag_set || q->tag_set->nr_maps <= HCTX_TYPE_POLL || !q->tag_set->map[HCTX_TYPE_POLL].nr_queues)
		return -EINVAL;
	unsigned long poll_on;
	ssize_t ret = queue_var_store(&poll_on, page, count);
	if (ret < 0)
		return ret;
	if (poll_on)
		blk_queue_flag_set(QUEUE_FLAG_POLL, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_POLL, q);
	return ret;
}

/* -1 is classic polling, 0 adaptive hybrid polling, else a fixed sleep in microseconds. */
static ssize_t queue_poll_delay_show(struct request_queue *q, char *page)
{
	// Classic mode must bypass the division: -1 / 1000 is 0 in integer arithmetic, which would
	// read as adaptive polling.
	int val = q->poll_nsec == BLK_MQ_POLL_CLASSIC ? BLK_MQ_POLL_CLASSIC : q->poll_nsec / 1000;
	return sprintf(page, "%d\n", val);
}
static ssize_t queue_poll_delay_store(struct request_queue *q, const char *page, size_t count)
{
	if (!q->mq_ops || !q->mq_ops->poll)
		return -EINVAL;
	int val;
	// A signed parse is needed here, since queue_var_store would refuse the -1 that selects
	// classic polling.
	int err = kstrtoint(page, 10, &val);
	if (err < 0)
		return err;
	// The value is kept in nanoseconds in an int, hence the ceiling: INT_MAX / 1000 is 2147483,
	// which becomes 2147483000 and fits, while 2147484 would overflow. Negative numbers other than
	// -1 get -EINVAL.
	if (val == BLK_MQ_POLL_CLASSIC)
		q->poll_nsec = BLK_MQ_POLL_CLASSIC;
	else if (val >= 0 && val <= INT_MAX / 1000)
		q->poll_nsec = val * 1000;
	else
		return -EINVAL;
	return (ssize_t)count;
}

static ssize_t queue_wc_show(struct request_queue *q, char *page)
{
	if (test_bit(QUEUE_FLAG_WC, &q->queue_flags))
		return sprintf(page, "write back\n");
	return sprintf(page, "write through\n");
}
static ssize_t queue_wc_store(struct request_queue *q, const char *page, size_t count)
{
	// Only the leading characters are compared, so the newline that echo appends does no harm.
	// "none" clears the same flag as "write through" and therefore reads back as "write through".
	if (!strncmp(page, "write back", 10))
		blk_queue_flag_set(QUEUE_FLAG_WC, q);
	else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4))
		blk_queue_flag_clear(QUEUE_FLAG_WC, q);
	else
		return -EINVAL;
	return (ssize_t)count;
}

static ssize_t queue_fua_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", (unsigned)test_bit(QUEUE_FLAG_FUA, &q->queue_flags));
}
static ssize_t queue_dax_show(struct request_queue *q, char *page)
{
	return queue_var_show((unsigned long)test_bit(QUEUE_FLAG_DAX, &q->queue_flags), page);
}

/* No write-back throttling policy is built, so none is ever attached. */
static ssize_t queue_wb_lat_show(struct request_queue *, char *) { return -EINVAL; }
static ssize_t queue_wb_lat_store(struct request_queue *, const char *page, size_t)
{
	long long val;
	// Text that is not a number gets the parser's own error; a well-formed number is then refused
	// as well.
	int ret = kstrtoll(page, 10, &val);
	if (ret < 0)
		return ret;
	return -EINVAL;
}

static ssize_t queue_io_timeout_show(struct request_queue *q, char *page)
{
	// rq_timeout is kept in jiffies. blk_add_timer gives it to requests that bring no time-out of
	// their own.
	return sprintf(page, "%u\n", jiffies_to_msecs(q->rq_timeout));
}
static ssize_t queue_io_timeout_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned int val;
	int err = kstrtou32(page, 10, &val);
	// Zero is refused because blk_add_timer would then set the deadline of such requests to the
	// current jiffy, making them due at once.
	if (err || val == 0)
		return -EINVAL;
	// The conversion rounds up to whole jiffies, so the file may read back a larger number: at 250
	// ticks a second, 1 ms becomes one jiffy and reads as 4.
	blk_queue_rq_timeout(q, (unsigned)msecs_to_jiffies(val));
	return (ssize_t)count;
}

// Ties a file name and mode to its handlers. A read-only file has mode 0444 and a null store;
// queue_attr_store checks for that null before calling.
#define QE(var, nm, mode, sh, st) static struct queue_sysfs_entry queue_##var##_entry = {{nm, mode}, sh, st}
QE(requests, "nr_requests", 0644, queue_requests_show, queue_requests_store);
QE(ra, "read_ahead_kb", 0644, queue_ra_show, queue_ra_store);
QE(max_hw_sectors, "max_hw_sectors_kb", 0444, queue_max_hw_sectors_show, nullptr);
QE(max_sectors, "max_sectors_kb", 0644, queue_max_sectors_show, queue_max_sectors_store);
QE(max_segments, "max_segments", 0444, queue_max_segments_show, nullptr);
QE(max_discard_segments, "max_discard_segments", 0444, queue_max_discard_segments_show, nullptr);
QE(max_integrity_segments, "max_integrity_segments", 0444, queue_max_integrity_segments_show, nullptr);
QE(max_segment_size, "max_segment_size", 0444, queue_max_segment_size_show, nullptr);
QE(iosched, "scheduler", 0644, queue_scheduler_show, queue_scheduler_store);
// A second name for the logical block size, served by the same handler as the file below.
QE(hw_sector_size, "hw_sector_size", 0444, queue_logical_block_size_show, nullptr);
QE(logical_block_size, "logical_block_size", 0444, queue_logical_block_size_show, nullptr);
QE(physical_block_size, "physical_block_size", 0444, queue_physical_block_size_show, nullptr);
QE(chunk_sectors, "chunk_sectors", 0444, queue_chunk_sectors_show, nullptr);
QE(io_min, "minimum_io_size", 0444, queue_io_min_show, nullptr);
QE(io_opt, "optimal_io_size", 0444, queue_io_opt_show, nullptr);
QE(discard_granularity, "discard_granularity", 0444, queue_discard_granularity_show, nullptr);
QE(discard_max, "discard_max_bytes", 0644, queue_discard_max_show, queue_discard_max_store);
QE(discard_max_hw, "discard_max_hw_bytes", 0444, queue_discard_max_hw_show, nullptr);
QE(discard_zeroes_data, "discard_zeroes_data", 0444, queue_discard_zeroes_data_show, nullptr);
QE(write_same_max, "write_same_max_bytes", 0444, queue_write_same_max_show, nullptr);
QE(write_zeroes_max, "write_zeroes_max_bytes", 0444, queue_write_zeroes_max_show, nullptr);
QE(nonrot, "rotational", 0644, queue_nonrot_show, queue_nonrot_store);
QE(zoned, "zoned", 0444, queue_zoned_show, nullptr);
QE(nr_zones, "nr_zones", 0444, queue_nr_zones_show, nullptr);
QE(nomerges, "nomerges", 0644, queue_nomerges_show, queue_nomerges_store);
QE(rq_affinity, "rq_affinity", 0644, queue_rq_affinity_show, queue_rq_affinity_store);
QE(iostats, "iostats", 0644, queue_iostats_show, queue_iostats_store);
QE(random, "add_random", 0644, queue_random_show, queue_random_store);
QE(poll, "io_poll", 0644, queue_poll_show, queue_poll_store);
QE(wc, "write_cache", 0644, queue_wc_show, queue_wc_store);
QE(fua, "fua", 0444, queue_fua_show, nullptr);
QE(dax, "dax", 0444, queue_dax_show, nullptr);
QE(wb_lat, "wbt_lat_usec", 0644, queue_wb_lat_show, queue_wb_lat_store);
QE(poll_delay, "io_poll_delay", 0644, queue_poll_delay_show, queue_poll_delay_store);
QE(io_timeout, "io_timeout", 0644, queue_io_timeout_show, queue_io_timeout_store);
#undef QE

// sysfs walks this list up to the null entry, so that entry must stay last. An attribute defined
// above but not listed here gets no file.
static struct attribute *queue_attrs[] = {
	&queue_requests_entry.attr, &queue_ra_entry.attr, &queue_max_hw_sectors_entry.attr,
	&queue_max_sectors_entry.attr, &queue_max_segments_entry.attr, &queue_max_discard_segments_entry.attr,
	&queue_max_integrity_segments_entry.attr, &queue_max_segment_size_entry.attr, &queue_iosched_entry.attr,
	&queue_hw_sector_size_entry.attr, &queue_logical_block_size_entry.attr,
	&queue_physical_block_size_entry.attr, &queue_chunk_sectors_entry.attr, &queue_io_min_entry.attr,
	&queue_io_opt_entry.attr, &queue_discard_granularity_entry.attr, &queue_discard_max_entry.attr,
	&queue_discard_max_hw_entry.attr, &queue_discard_zeroes_data_entry.attr, &queue_write_same_max_entry.attr,
	&queue_write_zeroes_max_entry.attr, &queue_nonrot_entry.attr, &queue_zoned_entry.attr,
	&queue_nr_zones_entry.attr, &queue_nomerges_entry.attr, &queue_rq_affinity_entry.attr,
	&queue_iostats_entry.attr, &queue_random_entry.attr, &queue_poll_entry.attr, &queue_wc_entry.attr,
	&queue_fua_entry.attr, &queue_dax_entry.attr, &queue_wb_lat_entry.attr, &queue_poll_delay_entry.attr,
	&queue_io_timeout_entry.attr, nullptr,
};
// Counts the null terminator too: 35 + 1 = 36. Adding or removing an attribute means changing this
// number.
static_assert(sizeof(queue_attrs) / sizeof(queue_attrs[0]) == 36, "35 attributes");

// Consulted for each attribute when blk_register_queue creates the group; returning 0 leaves the
// file out. In the test below queue_is_mq comes first, so mq_ops is not followed on a bio-based
// queue.
static umode_t queue_attr_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);
	// "io_timeout" belongs to multi-queue drivers with a time-out operation.
	if (attr == &queue_io_timeout_entry.attr && (!queue_is_mq(q) || !q->mq_ops->timeout))
		return 0;
	return attr->mode;
}

// Without a group name the files go straight into the "queue" directory instead of a subdirectory.
const struct attribute_group queue_attr_group = {
	.name = nullptr, .is_visible = queue_attr_visible, .is_bin_visible = nullptr, .attrs = queue_attrs,
	.bin_attrs = nullptr,
};

static ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	// This works because the attributes in queue_attrs are embedded in a queue_sysfs_entry. A bare
	// attribute added to that list would make the pointer computed here meaningless.
	struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);
	if (!entry->show)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	// The dying test and the handler share one sysfs_lock section. Handlers run with the mutex
	// held and must not take it themselves.
	ssize_t res = blk_queue_dying(q) ? -ENOENT : entry->show(q, page);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

static ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);
	if (!entry->store)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	// The same locking as for reads, so a store also excludes shows and other stores on this
	// queue.
	ssize_t res = blk_queue_dying(q) ? -ENOENT : entry->store(q, page, length);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

// Runs after the grace period requested by __blk_release_queue and frees what is left of the
// queue.
static void blk_free_queue_rcu(struct rcu_head *head)
{
	blk_free_queue(container_of(head, struct request_queue, rcu_head));
}

// The part of the release that runs in process context, where sleeping is allowed. It tears down
// statistics, scheduler and cgroup state in turn, then hands the queue to RCU.
static void __blk_release_queue(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, release_work);
	// An active polling callback has to come off the queue's statistics before its memory is freed
	// on the next line.
	if (test_bit(QUEUE_FLAG_POLL_STATS, &q->queue_flags))
		blk_stat_remove_callback(q, q->poll_cb);
	blk_stat_free_callback(q->poll_cb);
	q->poll_cb = nullptr;
	blk_free_queue_stats(q->stats);
	q->stats = nullptr;
	// The io contexts' ties to this queue are cleared while the scheduler is still attached; the
	// pointer is reset after elevator_exit has finished with it.
	if (q->elevator) {
		ioc_clear_queue(q);
		elevator_exit(q, q->elevator);
		q->elevator = nullptr;
	}
	blkcg_exit_queue(q);
	// The queue's memory must outlast this function: RCU readers that already hold a pointer to it
	// may go on using it until the grace period ends.
	call_rcu(&q->rcu_head, blk_free_queue_rcu);
}

// Called by the kobject core when the last reference is dropped. The teardown is deferred to a
// work item, so whoever drops that reference does not run it in its own context.
static void blk_release_queue(struct kobject *kobj)
{
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);
	INIT_WORK(&q->release_work, __blk_release_queue);
	schedule_work(&q->release_work);
}

static const struct sysfs_ops queue_sysfs_ops = {
	.show = queue_attr_show,
	.store = queue_attr_store,
};

// Binds the queue's kobject to its release and to the two dispatchers. There are no default
// attributes here, because blk_register_queue creates the files from queue_attr_group.
struct kobj_type blk_queue_ktype = {
	.release = blk_release_queue,
	.sysfs_ops = &queue_sysfs_ops,
	.default_attrs = nullptr,
	.default_groups = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
	.get_ownership = nullptr,
	.reserved = {},
};

// Makes the queue visible under its disk. Returns 0 or a negative error, and each failing step
// undoes the earlier ones, so on failure the directory is gone and QUEUE_FLAG_REGISTERED has not
// been set here.
int blk_register_queue(struct gendisk *disk)
{
	struct device *dev = disk_to_dev(disk);
	struct request_queue *q = disk->queue;
	int ret;

	if (WARN_ON(!q))
		return -ENXIO;
	WARN_ONCE(blk_queue_registered(q), "%s is registering an already registered queue\n",
		  kobject_name(&dev->kobj));
	// Done once in a queue's life: blk_unregister_queue leaves the flag set, so a later
	// registration skips this. In per-CPU mode, taking and dropping usage references avoids a
	// shared counter.
	if (!blk_queue_init_done(q)) {
		blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
		percpu_ref_switch_to_percpu(&q->q_usage_counter);
	}
	// Covers creation and removal of directories, and is taken before sysfs_lock, which the
	// attribute handlers need. Reversing that order in one place could deadlock.
	mutex_lock(&q->sysfs_dir_lock);
	// The reference taken on the disk's device here is held for as long as the queue is
	// registered. Each failure path below drops it, and otherwise blk_unregister_queue does.
	ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
	if (ret < 0) {
		kobject_put(&dev->kobj);
		goto unlock;
	}
	ret = sysfs_create_group(&q->kobj, &queue_attr_group);
	if (ret) {
		kobject_del(&q->kobj);
		kobject_put(&dev->kobj);
		goto unlock;
	}
	if (queue_is_mq(q)) {
		ret = __blk_mq_register_dev(dev, q);
		if (ret) {
			kobject_del(&q->kobj);
			kobject_put(&dev->kobj);
			goto unlock;
		}
	}
	mutex_lock(&q->sysfs_lock);
	if (q->elevator) {
		// Passing false holds back the scheduler's own event, which is sent further down, after
		// the queue's.
		ret = elv_register_queue(q, false);
		if (ret) {
			// sysfs_lock is released before the multi-queue entries are removed, matching
			// blk_unregister_queue, which also calls blk_mq_unregister_dev without it.
			mutex_unlock(&q->sysfs_lock);
			if (queue_is_mq(q))
				blk_mq_unregister_dev(dev, q);
			kobject_del(&q->kobj);
			kobject_put(&dev->kobj);
			goto unlock;
		}
	}
	// Set once the directories exist. From here on blk_unregister_queue has something to undo.
	blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
	kobject_uevent(&q->kobj, KOBJ_ADD);
	if (q->elevator)
		kobject_uevent(&q->elevator->kobj, KOBJ_ADD);
	mutex_unlock(&q->sysfs_lock);
	ret = 0;
unlock:
	mutex_unlock(&q->sysfs_dir_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(blk_register_queue);

void blk_unregister_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	if (WARN_ON(!q))
		return;
	// Turns a call for a queue that was not registered, or was already removed, into a no-op, so
	// the device reference is not dropped twice.
	if (!blk_queue_registered(q))
		return;
	// The mutex is released again before sysfs_dir_lock is taken, which keeps the order used by
	// blk_register_queue.
	mutex_lock(&q->sysfs_lock);
	blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
	mutex_unlock(&q->sysfs_lock);
	mutex_lock(&q->sysfs_dir_lock);
	if (queue_is_mq(q) && q->mq_sysfs_init_done)
		blk_mq_unregister_dev(disk_to_dev(disk), q);
	// The scheduler's entries go while their parent directory still exists. Holding sysfs_lock
	// keeps attribute handlers out in the meantime.
	mutex_lock(&q->sysfs_lock);
	if (q->elevator)
		elv_unregister_queue(q);
	mutex_unlock(&q->sysfs_lock);
	// The event carries the kobject's path, so it has to be sent before kobject_del takes the
	// object out of the hierarchy.
	kobject_uevent(&q->kobj, KOBJ_REMOVE);
	kobject_del(&q->kobj);
	mutex_unlock(&q->sysfs_dir_lock);
	// Balances the kobject_get in blk_register_queue.
	kobject_put(&disk_to_dev(disk)->kobj);
}
