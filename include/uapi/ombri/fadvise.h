/* Access advice a process gives about a file's range (fadvise64). */
#ifndef _UAPI_OMBRI_FADVISE_H
#define _UAPI_OMBRI_FADVISE_H

#define POSIX_FADV_NORMAL 0	/* no advice: the device's readahead window */
#define POSIX_FADV_RANDOM 1	/* read exactly what is asked for */
#define POSIX_FADV_SEQUENTIAL 2 /* twice the device's readahead window */
#define POSIX_FADV_WILLNEED 3	/* read the range ahead now */
#define POSIX_FADV_DONTNEED 4	/* drop the range's clean cached pages */
#define POSIX_FADV_NOREUSE 5	/* read once */

#endif
