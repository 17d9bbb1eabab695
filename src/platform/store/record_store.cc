#include "platform/store/record_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/base/background_thread.h"
#include "platform/base/round.h"
#include "platform/log/logger.h"
#include "platform/store/collection_row.h"
#include "platform/store/read_pool.h"
#include "platform/store/sqlite_connection.h"
#include "platform/store/store_operations.h"

namespace platform::store {
namespace {

// Pauses before the 2nd, 3rd, ... attempt of a write that met "database is locked"; the last
// one repeats.
constexpr std::array<std::chrono::milliseconds, 5> kLockedPauses = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(350), std::chrono::milliseconds(500),
    std::chrono::milliseconds(700), std::chrono::milliseconds(1000)};
constexpr int kWriteAttempts = 9;

// The most queued writes that share one transaction.
constexpr std::size_t kMaxBatch = 64;
// How long a write nobody waits for (a background save) waits for others to share its
// transaction. Misses answered together then save together, in one commit instead of one each,
// and the writer does not take the core from the I/O thread between their answers.
constexpr std::chrono::milliseconds kGatherTime{2};

// How often the writer thread looks for read connections idle for too long.
constexpr std::chrono::seconds kIdleSweep{15};

Error ClosedError() { return Error::Plain("sql: database is closed"); }

// The collection definitions the writer has read, by the name or id they were asked for. Every
// save looks its collection up, and reading a definition (its row and its schema's JSON) cost a
// third of a save. Only the writer thread uses it. It is emptied whenever the writer runs a
// statement that may change a definition, and when another connection (another process) has
// committed to the database since it was filled.
struct CollectionCache {
  std::map<std::string, Collection, std::less<>> by_key;
  std::int64_t data_version = -1;  // PRAGMA data_version when by_key was last checked
};

// The write session of one transaction on the write connection.
class Session final : public WriteSession {
 public:
  Session(SqliteConnection& conn, const Clock& clock, CollectionCache& collections)
      : conn_(conn), clock_(clock), collections_(collections) {}

  Result<Collection> FindCollectionByNameOrId(std::string_view id_or_name) override {
    if (auto known = collections_.by_key.find(id_or_name); known != collections_.by_key.end()) {
      return known->second;
    }
    auto found = operations::FindCollection(conn_, id_or_name);
    if (found) collections_.by_key.emplace(std::string(id_or_name), *found);
    return found;
  }
  Result<std::vector<Record>> FindRecordsByFilter(const Collection& collection,
                                                  std::string_view filter,
                                                  const Params& params) override {
    return operations::FindRecords(conn_, collection, filter, params);
  }
  Record NewRecord(const Collection& collection) override { return Record(collection); }
  Status Save(Record& record) override { return operations::SaveRecord(conn_, record, clock_); }
  Status Exec(std::string_view sql, const Params& params) override {
    collections_.by_key.clear();  // the statement may change a definition
    auto done = conn_.Exec(sql, params);
    if (!done) return Fail(done.error());
    return {};
  }
  Result<std::vector<Row>> Query(std::string_view sql, const Params& params) override {
    collections_.by_key.clear();
    return conn_.Query(sql, params);
  }
  Status DeleteRecord(const Record& record) override {
    return operations::DeleteRecord(conn_, record);
  }
  Result<std::vector<Collection>> ListCollections() override {
    return operations::ListCollections(conn_);
  }
  Status SaveCollection(Collection& collection) override {
    collections_.by_key.clear();
    return operations::SaveCollection(conn_, collection, clock_);
  }
  Status DeleteCollection(std::string_view id) override {
    collections_.by_key.clear();
    return operations::DeleteCollection(conn_, id);
  }

 private:
  SqliteConnection& conn_;
  const Clock& clock_;
  CollectionCache& collections_;
};

// The session of a background write that never got the write lock: it reads as usual, outside
// any transaction (reads need no write lock), and every write fails with the lock's error.
class LockedOutSession final : public WriteSession {
 public:
  LockedOutSession(Session& reads, Error locked) : reads_(reads), locked_(std::move(locked)) {}

  Result<Collection> FindCollectionByNameOrId(std::string_view id_or_name) override {
    return reads_.FindCollectionByNameOrId(id_or_name);
  }
  Result<std::vector<Record>> FindRecordsByFilter(const Collection& collection,
                                                  std::string_view filter,
                                                  const Params& params) override {
    return reads_.FindRecordsByFilter(collection, filter, params);
  }
  Record NewRecord(const Collection& collection) override { return reads_.NewRecord(collection); }
  Result<std::vector<Collection>> ListCollections() override { return reads_.ListCollections(); }
  Status Save(Record&) override { return Fail(locked_); }
  Status Exec(std::string_view, const Params&) override { return Fail(locked_); }
  Result<std::vector<Row>> Query(std::string_view, const Params&) override {
    return Fail(locked_);  // a statement that may write
  }
  Status DeleteRecord(const Record&) override { return Fail(locked_); }
  Status SaveCollection(Collection&) override { return Fail(locked_); }
  Status DeleteCollection(std::string_view) override { return Fail(locked_); }

 private:
  Session& reads_;
  const Error locked_;
};

struct WriteJob {
  std::string name;
  std::function<Status(WriteSession&)> work;
  std::shared_ptr<std::promise<Status>> done;  // null for Write: the writer logs the failure
};

}  // namespace

struct RecordStore::Impl {
  StoreOptions options;
  const Clock* clock = nullptr;
  std::unique_ptr<SqliteConnection> writer;
  std::unique_ptr<ReadPool> readers;

  std::mutex mutex;
  std::condition_variable queued;
  std::deque<WriteJob> queue;
  std::size_t awaited = 0;    // queued writes that a caller waits for
  bool writer_awake = false;  // gathering or writing: a background write needs no wake-up
  bool stopping = false;
  bool closed = false;
  std::thread thread;
  std::thread::id writer_id;
  CollectionCache collections;  // the writer thread's

  // A pause between attempts ends early when the store closes.
  void Pause(std::chrono::milliseconds pause) {
    if (options.retry_pause) {
      options.retry_pause(pause);
    } else {
      std::unique_lock lock(mutex);
      queued.wait_for(lock, pause, [&] { return stopping; });
    }
  }
  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Runs `job`'s work in the open transaction; exceptions become its failure.
  Status RunWork(WriteJob& job) {
    Session session(*writer, *clock, collections);
    return RunWorkOn(job, session);
  }
  Status RunWorkOn(WriteJob& job, WriteSession& session) {
    try {
      return job.work(session);
    } catch (const std::exception& e) {
      return Fail(Error::Plain(job.name + ": " + e.what()));
    } catch (...) {
      return Fail(Error::Plain(job.name + ": unknown exception"));
    }
  }

  // The outcome of a job whose transaction could not begin. A background write that was kept
  // from the write lock to the end of its retries still runs its work once, on a session whose
  // writes fail with the lock's error: it then logs what it found and meant to do, and the
  // error, as a save that met the lock itself would; nothing is written.
  Status NotBegun(WriteJob& job, Status begun) {
    if (begun || job.done != nullptr || !IsDatabaseLocked(begun.error())) return begun;
    collections.by_key.clear();  // read outside a transaction: nothing to trust them with after
    Session reads(*writer, *clock, collections);
    LockedOutSession session(reads, begun.error());
    Status result = RunWorkOn(job, session);
    collections.by_key.clear();
    return result;
  }

  // Called once a write transaction has begun: forgets the definitions read before another
  // connection's commit.
  void CheckCollectionCache() {
    auto version = writer->PlainInteger("PRAGMA data_version");
    if (!version || *version != collections.data_version) {
      collections.by_key.clear();
      collections.data_version = version ? *version : -1;
    }
  }

  // Runs one attempt of `job` in its own transaction.
  Status RunTransaction(WriteJob& job, bool& began) {
    began = false;
    if (auto begun = writer->ExecPlain("BEGIN IMMEDIATE"); !begun) return begun;
    began = true;
    CheckCollectionCache();
    Status result = RunWork(job);
    if (result) {
      if (auto committed = writer->ExecPlain("COMMIT"); !committed) result = committed;
    }
    // A definition read after a change that is now undone must not outlive the transaction.
    if (!result) collections.by_key.clear();
    // SQLite may have rolled back on its own already (a full disk, an interrupt).
    if (!result && writer->InTransaction()) (void)writer->ExecPlain("ROLLBACK");
    return result;
  }

  // Runs `attempt` again, after a pause, while it fails with "database is locked". Once the
  // store closes a locked attempt is the last: a lock held elsewhere must not keep the process
  // from ending for the minute and a half of the retries, for each batch still queued.
  template <typename Attempt>
  Status RetryWhileLocked(Attempt attempt) {
    Status result;
    for (int tried = 1; tried <= kWriteAttempts; ++tried) {
      result = attempt();
      if (result || !IsDatabaseLocked(result.error()) || tried == kWriteAttempts) break;
      if (Stopping()) break;
      const std::size_t pause = std::min<std::size_t>(tried - 1, kLockedPauses.size() - 1);
      Pause(kLockedPauses[pause]);
    }
    return result;
  }

  // Runs `job`, trying the whole transaction again while it meets "database is locked".
  Status RunWithRetry(WriteJob& job) {
    bool began = false;
    Status result = RetryWhileLocked([&] { return RunTransaction(job, began); });
    return began ? result : NotBegun(job, std::move(result));
  }

  // Hands a finished job its outcome: its waiter, or the log when nobody waits.
  static void Finish(WriteJob& job, Status result) {
    if (job.done != nullptr) {
      job.done->set_value(std::move(result));
    } else if (!result) {
      log::Print(result.error().FullText());
    }
  }

  // Begins the write transaction, trying again while it meets "database is locked".
  Status BeginWithRetry() {
    return RetryWhileLocked([&] { return writer->ExecPlain("BEGIN IMMEDIATE"); });
  }

  // Runs the jobs that were queued together in one transaction, each inside a savepoint of its
  // own, so that a failing job undoes only its own changes: a burst of saves costs one commit
  // instead of one each. A write lock held elsewhere delays the batch as it would delay each of
  // its jobs. Whatever else keeps the batch from its commit (a full disk) sends each job that had
  // done its part back to run alone, with its own retries and its own outcome.
  void RunBatch(std::vector<WriteJob>& batch) {
    if (batch.size() == 1) {
      Finish(batch.front(), RunWithRetry(batch.front()));
      return;
    }
    if (Status begun = BeginWithRetry(); !begun) {
      for (WriteJob& job : batch) Finish(job, NotBegun(job, begun));
      return;
    }
    CheckCollectionCache();
    std::vector<Status> results(batch.size());
    std::vector<bool> alone(batch.size(), false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!writer->InTransaction() || !writer->ExecPlain("SAVEPOINT batched_write")) {
        alone[i] = true;
        continue;
      }
      results[i] = RunWork(batch[i]);
      if (results[i] && writer->ExecPlain("RELEASE batched_write")) continue;
      // Undone here: a failed job, or one whose savepoint would not release (it must not be
      // committed with the batch and then run again alone). Such a job, and one that met a lock,
      // runs again on its own the way a job alone is retried.
      if (results[i] || IsDatabaseLocked(results[i].error())) alone[i] = true;
      collections.by_key.clear();  // it may have read a definition it changed
      if (writer->InTransaction()) {
        (void)writer->ExecPlain("ROLLBACK TO batched_write");
        (void)writer->ExecPlain("RELEASE batched_write");
      }
    }
    const bool committed = writer->InTransaction() && writer->ExecPlain("COMMIT");
    if (!committed && writer->InTransaction()) (void)writer->ExecPlain("ROLLBACK");
    if (!committed) collections.by_key.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Without the commit, the jobs that had done their part were undone with the rest.
      if (!committed && results[i]) alone[i] = true;
      Finish(batch[i], alone[i] ? RunWithRetry(batch[i]) : std::move(results[i]));
    }
  }

  void WriterLoop() {
    // The jobs' lines go out after each batch, written here rather than by the log's thread.
    log::FlushesOwnTexts();
    std::unique_lock lock(mutex);
    std::vector<WriteJob> batch;
    // Idle read connections are swept at this pace whether writes keep coming or not.
    auto next_sweep = std::chrono::steady_clock::now() + kIdleSweep;
    for (;;) {
      writer_awake = false;
      const bool woken =
          queued.wait_until(lock, next_sweep, [&] { return stopping || !queue.empty(); });
      if (std::chrono::steady_clock::now() >= next_sweep) {
        lock.unlock();
        readers->CloseIdle();
        log::Flush();
        lock.lock();
        next_sweep = std::chrono::steady_clock::now() + kIdleSweep;
      }
      if (!woken) continue;
      writer_awake = true;
      if (queue.empty()) return;  // stopping, and everything queued is done
      // Background writes wait a moment for company; a write someone waits for goes at once.
      queued.wait_for(lock, kGatherTime,
                      [&] { return stopping || awaited > 0 || queue.size() >= kMaxBatch; });
      while (!queue.empty() && batch.size() < kMaxBatch) {
        if (queue.front().done != nullptr) --awaited;
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      lock.unlock();
      RunBatch(batch);
      batch.clear();
      log::Flush();
      lock.lock();
    }
  }

  // Queues `job`; false once the store is closing.
  bool Enqueue(WriteJob job) {
    bool wake = false;
    {
      std::lock_guard guard(mutex);
      if (stopping) return false;
      const bool waited_for = job.done != nullptr;
      queue.push_back(std::move(job));
      if (waited_for) ++awaited;
      wake = waited_for || !writer_awake || queue.size() >= kMaxBatch;
    }
    if (wake) queued.notify_one();
    return true;
  }
};

RecordStore::RecordStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RecordStore::~RecordStore() { (void)Close(); }

namespace {

// A new database file is made readable by its owner alone before SQLite fills it: it may hold
// secrets (tokens' keys, password hashes), and SQLite would make it readable by all, its log
// and shared-memory files too (they take the database file's rights). An existing file keeps
// the rights it has.
Status CreateOwnerOnlyFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return Fail(Error::Plain("cannot create the database file " + file.string() + ": " +
                           std::strerror(errno)));
}

}  // namespace

Result<std::unique_ptr<RecordStore>> RecordStore::Open(StoreOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (auto made = CreateOwnerOnlyFile(impl->options.file); !made) return Fail(made.error());
  impl->clock = impl->options.clock != nullptr ? impl->options.clock : &DefaultClock();
  ConnectionOptions write_options{impl->options.busy_timeout_ms, impl->options.dev, false};
  // The write connection opens first: it creates the file and switches it to WAL.
  auto writer = SqliteConnection::Open(impl->options.file, write_options);
  if (!writer) return Fail(writer.error());
  impl->writer = std::move(*writer);
  impl->writer->KeepWriteAheadLogShort(impl->options.wal_restart_pages);
  if (impl->options.collections_table) {
    if (auto made = operations::CreateCollectionsTable(*impl->writer); !made) {
      return Fail(made.error());
    }
  }
  ConnectionOptions read_options{impl->options.busy_timeout_ms, impl->options.dev, true};
  impl->readers =
      std::make_unique<ReadPool>(impl->options.file, read_options, impl->options.max_open_readers,
                                 impl->options.max_idle_readers, impl->options.idle_close);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    RunAsBackgroundThread("store-writer");
    raw->WriterLoop();
  });
  impl->writer_id = impl->thread.get_id();
  return std::unique_ptr<RecordStore>(new RecordStore(std::move(impl)));
}

namespace {

Result<Row> FirstRow(Result<std::vector<Row>> rows) {
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error::NoRows());
  return std::move(rows->front());
}

// The read transaction that the calling thread's round of lookups shares, on the connection
// leased for it.
struct RoundRead {
  const void* store = nullptr;
  std::optional<ReadPool::Lease> lease;
  bool memo = false;  // the connection's memo holds rows of the transaction's database state
};
thread_local RoundRead round_read;

void EndRoundRead() {
  if (!round_read.lease) return;
  if ((*round_read.lease)->InTransaction()) (void)(*round_read.lease)->ExecPlain("COMMIT");
  round_read.lease.reset();  // back to the pool
  round_read.store = nullptr;
  round_read.memo = false;
}

// Opens a read transaction on `conn` for the round and names its database state to the
// connection's memo; false when the transaction could not begin.
bool BeginRoundRead(SqliteConnection& conn) {
  round_read.memo = false;
  // Read before the transaction begins: while the index stays so, no commit has come since,
  // and the state the transaction sees is still the database's.
  const LogIndex::State before = conn.ReadLogIndex();
  if (!conn.ExecPlain("BEGIN")) return false;
  // Statements printed in development mode are printed for every lookup: no memo there.
  if (conn.PrintsStatements()) return true;
  // The pragma is the transaction's first read: its answer names the state every lookup of
  // the transaction sees.
  // Without it the round reads without the memo; the next round's version decides what the
  // memo still holds.
  auto version = conn.PlainInteger("PRAGMA data_version");
  if (!version) {
    conn.ForgetMemoCheck();
    return true;
  }
  conn.memo().Begin(*version);
  conn.NoteMemoChecked(before);
  round_read.memo = true;
  return true;
}

// Starts the round's lookups on `conn`: from the memo alone, without a transaction, while no
// commit has come since its rows were checked (a round of hits then takes no lock at all), else
// in a read transaction; false when that could not begin.
bool StartRoundRead(SqliteConnection& conn) {
  if (!conn.PrintsStatements() && conn.MemoCurrent()) {
    round_read.memo = true;
    return true;
  }
  return BeginRoundRead(conn);
}

// Hands on a row found now: into `scratch`, which the caller owns.
Result<const Row*> Into(Result<Row> row, Row& scratch) {
  if (!row) return Fail(row.error());
  scratch = std::move(*row);
  return &scratch;
}

// Runs a lookup in the round's transaction, through the connection's memo when it is in use:
// the row is the one the memo remembers, or one found now, in `scratch`.
Result<const Row*> RoundLookup(SqliteConnection& conn, std::string_view sql, const Params& params,
                               Row& scratch) {
  if (!round_read.memo) return Into(FirstRow(conn.Query(sql, params, 1)), scratch);
  RowMemo& memo = conn.memo();
  if (const std::optional<Row>* known = memo.Find(sql, params)) {
    if (!*known) return Fail(Error::NoRows());
    return &**known;
  }
  // A round that began from the memo alone reads the database in a transaction from here on.
  if (!conn.InTransaction() && (!BeginRoundRead(conn) || !round_read.memo)) {
    return Into(FirstRow(conn.Query(sql, params, 1)), scratch);
  }
  auto row = FirstRow(conn.Query(sql, params, 1));
  if (row) {
    memo.Keep(sql, params, *row);
  } else if (row.error().kind() == ErrorKind::kNoRows) {
    memo.Keep(sql, params, std::nullopt);
  }
  return Into(std::move(row), scratch);
}

}  // namespace

Result<Row> RecordStore::QueryRow(std::string_view sql, const Params& params) const {
  auto conn = impl_->readers->Acquire();
  if (!conn) return Fail(conn.error());
  return FirstRow((*conn)->Query(sql, params, 1));
}

Result<Row> RecordStore::LookupRow(std::string_view sql, const Params& params) const {
  Row scratch;
  auto row = LookupRowIn(sql, params, scratch);
  if (!row) return Fail(row.error());
  if (*row == &scratch) return scratch;
  return **row;
}

Result<const Row*> RecordStore::LookupRowIn(std::string_view sql, const Params& params,
                                            Row& scratch) const {
  if (!round::Joined()) return Into(QueryRow(sql, params), scratch);
  if (!round_read.lease) {
    auto conn = impl_->readers->Acquire();
    if (!conn) return Fail(conn.error());
    // Without its own transaction the lookup still runs, on its own.
    if (!StartRoundRead(**conn)) return Into(FirstRow((*conn)->Query(sql, params, 1)), scratch);
    round_read.store = impl_.get();
    round_read.lease.emplace(std::move(*conn));
    round::AtEnd(EndRoundRead);
  } else if (round_read.store != impl_.get()) {
    // Another store's round: this one reads on its own.
    return Into(QueryRow(sql, params), scratch);
  }
  return RoundLookup(**round_read.lease, sql, params, scratch);
}

Result<std::vector<Row>> RecordStore::QueryRows(std::string_view sql, const Params& params) const {
  auto conn = impl_->readers->Acquire();
  if (!conn) return Fail(conn.error());
  return (*conn)->Query(sql, params);
}

Result<Collection> RecordStore::FindCollectionByNameOrId(std::string_view id_or_name) const {
  auto conn = impl_->readers->Acquire();
  if (!conn) return Fail(conn.error());
  return operations::FindCollection(**conn, id_or_name);
}

Result<std::vector<Collection>> RecordStore::ListCollections() const {
  auto conn = impl_->readers->Acquire();
  if (!conn) return Fail(conn.error());
  return operations::ListCollections(**conn);
}

Result<std::vector<Record>> RecordStore::FindRecordsByFilter(const Collection& collection,
                                                             std::string_view filter,
                                                             const Params& params) const {
  auto conn = impl_->readers->Acquire();
  if (!conn) return Fail(conn.error());
  return operations::FindRecords(**conn, collection, filter, params);
}

Status RecordStore::EnsureCollectionsTable() {
  return WriteAndWait([](WriteSession& session) {
    for (const std::string& sql : CollectionsTableStatements()) {
      if (auto done = session.Exec(sql, {}); !done) return done;
    }
    return Status{};
  });
}

void RecordStore::Write(std::string name, std::function<Status(WriteSession&)> work) {
  log::QueueGathered();  // the caller's lines before the writer's
  std::string label = name;
  if (!impl_->Enqueue(WriteJob{std::move(name), std::move(work), nullptr})) {
    log::Print(label + ": " + ClosedError().text());
  }
}

Status RecordStore::WriteAndWait(std::function<Status(WriteSession&)> work) {
  if (std::this_thread::get_id() == impl_->writer_id) {
    return Fail(Error::Plain("a write cannot wait for another write from inside a write"));
  }
  log::QueueGathered();  // the caller's lines before the writer's
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> result = done->get_future();
  if (!impl_->Enqueue(WriteJob{"write", std::move(work), done})) return Fail(ClosedError());
  return result.get();
}

Status RecordStore::Close() {
  if (impl_ == nullptr) return {};
  if (std::this_thread::get_id() == impl_->writer_id) {
    return Fail(Error::Plain("the record store cannot be closed from inside a write"));
  }
  {
    std::lock_guard guard(impl_->mutex);
    if (impl_->closed) return {};
    impl_->closed = true;
    impl_->stopping = true;
  }
  impl_->queued.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->readers->Close();
  impl_->writer.reset();
  return {};
}

Status WriteSession::DeleteRecord(const Record&) {
  return Fail(Error::Plain("this write session cannot delete records"));
}

Result<std::vector<Collection>> WriteSession::ListCollections() {
  return Fail(Error::Plain("this write session cannot list collections"));
}

}  // namespace platform::store
