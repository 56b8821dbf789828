/* Commands of CD-ROM drives. */
#ifndef _UAPI_OMBRI_CDROM_H
#define _UAPI_OMBRI_CDROM_H

#define CDROM_DRIVE_STATUS 0x5326

#endif
