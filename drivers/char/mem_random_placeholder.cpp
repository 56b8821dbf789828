// PLACEHOLDER for the file operations of /dev/random and /dev/urandom, until the random
// driver builds them (that work deletes this file). The generator is not built yet and
// the image has no source of entropy, so there is no correct reader to offer: opening
// either device answers -ENXIO, as an empty minor of the memory devices does.
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/random.h>

static int random_placeholder_open(struct inode *inode, struct file *file) { return -ENXIO; }

const struct file_operations random_fops = {
	.open = random_placeholder_open,
};

const struct file_operations urandom_fops = {
	.open = random_placeholder_open,
};
