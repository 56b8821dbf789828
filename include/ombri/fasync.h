/* Asynchronous notification of a file's readiness: the subscribers of a file, each told by a
 * signal when the file becomes readable or writable.
 *
 * PLACEHOLDER until file control lands (its SIGIO delivery replaces this header and
 * fs/fasync_placeholder.cpp): subscribing is refused as not supported, so every list stays
 * empty and notifying one has no one to tell. */
#ifndef OMBRI_FASYNC_H
#define OMBRI_FASYNC_H

#include <ombri/types.h>

struct file;
struct fasync_struct;

__BEGIN_DECLS
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
__END_DECLS

#endif
