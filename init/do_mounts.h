/* The root mount of the init thread and its settings from the command line. */
#ifndef INIT_DO_MOUNTS_H
#define INIT_DO_MOUNTS_H

#include <ombri/compiler.h>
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
__END_DECLS

#endif
