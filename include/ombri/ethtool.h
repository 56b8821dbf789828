/* Drivers' device-control operations. Every slot is optional; the table's order is fixed,
 * so that a driver built against it keeps working when slots gain callers. */
#ifndef OMBRI_ETHTOOL_H
#define OMBRI_ETHTOOL_H

#include <ombri/compiler.h>
#include <ombri/types.h>
#include <uapi/ombri/ethtool.h>

#ifndef __user
#define __user
#endif

struct net_device;
struct netlink_ext_ack;
struct ethtool_regs;
struct ethtool_wolinfo;
struct ethtool_eeprom;
struct ethtool_ringparam;
struct ethtool_pauseparam;
struct ethtool_test;
struct ethtool_rxnfc;
struct ethtool_flash;
struct ethtool_channels;
struct ethtool_dump;
struct ethtool_modinfo;
struct ethtool_eee;
struct ethtool_tunable;
struct ethtool_fecparam;

/* Link modes: 69 bits. */
#define __ETHTOOL_LINK_MODE_MASK_NBITS 69
#define __ETHTOOL_LINK_MODE_MASK_NU32 3

/* Link settings as drivers see them: the user record's head and the three link-mode maps. */
struct ethtool_link_ksettings {
	struct ethtool_link_settings base;
	struct {
		unsigned long supported[2];
		unsigned long advertising[2];
		unsigned long lp_advertising[2];
	} link_modes;
};

enum ethtool_phys_id_state { ETHTOOL_ID_INACTIVE, ETHTOOL_ID_ACTIVE, ETHTOOL_ID_ON, ETHTOOL_ID_OFF };

struct ethtool_ops {
	void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
	int (*get_regs_len)(struct net_device *dev);
	void (*get_regs)(struct net_device *dev, struct ethtool_regs *regs, void *p);
	void (*get_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
	int (*set_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
	u32 (*get_msglevel)(struct net_device *dev);
	void (*set_msglevel)(struct net_device *dev, u32 value);
	int (*nway_reset)(struct net_device *dev);
	u32 (*get_link)(struct net_device *dev);
	int (*get_eeprom_len)(struct net_device *dev);
	int (*get_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
	int (*set_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
	int (*get_coalesce)(struct net_device *dev, struct ethtool_coalesce *ec);
	int (*set_coalesce)(struct net_device *dev, struct ethtool_coalesce *ec);
	void (*get_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring);
	int (*set_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring);
	void (*get_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *pause);
	int (*set_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *pause);
	void (*self_test)(struct net_device *dev, struct ethtool_test *test, u64 *data);
	void (*get_strings)(struct net_device *dev, u32 stringset, u8 *data);
	int (*set_phys_id)(struct net_device *dev, enum ethtool_phys_id_state state);
	void (*get_ethtool_stats)(struct net_device *dev, struct ethtool_stats *stats, u64 *data);
	int (*begin)(struct net_device *dev);
	void (*complete)(struct net_device *dev);
	u32 (*get_priv_flags)(struct net_device *dev);
	int (*set_priv_flags)(struct net_device *dev, u32 flags);
	int (*get_sset_count)(struct net_device *dev, int sset);
	int (*get_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs);
	int (*set_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info);
	int (*flash_device)(struct net_device *dev, struct ethtool_flash *flash);
	int (*reset)(struct net_device *dev, u32 *flags);
	u32 (*get_rxfh_key_size)(struct net_device *dev);
	u32 (*get_rxfh_indir_size)(struct net_device *dev);
	int (*get_rxfh)(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc);
	int (*set_rxfh)(struct net_device *dev, const u32 *indir, const u8 *key, const u8 hfunc);
	int (*get_rxfh_context)(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc, u32 rss_context);
	int (*set_rxfh_context)(struct net_device *dev, const u32 *indir, const u8 *key, const u8 hfunc,
				u32 *rss_context, bool del);
	void (*get_channels)(struct net_device *dev, struct ethtool_channels *ch);
	int (*set_channels)(struct net_device *dev, struct ethtool_channels *ch);
	int (*get_dump_flag)(struct net_device *dev, struct ethtool_dump *dump);
	int (*get_dump_data)(struct net_device *dev, struct ethtool_dump *dump, void *data);
	int (*set_dump)(struct net_device *dev, struct ethtool_dump *dump);
	int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
	int (*get_module_info)(struct net_device *dev, struct ethtool_modinfo *modinfo);
	int (*get_module_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
	int (*get_eee)(struct net_device *dev, struct ethtool_eee *eee);
	int (*set_eee)(struct net_device *dev, struct ethtool_eee *eee);
	int (*get_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna, void *data);
	int (*set_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna, const void *data);
	int (*get_per_queue_coalesce)(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec);
	int (*set_per_queue_coalesce)(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec);
	int (*get_link_ksettings)(struct net_device *dev, struct ethtool_link_ksettings *ks);
	int (*set_link_ksettings)(struct net_device *dev, const struct ethtool_link_ksettings *ks);
	int (*get_fecparam)(struct net_device *dev, struct ethtool_fecparam *fec);
	int (*set_fecparam)(struct net_device *dev, struct ethtool_fecparam *fec);
	void (*get_ethtool_phy_stats)(struct net_device *dev, struct ethtool_stats *stats, u64 *data);
	void *reserved[4];
};
static_assert(__builtin_offsetof(struct ethtool_ops, get_ts_info) == 42 * sizeof(void *), "slot order");
static_assert(__builtin_offsetof(struct ethtool_ops, get_link_ksettings) == 51 * sizeof(void *), "slot order");

struct net;
struct ifreq;

/* A receive classification rule handed to the generic flow-offload form. */
struct flow_rule;
struct ethtool_rx_flow_spec_input {
	const struct ethtool_rx_flow_spec *fs;
	u32 rss_ctx;
};
struct ethtool_rx_flow_rule {
	struct flow_rule *rule;
	unsigned long priv[];
};

__BEGIN_DECLS
/* The table of a device whose driver set none. */
extern const struct ethtool_ops default_ethtool_ops;
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);

/* The device control ioctl: ifr names the device, ifr_data points at the command record.
 * The caller holds the RTNL. 0, a negative error, or SFEATURES' positive flags. */
int dev_ethtool(struct net *net, struct ifreq *ifr);

/* Kernel-owned string sets (features, hash functions, tunables) and the driver's. */
int ethtool_string_set_count(struct net_device *dev, int sset);
void ethtool_string_set_fill(struct net_device *dev, u32 sset, u8 *data);
/* The feature names, one ETH_GSTRING_LEN field per feature bit. */
extern const char netdev_features_strings[][ETH_GSTRING_LEN];

void ethtool_convert_legacy_u32_to_link_mode(unsigned long *dst, u32 legacy_u32);
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy_u32, const unsigned long *src);
void ethtool_intersect_link_masks(struct ethtool_link_ksettings *dst, struct ethtool_link_ksettings *src);
int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *link_ksettings);
/* Legacy settings record from and to link settings; false when maxtxpkt or maxrxpkt is set. */
void ethtool_link_ksettings_to_legacy(struct ethtool_cmd *legacy, const struct ethtool_link_ksettings *ks);
bool ethtool_link_ksettings_from_legacy(struct ethtool_link_ksettings *ks, const struct ethtool_cmd *legacy);

/* The boot's random RSS key, filled on first use; len at most NETDEV_RSS_KEY_LEN. */
void netdev_rss_key_fill(void *buffer, size_t len);

u32 ethtool_flags_get(struct net_device *dev);
int ethtool_flags_set(struct net_device *dev, u32 data);

int ethtool_rxfh_max_ring(struct net_device *dev, u32 *max);
int ethtool_indir_copy_check(u32 *indir, const void __user *useraddr, u32 ring_count, u32 size);

/* The rule as a flow-offload rule with one action, or ERR_PTR(-ENOMEM / -EINVAL). */
struct ethtool_rx_flow_rule *ethtool_rx_flow_rule_create(const struct ethtool_rx_flow_spec_input *input);
void ethtool_rx_flow_rule_destroy(struct ethtool_rx_flow_rule *rule);

/* 1 while the device has carrier. */
u32 ethtool_op_get_link(struct net_device *dev);
/* Software time stamps only, no clock. */
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);
__END_DECLS

#endif
