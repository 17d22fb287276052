// The board's EEPROM configuration record read over the I2C register model.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/EepromConfig.h"
#include "api/Exception.h"
#include "config/IConfiguration.h"
#include "support/fake_fpga.h"

using fake::Access;
using fake::FakeFpga;

namespace {

// XOR over the bytes, 0 for empty data.
std::uint8_t xor_of(const std::string& data) {
    std::uint8_t x = 0;
    for (unsigned char c : data) x ^= c;
    return x;
}

// Lays out one record from address 0: the format byte, the data length with the high byte first,
// the data, then the XOR of the data as check byte. For 197 data bytes the header is format, 0,
// 197, the data start at 3 and the check byte lands at 200.
void put_record(FakeFpga& f, std::uint8_t format, const std::string& data, int corrupt_at = -1) {
    f.eeprom[0] = format;
    f.eeprom[1] = static_cast<std::uint8_t>(data.size() >> 8);
    f.eeprom[2] = static_cast<std::uint8_t>(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) f.eeprom[3 + i] = static_cast<std::uint8_t>(data[i]);
    f.eeprom[3 + data.size()] = xor_of(data);
    // The flip comes after the check byte is stored, so that the two disagree.
    if (corrupt_at >= 0) f.eeprom[3 + corrupt_at] ^= 0x01;
}

std::map<std::string, std::string> entries(FakeFpga& f, const std::vector<std::string>& keys) {
    // The caller owns the fake, so the deleter does nothing; a plain shared_ptr would delete an
    // object on the caller's stack.
    std::shared_ptr<CFPGA> fpga(std::shared_ptr<FakeFpga>(&f, [](FakeFpga*) {}));
    auto cfg = get_eeprom_config(fpga);
    EXPECT_NE(cfg, nullptr);
    std::map<std::string, std::string> out;
    for (const auto& k : keys) {
        const std::string v = cfg->get_string(k, "<none>");
        if (v != "<none>") out[k] = v;
    }
    return out;
}

std::size_t read_transfers(const FakeFpga& f) {
    std::size_t n = 0;
    for (const auto& t : f.i2c())
        if (t.read && t.address == 0x57) ++n;
    return n;
}

using Map = std::map<std::string, std::string>;

}  // namespace

TEST(EepromRecord, ExampleCheckByte) { EXPECT_EQ(xor_of("[TDC:StartOff1:0x4DA]."), 0x3C); }

TEST(EepromRecord, Parsing) {
    struct Row {
        std::uint8_t format;
        std::string data;
        int corrupt_at;
        Map expected;
    };
    // Only these keys are looked up, so a new row with another key must add it here or its entry
    // never reaches the comparison.
    const std::vector<std::string> keys = {"a:b", "d:e", "TDC:StartOff1", "x:y"};
    // Key and value split at the second colon, the first ']' ends an entry, the first of two equal
    // keys wins, and text after the closing '.' is ignored. A missing '.' or a stray character
    // between entries discards the earlier good entries too.
    const Row rows[] = {
        {1, "[TDC:StartOff1:0x4DA].", -1, {{"TDC:StartOff1", "0x4DA"}}},
        {1, "[a:b:c].", -1, {{"a:b", "c"}}},
        {1, "[a:b:c][d:e:f].", -1, {{"a:b", "c"}, {"d:e", "f"}}},
        {1, "[a:b:c:d].", -1, {{"a:b", "c:d"}}},
        {1, "[a:b:[x].", -1, {{"a:b", "[x"}}},
        {1, "[a:b:c][a:b:x].", -1, {{"a:b", "c"}}},
        {1, "[a:b: c ].junk", -1, {{"a:b", " c "}}},
        {1, "[a:b:c]", -1, {}},
        {1, "[a:b:c] [d:e:f].", -1, {}},
        {1, "[a:b:c]\n.", -1, {}},
        {1, "x[a:b:c].", -1, {}},
        {1, "", -1, {}},
        {1, ".", -1, {}},
        {1, "[a:b:c].", 3, {}},
        {2, "[a:b:c].", -1, {}},
        {0, "[a:b:c].", -1, {}},
    };
    for (const Row& r : rows) {
        FakeFpga f;
        put_record(f, r.format, r.data, r.corrupt_at);
        EXPECT_EQ(entries(f, keys), r.expected) << int(r.format) << " '" << r.data << "' " << r.corrupt_at;
    }
}

TEST(EepromRecord, TransferSequence) {
    FakeFpga f;
    put_record(f, 1, "[a:b:" + std::string(190, 'v') + "].");
    const Map got = entries(f, {"a:b"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at("a:b").size(), 190u);
    // Divider 95, then: address 0 0 without stop, 3-byte header with stop, address 0 3 without
    // stop, 197 + 1 bytes in 4 reads, only the last with stop.
    const auto log = f.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], fake::W(56, 95));
    const auto t = f.i2c();
    ASSERT_EQ(t.size(), 7u);
    EXPECT_FALSE(t[0].read);
    EXPECT_EQ(t[0].bytes, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_FALSE(t[0].stopped);
    EXPECT_TRUE(t[1].read);
    EXPECT_EQ(t[1].bytes.size(), 3u);
    EXPECT_TRUE(t[1].stopped);
    EXPECT_EQ(t[2].bytes, (std::vector<std::uint8_t>{0, 3}));
    EXPECT_FALSE(t[2].stopped);
    const std::size_t sizes[] = {64, 64, 64, 6};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t[3 + i].bytes.size(), sizes[i]) << i;
        EXPECT_EQ(t[3 + i].stopped, i == 3) << i;
    }
}

TEST(EepromRecord, ErasedMemoryIsReadWholeAndGivesNothing) {
    FakeFpga f;
    EXPECT_TRUE(entries(f, {"a:b"}).empty());
    // One header read, then 1024 data reads of 64 bytes, 65536 in all: a length field of 0xFFFF
    // plus the check byte.
    EXPECT_EQ(read_transfers(f), 1u + 1024u);
    const auto t = f.i2c();
    EXPECT_TRUE(t.back().stopped);
    EXPECT_FALSE(t[t.size() - 2].stopped);
}

TEST(EepromRecord, NoAcknowledgeAtTheEepromFails) {
    FakeFpga f;
    f.remove_i2c_device(0x57);
    std::shared_ptr<CFPGA> fpga(std::shared_ptr<FakeFpga>(&f, [](FakeFpga*) {}));
    try {
        get_eeprom_config(fpga);
        ADD_FAILURE();
    } catch (const error::TwiNak& e) {
        EXPECT_EQ(e.code(), -72);
    }
}

TEST(EepromRecord, MasterThatCannotBeInitialisedGivesNothing) {
    FakeFpga f;
    put_record(f, 1, "[a:b:c].");
    // A hook that returns true makes that access fail. The record itself is valid, so the empty
    // result comes from register 57 alone.
    f.fail = [](const Access& a) { return a.reg == 57; };
    EXPECT_TRUE(entries(f, {"a:b"}).empty());
    EXPECT_TRUE(f.i2c().empty());
}

TEST(EepromRecord, FailedReadTransferGivesNothing) {
    // Data whose XOR is 0, so the check byte is 0, and whose check byte lies in the second read
    // transfer: were the failed transfer's bytes left as they are (zero), the check would pass.
    std::string data = "[a:b:c";
    // This byte makes the whole XOR cancel out: the other eight characters give 0x48, so the value
    // becomes "cH". The zero padding to 70 bytes changes neither the XOR nor the entry, since it
    // follows the '.'.
    data += static_cast<char>(xor_of("[a:b:c]."));
    data += "].";
    data.resize(70, '\0');
    ASSERT_EQ(xor_of(data), 0);
    {
        // Without a failure the same record yields its entry, so the empty result below must come
        // from the failed transfer.
        FakeFpga f;
        put_record(f, 1, data);
        EXPECT_EQ(entries(f, {"a:b"}).size(), 1u);
    }
    FakeFpga f;
    put_record(f, 1, data);
    int read_starts = 0;
    bool armed = false;
    // 0x90AF starts a read from 0x57. The third such start is the second data read, after the
    // header and the first 64 bytes. The flag is worked out anew at each write to register 58, so
    // reads of register 24 fail only while a 0x2000 command of that transfer is the latest one.
    f.fail = [&](const Access& a) {
        if (a.write && a.reg == 58) {
            if (a.value == 0x90AF) ++read_starts;
            armed = read_starts == 3 && (a.value & 0xF000) == 0x2000;
            return false;
        }
        return armed && !a.write && a.reg == 24;
    };
    EXPECT_TRUE(entries(f, {"a:b"}).empty());

    FakeFpga g;
    put_record(g, 1, "[a:b:c].");
    int header_reads = 0;
    // Short-circuiting limits the counter to reads of register 24, so just the fourth of them
    // fails.
    g.fail = [&](const Access& a) { return !a.write && a.reg == 24 && ++header_reads == 4; };
    EXPECT_TRUE(entries(g, {"a:b"}).empty());
}

// The two memory-address writes raise their failure to the caller, the first before any read,
// the second after the header read. (The write transfer answers only 0, -71 or -72, so the
// -1 of "Could not finish I2C operation" has no way to arise from it.)
TEST(EepromRecord, FailedAddressWritesRaiseTheirCode) {
    struct Case {
        int failing_write;  // 1 or 2
        std::size_t reads_before;
    };
    for (const Case c : {Case{1, 0}, Case{2, 1}}) {
        SCOPED_TRACE(c.failing_write);
        FakeFpga f;
        put_record(f, 1, "[a:b:c].");
        int address_writes = 0;
        // The start condition of a write transfer to 0x57 (0x9000 + 0xAE) is each address write.
        f.fail = [&](const Access& a) {
            // The counter moves only on a matching start, so exactly the chosen address write
            // fails.
            return a.write && a.reg == 58 && a.value == 0x90AE && ++address_writes == c.failing_write;
        };
        std::shared_ptr<CFPGA> fpga(std::shared_ptr<FakeFpga>(&f, [](FakeFpga*) {}));
        try {
            get_eeprom_config(fpga);
            ADD_FAILURE() << "no failure raised";
        } catch (const error::TwiFailure& e) {
            EXPECT_EQ(e.code(), -71);
            EXPECT_STREQ(e.what(), "src/I2C[31]: I2C failure");
        }
        EXPECT_EQ(read_transfers(f), c.reads_before);
    }
}
