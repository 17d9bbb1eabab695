/*
 * Holds the certificates of a fixed set of names in slots_ and passes orders for them through one
 * worker thread. Create fills the slots from the store before it starts the thread; after that
 * Prepare parks its callback in a slot and puts the name on queue_, and Run takes names off for
 * Order. Order talks to the authority with mu_ released, then records the result in the slot under
 * mu_ and answers the waiters. Stop sets stopping_, fails the waiters it finds and joins the
 * thread.
 */
#include "platform/acme/certificate_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>

#include "platform/acme/acme_client.h"
#include "platform/log/logger.h"

namespace platform::acme {
namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

std::string DateText(SystemClock::time_point t) {
  const std::time_t when = SystemClock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(text, n);
}

}  // namespace

// Gives the key form used in slots_, so names must pass through here both when stored and when
// looked up. One trailing dot goes: "Test.Example." becomes "test.example", while "a.." becomes
// "a.".
std::string CertificateManager::Normalise(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

CertificateManager::CertificateManager(ManagerOptions options)
    : options_(std::move(options)), cache_(options_.cache_dir) {}

Result<std::unique_ptr<CertificateManager>> CertificateManager::Create(ManagerOptions options) {
  if (options.directory_url.empty()) {
    const char* env = std::getenv(kDirectoryUrlVariable);
    options.directory_url =
        env != nullptr && *env != '\0' ? env : std::string(kDefaultDirectoryUrl);
  }
  std::unique_ptr<CertificateManager> manager(new CertificateManager(std::move(options)));
  if (Status s = manager->cache_.Prepare(); !s) return Fail(s.error());
  std::string replaced;
  Result<Key> account = manager->cache_.AccountKey(&replaced);
  if (!account) return Fail(account.error());
  if (!replaced.empty()) manager->Log(replaced);
  manager->account_key_ = std::move(*account);

  const SystemClock::time_point now = SystemClock::now();
  for (const std::string& raw : manager->options_.names) {
    const std::string name = Normalise(raw);
    if (name.empty() || manager->slots_.count(name) != 0) continue;
    Slot& slot = manager->slots_[name];
    Result<CertPtr> stored = manager->cache_.Load(name, now);
    if (!stored) {
      // Never served: the first handshake for the name orders a new one, which replaces it.
      manager->Log(stored.error().FullText() + "; a new certificate will be ordered");
    } else {
      slot.cert = std::move(*stored);
    }
  }
  {
    std::lock_guard lock(manager->mu_);
    manager->QueueDueRenewals();
  }
  // Started last, since the worker reads the account key without a lock. The raw pointer stays
  // good when the unique_ptr moves, and the destructor joins the thread before the members go.
  manager->worker_ = std::thread([m = manager.get()] { m->Run(); });
  return manager;
}

CertificateManager::~CertificateManager() { Stop(); }

void CertificateManager::Stop() {
  std::vector<std::function<void(Status)>> abandoned;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the worker cannot miss it between testing its wait condition and
    // falling asleep, and so that Prepare adds no waiter after the sweep below.
    if (stopping_.exchange(true)) return;
    for (auto& [name, slot] : slots_) {
      for (auto& waiter : slot.waiters) abandoned.push_back(std::move(waiter));
      slot.waiters.clear();
    }
  }
  wake_.notify_all();
  // Called without mu_, so a waiter may call back into the manager, and before the join, so that
  // none has to sit out the order that is ending.
  for (auto& waiter : abandoned) waiter(Fail(Error::Plain("acme: the server is stopping")));
  if (worker_.joinable()) worker_.join();
}

// Order calls this with mu_ held, so options_.log must not call Find, Prepare or Stop.
void CertificateManager::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    log::Print(line);
  }
}

bool CertificateManager::Allows(std::string_view name) const {
  return slots_.count(Normalise(name)) != 0;  // the set of names never changes after Create
}

CertPtr CertificateManager::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = slots_.find(Normalise(name));
  return it == slots_.end() ? CertPtr() : it->second.cert;
}

void CertificateManager::Prepare(std::string_view raw_name, std::function<void(Status)> done) {
  const std::string name = Normalise(raw_name);
  Status at_once;
  {
    std::lock_guard lock(mu_);
    const auto it = slots_.find(name);
    if (it == slots_.end()) {
      at_once = Fail(Error::Plain("acme: " + name + " is not one of this server's names"));
    } else if (stopping_) {
      at_once = Fail(Error::Plain("acme: the server is stopping"));
    } else if (it->second.cert) {
      at_once = {};  // one is ready (a renewal, if due, runs in the background)
    } else if (!it->second.ordering && SteadyClock::now() < it->second.retry_after) {
      at_once = Fail(Error::Plain(it->second.last_failure));
    } else {
      // Reached while an order is under way, or when there is none and no pause is left. Only the
      // first caller queues the name: eight callers at once leave eight waiters and one queue
      // entry.
      Slot& slot = it->second;
      slot.waiters.push_back(std::move(done));
      if (!slot.ordering) {
        slot.ordering = true;
        queue_.push_back(name);
        wake_.notify_all();
      }
      return;
    }
  }
  done(std::move(at_once));
}

Status CertificateManager::WaitFor(std::string_view name, std::chrono::milliseconds wait) {
  // Shared with the callback, which stays in the slot when the wait times out and sets the promise
  // after this frame is gone. A timeout does not cancel the order.
  auto promise = std::make_shared<std::promise<Status>>();
  std::future<Status> result = promise->get_future();
  Prepare(name, [promise](Status s) { promise->set_value(std::move(s)); });
  if (result.wait_for(wait) != std::future_status::ready) {
    return Fail(Error::Plain("acme: no certificate for " + Normalise(name) + " yet"));
  }
  return result.get();
}

void CertificateManager::QueueDueRenewals() {
  const SystemClock::time_point now = SystemClock::now();
  const SteadyClock::time_point steady_now = SteadyClock::now();
  for (auto& [name, slot] : slots_) {
    if (!slot.cert || slot.ordering || steady_now < slot.retry_after) continue;
    // A window as long as the certificate's life (an authority issuing for days, not months)
    // would order a new one at every start and every check, and soon meet its rate limits.
    const auto life = slot.cert->not_after - slot.cert->not_before;
    // With the default of 30 days, a life of 90 days gives a window of 30 days, and a life of 10
    // days one of 3 days 8 hours.
    const auto window = std::min<SystemClock::duration>(options_.renew_before, life / 3);
    if (slot.cert->not_after - window > now) continue;
    slot.ordering = true;
    // No wake_ call is needed: the caller is the worker itself, or Create before the worker
    // exists.
    queue_.push_back(name);
  }
}

void CertificateManager::Run() {
  std::unique_lock lock(mu_);
  SteadyClock::time_point next_check = SteadyClock::now() + options_.renew_check;
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait_until(lock, next_check, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      if (SteadyClock::now() >= next_check) {
        QueueDueRenewals();
        next_check = SteadyClock::now() + options_.renew_check;
      }
      continue;
    }
    const std::string name = queue_.front();
    queue_.pop_front();
    // Order takes mu_ itself, and Find and Prepare must not block for the length of an order.
    lock.unlock();
    Order(name);
    lock.lock();
  }
}

void CertificateManager::Order(const std::string& name) {
  bool renewal = false;
  {
    std::lock_guard lock(mu_);
    renewal = slots_[name].cert != nullptr;
  }
  Log("acme: " + std::string(renewal ? "renewing" : "ordering") + " a certificate for " + name +
      " from " + options_.directory_url);
  AcmeClient client(options_.directory_url, account_key_.get(), challenges_, &stopping_);
  // A certificate that was obtained but could not be saved counts as a failed order and is not put
  // in the slot.
  Result<CertPtr> cert = [&]() -> Result<CertPtr> {
    Result<Issued> issued = client.Obtain(name);
    if (!issued) return Fail(issued.error());
    return cache_.Save(name, issued->key_pem, issued->chain_pem, SystemClock::now());
  }();

  std::vector<std::function<void(Status)>> waiters;
  Status outcome;
  {
    std::lock_guard lock(mu_);
    Slot& slot = slots_[name];
    // Cleared in the same locked step that takes the waiters and records the result, so a Prepare
    // call either lands in this batch or sees the outcome.
    slot.ordering = false;
    waiters.swap(slot.waiters);
    if (cert) {
      slot.cert = *cert;
      slot.backoff = std::chrono::seconds(0);
      slot.last_failure.clear();
      Log("acme: certificate for " + name + " obtained, valid until " +
          DateText((*cert)->not_after));
    } else if (stopping_) {
      // The stop cut the order short: it is no failure of the authority's, and there is no
      // next try to announce.
      Log("acme: the order for " + name + " was abandoned: the server is stopping");
      outcome = Fail(cert.error());
    } else {
      // With the defaults the pauses run 60, 120, 240, 480, 960, 1920 and then 3600 s, as 3840
      // exceeds the cap.
      slot.backoff = slot.backoff.count() == 0 ? options_.first_backoff
                                               : std::min(options_.max_backoff, slot.backoff * 2);
      slot.retry_after = SteadyClock::now() + slot.backoff;
      slot.last_failure = cert.error().FullText();
      Log("acme: obtaining a certificate for " + name + " failed: " + slot.last_failure +
          "; next try in " + std::to_string(slot.backoff.count()) + " s" +
          (slot.cert ? " (the current certificate is still served)" : ""));
      outcome = Fail(cert.error());
    }
  }
  for (auto& waiter : waiters) waiter(outcome);
}

}  // namespace platform::acme
