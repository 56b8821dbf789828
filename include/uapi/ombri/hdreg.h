/* The drive geometry that HDIO_GETGEO returns: what partitioning tools still ask of a disk. */
#ifndef _UAPI_OMBRI_HDREG_H
#define _UAPI_OMBRI_HDREG_H

#define HDIO_GETGEO 0x0301

struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};
#ifdef __cplusplus
static_assert(sizeof(struct hd_geometry) == 16, "hd_geometry is 16 bytes");
static_assert(__builtin_offsetof(struct hd_geometry, start) == 8, "start at offset 8");
#endif

#endif
