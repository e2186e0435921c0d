// Serial console set-up from "earlyprintk" and "console".
#include <gtest/gtest.h>

#include <string>

#include "early-boot/console/console.h"
#include "early-state.h"

namespace {

using early_test::EarlyBootTest;

class EarlyConsoleSetupTest : public EarlyBootTest {
 protected:
  // The port the set-up chose (0: none) and the rate its divisor gives.
  void setup(const std::string &line) {
    set_cmdline(line);
    early::init_early_console();
  }
  unsigned rate_of(uint16_t port) { return 115200 / ports->uart(port).divisor(); }
  // A machine as it came up: no console, a fresh port bus.
  void fresh() {
    ports.reset();
    early_test::reset_early_state();
    ports = std::make_unique<early_test::FakePorts>();
  }
};

TEST_F(EarlyConsoleSetupTest, EarlyprintkForms) {
  struct Case {
    const char *value;
    int port;
    unsigned rate;
  };
  const Case cases[] = {
      {"serial", 0x3F8, 9600},
      {"serial,ttyS1,115200", 0x2F8, 115200},
      {"serial,ttyS0,57600", 0x3F8, 57600},
      {"ttyS1", 0x2F8, 9600},
      {"ttyS2", 0x3F8, 9600},
      {"ttyS1,38400", 0x2F8, 38400},
      {",ttyS1", 0x2F8, 9600},
      {"serial,0x2e8,38400", 0x2E8, 38400},
      {"serial,0x2e8", 0x2E8, 9600},
      {"serial,0x0", 0x3F8, 9600},
      {"serial,0x3e8,ttyS1", 0x3E8, 9600},  // no "ttyS" after a port number
      {"serial,115200", 0x3F8, 115200},
      {"serial,0", 0x3F8, 9600},
      {"ttyS", 0x3F8, 9600},  // "ttyS" at the very end: nothing is read past the value
      {"serial,ttyS", 0x3F8, 9600},
      {"vga", 0, 0},
      {"", 0, 0},
  };
  for (const Case &c : cases) {
    fresh();
    setup(std::string("earlyprintk=") + c.value);
    EXPECT_EQ(early::serial_port_base, c.port) << c.value;
    if (c.port) EXPECT_EQ(rate_of(c.port), c.rate) << c.value;
    if (!c.port) EXPECT_EQ(ports->accesses(), 0u) << c.value;
  }
}

TEST_F(EarlyConsoleSetupTest, ConsoleUartForms) {
  setup("quiet console=uart8250,io,0x3f8,115200n8");
  EXPECT_EQ(early::serial_port_base, 0x3F8);
  EXPECT_EQ(rate_of(0x3F8), 115200u);
}

TEST_F(EarlyConsoleSetupTest, ConsoleWithoutRateKeepsTheLatchedDivisor) {
  ports->uart(0x2F8).divisor_low = 1;
  setup("console=uart,io,0x2f8");
  EXPECT_EQ(early::serial_port_base, 0x2F8);
  EXPECT_EQ(rate_of(0x2F8), 115200u);
  fresh();  // nothing latched: the rate falls back to 9600
  setup("console=uart,io,0x2f8");
  EXPECT_EQ(rate_of(0x2F8), 9600u);
}

TEST_F(EarlyConsoleSetupTest, ConsoleFormsThatSetUpNothing) {
  for (const char *line : {"console=ttyS0,115200n8", "console=uart,io,0", "console=uart,io,",
                           "console=uart8250,mmio,0x1000", "console=", "quiet"}) {
    setup(line);
    EXPECT_EQ(early::serial_port_base, 0) << line;
  }
  EXPECT_EQ(ports->accesses(), 0u);
}

TEST_F(EarlyConsoleSetupTest, EarlyprintkWinsOverConsole) {
  setup("console=uart,io,0x2f8,9600 earlyprintk=serial,ttyS0,115200");
  EXPECT_EQ(early::serial_port_base, 0x3F8);
  EXPECT_EQ(ports->uart(0x2F8).divisor(), 0u);  // never programmed
}

TEST_F(EarlyConsoleSetupTest, LastEarlyprintkCountsAndOnly31CharactersAreSeen) {
  setup("earlyprintk=ttyS1 earlyprintk=serial,0x2e8,38400");
  EXPECT_EQ(early::serial_port_base, 0x2E8);
  fresh();
  // 31 characters fit: the zeros, not the digits after them.
  setup("earlyprintk=serial,ttyS1,000000000000000000001200");
  EXPECT_EQ(early::serial_port_base, 0x2F8);
  EXPECT_EQ(rate_of(0x2F8), 9600u);
}

TEST_F(EarlyConsoleSetupTest, OutputReachesTheChosenPort) {
  setup("earlyprintk=ttyS1");
  early::console_write_string("hi\n");
  EXPECT_EQ(ports->uart(0x2F8).transmitted, "hi\r\n");
  EXPECT_EQ(ports->uart(0x3F8).transmitted, "");
}

}  // namespace
