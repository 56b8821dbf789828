/*
 * Checks early-console selection from an option string and from a device tree's stdout-path, along
 * with the two serial core helpers for parsing options and writing text. The fixture backs the
 * UART registers with host memory, loads a compiled tree and clears the log and early-console
 * state, so a test can judge a setup by its return code, its log lines and the bytes left in the
 * registers. Tests edit the tree in place before scanning it, and must reset the early console
 * before setting up another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <libfdt.h>

#include <asm/memory.h>
#include <ombri/console.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/serial_core.h>

#include "../../../../kernel/printk/internal.h"
#include <ombri/of_fdt.h>

extern "C" void earlycon_reset_for_test(void);

namespace {

// Joins the records from log_oldest up to log_next, adding a newline after each, so a search
// string ending in a newline also proves that the record ends there.
std::string log_text()
{
	std::string all;
	struct log_cursor c = log_oldest;
	while (c.seq != log_next.seq) {
		const struct log_record *r = log_record_at(c.idx);
		all.append(log_record_text(r), r->text_size);
		all += '\n';
		log_cursor_advance(&c);
	}
	return all;
}

class Earlycon : public testing::Test {
protected:
	std::vector<char> blob;
	// The UARTs of the fixture sit in the host's RAM window, so that their registers are memory.
	u8 *regs;

	void SetUp() override
	{
		regs = (u8 *)host_phys_ram_init(0x9000000, 0x400000);
		log_reset_for_test(nullptr, 0);
		earlycon_reset_for_test();
		// OMBRI_BINARY_DIR must be set; an unreadable tree leaves blob empty and stops the set-up
		// at the assertion below.
		std::ifstream f(std::string(getenv("OMBRI_BINARY_DIR")) + "/earlycon-fixtures/earlycon.dtb", std::ios::binary);
		blob.assign(std::istreambuf_iterator<char>(f), {});
		ASSERT_FALSE(blob.empty());
		// The spare 256 bytes become free space in the tree, which fdt_setprop needs when a path
		// grows. Resizing blob after this could move it and leave initial_boot_params dangling.
		blob.resize(blob.size() + 256);
		ASSERT_EQ(fdt_open_into(blob.data(), blob.data(), (int)blob.size()), 0);
		initial_boot_params = blob.data();
	}
	void TearDown() override
	{
		// The global must let go of the tree before the fixture frees blob.
		initial_boot_params = nullptr;
		log_reset_for_test(nullptr, 0);
	}
	void set_stdout(const char *path)
	{
		int chosen = fdt_path_offset(blob.data(), "/chosen");
		// The property length counts the terminating NUL.
		ASSERT_EQ(fdt_setprop(blob.data(), chosen, "stdout-path", path, (int)std::string(path).size() + 1), 0);
	}
};

TEST(UartParseEarlycon, TypesAddressesAndOptions)
{
	struct {
		const char *in;
		int result;
		unsigned char iotype;
		resource_size_t addr;
		const char *options;
	} cases[] = {
		{"0x1000,115200n8", 0, UPIO_MEM, 0x1000, "115200n8"},
		{"0x9000000", 0, UPIO_MEM, 0x9000000, ""},
		{"mmio,0x20", 0, UPIO_MEM, 0x20, ""},
		{"mmio16,0x20,9600", 0, UPIO_MEM16, 0x20, "9600"},
		{"mmio32,0x9000000,115200n8", 0, UPIO_MEM32, 0x9000000, "115200n8"},
		{"mmio32be,0x10", 0, UPIO_MEM32BE, 0x10, ""},
		{"mmio32native,0x10", 0, UPIO_MEM32, 0x10, ""},
		{"io,0x3f8", 0, UPIO_PORT, 0x3f8, ""},
		{"io,1016", 0, UPIO_PORT, 1016, ""},
		{"uart,0x1000", -EINVAL, 0, 0, nullptr},
		{"1000", -EINVAL, 0, 0, nullptr},
	};
	for (auto &k : cases) {
		// The parser takes a writable string and points options into it, so s must outlive the
		// checks. For "mmio16,0x20,9600" the prefix is skipped, the number stops at the comma and
		// options points at "9600".
		std::string s = k.in;
		unsigned char iotype = 0xff;
		resource_size_t addr = 0;
		char *options = nullptr;
		EXPECT_EQ(uart_parse_earlycon(s.data(), &iotype, &addr, &options), k.result) << k.in;
		if (k.result)
			continue;
		EXPECT_EQ(iotype, k.iotype) << k.in;
		EXPECT_EQ(addr, k.addr) << k.in;
		EXPECT_STREQ(options, k.options) << k.in;
	}
}

TEST(UartConsoleWrite, NewlinesBecomeCarriageReturnLineFeed)
{
	// A lambda passed as a plain function pointer cannot capture, so the output has static
	// storage.
	static std::string out;
	out.clear();
	struct uart_port port = {};
	uart_console_write(&port, "a\nb\n", 4, [](struct uart_port *, int c) { out += (char)c; });
	EXPECT_EQ(out, "a\r\nb\r\n");
}

TEST_F(Earlycon, OptionValuePicksTheEntryAndNamesTheConsole)
{
	struct {
		const char *value;
		int result;
	} cases[] = {
		{"foo", -ENOENT},
		{"pl0115,0x1000", -ENOENT},
		{"", -EINVAL},
	};
	for (auto &k : cases) {
		std::string v = k.value;
		EXPECT_EQ(setup_earlycon(v.data()), k.result) << k.value;
	}
	// An I/O port base is reported as such, with the options up to the first blank; the
	// PL011 has no port I/O, so its setup refuses.
	char io[] = "yorkel_e44,io,0x3f8,9600n8 rest";
	EXPECT_EQ(setup_earlycon(io), -ENODEV);
	EXPECT_NE(log_text().find("earlycon: yorkel_e44 at I/O port 0x3f8 (options '9600n8')\n"), std::string::npos)
		<< log_text();

	earlycon_reset_for_test();
	// Logged while no console is registered, this gives the new one something to replay.
	printk(KERN_INFO "before the console\n");
	char value[] = "pl011,mmio32,0x9000000,115200n8";
	EXPECT_EQ(setup_earlycon(value), 0);
	EXPECT_NE(log_text().find("earlycon: pl11 at MMIO32 0x0000000009000000 (options '115200n8')\n"),
		  std::string::npos)
		<< log_text();
	EXPECT_NE(log_text().find("printk: bootconsole [pl11] enabled"), std::string::npos);
	ASSERT_NE(console_drivers, nullptr);
	// The logged "pl11" is the name "pl" followed by the index 11.
	EXPECT_STREQ(console_drivers->name, "pl");
	EXPECT_EQ(console_drivers->index, 11);
	// The replay went out through the data register, a 32-bit write per character; the last
	// one ends the "enabled" line.
	EXPECT_EQ(regs[0], '\n');
	// Stored little-endian, the 32-bit newline is 0x0a in byte 0 and zero in byte 1.
	EXPECT_EQ(regs[1], 0);

	// One early console is enough.
	char again[] = "pl011,0x9001000";
	EXPECT_EQ(setup_earlycon(again), -EALREADY);
}

TEST_F(Earlycon, StandardOutputPathFindsTheNode)
{
	EXPECT_EQ(early_init_dt_scan_chosen_stdout(), 0);
	EXPECT_NE(log_text().find("earlycon: pl11 at MMIO 0x0000000009000000 (options '115200n8')\n"), std::string::npos)
		<< log_text();

	// A result of 0 does not prove a console came up: the unsupported and missing nodes also
	// return it, so the message decides.
	struct {
		const char *path;
		int result;
		const char *message;
	} cases[] = {
		{"/pl011@9000000", 0, "earlycon: pl11 at MMIO 0x0000000009000000 (options '')\n"},
		{"/odd@9100000:9600", 0, "earlycon: [odd@9100000] unsupported reg-io-width\n"},
		{"/missing:115200", 0, "OF: fdt: earlycon: stdout-path /missing not found\n"},
		{"/other@9200000", -ENODEV, nullptr},
		{"", -ENOENT, nullptr},
	};
	for (auto &k : cases) {
		// Without both resets, a line or console from the previous case could affect this one.
		log_reset_for_test(nullptr, 0);
		earlycon_reset_for_test();
		set_stdout(k.path);
		EXPECT_EQ(early_init_dt_scan_chosen_stdout(), k.result) << k.path;
		if (k.message)
			EXPECT_NE(log_text().find(k.message), std::string::npos) << k.path << ": " << log_text();
	}

	// Having no tree at all gives the same error as an empty path.
	initial_boot_params = nullptr;
	EXPECT_EQ(early_init_dt_scan_chosen_stdout(), -ENOENT);
}

} // namespace
