// The virtio bus over a transport model that records every status write and offers the
// features a case chooses, with drivers of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../base/tests/devmodel_fixture.h"

#include <ombri/errno.h>
#include <ombri/kobject_uevent.h>
#include <ombri/slab.h>
#include <ombri/virtio.h>
#include <ombri/virtio_config.h>

namespace {

// One device of the transport model: status writes in order (a reset writes 0), the
// offered features, and whether it refuses FEATURES_OK.
struct model {
	struct virtio_device vdev = {};
	u8 status = 0;
	u64 offered = 0;
	bool refuse = false;
	std::vector<unsigned int> writes;

	// Works only because vdev is embedded in model: the callbacks receive the device pointer and
	// step back from it to the model around it.
	static model *of(struct virtio_device *v) { return container_of(v, model, vdev); }
	static const struct virtio_config_ops ops;
	static struct model *make(u32 device_id, u64 offered)
	{
		auto *m = new model;
		m->offered = offered;
		m->vdev.id = {device_id, 0x554d4551};
		m->vdev.config = &ops;
		// Ownership passes to the device's reference count: the release hook deletes the model, so
		// the cases never delete one themselves and don't touch it after
		// unregister_virtio_device().
		m->vdev.dev.release = [](struct device *d) { delete of(dev_to_virtio(d)); };
		return m;
	}
};

const struct virtio_config_ops model::ops = {
	.get_status = [](struct virtio_device *v) { return of(v)->status; },
	.set_status =
		[](struct virtio_device *v, u8 s) {
			model *m = of(v);
			// Dropping the bit before the value is stored is how refusal shows, since get_status
			// then reads it back clear. With refuse set, a write of 0xb is stored and recorded as
			// 0x3.
			if (m->refuse)
				s &= (u8)~VIRTIO_CONFIG_S_FEATURES_OK;
			m->status = s;
			m->writes.push_back(s);
		},
	.reset =
		[](struct virtio_device *v) {
			of(v)->status = 0;
			of(v)->writes.push_back(0);
		},
	.get_features = [](struct virtio_device *v) { return of(v)->offered; },
	.finalize_features =
		[](struct virtio_device *v) {
			vring_transport_features(v);
			return 0;
		},
};

// Matches device id 2 from any vendor; the zero entry ends the table. Models made with id 9
// therefore never bind to this driver.
const struct virtio_device_id block_ids[] = {{2, VIRTIO_DEV_ANY_ID}, {0, 0}};

// A driver of device id 2 that counts what the bus asks of it.
struct test_driver {
	struct virtio_driver drv = {};
	int probes = 0, removes = 0, changes = 0, changes_in_probe = 0;
	bool reset_on_remove = true;
	bool change_during_probe = false;
	// The callbacks below are lambdas without captures, so they reach the counters through this
	// pointer. It holds one driver, so only one test_driver may be live at a time.
	static inline test_driver *self;
	test_driver(const unsigned int *table, unsigned int n, const unsigned int *legacy = nullptr,
		    unsigned int nlegacy = 0)
	{
		self = this;
		drv.driver.name = "virtio-test-drv";
		drv.id_table = block_ids;
		// Only the pointers are kept, so the caller's arrays must outlive the registration.
		drv.feature_table = table;
		drv.feature_table_size = n;
		drv.feature_table_legacy = legacy;
		drv.feature_table_size_legacy = nlegacy;
		drv.probe = [](struct virtio_device *dev) {
			self->probes++;
			if (self->change_during_probe) {
				virtio_config_changed(dev);
				virtio_config_changed(dev);
				// Snapshot taken while probe is still running: it stays 0 if the bus holds changes
				// back until probe returns.
				self->changes_in_probe = self->changes;
			}
			return 0;
		};
		drv.remove = [](struct virtio_device *dev) {
			self->removes++;
			if (self->reset_on_remove)
				dev->config->reset(dev);
		};
		drv.config_changed = [](struct virtio_device *) { self->changes++; };
		EXPECT_EQ(register_virtio_driver(&drv), 0);
	}
	// Unregistering runs remove for devices still bound, so deleting the driver is how a case
	// triggers removal. The counters are still alive at this point.
	~test_driver() { unregister_virtio_driver(&drv); }
};

void run(std::function<void()> fn)
{
	devmodel_test::run([fn = std::move(fn)] {
		// The bus is set up once per process, by the first case that runs here; the flag keeps
		// later cases from calling virtio_init() again.
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(virtio_init(), 0);
		}
		fn();
	});
}

// The 64-bit constant matters: VIRTIO_F_VERSION_1 is bit 32, beyond a plain int. n must be below
// 64.
constexpr u64 bit(unsigned int n) { return 1ULL << n; }

TEST(VirtioBus, StatusFollowsTheHandshakeAndTheFilesShowTheDevice)
{
	run([] {
		// The driver knows bits 0 and 5 but the device offers no bit 5, so of this table only bit
		// 0 can be agreed.
		const unsigned int table[] = {0, 5};
		model *m = model::make(2, bit(0) | bit(3) | bit(VIRTIO_F_VERSION_1) | bit(VIRTIO_RING_F_EVENT_IDX) |
						  bit(30));
		auto *drv = new test_driver(table, 2);
		// Static so the captureless tap can append to it, and cleared because it would otherwise
		// keep text from an earlier run.
		static std::string added;
		added.clear();
		uevent_payload_tap = [](const char *payload, size_t len) {
			std::string s;
			// The payload is a run of NUL-terminated strings; turning each NUL into a newline lets
			// the search below match a whole MODALIAS entry up to its end.
			for (size_t i = 0; i < len; i++)
				s += payload[i] ? payload[i] : '\n';
			if (s.find("ACTION=add") != std::string::npos && s.find("SUBSYSTEM=virtio") != std::string::npos)
				added += s;
		};
		ASSERT_EQ(register_virtio_device(&m->vdev), 0);
		uevent_payload_tap = nullptr;
		EXPECT_NE(added.find("MODALIAS=virtio:d00000002v554D4551\n"), std::string::npos) << added;
		struct virtio_device *dev = &m->vdev;
		EXPECT_EQ(drv->probes, 1);
		// Reset, then one bit added at a time: ACKNOWLEDGE (1), DRIVER (2), FEATURES_OK (8),
		// DRIVER_OK (4). The test driver's probe writes no status, so the last step comes from the
		// bus.
		EXPECT_EQ(m->writes, (std::vector<unsigned int>{0, 0x1, 0x3, 0xb, 0xf}));
		// Bit 3 is the device's alone, bit 30 a transport bit the rings do not support.
		EXPECT_EQ(dev->features, bit(0) | bit(VIRTIO_F_VERSION_1) | bit(VIRTIO_RING_F_EVENT_IDX));
		std::string name = "virtio" + std::to_string(dev->index);
		EXPECT_EQ(dev_name(&dev->dev), name);
		{
			sysfs_mount fs;
			EXPECT_EQ(fs.read(&dev->dev.kobj, "device"), "0x0002\n");
			EXPECT_EQ(fs.read(&dev->dev.kobj, "vendor"), "0x554d4551\n");
			EXPECT_EQ(fs.read(&dev->dev.kobj, "status"), "0x0000000f\n");
			EXPECT_EQ(fs.read(&dev->dev.kobj, "modalias"), "virtio:d00000002v554D4551\n");
		}
		m->writes.clear();
		delete drv;
		// The 0 is the reset made by the driver's remove; the 0x1 is the bus acknowledging the
		// device again, leaving it ready for another driver.
		EXPECT_EQ(m->writes, (std::vector<unsigned int>{0, 0x1}));
		EXPECT_EQ(m->status, 0x1);
		unregister_virtio_device(dev);
	});
}

TEST(VirtioBus, LegacyDeviceNegotiatesFromTheLegacyTable)
{
	run([] {
		const unsigned int table[] = {5, 7}, legacy[] = {1};
		auto *drv = new test_driver(table, 2, legacy, 1);
		// Without VERSION_1 the legacy table applies: bit 1 is taken, while bit 5 is dropped
		// although the modern table lists it. The indirect bit is in neither table and survives as
		// a transport feature.
		model *m = model::make(2, bit(1) | bit(5) | bit(VIRTIO_RING_F_INDIRECT_DESC));
		ASSERT_EQ(register_virtio_device(&m->vdev), 0);
		EXPECT_EQ(m->vdev.features, bit(1) | bit(VIRTIO_RING_F_INDIRECT_DESC));
		// A legacy device has no FEATURES_OK step, so status goes from 0x3 straight to 0x7.
		EXPECT_EQ(m->writes, (std::vector<unsigned int>{0, 0x1, 0x3, 0x7}));
		unregister_virtio_device(&m->vdev);
		delete drv;
	});
}

TEST(VirtioBus, RefusedFeaturesFailTheProbe)
{
	run([] {
		auto *drv = new test_driver(nullptr, 0);
		model *m = model::make(2, bit(VIRTIO_F_VERSION_1));
		m->refuse = true;
		// Registration still returns 0 when the probe fails: the device stays on the bus with no
		// driver bound.
		std::string log = devmodel_test::captured([&] { ASSERT_EQ(register_virtio_device(&m->vdev), 0); });
		EXPECT_NE(log.find("virtio: device refuses features: 3"), std::string::npos) << log;
		EXPECT_EQ(drv->probes, 0);
		EXPECT_EQ(m->vdev.dev.driver, nullptr);
		// FAILED (0x80) on top of ACKNOWLEDGE and DRIVER (0x3).
		EXPECT_EQ(m->status, 0x83);
		unregister_virtio_device(&m->vdev);
		delete drv;
	});
}

TEST(VirtioBus, ConfigChangeDuringProbeArrivesOnceAfterIt)
{
	run([] {
		auto *drv = new test_driver(nullptr, 0);
		drv->change_during_probe = true;
		model *m = model::make(2, bit(VIRTIO_F_VERSION_1));
		ASSERT_EQ(register_virtio_device(&m->vdev), 0);
		EXPECT_EQ(drv->changes_in_probe, 0);
		// Both changes raised inside probe collapse into a single delivery.
		EXPECT_EQ(drv->changes, 1);
		virtio_config_changed(&m->vdev);
		EXPECT_EQ(drv->changes, 2);
		// Off while frozen, delivered once on restore.
		EXPECT_EQ(virtio_device_freeze(&m->vdev), 0);
		virtio_config_changed(&m->vdev);
		virtio_config_changed(&m->vdev);
		EXPECT_EQ(drv->changes, 2);
		m->writes.clear();
		EXPECT_EQ(virtio_device_restore(&m->vdev), 0);
		EXPECT_EQ(drv->changes, 3);
		// Restore repeats the whole handshake from reset, not just the last step.
		EXPECT_EQ(m->writes, (std::vector<unsigned int>{0, 0x1, 0x3, 0xb, 0xf}));
		unregister_virtio_device(&m->vdev);
		delete drv;
	});
}

TEST(VirtioBus, FeaturesFileListsBitsFromZero)
{
	run([] {
		auto *drv = new test_driver(nullptr, 0);
		model *m = model::make(2, bit(VIRTIO_F_VERSION_1));
		ASSERT_EQ(register_virtio_device(&m->vdev), 0);
		EXPECT_EQ(m->vdev.features, bit(32));
		{
			sysfs_mount fs;
			// One character per bit, lowest first: 32 zeros for bits 0 to 31, a 1 for bit 32, then
			// 31 zeros, 64 in all.
			EXPECT_EQ(fs.read(&m->vdev.dev.kobj, "features"),
				  std::string(32, '0') + "1" + std::string(31, '0') + "\n");
		}
		unregister_virtio_device(&m->vdev);
		delete drv;
	});
}

TEST(VirtioBus, RemovalWithoutResetWarnsOnceAndAcknowledgesAgain)
{
	run([] {
		auto *drv = new test_driver(nullptr, 0);
		drv->reset_on_remove = false;
		model *a = model::make(2, bit(VIRTIO_F_VERSION_1));
		model *b = model::make(2, bit(VIRTIO_F_VERSION_1));
		ASSERT_EQ(register_virtio_device(&a->vdev), 0);
		ASSERT_EQ(register_virtio_device(&b->vdev), 0);
		std::string log = devmodel_test::captured([&] { delete drv; });
		size_t n = 0;
		for (size_t p = log.find("WARNING:"); p != std::string::npos; p = log.find("WARNING:", p + 1))
			n++;
		// Two devices are removed without a reset, yet the warning is printed once.
		EXPECT_EQ(n, 1u) << log;
		// Acknowledging adds its bit to the status already there, so 0xf stays 0xf; writing the
		// bit alone would have left 0x1.
		EXPECT_EQ(a->status, 0xf);
		EXPECT_EQ(b->status, 0xf);
		unregister_virtio_device(&a->vdev);
		unregister_virtio_device(&b->vdev);
	});
}

TEST(VirtioBus, RemovedIndicesAreReused)
{
	run([] {
		model *a = model::make(9, 0), *b = model::make(9, 0);
		ASSERT_EQ(register_virtio_device(&a->vdev), 0);
		ASSERT_EQ(register_virtio_device(&b->vdev), 0);
		// Copied out because unregistering a frees its model. The checks are relative to it, so
		// the case doesn't depend on numbering starting at 0.
		int first = a->vdev.index;
		EXPECT_EQ(b->vdev.index, first + 1);
		unregister_virtio_device(&a->vdev);
		model *c = model::make(9, 0);
		ASSERT_EQ(register_virtio_device(&c->vdev), 0);
		// b still holds first + 1, so c gets the gap that a left instead of first + 2.
		EXPECT_EQ(c->vdev.index, first);
		// No driver matches id 9, so the handshake stops after the acknowledge.
		EXPECT_EQ(c->writes, (std::vector<unsigned int>{0, 0x1}));
		unregister_virtio_device(&b->vdev);
		unregister_virtio_device(&c->vdev);
	});
}

} // namespace
