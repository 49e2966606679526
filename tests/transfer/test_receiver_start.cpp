// The wait for the receiver's start character that every send begins with.
#include "common/line_fixture.h"

namespace {

class ReceiverStart : public LineTest {
  protected:
    void SetUp() override {
        LineTest::SetUp();
        set_xoff_recognition(4); // as the send driver does
    }
};

TEST_F(ReceiverStart, WaitForTheReceiversStart) {
    ymodem_batch = BATCH_YMODEM;
    param_v = -1;                                    // no echo of the stray characters
    EXPECT_EQ(wait_receiver_start(), START_GAVE_UP); // ten silent waits
    peer.restart();
    peer.send(Bytes{XY_XON, 'z', XY_CAN, XY_CAN, XY_CAN, XY_CAN, XY_CAN, XY_CAN, XY_CAN});
    EXPECT_EQ(wait_receiver_start(), START_GAVE_UP); // the receiver keeps cancelling
    peer.restart();
    peer.send(Bytes{XY_CR, XY_LF, 0x91, XY_C});
    use_crc16 = 0;
    EXPECT_EQ(wait_receiver_start(), START_DONE);
    EXPECT_EQ(use_crc16, 1);
}

} // namespace
