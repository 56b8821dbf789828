/* The deprecated binary sysctl call's argument record. */
#ifndef UAPI_OMBRI_SYSCTL_H
#define UAPI_OMBRI_SYSCTL_H

#include <uapi/ombri/types.h>

/* Names are at most this many integers long. */
#define CTL_MAXNAME 10

struct __sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	unsigned long *oldlenp;
	void *newval;
	unsigned long newlen;
	unsigned long __unused[4];
};

#endif
