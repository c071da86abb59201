// The 8259 pair: edge latching, strict priority against ISR, the two end-of-interrupt forms, OCW3
// reads, and the cascade through master input 2.
#include <gtest/gtest.h>

#include "platform/pc/machine.h"
#include "platform/pc/pic8259.h"

namespace {

TEST(Pic8259, EdgeLatchedPriorityAndEndOfInterrupt) {
    pc::Pic8259 pic(0x08);
    pic.write(1, 0x00);
    pic.setLevel(4, true);
    pic.setLevel(4, false);  // a request outlives its level until the acknowledge
    EXPECT_EQ(4, pic.pending());
    EXPECT_EQ(0x0C, pic.acknowledge(4));
    EXPECT_EQ(-1, pic.pending());

    pic.setLevel(4, true);  // raised again while in service: latched, held back
    pic.setLevel(6, true);  // lower priority: held back
    EXPECT_EQ(0x50, pic.irr());
    EXPECT_EQ(-1, pic.pending());
    pic.setLevel(3, true);  // higher priority: goes through
    EXPECT_EQ(3, pic.pending());
    pic.acknowledge(3);
    pic.write(0, 0x20);  // non-specific: ends 3, the highest in service
    EXPECT_EQ(0x10, pic.isr());
    pic.write(0, 0x64);  // specific: ends 4
    EXPECT_EQ(0x00, pic.isr());
    EXPECT_EQ(4, pic.pending());

    pic.setLevel(4, true);  // still high: no new edge once taken
    pic.acknowledge(4);
    pic.write(0, 0x20);
    EXPECT_EQ(6, pic.pending());
    pic.write(1, 0x40);  // masked
    EXPECT_EQ(-1, pic.pending());

    pic.write(0, 0x0A);
    EXPECT_EQ(0x40, pic.read(0));
    pic.acknowledge(6);
    pic.write(0, 0x0B);
    EXPECT_EQ(0x40, pic.read(0));
    EXPECT_EQ(0x40, pic.read(1));
}

// A slave interrupt is in service at both controllers; forgetting the master's EOI keeps input 2
// in service there and blocks IRQ 3..7, the COM ports included, while IRQ 0 and 1 still pass.
TEST(Pic8259, MissingMasterEoiBlocksLaterComInterrupts) {
    pc::Machine machine(pc::ClockKind::Virtual);
    pc::Pic8259& master = machine.masterPic();
    pc::Pic8259& slave = machine.slavePic();
    pc::install(&machine);
    pc::outportb(0x21, 0x00);
    pc::outportb(0xA1, 0x00);
    pc::disable();
    slave.setLevel(2, true);
    pc::outportb(0xA1, 0x00);  // lets the machine pass the slave's output to master input 2
    ASSERT_EQ(2, master.pending());
    master.acknowledge(2);
    EXPECT_EQ(0x72, slave.acknowledge(slave.pending()));
    pc::outportb(0xA0, 0x20);  // the slave's EOI only

    master.setLevel(4, true);
    EXPECT_EQ(-1, master.pending());
    master.setLevel(1, true);
    EXPECT_EQ(1, master.pending());
    master.acknowledge(1);
    pc::outportb(0x20, 0x20);  // ends 1
    EXPECT_EQ(-1, master.pending());
    pc::outportb(0x20, 0x20);  // ends 2 at last
    EXPECT_EQ(4, master.pending());
    pc::install(nullptr);
}

}  // namespace
