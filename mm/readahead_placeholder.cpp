// PLACEHOLDER for the readahead engine's per-file set-up, until the readahead work lands
// and deletes this file: readahead stays off (a window of 0 pages) and no read has been
// seen yet.
#include <ombri/fs.h>

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = 0;
	ra->prev_pos = -1;
}
