/* The integrity layer's per-inode record and its interface for measurement and appraisal
 * modules. */
#ifndef SECURITY_INTEGRITY_INTEGRITY_H
#define SECURITY_INTEGRITY_INTEGRITY_H

#include <ombri/integrity.h>
#include <ombri/mutex.h>
#include <ombri/rbtree.h>
#include <ombri/types.h>

struct file;
struct inode;

/* One inode's integrity state; fresh and released records hold 0 and INTEGRITY_UNKNOWN. */
struct integrity_iint_cache {
	struct rb_node rb_node;
	struct mutex mutex;
	struct inode *inode;
	u64 version;
	unsigned long flags;
	unsigned long measured_registers;
	unsigned long atomic_flags;
	enum integrity_status file_status : 4;
	enum integrity_status mmap_status : 4;
	enum integrity_status bprm_status : 4;
	enum integrity_status read_status : 4;
	enum integrity_status creds_status : 4;
	enum integrity_status xattr_status : 4;
	void *digest;
};

__BEGIN_DECLS
extern bool integrity_audit_verbose;
struct integrity_iint_cache *integrity_iint_lookup(struct inode *inode);
struct integrity_iint_cache *integrity_inode_get(struct inode *inode);
int integrity_read_file_kernel(struct file *file, loff_t offset, void *addr, unsigned long count);
void integrity_audit_message(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			     const char *cause, int result, int info);
/* The late start-up step: the "integrity" directory of securityfs. */
int integrity_fs_init(void);
#ifdef OMBRI_HOST
/* Host tests only: the record cache (a test that starts the module again keeps the old). */
struct kmem_cache *integrity_iint_cache_for_test(void);
#endif
/* The boot option "integrity_audit=". */
int integrity_audit_setup(char *str);
__END_DECLS

#endif
