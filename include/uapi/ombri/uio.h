/* Vectors of user buffers for readv and writev. */
#ifndef UAPI_OMBRI_UIO_H
#define UAPI_OMBRI_UIO_H

#include <uapi/ombri/types.h>

struct iovec {
	void *iov_base;
	unsigned long iov_len;
};

#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024

#endif
