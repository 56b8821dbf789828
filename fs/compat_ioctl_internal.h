/* The 32-bit ioctl entry's table and its lookup, for the entry itself and its tests. */
#ifndef FS_COMPAT_IOCTL_INTERNAL_H
#define FS_COMPAT_IOCTL_INTERNAL_H

#include <ombri/types.h>

/* The table's form of a command: spreads command numbers evenly over 32 bits. */
static constexpr u32 compat_ioctl_xform(u32 cmd) { return cmd ^ (cmd << 27) ^ (cmd << 17); }

__BEGIN_DECLS
int compat_ioctl_init(void);
bool compat_ioctl_lookup(u32 xcmd);
unsigned int compat_ioctl_count(void);
const u32 *compat_ioctl_table(void);
long compat_sys_ioctl_body(unsigned int fd, unsigned int cmd, u32 arg);
long compat_sg_io(struct file *file, u32 arg);
__END_DECLS

#endif
