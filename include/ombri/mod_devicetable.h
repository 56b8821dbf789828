/* Match-table entries that drivers give their buses. */
#ifndef OMBRI_MOD_DEVICETABLE_H
#define OMBRI_MOD_DEVICETABLE_H

#include <ombri/types.h>

#define PLATFORM_NAME_SIZE 20

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

/* AMBA peripherals: an id matches when (periphid & mask) == id; a mask of 0 ends a table. */
struct amba_id {
	unsigned int id;
	unsigned int mask;
	void *data;
};

/* CoreSight components also match their architecture and type registers. */
struct amba_cs_uci_id {
	unsigned int devarch;
	unsigned int devarch_mask;
	unsigned int devtype;
	void *data;
};

#endif
