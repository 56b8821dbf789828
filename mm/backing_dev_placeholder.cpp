// PLACEHOLDER until the backing-device issue lands and deletes this file: the shared no-op
// backing device every superblock starts with. It has no writeback and no congestion.
#include <ombri/backing-dev.h>

struct backing_dev_info noop_backing_dev_info = {
	.name = "noop",
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};
