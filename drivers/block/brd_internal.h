/* The RAM disk's records, shared between its driver and the driver's tests (which count the
 * pages a device holds and reach the devices made at start-up). */
#ifndef OMBRI_DRIVERS_BLOCK_BRD_INTERNAL_H
#define OMBRI_DRIVERS_BLOCK_BRD_INTERNAL_H

#include <ombri/blk_types.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/radix-tree.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>

#define RAMDISK_MAJOR 1

struct gendisk;
struct request_queue;
struct bio;
struct block_device;
struct page;
struct kobject;

/* One RAM disk: its sectors live in pages found by page index (sector / 8) in brd_pages,
 * made on the first write to each page and kept until the device is freed. */
struct brd_device {
	int brd_number;
	struct request_queue *brd_queue;
	struct gendisk *brd_disk;
	struct list_head brd_list;
	/* Serialises insertions into brd_pages; lookups walk the tree under RCU alone. */
	spinlock_t brd_lock;
	struct radix_tree_root brd_pages;
};

__BEGIN_DECLS
extern int rd_nr;
extern unsigned long rd_size;
extern int max_part;
/* Every RAM disk, guarded by brd_devices_lock. */
extern struct list_head brd_devices;
extern struct mutex brd_devices_lock;

int brd_init(void);
blk_qc_t brd_make_request(struct request_queue *q, struct bio *bio);
int brd_rw_page(struct block_device *bdev, sector_t sector, struct page *page, unsigned int op);
struct brd_device *brd_alloc(int i);
void brd_free(struct brd_device *brd);
/* Opening a minor of major 1 that no device holds makes that device. */
struct kobject *brd_probe(dev_t dev, int *part, void *data);
__END_DECLS

#endif
