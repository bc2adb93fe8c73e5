// Implementation of the streams in stream.h. Not part of the API.
//
// The shared queue is `Stream<T>`: a ring buffer of `StreamItem<T>` with a
// fixed number of slots. The untyped part (positions, waiting, waking,
// closing, and the wait of a merged reader over several queues) is
// `StreamBase` in stream.cc; the typed part only moves elements in and out
// of the slots. No element costs an allocation.
//
// A merged reader waits on its sources through a `Notifier`: it first polls
// the sources' lock-free readiness hints starting at a random source (so that
// no source is starved when several are ready), and only when none is ready
// it registers its notifier with every live source (under that source's
// sleeping lock, with the same flag protocol as a plain reader) and sleeps.
// A writer that adds an element or ends the stream wakes the registered
// notifier, so no wake-up is lost. A queue has one consumer, hence at most
// one registered notifier.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <type_traits>

#include "ravo/framework/schema/stream.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::schema::stream_internal {

// Wakes one merged reader waiting on several queues.
class Notifier {
 public:
  void Reset();
  void Notify();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// Whether waiting should start with a short spin. A side whose spins keep
// running out (the other side is slower than the spin budget, as with a
// network peer) stops spinning and goes to sleep at once; it tries a spin
// again every few waits, so that a hand-over between two busy threads is
// noticed again.
struct SpinGate {
  static constexpr uint8_t kMaxMisses = 2;
  static constexpr uint8_t kRetryEvery = 16;
  uint8_t misses = 0;
  uint8_t skip = 0;

  bool Allow() {
    if (misses < kMaxMisses) return true;
    if (skip > 0) {
      --skip;
      return false;
    }
    skip = kRetryEvery;
    return true;
  }
  void Record(bool met) {
    if (met) {
      misses = 0;
    } else if (misses < kMaxMisses) {
      ++misses;
    }
  }
};

// The untyped part of a queue: positions, flags, waiting and waking.
//
// The ring is a single-producer single-consumer queue: `tail_` counts the
// elements published by the writer, `head_` the slots given back by the
// reader, both only ever growing. The reader gives slots back in batches
// (`taken_` runs ahead of `head_` by less than half the queue, and catches
// up whenever the reader has taken all it knows of). A hand-over between two
// running threads needs no lock. Writers are serialised among themselves by
// `send_mu_`, so several writer handles may send at once.
//
// Waiting: a side first spins while the other side can run at the same time
// and its spins have been paying off (`SpinGate`), then yields the CPU once,
// then sleeps. Sleeping uses `mu_` and two condition variables. A side that
// is about to sleep sets its waiting flag and then re-checks the queue; the
// other side changes the queue and then reads the flag (all sequentially
// consistent), so at least one of them sees the other and no wake-up is
// lost. The first waker clears the flag, so a sleeper costs one wake-up
// however many elements arrive before it runs, and a pair that never sleeps
// never takes `mu_`. Wakers take `mu_` before notifying, so a notification
// cannot fall between a sleeper's last check and its wait.
class StreamBase {
 public:
  // capacity 0 makes a rendezvous queue: one slot, and Send waits until the
  // reader has taken its element.
  explicit StreamBase(size_t capacity);
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;

  // Writer: no more elements. Idempotent.
  void CloseWriter();
  // Reader: done; releases a writer blocked in Send. Idempotent.
  void CloseReader();

  bool reader_closed() const { return reader_closed_.load(std::memory_order_acquire); }

  // Consumer only: an element is queued or the writer has ended. Once true it
  // stays true until the consumer itself takes the element.
  bool Ready() const { return HasItem() || writer_closed_.load(std::memory_order_acquire); }

  // Consumer side only: close the reader when the reader that owns this
  // queue goes away without an explicit Close.
  bool automatic_close = false;

  // Waits until one of srcs[0..n) is Ready and returns its position. Null
  // entries are skipped; at least one must be non-null. Consumer only.
  friend size_t WaitAnyReady(StreamBase* const* srcs, size_t n, Notifier& notifier, uint64_t& rng);

 protected:
  // Writer, under send_mu_: waits for a free slot. False when the reader has
  // closed or the writer has ended. The slot to fill is tail_slot_.
  bool WaitRoom();
  // Writer, under send_mu_, after filling tail_slot_: publishes the element
  // and wakes the reader. Returns true when a rendezvous Send saw the reader
  // close before taking the element. With `hold`, a sleeping reader may be
  // left asleep (see SendHeld).
  bool Publish(bool hold = false);
  // Writer, under send_mu_: wakes a reader left asleep by held publishes.
  void ReleaseHeld();
  // Consumer: waits for an element; false when the writer has ended and the
  // queue is empty. The element is in head_slot_.
  bool WaitItem();
  // Consumer: whether an element is queued (no waiting).
  bool HasItem() const {
    if (seen_tail_ != taken_) return true;
    seen_tail_ = tail_.load(std::memory_order_acquire);
    return seen_tail_ != taken_;
  }
  // Consumer, after moving the element out of head_slot_: frees the slot and
  // wakes a blocked writer.
  void Consume();
  // Before the queue is shared: n elements are in the first slots and the
  // writer has ended.
  void InitFilled(size_t n);

  // The writer's and the consumer's positions live on cache lines of their
  // own, so that a hand-over moves as few lines as possible between cores.
  // Each side keeps the last value it read of the other's position and
  // reads the shared one again only when that copy says full or empty.
  alignas(64) std::mutex send_mu_;    // serialises writers
  size_t tail_slot_ = 0;              // writer's next slot, under send_mu_
  uint64_t seen_head_ = 0;            // under send_mu_
  SpinGate writer_spin_;              // under send_mu_
  alignas(64) size_t head_slot_ = 0;  // consumer's next slot
  uint64_t taken_ = 0;                // consumer only: elements taken, head_ trails it
  mutable uint64_t seen_tail_ = 0;    // consumer only
  mutable SpinGate reader_spin_;      // consumer only

 private:
  bool ReadyForWaiter() const {
    return tail_.load(std::memory_order_seq_cst) != taken_ ||
           writer_closed_.load(std::memory_order_seq_cst);
  }
  void WakeReader();
  void WakeWriter();
  void SpinUntilReady() const;
  void SpinUntilRoom();
  void SpinUntilTaken(uint64_t ticket);
  // Sleeps on cv under mu_ with `waiting` raised until done() holds.
  template <typename Cond>
  void SleepUntil(std::atomic<bool>& waiting, std::condition_variable& cv, Cond done);
  // Writer only.
  bool Full() {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - seen_head_ < slots_) return false;
    seen_head_ = head_.load(std::memory_order_acquire);
    return tail - seen_head_ >= slots_;
  }

  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> head_{0};
  // Rarely written: flags and the sleeping machinery.
  alignas(64) const size_t slots_;
  const size_t publish_every_;  // the consumer's batch: half the slots, at least one
  const size_t hold_until_;     // the queue length that ends holding (see Publish)
  const bool rendezvous_;
  std::atomic<bool> writer_closed_{false};
  std::atomic<bool> reader_closed_{false};
  std::atomic<bool> reader_waiting_{false};
  std::atomic<bool> writer_waiting_{false};
  // Raised by a writer that publishes with its wake-ups held back: it will
  // wake a sleeping reader itself before it waits for its own input, so a
  // reader that finds the queue empty sleeps at once instead of spinning
  // through the writer's work.
  std::atomic<bool> writer_holding_{false};
  // Raised by the side that wakes a sleeping other side and taken down by
  // the same side at its next wait for the other one: that wait can expect
  // the woken side back soon. reader_waking_ belongs to the writers,
  // writer_waking_ to the consumer.
  std::atomic<bool> reader_waking_{false};
  mutable std::atomic<bool> writer_waking_{false};

  std::mutex mu_;  // for sleeping and for notifier_
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  Notifier* notifier_ = nullptr;  // a merged reader waiting on this queue
};

size_t WaitAnyReady(StreamBase* const* srcs, size_t n, Notifier& notifier, uint64_t& rng);
// A seed for a merged reader's random choices.
uint64_t NewRandomSeed();

template <typename T>
class Stream final : public StreamBase {
 public:
  explicit Stream(size_t capacity) : StreamBase(capacity), ring_(capacity > 0 ? capacity : 1) {}

  // A queue of exactly items.size() elements, filled and ended at once.
  static std::shared_ptr<Stream> Filled(std::vector<T> items) {
    auto st = std::make_shared<Stream>(items.size());
    for (size_t i = 0; i < items.size(); ++i) st->ring_[i].chunk = std::move(items[i]);
    st->InitFilled(items.size());
    return st;
  }

  // `hold`: see SendHeld.
  bool Send(StreamItem<T>&& item, bool hold = false) {
    if (reader_closed()) return true;
    std::lock_guard<std::mutex> lk(send_mu_);
    if (!WaitRoom()) return true;
    ring_[tail_slot_] = std::move(item);
    return Publish(hold);
  }

  void Release() {
    std::lock_guard<std::mutex> lk(send_mu_);
    ReleaseHeld();
  }

  StreamItem<T> Recv() {
    if (!WaitItem()) return {T{}, ErrEOF};
    StreamItem<T> out = std::move(ring_[head_slot_]);
    Consume();
    return out;
  }

  // Consumer only, after Ready(): takes the next element without waiting;
  // false when the stream has ended instead.
  bool TryRecv(StreamItem<T>* out) {
    if (!HasItem()) return false;
    *out = std::move(ring_[head_slot_]);
    Consume();
    return true;
  }

 private:
  std::vector<StreamItem<T>> ring_;
};

template <typename T>
class ReaderImpl {
 public:
  explicit ReaderImpl(ReaderKind kind) : kind_(kind) {}
  ReaderImpl(const ReaderImpl&) = delete;
  ReaderImpl& operator=(const ReaderImpl&) = delete;
  virtual ~ReaderImpl() = default;

  ReaderKind kind() const { return kind_; }
  virtual StreamItem<T> Recv() = 0;
  virtual void Close() = 0;
  virtual void SetAutomaticClose() = 0;

  // Whether SetAutomaticClose was called on this reader; a pump carries it
  // over to the queue it fills.
  bool automatic_close_requested = false;

 private:
  const ReaderKind kind_;
};

// Kind 0: the consumer side of one queue.
template <typename T>
class PlainReader final : public ReaderImpl<T> {
 public:
  explicit PlainReader(std::shared_ptr<Stream<T>> st)
      : ReaderImpl<T>(ReaderKind::kStream), st_(std::move(st)) {}
  ~PlainReader() override {
    if (st_ && st_->automatic_close) st_->CloseReader();
  }

  StreamItem<T> Recv() override {
    if (!st_) return {T{}, ErrRecvAfterClosed};
    return st_->Recv();
  }
  void Close() override {
    if (st_) st_->CloseReader();
  }
  void SetAutomaticClose() override {
    if (st_) st_->automatic_close = true;
  }
  // Hands the queue to another reader; this one is empty afterwards.
  std::shared_ptr<Stream<T>> TakeStream() { return std::move(st_); }

 private:
  std::shared_ptr<Stream<T>> st_;
};

// Kind 1: a list and the index of the next element. Copies share the list.
template <typename T>
class ArrayReader final : public ReaderImpl<T> {
 public:
  ArrayReader(std::shared_ptr<const std::vector<T>> items, size_t index)
      : ReaderImpl<T>(ReaderKind::kArray), items_(std::move(items)), index_(index) {}

  StreamItem<T> Recv() override {
    if (index_ >= items_->size()) return {T{}, ErrEOF};
    return {(*items_)[index_++], nullptr};
  }
  void Close() override {}
  void SetAutomaticClose() override {}

  const std::shared_ptr<const std::vector<T>>& items() const { return items_; }
  size_t index() const { return index_; }
  // Appends the remaining elements to `out`; this reader is at its end
  // afterwards.
  void TakeRemaining(std::vector<T>* out) {
    for (; index_ < items_->size(); ++index_) out->push_back((*items_)[index_]);
  }

 private:
  std::shared_ptr<const std::vector<T>> items_;
  size_t index_;
};

// Kind 2: several queues, optionally named.
template <typename T>
class MergedReader final : public ReaderImpl<T> {
 public:
  // Merges of this many live sources or fewer wait over a compact list built
  // on the stack at each receive; larger ones over the prepared cases.
  static constexpr size_t kFixedWaitMax = 5;

  MergedReader(std::vector<std::shared_ptr<Stream<T>>> sts, std::vector<std::string> names)
      : ReaderImpl<T>(ReaderKind::kMerged),
        sts_(std::move(sts)),
        names_(std::move(names)),
        rng_(NewRandomSeed()) {
    non_closed_.reserve(sts_.size());
    for (size_t i = 0; i < sts_.size(); ++i) non_closed_.push_back(i);
    if (sts_.size() > kFixedWaitMax) {
      cases_.reserve(sts_.size());
      for (auto& st : sts_) cases_.push_back(st.get());
    }
    if (!names_.empty()) names_.resize(sts_.size());
  }
  ~MergedReader() override {
    for (auto& st : sts_) {
      if (st->automatic_close) st->CloseReader();
    }
  }

  StreamItem<T> Recv() override {
    for (;;) {
      size_t live = non_closed_.size();
      if (live == 0) return {T{}, ErrEOF};
      size_t src;
      if (live <= kFixedWaitMax) {
        StreamBase* wait[kFixedWaitMax];
        for (size_t i = 0; i < live; ++i) wait[i] = sts_[non_closed_[i]].get();
        src = non_closed_[WaitAnyReady(wait, live, notifier_, rng_)];
      } else {
        src = WaitAnyReady(cases_.data(), cases_.size(), notifier_, rng_);
      }
      StreamItem<T> item;
      if (sts_[src]->TryRecv(&item)) return item;
      // The source ended.
      for (size_t i = 0; i < non_closed_.size(); ++i) {
        if (non_closed_[i] == src) {
          non_closed_.erase(non_closed_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
      if (!cases_.empty()) cases_[src] = nullptr;
      if (!names_.empty()) return {T{}, MakeError<SourceEOF>(names_[src])};
    }
  }
  void Close() override {
    for (auto& st : sts_) st->CloseReader();
  }
  void SetAutomaticClose() override {
    for (size_t i : non_closed_) sts_[i]->automatic_close = true;
  }
  // Hands the live sources (in order) to another reader; this one is at its
  // end afterwards.
  void TakeLive(std::vector<std::shared_ptr<Stream<T>>>* out) {
    for (size_t i : non_closed_) out->push_back(std::move(sts_[i]));
    non_closed_.clear();
    cases_.clear();
    std::erase(sts_, nullptr);
  }

 private:
  std::vector<std::shared_ptr<Stream<T>>> sts_;
  std::vector<StreamBase*> cases_;  // built only for more than kFixedWaitMax sources
  std::vector<size_t> non_closed_;  // indices of sources not yet ended, in order
  std::vector<std::string> names_;  // empty: no SourceEOF elements
  Notifier notifier_;
  uint64_t rng_;
};

// What a conversion returns, as a stream element of D.
template <typename R>
struct ConvertOut {
  using type = R;
  static StreamItem<R> Make(R&& r) { return {std::move(r), nullptr}; }
};
template <typename D>
struct ConvertOut<StreamItem<D>> {
  using type = D;
  static StreamItem<D> Make(StreamItem<D>&& r) { return std::move(r); }
};
template <typename D>
struct ConvertOut<std::pair<D, Error>> {
  using type = D;
  static StreamItem<D> Make(std::pair<D, Error>&& r) { return {std::move(r.first), std::move(r.second)}; }
};
template <typename D>
struct ConvertOut<Result<D>> {
  using type = D;
  static StreamItem<D> Make(Result<D>&& r) {
    if (!r.ok()) return {D{}, r.error()};
    return {std::move(r).value(), nullptr};
  }
};

// Kind 3. `Src` is a reader handle (StreamReader<S> or AnyStreamReader).
template <typename D, typename Src, typename F>
class ConvertReader final : public ReaderImpl<D> {
 public:
  ConvertReader(Src src, F convert)
      : ReaderImpl<D>(ReaderKind::kConvert), src_(std::move(src)), convert_(std::move(convert)) {}

  StreamItem<D> Recv() override {
    for (;;) {
      auto in = src_.Recv();
      if (in.err) return {D{}, std::move(in.err)};
      using R = std::decay_t<decltype(convert_(std::move(in.chunk)))>;
      StreamItem<D> out = ConvertOut<R>::Make(convert_(std::move(in.chunk)));
      if (out.err && Is(out.err, ErrNoValue)) continue;
      return out;
    }
  }
  void Close() override { src_.Close(); }
  void SetAutomaticClose() override { src_.SetAutomaticClose(); }

 private:
  Src src_;
  F convert_;
};

// A node of the list the copies walk. `refs` counts the copies standing on
// the node plus the link from the previous node; `next` and `item` are
// written once, by the copy that fetched the element, before `ready`.
template <typename T>
struct CopyNode {
  explicit CopyNode(int initial_refs) : refs(initial_refs) {}
  std::atomic<int> refs;
  std::atomic<bool> ready{false};
  CopyNode* next = nullptr;
  StreamItem<T> item;
};

// Drops one reference; frees the nodes no copy can reach any more, in a loop
// (a long list must not be freed by recursion).
template <typename T>
void ReleaseNode(CopyNode<T>* n) {
  while (n != nullptr && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    CopyNode<T>* next = n->next;
    delete n;
    n = next;
  }
}

// State shared by the n copies of one reader.
template <typename T>
class CopyParent {
 public:
  CopyParent(StreamReader<T> source, int n) : source_(std::move(source)), slots_(static_cast<size_t>(n)) {
    auto* head = new CopyNode<T>(n);
    for (auto& s : slots_) s = head;
  }
  ~CopyParent() {
    for (auto* s : slots_) ReleaseNode(s);
  }
  CopyParent(const CopyParent&) = delete;
  CopyParent& operator=(const CopyParent&) = delete;

  StreamItem<T> Recv(size_t i) {
    CopyNode<T>* node = slots_[i];
    if (node == nullptr) return {T{}, ErrRecvAfterClosed};
    if (!node->ready.load(std::memory_order_acquire)) Fill(node);
    StreamItem<T> out = node->item;
    if (node->next != nullptr) {
      node->next->refs.fetch_add(1, std::memory_order_relaxed);
      slots_[i] = node->next;
      ReleaseNode(node);
    }
    return out;
  }

  void Close(size_t i) {
    CopyNode<T>* node = slots_[i];
    if (node == nullptr) return;
    slots_[i] = nullptr;
    ReleaseNode(node);
    if (closed_num_.fetch_add(1, std::memory_order_acq_rel) + 1 == static_cast<int>(slots_.size())) {
      source_.Close();
    }
  }

  // A copy went away without Close: free what only it kept alive.
  void Abandon(size_t i) {
    CopyNode<T>* node = slots_[i];
    slots_[i] = nullptr;
    ReleaseNode(node);
  }

  // Never waits for the source: during a fetch the setting is left to the
  // fetching copy, which applies it as soon as its element has come.
  void SetAutomaticClose() {
    auto_close_pending_.store(true);
    if (!fetching_.exchange(true)) Release();
  }

 private:
  // Makes `node`, the first one not yet filled, ready. The source has one
  // consumer: one copy at a time (the one that sets `fetching_`) receives
  // from it, and no lock is held meanwhile, so the other copies wait for that
  // one element only (they are woken as soon as it is there, never held
  // behind the fetch of a later one) and SetAutomaticClose never waits for
  // the source. A copy that waits sleeps on `fetches_`, which every release
  // of the source advances; it reads the count before it looks at the node,
  // so a fetch that ends in between is never missed.
  void Fill(CopyNode<T>* node) {
    for (;;) {
      const uint32_t seen = fetches_.load(std::memory_order_acquire);
      if (node->ready.load(std::memory_order_acquire)) return;
      if (!fetching_.exchange(true)) {
        // Hands the source back on every way out, a throwing source
        // included (a waiting copy then fetches the element again).
        struct handBack {
          CopyParent& p;
          ~handBack() { p.Release(); }
        } done{*this};
        if (node->ready.load(std::memory_order_acquire)) return;
        StreamItem<T> item = source_.Recv();
        if (item.err != ErrEOF) node->next = new CopyNode<T>(1);
        node->item = std::move(item);
        node->ready.store(true, std::memory_order_release);
        return;
      }
      fetches_.wait(seen, std::memory_order_acquire);
    }
  }

  // By the holder of `fetching_`: applies an automatic close asked for
  // meanwhile, gives the source up and wakes the waiting copies. A request
  // that came just before the source was given up is applied here too,
  // unless another copy has taken the source over (it applies it then).
  void Release() {
    for (;;) {
      if (auto_close_pending_.exchange(false)) source_.SetAutomaticClose();
      fetching_.store(false);
      fetches_.fetch_add(1, std::memory_order_release);
      fetches_.notify_all();
      if (!auto_close_pending_.load() || fetching_.exchange(true)) return;
    }
  }

  StreamReader<T> source_;
  std::atomic<bool> fetching_{false};            // a copy holds the source
  std::atomic<bool> auto_close_pending_{false};  // SetAutomaticClose came during a fetch
  std::atomic<uint32_t> fetches_{0};             // releases of the source so far
  std::vector<CopyNode<T>*> slots_;  // slot i is touched only by copy i
  std::atomic<int> closed_num_{0};
};

// Kind 4.
template <typename T>
class CopyReader final : public ReaderImpl<T> {
 public:
  CopyReader(std::shared_ptr<CopyParent<T>> parent, size_t index)
      : ReaderImpl<T>(ReaderKind::kCopy), parent_(std::move(parent)), index_(index) {}
  ~CopyReader() override { parent_->Abandon(index_); }

  StreamItem<T> Recv() override { return parent_->Recv(index_); }
  void Close() override { parent_->Close(index_); }
  void SetAutomaticClose() override { parent_->SetAutomaticClose(); }

 private:
  std::shared_ptr<CopyParent<T>> parent_;
  size_t index_;
};

// Owns the writer side; the last writer handle ends the stream.
template <typename T>
class WriterState {
 public:
  explicit WriterState(std::shared_ptr<Stream<T>> st) : st_(std::move(st)) {}
  ~WriterState() { st_->CloseWriter(); }
  WriterState(const WriterState&) = delete;
  WriterState& operator=(const WriterState&) = delete;

  Stream<T>& stream() { return *st_; }

 private:
  std::shared_ptr<Stream<T>> st_;
};

struct Access {
  template <typename T>
  static StreamReader<T> Reader(std::shared_ptr<ReaderImpl<T>> impl) {
    return StreamReader<T>(std::move(impl));
  }
  template <typename T>
  static const std::shared_ptr<ReaderImpl<T>>& Impl(const StreamReader<T>& r) {
    return r.impl_;
  }
  template <typename T>
  static StreamWriter<T> Writer(std::shared_ptr<WriterState<T>> state) {
    return StreamWriter<T>(std::move(state));
  }
  template <typename T>
  static Stream<T>* StreamOf(const StreamWriter<T>& w) {
    return w.state_ ? &w.state_->stream() : nullptr;
  }
};

// Wake-ups held back, for a producer that knows when its next element is
// already at hand (its input is buffered, as with events of one network
// read). SendHeld queues like StreamWriter::Send but leaves a sleeping
// reader asleep while the queue is less than half full (full with a single
// CPU, where the reader could not work alongside anyway); ReleaseHeld wakes
// it. The producer calls ReleaseHeld before anything that may wait for its
// input, so no element waits for more than the producer's work on input it
// already has; closing the writer wakes the reader as well. A reader that
// keeps up with a slower producer then sleeps and wakes once per batch
// instead of once per element (or spinning through the producer's work).
template <typename T>
bool SendHeld(StreamWriter<T>& w, T chunk, Error err = nullptr) {
  Stream<T>* st = Access::StreamOf(w);
  if (st == nullptr) return true;
  return st->Send(StreamItem<T>{std::move(chunk), std::move(err)}, true);
}

template <typename T>
void ReleaseHeld(StreamWriter<T>& w) {
  if (Stream<T>* st = Access::StreamOf(w)) st->Release();
}

// A reader that is closed when its holder goes away: the pump's source is
// closed when the pump ends, and also when its task could not start.
template <typename T>
struct ClosingReader {
  explicit ClosingReader(StreamReader<T> r) : r(std::move(r)) {}
  ClosingReader(ClosingReader&&) noexcept = default;
  ClosingReader& operator=(ClosingReader&&) = delete;
  ~ClosingReader() { r.Close(); }
  StreamReader<T> r;
};

// Turns any reader into a queue of capacity 5 fed by a pool task; see the
// file comment of stream.h. When the task cannot start, the queue holds that
// error as its only element.
template <typename T>
std::shared_ptr<Stream<T>> Pump(StreamReader<T> src) {
  auto st = std::make_shared<Stream<T>>(5);
  st->automatic_close = Access::Impl(src)->automatic_close_requested;
  Error started = Go([src = ClosingReader<T>(std::move(src)), st]() mutable {
    Error panic;
    try {
      for (;;) {
        StreamItem<T> item = src.r.Recv();
        if (item.err == ErrEOF) break;
        if (st->Send(std::move(item))) break;
      }
    } catch (...) {
      panic = PanicErrorFromCurrentException();
    }
    if (panic) st->Send(StreamItem<T>{T{}, std::move(panic)});
    st->CloseWriter();
  });
  if (started) {
    st->Send(StreamItem<T>{T{}, std::move(started)});
    st->CloseWriter();
  }
  return st;
}

// Any reader as one queue, for a named merge.
template <typename T>
std::shared_ptr<Stream<T>> AsStream(StreamReader<T> sr) {
  const auto& impl = Access::Impl(sr);
  if (!impl) return Stream<T>::Filled({});
  switch (impl->kind()) {
    case ReaderKind::kStream:
      if (auto st = static_cast<PlainReader<T>*>(impl.get())->TakeStream()) return st;
      return Stream<T>::Filled({});
    case ReaderKind::kArray: {
      std::vector<T> items;
      static_cast<ArrayReader<T>*>(impl.get())->TakeRemaining(&items);
      return Stream<T>::Filled(std::move(items));
    }
    default: return Pump(std::move(sr));
  }
}

// The erased view of a typed reader.
class ErasedReader {
 public:
  virtual ~ErasedReader() = default;
  virtual const Type* elem_type() const = 0;
  virtual StreamItem<Any> Recv() = 0;
  virtual void Close() = 0;
  virtual void SetAutomaticClose() = 0;
  virtual std::vector<std::shared_ptr<ErasedReader>> Copy(int n) = 0;
};

template <typename T>
class TypedErasedReader final : public ErasedReader {
 public:
  explicit TypedErasedReader(StreamReader<T> sr) : sr(std::move(sr)) {}

  const Type* elem_type() const override { return TypeOf<T>(); }
  StreamItem<Any> Recv() override {
    StreamItem<T> item = sr.Recv();
    return {Any(std::move(item.chunk)), std::move(item.err)};
  }
  void Close() override { sr.Close(); }
  void SetAutomaticClose() override { sr.SetAutomaticClose(); }
  std::vector<std::shared_ptr<ErasedReader>> Copy(int n) override {
    std::vector<std::shared_ptr<ErasedReader>> out;
    for (auto& c : sr.Copy(n)) out.push_back(std::make_shared<TypedErasedReader<T>>(std::move(c)));
    return out;
  }

  StreamReader<T> sr;
};

}  // namespace ravo::schema::stream_internal

namespace ravo::schema {

// ---- StreamReader ----

template <typename T>
StreamItem<T> StreamReader<T>::Recv() {
  if (!impl_) return {T{}, ErrRecvAfterClosed};
  return impl_->Recv();
}

template <typename T>
void StreamReader<T>::Close() {
  if (impl_) impl_->Close();
}

template <typename T>
void StreamReader<T>::SetAutomaticClose() {
  if (!impl_) return;
  impl_->automatic_close_requested = true;
  impl_->SetAutomaticClose();
}

template <typename T>
ReaderKind StreamReader<T>::kind() const {
  return impl_ ? impl_->kind() : ReaderKind::kStream;
}

template <typename T>
std::vector<StreamReader<T>> StreamReader<T>::Copy(int n) {
  using namespace stream_internal;
  std::vector<StreamReader<T>> out;
  if (n < 2 || !impl_) {
    out.push_back(std::move(*this));
    impl_.reset();
    return out;
  }
  out.reserve(static_cast<size_t>(n));
  if (impl_->kind() == ReaderKind::kArray) {
    auto* arr = static_cast<ArrayReader<T>*>(impl_.get());
    for (int i = 0; i < n; ++i)
      out.push_back(StreamReader<T>(std::make_shared<ArrayReader<T>>(arr->items(), arr->index())));
    impl_.reset();
    return out;
  }
  auto parent = std::make_shared<CopyParent<T>>(std::move(*this), n);
  impl_.reset();
  for (int i = 0; i < n; ++i)
    out.push_back(StreamReader<T>(std::make_shared<CopyReader<T>>(parent, static_cast<size_t>(i))));
  return out;
}

// ---- StreamWriter ----

template <typename T>
bool StreamWriter<T>::Send(T chunk, Error err) {
  if (!state_) return true;
  return state_->stream().Send(StreamItem<T>{std::move(chunk), std::move(err)});
}

template <typename T>
void StreamWriter<T>::Close() {
  if (state_) state_->stream().CloseWriter();
}

// ---- constructors ----

template <typename T>
std::pair<StreamReader<T>, StreamWriter<T>> Pipe(int capacity) {
  using namespace stream_internal;
  auto st = std::make_shared<Stream<T>>(capacity > 0 ? static_cast<size_t>(capacity) : 0);
  return {Access::Reader<T>(std::make_shared<PlainReader<T>>(st)),
          Access::Writer<T>(std::make_shared<WriterState<T>>(st))};
}

template <typename T>
StreamReader<T> StreamReaderFromArray(std::vector<T> items) {
  using namespace stream_internal;
  return Access::Reader<T>(
      std::make_shared<ArrayReader<T>>(std::make_shared<const std::vector<T>>(std::move(items)), 0));
}

template <typename S, typename F>
auto StreamReaderWithConvert(StreamReader<S> source, F convert) {
  using namespace stream_internal;
  using R = std::decay_t<std::invoke_result_t<F&, S&&>>;
  using D = typename ConvertOut<R>::type;
  return Access::Reader<D>(
      std::make_shared<ConvertReader<D, StreamReader<S>, F>>(std::move(source), std::move(convert)));
}

template <typename F>
auto StreamReaderWithConvert(AnyStreamReader source, F convert) {
  using namespace stream_internal;
  using R = std::decay_t<std::invoke_result_t<F&, Any&&>>;
  using D = typename ConvertOut<R>::type;
  return Access::Reader<D>(
      std::make_shared<ConvertReader<D, AnyStreamReader, F>>(std::move(source), std::move(convert)));
}

template <typename T>
StreamReader<T> MergeStreamReaders(std::vector<StreamReader<T>> sources) {
  using namespace stream_internal;
  std::erase_if(sources, [](const StreamReader<T>& r) { return !r; });
  if (sources.empty()) return StreamReader<T>();
  if (sources.size() == 1) return std::move(sources[0]);

  std::vector<std::shared_ptr<Stream<T>>> sts;
  std::vector<T> array_items;
  for (auto& sr : sources) {
    const auto& impl = Access::Impl(sr);
    switch (impl->kind()) {
      case ReaderKind::kStream:
        if (auto st = static_cast<PlainReader<T>*>(impl.get())->TakeStream()) sts.push_back(std::move(st));
        break;
      case ReaderKind::kArray: static_cast<ArrayReader<T>*>(impl.get())->TakeRemaining(&array_items); break;
      case ReaderKind::kMerged: static_cast<MergedReader<T>*>(impl.get())->TakeLive(&sts); break;
      default: sts.push_back(Pump(std::move(sr))); break;
    }
  }
  if (sts.empty()) return StreamReaderFromArray(std::move(array_items));
  if (!array_items.empty()) sts.push_back(Stream<T>::Filled(std::move(array_items)));
  return Access::Reader<T>(std::make_shared<MergedReader<T>>(std::move(sts), std::vector<std::string>()));
}

template <typename T>
StreamReader<T> InternalMergeNamedStreamReaders(std::vector<StreamReader<T>> sources,
                                                std::vector<std::string> names) {
  using namespace stream_internal;
  std::vector<std::shared_ptr<Stream<T>>> sts;
  sts.reserve(sources.size());
  for (auto& sr : sources) sts.push_back(AsStream(std::move(sr)));
  names.resize(sts.size());
  return Access::Reader<T>(std::make_shared<MergedReader<T>>(std::move(sts), std::move(names)));
}

// ---- AnyStreamReader ----

template <typename T>
AnyStreamReader::AnyStreamReader(StreamReader<T> reader)
    : impl_(reader ? std::make_shared<stream_internal::TypedErasedReader<T>>(std::move(reader)) : nullptr) {}

template <typename T>
StreamReader<T> AnyStreamReader::Unpack() {
  if (!impl_ || impl_->elem_type() != TypeOf<T>()) return StreamReader<T>();
  StreamReader<T> out = std::move(static_cast<stream_internal::TypedErasedReader<T>*>(impl_.get())->sr);
  impl_.reset();
  return out;
}

}  // namespace ravo::schema
