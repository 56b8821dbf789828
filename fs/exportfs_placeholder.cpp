// PLACEHOLDER for encoding file handles, until the export-handle library lands (that work
// deletes this file and provides exportfs_encode_inode_fh itself). Without it no inode can
// be encoded, which is the answer its callers already handle: inotify's fdinfo lines then
// leave the handle out.
#include <ombri/exportfs.h>

int exportfs_encode_inode_fh(struct inode *, struct fid *, int *, struct inode *) { return FILEID_INVALID; }
