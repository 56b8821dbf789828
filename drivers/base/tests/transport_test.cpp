// Attribute containers and transport classes: which containers are asked, class devices per
// container named like their device, the refusal to unregister a container still in use, and
// the transport phases that add, delete and finally free a class device; then device
// connections from firmware graphs and the registered table.
#include "fwnode_fixture.h"

#include <ombri/attribute_container.h>
#include <ombri/devcon.h>
#include <ombri/platform_device.h>
#include <ombri/transport_class.h>

#include "../../../fs/sysfs/sysfs.h"

namespace {

using namespace devmodel_test;
using namespace fwnode_test;

std::vector<std::string> journal;

struct counting_container {
	struct attribute_container ac = {};
	int matches = 0;
	static counting_container *of(struct attribute_container *c) { return container_of(c, counting_container, ac); }
	static int match(struct attribute_container *c, struct device *)
	{
		of(c)->matches++;
		return 1;
	}
};

struct kernfs_node *find(struct kernfs_node *dir, const char *name)
{
	struct kernfs_node *kn = dir ? kernfs_find_and_get(dir, name) : nullptr;
	kernfs_put(kn);
	return kn;
}

struct class_dir {
	struct kernfs_node *kn;
	explicit class_dir(const char *cls)
	{
		struct kernfs_node *classes = kernfs_find_and_get(sysfs_root_kn, "class");
		kn = kernfs_find_and_get(classes, cls);
		kernfs_put(classes);
	}
	~class_dir() { kernfs_put(kn); }
};

TEST(AttributeContainers, WhoIsAskedAndWhatEachMakes)
{
	run([] {
		static struct class_ alpha = {.name = "alpha_ac"}, beta = {.name = "beta_ac"};
		ASSERT_EQ(class_register(&alpha), 0);
		ASSERT_EQ(class_register(&beta), 0);
		counting_container a, b, none;
		a.ac.class_ = &alpha;
		a.ac.match = counting_container::match;
		b.ac.class_ = &beta;
		b.ac.match = counting_container::match;
		none.ac.class_ = &alpha;
		none.ac.match = counting_container::match;
		none.ac.flags = ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
		for (auto *c : {&a, &b, &none})
			ASSERT_EQ(attribute_container_register(&c->ac), 0);

		test_bus bus("acbus");
		struct device *dev = new_device(&bus.bus, "host7", nullptr);
		ASSERT_EQ(device_add(dev), 0);
		attribute_container_add_device(dev, nullptr);
		EXPECT_EQ(none.matches, 0) << "a container without class devices is not asked";
		struct device *ca = attribute_container_find_class_device(&a.ac, dev);
		struct device *cb = attribute_container_find_class_device(&b.ac, dev);
		ASSERT_NE(ca, nullptr);
		ASSERT_NE(cb, nullptr);
		EXPECT_NE(ca, cb);
		EXPECT_STREQ(dev_name(ca), "host7");
		EXPECT_STREQ(dev_name(cb), "host7");
		EXPECT_EQ(ca->class_, &alpha);
		EXPECT_EQ(attribute_container_classdev_to_container(cb), &b.ac);
		EXPECT_NE(find(class_dir("alpha_ac").kn, "host7"), nullptr);
		EXPECT_NE(find(class_dir("beta_ac").kn, "host7"), nullptr);

		// Triggers ask every container; one without class devices gets a null one.
		static std::vector<struct device *> seen;
		seen.clear();
		attribute_container_device_trigger(dev, [](struct attribute_container *, struct device *,
							   struct device *cdev) { return seen.push_back(cdev), 0; });
		EXPECT_EQ(none.matches, 1);
		ASSERT_EQ(seen.size(), 3u);
		EXPECT_EQ(seen[0], ca);
		EXPECT_EQ(seen[1], cb);
		EXPECT_EQ(seen[2], nullptr);

		EXPECT_EQ(attribute_container_unregister(&a.ac), -EBUSY) << "its class device is still listed";
		EXPECT_EQ(attribute_container_find_class_device(&a.ac, dev), ca) << "and it stays usable";
		attribute_container_remove_device(dev, nullptr);
		EXPECT_EQ(none.matches, 1) << "nor is it asked at removal";
		EXPECT_EQ(find(class_dir("alpha_ac").kn, "host7"), nullptr);
		for (auto *c : {&a, &b, &none})
			EXPECT_EQ(attribute_container_unregister(&c->ac), 0);
		device_unregister(dev);
		class_unregister(&alpha);
		class_unregister(&beta);
	});
}

// A transport class whose hooks log, with a statistics group.
struct logged_transport {
	struct transport_class tclass = {};
	struct transport_container tcont = {};
};

ssize_t stat_show(struct device *, struct device_attribute *, char *buf) { return sysfs_emit(buf, "0\n"); }
struct device_attribute dev_attr_rx = __ATTR(rx, 0444, stat_show, nullptr);
struct attribute *stat_attrs[] = {&dev_attr_rx.attr, nullptr};
const struct attribute_group stat_group = {.name = "statistics", .attrs = stat_attrs};

TEST(TransportClasses, PhasesAddDeleteAndFreeInTurn)
{
	run([] {
		static logged_transport t;
		t.tclass.class_.name = "fc_test";
		t.tclass.setup = [](struct transport_container *, struct device *, struct device *) {
			return journal.push_back("setup"), 0;
		};
		t.tclass.configure = [](struct transport_container *, struct device *, struct device *) {
			return journal.push_back("configure"), 0;
		};
		t.tclass.remove = [](struct transport_container *, struct device *, struct device *) {
			return journal.push_back("remove"), 0;
		};
		t.tcont.ac.class_ = &t.tclass.class_;
		t.tcont.ac.match = [](struct attribute_container *, struct device *) { return 1; };
		t.tcont.statistics = &stat_group;
		ASSERT_EQ(transport_class_register(&t.tclass), 0);
		ASSERT_EQ(transport_container_register(&t.tcont), 0);

		// And an anonymous class beside it: hooks, no class devices.
		static struct anon_transport_class anon = {};
		anon.tclass.configure = [](struct transport_container *, struct device *, struct device *cdev) {
			return journal.push_back(cdev ? "anon configure with a device" : "anon configure"), 0;
		};
		anon.container.match = [](struct attribute_container *, struct device *) { return 1; };
		ASSERT_EQ(anon_transport_class_register(&anon), 0);

		journal.clear();
		test_bus bus("tbus");
		struct device *dev = new_device(&bus.bus, "port3", nullptr);
		ASSERT_EQ(device_add(dev), 0);
		transport_setup_device(dev);
		struct device *cdev = attribute_container_find_class_device(&t.tcont.ac, dev);
		ASSERT_NE(cdev, nullptr);
		EXPECT_EQ(cdev->kobj.sd, nullptr) << "set up, not yet added";
		transport_add_device(dev);
		ASSERT_NE(cdev->kobj.sd, nullptr);
		EXPECT_NE(find(find(cdev->kobj.sd, "statistics"), "rx"), nullptr);
		transport_configure_device(dev);
		EXPECT_EQ(journal, (std::vector<std::string>{"setup", "configure", "anon configure"}));

		// Removal takes the statistics and the class device out of sysfs; the record lives
		// on, referenced, until the destroy phase drops it.
		get_device(cdev);
		transport_remove_device(dev);
		EXPECT_EQ(cdev->kobj.sd, nullptr);
		EXPECT_EQ(journal.back(), "remove");
		transport_destroy_device(dev);
		EXPECT_EQ(attribute_container_find_class_device(&t.tcont.ac, dev), nullptr);
		EXPECT_EQ(kref_read(&cdev->kobj.kref), 1u) << "only the test's own reference is left";
		put_device(cdev);

		device_unregister(dev);
		anon_transport_class_unregister(&anon);
		transport_container_unregister(&t.tcont);
		transport_class_unregister(&t.tclass);
	});
}

// Connections. The matcher records what it was offered and answers from a script.
struct offer {
	std::string what;
	int ep;
};
std::vector<offer> offers;
void *answer_on; // the firmware node, or the connection, to answer on

void *recording_match(struct device_connection *con, int ep, void *data)
{
	if (con->fwnode)
		offers.push_back({std::string("node ") + to_of_node(con->fwnode)->full_name, ep});
	else
		offers.push_back({std::string("table ") + con->endpoint[0] + "-" + con->endpoint[1], ep});
	void *key = con->fwnode ? (void *)con->fwnode : (void *)con;
	return key == answer_on ? data : nullptr;
}

TEST(DeviceConnections, FirmwareFirstThenTheTableByEndpointAndId)
{
	run([] {
		described_device camera("/camera");
		dev_set_name(&camera.dev, "camera");
		int token;
		static struct device_connection table[] = {
			{nullptr, {"usb-port", "camera"}, "orientation-switch", {}},
			{nullptr, {"camera", "mux0"}, "mode-switch", {}},
			{nullptr, {"camera", "mux1"}, "mode-switch", {}},
			{},
		};
		device_connections_add(table);

		// The graph pass offers the two available far devices, skipping the switched-off
		// one; no reference named by the id exists; then the table in order.
		offers.clear();
		answer_on = nullptr;
		EXPECT_EQ(device_connection_find_match(&camera.dev, nullptr, &token, recording_match), nullptr);
		std::vector<std::string> whats;
		for (auto &o : offers)
			whats.push_back(o.what + " " + std::to_string(o.ep));
		EXPECT_EQ(whats, (std::vector<std::string>{"node sink -1", "node sink -1", "table usb-port-camera 0",
							   "table camera-mux0 1", "table camera-mux1 1"}));

		// An id skips the others' connections; the first answer ends the search.
		offers.clear();
		answer_on = &table[1];
		EXPECT_EQ(device_connection_find_match(&camera.dev, "mode-switch", &token, recording_match), &token);
		ASSERT_EQ(offers.size(), 3u);
		EXPECT_EQ(offers[2].what, "table camera-mux0");

		// A firmware answer wins before the table is read.
		offers.clear();
		answer_on = of_fwnode_handle(node("/sink"));
		EXPECT_EQ(device_connection_find_match(&camera.dev, nullptr, &token, recording_match), &token);
		EXPECT_EQ(offers.size(), 1u);

		// The generic matcher: a peer named by the table but absent is waited for; once on
		// the platform bus it is found, referenced.
		described_device port("/nic");
		dev_set_name(&port.dev, "usb-port");
		device_connection_remove(&table[1]);
		device_connection_remove(&table[2]);
		EXPECT_EQ(PTR_ERR(device_connection_find(&port.dev, "orientation-switch")), -EPROBE_DEFER)
			<< "the peer is not there yet";
		struct platform_device *pdev = platform_device_alloc("camera", PLATFORM_DEVID_NONE);
		ASSERT_NE(pdev, nullptr);
		ASSERT_EQ(platform_device_add(pdev), 0);
		struct device *peer = device_connection_find(&port.dev, "orientation-switch");
		EXPECT_EQ(peer, &pdev->dev);
		put_device(peer);
		EXPECT_EQ(device_connection_find(&port.dev, "mode-switch"), nullptr) << "nothing describes that one";
		platform_device_unregister(pdev);
		device_connection_remove(&table[0]);
	});
}

} // namespace
