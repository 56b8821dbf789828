/* The misc executable format and its "binfmt_misc" file system of rules. */
#ifndef OMBRI_BINFMT_MISC_H
#define OMBRI_BINFMT_MISC_H

#include <ombri/fs.h>

#define BINFMTFS_MAGIC 0x42494e4d

struct ombri_binprm;

__BEGIN_DECLS
extern struct file_system_type misc_exec_fs_type;
extern struct ombri_binfmt misc_exec_format;
int misc_exec_load(struct ombri_binprm *bprm);
/* Registers the file system and, when that worked, the format at the list's head. */
int misc_exec_init(void);
__END_DECLS

#endif
