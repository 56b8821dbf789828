/* The records of a zram device, shared between the driver and its tests (which read the
 * counters and the slot flags behind the sysfs files). */
#ifndef OMBRI_DRIVERS_BLOCK_ZRAM_ZRAM_DRV_H
#define OMBRI_DRIVERS_BLOCK_ZRAM_ZRAM_DRV_H

#include <ombri/atomic.h>
#include <ombri/blk_types.h>
#include <ombri/idr.h>
#include <ombri/mutex.h>
#include <ombri/rwsem.h>
#include <ombri/types.h>

#include "zcomp.h"

struct gendisk;
struct zs_pool;
struct file;
struct class_;

/* Bits 0-23 of a slot's flags hold the stored object's size; the flags proper start above. */
#define ZRAM_FLAG_SHIFT 24

enum zram_pageflags {
	/* The slot's own lock, a bit of its flags word. */
	ZRAM_LOCK = ZRAM_FLAG_SHIFT,
	/* One 64-bit word repeated over the page: the word is kept instead of an object. */
	ZRAM_SAME,
	ZRAM_WB,
	ZRAM_UNDER_WB,
	/* Compression saved too little: the page is stored whole. */
	ZRAM_HUGE,
	/* Not accessed since the last "idle" mark. */
	ZRAM_IDLE,
	__NR_ZRAM_PAGEFLAGS,
};

struct zram_table_entry {
	union {
		unsigned long handle;
		unsigned long element;
	};
	unsigned long flags;
};

struct zram_stats {
	atomic64_t compr_data_size;
	atomic64_t num_reads;
	atomic64_t num_writes;
	atomic64_t failed_reads;
	atomic64_t failed_writes;
	atomic64_t invalid_io;
	atomic64_t notify_free;
	atomic64_t same_pages;
	atomic64_t huge_pages;
	atomic64_t pages_stored;
	atomic_long_t max_used_pages;
	atomic64_t writestall;
	atomic64_t miss_free;
};

struct zram {
	struct zram_table_entry *table;
	struct zs_pool *mem_pool;
	struct zcomp *comp;
	struct gendisk *disk;
	/* Writers: initialisation, reset, algorithm change; readers: statistics, idle marking. */
	struct rw_semaphore init_lock;
	unsigned long limit_pages;
	struct zram_stats stats;
	u64 disksize;
	char compressor[128];
	/* Being reset or removed: opens fail. Guarded by the block device's bd_mutex. */
	bool claim;
	/* Writeback to a backing device is not offered: always null. */
	struct file *backing_dev;
};

__BEGIN_DECLS
extern unsigned int num_devices;
extern struct idr zram_index;
extern struct mutex zram_index_lock;
extern int zram_major;
extern struct class_ zram_control_class;
int zram_init(void);
int zram_add(void);
int zram_remove(struct zram *zram);
blk_qc_t zram_make_request(struct request_queue *queue, struct bio *bio);
int zram_rw_page(struct block_device *bdev, sector_t sector, struct page *page, unsigned int op);
void zram_slot_free_notify(struct block_device *bdev, unsigned long index);
/* Discards bi_size bytes of bio from offset bytes into page index: only whole pages go. */
void zram_bio_discard(struct zram *zram, u32 index, int offset, struct bio *bio);
__END_DECLS

#endif
