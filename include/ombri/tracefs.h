/* Tracefs: the file system of the tracing subsystem. A NULL result means "not created". */
#ifndef OMBRI_TRACEFS_H
#define OMBRI_TRACEFS_H

#include <ombri/fs.h>

#define TRACEFS_MAGIC 0x74726163

__BEGIN_DECLS
struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops);
struct dentry *tracefs_create_dir(const char *name, struct dentry *parent);
struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent,
					   int (*mkdir)(const char *name), int (*rmdir)(const char *name));
void tracefs_remove(struct dentry *dentry);
void tracefs_remove_recursive(struct dentry *dentry);
bool tracefs_initialized(void);
int tracefs_fs_init(void);
__END_DECLS

#endif
