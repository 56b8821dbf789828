/* Filling the first root from cpio archives: the one built into the image and the one the
 * boot loader placed in memory. */
#ifndef OMBRI_INITRAMFS_H
#define OMBRI_INITRAMFS_H

#include <ombri/types.h>

__BEGIN_DECLS
/* Unpacks one region (archives, each possibly compressed, with zero runs between them) into
 * the caller's root; NULL or the first error text. */
char *initramfs_unpack(char *buf, unsigned long len);
/* Removes everything below "/" (not following links). */
void initramfs_clean_root(void);
/* Keeps a region that is no initramfs whole as /initrd.image, for the RAM-disk path. */
void initramfs_save_initrd(char *start, long size);
/* The "rootfs" start-up step: the built-in archive, then the boot loader's region. */
int rootfs_populate(void);

/* The archive built into the image: /dev, /dev/console (5:1) and /root, zero-padded. */
struct initramfs_blob {
	unsigned char bytes[512];
};
extern const struct initramfs_blob initramfs_builtin;
extern bool initrd_keep;
__END_DECLS

#endif
