// The model-based congestion controller (BBR, version 3 of the IETF drafts):
// a plain state machine over the sender's delivery-rate samples, kept apart
// from lwIP so that it can be driven by a simulated path.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tcp_cc.h"

namespace kestrel::netstack {

/// One connection's BBR state. It estimates the path's bottleneck bandwidth
/// (a windowed maximum of delivery rates over about two bandwidth-probing
/// cycles) and its round-trip propagation delay (a 10 s windowed minimum),
/// and from them sets how fast to send (pacingRate) and how much may be in
/// flight (cwnd). Every round with loss trims the short-term bounds while
/// not probing; the long-term volume bound is set only by a probe's round
/// that lost more than 2 % of its data while a queue held every RTT sample
/// of the round above the minimum (a buffer overflowing), or more than 10 %
/// with no queue (a buffer too small to delay, a policer), so that random
/// loss on a path without a queue costs little and a real bottleneck's drops
/// still slow it down.
///
/// Trivially copyable and at most 256 bytes: the stack keeps it in each
/// pcb's controller words. Times are microseconds of one monotonic clock,
/// byte counts and rates 64-bit; every product is saturating, so no sample,
/// however absurd, can overflow or divide by zero.
class Bbr {
 public:
  enum class Mode : uint8_t {
    kStartup,
    kDrain,
    kProbeBwDown,
    kProbeBwCruise,
    kProbeBwRefill,
    kProbeBwUp,
    kProbeRtt,
  };

  /// Starts a connection in Startup with `initialCwnd` bytes of window.
  /// `seed` feeds the randomised wait between bandwidth probes.
  void Init(uint32_t mss, uint64_t initialCwnd, uint64_t now, uint32_t seed);
  /// Every ACK the sender processes (rs.interval_us 0: no rate sample).
  void OnAck(const tcp_rate_sample& rs, uint64_t now);
  /// Loss recovery began.
  void OnRecoveryStart(uint64_t now);
  /// Loss recovery ended: the window goes back to what it was before.
  void OnRecoveryEnd(uint64_t now);
  /// The retransmission timer expired: one segment may be sent.
  void OnTimeout(uint64_t now);
  /// The sender sends again after having had nothing in flight.
  void OnIdleRestart(uint64_t now);

  /// Bytes allowed in flight.
  uint64_t cwnd() const { return cwnd_; }
  /// Bytes per second to pace at.
  uint64_t pacingRate() const { return pacingRate_; }
  Mode mode() const { return mode_; }
  /// The bandwidth estimate, bytes per second (0 before the first sample).
  uint64_t maxBw() const { return maxBwSlot_[0] > maxBwSlot_[1] ? maxBwSlot_[0] : maxBwSlot_[1]; }
  /// The round-trip propagation delay estimate (UINT32_MAX before the first sample).
  uint32_t minRtt() const { return minRtt_; }
  /// The most in flight that loss allows while probing (UINT64_MAX: no bound yet).
  uint64_t inflightLongterm() const { return inflightLongterm_; }
  /// Whether Startup has ever found the pipe full.
  bool fullBwReached() const { return fullBwReached_; }

 private:
  enum class AckPhase : uint8_t { kInit, kRefilling, kProbeStarting, kProbeFeedback, kProbeStopping };

  // The path model.
  uint64_t Bw() const;
  uint64_t Bdp(uint64_t bw) const;
  uint64_t BdpMultiple(uint64_t bw, uint32_t gainMilli) const;
  uint64_t QuantizationBudget(uint64_t inflightCap) const;
  uint64_t Inflight(uint64_t bw, uint32_t gainMilli) const;
  uint64_t InflightWithHeadroom() const;
  uint64_t TargetInflight() const;
  uint64_t ProbeRttCwnd() const;
  static bool IsLossRateTooHigh(uint64_t lost, uint64_t delivered);
  bool IsQueueFreeRtt(uint32_t rtt) const;

  // Steps of one ACK, in the order they run.
  void NoteLoss();
  void UpdateLatestDeliverySignals(const tcp_rate_sample& rs, uint64_t rate);
  void UpdateRound(const tcp_rate_sample& rs);
  void UpdateMaxBw(uint64_t rate, bool appLimited);
  void AdaptLowerBoundsFromCongestion();
  void UpdateAckAggregation(uint64_t newlyDelivered, uint64_t now);
  void CheckFullBwReached(bool appLimited);
  void CheckStartupHighLoss();
  void UpdateProbeBwCyclePhase(const tcp_rate_sample& rs, bool appLimited, uint64_t newlyDelivered,
                               uint64_t now);
  void AdaptLongTermModel(const tcp_rate_sample& rs, bool appLimited, uint64_t newlyDelivered);
  void ProbeInflightLongtermUpward(uint64_t newlyDelivered);
  void RaiseInflightLongtermSlope();
  void HandleInflightTooHigh(const tcp_rate_sample& rs, bool appLimited, uint64_t now);
  void UpdateMinRtt(uint32_t rtt, uint64_t now);
  void CheckProbeRtt(uint64_t inflight, uint64_t now);
  void CheckProbeRttDone(uint64_t now);
  void SetPacingRateWithGain(uint32_t gainMilli);
  void SetCwnd(uint64_t newlyDelivered);
  void BoundCwndForModel();

  // Entering states.
  void EnterStartup();
  void EnterDrain();
  void EnterProbeBw(uint64_t now);
  void StartProbeBwDown(uint64_t now);
  void StartProbeBwCruise();
  void StartProbeBwRefill();
  void StartProbeBwUp();
  void EnterProbeRtt();
  void ExitProbeRtt(uint64_t now);
  bool IsInProbeBw() const;
  bool IsProbingBw() const;
  bool IsTimeToProbeBw(uint64_t now);
  bool IsTimeToCruise(uint64_t inflight) const;
  bool IsTimeToGoDown();
  void PickProbeWait();
  void StartRound();
  void ResetCongestionSignals();
  void ResetShortTermModel();
  void ResetFullBw();
  void SaveCwnd();
  void RestoreCwnd();
  uint32_t Random();

  // Outputs.
  uint64_t cwnd_;
  uint64_t pacingRate_;
  // Bandwidth: the max filter's two slots (this probing cycle and the last
  // one), the short-term bound that loss sets, and one round's latest signals.
  uint64_t maxBwSlot_[2];
  uint64_t bwShortterm_;
  uint64_t bwLatest_;
  uint64_t fullBw_;
  // Volume: loss's long- and short-term bounds, one round's latest delivered.
  uint64_t inflightLongterm_;
  uint64_t inflightShortterm_;
  uint64_t inflightLatest_;
  uint64_t priorCwnd_;
  uint64_t initialCwnd_;
  // Delivery counters: the connection's delivered total at the last ACK, the
  // ends of the current packet-timed round and loss round, and the end of
  // the samples that ProbeRTT's low rate makes unrepresentative.
  uint64_t delivered_;
  uint64_t nextRoundDelivered_;
  uint64_t lossRoundDelivered_;
  uint64_t appLimitedUntil_;
  // Bytes marked lost since the round began.
  uint64_t roundLost_;
  // Raising inflightLongterm in ProbeBW_UP.
  uint64_t bwProbeUpAcks_;
  uint64_t probeUpCnt_;
  // ACK aggregation: the interval's start and delivered bytes, and a max
  // filter of two slots of half the window each.
  uint64_t extraAckedIntervalStart_;
  uint64_t extraAckedDelivered_;
  uint64_t extraAckedSlot_[2];
  // Clocks.
  uint64_t minRttStamp_;
  uint64_t probeRttMinStamp_;
  uint64_t probeRttDoneStamp_;
  uint64_t cycleStamp_;
  uint32_t minRtt_;
  uint32_t probeRttMinDelay_;
  uint32_t bwProbeWait_;  // microseconds in ProbeBW_DOWN/CRUISE before the next probe
  uint32_t roundCount_;
  uint32_t rng_;
  uint32_t mss_;
  uint16_t pacingGain_;  // thousandths
  uint16_t cwndGain_;    // thousandths
  Mode mode_;
  AckPhase ackPhase_;
  uint8_t fullBwCount_;
  uint8_t bwProbeUpRounds_;
  uint8_t cycleCount_;
  uint8_t lossEventsInRound_;
  uint8_t roundsSinceBwProbe_;    // saturates at 255; compared with at most 63
  uint8_t extraAckedSlotRounds_;  // rounds the newer ACK aggregation slot has covered
  // Flags, one bit each.
  bool fullBwReached_ : 1;
  bool fullBwNow_ : 1;
  bool roundStart_ : 1;
  bool lossInRound_ : 1;
  bool lossRoundStart_ : 1;
  bool idleRestart_ : 1;
  bool probeRttRoundDone_ : 1;
  bool probeRttExpired_ : 1;
  bool bwProbeSamples_ : 1;    // the samples come from a probe (REFILL or UP)
  bool inRecovery_ : 1;
  bool cwndLimited_ : 1;       // this round
  bool cwndLimitedPrev_ : 1;   // the round before
  bool pacingFromRtt_ : 1;     // the initial pacing rate was set from a first RTT
  bool recoveryRoundDone_ : 1; // a round has ended since recovery began
  bool roundQueueFree_ : 1;    // this round had an RTT sample near the minimum
  bool roundCongested_ : 1;    // the last round ended with too much loss over a queue
};

static_assert(std::is_trivially_copyable_v<Bbr>, "lives in the pcb's controller words");
static_assert(sizeof(Bbr) <= TCP_CC_DATA_WORDS * sizeof(u64_t),
              "must fit the pcb's controller words");

}  // namespace kestrel::netstack
