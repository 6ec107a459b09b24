#include "velmoran/core/audit_writer.h"

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit_internal.h"
#include "common/log.h"
#include "sqlite_stmt.h"
#include "velmoran/core/audit_head.h"
#include "wal_vfs.h"

namespace velmoran::core {

namespace {
// Bounds one transaction; later records wait for the next group.
constexpr std::size_t kMaxGroup = 512;
// Checkpoint rounds beside the writer before one round that holds its commits back, which it
// does only once the WAL holds this many times the threshold.
constexpr int kFreeRounds = 2;
constexpr int kHoldFactor = 4;
// Past the threshold, a new checkpoint cycle each time the WAL grows by the threshold over this.
constexpr int kCyclesPerThreshold = 4;

struct Queued {
  PendingAudit pending;
  AuditWriter::Done done;
};
using Group = std::vector<Queued>;

void report(Group& group, const common::Status& st) {
  for (auto& q : group) {
    if (st) {
      q.done(std::move(q.pending.entry));
    } else {
      q.done(st.error());
    }
  }
}

// Groups committed and waiting for one flush: of the WAL when `wal` is set, else already
// durable (a store without a WAL commits with synchronous=FULL).
struct Committed {
  std::vector<Group> groups;
  std::shared_ptr<const WalHandle> wal;
  bool needs_sync = false;
};

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = common::logger("velmoran_core");
  return logger;
}

// Named, so that a profile or a thread listing tells the audit threads apart.
void name_thread(const char* name) {
  (void)pthread_setname_np(pthread_self(), name);
}

AuditHead head_of(const Group& group) {
  const AuditEntry& last = group.back().pending.entry;
  return AuditHead{last.seq, last.entry_hash};
}

}  // namespace

// Three threads. The writer only chains, inserts and commits groups: no checkpoint, no look at
// the file system, and no sync while anything else is queued. The flusher fdatasyncs the WAL,
// checks that the store and its WAL are still the files at their names, records the new head
// (audit_head.h) and only then reports the groups. The checkpointer copies the WAL into the main
// file on a connection of its own once it has grown past the threshold; under steady load its last
// round holds the next commit back for a moment, so that the WAL is wholly copied and starts over
// at that commit. A lone submitter finding nothing queued, committing or flushing takes the
// writer's part (`active`) and commits and flushes its own record; the writer thread waits until
// it hands the part back.
struct AuditWriter::Impl {
  std::filesystem::path path;
  int checkpoint_frames = kDefaultCheckpointFrames;
  std::optional<StoreFileId> store_id;  // the file this writer may write to

  std::mutex mu;
  std::condition_variable queued_cv;
  std::deque<Queued> queue;             // under mu
  std::vector<Committed> rescue;        // under mu: flushed into a WAL that lost its name
  bool stopping = false;                // under mu
  bool active = false;                  // under mu: a thread holds the writer's state below
  std::optional<common::Error> broken;  // under mu: durability lost; refuse until restart

  std::mutex flush_mu;
  std::condition_variable committed_cv;
  Committed committed;             // under flush_mu: committed, not yet flushed
  bool flushing = false;           // under flush_mu: a flush is running (one at a time)
  bool writer_done = false;        // under flush_mu
  std::optional<HeadFinding> cut;  // under flush_mu: kept in every head record
  bool cut_unsaved = false;        // under flush_mu: not yet flushed to the head file

  std::mutex head_mu;  // the head file, written by the writer at start and then by the flusher
  std::optional<HeadFile> head_file;
  std::optional<AuditHead> last_written;

  std::mutex commit_mu;  // held around each commit; the checkpointer's last round takes it
  std::mutex ckpt_mu;
  std::condition_variable ckpt_cv;
  bool ckpt_wanted = false;        // under ckpt_mu
  bool ckpt_running = false;       // under ckpt_mu
  bool checkpointer_stop = false;  // under ckpt_mu

  // Only the thread that set `active`: the writer thread or a submitter writing its own record.
  std::optional<PolicyDb> db;
  bool flush_wal = false;  // false: the connection syncs each commit itself
  int wal_frames = 0;
  int ckpt_requested_at = 0;  // the WAL's size when the checkpointer was last asked for a cycle
  bool head_checked = false;
  std::optional<AuditHead> chain_head;  // the newest entry this writer committed or found

  std::atomic<std::uint64_t> commits{0};
  std::atomic<std::uint64_t> flushes{0};

  std::thread writer;
  std::thread flusher;
  std::thread checkpointer;

  bool store_replaced() const { return store_id && store_file_id(path) != store_id; }

  common::Status open() {
    auto opened = open_connection(path, store_id ? OpenMode::Existing : OpenMode::CreateAndMigrate,
                                  coalescing_vfs_name());
    if (!opened) return opened.error();
    if (!store_id) store_id = store_file_id(path);
    if (store_replaced()) return store_replaced_error(path);
    db.emplace(std::move(*opened));
    sqlite3_wal_hook(db->handle(), &Impl::note_wal_size, this);
    // Durability moves to the flusher's fdatasync; without a WAL to flush, keep FULL.
    flush_wal = false;
    if (auto mode = prepare(*db, "PRAGMA journal_mode"); mode && mode->step().value_or(false)) {
      flush_wal = mode->view(0).value_or("") == "wal";
    }
    if (flush_wal) flush_wal = exec_batch(*db, "PRAGMA synchronous=NORMAL").ok();
    // A statement journal that outgrows its memory spills to a temporary file, with two writes
    // for every page a row touches; it never needs to outlive the transaction.
    (void)exec_batch(*db, "PRAGMA temp_store=MEMORY");
    // Small on purpose: a transaction that splits a B-tree page ends with SQLite's page cache
    // walking its whole hash table, and on a large log the random id index splits every few
    // commits. 8 MB holds the right edges every entry touches; an id index miss costs one pread.
    (void)exec_batch(*db, "PRAGMA cache_size=-8192");
    if (!head_checked) {
      if (auto st = check_head_file(); !st) {
        log()->error("audit head record: {}", st.error().message);
        db.reset();
        return st;
      }
      head_checked = true;
    }
    return {};
  }

  // Start-up: compares the head file with the store, keeps what it found wrong, and writes the
  // store's head into it (first of all for a store that had none).
  common::Status check_head_file() {
    const auto read = read_head_file(path);
    std::optional<HeadFinding> finding;
    std::optional<AuditHead> head;
    bool noted = false;
    {
      auto tx = Transaction::begin(*db, Transaction::Kind::Read);
      if (!tx) return tx.error();
      auto found = compare_head_file(*db, read);
      if (!found) return found.error();
      finding = std::move(*found);
      auto store_head = audit_chain_head(*db);
      if (!store_head) return store_head.error();
      if (*store_head) head = AuditHead{(*store_head)->first, (*store_head)->second};
      auto note = load_setting(*db, kHeadFileSetting);
      if (!note) return note.error();
      noted = note->has_value();
    }
    if (finding) log()->error("audit chain broken: {}", finding->problem);
    if (read && !*read && !noted && head) {
      log()->info("audit log at {} gets a record of its newest entry ({})", path.string(),
                  head->seq);
    }
    HeadRecord record{head, finding};
    {
      std::lock_guard lock(head_mu);
      auto file = HeadFile::open(path);
      if (!file) return file.error();
      head_file.emplace(std::move(*file));
      if (auto st = head_file->write(record); !st) return st;
      if (auto st = head_file->sync(); !st) return st;
      last_written = head;
    }
    {
      std::lock_guard lock(flush_mu);
      cut = std::move(finding);
    }
    chain_head = head;
    if (!noted) return store_setting(*db, kHeadFileSetting, "1");
    return {};
  }

  // A head older than the one this writer last committed: entries were removed under it.
  void note_chain_head(const std::optional<AuditHead>& found, const Group& group) {
    if (chain_head && (!found || found->seq < chain_head->seq ||
                       (found->seq == chain_head->seq && found->hash != chain_head->hash))) {
      HeadFinding finding{
          "The audit log lost its newest entries while the service was running: entry " +
              std::to_string(chain_head->seq) + " was removed",
          found ? std::min(found->seq + 1, chain_head->seq) : 0};
      log()->error("audit chain broken: {}", finding.problem);
      std::lock_guard lock(flush_mu);
      if (!cut) {
        cut = std::move(finding);
        cut_unsaved = true;
      }
    }
    chain_head = head_of(group);
  }

  common::Status commit(Group& group) {
    if (!db) {
      if (auto st = open(); !st) return st;
    }
    std::vector<PendingAudit*> pending;
    pending.reserve(group.size());
    for (auto& q : group) pending.push_back(&q.pending);
    common::Result<std::optional<AuditHead>> found = std::optional<AuditHead>{};
    {
      std::lock_guard lock(commit_mu);
      found = append_group(*db, pending);
    }
    if (!found) {
      log()->error("audit append failed: {}", found.error().message);
      db.reset();  // a fresh connection for the next group
      if (store_replaced()) return store_replaced_error(path);
      return found.error();
    }
    note_chain_head(*found, group);
    commits.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  static int note_wal_size(void* impl, sqlite3*, const char*, int frames) {
    static_cast<Impl*>(impl)->wal_frames = frames;
    return SQLITE_OK;
  }

  // Past the threshold, a cycle only once the WAL has grown by a step since the last one: each
  // commit rewrites the same right-edge pages of the table and its ordered indexes, and a cycle
  // per commit or two would copy them again every time.
  void request_checkpoint() {
    if (wal_frames < ckpt_requested_at) ckpt_requested_at = 0;  // the WAL started over
    if (wal_frames < checkpoint_frames) return;
    if (wal_frames < ckpt_requested_at + checkpoint_frames / kCyclesPerThreshold) return;
    std::lock_guard lock(ckpt_mu);
    if (ckpt_running || ckpt_wanted) return;
    ckpt_wanted = true;
    ckpt_requested_at = wal_frames;
    ckpt_cv.notify_one();
  }

  // PASSIVE rounds beside the writer until the WAL is wholly copied; each round copies what was
  // committed during the one before. Under steady load that never ends by itself, so once the
  // WAL has grown large the last round holds commits back: it copies what is left and syncs the
  // main file, and the next commit starts the WAL over. PASSIVE never waits on readers; what one
  // still needs is copied next time.
  void checkpoint(PolicyDb& conn) {
    int copied_before = -1;
    int log_size = 0;
    for (int round = 0; round <= kFreeRounds; ++round) {
      std::unique_lock hold(commit_mu, std::defer_lock);
      if (round == kFreeRounds) {
        // Holding commits back costs about two flushes of the disk: only once the WAL is large.
        if (log_size < kHoldFactor * checkpoint_frames) return;
        hold.lock();
      }
      int log_frames = 0;
      int copied = 0;
      const int rc = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                               &log_frames, &copied);
      if (rc != SQLITE_OK) {
        // Busy: another connection is checkpointing (one closing its last handle, say).
        if ((rc & 0xff) != SQLITE_BUSY) {
          log()->warn("audit WAL checkpoint failed: {}", sqlite3_errmsg(conn.handle()));
        }
        return;
      }
      // Done when nothing was committed since the round before, or nothing could be.
      if (copied == log_frames && (log_frames == copied_before || hold.owns_lock())) return;
      copied_before = copied == log_frames ? copied : -1;
      log_size = log_frames;
    }
  }

  void run_checkpointer() {
    std::optional<PolicyDb> conn;
    for (;;) {
      {
        std::unique_lock lock(ckpt_mu);
        ckpt_cv.wait(lock, [&] { return ckpt_wanted || checkpointer_stop; });
        if (!ckpt_wanted) break;
        ckpt_wanted = false;
        ckpt_running = true;
      }
      // Never a checkpoint into a file that replaced the store.
      if (store_replaced()) {
        conn.reset();
      } else if (!conn) {
        if (auto opened = open_database(path, OpenMode::Existing)) conn.emplace(std::move(*opened));
      }
      if (conn) checkpoint(*conn);
      std::lock_guard lock(ckpt_mu);
      ckpt_running = false;
    }
  }

  // Groups committed into a WAL that could not be flushed, or no longer carries its name, are
  // already in the chain every reader sees: they are answered as stored, never as failed. A
  // full checkpoint that leaves the WAL alone (it may be what failed), then a flush of the main
  // file, makes them durable there.
  void rescue_groups(std::vector<Committed>& batches) {
    if (auto st = move_into_main_file(); !st) {
      log()->error("answered decisions may be lost in a crash: {}", st.error().message);
    }
    for (auto& batch : batches) {
      for (auto& group : batch.groups) report(group, {});
    }
  }

  common::Status move_into_main_file() {
    if (!db) return common::Error{"the audit log could not be made durable: no connection"};
    (void)exec_batch(*db, "PRAGMA synchronous=OFF");
    int log_frames = -1;
    int copied = -2;
    const int rc = sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_FULL,
                                             &log_frames, &copied);
    std::string failure = rc != SQLITE_OK ? sqlite3_errmsg(db->handle()) : "";
    (void)exec_batch(*db, "PRAGMA synchronous=NORMAL");
    if (rc == SQLITE_OK && copied != log_frames) failure = "readers kept part of the WAL";
    sqlite3_file* main = nullptr;
    if (failure.empty() &&
        (sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &main) !=
             SQLITE_OK ||
         main == nullptr || main->pMethods->xSync(main, SQLITE_SYNC_NORMAL) != SQLITE_OK)) {
      failure = "flushing the main file failed";
    }
    if (!failure.empty()) {
      return common::Error{"the audit log could not be made durable: " + failure};
    }
    return {};
  }

  void refuse_from_now(const common::Error& cause) {
    std::lock_guard lock(mu);
    if (!broken) {
      broken =
          common::Error{cause.message + "; decisions are refused until the service is restarted"};
    }
  }

  // After the flush: the newest entry, and what was found wrong, go to the head file. A failed
  // write only loses the check it would allow; the decisions are durable already, so they are
  // answered first unless a new cut is to be recorded.
  void record_head(const AuditHead& head) {
    HeadRecord record;
    bool sync = false;
    {
      std::lock_guard lock(flush_mu);
      record.broken = cut;
      sync = std::exchange(cut_unsaved, false);
    }
    std::lock_guard lock(head_mu);
    record.head = head;
    if (!head_file) {
      auto file = HeadFile::open(path);
      if (!file) {
        log()->warn("audit head record: {}", file.error().message);
        return;
      }
      head_file.emplace(std::move(*file));
    }
    common::Status st = head_file->write(record);
    if (st && sync) st = head_file->sync();
    if (!st) log()->warn("audit head record: {}", st.error().message);
    last_written = record.head;
  }

  // Makes every committed group durable, then reports them. One caller at a time.
  void flush(Committed& batch) {
    common::Status st;
    bool named = true;
    if (batch.wal) {
      st = batch.needs_sync ? batch.wal->sync() : common::Status{};
      flushes.fetch_add(1, std::memory_order_relaxed);
      named = st && batch.wal->still_named();
    } else if (batch.needs_sync) {
      st = common::Error{"the WAL of " + path.string() + " is not open"};
    }
    // Committed into a file that is no longer the store: not in the chain the store shows.
    if (store_replaced()) {
      const common::Error replaced = store_replaced_error(path);
      log()->error("{}", replaced.message);
      refuse_from_now(replaced);
      for (auto& group : batch.groups) report(group, replaced);
      return;
    }
    if (st && named) {
      const AuditHead head = head_of(batch.groups.back());
      // A cut the head file does not show yet is on record before anyone hears of these.
      bool cut_first = false;
      {
        std::lock_guard lock(flush_mu);
        cut_first = cut_unsaved;
      }
      if (cut_first) record_head(head);
      for (auto& group : batch.groups) report(group, st);
      if (!cut_first) record_head(head);
      return;
    }
    // Committed but not durable where the store will look for it: the writer moves it into the
    // main file, answers it as stored, and refuses every later record.
    common::Error cause =
        st ? common::Error{"the WAL " + batch.wal->name() + " was deleted or replaced"}
           : st.error();
    log()->error("flushing the audit log: {}", cause.message);
    refuse_from_now(cause);
    std::lock_guard lock(mu);
    rescue.push_back(std::move(batch));
    queued_cv.notify_one();
  }

  // Commits a group and sees it flushed; by whoever holds `active`.
  void write_group(Group& group, const std::optional<common::Error>& refuse) {
    if (refuse) {
      report(group, *refuse);
      return;
    }
    if (auto st = commit(group); !st) {
      report(group, st);
      return;
    }
    std::optional<Committed> own;
    {
      std::lock_guard lock(flush_mu);
      committed.groups.push_back(std::move(group));
      committed.wal = flush_wal ? wal_handle(db->handle()) : nullptr;
      committed.needs_sync = committed.needs_sync || flush_wal;
      // Nothing else to commit and no flush running: waking the flusher would only add a
      // hand-off to this group's answer. Under load the flusher keeps the syncs.
      if (!flushing && nothing_queued()) {
        own = std::exchange(committed, Committed{});
        flushing = true;
      }
    }
    if (own) {
      flush(*own);
      finish_flush();
    } else {
      committed_cv.notify_one();
    }
    request_checkpoint();
  }

  // Takes the writer's part for a submitter when nothing is queued, committing or flushing.
  bool claim_idle() {
    std::lock_guard flush_lock(flush_mu);  // before mu, as in write_group
    if (flushing || !committed.groups.empty()) return false;
    std::lock_guard lock(mu);
    if (stopping || active || broken || !queue.empty() || !rescue.empty()) return false;
    active = true;
    return true;
  }

  void release() {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      active = false;
      wake = stopping || !queue.empty() || !rescue.empty();
    }
    if (wake) queued_cv.notify_one();
  }

  void run_writer() {
    // Start-up work (the head check) before the first record; retried at the first commit.
    {
      std::unique_lock lock(mu);
      queued_cv.wait(lock, [&] { return !active; });
      active = true;
    }
    if (!db) {
      if (auto st = open(); !st) db.reset();
    }
    release();
    for (;;) {
      Group group;
      std::vector<Committed> rescued;
      std::optional<common::Error> refuse;
      {
        std::unique_lock lock(mu);
        queued_cv.wait(lock,
                       [&] { return !active && (stopping || !queue.empty() || !rescue.empty()); });
        rescued.swap(rescue);
        if (queue.empty() && rescued.empty()) break;
        while (!queue.empty() && group.size() < kMaxGroup) {
          group.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        refuse = broken;
        active = true;
      }
      if (!rescued.empty()) rescue_groups(rescued);
      if (!group.empty()) write_group(group, refuse);
      release();
    }
    {
      std::lock_guard lock(ckpt_mu);
      checkpointer_stop = true;
      ckpt_cv.notify_one();
    }
    if (checkpointer.joinable()) checkpointer.join();
    {
      std::unique_lock lock(flush_mu);
      writer_done = true;
      committed_cv.notify_one();
    }
    if (flusher.joinable()) flusher.join();
    // A flush that lost the WAL's name hands its groups back; answer them before closing.
    std::vector<Committed> rescued;
    {
      std::lock_guard lock(mu);
      rescued.swap(rescue);
    }
    if (!rescued.empty()) rescue_groups(rescued);
    {
      std::lock_guard lock(head_mu);
      if (head_file) (void)head_file->sync();
    }
    db.reset();
  }

  bool nothing_queued() {
    std::lock_guard lock(mu);
    return queue.empty();
  }

  // Wakes the flusher only for groups committed meanwhile: a wake-up that finds nothing to do
  // costs the writer's idle path the hand-off it saves.
  void finish_flush() {
    bool more = false;
    {
      std::lock_guard lock(flush_mu);
      flushing = false;
      more = !committed.groups.empty();
    }
    if (more) committed_cv.notify_one();
  }

  void run_flusher() {
    for (;;) {
      Committed batch;
      {
        std::unique_lock lock(flush_mu);
        committed_cv.wait(lock,
                          [&] { return (!committed.groups.empty() && !flushing) || writer_done; });
        if (writer_done) {
          // The writer's own flush has ended: it flushes only between its commits.
          if (committed.groups.empty()) break;
        }
        batch = std::exchange(committed, Committed{});
        flushing = true;
      }
      flush(batch);
      finish_flush();
    }
  }
};

AuditWriter::AuditWriter(std::filesystem::path db_path)
    : AuditWriter(std::move(db_path), kDefaultCheckpointFrames) {}

AuditWriter::AuditWriter(std::filesystem::path db_path, int checkpoint_frames)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(db_path);
  impl_->checkpoint_frames = checkpoint_frames;
  impl_->store_id = store_file_id(impl_->path);
  impl_->checkpointer = std::thread([impl = impl_.get()] {
    name_thread("audit-ckpt");
    impl->run_checkpointer();
  });
  impl_->flusher = std::thread([impl = impl_.get()] {
    name_thread("audit-flush");
    impl->run_flusher();
  });
  impl_->writer = std::thread([impl = impl_.get()] {
    name_thread("audit-writer");
    impl->run_writer();
  });
}

AuditWriter::~AuditWriter() {
  stop();
}

void AuditWriter::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->queued_cv.notify_one();
  if (impl_->writer.joinable()) impl_->writer.join();
}

AuditWriter::Counts AuditWriter::counts() const {
  return Counts{impl_->commits.load(std::memory_order_relaxed),
                impl_->flushes.load(std::memory_order_relaxed)};
}

void AuditWriter::submit(AuditRecord record, Done done) {
  submit(std::move(record), std::nullopt, std::move(done));
}

void AuditWriter::submit(AuditRecord record, std::optional<NewPrompt> prompt, Done done,
                         Caller caller) {
  // Redaction and serialisation happen here, in parallel; the writer only chains and inserts.
  Queued q{prepare_audit_entry(record), std::move(done)};
  if (prompt) q.pending.prompt = prompt_row(*prompt);
  // Alone and the writer idle: this thread commits and flushes the record itself, sparing it two
  // wake-ups of sleeping threads (to the writer and back), about 140 us of an idle answer.
  if (caller == Caller::Alone && impl_->claim_idle()) {
    Group group;
    group.push_back(std::move(q));
    impl_->write_group(group, std::nullopt);
    impl_->release();
    return;
  }
  bool queued = false;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->queue.push_back(std::move(q));
      queued = true;
    }
  }
  // After the lock: a writer woken while it is held would only wait for it again.
  if (queued) {
    impl_->queued_cv.notify_one();
    return;
  }
  q.done(common::Error{"the audit log is closed"});
}

}  // namespace velmoran::core
