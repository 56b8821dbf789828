/* Commands of software RAID arrays that take an integer argument. */
#ifndef _UAPI_OMBRI_RAID_IOCTL_H
#define _UAPI_OMBRI_RAID_IOCTL_H

#define HOT_REMOVE_DISK 0x922
#define HOT_ADD_DISK 0x928
#define SET_DISK_FAULTY 0x929
#define SET_BITMAP_FILE 0x4004092B

#endif
