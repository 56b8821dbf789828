// PLACEHOLDER until the backing-device issue lands and deletes this file: the shared no-op
// backing device every superblock starts with. It has no writeback and no congestion.
#include <ombri/fs.h>

struct backing_dev_info {
	const char *name;
};

struct backing_dev_info noop_backing_dev_info = {"noop"};
