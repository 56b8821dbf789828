/* Commands of PCI device files. */
#ifndef _UAPI_OMBRI_PCI_IOCTL_H
#define _UAPI_OMBRI_PCI_IOCTL_H

#define PCIIOC_CONTROLLER 0x50434900

#endif
