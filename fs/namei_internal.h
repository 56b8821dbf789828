// What the directory operations share with the path walk.
#pragma once

#include <ombri/dcache.h>

// The entry for name in dir, whose inode lock the caller holds, for creating or removing it.
struct dentry *lookup_in_locked_dir(const struct qstr *name, struct dentry *dir, unsigned int flags);
