/* The drive geometry that HDIO_GETGEO returns: what partitioning tools still ask of a disk. */
#ifndef _UAPI_OMBRI_HDREG_H
#define _UAPI_OMBRI_HDREG_H

/* Numbers the HDIO commands and lays out the geometry record, whose size and offsets are checked
   for 64-bit callers. The numbers are plain and hold no record size, so they cannot tell a 32-bit
   caller's smaller record from this one. */
#define HDIO_GETGEO 0x0301
#define HDIO_GET_UNMASKINTR 0x0302
#define HDIO_GET_MULTCOUNT 0x0304
#define HDIO_GET_KEEPSETTINGS 0x0308
#define HDIO_GET_32BIT 0x0309
#define HDIO_GET_NOWERR 0x030a
#define HDIO_GET_DMA 0x030b
#define HDIO_GET_NICE 0x030c
#define HDIO_GET_IDENTITY 0x030d
#define HDIO_GET_WCACHE 0x030e
#define HDIO_GET_ACOUSTIC 0x030f
#define HDIO_GET_ADDRESS 0x0310
#define HDIO_GET_BUSSTATE 0x031a
#define HDIO_DRIVE_TASK 0x031e
#define HDIO_DRIVE_CMD 0x031f
#define HDIO_SET_MULTCOUNT 0x0321
#define HDIO_SET_UNMASKINTR 0x0322
#define HDIO_SET_KEEPSETTINGS 0x0323
#define HDIO_SET_32BIT 0x0324
#define HDIO_SET_NOWERR 0x0325
#define HDIO_SET_DMA 0x0326
#define HDIO_SET_PIO_MODE 0x0327
#define HDIO_SET_NICE 0x0329
#define HDIO_SET_WCACHE 0x032b
#define HDIO_SET_ACOUSTIC 0x032c
#define HDIO_SET_BUSSTATE 0x032d
#define HDIO_SET_ADDRESS 0x032f

struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	/* Four bytes of padding precede this field, as 1 + 1 + 2 ends at offset 4 and an 8-byte long
	   needs offset 8. */
	unsigned long start;
};
#ifdef __cplusplus
static_assert(sizeof(struct hd_geometry) == 16, "hd_geometry is 16 bytes");
static_assert(__builtin_offsetof(struct hd_geometry, start) == 8, "start at offset 8");
#endif

#endif
