/* Namespace files: every namespace as a file of the internal "nsfs", to hold, compare and
 * ask about. */
#ifndef OMBRI_NSFS_H
#define OMBRI_NSFS_H

#include <ombri/path.h>
#include <ombri/proc_ns.h>
#include <ombri/types.h>

#define NSFS_MAGIC 0x6e736673

#define NSIO 0xb7
#define NS_GET_USERNS 0xb701
#define NS_GET_PARENT 0xb702
#define NS_GET_NSTYPE 0xb703
#define NS_GET_OWNER_UID 0xb704

struct dentry;
struct file;
struct ns_common;
struct task_struct;

typedef struct ns_common *ns_get_path_helper_t(void *data);

__BEGIN_DECLS
int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
int ns_get_path_cb(struct path *path, ns_get_path_helper_t *ns_get_cb, void *private_data);
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns));
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops);
struct file *proc_ns_fget(int fd);
/* The kind of namespace dentry is the file of, or NULL when it is no namespace file. */
const struct proc_ns_operations *ns_dentry_kind(const struct dentry *dentry);
void nsfs_init(void);
__END_DECLS

#endif
