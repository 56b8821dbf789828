/* Mount contexts: everything needed to make a superblock or to change a mounted one, built
 * up one parameter at a time (or from one option string) and then turned into a tree. */
#ifndef OMBRI_FS_CONTEXT_H
#define OMBRI_FS_CONTEXT_H

#include <ombri/types.h>
#include <ombri/mutex.h>
#include <ombri/errno.h>

struct cred;
struct dentry;
struct file;
struct file_system_type;
struct filename;
struct net;
struct user_namespace;
struct module;
struct super_block;
struct path;
struct fs_context;

enum fs_context_purpose {
	FS_CONTEXT_FOR_MOUNT = 0,
	FS_CONTEXT_FOR_SUBMOUNT = 1,
	FS_CONTEXT_FOR_RECONFIGURE = 2,
};

enum fs_context_phase {
	FS_CONTEXT_CREATE_PARAMS = 0,
	FS_CONTEXT_CREATING = 1,
	FS_CONTEXT_AWAITING_MOUNT = 2,
	FS_CONTEXT_AWAITING_RECONF = 3,
	FS_CONTEXT_RECONF_PARAMS = 4,
	FS_CONTEXT_RECONFIGURING = 5,
	FS_CONTEXT_FAILED = 6,
};

enum fs_value_type {
	fs_value_is_undefined = 0,
	fs_value_is_flag = 1,
	fs_value_is_string = 2,
	fs_value_is_blob = 3,
	fs_value_is_filename = 4,
	fs_value_is_filename_empty = 5,
	fs_value_is_file = 6,
};

/* One key and its value. A handler that keeps the string clears the pointer. */
struct fs_parameter {
	const char *key;
	u8 type; /* enum fs_value_type */
	union {
		char *string;
		void *blob;
		struct filename *name;
		struct file *file;
	};
	size_t size;
	int dirfd;
};

/* Messages for the user of a context made through the context file. */
struct fc_log {
	int usage;
	u8 head;
	u8 tail;
	u8 need_free;
	struct module *owner;
	char *buffer[8];
};

struct fs_context_operations {
	void (*free)(struct fs_context *fc);
	int (*dup)(struct fs_context *fc, struct fs_context *src_fc);
	int (*parse_param)(struct fs_context *fc, struct fs_parameter *param);
	int (*parse_monolithic)(struct fs_context *fc, void *data);
	int (*get_tree)(struct fs_context *fc);
	int (*reconfigure)(struct fs_context *fc);
};

struct fs_context {
	const struct fs_context_operations *ops;
	struct mutex uapi_mutex;
	struct file_system_type *fs_type;
	void *fs_private;
	void *sget_key;
	struct dentry *root;
	struct user_namespace *user_ns;
	struct net *net_ns;
	const struct cred *cred;
	struct fc_log *log;
	const char *source;
	void *security;
	void *s_fs_info;
	unsigned int sb_flags;
	unsigned int sb_flags_mask;
	unsigned int s_iflags;
	unsigned int lsm_flags;
	u8 purpose; /* enum fs_context_purpose */
	u8 phase;   /* enum fs_context_phase */
	bool need_free : 1;
	bool global : 1;
};

/* The legacy context's private state */
enum legacy_fs_param {
	LEGACY_OPTIONS_UNSET = 0,
	LEGACY_OPTIONS_MONOLITHIC = 1,
	LEGACY_OPTIONS_INDIVIDUAL = 2,
};
struct legacy_options_context {
	char *options;
	size_t options_len;
	int options_kind; /* enum legacy_fs_param */
};

__BEGIN_DECLS
struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags);
struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask);
struct fs_context *fs_context_for_submount(struct file_system_type *fs_type, struct dentry *reference);
struct fs_context *vfs_dup_fs_context(struct fs_context *fc);
void put_fs_context(struct fs_context *fc);
void fc_drop_locked(struct fs_context *fc);
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param);
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size);
int generic_parse_monolithic(struct fs_context *fc, void *data);
int parse_monolithic_data(struct fs_context *fc, void *data);
int legacy_context_init(struct fs_context *fc);
void fc_log_put(struct fs_context *fc);
/* The "[fscontext]" file's operations: what fsconfig and fsmount recognise a context by. */
extern const struct file_operations fscontext_fops;
/* After its superblock found a use (a reconfiguration, a mount): the parameters are spent,
 * the context waits to be reinitialised by the next fsconfig. */
void fs_context_clean(struct fs_context *fc);
__attribute__((format(printf, 2, 3))) void logfc(struct fs_context *fc, const char *fmt, ...);
__END_DECLS

#define infof(fc, fmt, ...) logfc(fc, "i " fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) logfc(fc, "w " fmt, ##__VA_ARGS__)
#define errorf(fc, fmt, ...) logfc(fc, "e " fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)

#endif
