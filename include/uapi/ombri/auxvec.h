/* Entries of the auxiliary vector a new program finds above its environment: pairs of
 * (type, value), ended by AT_NULL. */
#ifndef UAPI_OMBRI_AUXVEC_H
#define UAPI_OMBRI_AUXVEC_H

#define AT_NULL 0
/* The start of the vDSO image mapped into the process. */
#define AT_SYSINFO_EHDR 33

#endif
