// What an open asks of the walk that resolves its name: built once from the caller's flags
// and mode, consumed by the open walk in namei.cpp.
#pragma once

#include <ombri/types.h>

struct open_request {
	int req_flags;   // the open flags after cleaning
	umode_t req_mode; // the creation mode, with the regular-file type
	int req_access;  // the permission mask the open needs
	int req_intent;  // lookup intent for the last component
	int req_lookup;  // lookup flags of the walk
};

__BEGIN_DECLS
int open_build_request(int flags, umode_t mode, struct open_request *op);
/* Truncates a file just opened with O_TRUNC. */
int open_truncate(struct file *filp);
__END_DECLS
