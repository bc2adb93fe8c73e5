#include "ravo/framework/schema/stream.h"

#include <sched.h>

#include <chrono>
#include <thread>

namespace ravo::schema {

std::string SourceEOF::Message() const { return "EOF from source stream: " + source_name_; }

std::pair<std::string, bool> GetSourceName(const Error& err) {
  if (const auto* s = As<SourceEOF>(err)) return {s->source_name(), true};
  return {std::string(), false};
}

// ---- AnyStreamReader ----

const Type* AnyStreamReader::elem_type() const { return impl_ ? impl_->elem_type() : nullptr; }

StreamItem<Any> AnyStreamReader::Recv() {
  if (!impl_) return {Any(), ErrRecvAfterClosed};
  return impl_->Recv();
}

void AnyStreamReader::Close() {
  if (impl_) impl_->Close();
}

void AnyStreamReader::SetAutomaticClose() {
  if (impl_) impl_->SetAutomaticClose();
}

std::vector<AnyStreamReader> AnyStreamReader::Copy(int n) {
  std::vector<AnyStreamReader> out;
  if (!impl_) {
    out.emplace_back();
    return out;
  }
  for (auto& c : impl_->Copy(n)) out.push_back(AnyStreamReader(std::move(c)));
  impl_.reset();
  return out;
}

namespace stream_internal {

// ---- Notifier ----

void Notifier::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  signaled_ = false;
}

void Notifier::Notify() {
  std::lock_guard<std::mutex> lk(mu_);
  signaled_ = true;
  cv_.notify_one();
}

void Notifier::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return signaled_; });
}

// ---- StreamBase ----

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Before sleeping, a side spins for a few microseconds on the queue: a
// hand-over between two running threads then costs a cache-line transfer
// instead of a sleep and a wake-up (tens of microseconds). Spinning only
// pays when the other side can run at the same time.
constexpr auto kSpinBudget = std::chrono::microseconds(8);
bool CanRunInParallel() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
  return std::thread::hardware_concurrency() > 1;
}
const bool kSpin = CanRunInParallel();

// A side that has just woken the other one and then finds it has to wait
// for it spins longer: a woken thread needs a few tens of microseconds to
// run again (more when its core was idle), longer than kSpinBudget, and a
// side that gave up before then would go to sleep too, so that every
// hand-over afterwards costs both a sleep and a wake-up.
constexpr auto kWakeBudget = std::chrono::microseconds(50);

// Spins until `cond` holds or `budget` is spent; whether it holds.
template <typename Cond>
bool SpinUntil(Cond cond, std::chrono::microseconds budget = kSpinBudget) {
  if (!kSpin) return false;
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (cond()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Before a side sleeps it spins, while spinning pays. With a single CPU it
// cannot spin (the other side could not run meanwhile) and gives the CPU up
// once instead: the other side is usually runnable in the middle of a batch,
// often just preempted by this side's wake-up, and the yield lets it finish
// the batch without waking anybody (this side is not asleep), so a sleep and
// a wake-up are paid per batch instead of per element. With more CPUs a
// side does not yield: on a busy machine a yield queues it behind other
// programs on its CPU, where a sleeper that is woken would run at once.
//
// The first wait after this side woke the other one (`partner_waking`)
// spins with the longer budget: the woken side is on its way back. Its
// outcome counts like any other spin: when the woken side does come back
// in time, the gate stays open and the two are back to handing over while
// both run; when it does not (it has no core to run on), spinning is
// waste and the gate closes.
template <typename Cond>
void GatedSpin(SpinGate& gate, std::atomic<bool>& partner_waking, Cond cond) {
  if (!kSpin) {
    std::this_thread::yield();
    return;
  }
  const bool woke = partner_waking.load(std::memory_order_relaxed) &&
                    partner_waking.exchange(false, std::memory_order_relaxed);
  if (gate.Allow()) gate.Record(SpinUntil(cond, woke ? kWakeBudget : kSpinBudget));
}

}  // namespace

StreamBase::StreamBase(size_t capacity)
    : slots_(capacity > 0 ? capacity : 1),
      publish_every_(slots_ / 2 > 0 ? slots_ / 2 : 1),
      hold_until_(kSpin ? publish_every_ : slots_),
      rendezvous_(capacity == 0) {}

void StreamBase::SpinUntilReady() const {
  GatedSpin(reader_spin_, writer_waking_, [this] { return Ready(); });
}

void StreamBase::SpinUntilRoom() {
  GatedSpin(writer_spin_, reader_waking_, [this] { return !Full() || reader_closed(); });
}

void StreamBase::SpinUntilTaken(uint64_t ticket) {
  GatedSpin(writer_spin_, reader_waking_,
            [this, ticket] { return head_.load(std::memory_order_acquire) > ticket || reader_closed(); });
}

// A sleeper raises its flag, the first change after that clears it and pays
// for the one wake-up; the changes that follow while the sleeper is still
// waking see the flag down and touch neither the lock nor the condition
// variable. So a burst of elements costs the sleeping reader one wake-up,
// and a busy pair, whose flags stay down, never takes the lock at all.
void StreamBase::WakeReader() {
  if (!reader_waiting_.load(std::memory_order_seq_cst)) return;
  if (!reader_waiting_.exchange(false, std::memory_order_seq_cst)) return;
  reader_waking_.store(true, std::memory_order_relaxed);
  {
    // Once this lock is taken the sleeper is inside its wait (it held the
    // lock from its last check on), so the notification below reaches it;
    // notifying after the unlock spares it waking into a held lock.
    std::lock_guard<std::mutex> lk(mu_);
    if (notifier_ != nullptr) notifier_->Notify();
  }
  not_empty_.notify_one();
}

void StreamBase::WakeWriter() {
  if (!writer_waiting_.load(std::memory_order_seq_cst)) return;
  if (!writer_waiting_.exchange(false, std::memory_order_seq_cst)) return;
  writer_waking_.store(true, std::memory_order_relaxed);
  { std::lock_guard<std::mutex> lk(mu_); }
  not_full_.notify_one();
}

void StreamBase::CloseWriter() {
  if (writer_closed_.exchange(true, std::memory_order_seq_cst)) return;
  WakeReader();
}

void StreamBase::CloseReader() {
  if (reader_closed_.exchange(true, std::memory_order_seq_cst)) return;
  WakeWriter();
}

// The flag goes up again after every wake-up: the waker that woke this side
// has taken it down.
template <typename Cond>
void StreamBase::SleepUntil(std::atomic<bool>& waiting, std::condition_variable& cv, Cond done) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    waiting.store(true, std::memory_order_seq_cst);
    if (done()) break;
    cv.wait(lk);
  }
  waiting.store(false, std::memory_order_relaxed);
}

bool StreamBase::WaitRoom() {
  // Sending after the end is a producer's mistake; nothing is queued.
  if (writer_closed_.load(std::memory_order_relaxed)) return false;
  if (Full() && !reader_closed()) {
    SpinUntilRoom();
    if (Full() && !reader_closed()) {
      SleepUntil(writer_waiting_, not_full_, [this] {
        return reader_closed_.load(std::memory_order_seq_cst) ||
               tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_seq_cst) < slots_;
      });
    }
  }
  return !reader_closed();
}

bool StreamBase::Publish(bool hold) {
  uint64_t ticket = tail_.load(std::memory_order_relaxed);
  tail_slot_ = tail_slot_ + 1 == slots_ ? 0 : tail_slot_ + 1;
  tail_.store(ticket + 1, std::memory_order_seq_cst);
  // A held element stays unannounced while the queue is less than half
  // full: from half full on, the reader is woken to work alongside, and so
  // a writer never waits for room with the reader left asleep. With a single
  // CPU the reader cannot work alongside, and the writer holds until the
  // queue is full. The reader's position is read again only when the
  // writer's copy says the limit is reached (a reader gives its slots back
  // before it sleeps, so a sleeper's position is current). A rendezvous Send
  // waits for its element to be taken, so it never holds.
  if (hold && !rendezvous_) {
    if (ticket + 1 - seen_head_ >= hold_until_) seen_head_ = head_.load(std::memory_order_acquire);
    if (ticket + 1 - seen_head_ < hold_until_) {
      if (!writer_holding_.load(std::memory_order_relaxed))
        writer_holding_.store(true, std::memory_order_relaxed);
      return false;
    }
  }
  WakeReader();
  if (!rendezvous_) return false;

  // A rendezvous Send returns once the reader has taken its element.
  auto taken = [this, ticket] { return head_.load(std::memory_order_seq_cst) > ticket; };
  if (!taken() && !reader_closed()) {
    SpinUntilTaken(ticket);
    if (!taken() && !reader_closed()) {
      SleepUntil(writer_waiting_, not_full_,
                 [&] { return taken() || reader_closed_.load(std::memory_order_seq_cst); });
    }
  }
  return !taken();
}

// Wakes a reader that raised its flag before one of the held elements was
// published; a reader that looks after that finds the elements, as with a
// plain Publish.
void StreamBase::ReleaseHeld() {
  if (writer_holding_.load(std::memory_order_relaxed))
    writer_holding_.store(false, std::memory_order_relaxed);
  WakeReader();
}

bool StreamBase::WaitItem() {
  if (!Ready()) {
    // A holding writer wakes this side itself once it has a batch or no
    // more input at hand; spinning meanwhile would only burn the core.
    if (!writer_holding_.load(std::memory_order_relaxed)) SpinUntilReady();
    if (!Ready()) SleepUntil(reader_waiting_, not_empty_, [this] { return ReadyForWaiter(); });
  }
  // The writer publishes its last element before it ends, so after seeing
  // the end this check sees every element.
  return HasItem();
}

void StreamBase::Consume() {
  head_slot_ = head_slot_ + 1 == slots_ ? 0 : head_slot_ + 1;
  const uint64_t taken = ++taken_;
  // The consumer gives slots back in batches of half the queue, and whenever
  // it has taken every element it knows of (before it looks for more, and so
  // before it can wait): a writer that keeps the queue full then refills
  // half of it per look at the consumer's position instead of moving that
  // cache line for every element, and a writer blocked on a full queue is
  // woken once the queue is half empty, not on every element. A rendezvous
  // Send waits for its own element, so there every element is given back.
  if (!rendezvous_ && seen_tail_ != taken && taken - head_.load(std::memory_order_relaxed) < publish_every_) return;
  head_.store(taken, std::memory_order_seq_cst);
  WakeWriter();
}

void StreamBase::InitFilled(size_t n) {
  tail_.store(n, std::memory_order_relaxed);
  seen_tail_ = n;
  tail_slot_ = n >= slots_ ? 0 : n;
  writer_closed_.store(true, std::memory_order_release);
}

// ---- waiting over several queues ----

namespace {

uint64_t NextRandom(uint64_t& s) {
  // xorshift64*
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545F4914F6CDD1DULL;
}

}  // namespace

uint64_t NewRandomSeed() {
  static std::atomic<uint64_t> counter{0};
  // splitmix64 of a counter mixed with the clock; never zero.
  uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) +
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z != 0 ? z : 1;
}

size_t WaitAnyReady(StreamBase* const* srcs, size_t n, Notifier& notifier, uint64_t& rng) {
  for (;;) {
    // Poll from a random start: when several are ready each has a fair
    // chance, so none is starved.
    size_t start = static_cast<size_t>(NextRandom(rng) % n);
    size_t ready = n;
    auto poll = [&] {
      for (size_t j = 0, i = start; j < n; ++j, i = i + 1 == n ? 0 : i + 1) {
        if (srcs[i] != nullptr && srcs[i]->Ready()) {
          ready = i;
          return true;
        }
      }
      return false;
    };
    if (poll()) return ready;
    SpinUntil(poll);
    if (ready != n) return ready;

    // Nothing ready: register with every source, re-checking each after
    // registering so that an element arriving in between is not missed.
    notifier.Reset();
    size_t found = n;
    size_t scanned = 0;
    for (size_t i = start; scanned < n; ++scanned, i = i + 1 == n ? 0 : i + 1) {
      StreamBase* s = srcs[i];
      if (s == nullptr) continue;
      std::lock_guard<std::mutex> lk(s->mu_);
      s->notifier_ = &notifier;
      s->reader_waiting_.store(true, std::memory_order_seq_cst);
      if (s->ReadyForWaiter()) {
        s->notifier_ = nullptr;
        s->reader_waiting_.store(false, std::memory_order_relaxed);
        found = i;
        break;
      }
    }
    if (found == n) notifier.Wait();
    for (size_t k = 0, i = start; k < scanned; ++k, i = i + 1 == n ? 0 : i + 1) {
      StreamBase* s = srcs[i];
      if (s == nullptr) continue;
      std::lock_guard<std::mutex> lk(s->mu_);
      s->notifier_ = nullptr;
      s->reader_waiting_.store(false, std::memory_order_relaxed);
    }
    if (found != n) return found;
  }
}

}  // namespace stream_internal
}  // namespace ravo::schema
