/* Network interface names shared with user space. */
#ifndef UAPI_OMBRI_IF_H
#define UAPI_OMBRI_IF_H

/* An interface name with its terminating NUL. */
#define IFNAMSIZ 16
#define IFALIASZ 256

#endif
