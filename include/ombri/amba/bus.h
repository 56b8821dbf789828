/* The AMBA bus: ARM PrimeCell and CoreSight peripherals, identified by the ID registers at
 * the top of their register windows and matched to drivers by masked peripheral ID. */
#ifndef OMBRI_AMBA_BUS_H
#define OMBRI_AMBA_BUS_H

#include <ombri/device.h>
#include <ombri/ioport.h>
#include <ombri/mod_devicetable.h>

/* Describes a peripheral and its driver as wrappers around the generic device model: each record
   embeds the generic struct, and container_of leads from that struct back to the wrapper. A device
   carries its register window, interrupts and ID words, and a driver brings a table of IDs to be
   matched against them. Allocation and adding are separate calls, so a caller can fill in the
   record between them, while the APB and AHB helpers take everything as arguments at once. */
#define AMBA_NR_IRQS 9
/* The two component IDs differ only in bits 12 to 15, 0xf against 0x9, so a comparison must cover
   that digit to tell the classes apart. */
#define AMBA_CID 0xb105f00d
#define CORESIGHT_CID 0xb105900d
#define UCI_REG_DEVTYPE_OFFSET 0xfcc
#define UCI_REG_DEVARCH_OFFSET 0xfbc

struct clk;

struct amba_device {
	/* Embedded, not pointed to: to_amba_device depends on it, and the generic device shares its
	   lifetime with the whole record. */
	struct device dev;
	struct resource res;
	struct clk *pclk;
	unsigned int periphid;
	unsigned int cid;
	struct amba_cs_uci_id uci;
	/* Room for nine interrupts, though the add helpers below accept only two. */
	unsigned int irq[AMBA_NR_IRQS];
	char *driver_override;
};

struct amba_driver {
	struct device_driver drv;
	/* Receives the matching table entry along with the device, so one driver can tell its variants
	   apart. */
	int (*probe)(struct amba_device *, const struct amba_id *);
	int (*remove)(struct amba_device *);
	void (*shutdown)(struct amba_device *);
	const struct amba_id *id_table;
};

#define to_amba_device(d) container_of((d), struct amba_device, dev)
#define to_amba_driver(d) container_of((d), struct amba_driver, drv)

/* The four fields cover all 32 bits of the peripheral ID (12 + 8 + 4 + 8). For 0x00241011 they
   give part 0x011, manufacturer 0x41, revision 2 and configuration 0. */
#define amba_part(d) ((d)->periphid & 0xfff)
#define amba_manf(d) (((d)->periphid >> 12) & 0xff)
#define amba_rev(d) (((d)->periphid >> 20) & 0x0f)
#define amba_config(d) (((d)->periphid >> 24) & 0xff)

__BEGIN_DECLS
extern struct bus_type amba_bustype;
int amba_init(void); /* the bus, registered at the postcore level */
int amba_driver_register(struct amba_driver *drv);
void amba_driver_unregister(struct amba_driver *drv);
struct amba_device *amba_device_alloc(const char *name, resource_size_t base, size_t size);
void amba_device_put(struct amba_device *dev);
int amba_device_add(struct amba_device *dev, struct resource *parent);
int amba_device_register(struct amba_device *dev, struct resource *parent);
struct amba_device *amba_apb_device_add(struct device *parent, const char *name, resource_size_t base, size_t size,
					int irq1, int irq2, void *pdata, unsigned int periphid);
struct amba_device *amba_ahb_device_add(struct device *parent, const char *name, resource_size_t base, size_t size,
					int irq1, int irq2, void *pdata, unsigned int periphid);
/* The _res forms take one more argument than the plain helpers, the parent resource `resbase`. */
struct amba_device *amba_apb_device_add_res(struct device *parent, const char *name, resource_size_t base,
					    size_t size, int irq1, int irq2, void *pdata, unsigned int periphid,
					    struct resource *resbase);
struct amba_device *amba_ahb_device_add_res(struct device *parent, const char *name, resource_size_t base,
					    size_t size, int irq1, int irq2, void *pdata, unsigned int periphid,
					    struct resource *resbase);
void amba_device_unregister(struct amba_device *dev);
struct amba_device *amba_find_device(const char *busid, struct device *parent, unsigned int id, unsigned int mask);
int amba_request_regions(struct amba_device *dev, const char *name);
void amba_release_regions(struct amba_device *dev);
__END_DECLS

static inline void *amba_get_drvdata(struct amba_device *d) { return dev_get_drvdata(&d->dev); }
/* Stored on the embedded generic device, so dev_get_drvdata on `&d->dev` sees the same pointer. */
static inline void amba_set_drvdata(struct amba_device *d, void *p) { dev_set_drvdata(&d->dev, p); }

#endif
