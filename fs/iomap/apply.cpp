// The loop every iomap operation is built on: ask the file system for the extent at pos,
// run the operation's actor over the part of the request that extent covers, and let the
// file system finish with what the actor did.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/iomap.h>

loff_t iomap_apply(struct inode *inode, loff_t pos, loff_t length, unsigned flags, const struct iomap_ops *ops,
		   void *data, iomap_actor_t actor)
{
	struct iomap iomap = {};
	int ret = ops->iomap_begin(inode, pos, length, flags, &iomap);
	if (ret)
		return ret;
	// An extent that starts after pos, is empty, or ends at or before pos does not tell
	// where pos lives: the actor would run over a range it was not given (or none, and the
	// caller's loop would never advance). The file system still gets its iomap_end, so that
	// what its iomap_begin took (locks, reservations) is given back.
	if (WARN_ON(iomap.offset > pos) || WARN_ON(iomap.length == 0) ||
	    WARN_ON(iomap.length <= (u64)(pos - iomap.offset))) {
		if (ops->iomap_end)
			ops->iomap_end(inode, pos, length, 0, flags, &iomap);
		return -EIO;
	}
	u64 covered = iomap.length - (u64)(pos - iomap.offset);

	// Cut the request at the end of the extent.
	if (covered < (u64)length)
		length = (loff_t)covered;

	loff_t written = actor(inode, pos, length, data, &iomap);
	if (ops->iomap_end)
		ret = ops->iomap_end(inode, pos, length, written > 0 ? written : 0, flags, &iomap);
	return written ? written : ret;
}
