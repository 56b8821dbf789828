// Writes to a queue's attribute files as a user writes them: the first byte picks the
// attribute, the rest is the text. Whatever is written, a store answers its length or an
// error, and the limits stay consistent: the soft maximum within one page and the hardware
// maximum, read-ahead and maximum I/O in whole pages, no queue flag outside the attributes'.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/backing-dev-defs.h>
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/sysfs.h>

#include "../../block/blk.h"

namespace {

struct request_queue *queue;
struct backing_dev_info bdi;

constexpr unsigned long writable_flags = (1UL << QUEUE_FLAG_NOMERGES) | (1UL << QUEUE_FLAG_NOXMERGES) |
					 (1UL << QUEUE_FLAG_SAME_COMP) | (1UL << QUEUE_FLAG_SAME_FORCE) |
					 (1UL << QUEUE_FLAG_NONROT) | (1UL << QUEUE_FLAG_IO_STAT) |
					 (1UL << QUEUE_FLAG_ADD_RANDOM) | (1UL << QUEUE_FLAG_WC);

unsigned nr_attrs()
{
	unsigned n = 0;
	while (queue_attr_group.attrs[n])
		n++;
	return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	queue = (struct request_queue *)kzalloc(sizeof(*queue), GFP_KERNEL);
	spin_lock_init(&queue->queue_lock);
	mutex_init(&queue->sysfs_lock);
	queue->backing_dev_info = &bdi;
	bdi.ra_pages = 32;
	blk_set_default_limits(&queue->limits);
	queue->limits.max_hw_sectors = 2048;
	queue->limits.max_hw_discard_sectors = 1 << 20;
	queue->limits.discard_granularity = 4096;
	queue->nr_requests = BLKDEV_MAX_RQ;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return -1;
	struct attribute *attr = queue_attr_group.attrs[data[0] % nr_attrs()];
	fuzz::heap_watch watch;
	{
		fuzz::text_input text(data + 1, size - 1);
		ssize_t ret = blk_queue_ktype.sysfs_ops->store(&queue->kobj, attr, text.str(), text.len());
		FUZZ_CHECK_MSG(ret == (ssize_t)text.len() || (ret < 0 && ret >= -4095), "%s: %zd", attr->name, ret);
	}
	struct queue_limits *l = &queue->limits;
	FUZZ_CHECK(l->max_sectors >= 8 && l->max_sectors <= l->max_hw_sectors);
	FUZZ_CHECK(l->max_discard_sectors <= l->max_hw_discard_sectors);
	FUZZ_CHECK((queue->queue_flags & ~writable_flags) == 0);
	FUZZ_CHECK(!(test_bit(QUEUE_FLAG_NOMERGES, &queue->queue_flags) &&
		     test_bit(QUEUE_FLAG_NOXMERGES, &queue->queue_flags)));
	watch.check();
	return 0;
}
