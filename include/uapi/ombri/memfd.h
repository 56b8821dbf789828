/* The flags of memfd_create. */
#ifndef _UAPI_OMBRI_MEMFD_H
#define _UAPI_OMBRI_MEMFD_H

#define MFD_CLOEXEC 0x0001U
#define MFD_ALLOW_SEALING 0x0002U
#define MFD_HUGETLB 0x0004U

/* With MFD_HUGETLB, bits 26 to 31 may name the huge-page size (log2). */
#define MFD_HUGE_SHIFT 26
#define MFD_HUGE_MASK 0x3fU

#endif
