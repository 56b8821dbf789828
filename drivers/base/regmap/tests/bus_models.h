// Controller models for register maps over I2C, SPI and SPMI: each keeps every message,
// transfer or command with its bytes and flags, in order, in front of a register file
// patterned with 0xa5, and can report chosen functionality, short transfers and failures.
// SPI messages can be held until the test completes them, as a controller's interrupt would.
#pragma once

#include "regmap_fixture.h"

#include <ombri/errno.h>
#include <ombri/i2c.h>
#include <ombri/spi/spi.h>
#include <ombri/spmi.h>

namespace bus_models {

using regmap_test::hex;
using regmap_test::PATTERN;

// A byte-addressed register file: a write's first byte sets the address pointer, the rest
// are stored from there on; a read returns bytes from the pointer.
struct byte_regs {
	std::map<unsigned int, u8> regs;
	unsigned int ptr = 0;
	u8 get(unsigned int a) const
	{
		auto it = regs.find(a);
		return it == regs.end() ? PATTERN : it->second;
	}
};

// An I2C adapter: each message is logged as "w<flags>:<bytes>" or "r<flags>:<length>", the
// flags other than the read flag in hex after the letter when there are any.
struct i2c_model {
	struct i2c_adapter adap = {};
	struct i2c_algorithm algo = {};
	u32 func = I2C_FUNC_I2C;
	std::vector<std::string> log;
	byte_regs file;
	int messages_done = -1; // when >= 0, what the adapter reports it completed
	int fail = 0;		 // an error to answer every transfer with
	int block_short = 0;	 // native SMBus block reads return this many bytes fewer than asked (negative: more)

	static i2c_model *of(struct i2c_adapter *a) { return reinterpret_cast<i2c_model *>(a); }

	explicit i2c_model(u32 functionality, bool native_smbus = false) : func(functionality)
	{
		algo.master_xfer = [](struct i2c_adapter *a, struct i2c_msg *msgs, int num) {
			return of(a)->xfer(msgs, num);
		};
		algo.functionality = [](struct i2c_adapter *a) { return of(a)->func; };
		if (native_smbus)
			algo.smbus_xfer = [](struct i2c_adapter *a, u16 addr, unsigned short flags, char rw, u8 command,
					     int size, union i2c_smbus_data *data) {
				return of(a)->smbus(addr, flags, rw, command, size, data);
			};
		adap.algo = &algo;
		snprintf(adap.name, sizeof(adap.name), "model");
	}
	int xfer(struct i2c_msg *msgs, int num)
	{
		for (int i = 0; i < num; i++) {
			struct i2c_msg &m = msgs[i];
			char flags[8] = "";
			if (m.flags & ~I2C_M_RD)
				snprintf(flags, sizeof(flags), "%x", m.flags & ~I2C_M_RD);
			char addr[8];
			snprintf(addr, sizeof(addr), "@%02x", m.addr);
			if (m.flags & I2C_M_RD) {
				log.push_back(std::string("r") + flags + addr + ":" + std::to_string(m.len));
				for (unsigned int k = 0; k < m.len; k++)
					m.buf[k] = file.get(file.ptr++);
			} else {
				log.push_back(std::string("w") + flags + addr + ":" + hex(m.buf, m.len));
				unsigned int k = 0;
				if (!(m.flags & I2C_M_NOSTART) && m.len)
					file.ptr = m.buf[k++];
				for (; k < m.len; k++)
					file.regs[file.ptr++] = m.buf[k];
			}
		}
		if (fail)
			return fail;
		return messages_done >= 0 ? messages_done : num;
	}
	// A native SMBus controller: each transaction is logged as
	// "smbus-<r|w>-<byte|word|block>:<command>[=<data>|/<length>]".
	int smbus(u16, unsigned short, char rw, u8 command, int size, union i2c_smbus_data *data)
	{
		char line[120];
		const char *dir = rw == I2C_SMBUS_READ ? "r" : "w";
		switch (size) {
		case I2C_SMBUS_BYTE_DATA:
			if (rw == I2C_SMBUS_READ) {
				snprintf(line, sizeof(line), "smbus-r-byte:%02x", command);
				data->byte = file.get(command);
			} else {
				snprintf(line, sizeof(line), "smbus-w-byte:%02x=%02x", command, data->byte);
				file.regs[command] = data->byte;
			}
			break;
		case I2C_SMBUS_WORD_DATA:
			if (rw == I2C_SMBUS_READ) {
				snprintf(line, sizeof(line), "smbus-r-word:%02x", command);
				data->word = (u16)(file.get(command) | file.get(command + 1) << 8);
			} else {
				snprintf(line, sizeof(line), "smbus-w-word:%02x=%04x", command, data->word);
				file.regs[command] = (u8)data->word;
				file.regs[command + 1] = (u8)(data->word >> 8);
			}
			break;
		case I2C_SMBUS_I2C_BLOCK_DATA:
			if (rw == I2C_SMBUS_READ) {
				snprintf(line, sizeof(line), "smbus-r-block:%02x/%u", command, data->block[0]);
				int n = (int)data->block[0] - block_short;
				n = n < 0 ? 0 : n > I2C_SMBUS_BLOCK_MAX ? I2C_SMBUS_BLOCK_MAX : n;
				for (int k = 0; k < n; k++)
					data->block[1 + k] = file.get(command + (unsigned int)k);
				data->block[0] = (u8)n;
			} else {
				snprintf(line, sizeof(line), "smbus-w-block:%02x=%s", command,
					 hex(data->block + 1, data->block[0]).c_str());
				for (unsigned int k = 0; k < data->block[0]; k++)
					file.regs[command + k] = data->block[1 + k];
			}
			break;
		default:
			snprintf(line, sizeof(line), "smbus-%s-%d", dir, size);
			log.push_back(line);
			return -EOPNOTSUPP;
		}
		log.push_back(line);
		return fail;
	}
	std::vector<std::string> take()
	{
		std::vector<std::string> out = std::move(log);
		log.clear();
		return out;
	}
};

// An SPI controller: each message is logged as its transfers, "tx:<bytes>" and "rx:<length>"
// joined with "|". Received bytes come from a counter starting at rx_first. Held messages
// wait in pending until complete() ends them with a status.
struct spi_model {
	struct spi_controller *ctlr = nullptr;
	std::vector<std::string> log;
	bool hold = false;
	u8 rx_first = 0x10;
	std::vector<struct spi_message *> pending;

	static int transfer(struct spi_device *spi, struct spi_message *m)
	{
		spi_model *self = *(spi_model **)spi_controller_get_devdata(spi->controller);
		std::string line;
		struct spi_transfer *t;
		u8 next = self->rx_first;
		list_for_each_entry(t, &m->transfers, transfer_list) {
			if (!line.empty())
				line += "|";
			if (t->tx_buf)
				line += "tx:" + hex((const u8 *)t->tx_buf, t->len);
			if (t->rx_buf) {
				line += "rx:" + std::to_string(t->len);
				for (unsigned int k = 0; k < t->len; k++)
					((u8 *)t->rx_buf)[k] = next++;
			}
			m->actual_length += t->len;
		}
		self->log.push_back(line);
		if (self->hold) {
			self->pending.push_back(m);
			return 0;
		}
		m->status = 0;
		m->complete(m->context);
		return 0;
	}
	static void complete(struct spi_message *m, int status)
	{
		m->status = status;
		m->complete(m->context);
	}
	std::vector<std::string> take()
	{
		std::vector<std::string> out = std::move(log);
		log.clear();
		return out;
	}
};

// An SPMI controller: each command is logged as "<opcode> <address>[:<bytes>|/<length>]"
// with the opcode's name, over a 16-bit register space.
struct spmi_model {
	std::vector<std::string> log;
	std::map<unsigned int, u8> regs;
	bool logging = true;
	int fail = 0;

	static const char *name(u8 opcode)
	{
		switch (opcode) {
		case SPMI_CMD_EXT_WRITE: return "EXT_WRITE";
		case SPMI_CMD_EXT_READ: return "EXT_READ";
		case SPMI_CMD_EXT_WRITEL: return "EXT_WRITEL";
		case SPMI_CMD_EXT_READL: return "EXT_READL";
		case SPMI_CMD_WRITE: return "WRITE";
		case SPMI_CMD_READ: return "READ";
		case SPMI_CMD_ZERO_WRITE: return "ZERO_WRITE";
		default: return "CMD";
		}
	}
	void note(u8 opcode, u16 addr, const std::string &rest)
	{
		if (!logging)
			return;
		char line[24];
		snprintf(line, sizeof(line), "%s %04x", name(opcode), addr);
		log.push_back(line + rest);
	}
	int read(u8 opcode, u16 addr, u8 *buf, size_t len)
	{
		note(opcode, addr, "/" + std::to_string(len));
		if (fail)
			return fail;
		for (size_t i = 0; i < len; i++) {
			auto it = regs.find(addr + i);
			buf[i] = it == regs.end() ? PATTERN : it->second;
		}
		return 0;
	}
	int write(u8 opcode, u16 addr, const u8 *buf, size_t len)
	{
		note(opcode, addr, ":" + hex(buf, len));
		if (fail)
			return fail;
		for (size_t i = 0; i < len; i++)
			regs[addr + i] = buf[i];
		return 0;
	}
	std::vector<std::string> take()
	{
		std::vector<std::string> out = std::move(log);
		log.clear();
		return out;
	}
};

// The model behind a controller: its private area holds the pointer.
inline spmi_model *spmi_model_of(struct spmi_controller *ctrl)
{
	return *(spmi_model **)spmi_controller_get_drvdata(ctrl);
}

inline void spmi_model_ops(struct spmi_controller *ctrl, spmi_model *m)
{
	*(spmi_model **)spmi_controller_get_drvdata(ctrl) = m;
	ctrl->read_cmd = [](struct spmi_controller *c, u8 opcode, u8, u16 addr, u8 *buf, size_t len) {
		return spmi_model_of(c)->read(opcode, addr, buf, len);
	};
	ctrl->write_cmd = [](struct spmi_controller *c, u8 opcode, u8, u16 addr, const u8 *buf, size_t len) {
		return spmi_model_of(c)->write(opcode, addr, buf, len);
	};
}

} // namespace bus_models
