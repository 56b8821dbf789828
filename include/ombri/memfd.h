/* Memory files: the sealing commands of fcntl. */
#ifndef OMBRI_MEMFD_H
#define OMBRI_MEMFD_H

#include <ombri/types.h>

struct file;

__BEGIN_DECLS
/* F_ADD_SEALS and F_GET_SEALS on a tmpfs file; -EINVAL for other commands and files */
long memfd_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
__END_DECLS

#endif
