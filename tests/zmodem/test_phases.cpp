// The phase tables of the ZMODEM sender and receiver, and proof that their checks are live:
// every phase can be reached from the load state and can reach the end of a session, and a
// move into a state that breaks its phase's invariants stops the program at the move.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "common/reset_all.h"
#include "files/files.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

namespace {

// Phases reachable from `from` through the table `allowed`.
template <typename Allowed> std::vector<bool> reachable(int phases, int from, Allowed allowed) {
    std::vector<bool> seen(static_cast<size_t>(phases), false);
    std::vector<int> todo{from};
    seen[static_cast<size_t>(from)] = true;
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        for (int q = 0; q < phases; ++q)
            if (allowed(p, q) && !seen[static_cast<size_t>(q)]) {
                seen[static_cast<size_t>(q)] = true;
                todo.push_back(q);
            }
    }
    return seen;
}

TEST(Phases, EveryPhaseIsReachedAndCanEndTheSession) {
    const int senders = SENDER_FINISH + 1;
    auto sender = [](int a, int b) {
        return sender_move_allowed(static_cast<SenderPhase>(a), static_cast<SenderPhase>(b));
    };
    const std::vector<bool> from_idle = reachable(senders, SENDER_IDLE, sender);
    for (int p = SENDER_START; p < senders; ++p) {
        EXPECT_TRUE(from_idle[static_cast<size_t>(p)]) << "sender phase " << p;
        EXPECT_TRUE(reachable(senders, p, sender)[SENDER_FINISH]) << "sender phase " << p;
        EXPECT_FALSE(sender(p, SENDER_IDLE)) << "only a reset returns to the load state";
    }

    const int receivers = RECEIVER_ABORT + 1;
    auto receiver = [](int a, int b) {
        return receiver_move_allowed(static_cast<ReceiverPhase>(a), static_cast<ReceiverPhase>(b));
    };
    const std::vector<bool> from_load = reachable(receivers, RECEIVER_IDLE, receiver);
    for (int p = RECEIVER_START; p < receivers; ++p) {
        EXPECT_TRUE(from_load[static_cast<size_t>(p)]) << "receiver phase " << p;
        EXPECT_TRUE(receiver(p, RECEIVER_ABORT)) << "receiver phase " << p;
        EXPECT_FALSE(receiver(p, RECEIVER_IDLE)) << "only a reset returns to the load state";
    }
    // Data only after a file was decided on and opened, a file only after the start-up.
    EXPECT_FALSE(receiver(RECEIVER_START, RECEIVER_DATA));
    EXPECT_FALSE(receiver(RECEIVER_IDLE, RECEIVER_FILE));
    EXPECT_FALSE(sender(SENDER_START, SENDER_DATA));
    EXPECT_FALSE(sender(SENDER_IDLE, SENDER_OFFER));
}

#ifdef NDEBUG
constexpr bool CHECKS_ON = false;
#else
constexpr bool CHECKS_ON = true;
#endif

class PhaseChecks : public ::testing::Test {
  protected:
    FILE* file = nullptr;

    void SetUp() override {
        if (!CHECKS_ON) GTEST_SKIP() << "built with NDEBUG: the phase checks compile to nothing";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        reset_all();
        file = tmpfile();
        ASSERT_NE(file, nullptr);
        fputs("0123456789", file);
    }
    void TearDown() override {
        back_to_load_state();
        if (file != nullptr) fclose(file);
    }

    // The reset would close the files it finds open; this one is the fixture's.
    void back_to_load_state() {
        tx_file = rx_file = nullptr;
        tx_open = rx_open = 0;
        reset_all();
    }

    // A sender in the middle of a file: ten bytes read and sent.
    void sender_in_data() {
        zsend_state.phase = SENDER_DATA;
        zsend_state.policy.length = 1024;
        tx_file = file;
        tx_open = 1;
        zsend_state.tx_position = file_position = tx_bytes = 10;
    }
    // A receiver with a file open and ten bytes held.
    void receiver_with_file() {
        zr_state.phase = RECEIVER_FILE;
        rx_file = file;
        rx_open = 1;
        file_position = rx_file_bytes = 10;
    }
};

TEST_F(PhaseChecks, ConsistentStatesPassEveryMove) {
    sender_in_data();
    set_sender_phase(SENDER_DATA);
    set_sender_phase(SENDER_FINISH);
    receiver_with_file();
    set_receiver_phase(RECEIVER_DATA);
    set_receiver_phase(RECEIVER_START);
}

TEST_F(PhaseChecks, BrokenStatesStopAtTheMove) {
    struct Case {
        const char* what;
        void (*breaks)();
        bool sender;
    };
    const Case cases[] = {
        {"a move the table does not list", [] { zsend_state.phase = SENDER_IDLE; }, true},
        {"the status position behind the sender's", [] { file_position = 9; }, true},
        {"the file not where the data stand", [] { fseek(tx_file, 0, SEEK_SET); }, true},
        {"an acknowledgement beyond what was sent", [] { zsend_state.last_ack = 11; }, true},
        {"a window to a half-duplex receiver", [] { zsend_state.policy.window = 2048; }, true},
        {"a subpacket longer than the sender's limit",
         [] { zsend_state.policy.length = SUBPACKET_SEND_MAX + 1; }, true},
        {"no send file", [] { tx_open = 0; }, true},
        {"data with no file open", [] { rx_open = 0; }, false},
        {"bytes held and written disagree", [] { rx_file_bytes = 11; }, false},
        {"an encoding out of range", [] { received_encoding = 6; }, false},
        {"an overlap check at the start of the file",
         [] {
             file_position = rx_file_bytes = 0;
             zr_state.overlap_count = 100;
         },
         false},
    };
    for (const Case& c : cases) {
        if (c.sender) {
            sender_in_data();
            c.breaks();
            EXPECT_DEATH(set_sender_phase(SENDER_DATA), "") << c.what;
        } else {
            receiver_with_file();
            c.breaks();
            EXPECT_DEATH(set_receiver_phase(RECEIVER_DATA), "") << c.what;
        }
        back_to_load_state();
    }
}

} // namespace
