/* A location in the name space: a mount and a dentry of it. */
#ifndef OMBRI_PATH_H
#define OMBRI_PATH_H

#include <ombri/types.h>

struct dentry;
struct vfsmount;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

__BEGIN_DECLS
void path_get(const struct path *path);
void path_put(const struct path *path);

/* Path strings: each is built backwards from the end of the caller's buffer and the result
 * points into it (or is an error pointer). */
char *d_path(const struct path *path, char *buf, int buflen);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_absolute_path(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dentry_path(struct dentry *dentry, char *buf, int buflen);
__attribute__((format(printf, 4, 5))) char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen,
							  const char *fmt, ...);
char *deleted_dname(struct dentry *dentry, char *buffer, int buflen);
long sys_getcwd(char *buf, unsigned long size);
__END_DECLS

static inline bool path_equal(const struct path *a, const struct path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}

#endif
