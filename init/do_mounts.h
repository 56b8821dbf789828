/* The root mount of the init thread and its settings from the command line. */
#ifndef INIT_DO_MOUNTS_H
#define INIT_DO_MOUNTS_H

#include <ombri/compiler.h>
#include <ombri/decompress/generic.h>
#include <ombri/kdev_t.h>

/* The RAM disk's device: block 1:0. */
#define Root_RAM0 MKDEV(1ul, 0ul)

__BEGIN_DECLS
extern dev_t ROOT_DEV;
extern int root_mountflags;
extern char root_name_buf[64];
extern const char *root_dev_name;
extern char *root_flags_data;
extern char *root_type_list;
extern int root_delay_secs;
extern bool root_wait_flag;
extern int rd_doload, rd_prompt, rd_image_start;
extern bool mount_initrd;

dev_t name_to_dev_t(const char *name);
void prepare_namespace(void);
void root_mount_device(void);
void root_mount_block(const char *name, int flags);
bool initrd_try_load(void);
/* The real root's device in the new encoding: set before the initrd's program runs, which
 * may change it through the sysctl kernel.real-root-dev. */
extern unsigned long real_root_dev;
/* Opens the console as descriptors 0, 1 and 2 of the calling task. */
void console_on_fd012(void);
/* Runs the loaded initrd's "/ombrirc" on the RAM disk, then mounts the real root. */
void initrd_handover(void);
/* Creates block-device node name for dev (mode 0600), replacing what was there. */
void create_dev(const char *name, dev_t dev);
/* Copies the image in file from (from block rd_image_start on, compressed or not) into
 * "/dev/ram" and removes that node; 1 when the RAM disk now holds the image. */
int ramdisk_load_image(const char *from);
/* What the image's first bytes say: at0, at512 and at1024 are the 512 bytes at those
 * offsets from its start. Its size in 1 KiB blocks, 0 for a compressed image (its method
 * in *decompressor), -1 for none known. */
int ramdisk_identify_blocks(const unsigned char *at0, const unsigned char *at512, const unsigned char *at1024,
			    int start_block, decompress_fn **decompressor);
__END_DECLS

#endif
