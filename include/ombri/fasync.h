/* Asynchronous notification of a file's readiness (fasync_helper, kill_fasync): declared
 * with the rest of file control, for the drivers that include it by this name. */
#ifndef OMBRI_FASYNC_H
#define OMBRI_FASYNC_H

#include <ombri/fcntl.h>

#endif
