/*
 * Checks how a session starts, stops and loses its sample stream, mostly by comparing the ordered
 * log of operations on the simulated connection with the expected commands. A start writes the
 * configuration, reads the status, writes output mode and any stream options, writes the control
 * start and reads the status again; how far it got decides which stop commands a failure sends.
 * Each test opens a stream, lets the simulated runtime settle, then looks at the consumer's
 * outcome, the log and the session state. Log positions taken beforehand keep earlier traffic out
 * of the comparison.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/session/DeviceSessionInternals.h"
#include "tests/core/session/StreamFixture.h"
#include "tests/core/session/ValueRecorder.h"

namespace moxell {
namespace {

using Op = LoggedOperation;

// Builds the log entry for a one-byte command, the form that the output mode, stream options and
// control writes all take.
Op writeByte(std::string_view characteristic, std::uint8_t byte) {
  return Op::write(characteristic, Bytes{byte});
}

class SessionStreamTest : public StreamFixture {
 protected:
  // zentaV3: output mode and stream options; no time sync (see StreamFixture).
  void SetUp() override {
    bringUpWithoutTimeSync(DeviceHardware::zentaV3);
    config = session->currentConfig();
    // Taken last, so that logAfter(before) leaves out everything bring-up sent.
    before = connection->log().size();
  }

  // Laid out for the configuration saved in SetUp, so it suits a stream only while the session
  // keeps that configuration.
  Bytes packet(std::uint32_t counter, int frames = 1) const {
    return streamPacket(config, DeviceHardware::zentaV3, counter, frames);
  }

  DeviceConfig config = DeviceModel::zenta.defaultConfig();
  std::size_t before = 0;
};

TEST_F(SessionStreamTest, StartWithDigitalInputWritesConfigModeOptionsThenControl) {
  const auto outcome = open(OutputMode::normal, /*digitalInput=*/true);

  // The order matters: control comes after mode and options, so both are set before the headset
  // starts to send. The first status read shows whether the configuration was accepted, the second
  // whether the start took hold; the tests of a rejected configuration and a refused start below
  // end at those two reads.
  EXPECT_EQ(logAfter(before),
            (OperationLog{Op::write(GattUuids::channelsConfigCharacteristic,
                                    PacketCodec::encodeConfig(config)),
                          Op::read(GattUuids::streamStatusCharacteristic),
                          writeByte(GattUuids::outputModeCharacteristic, 0),
                          writeByte(GattUuids::streamOptionsCharacteristic, 1),
                          writeByte(GattUuids::streamControlCharacteristic, 1),
                          Op::read(GattUuids::streamStatusCharacteristic)}));
  EXPECT_EQ(session->state()->value(), DeviceState::streaming());
  EXPECT_TRUE(headset->isStreaming());
  EXPECT_FALSE(outcome->ended);
  // The configuration is written for the stream, not saved again.
  EXPECT_EQ(store->load(session->id()), config);
}

TEST_F(SessionStreamTest, StoppingSendsOnlyTheControlStopAndReturnsToReady) {
  const auto outcome = open(OutputMode::normal, /*digitalInput=*/true);
  // The index has a value while the stream runs, so the nullopt expected after the stop shows that
  // the mark was cleared.
  ASSERT_TRUE(session->sampleIndexAt(std::nullopt).has_value());
  const std::size_t started = connection->log().size();

  stopListening();

  // Digital input was switched on at the start, yet a normal stop does not write the options back
  // to 0. Only a start that fails at the control write does that.
  EXPECT_EQ(logAfter(started),
            OperationLog{writeByte(GattUuids::streamControlCharacteristic, 0)});
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
  EXPECT_FALSE(headset->isStreaming());
  EXPECT_EQ(session->sampleIndexAt(std::nullopt), std::nullopt);
  EXPECT_FALSE(connection->isObserved(GattUuids::streamDataCharacteristic));
  EXPECT_TRUE(outcome->ended);
  EXPECT_EQ(outcome->error, std::nullopt);
}

TEST_F(SessionStreamTest, ATestSignalWritesItsModeCode) {
  open(OutputMode::testSignal);

  // The test signal is mode code 1; a normal stream writes 0.
  EXPECT_EQ(headset->lastWrite(GattUuids::outputModeCharacteristic), Bytes{1});
  EXPECT_EQ(session->state()->value(), DeviceState::streaming());
}

// Each case on a session of its own; none of them may send anything.
TEST_F(SessionStreamTest, RefusalsBeforeTheFirstWriteSendNothing) {
  struct Case {
    const char* name;
    DeviceHardware hardware;
    const char* absent;  // a characteristic the headset lacks, or nullptr
    bool impedance;
    OutputMode mode;
    bool digitalInput;
    bool broughtUp;
    Error expected;
  };
  // Each case breaks one precondition and leaves the others met, so the expected error can come
  // only from the check under test.
  const std::vector<Case> cases = {
      {"not brought up", DeviceHardware::zentaV3, nullptr, false, OutputMode::normal, false,
       false, MoxellError::notConnected()},
      {"digital input without stream options", DeviceHardware::zentaV2, nullptr, false,
       OutputMode::normal, true, true, MoxellError::digitalInputNotSupported()},
      {"test signal without output mode", DeviceHardware::zentaV3,
       GattUuids::outputModeCharacteristic.data(), false, OutputMode::testSignal, false, true,
       MoxellError::testSignalNotSupported()},
      {"test signal in an impedance mode", DeviceHardware::zentaV3, nullptr, true,
       OutputMode::testSignal, false, true, TestSignalRequiresImpedanceOff()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::HeadsetSettings settings = sim::HeadsetSettings::defaults(c.hardware);
    if (c.absent) settings.absent.insert(c.absent);
    start(std::move(settings));
    if (c.broughtUp) bringUp();
    if (c.impedance) {
      const DeviceConfig d = session->currentConfig();
      // A copy of the current configuration with just the impedance mode changed, so nothing else
      // can cause the refusal.
      const DeviceConfig measuring(d.model(), d.channels(), d.gain(), d.bias(), d.active(),
                                   d.srate(), ImpedanceMode::hz7_8);
      ASSERT_TRUE(run(session->configure(measuring)).has_value());
    }
    // `before` dates from SetUp. Bring-up and configure() in this loop write to the log too, so
    // each case takes its own position once they are done.
    const std::size_t ready = connection->log().size();

    const auto outcome = open(c.mode, c.digitalInput);

    EXPECT_TRUE(outcome->ended);
    // The expected errors are of more than one type, so they are compared by description rather
    // than through moxellErrorOf().
    EXPECT_EQ(endError(*outcome), c.expected.description());
    EXPECT_EQ(logAfter(ready), OperationLog{});
  }
}

TEST_F(SessionStreamTest, ARejectedConfigurationEndsTheStreamAndKeepsTheSessionsConfig) {
  // Makes sure the store holds an entry, so that the load below shows the rejection left it in
  // place.
  store->save(session->id(), config);
  headset->setRejectsConfiguration(true);

  const auto outcome = open();

  EXPECT_EQ(moxellErrorOf(*outcome->error), MoxellError::configRejected());
  // The log ends at the status read that reports the rejection: no mode, options or control write
  // follows, and no stop either, since nothing was started.
  EXPECT_EQ(logAfter(before), (OperationLog{Op::write(GattUuids::channelsConfigCharacteristic,
                                                      PacketCodec::encodeConfig(config)),
                                            Op::read(GattUuids::streamStatusCharacteristic)}));
  EXPECT_EQ(session->currentConfig(), config);
  EXPECT_EQ(store->load(session->id()), config);
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
}

TEST_F(SessionStreamTest, AFailedOutputModeWriteEndsTheStreamWithoutAStopCommand) {
  const MoxellError failure = MoxellError::gattError(3, "write");
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::write, GattUuids::outputModeCharacteristic), failure));

  const auto outcome = open();

  EXPECT_EQ(moxellErrorOf(*outcome->error), failure);
  // A write that fails is still logged. With it as the last entry, neither a control start nor a
  // stop was sent after it.
  EXPECT_EQ(logAfter(before).entries().back(), writeByte(GattUuids::outputModeCharacteristic, 0));
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
}

// From the control write onwards a failure has to be undone. The options go back to 0 first and
// control to 0 after that, and the outcome still carries the error of the failed start.
TEST_F(SessionStreamTest, AFailedControlStartWithDigitalInputStopsOptionsThenControl) {
  const MoxellError failure = MoxellError::gattError(3, "write");
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::write, GattUuids::streamControlCharacteristic), failure));

  const auto outcome = open(OutputMode::normal, /*digitalInput=*/true);

  EXPECT_EQ(moxellErrorOf(*outcome->error), failure);
  const std::vector<Op> log = logAfter(before).entries();
  // Stepping back three entries from the end is undefined on a shorter log, so the test must stop
  // here if the log is too short.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<Op>(log.end() - 3, log.end()),
            (std::vector<Op>{writeByte(GattUuids::streamControlCharacteristic, 1),
                             writeByte(GattUuids::streamOptionsCharacteristic, 0),
                             writeByte(GattUuids::streamControlCharacteristic, 0)}));
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
  EXPECT_FALSE(connection->isObserved(GattUuids::streamDataCharacteristic));
}

TEST_F(SessionStreamTest, AFailedOptionsStartSendsNoStopCommand) {
  const MoxellError failure = MoxellError::gattError(3, "write");
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::write, GattUuids::streamOptionsCharacteristic), failure));

  const auto outcome = open(OutputMode::normal, /*digitalInput=*/true);

  EXPECT_EQ(moxellErrorOf(*outcome->error), failure);
  // The failed write of 1 is the last entry, so the options are not reset either. The undoing
  // begins only once the control start has been tried.
  EXPECT_EQ(logAfter(before).entries().back(),
            writeByte(GattUuids::streamOptionsCharacteristic, 1));
}

// Here the control write itself succeeds and it is the status read after it that shows no stream.
// The start is therefore taken back with a control stop; no options write appears because digital
// input is off.
TEST_F(SessionStreamTest, AStartTheHeadsetRefusesIsStoppedAndReported) {
  headset->setStreamStartFails(true);

  const auto outcome = open();

  EXPECT_EQ(moxellErrorOf(*outcome->error), MoxellError::streamStartFailed());
  const std::vector<Op> log = logAfter(before).entries();
  EXPECT_EQ(std::vector<Op>(log.end() - 3, log.end()),
            (std::vector<Op>{writeByte(GattUuids::streamControlCharacteristic, 1),
                             Op::read(GattUuids::streamStatusCharacteristic),
                             writeByte(GattUuids::streamControlCharacteristic, 0)}));
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
}

// The fault picks the second status read by at(2), because the first one belongs to the
// configuration write.
TEST_F(SessionStreamTest, ALinkLostAsTheStreamStartsEndsItDisconnected) {
  // The status check after the start command meets the dropped link: the check passes, the
  // link test before the change to streaming does not.
  connection->addFault(SimulatedConnection::Fault::dropLink(
      FaultMatch::on(OperationKind::read, GattUuids::streamStatusCharacteristic).at(2),
      sim::LinkDrop::beforeDelivery, "device disconnected", 0));

  const auto outcome = open();

  EXPECT_EQ(moxellErrorOf(*outcome->error),
            MoxellError::disconnected("the link dropped as the stream started"));
  // The stop is attempted even though the link is already down, and the attempt is logged.
  EXPECT_EQ(logAfter(before).entries().back(), writeByte(GattUuids::streamControlCharacteristic, 0));
  EXPECT_EQ(session->state()->value(), DeviceState::disconnected());
}

TEST_F(SessionStreamTest, TwoStartsInQuickSuccessionStartTheHeadsetOnce) {
  // Both calls are made before either task runs, so both would pass a plain ready test.
  auto first = std::make_shared<StreamOutcome>();
  auto second = std::make_shared<StreamOutcome>();
  // Spawning only queues the task on the simulated runtime. Neither stream gets going until
  // runUntilIdle(), so the two starts really compete.
  consumers.push_back(async::spawn(consume(session->stream(OutputMode::normal, false), first)));
  consumers.push_back(async::spawn(consume(session->stream(OutputMode::normal, false), second)));
  runtime.runUntilIdle();

  // Either task may win, so the test works out the winner instead of assuming the order of the
  // calls.
  const bool firstWon = !first->ended;
  const StreamOutcome& loser = firstWon ? *second : *first;
  // Exactly one has ended: two running streams or two refused ones would both fail here.
  EXPECT_NE(first->ended, second->ended);
  EXPECT_EQ(moxellErrorOf(*loser.error), MoxellError::notConnected());
  EXPECT_EQ(session->state()->value(), DeviceState::streaming());
  int starts = 0;
  const OperationLog log = logAfter(before);
  for (const Op& op : log.entries()) {
    if (op == writeByte(GattUuids::streamControlCharacteristic, 1)) ++starts;
    // The loser must not send a stop, since that would end the winner's stream on the headset.
    EXPECT_NE(op, writeByte(GattUuids::streamControlCharacteristic, 0));
  }
  EXPECT_EQ(starts, 1);

  send(packet(0));
  EXPECT_EQ((firstWon ? first : second)->chunks.size(), 1u);
}

TEST_F(SessionStreamTest, ASecondStreamWhileOneRunsLeavesTheFirstRunning) {
  const auto first = open();
  const auto second = open();

  // The link is up, but the session is streaming rather than ready, and a start made in any such
  // state is refused with the same notConnected error.
  EXPECT_EQ(moxellErrorOf(*second->error), MoxellError::notConnected());
  send(packet(0));
  EXPECT_EQ(first->chunks.size(), 1u);
  EXPECT_FALSE(first->ended);
}

TEST_F(SessionStreamTest, ARestartWaitsForThePreviousStreamsStop) {
  open();
  const std::size_t started = connection->log().size();

  // The runtime is not run between the cancel and the next open(), so the new stream is requested
  // while the old one's stop is still outstanding.
  consumers.back().cancel();
  const auto next = open();

  const std::vector<Op> log = logAfter(started).entries();
  ASSERT_FALSE(log.empty());
  // The old stream's stop comes first, ahead of the configuration write that begins the new start.
  // In the other order it would stop the new stream.
  EXPECT_EQ(log.front(), writeByte(GattUuids::streamControlCharacteristic, 0));
  EXPECT_FALSE(next->ended);
  EXPECT_EQ(session->state()->value(), DeviceState::streaming());
}

TEST_F(SessionStreamTest, AConsumerGoneBeforeTheTaskRunsSendsNothing) {
  {
    // The stream object is destroyed at the end of this block, before the runtime has run the task
    // behind it. That task then has to notice that nobody is listening before it writes anything.
    async::AsyncThrowingStream<EegChunk> dropped = session->stream(OutputMode::normal, false);
  }
  runtime.runUntilIdle();

  EXPECT_EQ(logAfter(before), OperationLog{});
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
}

TEST_F(SessionStreamTest, ALinkLossEndsTheRunningStreamDisconnected) {
  const auto outcome = open();
  send(packet(0));
  ValueRecorder<DeviceState> states(session->state());
  // Lets the recorder take the current state, streaming, before the link drops. The expected list
  // below begins with it.
  runtime.runUntilIdle();

  connection->dropLink("device disconnected");
  runtime.runUntilIdle();

  EXPECT_TRUE(outcome->ended);
  EXPECT_EQ(moxellErrorOf(*outcome->error),
            MoxellError::disconnected("the link dropped while streaming"));
  EXPECT_EQ(outcome->chunks.size(), 1u);
  // Never ready in between: the session cannot start a stream on a link that is gone.
  EXPECT_EQ(states.values(),
            (std::vector<DeviceState>{DeviceState::streaming(), DeviceState::disconnected()}));
  // The loss clears the mark and ends the observation of the data characteristic, just as a normal
  // stop does.
  EXPECT_EQ(session->sampleIndexAt(std::nullopt), std::nullopt);
  EXPECT_FALSE(connection->isObserved(GattUuids::streamDataCharacteristic));
}

TEST_F(SessionStreamTest, AStreamThatSeesTheLinkLossFirstLeavesTheSessionDisconnected) {
  // Without watchers only the stream sees the loss: it must not hand back a ready session.
  const auto outcome = open();
  DeviceSessionInternals::stopWatchers(*session);

  connection->dropLink("device disconnected");
  runtime.runUntilIdle();

  EXPECT_EQ(moxellErrorOf(*outcome->error),
            MoxellError::disconnected("the link dropped while streaming"));
  // With the watchers stopped, the stream's own ending is what has to move the state here. Going
  // back to ready would let a new start through on a dead link.
  EXPECT_EQ(session->state()->value(), DeviceState::disconnected());
}

TEST_F(SessionStreamTest, ADisconnectEndsTheRunningStreamDisconnected) {
  const auto outcome = open();

  // The link goes down before disconnect() writes its state: the stream still names the host's
  // request, not a link loss.
  run(session->disconnect());
  runtime.runUntilIdle();

  EXPECT_TRUE(outcome->ended);
  // A fatal check, because the next line dereferences the error.
  ASSERT_TRUE(outcome->error.has_value());
  EXPECT_EQ(moxellErrorOf(*outcome->error),
            MoxellError::disconnected("the session was disconnected while streaming"));
  EXPECT_EQ(session->state()->value(), DeviceState::disconnected());
}

TEST_F(SessionStreamTest, ASecondInitializeDuringAStreamIsRefusedAndTheStreamRunsOn) {
  const auto outcome = open();
  send(packet(0));
  // Everything logged from here on must come from the second initialize(), the refused stream or
  // the final stop.
  const std::size_t streaming = connection->log().size();
  ValueRecorder<DeviceState> states(session->state());

  const Result<void> again = run(session->initialize());

  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().description(), Error(MoxellError::notConnected()).description());
  EXPECT_EQ(logAfter(streaming), OperationLog{});
  // The recorder sees no other state, so the refused call did not pass through connecting even
  // briefly.
  EXPECT_EQ(states.values(), std::vector<DeviceState>{DeviceState::streaming()});
  // Still the one stream: a second is refused, the first keeps its chunks and its stop.
  const auto second = open();
  EXPECT_EQ(endError(*second), Error(MoxellError::notConnected()).description());
  send(packet(1));
  EXPECT_EQ(outcome->chunks.size(), 2u);
  EXPECT_FALSE(outcome->ended);
  // Consumers are kept in the order they were opened, so front() is the first stream's and not the
  // refused one's.
  consumers.front().cancel();
  runtime.runUntilIdle();
  // One entry in all: neither the second initialize() nor the refused stream sent anything, and
  // the first stream still sends its own stop.
  EXPECT_EQ(logAfter(streaming), OperationLog{writeByte(GattUuids::streamControlCharacteristic, 0)});
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
  EXPECT_EQ(outcome->error, std::nullopt);
}

TEST_F(SessionStreamTest, InitializeIsRefusedWhileAnUpdateRunsOrAStartIsUnderWay) {
  struct Case {
    const char* name;
    bool update;  // else a start holds the claim
  };
  constexpr Case kCases[] = {{"updating", true}, {"a start between its test and its swap", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh session, because the state or claim taken by the one before is not
    // given back.
    bringUpWithoutTimeSync(DeviceHardware::zentaV3);
    if (c.update) {
      // The swap succeeds only from ready, so this also confirms that bring-up got that far.
      ASSERT_TRUE(DeviceSessionInternals::swapState(*session, DeviceState::ready(),
                                                    DeviceState::updating()));
    } else {
      // Takes the claim that a start holds and keeps it, which freezes the session at that point
      // for the call below.
      ASSERT_TRUE(DeviceSessionInternals::claimIfReady(*session));
    }
    // Read after the case is set up, so the last check holds for whichever state the case left:
    // the refused call must not change it.
    const DeviceState held = session->state()->value();
    const std::size_t ready = connection->log().size();

    const Result<void> again = run(session->initialize());

    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().description(), Error(MoxellError::notConnected()).description());
    EXPECT_EQ(logAfter(ready), OperationLog{});
    EXPECT_EQ(session->state()->value(), held);
  }
}

TEST_F(SessionStreamTest, ADisconnectOnALinkThatStaysUpEndsTheStreamByTheState) {
  const auto outcome = open();

  // Changes the session's state without touching the link, so a dropped link cannot be what ends
  // the stream.
  DeviceSessionInternals::markDisconnected(*session);
  runtime.runUntilIdle();

  // The message names the session's disconnect, not a link loss, so the stream tells the two apart
  // even though both leave the same final state.
  EXPECT_EQ(moxellErrorOf(*outcome->error),
            MoxellError::disconnected("the session was disconnected while streaming"));
  EXPECT_EQ(session->state()->value(), DeviceState::disconnected());
  // The stream leaves through its usual stop, so the headset is told to stop sending.
  EXPECT_EQ(logAfter(before).entries().back(), writeByte(GattUuids::streamControlCharacteristic, 0));
}

}  // namespace
}  // namespace moxell
