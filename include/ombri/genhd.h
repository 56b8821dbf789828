/* Disks, their partitions and statistics, block major numbers, and the disk lookups by
 * name and number. */
#ifndef OMBRI_GENHD_H
#define OMBRI_GENHD_H

#include <ombri/blk_types.h>
#include <ombri/compiler.h>
#include <ombri/device.h>
#include <ombri/fs.h>
#include <ombri/kdev_t.h>
#include <ombri/local.h>
#include <ombri/percpu-refcount.h>
#include <ombri/rcupdate.h>
#include <ombri/rwsem.h>
#include <ombri/workqueue.h>

struct seq_file;
struct module;
struct request_queue;
struct block_device_operations;

#define DISK_MAX_PARTS 256
#define DISK_NAME_LEN 32
#define BDEVNAME_SIZE 32
#define BDEVT_SIZE 10
#define BLKDEV_MAJOR_HASH_SIZE 255
#define BLKDEV_MAJOR_MAX 512
#define BLOCK_EXT_MAJOR 259
#define NR_EXT_DEVT (1 << 20)

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_MEDIA_CHANGE_NOTIFY 4
#define GENHD_FL_CD 8
#define GENHD_FL_UP 16
#define GENHD_FL_SUPPRESS_PARTITION_INFO 32
#define GENHD_FL_EXT_DEVT 64
#define GENHD_FL_NATIVE_CAPACITY 128
#define GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE 256
#define GENHD_FL_NO_PART_SCAN 512
#define GENHD_FL_HIDDEN 1024

enum { DISK_EVENT_MEDIA_CHANGE = 1, DISK_EVENT_EJECT_REQUEST = 2 };
enum { DISK_EVENT_FLAG_POLL = 1, DISK_EVENT_FLAG_UEVENT = 2 };

#define PARTITION_META_INFO_VOLNAMELTH 64
#define PARTITION_META_INFO_UUIDLTH 37

struct partition_meta_info {
	char uuid[PARTITION_META_INFO_UUIDLTH];
	u8 volname[PARTITION_META_INFO_VOLNAMELTH];
};

struct disk_stats {
	u64 nsecs[NR_STAT_GROUPS];
	unsigned long sectors[NR_STAT_GROUPS];
	unsigned long ios[NR_STAT_GROUPS];
	unsigned long merges[NR_STAT_GROUPS];
	unsigned long io_ticks;
	unsigned long time_in_queue;
	local_t in_flight[2];
};

struct hd_struct {
	u64 start_sect;
	u64 nr_sects;
	unsigned nr_sects_seq;
	u64 alignment_offset;
	unsigned int discard_alignment;
	struct device __dev;
	struct kobject *holder_dir;
	int policy;
	int partno;
	struct partition_meta_info *info;
	unsigned long stamp;
	struct disk_stats __percpu *dkstats;
	struct percpu_ref ref;
	struct rcu_head rcu_head;
	/* The destruction after the last I/O reference and a grace period. */
	struct rcu_work rcu_work;
	u64 reserved[4];
};

struct disk_part_tbl {
	struct rcu_head rcu_head;
	int len;
	struct hd_struct *last_lookup;
	struct hd_struct *part[];
};

struct disk_events;

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	char *(*devnode)(struct gendisk *gd, umode_t *mode);
	unsigned short events;
	unsigned short event_flags;
	struct disk_part_tbl *part_tbl;
	struct hd_struct part0;
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	int flags;
	struct rw_semaphore lookup_sem;
	struct kobject *slave_dir;
	void *random;
	atomic_t sync_io;
	struct disk_events *ev;
	int node_id;
	void *bb;
	u64 reserved[4];
};

struct hd_geometry;
struct page;
struct pr_ops;

/* How a partition was found in its table. */
#define ADDPART_FLAG_NONE 0
#define ADDPART_FLAG_RAID 1
#define ADDPART_FLAG_WHOLEDISK 2

/* A sector read through the disk's page cache: the page holding it, until put back. */
typedef struct {
	struct page *v;
} Sector;

struct block_device_operations {
	int (*open)(struct block_device *, fmode_t);
	void (*release)(struct gendisk *, fmode_t);
	/* One page of I/O without a bio, for drivers that serve it synchronously. */
	int (*rw_page)(struct block_device *, sector_t, struct page *, unsigned int);
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
	int (*media_changed)(struct gendisk *);
	int (*getgeo)(struct block_device *, struct hd_geometry *);
	struct module *owner;
	/* The driver's own ioctls, reached through the block-special file. */
	int (*ioctl)(struct block_device *, fmode_t, unsigned, unsigned long);
	/* Re-reads the medium's capacity after a change. */
	int (*revalidate_disk)(struct gendisk *);
	/* The 32-bit callers' ioctls the driver translates itself. */
	int (*compat_ioctl)(struct block_device *, fmode_t, unsigned, unsigned long);
	/* Makes the sectors a host-protected area hides reachable. */
	void (*unlock_native_capacity)(struct gendisk *);
	/* Persistent reservations of the device's storage. */
	const struct pr_ops *pr_ops;
	/* Swap no longer needs the slot at this page index: its data may go. */
	void (*swap_slot_free_notify)(struct block_device *, unsigned long);
};

struct disk_part_iter {
	struct gendisk *disk;
	struct hd_struct *part;
	int idx;
	unsigned int flags;
};
#define DISK_PITER_REVERSE (1 << 0)
#define DISK_PITER_INCL_EMPTY (1 << 1)
#define DISK_PITER_INCL_PART0 (1 << 2)
#define DISK_PITER_INCL_EMPTY_PART0 (1 << 3)

#define part_to_dev(part) (&((part)->__dev))
#define disk_to_dev(disk) (&(disk)->part0.__dev)
#define dev_to_disk(device) (container_of((device), struct gendisk, part0.__dev))
#define dev_to_part(device) (container_of((device), struct hd_struct, __dev))
#define disk_devt(disk) (disk_to_dev(disk)->devt)
#define part_devt(part) (part_to_dev(part)->devt)

static inline int disk_max_parts(const struct gendisk *disk)
{
	return (disk->flags & GENHD_FL_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors;
}
static inline bool disk_part_scan_enabled(const struct gendisk *disk)
{
	return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}
static inline u64 get_capacity(const struct gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(struct gendisk *disk, u64 size) { disk->part0.nr_sects = size; }
static inline u64 part_nr_sects_read(const struct hd_struct *part) { return part->nr_sects; }
static inline struct gendisk *part_to_disk(struct hd_struct *part)
{
	if (!part)
		return nullptr;
	return part->partno ? dev_to_disk(part_to_dev(part)->parent) : dev_to_disk(part_to_dev(part));
}
static inline int get_disk_ro(const struct gendisk *disk) { return disk->part0.policy; }

/* Statistics: every add goes to the current CPU; reads sum over all CPUs. */
#define part_stat_lock() ({ rcu_read_lock(); preempt_disable(); 0; })
#define part_stat_unlock() do { preempt_enable(); rcu_read_unlock(); } while (0)
#define __part_stat_add(part, field, addnd) (per_cpu_ptr((part)->dkstats, smp_processor_id())->field += (addnd))
#define part_stat_add(part, field, addnd) do { \
	__part_stat_add((part), field, addnd); \
	if ((part)->partno) \
		__part_stat_add(&part_to_disk((part))->part0, field, addnd); \
} while (0)
#define part_stat_inc(part, field) part_stat_add(part, field, 1)
#define part_stat_read(part, field) ({ \
	typeof(((struct disk_stats *)0)->field) res = 0; \
	unsigned int _cpu; \
	for_each_possible_cpu(_cpu) \
		res += per_cpu_ptr((part)->dkstats, _cpu)->field; \
	res; })
#define part_stat_read_accum(part, field) \
	(part_stat_read(part, field[STAT_READ]) + part_stat_read(part, field[STAT_WRITE]) + \
	 part_stat_read(part, field[STAT_DISCARD]))

extern struct class_ block_class;
extern const struct device_type disk_type;

__BEGIN_DECLS
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
void blkdev_show(struct seq_file *seqf, off_t offset);

int blk_alloc_devt(struct hd_struct *part, dev_t *devt);
void blk_free_devt(dev_t devt);
void blk_invalidate_devt(dev_t devt);
char *bdevt_str(dev_t devt, char *buf);
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *bdevname(struct block_device *bdev, char *buffer);
const char *__bdevname(dev_t dev, char *buffer);

struct gendisk *__alloc_disk_node(int minors, int node_id);
void device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups);
void device_add_disk_no_queue_reg(struct device *parent, struct gendisk *disk);
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
struct kobject *get_disk_and_module(struct gendisk *disk);
void put_disk_and_module(struct gendisk *disk);
struct gendisk *get_gendisk(dev_t dev, int *partno);
int invalidate_partition(struct gendisk *disk, int partno);

struct hd_struct *__disk_get_part(struct gendisk *disk, int partno);
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
void disk_put_part(struct hd_struct *part);
void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags);
struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter);
void disk_part_iter_exit(struct disk_part_iter *piter);
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, u64 sector);
int disk_expand_part_tbl(struct gendisk *disk, int partno);

void set_disk_ro(struct gendisk *disk, int flag);
void set_device_ro(struct block_device *bdev, int flag);
int bdev_read_only(struct block_device *bdev);

void part_inc_in_flight(struct request_queue *q, struct hd_struct *part, int rw);
void part_dec_in_flight(struct request_queue *q, struct hd_struct *part, int rw);
unsigned int part_in_flight(struct request_queue *q, struct hd_struct *part);
void part_in_flight_rw(struct request_queue *q, struct hd_struct *part, unsigned int inflight[2]);
void update_io_ticks(struct hd_struct *part, unsigned long now, bool end);

void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask);

/* The device number of partition partno of the disk called name, 0 when none exists. */
dev_t blk_lookup_devt(const char *name, int partno);
/* The first partition whose UUID matches uuid over len characters (case-insensitive),
 * moved offset partitions along the same disk; 0 when none exists. */
dev_t blk_lookup_partuuid(const char *uuid, int len, int offset);
/* The first partition whose volume name is label; 0 when none exists. */
dev_t blk_lookup_partlabel(const char *label);
void printk_all_partitions(void);

/* Partitions: added one by one (BLKPG), or all at once from the disk's table. */
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
				struct partition_meta_info *info);
void delete_partition(struct gendisk *disk, int partno);
int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
int invalidate_partitions(struct gendisk *disk, struct block_device *bdev);
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p);
void put_dev_sector(Sector p);
extern const struct device_type part_type;
/* The attributes a partition shares with its disk. */
ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);
struct parsed_partitions;
struct parsed_partitions *check_partition(struct gendisk *disk, struct block_device *bdev);
void free_partitions(struct parsed_partitions *state);
/* The I/O references of a partition, which its removal waits for. */
static inline bool hd_struct_try_get(struct hd_struct *part) { return percpu_ref_tryget_live(&part->ref); }
static inline void hd_struct_put(struct hd_struct *part) { percpu_ref_put(&part->ref); }
static inline void hd_struct_kill(struct hd_struct *part) { percpu_ref_kill(&part->ref); }
void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			 struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *), void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
/* Sets "block.events_dfl_poll_msecs" from its text. */
int disk_events_set_dfl_poll_msecs(const char *val);
int genhd_device_init(void);
int proc_genhd_init(void);
__END_DECLS

static inline struct gendisk *alloc_disk(int minors) { return __alloc_disk_node(minors, -1); }
static inline void add_disk(struct gendisk *disk) { device_add_disk(nullptr, disk, nullptr); }
static inline void add_disk_no_queue_reg(struct gendisk *disk) { device_add_disk_no_queue_reg(nullptr, disk); }

#endif
