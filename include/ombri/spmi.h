/* SPMI: the two-wire power-management bus between the SoC and its PMICs. A controller
 * carries commands to the slaves on it; each slave is a device with a unique slave id and
 * a register space reached by the base, extended and extended-long commands. */
#ifndef OMBRI_SPMI_H
#define OMBRI_SPMI_H

#include <ombri/device.h>
#include <ombri/types.h>

/* Declares the three parties of the bus (controller, slave device and driver) and the calls that
   bind them and reach a slave's registers. Each party embeds its driver-core object, and the
   to_spmi macros lead from that object back to the party. A device names its controller and its
   slave id, which together address it, while the controller supplies the callbacks that put a
   command on the bus. Controllers and devices are allocated first, then added, and removed at the
   end. */
#define SPMI_MAX_SLAVE_ID 16

/* Command opcodes. */
#define SPMI_CMD_EXT_WRITE 0x00
#define SPMI_CMD_RESET 0x10
#define SPMI_CMD_SLEEP 0x11
#define SPMI_CMD_SHUTDOWN 0x12
#define SPMI_CMD_WAKEUP 0x13
#define SPMI_CMD_AUTHENTICATE 0x14
#define SPMI_CMD_MSTR_READ 0x15
#define SPMI_CMD_MSTR_WRITE 0x16
#define SPMI_CMD_TRANSFER_BUS_OWNERSHIP 0x1A
#define SPMI_CMD_DDB_MASTER_READ 0x1B
#define SPMI_CMD_DDB_SLAVE_READ 0x1C
#define SPMI_CMD_EXT_READ 0x20
#define SPMI_CMD_EXT_WRITEL 0x30
#define SPMI_CMD_EXT_READL 0x38
#define SPMI_CMD_WRITE 0x40
#define SPMI_CMD_READ 0x60
#define SPMI_CMD_ZERO_WRITE 0x80

struct spmi_controller {
	/* Embedded by value, so the controller lives as long as the references to this device; drop
	   them with spmi_controller_put rather than freeing the structure. */
	struct device dev;
	unsigned int nr;
	/* For commands that carry neither a register address nor data; the other two callbacks add
	   both. */
	int (*cmd)(struct spmi_controller *ctrl, u8 opcode, u8 sid);
	/* The address is 16 bits wide, so one callback can serve the 8-bit and the 16-bit register
	   calls; the opcode tells them apart. */
	int (*read_cmd)(struct spmi_controller *ctrl, u8 opcode, u8 sid, u16 addr, u8 *buf, size_t len);
	int (*write_cmd)(struct spmi_controller *ctrl, u8 opcode, u8 sid, u16 addr, const u8 *buf, size_t len);
};

struct spmi_device {
	struct device dev;
	struct spmi_controller *ctrl;
	u8 usid;
};

struct spmi_driver {
	struct device_driver driver;
	int (*probe)(struct spmi_device *sdev);
	void (*remove)(struct spmi_device *sdev);
};

/* These only subtract a member's offset and check nothing at run time: a controller's struct
   device given to to_spmi_device yields a pointer to the wrong type. */
#define to_spmi_device(d) container_of((d), struct spmi_device, dev)
#define to_spmi_controller(d) container_of((d), struct spmi_controller, dev)
#define to_spmi_driver(d) container_of((d), struct spmi_driver, driver)

__BEGIN_DECLS
extern struct bus_type spmi_bus_type;
int spmi_init(void); /* the bus, registered at the postcore level */

struct spmi_controller *spmi_controller_alloc(struct device *parent, size_t size);
int spmi_controller_add(struct spmi_controller *ctrl);
void spmi_controller_remove(struct spmi_controller *ctrl);
struct spmi_device *spmi_device_alloc(struct spmi_controller *ctrl);
int spmi_device_add(struct spmi_device *sdev);
void spmi_device_remove(struct spmi_device *sdev);
int __spmi_driver_register(struct spmi_driver *sdrv, struct module *owner);

/* The u8 address reaches registers 0x00 to 0xff; anything higher, such as 0x100, needs the readl
   or writel form with its u16 address. */
int spmi_register_read(struct spmi_device *sdev, u8 addr, u8 *buf);
int spmi_ext_register_read(struct spmi_device *sdev, u8 addr, u8 *buf, size_t len);
int spmi_ext_register_readl(struct spmi_device *sdev, u16 addr, u8 *buf, size_t len);
int spmi_register_write(struct spmi_device *sdev, u8 addr, u8 data);
/* Takes no address, because the register is implied by the command. */
int spmi_register_zero_write(struct spmi_device *sdev, u8 data);
int spmi_ext_register_write(struct spmi_device *sdev, u8 addr, const u8 *buf, size_t len);
int spmi_ext_register_writel(struct spmi_device *sdev, u16 addr, const u8 *buf, size_t len);
int spmi_command_reset(struct spmi_device *sdev);
int spmi_command_sleep(struct spmi_device *sdev);
int spmi_command_wakeup(struct spmi_device *sdev);
int spmi_command_shutdown(struct spmi_device *sdev);
__END_DECLS

#define spmi_driver_register(sdrv) __spmi_driver_register(sdrv, nullptr)

static inline void spmi_driver_unregister(struct spmi_driver *sdrv)
{
	/* Null is accepted and does nothing, so cleanup code need not check first. */
	if (sdrv)
		driver_unregister(&sdrv->driver);
}
static inline void spmi_controller_put(struct spmi_controller *ctrl)
{
	/* This may drop the last reference, so the caller must not touch ctrl afterwards. */
	if (ctrl)
		put_device(&ctrl->dev);
}
static inline void *spmi_controller_get_drvdata(const struct spmi_controller *ctrl)
{
	/* The pointer comes back untyped; the caller must convert it to the type that was stored. */
	return dev_get_drvdata(&ctrl->dev);
}
static inline void *spmi_device_get_drvdata(const struct spmi_device *sdev) { return dev_get_drvdata(&sdev->dev); }
static inline void spmi_device_set_drvdata(struct spmi_device *sdev, void *data) { dev_set_drvdata(&sdev->dev, data); }

#endif
