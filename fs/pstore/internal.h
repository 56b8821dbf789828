// The persistent store's pieces shared between its core, its front ends and its file system.
#pragma once

#include <ombri/pstore.h>

struct dentry;
struct file_operations;

__BEGIN_DECLS
extern struct pstore_info *pstore_backend;
extern char *pstore_backend_name;
extern unsigned long pstore_kmsg_bytes;
extern int pstore_update_ms;

/* Loads the backend's records as files under root (its inode locked by the caller). */
void pstore_load_backend_records(struct pstore_info *psi, struct dentry *root, bool quiet);
/* Files for the backend's records in the mounted file system, if it is mounted. */
void pstore_get_backend_records(struct pstore_info *psi, bool quiet);
int pstore_fs_add_record(struct dentry *root, struct pstore_record *record);
bool pstore_is_mounted(void);
/* Lists the first record's entries into buf (a function-trace record's text). */
ssize_t pstore_ftrace_format(const struct pstore_record *record, size_t total_size, char *buf, size_t len);

/* The user-message device's operations. */
extern const struct file_operations pmsg_fops;
void pstore_register_pmsg(void);
void pstore_unregister_pmsg(void);

int pstore_init_fs(void);
void pstore_exit_fs(void);
int pstore_init(void);
/* The kernel-log dumper, for tests that call it with a reason of their choosing. */
void pstore_dump_for_tests(enum kmsg_dump_reason reason);
void pstore_set_backend_param_for_tests(char *name);
__END_DECLS
