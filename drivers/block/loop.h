/* Loop devices: the records of a block device whose sectors are the bytes of a file, shared
 * between the driver and its tests, and the interface other modules register transfers
 * through. */
#ifndef OMBRI_DRIVERS_BLOCK_LOOP_H
#define OMBRI_DRIVERS_BLOCK_LOOP_H

#include <ombri/atomic.h>
#include <ombri/blk-mq.h>
#include <ombri/blk_types.h>
#include <ombri/fs.h>
#include <ombri/kthread.h>
#include <ombri/mutex.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>
#include <uapi/ombri/loop.h>

#define LOOP_MAJOR 7

enum {
	LO_STATE_UNBOUND,
	LO_STATE_BOUND,
	LO_STATE_RUNDOWN,
};

struct loop_func_table;
struct cgroup_subsys_state;
struct page;

struct loop_device {
	int lo_number;
	atomic_t lo_open_count;
	loff_t lo_offset;
	/* Bytes used from the offset on; 0 or less: to the end of the file. */
	loff_t lo_sizelimit;
	int lo_flags;
	int (*transfer)(struct loop_device *, int cmd, struct page *raw_page, unsigned raw_off,
			struct page *loop_page, unsigned loop_off, int size, sector_t real_block);
	char lo_file_name[LO_NAME_SIZE];
	char lo_crypt_name[LO_NAME_SIZE];
	char lo_encrypt_key[LO_KEY_SIZE];
	int lo_encrypt_key_size;
	struct loop_func_table *lo_encryption;
	__u32 lo_init[2];
	kuid_t lo_key_owner;
	int (*ioctl)(struct loop_device *, int cmd, unsigned long arg);
	struct file *lo_backing_file;
	struct block_device *lo_device;
	gfp_t old_gfp_mask;
	/* Guards lo_backing_file for the sysfs reader of backing_file. */
	spinlock_t lo_lock;
	int lo_state;
	struct kthread_worker worker;
	struct task_struct *worker_task;
	bool use_dio;
	bool sysfs_inited;
	struct request_queue *lo_queue;
	struct blk_mq_tag_set tag_set;
	struct gendisk *lo_disk;
};

struct loop_cmd {
	struct kthread_work work;
	bool use_aio;
	atomic_t ref;
	long ret;
	struct kiocb iocb;
	struct bio_vec *bvec;
	struct cgroup_subsys_state *css;
};

/* A transfer: how data go between the file (raw) and the device (loop). */
struct loop_func_table {
	int number;
	int (*transfer)(struct loop_device *lo, int cmd, struct page *raw_page, unsigned raw_off,
			struct page *loop_page, unsigned loop_off, int size, sector_t real_block);
	int (*init)(struct loop_device *, const struct loop_info64 *);
	int (*release)(struct loop_device *);
	int (*ioctl)(struct loop_device *, int cmd, unsigned long arg);
	struct module *owner;
};

__BEGIN_DECLS
/* The "loop" parameters max_loop and max_part live in the driver (brd's max_part takes the
 * shared name); max_part as start-up rewrote it. */
int loop_max_part(void);
extern int part_shift;
extern struct mutex loop_control_lock;
extern struct idr loop_index;
int loop_init(void);
int loop_register_transfer(struct loop_func_table *funcs);
int loop_unregister_transfer(int number);
struct kobject *loop_probe(dev_t dev, int *part, void *data);
/* Makes device i (any free number when i < 0): its number, or an error. The caller holds
 * loop_control_lock. */
int loop_add(struct loop_device **l, int i);
__END_DECLS

#endif
