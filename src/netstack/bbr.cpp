// Implements the BBR controller's model and state machine, step by step as
// draft-ietf-ccwg-bbr describes them, on integers: gains are thousandths,
// times microseconds, and every product goes through a saturating MulDiv.
#include "netstack/bbr.h"

#include <algorithm>
#include <limits>

namespace kestrel::netstack {

namespace {

constexpr uint64_t kInfinity = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kNoRtt = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kUsPerSecond = 1'000'000;

// Gains, in thousandths. Startup's pacing gain 4 ln 2 doubles the rate each
// round; Drain's empties Startup's queue in about one round.
constexpr uint32_t kUnityGain = 1000;
constexpr uint32_t kStartupPacingGain = 2770;
constexpr uint32_t kDrainPacingGain = 350;
constexpr uint32_t kDefaultCwndGain = 2000;
constexpr uint32_t kProbeDownPacingGain = 900;
constexpr uint32_t kProbeUpPacingGain = 1250;
constexpr uint32_t kProbeUpCwndGain = 2250;
constexpr uint32_t kProbeRttCwndGain = 500;
// Pace 1 % below the estimate, so that queues drain on average.
constexpr uint32_t kPacingMarginPercent = 1;
// A bandwidth sample this much above the baseline means the rate still grows.
constexpr uint32_t kFullBwGrowth = 1250;
constexpr uint8_t kFullBwRounds = 3;

// Loss: the tolerated share of a round's data is 1/50 (2 %); a round with
// loss cuts the short-term model to 0.7 of itself at most; cruising leaves
// 15 % of the loss-found volume free for other flows.
constexpr uint64_t kLossThreshDivisor = 50;
// An RTT sample more than 1/16 above the minimum shows a queue. A buffer that
// drops is full, so every sample of a round that overflows it carries the
// buffer's delay; random loss on a path with no queue leaves samples at the
// minimum.
constexpr uint32_t kQueueRttDivisor = 16;
// A round that loses more than 1/10 of its data is congestion with or without
// a queue: random loss of a few percent almost never reaches that in a round
// of many segments, while a probe at 1.25 times a full pipe whose buffer is
// too small to delay it loses about a fifth of the round.
constexpr uint64_t kHeavyLossDivisor = 10;
constexpr uint32_t kBeta = 700;
constexpr uint32_t kHeadroom = 150;
// Startup ends on loss only after this many loss events in one round.
constexpr uint8_t kStartupFullLossCount = 6;

constexpr uint64_t kMinPipeSegments = 4;
constexpr uint64_t kMinRttFilterLen = 10 * kUsPerSecond;
constexpr uint64_t kProbeRttInterval = 5 * kUsPerSecond;
constexpr uint64_t kProbeRttDuration = 200'000;
constexpr uint32_t kExtraAckedFilterRounds = 10;
// Bandwidth probes come 2 to 3 s apart, or after at most 63 rounds.
constexpr uint32_t kProbeWaitBase = 2 * kUsPerSecond;
constexpr uint32_t kProbeWaitSpread = 1 * kUsPerSecond;
constexpr uint64_t kRenoRoundsBound = 63;
constexpr uint64_t kMaxSendQuantum = 64 * 1024;

// floor(a * b / c) without overflow, UINT64_MAX when the quotient does not
// fit (or c is 0). The 128-bit product is formed from 32-bit halves, since
// 32-bit compilers have no 128-bit integer type.
uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  if (c == 0) return kInfinity;
  if (a == 0 || b == 0) return 0;
  if (a <= kInfinity / b) return a * b / c;
  const uint64_t mask = 0xffffffffu;
  uint64_t ll = (a & mask) * (b & mask);
  uint64_t lh = (a & mask) * (b >> 32);
  uint64_t hl = (a >> 32) * (b & mask);
  uint64_t hh = (a >> 32) * (b >> 32);
  uint64_t mid = (ll >> 32) + (lh & mask) + (hl & mask);
  uint64_t lo = (ll & mask) | (mid << 32);
  uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  if (hi >= c) return kInfinity;
  // Long division of hi:lo by c; hi < c keeps every partial remainder below c.
  uint64_t rem = hi;
  uint64_t quotient = 0;
  for (int bit = 63; bit >= 0; --bit) {
    bool carry = (rem >> 63) != 0;
    rem = (rem << 1) | ((lo >> bit) & 1);
    quotient <<= 1;
    if (carry || rem >= c) {
      rem -= c;
      quotient |= 1;
    }
  }
  return quotient;
}

uint64_t Gain(uint64_t value, uint32_t gainMilli) { return MulDiv(value, gainMilli, kUnityGain); }

uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kInfinity - b ? kInfinity : a + b; }

uint64_t SatSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// ---- Events ----

void Bbr::Init(uint32_t mss, uint64_t initialCwnd, uint64_t now, uint32_t seed) {
  *this = Bbr();
  mss_ = mss > 0 ? mss : 536;
  initialCwnd_ = std::max<uint64_t>(initialCwnd, mss_);
  cwnd_ = initialCwnd_;
  rng_ = seed != 0 ? seed : 0x9e3779b9u;
  minRtt_ = kNoRtt;
  probeRttMinDelay_ = kNoRtt;
  minRttStamp_ = now;
  probeRttMinStamp_ = now;
  extraAckedIntervalStart_ = now;
  inflightLongterm_ = kInfinity;
  ResetCongestionSignals();
  ResetShortTermModel();
  ResetFullBw();
  // No RTT is known yet: the first window is paced as if it took 1 ms.
  pacingRate_ = MulDiv(initialCwnd_, kStartupPacingGain, 1);
  EnterStartup();
}

void Bbr::OnAck(const tcp_rate_sample& rs, uint64_t now) {
  if (mss_ == 0) return;  // never initialised
  uint64_t newlyDelivered = SatSub(rs.delivered, delivered_);
  delivered_ = std::max(delivered_, rs.delivered);
  bool deliveredData = newlyDelivered > 0;
  uint64_t inflight = rs.bytes_in_flight;

  // A rate sample needs an interval, and one shorter than the path's round
  // trip is an artefact (a stretched ACK, a spurious retransmission).
  uint64_t rate = 0;
  if (deliveredData && rs.interval_us > 0 && (minRtt_ == kNoRtt || rs.interval_us >= minRtt_)) {
    rate = MulDiv(rs.delivered_bytes, kUsPerSecond, rs.interval_us);
  }
  // Samples of segments sent while ProbeRTT held the window down are as
  // unrepresentative as those of an idle application.
  bool appLimited = rs.is_app_limited != 0 || rs.prior_delivered < appLimitedUntil_;

  if (!pacingFromRtt_ && rs.rtt_us > 0 && !fullBwReached_) {
    pacingFromRtt_ = true;
    pacingRate_ = MulDiv(initialCwnd_, uint64_t{kStartupPacingGain} * 1000, rs.rtt_us);
  }

  if (rs.newly_lost > 0) {
    NoteLoss();
    if (lossEventsInRound_ < 255) ++lossEventsInRound_;
    roundLost_ = SatAdd(roundLost_, rs.newly_lost);
  }
  if (IsQueueFreeRtt(rs.rtt_us)) roundQueueFree_ = true;

  UpdateLatestDeliverySignals(rs, rate);
  UpdateRound(rs);
  // A probe whose round lost too much into a full buffer sets the long-term
  // bound where it was.
  if (roundStart_ && roundCongested_ && bwProbeSamples_) HandleInflightTooHigh(rs, appLimited, now);
  if (deliveredData && SatAdd(rs.tx_in_flight, mss_) > cwnd_) cwndLimited_ = true;
  UpdateMaxBw(rate, appLimited);
  if (lossRoundStart_) {
    AdaptLowerBoundsFromCongestion();
    lossInRound_ = false;
  }
  UpdateAckAggregation(newlyDelivered, now);
  CheckFullBwReached(appLimited);
  if (mode_ == Mode::kStartup && roundStart_) CheckStartupHighLoss();
  if (mode_ == Mode::kStartup && fullBwReached_) EnterDrain();
  if (mode_ == Mode::kDrain && inflight <= Inflight(Bw(), kUnityGain)) EnterProbeBw(now);
  if (deliveredData) UpdateProbeBwCyclePhase(rs, appLimited, newlyDelivered, now);
  UpdateMinRtt(rs.rtt_us, now);
  CheckProbeRtt(inflight, now);
  if (deliveredData) idleRestart_ = false;
  // The latest signals restart with each loss round.
  if (lossRoundStart_) {
    bwLatest_ = rate;
    inflightLatest_ = rs.delivered_bytes;
  }
  if (roundStart_) lossEventsInRound_ = 0;

  SetPacingRateWithGain(pacingGain_);
  SetCwnd(newlyDelivered);
}

void Bbr::OnRecoveryStart(uint64_t) {
  SaveCwnd();
  inRecovery_ = true;
  recoveryRoundDone_ = false;
}

void Bbr::OnRecoveryEnd(uint64_t) {
  inRecovery_ = false;
  RestoreCwnd();
  if (mode_ == Mode::kProbeRtt) cwnd_ = std::min(cwnd_, ProbeRttCwnd());
  BoundCwndForModel();
}

void Bbr::OnTimeout(uint64_t) {
  // Everything in flight is presumed lost: send one segment, then grow by
  // what is delivered, up to the model's window.
  SaveCwnd();
  inRecovery_ = true;
  recoveryRoundDone_ = false;
  cwnd_ = mss_;
}

void Bbr::OnIdleRestart(uint64_t now) {
  idleRestart_ = true;
  extraAckedIntervalStart_ = now;
  // Back at the estimated rate at once, rather than a slow start after idle.
  if (IsInProbeBw()) {
    SetPacingRateWithGain(kUnityGain);
  } else if (mode_ == Mode::kProbeRtt) {
    CheckProbeRttDone(now);
  }
}

// ---- The path model ----

uint64_t Bbr::Bw() const { return std::min(maxBw(), bwShortterm_); }

uint64_t Bbr::Bdp(uint64_t bw) const {
  if (minRtt_ == kNoRtt) return initialCwnd_;
  return MulDiv(bw, minRtt_, kUsPerSecond);
}

uint64_t Bbr::BdpMultiple(uint64_t bw, uint32_t gainMilli) const {
  if (minRtt_ == kNoRtt) return initialCwnd_;
  return Gain(Bdp(bw), gainMilli);
}

uint64_t Bbr::QuantizationBudget(uint64_t inflightCap) const {
  // Room for three send quanta (one being queued, one on the wire, one
  // waiting for a delayed ACK), each 1 ms of the pacing rate.
  uint64_t quantum = std::clamp<uint64_t>(pacingRate_ / 1000, 2 * uint64_t{mss_}, kMaxSendQuantum);
  inflightCap = std::max(inflightCap, 3 * quantum);
  inflightCap = std::max(inflightCap, kMinPipeSegments * mss_);
  if (mode_ == Mode::kProbeBwUp) inflightCap = SatAdd(inflightCap, 2 * uint64_t{mss_});
  return inflightCap;
}

uint64_t Bbr::Inflight(uint64_t bw, uint32_t gainMilli) const {
  return QuantizationBudget(BdpMultiple(bw, gainMilli));
}

uint64_t Bbr::InflightWithHeadroom() const {
  if (inflightLongterm_ == kInfinity) return kInfinity;
  uint64_t headroom = std::max<uint64_t>(mss_, Gain(inflightLongterm_, kHeadroom));
  return std::max(SatSub(inflightLongterm_, headroom), kMinPipeSegments * mss_);
}

uint64_t Bbr::TargetInflight() const { return std::min(Bdp(Bw()), cwnd_); }

uint64_t Bbr::ProbeRttCwnd() const {
  return std::max(BdpMultiple(Bw(), kProbeRttCwndGain), kMinPipeSegments * mss_);
}

bool Bbr::IsLossRateTooHigh(uint64_t lost, uint64_t delivered) {
  // More than 2 % of what the round sent, in integers: lost * 50 > lost + delivered.
  return lost > SatAdd(lost, delivered) / kLossThreshDivisor;
}

bool Bbr::IsQueueFreeRtt(uint32_t rtt) const {
  if (rtt == 0 || minRtt_ == kNoRtt) return false;
  return rtt <= SatAdd(minRtt_, minRtt_ / kQueueRttDivisor);
}

// ---- Per-ACK steps ----

void Bbr::NoteLoss() {
  if (!lossInRound_) lossRoundDelivered_ = delivered_;
  lossInRound_ = true;
}

void Bbr::UpdateLatestDeliverySignals(const tcp_rate_sample& rs, uint64_t rate) {
  lossRoundStart_ = false;
  bwLatest_ = std::max(bwLatest_, rate);
  inflightLatest_ = std::max(inflightLatest_, rs.delivered_bytes);
  if (rs.delivered_bytes > 0 && rs.prior_delivered >= lossRoundDelivered_) {
    lossRoundDelivered_ = delivered_;
    lossRoundStart_ = true;
  }
}

void Bbr::UpdateRound(const tcp_rate_sample& rs) {
  // A round ends when a segment sent after its start is delivered.
  roundStart_ = false;
  if (rs.delivered_bytes == 0 || rs.prior_delivered < nextRoundDelivered_) return;
  // Loss is judged over the whole round, not per ACK: at a loss rate near
  // the threshold, some ACK's sample lies above it in nearly every round,
  // while the round's total does so only as often as the rate really is
  // higher. And it counts as congestion only if no RTT sample of the round
  // came near the minimum (a queue), or if it is far above what random loss
  // gives (a buffer too small to show as delay, a policer): random loss on
  // a path with no queue is not answered by the long-term bound. The
  // short-term bounds still answer every round with loss.
  uint64_t roundDelivered = SatSub(delivered_, nextRoundDelivered_);
  bool heavyLoss = roundLost_ > SatAdd(roundLost_, roundDelivered) / kHeavyLossDivisor;
  roundCongested_ =
      IsLossRateTooHigh(roundLost_, roundDelivered) && (!roundQueueFree_ || heavyLoss);
  StartRound();
  ++roundCount_;
  if (roundsSinceBwProbe_ < 255) ++roundsSinceBwProbe_;
  if (inRecovery_) recoveryRoundDone_ = true;
  roundStart_ = true;
  cwndLimitedPrev_ = cwndLimited_;
  cwndLimited_ = false;
}

void Bbr::UpdateMaxBw(uint64_t rate, bool appLimited) {
  // An application-limited sample counts only when it shows more than the
  // estimate: it can prove the path faster, never slower.
  if (rate == 0 || (appLimited && rate < maxBw())) return;
  uint64_t& slot = maxBwSlot_[cycleCount_ & 1];
  slot = std::max(slot, rate);
}

void Bbr::AdaptLowerBoundsFromCongestion() {
  if (IsProbingBw() || !lossInRound_) return;
  if (bwShortterm_ == kInfinity) bwShortterm_ = maxBw();
  if (inflightShortterm_ == kInfinity) inflightShortterm_ = cwnd_;
  bwShortterm_ = std::max(bwLatest_, Gain(bwShortterm_, kBeta));
  inflightShortterm_ = std::max(inflightLatest_, Gain(inflightShortterm_, kBeta));
}

void Bbr::UpdateAckAggregation(uint64_t newlyDelivered, uint64_t now) {
  // What arrived beyond what the estimated rate explains since the interval
  // began: the sender must keep sending through that much ACK silence.
  uint64_t interval = SatSub(now, extraAckedIntervalStart_);
  uint64_t expected = MulDiv(Bw(), interval, kUsPerSecond);
  if (extraAckedDelivered_ <= expected) {
    extraAckedDelivered_ = 0;
    extraAckedIntervalStart_ = now;
    expected = 0;
  }
  extraAckedDelivered_ = SatAdd(extraAckedDelivered_, newlyDelivered);
  uint64_t extra = std::min(SatSub(extraAckedDelivered_, expected), cwnd_);
  // A max over the window (10 rounds, 1 in Startup) kept as two half-window slots.
  uint32_t half = fullBwReached_ ? kExtraAckedFilterRounds / 2 : 1;
  if (roundStart_ && extraAckedSlotRounds_ < 255) ++extraAckedSlotRounds_;
  if (extraAckedSlotRounds_ >= half) {
    extraAckedSlot_[1] = extraAckedSlot_[0];
    extraAckedSlot_[0] = 0;
    extraAckedSlotRounds_ = 0;
  }
  extraAckedSlot_[0] = std::max(extraAckedSlot_[0], extra);
}

void Bbr::CheckFullBwReached(bool appLimited) {
  if (fullBwNow_ || !roundStart_ || appLimited) return;
  uint64_t bw = maxBw();
  if (bw >= Gain(fullBw_, kFullBwGrowth)) {
    ResetFullBw();
    fullBw_ = bw;
    return;
  }
  ++fullBwCount_;
  fullBwNow_ = fullBwCount_ >= kFullBwRounds;
  if (fullBwNow_) fullBwReached_ = true;
}

void Bbr::CheckStartupHighLoss() {
  // A full round in recovery, losing more than the threshold into a queue in
  // several separate events: the pipe is full even if the rate still seemed
  // to grow.
  if (!inRecovery_ || !recoveryRoundDone_) return;
  if (lossEventsInRound_ < kStartupFullLossCount) return;
  if (!roundCongested_) return;
  fullBwReached_ = true;
  inflightLongterm_ = std::max(Bdp(Bw()), inflightLatest_);
}

void Bbr::UpdateProbeBwCyclePhase(const tcp_rate_sample& rs, bool appLimited,
                                  uint64_t newlyDelivered, uint64_t now) {
  if (!fullBwReached_) return;
  AdaptLongTermModel(rs, appLimited, newlyDelivered);
  switch (mode_) {
    case Mode::kProbeBwDown:
      if (IsTimeToProbeBw(now)) return;
      if (IsTimeToCruise(rs.bytes_in_flight)) StartProbeBwCruise();
      break;
    case Mode::kProbeBwCruise:
      IsTimeToProbeBw(now);
      break;
    case Mode::kProbeBwRefill:
      // One round at the estimated rate fills the pipe; then probe.
      if (roundStart_) {
        bwProbeSamples_ = true;
        StartProbeBwUp();
      }
      break;
    case Mode::kProbeBwUp:
      if (IsTimeToGoDown()) StartProbeBwDown(now);
      break;
    default:
      break;
  }
}

void Bbr::AdaptLongTermModel(const tcp_rate_sample& rs, bool appLimited,
                             uint64_t newlyDelivered) {
  if (ackPhase_ == AckPhase::kProbeStarting && roundStart_) ackPhase_ = AckPhase::kProbeFeedback;
  if (ackPhase_ == AckPhase::kProbeStopping && roundStart_) {
    // The probe's last samples are in: the best moment to forget the cycle
    // before last.
    bwProbeSamples_ = false;
    ackPhase_ = AckPhase::kInit;
    if (IsInProbeBw() && !appLimited) {
      ++cycleCount_;
      maxBwSlot_[cycleCount_ & 1] = 0;
    }
  }
  if (roundCongested_) return;
  // The last round was no congestion: the long-term bound may rise to what
  // was in flight.
  if (inflightLongterm_ == kInfinity) return;
  if (rs.tx_in_flight > inflightLongterm_) inflightLongterm_ = rs.tx_in_flight;
  if (mode_ == Mode::kProbeBwUp) ProbeInflightLongtermUpward(newlyDelivered);
}

void Bbr::ProbeInflightLongtermUpward(uint64_t newlyDelivered) {
  // Grows the bound by 1, 2, 4, ... segments per round, spread over the
  // round's ACKs, while the window is what holds the sender back.
  bool cwndLimited = cwndLimited_ || cwndLimitedPrev_;
  if (!cwndLimited || cwnd_ < inflightLongterm_) return;
  bwProbeUpAcks_ = SatAdd(bwProbeUpAcks_, newlyDelivered);
  if (bwProbeUpAcks_ >= probeUpCnt_) {
    uint64_t delta = bwProbeUpAcks_ / probeUpCnt_;
    bwProbeUpAcks_ -= delta * probeUpCnt_;
    inflightLongterm_ = SatAdd(inflightLongterm_, delta);
  }
  if (roundStart_) RaiseInflightLongtermSlope();
}

void Bbr::RaiseInflightLongtermSlope() {
  uint64_t growthThisRound = uint64_t{mss_} << bwProbeUpRounds_;
  bwProbeUpRounds_ = static_cast<uint8_t>(std::min(bwProbeUpRounds_ + 1, 30));
  probeUpCnt_ = std::max<uint64_t>(cwnd_ / growthThisRound, 1);
}

void Bbr::HandleInflightTooHigh(const tcp_rate_sample& rs, bool appLimited, uint64_t now) {
  bwProbeSamples_ = false;  // once per probe
  if (!appLimited) inflightLongterm_ = std::max(rs.tx_in_flight, Gain(TargetInflight(), kBeta));
  if (mode_ == Mode::kProbeBwUp) StartProbeBwDown(now);
}

void Bbr::UpdateMinRtt(uint32_t rtt, uint64_t now) {
  // The short filter (5 s) schedules ProbeRTT; the estimate itself keeps
  // the lowest of 10 s.
  probeRttExpired_ = now > SatAdd(probeRttMinStamp_, kProbeRttInterval);
  if (rtt > 0 && (rtt < probeRttMinDelay_ || probeRttExpired_)) {
    probeRttMinDelay_ = rtt;
    probeRttMinStamp_ = now;
  }
  bool minRttExpired = now > SatAdd(minRttStamp_, kMinRttFilterLen);
  if (probeRttMinDelay_ < minRtt_ || minRttExpired) {
    minRtt_ = probeRttMinDelay_;
    minRttStamp_ = probeRttMinStamp_;
  }
}

void Bbr::CheckProbeRtt(uint64_t inflight, uint64_t now) {
  if (mode_ != Mode::kProbeRtt && probeRttExpired_ && !idleRestart_) {
    EnterProbeRtt();
    SaveCwnd();
    probeRttDoneStamp_ = 0;
    ackPhase_ = AckPhase::kProbeStopping;
    StartRound();
  }
  if (mode_ != Mode::kProbeRtt) return;
  // What is sent now, at a fraction of the window, says nothing of the rate.
  appLimitedUntil_ = std::max(appLimitedUntil_, SatAdd(delivered_, std::max<uint64_t>(inflight, 1)));
  if (probeRttDoneStamp_ == 0 && inflight <= ProbeRttCwnd()) {
    // Hold the low window for 200 ms and at least one round.
    probeRttDoneStamp_ = SatAdd(now, kProbeRttDuration);
    probeRttRoundDone_ = false;
    StartRound();
  } else if (probeRttDoneStamp_ != 0) {
    if (roundStart_) probeRttRoundDone_ = true;
    if (probeRttRoundDone_) CheckProbeRttDone(now);
  }
}

void Bbr::CheckProbeRttDone(uint64_t now) {
  if (probeRttDoneStamp_ == 0 || now <= probeRttDoneStamp_) return;
  probeRttMinStamp_ = now;  // the next ProbeRTT is due 5 s from here
  RestoreCwnd();
  ExitProbeRtt(now);
}

void Bbr::SetPacingRateWithGain(uint32_t gainMilli) {
  uint64_t bw = Bw();
  if (bw == 0) return;
  uint64_t rate = MulDiv(Gain(bw, gainMilli), 100 - kPacingMarginPercent, 100);
  // Until the pipe is found full, only ever faster: an early low sample
  // must not slow the search.
  if (fullBwReached_ || rate > pacingRate_) pacingRate_ = rate;
}

void Bbr::SetCwnd(uint64_t newlyDelivered) {
  uint64_t extraAcked = std::max(extraAckedSlot_[0], extraAckedSlot_[1]);
  uint64_t maxInflight =
      QuantizationBudget(SatAdd(BdpMultiple(Bw(), cwndGain_), extraAcked));
  // Down to the model at once, up by no more than was delivered.
  if (fullBwReached_) {
    cwnd_ = std::min(SatAdd(cwnd_, newlyDelivered), maxInflight);
  } else if (cwnd_ < maxInflight || delivered_ < initialCwnd_) {
    cwnd_ = SatAdd(cwnd_, newlyDelivered);
  }
  cwnd_ = std::max(cwnd_, kMinPipeSegments * mss_);
  if (mode_ == Mode::kProbeRtt) cwnd_ = std::min(cwnd_, ProbeRttCwnd());
  BoundCwndForModel();
}

void Bbr::BoundCwndForModel() {
  uint64_t cap = kInfinity;
  if (IsInProbeBw() && mode_ != Mode::kProbeBwCruise) {
    cap = inflightLongterm_;
  } else if (mode_ == Mode::kProbeRtt || mode_ == Mode::kProbeBwCruise) {
    cap = InflightWithHeadroom();
  }
  cap = std::min(cap, inflightShortterm_);
  cap = std::max(cap, kMinPipeSegments * mss_);
  cwnd_ = std::min(cwnd_, cap);
}

// ---- States ----

void Bbr::EnterStartup() {
  mode_ = Mode::kStartup;
  pacingGain_ = kStartupPacingGain;
  cwndGain_ = kDefaultCwndGain;
}

void Bbr::EnterDrain() {
  mode_ = Mode::kDrain;
  pacingGain_ = kDrainPacingGain;
  cwndGain_ = kDefaultCwndGain;
}

void Bbr::EnterProbeBw(uint64_t now) {
  cwndGain_ = kDefaultCwndGain;
  StartProbeBwDown(now);
}

void Bbr::StartProbeBwDown(uint64_t now) {
  ResetCongestionSignals();
  probeUpCnt_ = kInfinity;
  PickProbeWait();
  cycleStamp_ = now;
  ackPhase_ = AckPhase::kProbeStopping;
  StartRound();
  mode_ = Mode::kProbeBwDown;
  pacingGain_ = kProbeDownPacingGain;
  cwndGain_ = kDefaultCwndGain;
}

void Bbr::StartProbeBwCruise() {
  mode_ = Mode::kProbeBwCruise;
  pacingGain_ = kUnityGain;
  cwndGain_ = kDefaultCwndGain;
}

void Bbr::StartProbeBwRefill() {
  ResetShortTermModel();
  bwProbeUpRounds_ = 0;
  bwProbeUpAcks_ = 0;
  ackPhase_ = AckPhase::kRefilling;
  StartRound();
  mode_ = Mode::kProbeBwRefill;
  pacingGain_ = kUnityGain;
  cwndGain_ = kDefaultCwndGain;
}

void Bbr::StartProbeBwUp() {
  ackPhase_ = AckPhase::kProbeStarting;
  StartRound();
  ResetFullBw();
  fullBw_ = maxBw();
  mode_ = Mode::kProbeBwUp;
  pacingGain_ = kProbeUpPacingGain;
  cwndGain_ = kProbeUpCwndGain;
  RaiseInflightLongtermSlope();
}

void Bbr::EnterProbeRtt() {
  mode_ = Mode::kProbeRtt;
  pacingGain_ = kUnityGain;
  cwndGain_ = kProbeRttCwndGain;
}

void Bbr::ExitProbeRtt(uint64_t now) {
  // Whatever loss ProbeRTT met says little about the path at full rate.
  ResetShortTermModel();
  if (fullBwReached_) {
    // Below the BDP already: the cycle restarts, straight into cruising.
    StartProbeBwDown(now);
    StartProbeBwCruise();
  } else {
    EnterStartup();
  }
}

bool Bbr::IsInProbeBw() const {
  return mode_ == Mode::kProbeBwDown || mode_ == Mode::kProbeBwCruise ||
         mode_ == Mode::kProbeBwRefill || mode_ == Mode::kProbeBwUp;
}

bool Bbr::IsProbingBw() const {
  return mode_ == Mode::kStartup || mode_ == Mode::kProbeBwRefill || mode_ == Mode::kProbeBwUp;
}

bool Bbr::IsTimeToProbeBw(uint64_t now) {
  // Whichever comes first: 2 to 3 s, or as many rounds as a Reno flow
  // would need to grow its window by the BDP (at most 63).
  uint64_t renoRounds = std::min(TargetInflight() / mss_, kRenoRoundsBound);
  if (SatSub(now, cycleStamp_) > bwProbeWait_ || roundsSinceBwProbe_ >= renoRounds) {
    StartProbeBwRefill();
    return true;
  }
  return false;
}

bool Bbr::IsTimeToCruise(uint64_t inflight) const {
  if (inflight > InflightWithHeadroom()) return false;
  return inflight <= Inflight(maxBw(), kUnityGain);
}

bool Bbr::IsTimeToGoDown() {
  bool cwndLimited = cwndLimited_ || cwndLimitedPrev_;
  if (cwndLimited && cwnd_ >= inflightLongterm_) {
    // The long-term bound, not the path, holds the rate: keep probing.
    ResetFullBw();
    fullBw_ = maxBw();
    return false;
  }
  return fullBwNow_;
}

void Bbr::PickProbeWait() {
  roundsSinceBwProbe_ = Random() % 2;
  bwProbeWait_ = kProbeWaitBase + Random() % kProbeWaitSpread;
}

void Bbr::ResetCongestionSignals() {
  lossInRound_ = false;
  bwLatest_ = 0;
  inflightLatest_ = 0;
}

void Bbr::ResetShortTermModel() {
  bwShortterm_ = kInfinity;
  inflightShortterm_ = kInfinity;
}

void Bbr::ResetFullBw() {
  fullBw_ = 0;
  fullBwCount_ = 0;
  fullBwNow_ = false;
}

void Bbr::SaveCwnd() {
  if (!inRecovery_ && mode_ != Mode::kProbeRtt) {
    priorCwnd_ = cwnd_;
  } else {
    priorCwnd_ = std::max(priorCwnd_, cwnd_);
  }
}

void Bbr::RestoreCwnd() { cwnd_ = std::max(cwnd_, priorCwnd_); }

void Bbr::StartRound() {
  nextRoundDelivered_ = delivered_;
  roundLost_ = 0;
  roundQueueFree_ = false;
}

uint32_t Bbr::Random() {
  // xorshift32: enough to spread the probes of flows that share a path.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return rng_;
}

}  // namespace kestrel::netstack
