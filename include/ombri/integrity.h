/* The integrity layer's per-inode records, for measurement and appraisal modules. */
#ifndef OMBRI_INTEGRITY_H
#define OMBRI_INTEGRITY_H

#include <ombri/types.h>

enum integrity_status {
	INTEGRITY_PASS = 0,
	INTEGRITY_PASS_IMMUTABLE,
	INTEGRITY_FAIL,
	INTEGRITY_NOLABEL,
	INTEGRITY_NOXATTRS,
	INTEGRITY_UNKNOWN,
};

struct inode;

__BEGIN_DECLS
/* Called as an inode is freed: drops the inode's record, if it has one. */
void integrity_inode_free(struct inode *inode);
void integrity_load_keys(void);
__END_DECLS

#endif
